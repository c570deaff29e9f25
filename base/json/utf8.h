// UTF-8 sequence checking and word-at-a-time byte scanning shared by the reader and the writer
// (private to this package).
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::json::internal {

// True when any of the 8 bytes of w is below 0x20, '"', '\\' or >= 0x80, or (with html) one of
// '<', '>', '&': the bytes a string cannot hold or write as they are. Exact for "any", which is
// all that the scanning loops ask: they go byte by byte from the word that says yes.
inline bool HasSpecialByte(std::uint64_t w, bool html = false) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  std::uint64_t special = ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
                          has_zero(w ^ (kOnes * '\\')) | (w & kHigh);
  if (html) {
    special |=
        has_zero(w ^ (kOnes * '<')) | has_zero(w ^ (kOnes * '>')) | has_zero(w ^ (kOnes * '&'));
  }
  return special != 0;
}

// Length (2 to 4) of the well-formed UTF-8 sequence at p (p[0] >= 0x80), or 0 when it is not
// one: stray continuation bytes, overlong forms, UTF-16 surrogates, code points over U+10FFFF
// and truncated sequences are all refused.
inline size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace base::json::internal
