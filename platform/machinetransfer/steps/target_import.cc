/*
 * Proves from local state that the target still belongs to the challenge's transfer, and only then
 * talks to the connector service. The binding file, the key file, the company_binding row and the
 * restored snapshot are compared with the challenge and with each other, and the values that agree
 * become the Transfer that the signatures and the decryption work on. Two signed posts follow, to
 * /package and to /receipt, with the durable writes and their read-back between them. The first
 * error ends the run, so the quarantine marker outlives a failure at any step before its removal
 * at the very end.
 */
#include "platform/machinetransfer/steps/target_import.h"

#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/pg/row.h"
#include "base/strings/strings.h"
#include "base/uuid/uuid.h"
#include "platform/companyconnection/pairing_client.h"
#include "platform/companyconnection/secret.h"
#include "platform/machinetransfer/crypto/machinetransfer.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::steps {
namespace {

// One byte more than 96 KiB (96 * 1024 = 98,304), so a body of 98,304 bytes passes and one of
// 98,305 is refused.
constexpr std::size_t kMaxTransferResponse = 98'305;

// A missing member and one that is not a string both read as empty, so a check against a real id,
// digest or state fails without a separate test for absence.
std::string Member(const base::json::Value& v, std::string_view name) {
  const base::json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? std::string(m->string_value()) : std::string();
}

base::Result<std::string> TransferPost(const base::Context& ctx, const base::http::Client& client,
                                       const std::string& url, std::string_view signature) {
  base::json::Writer w;
  w.BeginObject().Key("signature").String(signature).EndObject();
  base::http::ClientRequest request{.method = "POST", .url = url, .header = {}, .body = w.str()};
  request.header.Set("Content-Type", "application/json");
  auto response = client.Do(ctx, request);
  if (!response) {
    if (base::Is(response.error(), base::http::kResponseTooLarge)) {
      return base::Fail(kResponseTooLarge);
    }
    return base::Fail(response.error());
  }
  if (response->status != 200) {
    return base::Fail(fmt::format("central transfer request returned HTTP {}", response->status));
  }
  // A client supplied by the caller may have another size limit than the one ImportTarget builds,
  // so the length is checked here as well.
  if (response->body.size() >= kMaxTransferResponse) return base::Fail(kResponseTooLarge);
  return std::move(response->body);
}

// A plain memset on a string about to die may be optimised away, explicit_bzero may not. It has to
// run before clear(), which sets size() to zero and would leave nothing to overwrite.
void ImportWipe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The stores are written one after another with no rollback here: the gateway column, the
// connector secret, then the line credential if the package has one. An error midway leaves the
// earlier writes in place, and ImportTarget then returns before it signs a receipt.
base::Error WriteAndVerifyCredentials(const base::Context& ctx, const ImportOptions& o,
                                      const machinetransfer::crypto::Credentials& c) {
  auto sealed = o.SealCredential(c.gatewayCredential);
  if (!sealed) return sealed.error();
  auto changed = o.Database->Exec(ctx,
                                  "UPDATE b2b_gateway_state SET credential = $1 WHERE singleton "
                                  "AND installation_id = $2 AND stage = 'ACTIVE'",
                                  *sealed, c.installationId);
  if (!changed) return changed.error();
  // Zero rows change when the gateway row is not ACTIVE or belongs to another installation. The
  // connector and line stores are then still untouched.
  if (*changed != 1) return kEnrollmentMissing;
  auto connector =
      companyconnection::encodeConnectorSecret(c.tunnelToken, c.installationCredential);
  if (!connector) return connector.error();
  if (base::Error err = o.Connector->Replace(ctx, *connector)) return err;
  if (c.lineCredential) {
    if (base::Error err = o.Line->Replace(ctx, *c.lineCredential)) return err;
  }
  auto row = o.Database->QueryRow(ctx,
                                  "SELECT credential FROM b2b_gateway_state WHERE singleton AND "
                                  "installation_id = $1 AND stage = 'ACTIVE'",
                                  c.installationId);
  if (!row) return row.error();
  auto stored = row->Get<std::string>(0);
  if (!stored) return stored.error();
  // Comparing the opened value, not the sealed text, also shows that what the column now holds can
  // be unsealed again.
  auto opened = o.UnsealCredential(*stored);
  if (!opened) return opened.error();
  auto secret = o.Connector->Read(ctx);
  if (!secret) return secret.error();
  // The comparison must come before the wipes, which empty all three strings. Its result is kept
  // so that the wipes run on a match and on a difference alike.
  const bool same = *opened == c.gatewayCredential && *secret == *connector;
  ImportWipe(*opened);
  ImportWipe(*secret);
  ImportWipe(*connector);
  if (!same) return kCredentialsDiffer;
  if (c.lineCredential) {
    auto line = o.Line->Read(ctx);
    if (!line) return line.error();
    const bool line_same = *line == *c.lineCredential;
    ImportWipe(*line);
    if (!line_same) return kLineCredentialDiffers;
  }
  return {};
}

base::Error CompleteAfterReceipt(std::string_view attachment_dir, std::string_view body,
                                 const Challenge& c) {
  auto doc = base::json::Parse(body);
  if (!doc) return doc.error();
  const base::json::Value* data = doc->Find("data");
  // HTTP 200 alone does not end the transfer: the answer must name this transfer, installation and
  // product and say COMPLETED. A state of VERIFIED, for instance, gives kNotCompleted and the
  // marker stays.
  if (data == nullptr || Member(*data, "id") != c.ID ||
      !base::strings::EqualFoldAscii(Member(*data, "installationId"), c.InstallationID) ||
      Member(*data, "product") != "VARNESTRA" || Member(*data, "state") != "COMPLETED") {
    return kNotCompleted;
  }
  auto path = markers::MarkerPath(attachment_dir, markers::kQuarantineSuffix);
  if (!path) return path.error();
  // The only place that lifts the quarantine; a marker already gone is a failure too.
  if (::unlink(path->c_str()) != 0) {
    return base::Error(std::string("remove transfer quarantine: ") + strerror(errno));
  }
  return {};
}

}  // namespace

base::Error ImportTarget(const base::Context& ctx, const ImportOptions& o) {
  auto quarantined = markers::Active(ctx, o.AttachmentDir);
  if (!quarantined) return quarantined.error();
  if (!*quarantined) return base::Error("target is not quarantined");
  if (o.Database == nullptr || o.Connector == nullptr || o.Line == nullptr || !o.Restored ||
      !o.SealCredential || !o.UnsealCredential) {
    return kCredentialStoresRequired;
  }
  const Challenge& c = o.Challenge;
  auto binding_path = markers::MarkerPath(o.AttachmentDir, markers::kTargetBindingSuffix);
  if (!binding_path) return binding_path.error();
  auto kind = base::fsutil::LstatKind(*binding_path);
  if (!kind) return kind.error();
  if (*kind != base::fsutil::FileKind::kRegular) return markers::kInvalidTargetBinding;
  auto binding_text = base::fsutil::ReadFileCapped(*binding_path, 4096);
  if (!binding_text) return binding_text.error();
  auto binding = base::json::Parse(*binding_text);
  if (!binding || !binding->is_object()) return markers::kInvalidTargetBinding;
  const std::string manifest_digest = Member(*binding, "manifestDigest");
  // Form is checked along with equality. A binding without a manifestDigest reads as an empty
  // string, which is not 64 hex digits, and so ends as a mismatch.
  if (c.Product != "VARNESTRA" || !base::uuid::ParseAnyForm(c.ID) ||
      !base::uuid::ParseAnyForm(c.InstallationID) ||
      !base::encoding::IsLowerHex(c.BackupDigest, 64) ||
      !base::encoding::IsLowerHex(manifest_digest, 64) || c.ID != Member(*binding, "transferId") ||
      c.BackupDigest != Member(*binding, "backupDigest") ||
      c.TargetProofPublicKey != Member(*binding, "targetProofPublicKey") ||
      c.TargetEncryptionPublicKey != Member(*binding, "targetEncryptionPublicKey")) {
    return kTargetBindingMismatch;
  }
  auto keys_path = markers::MarkerPath(o.AttachmentDir, markers::kTargetKeysSuffix);
  if (!keys_path) return keys_path.error();
  auto keys = ReadPrivateKeys(*keys_path);
  if (!keys) return keys.error();
  // The public halves are derived again from the stored private keys. Without this, a key file
  // that no longer fits the binding would show up only later, as a failed signature or decryption.
  auto own = PublicKeysOf(*keys);
  if (!own) return own.error();
  if (own->targetProofPublicKey != Member(*binding, "targetProofPublicKey") ||
      own->targetEncryptionPublicKey != Member(*binding, "targetEncryptionPublicKey")) {
    return kTargetKeysMismatch;
  }
  auto row = o.Database->QueryRow(
      ctx, "SELECT installation_id::text FROM company_binding WHERE singleton");
  if (!row) return row.error();
  auto installation = row->Get<std::string>(0);
  if (!installation) return installation.error();
  if (!base::strings::EqualFoldAscii(*installation, c.InstallationID)) return kInstallationChanged;
  // The challenge carries no manifest digest, so the one from the binding file is what ties the
  // data now on the target to the restore that was bound.
  auto restored = o.Restored(ctx);
  if (!restored) return restored.error();
  if (restored->BackupDigest != c.BackupDigest || restored->ManifestDigest != manifest_digest ||
      !base::strings::EqualFoldAscii(restored->InstallationID, *installation)) {
    return kSnapshotChanged;
  }
  const machinetransfer::crypto::Transfer t{c.ID,
                                            c.InstallationID,
                                            c.Product,
                                            c.BackupDigest,
                                            manifest_digest,
                                            Member(*binding, "targetProofPublicKey"),
                                            Member(*binding, "targetEncryptionPublicKey"),
                                            c.ProofNonce};
  base::http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(30);
  client_options.follow_redirects = false;
  client_options.max_response_bytes = kMaxTransferResponse;
  const base::http::Client own_client(client_options);
  const base::http::Client& client = o.HTTPClient ? *o.HTTPClient : own_client;
  std::string base_url = o.BaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const std::string endpoint = base_url +
                               std::string(companyconnection::kConnectorInstallationsPath) +
                               c.InstallationID + "/transfers/" + c.ID;

  auto fetch = machinetransfer::crypto::SignFetch(t, &keys->proof);
  if (!fetch) return fetch.error();
  auto package_body = TransferPost(ctx, client, endpoint + "/package", *fetch);
  if (!package_body) return package_body.error();
  auto parsed = machinetransfer::crypto::ParsePackageResponse(*package_body);
  if (!parsed) return parsed.error();
  auto credentials =
      machinetransfer::crypto::Open(t, parsed->first, parsed->second, &keys->encryption);
  if (!credentials) return credentials.error();
  // The error is held back until the plain credentials are wiped, so they are erased whether the
  // write succeeded or not.
  base::Error written = WriteAndVerifyCredentials(ctx, o, *credentials);
  ImportWipe(credentials->tunnelToken);
  ImportWipe(credentials->installationCredential);
  ImportWipe(credentials->gatewayCredential);
  if (credentials->lineCredential) ImportWipe(*credentials->lineCredential);
  if (written) return written;
  // Signed only after the read-back matched, over the same parsed->second that Open was given. If
  // the receipt post then fails, the marker is still there and ImportTarget can be run again from
  // the top.
  auto imported = machinetransfer::crypto::SignImported(t, parsed->second, &keys->proof);
  if (!imported) return imported.error();
  auto receipt = TransferPost(ctx, client, endpoint + "/receipt", *imported);
  if (!receipt) return receipt.error();
  return CompleteAfterReceipt(o.AttachmentDir, *receipt, c);
}

}  // namespace platform::machinetransfer::steps
