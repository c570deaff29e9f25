/*
 * Checks the hex, percent and base64 codecs against fixed texts, and by encoding bytes and
 * decoding them back. Tables of malformed text go to the hex and base64 decoders, where base::Is
 * compares the error by identity, so the detail a decoder wraps around its sentinel does not
 * matter. Looped cases set SCOPED_TRACE, so a failure names the input that caused it.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/encoding/percent.h"

namespace base::encoding {
namespace {

// The braces pick the iterator-range constructor, so bytes are copied one for one, NULs included.
std::string AsText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ByteView, TakesTextAndBinaryBuffers) {
  std::string s = "ab";
  std::vector<std::uint8_t> v = {0x61, 0x62};
  std::array<std::uint8_t, 2> a = {0x61, 0x62};
  EXPECT_EQ(HexEncode(s), "6162");
  EXPECT_EQ(HexEncode(v), "6162");
  EXPECT_EQ(HexEncode(a), "6162");
  // A span reaches ByteView through the same range constructor as the vector and the array.
  EXPECT_EQ(HexEncode(std::span<const std::uint8_t>(v)), "6162");
  // A literal must not bring its terminating NUL along.
  EXPECT_EQ(HexEncode("ab"), "6162");
}

TEST(Hex, RoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = HexEncode(all);
  // 256 bytes give 512 digits: the first eight cover bytes 0 to 3, the last six bytes 253 to 255.
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 6), "fdfeff");
  auto back = HexDecode(text);
  // Stops the test here on failure, because dereferencing a Result that holds an error is
  // undefined.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Hex, DecodesEitherCase) {
  auto upper = HexDecode("DEADbeef");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
}

TEST(Hex, RefusesMalformedText) {
  // "a", "abc", " 00" and "00 " fail on odd length alone; the others have even length and fail on
  // a digit. "\xff\xff" also makes HexDecode index its pair table with the highest bytes, which
  // must be read as unsigned.
  for (std::string_view text : {"a", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "\xff\xff"}) {
    SCOPED_TRACE(text);
    auto got = HexDecode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kInvalidHex));
  }
}

// Ties the one-digit helpers to the whole-text functions over all 256 byte values, so the two
// cannot drift apart unnoticed.
TEST(Hex, DigitValueAndAppendAgreeWithEncodeAndDecode) {
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    const auto byte = static_cast<std::uint8_t>(i);
    std::string lower, upper;
    AppendHex(lower, byte);
    AppendHexUpper(upper, byte);
    EXPECT_EQ(lower, HexEncode(std::vector<std::uint8_t>{byte}));
    // value() throws when decoding failed, which fails the test without a separate assertion.
    EXPECT_EQ(HexDecode(upper).value(), std::vector<std::uint8_t>{byte});
    EXPECT_EQ(upper.find_first_of("abcdef"), std::string::npos);
    const char c = static_cast<char>(i);
    // Spelled out here rather than taken from HexDigitValue, so that the expectation is
    // independent of it.
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(HexDigitValue(c) >= 0, digit);
    if (digit) {
      // The braces build the two-character text '0', c, whose byte is the digit's own value: "0a"
      // gives 10.
      EXPECT_EQ(HexDecode(std::string{'0', c}).value(),
                std::vector<std::uint8_t>{static_cast<std::uint8_t>(HexDigitValue(c))});
    }
  }
  // The parameter is a char32_t, so a code point beyond one byte is compared whole.
  EXPECT_EQ(HexDigitValue(U'\uff10'), -1);  // full-width zero
  EXPECT_EQ(HexDigitValue(U'F'), 15);
}

TEST(Percent, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // nullopt means refused, which differs from the empty text that "" decodes to. "%+1" and "% 1"
  // are listed because number parsers such as strtol accept a sign or leading space. The NUL is
  // built with a count, since a literal would end at it.
  const Case kCases[] = {
      {"", ""},
      {"a+b c", "a+b c"},
      {"%41%6a%6A", "Ajj"},
      {"%2F%25", "/%"},
      {"%00", std::string(1, '\0')},
      {"%ff", "\xff"},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%+1", std::nullopt},
      {"% 1", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.out);
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndDecodesBack) {
  struct Case {
    std::string in, out;
  };
  // '%' itself must become %25, or decoding the result would not give the input back.
  const Case kCases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a b/c?%", "a%20b%2Fc%3F%25"},
      {"\xe5\xa0\xb1", "%E5%A0%B1"},  // 報
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.out);
    // PercentDecode returns an optional, and nullopt equals no string, so a refused text fails
    // here too.
    EXPECT_EQ(PercentDecode(PercentEncode(c.in)), c.in);
  }
}

// RFC 4648 section 10, in all four forms.
TEST(Base64, Rfc4648Vectors) {
  // One std and one raw column serve both alphabets, because none of these texts contains the
  // digits 62 or 63. For "f", 0x66 is 01100110: the first six bits are 25 (Z), and the last two,
  // filled with four zeros, are 32 (g).
  struct Case {
    std::string_view bytes, std, raw;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Base64Encode(c.bytes), c.std);
    // Starts non-empty to show that appending keeps what is already in out.
    std::string appended = "{";
    AppendBase64Encode(appended, c.bytes);
    EXPECT_EQ(appended, "{" + std::string(c.std));
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.std);
    EXPECT_EQ(Base64RawStdEncode(c.bytes), c.raw);
    EXPECT_EQ(Base64RawUrlEncode(c.bytes), c.raw);
    for (auto decoded : {Base64Decode(c.std), Base64UrlDecode(c.std), Base64RawStdDecode(c.raw),
                         Base64RawUrlDecode(c.raw)}) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      EXPECT_EQ(AsText(*decoded), c.bytes);
    }
    base::Result<std::string> as_string = Base64DecodeToString(c.std);
    ASSERT_TRUE(as_string.has_value()) << as_string.error().Message();
    EXPECT_EQ(*as_string, c.bytes);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoDigits) {
  // The 24 bits split into 62, 63, 62, 63, the two values on which the alphabets disagree.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64UrlEncode(bytes), "-_-_");
  EXPECT_EQ(*Base64Decode("+/+/"), bytes);
  EXPECT_EQ(*Base64RawUrlDecode("-_-_"), bytes);
}

TEST(Base64, RoundTripsAllLengths) {
  std::vector<std::uint8_t> bytes;
  // bytes grows by one at the end of each pass, so its length equals n, from 0 to 69, and every
  // remainder modulo 3 is met many times.
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    // All four pairs share one type, as the encoders and the decoders have matching signatures;
    // that is what lets them sit in one list.
    for (auto [encode, decode] : {std::pair{&Base64Encode, &Base64Decode},
                                  std::pair{&Base64RawStdEncode, &Base64RawStdDecode},
                                  std::pair{&Base64UrlEncode, &Base64UrlDecode},
                                  std::pair{&Base64RawUrlEncode, &Base64RawUrlDecode}}) {
      auto back = decode(encode(bytes));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, bytes);
    }
    // Sized for the longest output and cut back: the string form must keep exactly the bytes.
    auto as_string = Base64DecodeToString(Base64Encode(bytes));
    ASSERT_TRUE(as_string.has_value());
    EXPECT_EQ(*as_string, AsText(bytes));
    // Varied values that wrap at 256: 250, then 31 (287 - 256), then 68.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
}

TEST(Base64, RefusesEveryOtherSpelling) {
  enum FormId { kStd, kRawStd, kUrl, kRawUrl };
  struct Case {
    FormId form;
    std::string_view text;
    const char* why;
  };
  // Trailing bits: "Zh==" holds 25 and 33, or 011001 100001. Eight bits make 'f' and the 0001 left
  // over must be zero, so only "Zg==" is accepted. "Zm9vY" leaves one digit of six bits, too few
  // for a byte. The NUL row passes its length, or the view would stop before the NUL.
  const Case kCases[] = {
      {kStd, "Zg", "padding missing"},
      {kStd, "Zg=", "padding short"},
      {kStd, "Zg===", "padding long"},
      {kStd, "Z===", "three pad characters"},
      {kStd, "====", "only padding"},
      {kStd, "Zm8=Zm8=", "padding inside"},
      {kStd, "Z=g=", "padding between digits"},
      {kStd, "Zh==", "non-zero trailing bits, one byte"},
      {kStd, "Zm9=", "non-zero trailing bits, two bytes"},
      {kStd, "Zm9v\nYmFy", "newline"},
      {kStd, "Zm9v YmFy", "space"},
      {kStd, "Zm9v\r\n", "trailing line break"},
      {kStd, "-_-_", "url alphabet in std form"},
      {kStd, std::string_view("Zm9vYmFy\0", 9), "NUL"},
      {kRawStd, "Zg==", "padding in raw form"},
      {kRawStd, "Zm9vY", "lone character"},
      {kRawStd, "Zh", "non-zero trailing bits"},
      {kRawStd, "-_-_", "url alphabet"},
      {kUrl, "+/+/", "std alphabet in url form"},
      {kUrl, "Zg", "padding missing"},
      {kRawUrl, "+/+/", "std alphabet"},
      {kRawUrl, "Zm8=", "padding in raw form"},
      {kRawUrl, "Zm9", "non-zero trailing bits"},
      {kRawUrl, "Zm9v.", "dot"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.why) + ": " + std::string(c.text));
    // Starts as a value (an empty vector), so a form that the switch did not handle would fail the
    // assertion below.
    base::Result<std::vector<std::uint8_t>> got;
    switch (c.form) {
      case kStd:
        got = Base64Decode(c.text);
        break;
      case kRawStd:
        got = Base64RawStdDecode(c.text);
        break;
      case kUrl:
        got = Base64UrlDecode(c.text);
        break;
      case kRawUrl:
        got = Base64RawUrlDecode(c.text);
        break;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kInvalidBase64));
    // Base64DecodeToString reads the padded standard form, so only those rows apply to it.
    if (c.form == kStd) {
      base::Result<std::string> as_string = Base64DecodeToString(c.text);
      ASSERT_FALSE(as_string.has_value());
      EXPECT_TRUE(base::Is(as_string.error(), kInvalidBase64));
    }
  }
}

}  // namespace
}  // namespace base::encoding
