/*
 * Makes 16-byte identifiers from random bytes or a SHA-1 hash and turns them into text and back.
 * One table of digit positions drives both Text and Parse, so writing and reading agree on the
 * layout. ParseAnyForm only strips or inserts punctuation and leaves the digits to Parse. Text and
 * raw bytes are taken with whatever version they carry.
 */
#include "base/uuid/uuid.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"

namespace base::uuid {
namespace {

// Byte index of each pair of hex digits in the 36-character canonical form.
constexpr std::array<std::size_t, 16> kDigitPairAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                      19, 21, 24, 26, 28, 30, 32, 34};

// Overwrites the high half of byte 6 and the top two bits of byte 8 and leaves the other 122 bits:
// with version 5, 0xe7 becomes 0x57, and 0xd5 in byte 8 becomes 0x95.
Uuid WithVersion(Uuid::Bytes bytes, int version) noexcept {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | version << 4);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  return Uuid(bytes);
}

}  // namespace

std::string Uuid::ToString() const {
  const std::array<char, 36> text = Text();
  return std::string(text.data(), text.size());
}

std::array<char, 36> Uuid::Text() const noexcept {
  // Lists write thousands of these: each digit goes straight to its place between the dashes.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 36> out;
  // The loop writes only the 32 digit places, so positions 8, 13, 18 and 23 keep this dash.
  out.fill('-');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    out[kDigitPairAt[i]] = kDigits[bytes_[i] >> 4];
    out[kDigitPairAt[i] + 1] = kDigits[bytes_[i] & 0x0f];
  }
  return out;
}

Uuid NewV4() {
  Uuid::Bytes bytes;
  base::crypto::FillRandom(bytes);
  return WithVersion(bytes, 4);
}

Uuid V5(const Uuid& namespace_id, base::encoding::ByteView name) {
  // The hash covers the namespace bytes first, then the name; another order would give other ids.
  std::vector<std::uint8_t> input(namespace_id.bytes().begin(), namespace_id.bytes().end());
  input.insert(input.end(), name.begin(), name.end());
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(input.data(), input.size(), digest);
  Uuid::Bytes bytes;
  // SHA-1 yields 20 bytes; the last four are dropped.
  std::memcpy(bytes.data(), digest, bytes.size());
  return WithVersion(bytes, 5);
}

base::Result<Uuid> Parse(std::string_view text) {
  // Checked first because the fixed positions below reach up to index 35.
  if (text.size() != 36) return base::Fail(base::Wrap(kInvalidUuid, "not 36 characters"));
  for (std::size_t dash : {8, 13, 18, 23}) {
    if (text[dash] != '-') return base::Fail(base::Wrap(kInvalidUuid, "dash missing"));
  }
  Uuid::Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int hi = base::encoding::HexDigitValue(text[kDigitPairAt[i]]);
    int lo = base::encoding::HexDigitValue(text[kDigitPairAt[i] + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::Wrap(kInvalidUuid, "bad hex digit"));
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Uuid(bytes);
}

base::Result<Uuid> ParseAnyForm(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The length alone picks the form. What follows the prefix or sits inside braces goes to Parse,
  // not back here, so forms cannot be nested.
  if (text.size() == 36 + kUrn.size()) {
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != kUrn[i]) {
        return base::Fail(base::Wrap(kInvalidUuid, "bad urn prefix"));
      }
    }
    return Parse(text.substr(kUrn.size()));
  }
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') {
      return base::Fail(base::Wrap(kInvalidUuid, "bad braces"));
    }
    return Parse(text.substr(1, 36));
  }
  if (text.size() == 32) {
    std::string dashed;
    dashed.reserve(36);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Dashes go in before digits 8, 12, 16 and 20, which puts them at text positions 8, 13, 18
      // and 23.
      if (i == 8 || i == 12 || i == 16 || i == 20) dashed += '-';
      if (text[i] == '-') return base::Fail(base::Wrap(kInvalidUuid, "bad hex digit"));
      dashed += text[i];
    }
    return Parse(dashed);
  }
  return Parse(text);
}

base::Result<Uuid> FromBytes(base::encoding::ByteView bytes) {
  if (bytes.size() != 16) return base::Fail(base::Wrap(kInvalidUuid, "not 16 bytes"));
  Uuid::Bytes out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Uuid(out);
}

}  // namespace base::uuid

std::size_t std::hash<base::uuid::Uuid>::operator()(const base::uuid::Uuid& id) const noexcept {
  // Random and SHA-1 uuids are already well mixed; folding the halves keeps every bit.
  std::uint64_t hi, lo;
  // Without the multiplier, two equal halves would cancel to 0 whatever their value.
  std::memcpy(&hi, id.bytes().data(), 8);
  std::memcpy(&lo, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(hi ^ (lo * 0x9e3779b97f4a7c15ull));
}
