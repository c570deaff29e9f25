#include "base/encoding/hex.h"

#include <array>

namespace base::encoding {
namespace {

// The byte of every pair of characters, -1 for a pair that is not two digits: bytea columns come
// back as hex text, so whole images pass through here, and one lookup a byte beats two digit
// tests. 128 KiB, built on first use.
const std::array<std::int16_t, 1 << 16>& PairValues() {
  static const auto* table = [] {
    auto* t = new std::array<std::int16_t, 1 << 16>;
    for (int first = 0; first < 256; ++first) {
      for (int second = 0; second < 256; ++second) {
        const int hi = HexDigitValue(char32_t(first));
        const int lo = HexDigitValue(char32_t(second));
        (*t)[first | second << 8] = static_cast<std::int16_t>(hi < 0 || lo < 0 ? -1 : hi << 4 | lo);
      }
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string HexEncode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) AppendHex(out, b);
  return out;
}

base::Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return base::Fail(base::Wrap(kInvalidHex, "odd length"));
  std::vector<std::uint8_t> out(text.size() / 2);
  const auto& pairs = PairValues();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // A bad pair is -1, whose sign bit survives the OR: one test at the end instead of one a byte.
  int bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int v = pairs[in[2 * i] | in[2 * i + 1] << 8];
    bad |= v;
    out[i] = static_cast<std::uint8_t>(v);
  }
  if (bad < 0) return base::Fail(base::Wrap(kInvalidHex, "bad digit"));
  return out;
}

}  // namespace base::encoding
