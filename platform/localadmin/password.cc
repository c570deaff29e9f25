/*
 * Turns passwords into argon2id hash strings and checks passwords against them. Hashing and
 * verifying share Derive, which does the costly work under a process-wide limit of two at a time.
 * ParseHash accepts only the exact parameters that hashing writes, so every accepted hash can be
 * recomputed with the constants below.
 */
#include "platform/localadmin/password.h"

#include <argon2.h>

#include <array>
#include <cstdint>
#include <semaphore>
#include <vector>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "base/strings/strings.h"
#include "base/unicode/unicode.h"
#include "platform/localadmin/account.h"

namespace platform::localadmin {
namespace {

// These three values are repeated as text in kPrefix and ParseHash and must change together with
// them; hashes stored under the old values would then no longer parse.
constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kLanes = 4;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Counted in code points, not bytes: 64 four-byte characters are 256 bytes and still pass.
constexpr std::size_t kMinCodePoints = 8;
constexpr std::size_t kMaxCodePoints = 64;
constexpr std::string_view kPrefix = "$argon2id$v=19$m=65536,t=3,p=4$";

// Two hashes at 64 MiB each bound the memory password guessing can make the server spend.
std::counting_semaphore<2>& HashSlots() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

base::Result<std::array<std::uint8_t, kKeyBytes>> Derive(std::string_view password,
                                                         base::encoding::ByteView salt) {
  std::array<std::uint8_t, kKeyBytes> key{};
  // Blocks while two other hashes run. The C call below does not throw, so the slot is released on
  // failure too.
  HashSlots().acquire();
  const int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
  HashSlots().release();
  if (rc != ARGON2_OK) return base::Fail(std::string("argon2id: ") + argon2_error_message(rc));
  return key;
}

struct ParsedHash {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> key;
};

std::optional<ParsedHash> ParseHash(std::string_view stored) {
  const std::vector<std::string_view> fields = base::strings::Split(stored, '$');
  // The leading $ makes the first of the six fields empty; the last two are salt and key.
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id" || fields[2] != "v=19" ||
      fields[3] != "m=65536,t=3,p=4") {
    return std::nullopt;
  }
  auto salt = base::encoding::Base64RawStdDecode(fields[4]);
  auto key = base::encoding::Base64RawStdDecode(fields[5]);
  if (!salt || salt->size() != kSaltBytes || !key || key->size() != kKeyBytes) {
    return std::nullopt;
  }
  return ParsedHash{std::move(*salt), std::move(*key)};
}

}  // namespace

bool ValidPassword(std::string_view password) {
  if (!base::unicode::ValidUtf8(password)) return false;
  const std::size_t n = base::unicode::RuneCount(password);
  return n >= kMinCodePoints && n <= kMaxCodePoints;
}

// The same password and salt give the same string.
base::Result<std::string> HashPasswordWithSalt(std::string_view password,
                                               base::encoding::ByteView salt) {
  if (!ValidPassword(password)) return base::Fail(ErrInvalidPassword);
  if (salt.size() != kSaltBytes) return base::Fail("argon2id: salt must be 16 bytes");
  auto key = Derive(password, salt);
  if (!key) return base::Fail(key.error());
  std::string out(kPrefix);
  out += base::encoding::Base64RawStdEncode(salt);
  out.push_back('$');
  out += base::encoding::Base64RawStdEncode(*key);
  return out;
}

base::Result<std::string> HashPassword(std::string_view password) {
  if (!ValidPassword(password)) return base::Fail(ErrInvalidPassword);
  return HashPasswordWithSalt(password, base::crypto::RandomBytes(kSaltBytes));
}

// An unreadable stored hash is an error, while a password outside the policy is simply false and
// costs no hash.
base::Result<bool> VerifyPassword(std::string_view password, std::string_view stored) {
  std::optional<ParsedHash> parsed = ParseHash(stored);
  if (!parsed) return base::Fail(ErrInvalidPasswordHash);
  if (!ValidPassword(password)) return false;
  auto key = Derive(password, parsed->salt);
  if (!key) return base::Fail(key.error());
  // Constant time, so the duration does not tell how many leading bytes match.
  return base::crypto::ConstantTimeEqual(*key, parsed->key);
}

bool WellFormedPasswordHash(std::string_view stored) { return ParseHash(stored).has_value(); }

}  // namespace platform::localadmin
