#include "base/encoding/base64.h"

#include <array>

namespace base::encoding {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Form {
  std::string_view alphabet;
  bool padded;
};

constexpr Form kStd{kStdAlphabet, true};
constexpr Form kRawStd{kStdAlphabet, false};
constexpr Form kUrl{kUrlAlphabet, true};
constexpr Form kRawUrl{kUrlAlphabet, false};

void AppendEncoded(std::string& out, ByteView bytes, const Form& form) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  const std::size_t at = out.size();
  out.resize(at + whole * 4 + (rest == 0 ? 0 : form.padded ? 4 : rest + 1));
  // Written by index into the sized string: images pass through here whole.
  const char* alphabet = form.alphabet.data();
  char* o = out.data() + at;
  const std::uint8_t* in = bytes.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (rest == 2) v |= std::uint32_t{in[1]} << 8;
  *o++ = alphabet[v >> 18 & 63];
  *o++ = alphabet[v >> 12 & 63];
  if (rest == 2) *o++ = alphabet[v >> 6 & 63];
  if (form.padded) {
    *o++ = '=';
    if (rest == 1) *o++ = '=';
  }
}

std::string Encode(ByteView bytes, const Form& form) {
  std::string out;
  AppendEncoded(out, bytes, form);
  return out;
}

std::array<std::int8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<std::int8_t, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

base::Error Invalid(const char* why) { return base::Wrap(kInvalidBase64, why); }

// The strict checks on the text's length and padding; text loses its padding. Both decoders
// below share them and the same table walk, one pushing into a byte vector, one writing into a
// string sized once.
base::Error TrimChecked(std::string_view& text, const Form& form) {
  if (form.padded) {
    if (text.size() % 4 != 0) return Invalid("length not a multiple of 4");
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A lone character after full groups carries only 6 bits: never a whole byte.
  if (text.size() % 4 == 1) return Invalid("truncated group");
  return {};
}

const std::array<std::int8_t, 256>& TableOf(const Form& form) {
  static const std::array<std::int8_t, 256> kStdTable = ReverseTable(kStdAlphabet);
  static const std::array<std::int8_t, 256> kUrlTable = ReverseTable(kUrlAlphabet);
  return form.alphabet == kStdAlphabet ? kStdTable : kUrlTable;
}

// Calls put for every decoded byte; the text is already trimmed and checked.
template <typename Put>
base::Error Walk(std::string_view text, const std::array<std::int8_t, 256>& table, Put put) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Invalid(c == '=' ? "misplaced padding" : "character outside alphabet");
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      put(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (acc != 0) return Invalid("non-zero trailing bits");
  return {};
}

base::Result<std::vector<std::uint8_t>> Decode(std::string_view text, const Form& form) {
  if (base::Error err = TrimChecked(text, form)) return base::Fail(std::move(err));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  if (base::Error err = Walk(text, TableOf(form), [&](std::uint8_t b) { out.push_back(b); })) {
    return base::Fail(std::move(err));
  }
  return out;
}

}  // namespace

std::string Base64Encode(ByteView bytes) { return Encode(bytes, kStd); }
void AppendBase64Encode(std::string& out, ByteView bytes) { AppendEncoded(out, bytes, kStd); }
base::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  return Decode(text, kStd);
}
base::Result<std::string> Base64DecodeToString(std::string_view text) {
  if (base::Error err = TrimChecked(text, kStd)) return base::Fail(std::move(err));
  std::string out;
  base::Error err;
  // Sized once and written by index: the text of a 12 MiB payload passes through here whole.
  out.resize_and_overwrite(text.size() / 4 * 3 + 2, [&](char* p, std::size_t) {
    char* o = p;
    err = Walk(text, TableOf(kStd), [&](std::uint8_t b) { *o++ = static_cast<char>(b); });
    return err ? std::size_t{0} : static_cast<std::size_t>(o - p);
  });
  if (err) return base::Fail(std::move(err));
  return out;
}

std::string Base64RawStdEncode(ByteView bytes) { return Encode(bytes, kRawStd); }
base::Result<std::vector<std::uint8_t>> Base64RawStdDecode(std::string_view text) {
  return Decode(text, kRawStd);
}

std::string Base64UrlEncode(ByteView bytes) { return Encode(bytes, kUrl); }
base::Result<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text) {
  return Decode(text, kUrl);
}

std::string Base64RawUrlEncode(ByteView bytes) { return Encode(bytes, kRawUrl); }
base::Result<std::vector<std::uint8_t>> Base64RawUrlDecode(std::string_view text) {
  return Decode(text, kRawUrl);
}

}  // namespace base::encoding
