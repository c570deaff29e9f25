/*
 * Ends a transfer on the source by reading the local binding marker, asking the connector service
 * for the outcome of that transfer, and changing the markers to suit. ReadSourceBinding supplies
 * the identifiers that SourceOutcomeFor puts into the request and checks in the answer;
 * FinishSource then compares the digest, keys and nonce and acts on the state. The marker files
 * are the only lasting state, and they are changed after all comparisons have passed. The order of
 * those changes lets an interrupted run be repeated.
 */
#include "platform/machinetransfer/steps/source.h"

#include <fmt/format.h>

#include <cctype>

#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/strings/strings.h"
#include "base/uuid/uuid.h"
#include "platform/companyconnection/pairing_client.h"
#include "platform/companyconnection/secret.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::steps {
namespace {

// Limits both the binding file and the HTTP body. A body of exactly 4,096 bytes is still accepted.
constexpr std::size_t kMaxOutcomeBytes = 4096;

// The string members of an object that the names list, others ignored; false for a wrong type.
bool ReadMembers(const base::json::Value& v,
                 std::initializer_list<std::pair<std::string_view, std::string*>> names) {
  if (!v.is_object()) return false;
  for (const auto& [name, out] : names) {
    const base::json::Value* m = v.Find(name);
    // A missing or null member leaves its string as it was, so callers must reject the empty ones
    // they need. SourceOutcomeFor does not check manifestDigest, which may therefore come back
    // empty.
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return false;
    *out = std::string(m->string_value());
  }
  return true;
}

}  // namespace

// Looks at the path itself without following a symlink, so a link is refused even when it leads to
// a good file. A missing marker keeps its file error and is not turned into kInvalidSourceBinding,
// so callers can tell absent from malformed.
base::Result<markers::SourceBinding> ReadSourceBinding(const std::string& path) {
  auto kind = base::fsutil::LstatKind(path);
  if (!kind) return base::Fail(kind.error());
  if (*kind != base::fsutil::FileKind::kRegular) return base::Fail(kInvalidSourceBinding);
  auto text = base::fsutil::ReadFileCapped(path, kMaxOutcomeBytes);
  if (!text) return base::Fail(text.error());
  auto doc = base::json::Parse(*text);
  markers::SourceBinding b;
  if (!doc || !ReadMembers(*doc, {{"transferId", &b.TransferID},
                                  {"installationId", &b.InstallationID},
                                  {"backupDigest", &b.BackupDigest},
                                  {"targetEncryptionPublicKey", &b.TargetEncryptionPublicKey},
                                  {"targetProofPublicKey", &b.TargetProofPublicKey},
                                  {"proofNonce", &b.ProofNonce}})) {
    return base::Fail(kInvalidSourceBinding);
  }
  // Both IDs become parts of the request path later, so text that is no UUID must stop here. The
  // strings are kept as written in the file and not brought to one spelling.
  if (!base::uuid::ParseAnyForm(b.TransferID) || !base::uuid::ParseAnyForm(b.InstallationID) ||
      !base::encoding::IsLowerHex(b.BackupDigest, 64) || b.TargetEncryptionPublicKey.empty() ||
      b.TargetProofPublicKey.empty() || b.ProofNonce.empty()) {
    return base::Fail(kInvalidSourceBinding);
  }
  return b;
}

// Checks that the answer is well formed and belongs to this transfer and installation. Comparing
// the digest, keys and nonce with the binding, and judging the state, is left to the caller.
base::Result<SourceOutcome> SourceOutcomeFor(const base::Context& ctx,
                                             const FinishSourceOptions& options,
                                             const markers::SourceBinding& binding) {
  if (options.Connector == nullptr)
    return base::Fail(companyconnection::ErrConnectorSecretUnavailable);
  // Fetched before any connection is made, so a source without a usable credential sends no
  // request.
  auto credential = companyconnection::InstallationCredential(ctx, *options.Connector);
  if (!credential) return base::Fail(credential.error());
  base::http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(30);
  // The request carries the bearer credential, which should go to the configured address only. A
  // redirect then arrives as a status other than 200 and fails below.
  client_options.follow_redirects = false;
  // One byte past the limit tells a body of exactly the limit from a longer one.
  client_options.max_response_bytes = kMaxOutcomeBytes + 1;
  const base::http::Client own(client_options);
  const base::http::Client& client = options.HTTPClient ? *options.HTTPClient : own;
  std::string base_url = options.BaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base::http::ClientRequest request;
  request.url = base_url + std::string(companyconnection::kConnectorInstallationsPath) +
                binding.InstallationID + "/transfers/" + binding.TransferID + "/outcome";
  request.header.Set("Authorization", "Bearer " + *credential);
  auto response = client.Do(ctx, request);
  if (!response) {
    if (base::Is(response.error(), base::http::kResponseTooLarge)) {
      return base::Fail(kOutcomeTooLarge);
    }
    return base::Fail(response.error());
  }
  if (response->status != 200) {
    return base::Fail(fmt::format("central outcome unavailable: HTTP {}", response->status));
  }
  // A body of 4,097 bytes fits the client's cap and is caught here, while a longer one already
  // failed in Do. A client passed in by the caller may have another cap, so this check also holds
  // the limit for it.
  if (response->body.size() > kMaxOutcomeBytes) return base::Fail(kOutcomeTooLarge);
  auto doc = base::json::Parse(response->body);
  SourceOutcome o;
  // Points into doc, which must stay alive until the members have been copied out.
  const base::json::Value* data = doc ? doc->Find("data") : nullptr;
  if (data == nullptr ||
      !ReadMembers(*data, {{"transferId", &o.transferId},
                           {"installationId", &o.installationId},
                           {"product", &o.product},
                           {"state", &o.state},
                           {"backupDigest", &o.backupDigest},
                           {"targetEncryptionPublicKey", &o.targetEncryptionPublicKey},
                           {"targetProofPublicKey", &o.targetProofPublicKey},
                           {"proofNonce", &o.proofNonce},
                           {"manifestDigest", &o.manifestDigest}})) {
    return base::Fail(kOutcomeMismatch);
  }
  // The transfer ID must match letter for letter, but the installation ID may differ in case:
  // "0A1B..." matches "0a1b...", whereas an upper-case transfer ID is a mismatch.
  if (o.transferId != binding.TransferID ||
      !base::strings::EqualFoldAscii(o.installationId, binding.InstallationID) ||
      o.product != "VARNESTRA" || !base::encoding::IsLowerHex(o.backupDigest, 64) ||
      o.targetEncryptionPublicKey.empty() || o.targetProofPublicKey.empty() ||
      o.proofNonce.empty()) {
    return base::Fail(kOutcomeMismatch);
  }
  return o;
}

base::Result<std::string> FinishSource(const base::Context& ctx,
                                       const FinishSourceOptions& options) {
  auto path = markers::MarkerPath(options.AttachmentDir, markers::kSourceBindingSuffix);
  if (!path) return base::Fail(path.error());
  auto binding = ReadSourceBinding(*path);
  if (!binding) return base::Fail(binding.error());
  // Read before the request, so an unreadable retirement state fails without asking the service.
  auto retired = markers::SourceRetired(ctx, options.AttachmentDir);
  if (!retired) return base::Fail(retired.error());
  auto outcome = SourceOutcomeFor(ctx, options, *binding);
  if (!outcome) return base::Fail(outcome.error());
  // Both sides must mean the same backup, target keys and nonce. This stands before the state is
  // looked at, so an answer about another binding can neither resume nor retire the source.
  if (outcome->backupDigest != binding->BackupDigest ||
      outcome->targetEncryptionPublicKey != binding->TargetEncryptionPublicKey ||
      outcome->targetProofPublicKey != binding->TargetProofPublicKey ||
      outcome->proofNonce != binding->ProofNonce) {
    return base::Fail(kBindingChanged);
  }
  if (outcome->state == "CANCELED") {
    // Retirement is final: a later CANCELED must not bring this source back while the target may
    // be in use.
    if (*retired) return base::Fail(kRetiredCannotResume);
    // The freeze goes first and the binding last. If the second removal fails, the binding is
    // still there and a repeated run can finish; the other way round, a failure would leave a
    // frozen source with no binding to ask about.
    if (base::Error err =
            markers::RemoveMarker(options.AttachmentDir, markers::kSourceFreezeSuffix)) {
      return base::Fail(err);
    }
    if (base::Error err =
            markers::RemoveMarker(options.AttachmentDir, markers::kSourceBindingSuffix)) {
      return base::Fail(err);
    }
    return outcome->state;
  }
  if (outcome->state == "COMPLETED") {
    // Retirement is on disk before the freeze is lifted, so a stop between the two steps leaves
    // the source blocked by both markers and never by none. The binding is kept, which lets the
    // command run again with the same result.
    if (base::Error err = markers::PersistRetired(options.AttachmentDir, *binding))
      return base::Fail(err);
    if (base::Error err =
            markers::RemoveMarker(options.AttachmentDir, markers::kSourceFreezeSuffix)) {
      return base::Fail(err);
    }
    return outcome->state;
  }
  // Other states, such as VERIFIED, leave the markers alone, so the source stays frozen and the
  // command can be tried later.
  return base::Fail(kNotCanceledOrCompleted);
}

}  // namespace platform::machinetransfer::steps
