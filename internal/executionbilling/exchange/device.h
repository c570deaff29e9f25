// The company exchange device: the installation's Ed25519 signing key and X25519 Noise key in
// device-keys.json of its device folder, and the small payload checks that every product-exchange
// document of this package shares. The key file is created once and never rewritten; the
// sibling document exchange loads the same keys to sign its documents and receipts.
//
// Functions only; safe for concurrent use (two first loads that race make one file, and the
// loser's creation fails).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/timeutil/time.h"

namespace executionbilling::exchange {

inline constexpr std::string_view kDeviceKeysFormat = "tarnvik-product-device-keys/v1";
inline constexpr std::string_view kDeviceKeysFile = "device-keys.json";
// The backup copies the file byte for byte; a larger file is refused, never truncated.
inline constexpr size_t kMaxDeviceKeysBytes = 2048;

// The loaded keys. Whoever loads them owns them: the destructor and close overwrite both keys
// with zeros, so a copy is never made.
struct exchangeDeviceKeys {
  std::array<std::uint8_t, 64> signing{};  // the Ed25519 seed followed by its public key
  std::array<std::uint8_t, 32> noise{};    // the X25519 private key

  exchangeDeviceKeys() = default;
  exchangeDeviceKeys(const exchangeDeviceKeys&) = delete;
  exchangeDeviceKeys& operator=(const exchangeDeviceKeys&) = delete;
  exchangeDeviceKeys(exchangeDeviceKeys&& other) noexcept;
  exchangeDeviceKeys& operator=(exchangeDeviceKeys&& other) noexcept;
  ~exchangeDeviceKeys() { close(); }

  void close() noexcept;
  base::encoding::ByteView SigningPublicKey() const { return {signing.data() + 32, 32}; }
  // The X25519 public key of noise; all zeros when the curve refuses the private key.
  std::array<std::uint8_t, 32> NoisePublicKey() const;
};

// deviceDirectory/<lower-case hex SHA-256 of the installation id text>.
std::string deviceRoot(std::string_view device_directory, std::string_view installation_id);

// The keys of the device folder, which is prepared as a private folder first; device-keys.json is
// created when missing. A file that is too large, not strict JSON of the three members, of
// another format or with bad keys is ledger::ErrInvalid; file-system errors pass through.
base::Result<exchangeDeviceKeys> loadExchangeDeviceKeys(const std::string& device_folder);
// New keys written to a new private file at path; an existing file is never replaced.
base::Result<exchangeDeviceKeys> createExchangeDeviceKeys(const std::string& path);

// The authority's key id of the signing key: unpadded base64url of its SHA-256 (43 characters).
std::string SigningFingerprint(const exchangeDeviceKeys& keys);

// A non-nil UUID written exactly in canonical lower-case hyphenated form.
bool canonicalReferenceID(std::string_view text);
// Exactly one JSON object (white space around it) whose top-level member names all come from
// allowed, each at most once, none with a null value; ledger::ErrInvalid otherwise.
base::Result<base::json::Value> strictObject(std::string_view raw,
                                             std::initializer_list<std::string_view> allowed);
// Whether raw is such an object: strictObject without the value.
base::Error strictKeys(std::string_view raw, std::initializer_list<std::string_view> allowed);
// A request body under the command decoding's rule: like strictObject, except that a member whose
// value is null is dropped, so the caller reads it as absent (its empty value). Stored files and
// peers' documents keep strictObject, which refuses null.
base::Result<base::json::Value> strictInput(std::string_view raw,
                                            std::initializer_list<std::string_view> allowed);
// Not blank, at most 256 code points of valid UTF-8, no character below U+0020 and no U+007F.
bool opaqueID(std::string_view text);
// SHA-256 of the bytes in 64 lower-case hexadecimal characters.
std::string exchangeDigest(std::string_view raw);

// What the device routes answer.
struct CompanyDeviceState {
  bool available = false;
  std::string status = "UNREGISTERED";  // "UNREGISTERED", "PENDING_PROOF" or "ACTIVE"
  std::string installation_id;
  std::string signing_fingerprint;
  std::string user_code;                 // omitted when empty
  std::optional<base::Time> expires_at;  // omitted when absent
  std::string reason;                    // "UNBOUND" or "UNAVAILABLE"; omitted when empty
};
base::json::Value ToJson(const CompanyDeviceState& s);

}  // namespace executionbilling::exchange
