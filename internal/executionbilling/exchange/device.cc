/*
 * Keeps the exchange's device identity, an Ed25519 signing key and an X25519 noise key, in one
 * private JSON file, and holds the strict input checks that go with it. Loading prepares the
 * folder, then either creates the file or verifies, reads and parses it; parsing goes through the
 * same strict object reader that is offered for other input. Key material is copied into
 * exchangeDeviceKeys, and the temporary buffers are wiped along the way, so the order of copy and
 * wipe matters. The remaining functions derive names, digests and the JSON form of the device
 * state.
 */
#include "internal/executionbilling/exchange/device.h"

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/exchange/internal.h"
#include "internal/executionbilling/fieldlink/localstate.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::exchange {
namespace {

using base::json::Value;
using ledger::ErrInvalid;

// 32 bytes from strict standard base64; the decoded bytes are wiped when refused.
bool DecodeSecret32(std::string_view text, std::array<std::uint8_t, 32>& out) {
  base::Result<std::vector<std::uint8_t>> raw = base::encoding::Base64Decode(text);
  if (!raw) return false;
  const bool ok = raw->size() == 32;
  if (ok) std::copy(raw->begin(), raw->end(), out.begin());
  // Runs on success as well, since out has its own copy by then. A wrong length leaves out
  // untouched.
  base::crypto::Wipe(*raw);
  return ok;
}

// Steps 6 to 9 of loading, on the text read from the file.
base::Result<exchangeDeviceKeys> ParseDeviceKeys(std::string_view text) {
  base::Result<Value> v = strictObject(text, {"format", "signingSeed", "noisePrivateKey"});
  // strictObject refuses unknown names and nulls but not missing names, hence the three nullptr
  // checks that follow.
  if (!v) return base::Fail(ErrInvalid);
  const Value* format = v->Find("format");
  const Value* seed = v->Find("signingSeed");
  const Value* noise = v->Find("noisePrivateKey");
  if (format == nullptr || seed == nullptr || noise == nullptr || !format->is_string() ||
      !seed->is_string() || !noise->is_string() || format->string_value() != kDeviceKeysFormat) {
    return base::Fail(ErrInvalid);
  }
  exchangeDeviceKeys keys;
  std::array<std::uint8_t, 32> seed_bytes{};
  const bool seed_ok = DecodeSecret32(seed->string_value(), seed_bytes);
  const bool noise_ok = DecodeSecret32(noise->string_value(), keys.noise);
  base::Result<base::crypto::Ed25519KeyPair> pair =
      seed_ok ? base::crypto::Ed25519FromSeed(seed_bytes)
              : base::Result<base::crypto::Ed25519KeyPair>(base::Fail(ErrInvalid));
  // The seed has been expanded into pair by now, so this copy goes before any of the checks below
  // can return.
  explicit_bzero(seed_bytes.data(), seed_bytes.size());
  const bool noise_nonzero =
      std::any_of(keys.noise.begin(), keys.noise.end(), [](std::uint8_t b) { return b != 0; });
  if (!pair || !noise_ok || !noise_nonzero ||
      !base::crypto::X25519PublicFromPrivate(keys.noise).has_value()) {
    if (pair) explicit_bzero(pair->seed.data(), pair->seed.size());
    return base::Fail(ErrInvalid);
  }
  // signing is laid out as the 32-byte seed followed by the 32-byte public key.
  // createExchangeDeviceKeys fills it the same way, and both must agree.
  std::copy(pair->seed.begin(), pair->seed.end(), keys.signing.begin());
  std::copy(pair->public_key.begin(), pair->public_key.end(), keys.signing.begin() + 32);
  explicit_bzero(pair->seed.data(), pair->seed.size());
  // The parsed tree held the two secrets as text.
  for (const Value* secret : {seed, noise}) {
    // The view points into the parsed tree, so clearing through it reaches the stored text itself.
    // This must stay after the last use of seed and noise.
    std::string_view s = secret->string_value();
    explicit_bzero(const_cast<char*>(s.data()), s.size());
  }
  return keys;
}

}  // namespace

exchangeDeviceKeys::exchangeDeviceKeys(exchangeDeviceKeys&& other) noexcept
    : signing(other.signing), noise(other.noise) {
  // Moving an array copies its bytes, so the source has to be cleared by hand or two objects would
  // hold the keys.
  other.close();
}

exchangeDeviceKeys& exchangeDeviceKeys::operator=(exchangeDeviceKeys&& other) noexcept {
  // Without this test a self-move would wipe the very keys it should keep.
  if (this != &other) {
    signing = other.signing;
    noise = other.noise;
    other.close();
  }
  return *this;
}

// explicit_bzero is used because a plain memset on memory that is not read again may be optimised
// away. Calling close twice does no harm.
void exchangeDeviceKeys::close() noexcept {
  explicit_bzero(signing.data(), signing.size());
  explicit_bzero(noise.data(), noise.size());
}

std::array<std::uint8_t, 32> exchangeDeviceKeys::NoisePublicKey() const {
  base::Result<base::crypto::X25519PublicKey> pub = base::crypto::X25519PublicFromPrivate(noise);
  // There is no error to return here, so a refused derivation gives 32 zero bytes. Keys from
  // ParseDeviceKeys have already passed this derivation once.
  return pub ? *pub : std::array<std::uint8_t, 32>{};
}

std::string deviceRoot(std::string_view device_directory, std::string_view installation_id) {
  // Hashing turns any installation id into a folder name of 64 hex digits, so separators or dots
  // in the id cannot alter the path.
  return base::fsutil::JoinPath({device_directory, base::crypto::Sha256Hex(installation_id)});
}

base::Result<exchangeDeviceKeys> loadExchangeDeviceKeys(const std::string& device_folder) {
  if (device_folder.empty()) return base::Fail(ErrInvalid);
  if (base::Error err = fieldlink::lanPreparePrivateDirectory(device_folder))
    return base::Fail(err);
  const std::string path = base::fsutil::JoinPath({device_folder, kDeviceKeysFile});
  base::Result<base::fsutil::FileKind> kind = base::fsutil::LstatKind(path);
  if (!kind) {
    // Only a file that does not exist leads to new keys. Any other error is returned, because
    // creating keys then could replace an identity that is merely unreadable for the moment. Lstat
    // looks at a link itself, so a dangling link does not count as missing.
    if (base::Is(kind.error(), base::fsutil::kNotExist)) return createExchangeDeviceKeys(path);
    return base::Fail(kind.error());
  }
  if (base::Error err = fieldlink::lanWindowsVerify(path, false)) return base::Fail(err);
  base::Result<std::string> text = fieldlink::lanReadPrivateFile(path, kMaxDeviceKeysBytes);
  if (!text) return base::Fail(ErrInvalid);
  base::Result<exchangeDeviceKeys> keys = ParseDeviceKeys(*text);
  base::crypto::Wipe(*text);
  return keys;
}

base::Result<exchangeDeviceKeys> createExchangeDeviceKeys(const std::string& path) {
  base::crypto::Ed25519KeyPair signing = base::crypto::Ed25519Generate();
  base::crypto::X25519KeyPair noise = base::crypto::X25519Generate();
  exchangeDeviceKeys keys;
  std::copy(signing.seed.begin(), signing.seed.end(), keys.signing.begin());
  std::copy(signing.public_key.begin(), signing.public_key.end(), keys.signing.begin() + 32);
  keys.noise = noise.private_key;
  std::string seed_text = base::encoding::Base64Encode(signing.seed);
  std::string noise_text = base::encoding::Base64Encode(noise.private_key);
  explicit_bzero(signing.seed.data(), signing.seed.size());
  explicit_bzero(noise.private_key.data(), noise.private_key.size());
  // Compact, in this member order, no final newline: the backup compares the bytes. One buffer
  // large enough from the start, so that no growing copy of the key text is left unwiped.
  base::json::Writer out;
  // The member names and punctuation take 51 characters, so the extra 64 cover them; each 32-byte
  // key is 44 characters in base64.
  out.Reserve(kDeviceKeysFormat.size() + seed_text.size() + noise_text.size() + 64);
  out.BeginObject().Key("format").String(kDeviceKeysFormat);
  out.Key("signingSeed").String(seed_text).Key("noisePrivateKey").String(noise_text).EndObject();
  base::crypto::Wipe(seed_text);
  base::crypto::Wipe(noise_text);
  base::Result<std::string> file = std::move(out).Finish();
  if (!file) return base::Fail(file.error());
  base::Error err = fieldlink::lanWritePrivateFile(path, *file);
  // Wiped before the error is looked at, so both outcomes clear the text. Keys are returned only
  // once they have been written.
  base::crypto::Wipe(*file);
  if (err) return base::Fail(err);
  return keys;
}

std::string SigningFingerprint(const exchangeDeviceKeys& keys) {
  // Covers the public half alone, so it can be shown; the 32-byte hash becomes 43 characters
  // without padding.
  return base::encoding::Base64RawUrlEncode(base::crypto::Sha256(keys.SigningPublicKey()));
}

bool canonicalReferenceID(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
  // The round trip admits a single spelling per id: text that parses but prints back differently
  // is refused, so ids can be compared as strings.
  return id && !id->IsNil() && id->ToString() == text;
}

namespace {

base::Result<Value> strictMembers(std::string_view raw,
                                  std::initializer_list<std::string_view> allowed,
                                  bool null_allowed) {
  // The reader refuses invalid UTF-8, a second value and repeated names itself.
  base::Result<Value> v = base::json::Parse(
      raw, {.max_bytes = raw.size() + 1, .max_depth = base::json::kMaxDepthLimit});
  if (!v || !v->is_object()) return base::Fail(ErrInvalid);
  bool has_null = false;
  for (const auto& [name, value] : v->members()) {
    // The name is checked for null members too, so an unknown name is refused even where nulls are
    // allowed.
    if ((value.is_null() && !null_allowed) ||
        std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return base::Fail(ErrInvalid);
    }
    has_null = has_null || value.is_null();
  }
  // With nulls allowed, {"a":null,"b":1} becomes {"b":1}, so callers need to handle a missing
  // member only. Removal waits until the loop is done, as erasing inside it would invalidate the
  // iteration.
  if (has_null) std::erase_if(v->members(), [](const auto& m) { return m.value.is_null(); });
  return v;
}

}  // namespace

base::Result<Value> strictObject(std::string_view raw,
                                 std::initializer_list<std::string_view> allowed) {
  return strictMembers(raw, allowed, false);
}

base::Result<Value> strictInput(std::string_view raw,
                                std::initializer_list<std::string_view> allowed) {
  return strictMembers(raw, allowed, true);
}

// For callers that need the verdict alone; the parsed tree is dropped.
base::Error strictKeys(std::string_view raw, std::initializer_list<std::string_view> allowed) {
  base::Result<Value> v = strictObject(raw, allowed);
  return v ? base::Error() : v.error();
}

bool opaqueID(std::string_view text) {
  if (!base::unicode::ValidUtf8(text) || base::unicode::TrimSpace(text).empty()) return false;
  // The limit counts code points, not bytes: 256 characters of three bytes each, 768 bytes in all,
  // still pass. The UTF-8 check comes first so that the count is meaningful.
  if (base::unicode::RuneCount(text) > 256) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Testing single bytes is enough, because every byte of a multi-byte UTF-8 character is 0x80
    // or above.
    return b < 0x20 || b == 0x7f;
  });
}

// Hashes the bytes as given, so two JSON texts that differ only in spacing have different digests.
std::string exchangeDigest(std::string_view raw) { return base::crypto::Sha256Hex(raw); }

Value ToJson(const CompanyDeviceState& s) {
  Value v = Value::Object()
                .Set("available", Value::Bool(s.available))
                .Set("status", Value::String(s.status))
                .Set("installationId", Value::String(s.installation_id))
                .Set("signingFingerprint", Value::String(s.signing_fingerprint));
  // The user code, expiry and reason are left out when unset, so a reader must treat them as
  // optional; the four members above are written even when empty.
  if (!s.user_code.empty()) v.Set("userCode", Value::String(s.user_code));
  if (s.expires_at) v.Set("expiresAt", Value::String(base::timeutil::FormatRfc3339(*s.expires_at)));
  if (!s.reason.empty()) v.Set("reason", Value::String(s.reason));
  return v;
}

}  // namespace executionbilling::exchange
