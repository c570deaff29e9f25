/*
 * Checks the JSON value type and the pointer helpers against fixed expected results. Number tests
 * build a value from text and convert it, comparing both the result and whether the conversion is
 * refused. Tree tests parse or build a document, then copy, move or change parts of it and write
 * it back, so lost ownership shows up as wrong text or, under a sanitizer, as a read of freed
 * memory. Many expectations go through Parse and Write, so a fault in either can fail tests here
 * too.
 */
#include "base/json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/json/pointer.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace base::json {
namespace {

// Dereferences the result unchecked, so text must be a valid JSON number; one that is merely out
// of integer or double range is fine, because range is tested at conversion.
Value Num(std::string_view text) { return *Value::NumberText(text); }

TEST(Value, Int64Range) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  // The limits are paired with their neighbours one step outside. "-0" counts as the integer 0,
  // while "1.0" and "1e3" are refused for their notation although their values are whole.
  const Case kCases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"100000000000000000000000", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto n = Num(c.text).Int64();
    // ASSERT rather than EXPECT: a wrong has_value must stop the test before *n is read from an
    // empty result.
    ASSERT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*n, c.value);
    }
  }
  EXPECT_EQ(Num("1e3").Int64().error().Message(), "json: number 1e3 is not an integer");
  EXPECT_EQ(Num("9223372036854775808").Int64().error().Message(),
            "json: number 9223372036854775808 out of int64 range");
  // A string of digits is not converted; only number values give an integer.
  EXPECT_FALSE(Value::String("1").Int64());
}

TEST(Value, Uint64Range) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  // 18446744073709551615 is 2^64 - 1, the last value that fits; one more is refused rather than
  // wrapped to 0, and "-1" is refused rather than wrapped to the maximum.
  const Case kCases[] = {
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"7", true, 7},
      {"7.5", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto n = Num(c.text).Uint64();
    ASSERT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*n, c.value);
    }
  }
}

TEST(Value, Int64ExtremesRoundTrip) {
  for (int64_t n : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(n);
    // The number goes through text inside an array, so writing, parsing and conversion must all
    // keep both extremes exact.
    const std::string text = Write(Value::Array().Push(Value::Number(n)));
    auto back = Parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->elements()[0].Int64().value(), n);
  }
  // This value is above the int64 maximum, so it shows that the unsigned path does not pass
  // through a signed type.
  EXPECT_EQ(Value::Unsigned(std::numeric_limits<uint64_t>::max()).number_text(),
            "18446744073709551615");
}

TEST(Value, Doubles) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  // Overflow and underflow are treated differently: "1e309" is refused because no finite double
  // holds it, while "1e-400" is accepted and becomes 0.
  const Case kCases[] = {
      {"12.50", true, 12.5},
      {"-1e-3", true, -0.001},
      {"1e308", true, 1e308},
      {"1e309", false, 0},
      {"-1e400", false, 0},
      {"1e-400", true, 0.0},
      {"-0.000e-999", true, 0.0},
      {"123456789012345678901234567890e-40", true, 1.2345678901234568e-11},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = Num(c.text).ToDouble();
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      // Compares within a few units in the last place and takes -0.0 as equal to 0.0, so the sign
      // of the zero read from "-0.000e-999" is not checked.
      EXPECT_DOUBLE_EQ(*d, c.value);
    }
  }
  EXPECT_EQ(Value::Double(0.1)->number_text(), "0.1");
  EXPECT_EQ(Value::Double(1e21)->number_text(), "1e+21");
  // JSON has no notation for NaN or infinity, so no value can be made from them.
  EXPECT_FALSE(Value::Double(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(Value::Double(std::numeric_limits<double>::infinity()));
}

TEST(Value, SetKeepsInsertionOrderAndReplacesInPlace) {
  Value v = Value::Object();
  // The second Set of "b" replaces 1 by "x" in the first slot instead of appending, which gives b,
  // a and not a, b.
  v.Set("b", Value::Number(1)).Set("a", Value::Number(2)).Set("b", Value::String("x"));
  EXPECT_EQ(Write(v), R"({"b":"x","a":2})");
  ASSERT_NE(v.Find("a"), nullptr);
  EXPECT_EQ(v.Find("a")->number_text(), "2");
  EXPECT_EQ(v.Find("c"), nullptr);
  // Find on a value that is not an object gives null, so callers can look up without testing the
  // type first.
  EXPECT_EQ(Value::String("a").Find("a"), nullptr);
}

TEST(Value, MovesDoNotCopyChildren) {
  Value big = Value::Array();
  for (int i = 0; i < 100; ++i) big.Push(Value::String(std::string(100, 'x')));
  // The address stays the same only if the move hands over the element storage; copying the
  // children would put them elsewhere.
  const Value* first = &big.elements()[0];
  Value moved = std::move(big);
  EXPECT_EQ(&moved.elements()[0], first);
}

// A parsed tree's text lives in an arena that its root frees: nothing taken out of the tree, by
// copy, by a move after a change or by moving the root, may point into it once the root is gone
// (the sanitizer build reads freed memory otherwise).
TEST(Value, ValuesTakenFromAParsedTreeOutliveIt) {
  const std::string text =
      R"({"a":["first element, long enough to need the heap",2],"b":{"c":"d"}})";
  Value copied;
  Value moved_after_change;
  Value moved_root;
  Value built = Value::Object();
  {
    Value root = *Parse(text);
    // std::as_const picks the const overloads, so the copy is taken from a tree that nobody has
    // yet asked to change. The next case goes through the mutable ones.
    copied = std::as_const(root).Find("b")->members()[0].value;
    Value again = *Parse(text);
    moved_after_change = std::move(again.Find("a")->elements()[0]);
    moved_root = *Parse(text);
    built.Set("doc", *Parse(text));
    root.Set("e", Value::Bool(true));
    EXPECT_EQ(Write(root),
              R"({"a":["first element, long enough to need the heap",2],"b":{"c":"d"},"e":true})");
  }
  const Value built_copy = built;
  // Drops the value that built_copy came from, so the checks below fail if the copy still shares
  // its storage.
  built = Value();
  EXPECT_EQ(copied.string_value(), "d");
  EXPECT_EQ(moved_after_change.string_value(), "first element, long enough to need the heap");
  EXPECT_EQ(Write(moved_root), text);
  EXPECT_EQ(Write(built_copy), R"({"doc":)" + text + "}");
  // Only a root still in its arena knows the size of its text.
  EXPECT_EQ(moved_root.parsed_size(), text.size());
  // Write takes a parsed_size of 0 as unknown and measures the tree instead.
  EXPECT_EQ(built_copy.parsed_size(), 0u);
  EXPECT_EQ(std::as_const(built_copy).Find("doc")->parsed_size(), 0u);
}

TEST(Value, CopiesAreDeepAndMovesFromChildrenAreSafe) {
  Value original = *Parse(R"({"a":[1,"two",{"b":true}],"c":"long enough to leave SSO storage"})");
  Value copy = original;
  // Changes a nested element and then a top-level member of the copy; a shallow copy would let the
  // first one show up in original.
  copy.Find("a")->elements()[1] = Value::String("changed");
  copy.Set("c", Value::Null());
  EXPECT_EQ(Write(original),
            R"({"a":[1,"two",{"b":true}],"c":"long enough to leave SSO storage"})");
  EXPECT_EQ(Write(copy), R"({"a":[1,"changed",{"b":true}],"c":null})");

  // Replacing a value by one of its own children must not read freed memory.
  Value v = original;
  // The source lives inside the destination. Element 2 of "a" is the object with "b", and it must
  // be taken out before the old tree of v is released.
  v = std::move(v.Find("a")->elements()[2]);
  EXPECT_EQ(Write(v), R"({"b":true})");
  Value w = original;
  const Value& same = w;
  // Assigning a value to itself must leave it whole, not clear it before reading.
  w = same;
  EXPECT_TRUE(w == original);
  // The same hazard with a copy: the string belongs to the tree that the assignment replaces.
  w = *w.Find("c");
  EXPECT_EQ(w.string_value(), "long enough to leave SSO storage");
}

TEST(Value, EqualityIsDeepAndTextual) {
  EXPECT_TRUE(*Parse(R"({"a":[1,{"b":null}]})") == *Parse(R"( { "a" : [ 1 , { "b" : null } ] } )"));
  // Numbers compare by their text, so 1.0 and 1 differ; the next check shows that member order
  // counts too.
  EXPECT_FALSE(*Parse("1.0") == *Parse("1"));
  EXPECT_FALSE(*Parse(R"({"a":1,"b":2})") == *Parse(R"({"b":2,"a":1})"));
  EXPECT_FALSE(*Parse(R"("1")") == *Parse("1"));
}

TEST(Pointer, EscapesTildeAndSlash) {
  struct Case {
    std::string parent;
    std::string key;
    std::string out;
  };
  // "~" has to become "~0" before "/" becomes "~1", or the tilde of a fresh "~1" would be escaped
  // again. An empty key still adds its slash, which keeps "/x/" apart from "/x".
  const Case kCases[] = {
      {"", "a", "/a"},
      {"/x", "a/b", "/x/a~1b"},
      {"", "~1", "/~01"},
      {"/x", "", "/x/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PointerAppend(c.parent, c.key), c.out);
  }
  EXPECT_EQ(PointerAppend("/lines", size_t{3}), "/lines/3");
}

TEST(Pointer, LinksWriteWhatAppendWrites) {
  // Each link names its parent and one step, and String must spell the chain exactly as repeated
  // PointerAppend calls would.
  const PointerLink root;
  const PointerLink lines(root, "lines");
  const PointerLink third(lines, size_t{3});
  const PointerLink odd(third, "a/b~c");
  const PointerLink empty(odd, "");
  EXPECT_EQ(root.String(), "");
  EXPECT_EQ(third.String(), PointerAppend("/lines", size_t{3}));
  EXPECT_EQ(odd.String(), PointerAppend("/lines/3", "a/b~c"));
  EXPECT_EQ(empty.String(), "/lines/3/a~1b~0c/");
}

}  // namespace
}  // namespace base::json
