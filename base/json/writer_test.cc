/*
 * Pins down the exact bytes the JSON writer produces. Tables of strings test the escaping, alone
 * and embedded in longer text so that escapes fall at different distances from the fast scanning
 * paths. The streaming writer is driven through correct call chains, drained in pieces and misused
 * on purpose, with the error read from Finish. Canonical output is checked for key order and for
 * staying the same when parsed and written again. Expected strings are spelled out byte for byte,
 * so any change to the output format fails here.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/json/fillers_test.h"
#include "base/json/reader.h"

namespace base::json {
namespace {

// Starts from an empty string, so the result is the literal alone, quotes included.
std::string Quoted(std::string_view s, bool html_safe = true) {
  std::string out;
  AppendQuoted(out, s, html_safe);
  return out;
}

TEST(Write, EscapingMatchesGo) {
  struct Case {
    std::string name;
    std::string in;
    std::string html_safe;
    std::string plain;  // html_safe off
  };
  const Case kCases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"newline return tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"other controls lower-case hex", std::string("\0\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")", R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"slash and DEL kept", "/\x7f", "\"/\x7f\"", "\"/\x7f\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"neighbour of line separator kept", "\xe2\x80\xaa", "\"\xe2\x80\xaa\"", "\"\xe2\x80\xaa\""},
      {"non-ASCII kept", "\xe5\xa0\xb1\xe5\x83\xb9 \xc3\xa9 \xf0\x9f\x98\x80",
       "\"\xe5\xa0\xb1\xe5\x83\xb9 \xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"\xe5\xa0\xb1\xe5\x83\xb9 \xc3\xa9 \xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"truncated sequence: one per byte", "\xe5\xa0", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"empty", "", R"("")", R"("")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in), c.html_safe);
    EXPECT_EQ(Quoted(c.in, false), c.plain);
    // The escaped form is valid JSON that reads back (to U+FFFD where bytes were invalid).
    EXPECT_TRUE(Parse(c.html_safe));
  }
}

// Plain bytes are skipped eight at a time and CJK three bytes at a time: an escape at any place
// of a longer string, and before or after such runs, is still found.
TEST(Write, EscapesFoundAtEveryPlaceOfLongStrings) {
  // escaped is the expected text without the surrounding quotes, which the check adds.
  struct Case {
    std::string name;
    std::string special;
    std::string escaped;
  };
  // The last three entries must come through unchanged although they resemble harder cases: E2 80
  // 9C shares its first two bytes with U+2028, and the E0 and four-byte leads fall outside the
  // three-byte fast path.
  const Case kCases[] = {
      {"quote", "\"", R"(\")"},
      {"control", "\x01", R"(\u0001)"},
      {"html", "&", R"(\u0026)"},
      {"line separator", "\xe2\x80\xa8", R"(\u2028)"},
      {"invalid byte", "\xff", R"(\ufffd)"},
      {"surrogate lead", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"truncated cjk", "\xe5\xa0", R"(\ufffd\ufffd)"},
      {"stray continuation", "\x80", R"(\ufffd)"},
      {"other E2 sequence", "\xe2\x80\x9c", "\xe2\x80\x9c"},
      {"E0 lead", "\xe0\xa4\x85", "\xe0\xa4\x85"},
      {"four byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : kCases) {
    // The filler on both sides must itself need no escape, since it is expected back unchanged
    // around the special text.
    testing::ForEachCutFiller(
        [&](const std::string& where, const std::string& before, const std::string& after) {
          SCOPED_TRACE(c.name + " " + where);
          EXPECT_EQ(Quoted(before + c.special + after), '"' + before + c.escaped + after + '"');
        });
  }
}

// The short-escape form differs from the html-safe one in \b and \f alone, wherever they stand.
TEST(Write, ShortEscapesChangeOnlyBackspaceAndFormFeed) {
  const auto short_quoted = [](std::string_view s) {
    std::string out;
    AppendQuotedShortEscapes(out, s);
    return out;
  };
  EXPECT_EQ(short_quoted(std::string("\0\x01\x08\x0c\x1f\n", 6)), R"("\u0000\u0001\b\f\u001f\n")");
  const std::string kSame[] = {"a\"b\\c",
                               "<a href=\"x\">&</a>",
                               "a\xe2\x80\xa8z\xe2\x80\xa9",
                               "\xe5\xa0\xb1\xe5\x83\xb9 \xc3\xa9 \xf0\x9f\x98\x80",
                               "a\xffz\xe5\xa0",
                               "\xed\xa0\x80\xc0\xaf/\x7f",
                               ""};
  // Neither side is a fixed string here: the two functions are compared with each other, so they
  // must agree on quotes, HTML characters, line separators and invalid bytes.
  for (const std::string& in : kSame) EXPECT_EQ(short_quoted(in), Quoted(in)) << in;
  for (const char* special : {"\b", "\f"}) {
    testing::ForEachCutFiller(
        [&](const std::string& where, const std::string& before, const std::string& after) {
          SCOPED_TRACE(where);
          // The expected escape is a backslash and one letter, b or f, chosen by the special
          // character under test.
          EXPECT_EQ(short_quoted(before + special + after),
                    '"' + before + '\\' + (special[0] == '\b' ? 'b' : 'f') + after + '"');
        });
  }
}

TEST(Write, CompactNewlineAndIndent) {
  // Includes an empty object and an empty array, which indenting must leave on one line, and a
  // number whose trailing zero must survive.
  Value doc =
      Value::Object()
          .Set("data",
               Value::Object()
                   .Set("id", Value::String("q<1>"))
                   .Set("lines",
                        Value::Array().Push(Value::Number(1)).Push(*Value::NumberText("12.50")))
                   .Set("empty", Value::Object())
                   .Set("none", Value::Array()))
          .Set("ok", Value::Bool(true))
          .Set("note", Value::Null());
  EXPECT_EQ(Write(doc), R"({"data":{"id":"q\u003c1\u003e","lines":[1,12.50],"empty":{},"none":[]},)"
                        R"("ok":true,"note":null})");
  // Switching html_safe off leaves the angle brackets as they are; the newline comes after the
  // closing brace and is not part of the value.
  EXPECT_EQ(Write(doc, {.html_safe = false, .trailing_newline = true}),
            R"({"data":{"id":"q<1>","lines":[1,12.50],"empty":{},"none":[]},)"
            R"("ok":true,"note":null})"
            "\n");
  EXPECT_EQ(Write(doc, {.indent = true}),
            "{\n"
            "  \"data\": {\n"
            "    \"id\": \"q\\u003c1\\u003e\",\n"
            "    \"lines\": [\n"
            "      1,\n"
            "      12.50\n"
            "    ],\n"
            "    \"empty\": {},\n"
            "    \"none\": []\n"
            "  },\n"
            "  \"ok\": true,\n"
            "  \"note\": null\n"
            "}");
}

TEST(Write, StreamingWriterMatchesDom) {
  Writer w({.trailing_newline = true});
  // One chain covers each kind of value, both integer limits, a nested empty object, a key that
  // needs escaping and a parsed tree spliced in by Raw.
  w.BeginObject()
      .Key("z")
      .Int(std::numeric_limits<int64_t>::min())
      .Key("a")
      .BeginArray()
      .Uint(std::numeric_limits<uint64_t>::max())
      .NumberText("-0.5e3")
      .Bool(false)
      .Null()
      .String("&")
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("k\"")
      .Raw(*Parse(R"({"n":[1,{"m":"x"}]})"))
      .EndObject();
  // Finish can be called only on an rvalue, because it moves the buffer out; w must not be used as
  // a document afterwards.
  const std::string out = std::move(w).Finish().value();
  EXPECT_EQ(out,
            R"({"z":-9223372036854775808,"a":[18446744073709551615,-0.5e3,false,null,"\u0026",{}],)"
            R"("k\"":{"n":[1,{"m":"x"}]}})"
            "\n");
  auto back = Parse(out);
  ASSERT_TRUE(back);
  // Parsing and writing the tree must give the streamed bytes again. Write adds no newline by
  // default, so it is appended for the comparison.
  EXPECT_EQ(Write(*back) + "\n", out);
}

TEST(Write, DrainedPiecesJoinIntoTheDocumentAndNestingCarriesOn) {
  Writer w({.trailing_newline = true});
  std::string joined;
  w.BeginObject().Key("a").BeginArray().String("<x>");
  joined += w.Drain();
  // Draining empties the buffer but leaves the nesting state alone.
  EXPECT_EQ(w.str(), "");
  // The open array still knows it has an element: the next one comes after a comma.
  w.Int(2);
  joined += w.Drain();
  w.EndArray().Key("b").Null();
  joined += w.Drain();
  w.EndObject();
  joined += std::move(w).Finish().value();
  EXPECT_EQ(joined, "{\"a\":[\"\\u003cx\\u003e\",2],\"b\":null}\n");

  // A drained document that is not closed still fails at the end.
  Writer open;
  // The level opened here outlives the drain, so Finish still sees it although the buffer is
  // empty.
  open.BeginArray().Int(1);
  (void)open.Drain();
  auto out = std::move(open).Finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "json: writer misuse: document not closed");
}

TEST(Write, StreamingMisuseFailsFinish) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*calls)(Writer&);
    std::string error;
  };
  // Only the first misuse is reported, even where several follow from one mistake: in "wrong end"
  // the refused EndArray leaves the object open, yet the message is about EndArray and not about
  // the unclosed document.
  const Case kCases[] = {
      {"key at top level", [](Writer& w) { w.Key("a").Int(1); }, "Key outside an object"},
      {"key in array", [](Writer& w) { w.BeginArray().Key("a").Int(1).EndArray(); },
       "Key outside an object"},
      {"value without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); },
       "value without a key in an object"},
      {"wrong end", [](Writer& w) { w.BeginObject().EndArray(); },
       "EndArray without an open array"},
      {"end after key", [](Writer& w) { w.BeginObject().Key("a").EndObject(); },
       "EndObject without an open object"},
      {"unclosed", [](Writer& w) { w.BeginArray().Int(1); }, "document not closed"},
      {"two documents", [](Writer& w) { w.Int(1).Int(2); }, "second top-level value"},
      {"nothing", [](Writer&) {}, "empty document"},
      {"injected number", [](Writer& w) { w.BeginArray().NumberText("1,\"x\":2").EndArray(); },
       "invalid number text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.calls(w);
    auto out = std::move(w).Finish();
    // Must hold before error() is read, as a successful result has no error to show.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "json: writer misuse: " + c.error);
  }
  Writer w;
  w.BeginArray().NumberText("1,2").EndArray();
  // The refused text leaves a null behind, so the buffer stays well formed and the injected comma
  // never reaches it, even for a caller who reads str() without Finish.
  EXPECT_EQ(w.str(), "[null]");
}

TEST(Write, NumbersAsTheirText) {
  // "1E400" is beyond the range of a double, and the last entry is beyond that of 64-bit integers.
  // Both survive because writing copies the text and does not convert it.
  const char* kTexts[] = {"0", "-0", "12.50", "1E400", "-1.0e-7", "100000000000000000000000"};
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Write(*Value::NumberText(t)), t);
  }
}

TEST(Canonical, SortsKeysByteWiseWithoutSpaces) {
  struct Case {
    std::string in;
    std::string canonical;
  };
  // The first case nests objects inside an array inside an object: members are sorted at each
  // depth, while array elements keep their order.
  const Case kCases[] = {
      {R"({"b":1,"a":2,"c":{"y":[3,{"q":1,"p":2}],"x":null}})",
       R"({"a":2,"b":1,"c":{"x":null,"y":[3,{"p":2,"q":1}]}})"},
      // Byte order is code point order: "Z" < "a" < "é" < "報" < "😀"; a prefix sorts first.
      {"{\"\xf0\x9f\x98\x80\":1,\"\xe5\xa0\xb1\":2,\"\xc3\xa9\":3,\"a\":4,\"Z\":5,\"ab\":6}",
       "{\"Z\":5,\"a\":4,\"ab\":6,\"\xc3\xa9\":3,\"\xe5\xa0\xb1\":2,\"\xf0\x9f\x98\x80\":1}"},
      // Escapes are the writer's, HTML-safe included; numbers keep their text.
      {" { \"<\" : \"\\u00e9&\\n\" , \"n\" : 1.50E+2 } ",
       "{\"\\u003c\":\"\xc3\xa9\\u0026\\n\",\"n\":1.50E+2}"},
      {"[]", "[]"},
      {R"("\u2028")", R"("\u2028")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().Message();
    const std::string canonical = Canonical(*v);
    EXPECT_EQ(canonical, c.canonical);
    auto again = Parse(canonical);
    ASSERT_TRUE(again);
    // Canonical form must be a fixed point: reading it and writing it again gives the same bytes,
    // or hashes would depend on how often a document had been processed.
    EXPECT_EQ(Canonical(*again), canonical);
  }
}

TEST(Canonical, KeyEscapingDoesNotChangeOrder) {
  // "<" is written \u003c but sorts by its own byte (0x3c), before "=" (0x3d) and after ";".
  auto v = Parse(R"({"=":1,"<":2,";":3})");
  ASSERT_TRUE(v);
  // Sorting the escaped text would put "<" last, since its escape starts with a backslash (0x5c),
  // which is above "=" (0x3d).
  EXPECT_EQ(Canonical(*v), R"({";":3,"\u003c":2,"=":1})");
}

}  // namespace
}  // namespace base::json
