/*
 * Turns the connector secret into text and back, and stores it on the machine or in memory. Text
 * is parsed under strict rules into credentials or a pending pairing, or recognised as idle;
 * validateConnectorSecret accepts it if one of the three fits. The encoders decode their own
 * output before returning it, and both stores validate on reading and on writing, so the decoders
 * are the one place where the format is decided. Failures found here are reported as the same
 * error, which does not tell the caller the cause.
 */
#include "platform/companyconnection/secret.h"

#include <optional>

#include "base/encoding/base64.h"
#include "base/http/url.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "base/timeutil/rfc3339.h"
#include "platform/companyconnection/velmaris.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/runtimeconfig/secrets.h"

namespace platform::companyconnection {
namespace {

// Inclusive: 1024 bytes pass and 1025 do not. The limit applies to the whole JSON text, so it also
// bounds how long a tunnel token can be.
constexpr size_t kMaxSecretBytes = 1024;
constexpr std::string_view kMachineSecretName = "connector";

// The raw-text rules of both JSON forms, then one strict object with exactly these members.
std::optional<base::json::Value> StrictObject(std::string_view text,
                                              std::initializer_list<std::string_view> members) {
  // The size is checked before parsing, so an oversized text costs no parse.
  if (text.empty() || text.size() > kMaxSecretBytes || TrimSpace(text) != text) return std::nullopt;
  // The explicit length 3 is needed because the set contains a NUL, at which a view built from the
  // bare literal would end. Line breaks are refused anywhere in the raw text, even between members
  // where JSON allows them; an escaped one inside a string gets past this line.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  base::Result<base::json::Value> doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Only a surplus or an unknown name fails here. An object with too few members passes, {} for
  // example, and is refused by the decoders when StringMember finds nothing.
  if (doc->members().size() > members.size()) return std::nullopt;
  for (const base::json::Member& m : doc->members()) {
    bool known = false;
    for (std::string_view name : members) known = known || m.key.view() == name;
    if (!known) return std::nullopt;
  }
  return std::move(*doc);
}

// A missing member and one of another type both give nullopt. An empty string is returned as a
// value, so a caller that needs content must test for it.
std::optional<std::string> StringMember(const base::json::Value& object, std::string_view name) {
  const base::json::Value* v = object.Find(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->string_value());
}

bool IsStoredVerificationURL(std::string_view link) {
  base::Result<base::http::URL> u = base::http::ParseURL(link);
  if (!u || u->scheme != "https" || u->has_user || !u->raw_query.empty() || u->force_query ||
      u->has_fragment || !u->opaque.empty() || u->path != "/connect") {
    return false;
  }
  // The origin is compared as a whole, so a longer host name that merely contains an accepted one
  // does not match. The test origin counts only when approvedTestOrigin returns something.
  const std::string origin = u->scheme + "://" + u->host;
  const std::string test = approvedTestOrigin(kApprovedTestOrigin);
  return origin == kWebsiteOrigin || origin == kDefaultConnectorOrigin ||
         (!test.empty() && origin == test);
}

// Four characters, a hyphen, four characters: ABCD-EFGH passes, ABCDEFGH fails on its length of 8,
// and abcd-efgh fails because only capitals and digits are taken. The length is tested first,
// which keeps code[4] in range.
bool IsStoredUserCode(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    const char c = code[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Filled in while the program's static objects are set up, so a pending pairing must not be
// decoded from another file's static initialiser, which might run earlier.
const base::Time kZeroTime = *base::timeutil::ParseRfc3339("0001-01-01T00:00:00Z");

}  // namespace

// Two spellings count as idle. The JSON one must match byte for byte, so an added space makes it
// invalid. The other is 64 characters of base64, 64 / 4 * 3 = 48 bytes; with a padding sign at the
// end it would decode to fewer and fail the second test.
bool isIdleConnectorSecret(std::string_view text) {
  if (text == kIdleConnectorSecret) return true;
  if (text.size() != 64) return false;
  base::Result<std::vector<std::uint8_t>> raw = base::encoding::Base64Decode(text);
  return raw && raw->size() == 48;
}

// The token is checked after decoding, which catches an escaped line feed at its end that the
// raw-text rules let through. The credential is measured against the prefix configured at the time
// of the call, so text stored under one prefix stops being valid under another.
base::Result<ConnectorCredentials> decodeConnectorSecret(std::string_view text) {
  std::optional<base::json::Value> doc =
      StrictObject(text, {"tunnelToken", "installationCredential"});
  if (!doc) return base::Fail(ErrConnectorSecretUnavailable);
  std::optional<std::string> token = StringMember(*doc, "tunnelToken");
  std::optional<std::string> credential = StringMember(*doc, "installationCredential");
  if (!token || !credential || token->empty() || TrimSpace(*token) != *token ||
      !HasTokenForm(*credential, InstallationCredentialPrefix())) {
    return base::Fail(ErrConnectorSecretUnavailable);
  }
  return ConnectorCredentials{std::move(*token), std::move(*credential)};
}

base::Result<PairingStart> decodePendingPairing(std::string_view text) {
  std::optional<base::json::Value> doc = StrictObject(text, {"state", "pairing"});
  // A missing state compares as an empty optional, which differs from "pairing", so absence and a
  // wrong value take the same exit.
  if (!doc || StringMember(*doc, "state") != "pairing") {
    return base::Fail(ErrConnectorSecretUnavailable);
  }
  const base::json::Value* p = doc->Find("pairing");
  // StrictObject checks only the outer names. Here the count of 5 together with the five lookups
  // below leaves no room for an unknown member.
  if (!p || !p->is_object() || p->members().size() != 5) {
    return base::Fail(ErrConnectorSecretUnavailable);
  }
  std::optional<std::string> id = StringMember(*p, "id");
  std::optional<std::string> secret = StringMember(*p, "deviceSecret");
  std::optional<std::string> code = StringMember(*p, "userCode");
  std::optional<std::string> link = StringMember(*p, "verificationUrl");
  std::optional<std::string> expires = StringMember(*p, "expiresAt");
  if (!id || !secret || !code || !link || !expires) {
    return base::Fail(ErrConnectorSecretUnavailable);
  }
  // The parse result is tested before it is dereferenced. The expiry is not compared with the
  // clock: a pairing that has already run out still decodes, and acting on that is left to the
  // caller.
  base::Result<base::Time> at = base::timeutil::ParseRfc3339(*expires);
  if (!at || *at == kZeroTime || !IsPairingID(*id) ||
      !HasTokenForm(*secret, DeviceSecretPrefix()) || !IsStoredUserCode(*code) ||
      !IsStoredVerificationURL(*link)) {
    return base::Fail(ErrConnectorSecretUnavailable);
  }
  return PairingStart{.ID = *id,
                      .DeviceSecret = *secret,
                      .UserCode = *code,
                      .VerificationURL = *link,
                      .ExpiresAt = *at};
}

// An empty error means valid, so "if (validateConnectorSecret(x))" is the branch for a refused
// value.
base::Error validateConnectorSecret(std::string_view text) {
  if (decodeConnectorSecret(text) || decodePendingPairing(text) || isIdleConnectorSecret(text)) {
    return {};
  }
  return ErrConnectorSecretUnavailable;
}

// The finished text is decoded again, so a bad link, code, id or expiry, or a text above the size
// limit, fails here instead of at the next restart.
base::Result<std::string> encodePendingPairing(const PairingStart& pairing) {
  base::json::Value inner = base::json::Value::Object();
  inner.Set("id", base::json::Value::String(pairing.ID));
  inner.Set("deviceSecret", base::json::Value::String(pairing.DeviceSecret));
  inner.Set("userCode", base::json::Value::String(pairing.UserCode));
  inner.Set("verificationUrl", base::json::Value::String(pairing.VerificationURL));
  inner.Set("expiresAt",
            base::json::Value::String(base::timeutil::FormatRfc3339Nano(pairing.ExpiresAt)));
  base::json::Value doc = base::json::Value::Object();
  doc.Set("state", base::json::Value::String("pairing"));
  doc.Set("pairing", std::move(inner));
  std::string text = base::json::Write(doc);
  if (base::Result<PairingStart> back = decodePendingPairing(text); !back) {
    return base::Fail(back.error());
  }
  return text;
}

base::Result<std::string> encodeConnectorSecret(std::string_view tunnel_token,
                                                std::string_view installation_credential) {
  base::json::Value doc = base::json::Value::Object();
  doc.Set("tunnelToken", base::json::Value::String(tunnel_token));
  doc.Set("installationCredential", base::json::Value::String(installation_credential));
  std::string text = base::json::Write(doc);
  if (auto back = decodeConnectorSecret(text); !back) return base::Fail(back.error());
  return text;
}

// The store is read on each call and nothing is kept, so a credential replaced in the store is
// used from the next call on. Idle and pending values read well but fail to decode as credentials.
base::Result<std::string> InstallationCredential(const base::Context& ctx, SecretStore& secrets) {
  base::Result<std::string> value = secrets.Read(ctx);
  if (!value) return base::Fail(ErrConnectorSecretUnavailable);
  base::Result<ConnectorCredentials> credentials = decodeConnectorSecret(*value);
  if (!credentials) return base::Fail(ErrConnectorSecretUnavailable);
  return std::move(credentials->installation_credential);
}

namespace {
// The default folder is looked up at each use and not when the store is built, so a failed lookup
// shows up as an error of that operation.
base::Result<std::string> InstallDirOr(const std::string& install_dir) {
  if (!install_dir.empty()) return install_dir;
  base::Result<std::string> root = platform::runtimeconfig::ProgramDataDir();
  if (!root) return base::Fail(ErrConnectorSecretUnavailable);
  return platform::runtimeconfig::InstallDir(*root);
}
}  // namespace

base::Result<std::string> MachineSecretStore::Read(const base::Context& ctx) {
  base::Result<std::string> dir = InstallDirOr(install_dir_);
  if (!dir) return base::Fail(dir.error());
  base::Result<std::string> value =
      platform::runtimeconfig::ReadInstalledMachineSecretIn(ctx, *dir, kMachineSecretName);
  if (!value || validateConnectorSecret(*value)) return base::Fail(ErrConnectorSecretUnavailable);
  return value;
}

base::Error MachineSecretStore::Replace(const base::Context& ctx, std::string_view value) {
  // Validation comes first, so a refused value touches neither the folder lookup nor the stored
  // secret.
  if (validateConnectorSecret(value)) return ErrConnectorSecretUnavailable;
  base::Result<std::string> dir = InstallDirOr(install_dir_);
  if (!dir) return dir.error();
  if (platform::runtimeconfig::ReplaceInstalledMachineSecretIn(ctx, *dir, kMachineSecretName,
                                                               value)) {
    return ErrConnectorSecretUnavailable;
  }
  return {};
}

base::Error MachineSecretStore::CreateIdleIfMissing(const base::Context& ctx) {
  base::Result<std::string> dir = InstallDirOr(install_dir_);
  if (!dir) return dir.error();
  // Success here means that a file exists or was written, not that Read will accept what it holds.
  if (!platform::runtimeconfig::InstalledMachineSecretMissingIn(*dir, kMachineSecretName)) {
    return {};
  }
  return Replace(ctx, kIdleConnectorSecret);
}

base::Result<std::string> MemorySecretStore::Read(const base::Context&) {
  std::lock_guard lock(mu_);
  // The constructor takes its initial value unchecked, so the check on reading is what keeps a
  // value of no form from getting out.
  if (validateConnectorSecret(value_)) return base::Fail(ErrConnectorSecretUnavailable);
  return value_;
}

base::Error MemorySecretStore::Replace(const base::Context&, std::string_view value) {
  if (validateConnectorSecret(value)) return ErrConnectorSecretUnavailable;
  // Only the assignment needs the lock, as the check above looks at the argument alone. A refused
  // value returns before this point and leaves the held one in place.
  std::lock_guard lock(mu_);
  value_ = std::string(value);
  return {};
}

}  // namespace platform::companyconnection
