/*
 * Checks the JSON forms of the numbering types in both directions. Texts are parsed, decoded and
 * written again for comparison as strings, which makes member order and omitted members part of
 * what is tested. Further tests write hand-built values, feed decoded input to Derive, and match
 * refusals by a piece of their message.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/varnestras/numbering/numbering.h"

namespace varnestras::numbering {
namespace {

// Parse errors and decode errors come back the same way, so a caller need not tell them apart. The
// empty starting path makes reported pointers begin at the root.
template <typename T>
base::Result<T> Decode(std::string_view text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  T out;
  if (base::Error err = FromJson(*v, "", out)) return base::Fail(err);
  return out;
}

// Each text is the canonical written form: decoding it and writing it again gives it back.
TEST(NumberingJson, WrittenFormsRoundTrip) {
  struct Case {
    std::string name;
    std::string text;
    // A plain function pointer is enough because the lambdas below capture nothing, and it lets
    // rows of different types share one table.
    std::string (*round_trip)(std::string_view);
  };
  auto rule = [](std::string_view t) { return base::json::Write(ToJson(Decode<Rule>(t).value())); };
  auto node = [](std::string_view t) { return base::json::Write(ToJson(Decode<Node>(t).value())); };
  auto number = [](std::string_view t) {
    return base::json::Write(ToJson(Decode<Number>(t).value()));
  };
  // Keys must stand in the order ToJson sets them, since the comparison is on text. The CUSTOM
  // level keeps its empty separator but has no suffix key.
  const Case kCases[] = {
      {"generated rule",
       R"({"mode":"GENERATED","levels":[{"style":"CHINESE_FINANCIAL","suffix":"、","separator":"."},)"
       R"({"style":"CUSTOM","prefix":"(","separator":"","tokens":["A","B"]}]})",
       rule},
      {"source-preserved rule", R"({"mode":"SOURCE_PRESERVED","separator":"-"})", rule},
      {"tree",
       R"({"id":"g","sourceFragment":"1","children":[{"id":"l1"},{"id":"l2","sourceFragment":"2"}]})",
       node},
      {"number", R"({"id":"l1","depth":1,"fragment":"1","full":"壹.1"})", number},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.round_trip(c.text), c.text);
  }
}

TEST(NumberingJson, EmptyMembersAreLeftOutButTheLevelSeparator) {
  const Rule rule{
      std::string(kModeGenerated), {Level{std::string(kStyleArabic), "", "", "", {}}}, ""};
  EXPECT_EQ(base::json::Write(ToJson(rule)),
            R"({"mode":"GENERATED","levels":[{"style":"ARABIC","separator":""}]})");
  EXPECT_EQ(base::json::Write(ToJson(Node{"n", "", {}})), R"({"id":"n"})");
  // A number has no optional members: zero and empty texts are written too.
  EXPECT_EQ(base::json::Write(ToJson(Number{"n", 0, "", ""})),
            R"({"id":"n","depth":0,"fragment":"","full":""})");
}

TEST(NumberingJson, DecodedRuleNumbersTheDecodedTree) {
  base::Result<Rule> rule = Decode<Rule>(
      R"({"mode":"GENERATED","levels":[{"style":"CHINESE_FINANCIAL","separator":"."},{"style":"ARABIC","separator":""}]})");
  base::Result<Node> tree = Decode<Node>(R"({"id":"g","children":[{"id":"a"},{"id":"b"}]})");
  ASSERT_TRUE(rule.has_value());
  ASSERT_TRUE(tree.has_value());
  // The one root node is viewed as a span of length one, without copying, so the tree must stay
  // alive during the call.
  base::Result<std::vector<Number>> got = Derive(std::span<const Node>(&*tree, 1), *rule);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  // Pre-order gives g, a, b, so position 2 is b: the parent's 壹, the first level's separator and
  // the second sibling's 2.
  EXPECT_EQ((*got)[2].Full, "壹.2");
}

TEST(NumberingJson, Refusals) {
  struct Case {
    std::string name;
    std::string text;
    bool is_rule;
    std::string pointer;  // expected somewhere in the message
  };
  // The pointer is searched for as a substring. An empty one matches any message, so the last row
  // checks just that an array is refused.
  const Case kCases[] = {
      {"unknown rule member", R"({"mode":"GENERATED","depth":3})", true, "depth"},
      {"missing mode", R"({"separator":"."})", true, "mode"},
      {"level without separator", R"({"mode":"GENERATED","levels":[{"style":"ARABIC"}]})", true,
       "/levels/0"},
      {"token not a string",
       R"({"mode":"GENERATED","levels":[{"style":"CUSTOM","separator":"","tokens":[1]}]})", true,
       "/levels/0/tokens/0"},
      {"child without id", R"({"id":"g","children":[{"sourceFragment":"1"}]})", false,
       "/children/0"},
      {"node as array", R"([])", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    // The decoded result lives only inside the if, so its error is copied out. If decoding
    // succeeds, err stays empty and the assertion below fails.
    if (c.is_rule) {
      if (auto r = Decode<Rule>(c.text); !r) err = r.error();
    } else {
      if (auto r = Decode<Node>(c.text); !r) err = r.error();
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.pointer), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace varnestras::numbering
