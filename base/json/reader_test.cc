/*
 * Feeds small JSON texts to Parse and ParseAndKeep and compares the outcome with a message, a
 * ParseError, a written form or a byte range. Tables of cases drive much of it, with SCOPED_TRACE
 * naming the case that fails. Writing a parsed tree back with Write shows member order and number
 * text without walking the tree. Later tests compare string addresses with the input buffer, so
 * there the order of moves and the lifetime of the source text matter.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json/fillers_test.h"
#include "base/json/writer.h"

namespace base::json {
namespace {

// The innermost array is empty: Nested(3) is "[[[]]]", six bytes and three levels.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Folds success and failure into one string, so a table can list passing and failing texts side by
// side in a single column.
std::string ErrorOf(std::string_view text, const ReadOptions& options = {}) {
  auto v = Parse(text, options);
  return v ? std::string("accepted") : v.error().Message();
}

TEST(Parse, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
    ParseErrorKind kind;
    size_t offset;
  };
  // A syntax error points at the byte that cannot continue the text: in "\x" that is the x at 2,
  // not the backslash at 1, and for cut-off input it is the length. A lone surrogate points at its
  // backslash, here 7. A duplicate key points at the opening quote of the repeat, here 17,
  // although its message gives just the pointer.
  const Case kCases[] = {
      {R"({"a": x})", "json: invalid character 'x' at offset 6", ParseErrorKind::kSyntax, 6},
      {"", "json: unexpected end of input at offset 0", ParseErrorKind::kSyntax, 0},
      {"[1,", "json: unexpected end of input at offset 3", ParseErrorKind::kSyntax, 3},
      {"[1] [2]", "json: invalid character '[' at offset 4", ParseErrorKind::kSyntax, 4},
      {"[1,]", "json: invalid character ']' at offset 3", ParseErrorKind::kSyntax, 3},
      {"{\"a\":1,}", "json: invalid character '}' at offset 7", ParseErrorKind::kSyntax, 7},
      {"\"a\tb\"", "json: invalid character '\\x09' in string at offset 2", ParseErrorKind::kSyntax,
       2},
      {"\"\\x\"", "json: invalid character 'x' at offset 2", ParseErrorKind::kSyntax, 2},
      {"\"\xff\"", "json: invalid UTF-8 in string at offset 1", ParseErrorKind::kInvalidUtf8, 1},
      {R"(["ok","\ud800"])", "json: lone surrogate escape at offset 7",
       ParseErrorKind::kInvalidUtf8, 7},
      {R"({"items":[{"a":1,"\u0061":2}]})", "json: duplicate key \"a\" at /items/0",
       ParseErrorKind::kDuplicateKey, 17},
      {"tru", "json: unexpected end of input at offset 3", ParseErrorKind::kSyntax, 3},
      {"\xef\xbb\xbf{}", "json: invalid character '\\xef' at offset 0", ParseErrorKind::kSyntax, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.error);
    // The pointer is null when the error carries no ParseError, so it is asserted before the
    // fields are read.
    const auto* detail = As<ParseError>(v.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->kind, c.kind);
    EXPECT_EQ(detail->offset, c.offset);
  }
}

TEST(Parse, DuplicateKeys) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Left open after the last comma, holding k0 to k39, so each case can add one final member: k7
  // repeats an early key, k40 is new.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Keys are compared after unescaping, so a\/b~ equals a/b~, and case counts. The message shows
  // the key itself unescaped, while path tokens use JSON pointer escapes: the member x~/y appears
  // as x~0~1y.
  const Case kCases[] = {
      {R"({"a":1,"a":2})", "json: duplicate key \"a\" at /"},
      {R"({"a":1,"\u0061":2})", "json: duplicate key \"a\" at /"},
      {R"({"\u00e9":1,"é":2})", "json: duplicate key \"é\" at /"},
      {R"({"x":{"a/b~":1,"a\/b~":2}})", "json: duplicate key \"a/b~\" at /x"},
      {R"({"x~/y":[{"q":1,"q":1}]})", "json: duplicate key \"q\" at /x~0~1y/0"},
      {large + "\"k7\":0}", "json: duplicate key \"k7\" at /"},
      {R"({"a":1,"A":2})", "accepted"},
      {R"({"a":{"a":1}})", "accepted"},
      {large + "\"k40\":0}", "accepted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(c.text), c.error);
  }
}

TEST(Parse, RepeatedKeysKeptWhenAsked) {
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  struct Case {
    std::string text;
    std::string written;  // every member, in document order
  };
  const Case kCases[] = {
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"({"a":1,"\u0061":2})", R"({"a":1,"a":2})"},
      {R"({"x~/y":[{"q":1,"q":{"r":1,"r":2}}]})", R"({"x~/y":[{"q":1,"q":{"r":1,"r":2}}]})"},
      {large + "\"k7\":0}", large + "\"k7\":0}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The same text must fail under default options; otherwise the success below would not prove
    // that the option made the difference.
    EXPECT_NE(ErrorOf(c.text), "accepted");
    auto v = Parse(c.text, {.keep_repeated_keys = true});
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(Write(*v), c.written);
  }
}

// Both k3 and k2 repeat, in the reverse of their first order. The repeat that comes first in the
// text must be named, so a check that finds duplicates by sorting or by first appearance would
// wrongly name k2.
TEST(Parse, LargeObjectReportsFirstRepeatOffset) {
  std::string text = "{";
  for (int i = 0; i < 30; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  // Taken before the repeats are appended, so it is the offset of the opening quote of the second
  // "k3"; the second "k2" starts seven bytes later.
  const size_t first_repeat = text.size();
  text += R"("k3":1,"k2":1})";
  auto v = Parse(text);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "json: duplicate key \"k3\" at /");
  EXPECT_EQ(As<ParseError>(v.error())->offset, first_repeat);
}

TEST(Parse, DepthCap) {
  struct Case {
    std::string text;
    int max_depth;
    bool ok;
  };
  // Objects count as levels like arrays, and scalars do not: 64 brackets around {"a":1} make 65
  // levels and fail, 63 make 64 and pass. The 100000 open brackets must fail on depth, at level
  // 65, before their missing ends are noticed.
  const Case kCases[] = {
      {Nested(64), 64, true},
      {Nested(65), 64, false},
      {std::string(64, '[') + "{\"a\":1}" + std::string(64, ']'), 64, false},
      {std::string(63, '[') + "{\"a\":1}" + std::string(63, ']'), 64, true},
      {Nested(3), 2, false},
      {Nested(2), 2, true},
      {std::string(100000, '['), 64, false},
      {Nested(kMaxDepthLimit), 1 << 30, true},
  };
  for (const auto& c : kCases) {
    // Cut to 80 bytes so that a failure does not print 100000 brackets.
    SCOPED_TRACE(c.text.substr(0, 80));
    ReadOptions o;
    o.max_depth = c.max_depth;
    auto v = Parse(c.text, o);
    EXPECT_EQ(v.has_value(), c.ok);
    if (!v) {
      // Holds because the failing cases ask for a depth below kMaxDepthLimit; above it the message
      // names the lowered limit, as the next test checks.
      EXPECT_EQ(v.error().Message(), "json: nesting deeper than " + std::to_string(c.max_depth));
      EXPECT_EQ(As<ParseError>(v.error())->kind, ParseErrorKind::kTooDeep);
    }
  }
}

// One level past the limit fails although the caller asked for far more, and the message gives
// 1000, the limit in force, not the requested number.
TEST(Parse, DepthOptionIsBoundedForTheStack) {
  ReadOptions o;
  o.max_depth = 1 << 30;
  o.max_bytes = 1 << 24;
  auto v = Parse(Nested(kMaxDepthLimit + 1), o);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "json: nesting deeper than " + std::to_string(kMaxDepthLimit));
}

TEST(Parse, SizeCapRefusesBeforeParsing) {
  struct Case {
    std::string text;
    size_t cap;
    std::string result;
  };
  // The cap is inclusive: five bytes pass a cap of 5 and fail a cap of 4. Empty text is not larger
  // than a cap of 0, so it gets past the size check and fails as unexpected end.
  const Case kCases[] = {
      {"[1,2]", 5, "accepted"},
      {"[1,2]", 4, "json: document larger than 4 bytes"},
      // Refused on size even though it is not JSON at all.
      {"not json", 3, "json: document larger than 3 bytes"},
      {"", 0, "json: unexpected end of input at offset 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ReadOptions o;
    o.max_bytes = c.cap;
    EXPECT_EQ(ErrorOf(c.text, o), c.result);
  }
}

TEST(Parse, NullsRefusedWithPath) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The pointer names the null itself, through array indexes as well: /a/1/b is member b of the
  // second element. A root null is shown as "/", and a string that spells null is not one.
  const Case kCases[] = {
      {R"({"x":null})", "json: null not allowed at /x"},
      {R"({"a":[1,{"b":null}]})", "json: null not allowed at /a/1/b"},
      {R"({"a~b/c":null})", "json: null not allowed at /a~0b~1c"},
      {"null", "json: null not allowed at /"},
      {R"({"x":"null"})", "accepted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ReadOptions o;
    o.refuse_nulls = true;
    EXPECT_EQ(ErrorOf(c.text, o), c.result);
  }
  // Without the option the same document parses, so the refusals above come from refuse_nulls.
  EXPECT_EQ(ErrorOf(R"({"x":null})"), "accepted");
}

TEST(Parse, NumberGrammar) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A huge exponent is valid, since the grammar alone decides and no range is applied. Texts such
  // as 01 or 1_000 begin with a valid number and must still fail because of what follows it.
  const Case kCases[] = {
      {"0", true},    {"-0", true},        {"12", true},     {"-12.50", true},
      {"1e5", true},  {"1E+5", true},      {"1.5e-7", true}, {"1e99999999999", true},
      {"0.0", true},  {"01", false},       {"-01", false},   {"+1", false},
      {"1.", false},  {".5", false},       {"1e", false},    {"1e+", false},
      {"-", false},   {"--1", false},      {"1.e5", false},  {"0x10", false},
      {"NaN", false}, {"Infinity", false}, {"1_000", false}, {"-.5", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    // Three entry points must agree on what a number is: the reader, the bare check and the
    // building of a value from text. A change to one grammar alone fails here.
    EXPECT_EQ(IsNumberText(c.text), c.ok);
    EXPECT_EQ(Value::NumberText(c.text).has_value(), c.ok);
    if (v) {
      // The spelling is kept as written, so -12.50 keeps its trailing zero and 1E+5 its capital
      // and sign.
      EXPECT_EQ(v->number_text(), c.text);
    }
  }
}

TEST(Parse, Utf8Validity) {
  struct Case {
    std::string name;
    std::string bytes;  // inside the quotes
    bool ok;
  };
  // Cases with single backslashes put raw bytes into the string; those with double backslashes put
  // a JSON escape there for the reader to decode. Surrogates are refused as raw bytes even where
  // they could pair, but accepted as an escaped high and low pair.
  const Case kCases[] = {
      {"ascii", "abc", true},
      {"two byte", "\xc3\xa9", true},
      {"cjk", "\xe5\xa0\xb1\xe5\x83\xb9", true},
      {"four byte", "\xf0\x9f\x98\x80", true},
      {"max code point", "\xf4\x8f\xbf\xbf", true},
      {"U+FFFF noncharacter", "\xef\xbf\xbf", true},
      {"stray continuation", "\x80", false},
      {"overlong two byte", "\xc0\xaf", false},
      {"overlong C1", "\xc1\xbf", false},
      {"overlong three byte", "\xe0\x80\xaf", false},
      {"overlong four byte", "\xf0\x80\x80\xaf", false},
      {"surrogate D800", "\xed\xa0\x80", false},
      {"surrogate DFFF", "\xed\xbf\xbf", false},
      {"over U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"truncated", "\xe5\xa0", false},
      {"truncated at end", "ab\xf0\x9f\x98", false},
      {"latin-1", "\xe9t\xe9", false},
      {"escaped pair", "\\ud83d\\ude00", true},
      {"lone high escape", "\\ud83d", false},
      {"lone low escape", "\\ude00", false},
      {"high then non-low", "\\ud83d\\u0041", false},
      {"high then other escape", "\\ud83d\\n", false},
      {"escaped nul", "\\u0000", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = Parse("\"" + c.bytes + "\"");
    EXPECT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().Message());
  }
  // The pair joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which takes four UTF-8 bytes.
  auto pair = Parse(R"("\ud83d\ude00\u00e9\u0000")");
  ASSERT_TRUE(pair);
  // The length 7 is 4 + 2 + 1 bytes. It has to be given, because a string built from the literal
  // alone would stop at the NUL and hold six.
  EXPECT_EQ(pair->string_value(), std::string("\xf0\x9f\x98\x80\xc3\xa9\0", 7));
}

// Sixteen bytes are looked at a step: every sequence, good or bad, at every place of strings
// long enough for several steps, among ASCII and among CJK. A bad one is reported where it starts.
TEST(Parse, Utf8CheckedAtEveryPlaceOfLongStrings) {
  struct Case {
    std::string name;
    std::string bytes;
    int bad_at;  // offset of the refused byte in bytes; -1: valid
  };
  // A sequence cut short is reported at its lead byte, not at the byte that breaks it, hence 0 for
  // both "cjk lead" cases. The lead and the letter a are separate literals because a hex escape
  // would take the a as another digit.
  const Case kCases[] = {
      {"cjk", "\xe5\xa0\xb1", -1},
      {"two byte", "\xc3\xa9", -1},
      {"E0 lead", "\xe0\xa4\x85", -1},
      {"ED lead below surrogates", "\xed\x9f\xbf", -1},
      {"line separator", "\xe2\x80\xa8", -1},
      {"four byte", "\xf0\x9f\x98\x80", -1},
      {"stray continuation", "\x80", 0},
      {"cjk lead without its last byte", "\xe5\xa0", 0},
      {"cjk lead then ASCII",
       "\xe5"
       "a",
       0},
      {"two cjk leads", "\xe5\xe5\xa0\xb1", 0},
      {"surrogate", "\xed\xa0\x80", 0},
      {"overlong three byte", "\xe0\x80\xaf", 0},
      {"control", "\x1f", 0},
  };
  for (const auto& c : kCases) {
    // The callback gets a label and the text to put on each side of the sequence. A return or a
    // failed ASSERT inside it ends just that placing, and the rest still run.
    testing::ForEachCutFiller(
        [&](const std::string& where, const std::string& before, const std::string& after) {
          SCOPED_TRACE(c.name + " " + where);
          const std::string text = before + c.bytes + after;
          auto v = Parse("\"" + text + "\"");
          if (c.bad_at < 0) {
            ASSERT_TRUE(v) << v.error().Message();
            EXPECT_EQ(v->string_value(), text);
            return;
          }
          ASSERT_FALSE(v);
          // The 1 is the opening quote: with 16 bytes in front and bad_at 0, the expected offset
          // is 17.
          EXPECT_EQ(As<ParseError>(v.error())->offset,
                    1 + before.size() + static_cast<size_t>(c.bad_at));
        });
  }
}

TEST(Parse, EscapesDecode) {
  auto v = Parse(R"("\"\\\/\b\f\n\r\t\u0041\u00E9\u5831")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string_value(), "\"\\/\b\f\n\r\tA\xc3\xa9\xe5\xa0\xb1");
}

TEST(Parse, LongStringsWithEscapesAcrossWordBoundaries) {
  // Special bytes at every position of the 8-byte scanning window.
  for (size_t pad = 0; pad < 17; ++pad) {
    SCOPED_TRACE(pad);
    const std::string prefix(pad, 'x');
    // The prefix stands before, between and after the special bytes, so each step of pad shifts
    // the escape by one byte and the three-byte character by two.
    auto v = Parse("\"" + prefix + "\\n" + prefix + "\xe5\xa0\xb1" + prefix + "\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->string_value(), prefix + "\n" + prefix + "\xe5\xa0\xb1" + prefix);
    EXPECT_FALSE(Parse("\"" + prefix + "\x01" + prefix + "\""));
    // 0x7f is allowed in a JSON string, so the refusal has to come from the 0xff right behind it.
    EXPECT_FALSE(Parse("\"" + prefix + "\x7f\xff" + prefix + "\""));
    EXPECT_FALSE(Parse("\"" + prefix));
  }
}

// Form feed, vertical tab and the no-break space count as space in other settings, such as isspace
// or Unicode, but JSON allows just space, tab, line feed and carriage return.
TEST(Parse, WhiteSpaceIsOnlyJsonWhiteSpace) {
  EXPECT_TRUE(Parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n "));
  EXPECT_FALSE(Parse("\f{}"));
  EXPECT_FALSE(Parse("{}\v"));
  EXPECT_FALSE(Parse("{}\xc2\xa0"));
}

TEST(Parse, BorrowedTextPointsIntoTheInputAndCopiesOutlive) {
  // Declared outside the inner block, since the borrowed views need it for as long as the parsed
  // tree is read.
  const std::string text = R"({"plain":"abc","escaped":"x\u0041\n","list":["","\u00e9t\u00e9"]})";
  ReadOptions o;
  o.borrow_text = true;
  std::optional<Value> copy;
  {
    auto parsed = Parse(text, o);
    ASSERT_TRUE(parsed);
    // Read through a const tree: mutable access would make it a built tree with copies.
    const Value* v = &*parsed;
    const std::string_view plain = v->Find("plain")->string_value();
    EXPECT_EQ(plain, "abc");
    // Equal text would also hold for a copy; the address inside the input is what proves a view.
    EXPECT_TRUE(plain.data() >= text.data() && plain.data() < text.data() + text.size());
    // An escaped string cannot be a view of its input: it is unescaped into the parsed value.
    EXPECT_EQ(v->Find("escaped")->string_value(), "xA\n");
    const Value& list = *v->Find("list");
    EXPECT_EQ(list.elements()[0].string_value(), "");
    EXPECT_EQ(list.elements()[1].string_value(), "\u00e9t\u00e9");
    copy = *v;
  }
  // A copy owns its bytes, so it stays whole after the tree it came from is gone.
  EXPECT_EQ(copy->Find("plain")->string_value(), "abc");
  EXPECT_EQ(copy->Find("escaped")->string_value(), "xA\n");
}

TEST(Parse, SpansReproduceExactBytes) {
  const std::string text = R"( {"a" : [ 1.50 , "x\u0041" ,{"b":true} ] , "c":null,"d":-0e+1} )";
  ReadOptions o;
  o.record_spans = true;
  auto v = Parse(text, o);
  ASSERT_TRUE(v);
  // Spans are half open, so the length is end minus begin. The root starts at 1, after the leading
  // space, and 1.50 has the span 10 to 14, which gives substr(10, 4).
  auto slice = [&](const Value& x) {
    return text.substr(x.span().begin, x.span().end - x.span().begin);
  };
  // White space around the value is left out and white space inside it is kept, with escapes and
  // number spelling untouched.
  EXPECT_EQ(slice(*v), R"({"a" : [ 1.50 , "x\u0041" ,{"b":true} ] , "c":null,"d":-0e+1})");
  const Value& a = *v->Find("a");
  EXPECT_EQ(slice(a), R"([ 1.50 , "x\u0041" ,{"b":true} ])");
  const char* kElements[] = {"1.50", R"("x\u0041")", R"({"b":true})"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(slice(a.elements()[i]), kElements[i]);
  EXPECT_EQ(slice(*a.elements()[2].Find("b")), "true");
  EXPECT_EQ(slice(*v->Find("c")), "null");
  EXPECT_EQ(slice(*v->Find("d")), "-0e+1");
}

TEST(Parse, SpansOffByDefault) {
  auto v = Parse(R"(  {"a":1})");
  ASSERT_TRUE(v);
  // With recording on, this value would have the span 7 to 8, so an equal default Span shows that
  // nothing was stored.
  EXPECT_EQ(v->Find("a")->span(), Span{});
}

TEST(Parse, MembersKeepDocumentOrder) {
  // The keys are in neither ascending nor descending order, so a sorted container would be
  // noticed.
  auto v = Parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(v);
  std::string keys;
  for (const auto& m : v->members()) keys += m.key;
  EXPECT_EQ(keys, "zam");
  EXPECT_EQ(Write(*v), R"({"z":1,"a":2,"m":3})");
}

// A tree over a text it keeps reads as the tree over a copy would, however the text goes away
// (a short text moves by copy, a long one hands over its buffer), and fails where Parse fails.
TEST(ParseAndKeep, ReadsAsParseAndOutlivesItsSource) {
  const std::string long_text(
      R"({"key with a long name to leave the short string buffer":"value","n":-12.5e+3})");
  struct Case {
    std::string text;
    ReadOptions options;
  };
  // Valid texts come first, then one each for a repeated key, a syntax error, a refused null, the
  // size cap and the depth cap, so the options are shown to reach ParseAndKeep as well. The last
  // case compares recorded spans.
  const Case kCases[] = {
      {R"({"plain":"abc","escaped":"x\u0041\n","list":["","\u00e9t\u00e9",1.50,-0,1e3]})", {}},
      {R"("\u0041")", {}},
      {"12", {}},
      {"[]", {}},
      {"null", {}},
      {long_text, {}},
      {R"({"deep":[[[[1]]]]})", {}},
      {R"({"a":1,"a":2})", {}},
      {R"({"a":nul})", {}},
      {R"({"a":null})", {.refuse_nulls = true}},
      {R"({"a":[1]})", {.max_bytes = 4}},
      {"[[1]]", {.max_depth = 1}},
      {R"({"a":1,"b":[2,3],"c":"\u00e9"})", {.record_spans = true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Value> parsed = Parse(c.text, c.options);
    // A separate copy is moved from, so c.text stays intact for the tree that Parse made.
    std::string source = c.text;
    Result<Value> kept = ParseAndKeep(std::move(source), c.options);
    source.assign(source.size(), 'x');  // whatever the move left behind is not read
    // Must stop the case on a mismatch, because the lines below read both values or both errors on
    // the strength of parsed alone.
    ASSERT_EQ(kept.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(kept.error().Message(), parsed.error().Message());
      continue;
    }
    // The kept tree moved to another root and read through const references stays in place.
    const Value moved = std::move(*kept);
    EXPECT_EQ(moved, *parsed);
    EXPECT_EQ(Write(moved), Write(*parsed));
    EXPECT_EQ(moved.parsed_size(), parsed->parsed_size());
    EXPECT_EQ(moved.span(), parsed->span());
    // A change makes a built tree of copies, still equal.
    Value changed = moved;
    // Members can be set on an object root only; for other roots the plain copies are compared.
    // The tree from Parse gets the same change below, so the two written forms must match.
    if (changed.is_object()) changed.Set("added", Value::Bool(true));
    Value expected = *parsed;
    if (expected.is_object()) expected.Set("added", Value::Bool(true));
    EXPECT_EQ(Write(changed), Write(expected));
  }
}

TEST(ParseAndKeep, StringsKeysAndNumbersPointIntoTheKeptText) {
  std::string text = R"({"plain":"abc","number":1.50,"escaped":"x\u0041"})";
  // Taken before the move, since the source string no longer tells where its old buffer is
  // afterwards.
  const char* const buffer = text.data();
  const size_t size = text.size();
  // A long string hands its buffer over on a move, which makes the views checkable.
  ASSERT_GT(size, 15u);
  Result<Value> v = ParseAndKeep(std::move(text));
  ASSERT_TRUE(v);
  // Read through a const reference, because mutable access would turn the tree into copies and the
  // address checks would fail.
  const Value& c = *v;
  // Both ends are checked, so a view that starts in the buffer but runs past it fails too.
  const auto inside = [&](std::string_view s) {
    return s.data() >= buffer && s.data() + s.size() <= buffer + size;
  };
  EXPECT_EQ(c.Find("plain")->string_value(), "abc");
  EXPECT_TRUE(inside(c.Find("plain")->string_value()));
  EXPECT_TRUE(inside(c.members()[0].key.view()));
  EXPECT_EQ(c.Find("number")->number_text(), "1.50");
  EXPECT_TRUE(inside(c.Find("number")->number_text()));
  EXPECT_EQ(c.Find("escaped")->string_value(), "xA");
  // The input spells the A as a six-byte escape, so the bytes "xA" have to be stored elsewhere.
  EXPECT_FALSE(inside(c.Find("escaped")->string_value()));
}

}  // namespace
}  // namespace base::json
