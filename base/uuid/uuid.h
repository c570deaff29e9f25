// Uuid is a 128-bit identifier (RFC 9562): random version 4 for new rows and name-based
// version 5 for identifiers that must come out the same from the same input. Text is only ever
// the canonical 8-4-4-4-12 hex form, so that one id has one spelling in URLs, logs and documents.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::uuid {

inline const base::Error kInvalidUuid = base::Sentinel("invalid uuid");

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil uuid (all zeros).
  constexpr Uuid() noexcept = default;
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  constexpr const Bytes& bytes() const noexcept { return bytes_; }
  constexpr bool IsNil() const noexcept { return bytes_ == Bytes{}; }
  // The version field (4 for random, 5 for name-based, 0 for nil).
  constexpr int Version() const noexcept { return bytes_[6] >> 4; }
  // Canonical lower-case text, "2ed6657d-e927-568b-95e1-2665a8aea6a2".
  std::string ToString() const;
  // The same text without a string of its own: for lists that write ids by the thousand.
  std::array<char, 36> Text() const noexcept;

  // Byte order, which is also the order of the canonical text.
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

constexpr Uuid Nil() noexcept { return Uuid(); }

// A random (version 4) uuid from the operating system's random source.
Uuid NewV4();

// The name-based (version 5, SHA-1) uuid of name within namespace_id.
Uuid V5(const Uuid& namespace_id, base::encoding::ByteView name);

// The uuid written in canonical form, digits in either case. Braces, "urn:uuid:", missing or
// moved dashes and surrounding spaces are kInvalidUuid.
base::Result<Uuid> Parse(std::string_view text);

// The uuid in any of the spellings that web clients and Go's uuid.Parse send for an id in a URL:
// canonical, inside braces ("{…}"), after "urn:uuid:" (either case), or 32 hex digits without
// dashes; digits in either case. Anything else is kInvalidUuid.
base::Result<Uuid> ParseAnyForm(std::string_view text);

// The uuid of 16 raw bytes (a bytea column, a binary frame); any other length is kInvalidUuid.
base::Result<Uuid> FromBytes(base::encoding::ByteView bytes);

// The namespaces that RFC 9562 predefines for V5.
inline constexpr Uuid kNamespaceDns(Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
inline constexpr Uuid kNamespaceUrl(Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
inline constexpr Uuid kNamespaceOid(Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});

}  // namespace base::uuid

template <>
struct std::hash<base::uuid::Uuid> {
  std::size_t operator()(const base::uuid::Uuid& id) const noexcept;
};
