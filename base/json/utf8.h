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

// memcpy for the short texts of documents (keys, ids, numbers, words): up to sixteen bytes with
// fixed-size moves (two that overlap) that stay inline, longer ones through the library.
inline void CopyBytes(char* to, const char* from, size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// Which three-byte sequences SkipPlainBytes passes over along with plain ASCII.
enum class ThreeByte {
  kNone,
  // Every lead but E0 and ED (whose second byte has a narrower range): most CJK text.
  kCommon,
  // kCommon without E2, whose U+2028 and U+2029 a writer escapes.
  kCommonButE2,
};

#if defined(__SSE2__)
// Of the sixteen bytes at v, the mask of those that HasSpecialByte would name, and the masks of
// the leads (as three_byte takes them) and of the continuation bytes.
struct ChunkMasks {
  unsigned special;
  unsigned high;
  unsigned leads;
  unsigned conts;
};

inline ChunkMasks MasksOf(__m128i v, bool html, ThreeByte three_byte) noexcept {
  // A signed compare puts the bytes from 0x80 up below 0x20 with the control characters.
  __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  if (html) {
    special =
        _mm_or_si128(special, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  }
  ChunkMasks m{static_cast<unsigned>(_mm_movemask_epi8(special)), 0, 0, 0};
  if (m.special == 0 || three_byte == ThreeByte::kNone) return m;
  m.high = static_cast<unsigned>(_mm_movemask_epi8(v));
  if (m.high == 0) return m;
  const __m128i from_e1 = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(0xE1)));
  __m128i lead =
      _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))),
                       _mm_cmpeq_epi8(_mm_min_epu8(from_e1, _mm_set1_epi8(0x0E)), from_e1));
  if (three_byte == ThreeByte::kCommonButE2) {
    lead = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))), lead);
  }
  const __m128i cont = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                      _mm_set1_epi8(static_cast<char>(0x80)));
  m.leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
  m.conts = static_cast<unsigned>(_mm_movemask_epi8(cont));
  return m;
}

// How many of the first n bytes (masks shifted so that bit 0 is the first) are plain, and
// whether something stopped the run before n: a stretch is plain while every high byte is a
// lead or a continuation and each lead has its two continuations right behind it.
inline unsigned PlainPrefix(const ChunkMasks& m, unsigned n, bool& stopped) noexcept {
  const unsigned all = (1u << n) - 1;
  const unsigned stop = ((m.special & ~m.high) | (m.high & ~(m.leads | m.conts)) |
                         (m.conts ^ ((m.leads << 1) | (m.leads << 2)))) &
                        all;
  stopped = stop != 0;
  unsigned k = stopped ? static_cast<unsigned>(__builtin_ctz(stop)) : n;
  // A sequence that is not whole before k is left to the caller (or to the next step).
  if (k >= 1 && ((m.leads >> (k - 1)) & 1) != 0) {
    k -= 1;
  } else if (k >= 2 && ((m.leads >> (k - 2)) & 1) != 0) {
    k -= 2;
  }
  return k;
}
#endif

// The first byte at or after p that HasSpecialByte would name, or end; with three_byte, also
// passes over well-formed three-byte sequences of those leads. Sixteen bytes a step where SSE2 is
// there (every x86-64), then eight, then byte by byte (ASCII only). When begin is given (the
// start of the text, p at a character boundary in it), a last stretch shorter than sixteen bytes
// is read as the last sixteen bytes of the text.
inline const unsigned char* SkipPlainBytes(const unsigned char* p, const unsigned char* end,
                                           bool html, ThreeByte three_byte = ThreeByte::kNone,
                                           const unsigned char* begin = nullptr) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const ChunkMasks m =
        MasksOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), html, three_byte);
    if (m.special == 0) {
      p += 16;
      continue;
    }
    if (m.high == 0) return p + __builtin_ctz(m.special);
    bool stopped;
    p += PlainPrefix(m, 16, stopped);
    if (stopped) return p;
  }
  if (begin != nullptr && p != end && end - begin >= 16) {
    const auto shift = static_cast<unsigned>(16 - (end - p));
    ChunkMasks m =
        MasksOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)), html, three_byte);
    m.special >>= shift;
    m.high >>= shift;
    m.leads >>= shift;
    m.conts >>= shift;
    const auto n = static_cast<unsigned>(end - p);
    if (m.special == 0) return end;
    if (m.high == 0) return p + __builtin_ctz(m.special);
    bool stopped;
    return p + PlainPrefix(m, n, stopped);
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
