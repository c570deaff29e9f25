// Private to the authority package: the text rules every operation shares, and the strict
// decoding helpers of answer records.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/timeutil/rfc3339.h"
#include "base/timeutil/time.h"

namespace platform::localtransfer::authority {

// Valid UTF-8, at most 256 bytes, not blank, no control character (below U+0020, U+007F).
bool identifier(std::string_view s);
// A canonical lower-case UUID other than the all-zero one.
bool deviceID(std::string_view s);
bool deviceProduct(std::string_view s);
// Case-bound payload types name a case id as their scope.
bool validPayloadScope(std::string_view payload_type, std::string_view target_scope);
// identifier, without leading or trailing white space.
bool directText(std::string_view s);

// A JSON object of text members in the given order: request bodies keep the documented order.
std::string JsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

// The bytes of strict standard base64 (with padding), only when exactly 32 of them.
std::optional<std::string> Decode32(std::string_view b64);

inline constexpr size_t kMaxChallengeBytes = 8192;

// The claims of a device challenge, decoded strictly: all nine members, no other.
struct deviceClaims {
  std::string Protocol;
  std::string InstallationID;
  std::string CompanyID;
  std::string ActorSubject;
  std::string Product;
  std::string SigningPublicKey;
  std::string EncryptionPublicKey;
  base::Time ExpiresAt;
  std::string Nonce;
};
base::Result<deviceClaims> decodeDeviceClaims(std::string_view bytes);

struct DeviceChallenge;
struct DeviceCredential;
// A challenge record as the authority writes it (byte strings in standard base64).
base::Result<DeviceChallenge> DecodeDeviceChallenge(const base::json::Value& v);
// A credential answer for installation: "ACTIVE", and the prefix before 32 bytes of base64url.
base::Result<DeviceCredential> DecodeDeviceCredential(const base::json::Value& v,
                                                      std::string_view installation);

// Reads the members of one answer object by exact name; anything else is refused. Absent and
// null members leave their targets as they are.
class RecordReader {
 public:
  explicit RecordReader(const base::json::Value& v) : v_(v) {}
  RecordReader& Text(std::string_view name, std::string& out);
  RecordReader& Bool(std::string_view name, bool& out, bool* present = nullptr);
  RecordReader& Int(std::string_view name, int64_t& out);
  RecordReader& Time(std::string_view name, base::Time& out);
  // Keeps the text's offset and nanoseconds.
  RecordReader& Time(std::string_view name, base::timeutil::OffsetTime& out);
  // A nested object, decoded by fn.
  template <typename Fn>
  RecordReader& Object(std::string_view name, Fn fn) {
    if (const base::json::Value* m = Member(name)) {
      if (!m->is_object() || fn(*m)) failed_ = true;
    }
    return *this;
  }
  // Success only when v was an object, every member was declared and every value fitted.
  base::Error Finish() const;

 private:
  const base::json::Value* Member(std::string_view name);
  const base::json::Value& v_;
  std::vector<std::string_view> declared_;
  bool failed_ = false;
};

}  // namespace platform::localtransfer::authority
