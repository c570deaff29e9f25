// UTF-8 sequence checking and word-at-a-time byte scanning shared by the reader and the writer
// (private to this package).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first byte at or after p that HasSpecialByte would name, or end: sixteen bytes a step
// where SSE2 is there (every x86-64), eight otherwise, then byte by byte.
inline const unsigned char* SkipPlainBytes(const unsigned char* p, const unsigned char* end,
                                           bool html) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare puts the bytes from 0x80 up below 0x20 with the control characters.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (html) {
      special = _mm_or_si128(
          special, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                _mm_cmpeq_epi8(v, amp)));
    }
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (HasSpecialByte(w, html)) break;
    p += 8;
  }
  for (; p != end; ++p) {
    const unsigned char c = *p;
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    if (html && (c == '<' || c == '>' || c == '&')) break;
  }
  return p;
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
