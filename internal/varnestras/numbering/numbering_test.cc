/*
 * Tests Derive with small trees made by the helpers below. Tables cover the tokens of each style,
 * the effect of affixes and separators, pre-order, the length limit and the refusals, and most
 * rows compare the full number or the error. Generated trees leave the source fragments empty,
 * while source-preserved ones carry them on the nodes.
 */
#include "internal/varnestras/numbering/numbering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace varnestras::numbering {
namespace {

// The IDs count from one, so the node at index i is named n followed by i + 1, matching the number
// an Arabic rule would give it.
std::vector<Node> Siblings(std::size_t count) {
  std::vector<Node> nodes(count);
  for (std::size_t i = 0; i < count; ++i) nodes[i].ID = "n" + std::to_string(i + 1);
  return nodes;
}

Node Leaf(std::string id, std::string fragment = "") {
  return Node{std::move(id), std::move(fragment), {}};
}

// The rule's own separator stays empty because generated numbers are joined with those of the
// levels.
Rule Generated(std::vector<Level> levels) {
  return Rule{std::string(kModeGenerated), std::move(levels), ""};
}

// No levels are needed: this mode takes its fragments from the nodes and joins them with the one
// separator.
Rule SourcePreserved(std::string separator) {
  return Rule{std::string(kModeSourcePreserved), {}, std::move(separator)};
}

// Tokens stay empty, so a test using the CUSTOM style must fill them in itself.
Level OneLevel(std::string_view style, std::string separator = ".") {
  return Level{std::string(style), "", "", std::move(separator), {}};
}

// The unit is a string, not a char, so that a multi-byte character such as 壹 can be repeated as a
// whole.
std::string Repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(Derive, TokensOfEveryStyle) {
  struct Case {
    std::string_view style;
    std::size_t n;
    std::string want;
  };
  // The rows sit where the writing changes, such as one letter to two at 27 and two to three at
  // 703. There, 702 % 26 = 0 gives a and leaves 27, which in turn gives aa. The Chinese rows cover
  // zeros inside and at the end, and the leading ten with and without its one.
  const Case kCases[] = {
      {kStyleArabic, 1, "1"},
      {kStyleArabic, 10, "10"},
      {kStyleArabic, 11, "11"},
      {kStyleLatinLower, 1, "a"},
      {kStyleLatinLower, 26, "z"},
      {kStyleLatinLower, 27, "aa"},
      {kStyleLatinLower, 28, "ab"},
      {kStyleLatinLower, 52, "az"},
      {kStyleLatinLower, 53, "ba"},
      {kStyleLatinLower, 702, "zz"},
      {kStyleLatinLower, 703, "aaa"},
      {kStyleLatinUpper, 1, "A"},
      {kStyleLatinUpper, 28, "AB"},
      {kStyleLatinUpper, 703, "AAA"},
      {kStyleHeavenlyStem, 1, "甲"},
      {kStyleHeavenlyStem, 2, "乙"},
      {kStyleHeavenlyStem, 10, "癸"},
      {kStyleChineseSimple, 1, "一"},
      {kStyleChineseSimple, 10, "十"},
      {kStyleChineseSimple, 11, "十一"},
      {kStyleChineseSimple, 19, "十九"},
      {kStyleChineseSimple, 20, "二十"},
      {kStyleChineseSimple, 100, "一百"},
      {kStyleChineseSimple, 101, "一百零一"},
      {kStyleChineseSimple, 110, "一百一十"},
      {kStyleChineseSimple, 111, "一百一十一"},
      {kStyleChineseSimple, 1001, "一千零一"},
      {kStyleChineseSimple, 1010, "一千零一十"},
      {kStyleChineseSimple, 1100, "一千一百"},
      {kStyleChineseSimple, 2020, "二千零二十"},
      {kStyleChineseSimple, 9999, "九千九百九十九"},
      {kStyleChineseFinancial, 1, "壹"},
      {kStyleChineseFinancial, 10, "壹拾"},
      {kStyleChineseFinancial, 11, "壹拾壹"},
      {kStyleChineseFinancial, 101, "壹佰零壹"},
      {kStyleChineseFinancial, 1010, "壹仟零壹拾"},
      {kStyleChineseFinancial, 9999, "玖仟玖佰玖拾玖"},
  };
  // One derivation per style over as many siblings as its largest case needs.
  std::map<std::string_view, std::size_t> needed;
  // A style met for the first time starts at zero in the map, so the maximum works without a
  // separate insert.
  for (const auto& c : kCases) needed[c.style] = std::max(needed[c.style], c.n);
  std::map<std::string_view, std::vector<Number>> derived;
  for (const auto& [style, count] : needed) {
    // Deriving once per style avoids repeating long sibling lists: the Chinese styles need 9999
    // nodes each, the Latin ones 703.
    base::Result<std::vector<Number>> got = Derive(Siblings(count), Generated({OneLevel(style)}));
    ASSERT_TRUE(got.has_value()) << style;
    ASSERT_EQ(got->size(), count);
    derived[style] = std::move(*got);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.style) + " " + std::to_string(c.n));
    // Siblings are numbered from one, so number n stands at position n - 1.
    const Number& number = derived[c.style][c.n - 1];
    EXPECT_EQ(number.ID, "n" + std::to_string(c.n));
    EXPECT_EQ(number.Fragment, c.want);
    // Top-level nodes have no parent to join, so the full number equals the fragment.
    EXPECT_EQ(number.Full, c.want);
    EXPECT_EQ(number.Depth, 0);
  }
}

TEST(Derive, CustomTokensByPosition) {
  Level level = OneLevel(kStyleCustom);
  // An empty token is allowed as long as it yields a full number not seen before. Here it occurs
  // once, so the third sibling simply gets an empty number.
  level.Tokens = {"甲方", "B", ""};
  base::Result<std::vector<Number>> got = Derive(Siblings(3), Generated({level}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Full, "甲方");
  EXPECT_EQ((*got)[1].Full, "B");
  EXPECT_EQ((*got)[2].Full, "");
}

TEST(Derive, ParentLevelSeparatorFollowsTheAffixes) {
  struct Case {
    std::string name;
    std::string prefix, suffix;
    std::vector<std::string> want_full;
  };
  // The separator comes after the parent's suffix, as in (壹).1, because the parent's whole full
  // number is what gets joined.
  const Case kCases[] = {
      {"plain", "", "", {"壹", "壹.1", "壹.2"}},
      {"suffix", "", "、", {"壹、", "壹、.1", "壹、.2"}},
      {"prefix and suffix", "(", ")", {"(壹)", "(壹).1", "(壹).2"}},
  };
  const std::vector<Node> tree = {Node{"g", "", {Leaf("l1"), Leaf("l2")}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Level first = OneLevel(kStyleChineseFinancial, ".");
    first.Prefix = c.prefix;
    first.Suffix = c.suffix;
    base::Result<std::vector<Number>> got =
        Derive(tree, Generated({first, OneLevel(kStyleArabic, "-")}));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*got)[i].Full, c.want_full[i]);
    // The fragment includes the affixes but nothing from the parent, as the child's plain 2 below
    // shows.
    EXPECT_EQ((*got)[0].Fragment, c.prefix + "壹" + c.suffix);
    EXPECT_EQ((*got)[2].Fragment, "2");
    EXPECT_EQ((*got)[2].Depth, 1);
    EXPECT_EQ((*got)[2].ID, "l2");
  }
}

TEST(Derive, PreOrderWithDepths) {
  // The two branches differ in depth, so the walk must come back up from a1y to a2 and from a2 to
  // b.
  const std::vector<Node> tree = {
      Node{"a", "", {Node{"a1", "", {Leaf("a1x"), Leaf("a1y")}}, Leaf("a2")}},
      Node{"b", "", {Leaf("b1")}},
  };
  const Rule rule = Generated(
      {OneLevel(kStyleLatinUpper), OneLevel(kStyleArabic), OneLevel(kStyleLatinLower, "")});
  base::Result<std::vector<Number>> got = Derive(tree, rule);
  ASSERT_TRUE(got.has_value());
  struct Want {
    std::string id;
    int depth;
    std::string full;
  };
  // a2 follows the children of a1 in the list yet is numbered A.2, because counting goes by
  // position among siblings and not by order of visit. Under b the count starts again at 1.
  const std::vector<Want> want = {{"a", 0, "A"},       {"a1", 1, "A.1"}, {"a1x", 2, "A.1.a"},
                                  {"a1y", 2, "A.1.b"}, {"a2", 1, "A.2"}, {"b", 0, "B"},
                                  {"b1", 1, "B.1"}};
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ((*got)[i].ID, want[i].id);
    EXPECT_EQ((*got)[i].Depth, want[i].depth);
    EXPECT_EQ((*got)[i].Full, want[i].full);
  }
}

TEST(Derive, SourcePreservedJoinsWithTheRuleSeparator) {
  // The fragment 1 appears at two depths without a clash, since uniqueness is judged on the full
  // numbers 1 and 1.1.
  const std::vector<Node> tree = {
      Node{"g", "1", {Node{"l", "1", {Leaf("x", "甲")}}}},
      Leaf("h", "二"),
  };
  base::Result<std::vector<Number>> got = Derive(tree, SourcePreserved("."));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Full, "1");
  EXPECT_EQ((*got)[1].Full, "1.1");
  EXPECT_EQ((*got)[1].Fragment, "1");
  EXPECT_EQ((*got)[2].Full, "1.1.甲");
  EXPECT_EQ((*got)[3].Full, "二");
}

TEST(Derive, EmptyTrees) {
  // Even the unknown mode passes, and so does a generated rule without levels: both are checked
  // when a node is numbered, and there is none.
  const Rule rules[] = {Generated({}), SourcePreserved("."), Rule{"MANUAL", {}, ""}};
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.Mode);
    base::Result<std::vector<Number>> got = Derive({}, rule);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

TEST(Derive, LengthCountsCodePoints) {
  struct Case {
    std::string name;
    std::vector<Node> tree;
    bool ok;
  };
  // Joining adds the separator to the count: 32 + 1 + 31 = 64 is accepted, 32 + 1 + 32 = 65 is
  // refused.
  const std::string parent = Repeat("壹", 32);
  // The 64 CJK characters take 192 bytes in UTF-8, so a limit counted in bytes would refuse the
  // first row.
  const Case kCases[] = {
      {"64 CJK characters", {Leaf("a", Repeat("壹", 64))}, true},
      {"65 CJK characters", {Leaf("a", Repeat("壹", 65))}, false},
      {"64 ASCII characters", {Leaf("a", Repeat("x", 64))}, true},
      {"65 ASCII characters", {Leaf("a", Repeat("x", 65))}, false},
      {"joined to 64", {Node{"a", parent, {Leaf("b", Repeat("x", 31))}}}, true},
      {"joined to 65", {Node{"a", parent, {Leaf("b", Repeat("x", 32))}}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Number>> got = Derive(c.tree, SourcePreserved("."));
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrDisplayNumberTooLong));
    }
  }
}

TEST(Derive, Refusals) {
  struct Case {
    std::string name;
    std::vector<Node> tree;
    Rule rule;
    base::Error want;
  };
  Level custom_ab = OneLevel(kStyleCustom);
  custom_ab.Tokens = {"A", "B"};
  // One sibling would use just the first of these tokens, so a refusal shows that the list is
  // checked before any node is numbered.
  Level custom_aa = OneLevel(kStyleCustom);
  custom_aa.Tokens = {"A", "A"};
  const std::vector<Node> two_deep = {Node{"g", "", {Leaf("l")}}};
  // "1" + "" + "1" under the first node is the same text as the eleventh top-level node.
  std::vector<Node> eleven = Siblings(11);
  // The child goes under the first node. It is visited before the eleventh, so the clash is
  // reported when the walk reaches the top-level node.
  eleven[0].Children.push_back(Leaf("c"));

  // The counted styles are tried one sibling past their end: 11 for the ten stems, 10000 for
  // numerals that stop at 9999. In the row with empty tokens, parent and child both come out as
  // empty text, which counts as a duplicate. In the ideographic space row, the escape takes four
  // hex digits, so the final 1 is an ordinary character after the space.
  const Case kCases[] = {
      {"eleventh heavenly stem", Siblings(11), Generated({OneLevel(kStyleHeavenlyStem)}),
       ErrStyleSequenceExhausted},
      {"ten-thousandth simple numeral", Siblings(10000), Generated({OneLevel(kStyleChineseSimple)}),
       ErrStyleSequenceExhausted},
      {"ten-thousandth financial numeral", Siblings(10000),
       Generated({OneLevel(kStyleChineseFinancial)}), ErrStyleSequenceExhausted},
      {"custom tokens short", Siblings(3), Generated({custom_ab}), ErrCustomTokenInsufficient},
      {"custom tokens repeated", Siblings(1), Generated({custom_aa}), ErrCustomTokenDuplicate},
      {"repeated tokens of an unused level", Siblings(1),
       Generated({OneLevel(kStyleArabic), custom_aa}), ErrCustomTokenDuplicate},
      {"rule shallower than tree", two_deep, Generated({OneLevel(kStyleArabic)}),
       ErrRuleDepthInsufficient},
      {"no levels", Siblings(1), Generated({}), ErrRuleDepthInsufficient},
      {"duplicate across depths", eleven,
       Generated({OneLevel(kStyleArabic, ""), OneLevel(kStyleArabic)}), ErrDisplayNumberDuplicate},
      {"duplicate source fragments",
       {Leaf("a", "1"), Leaf("b", "1")},
       SourcePreserved("."),
       ErrDisplayNumberDuplicate},
      {"empty custom tokens repeat the parent",
       {Node{"a", "", {Leaf("b")}}},
       Generated({Level{std::string(kStyleCustom), "", "", "", {""}},
                  Level{std::string(kStyleCustom), "", "", "", {""}}}),
       ErrDisplayNumberDuplicate},
      {"empty fragment", {Leaf("a", "")}, SourcePreserved("."), ErrSourceFragmentMissing},
      {"leading blank", {Leaf("a", " 1")}, SourcePreserved("."), ErrSourceFragmentMissing},
      {"trailing blank", {Leaf("a", "1 ")}, SourcePreserved("."), ErrSourceFragmentMissing},
      {"ideographic space", {Leaf("a", "\u30001")}, SourcePreserved("."), ErrSourceFragmentMissing},
      {"tab inside", {Leaf("a", "1\t2")}, SourcePreserved("."), ErrSourceFragmentMissing},
      {"delete inside", {Leaf("a", "1\x7f")}, SourcePreserved("."), ErrSourceFragmentMissing},
      {"missing in a child",
       {Node{"a", "1", {Leaf("b", "")}}},
       SourcePreserved("."),
       ErrSourceFragmentMissing},
      {"unknown style", Siblings(1), Generated({OneLevel("ROMAN")}), ErrUnsupportedStyle},
      {"unknown mode", Siblings(1), Rule{"MANUAL", {}, "."}, ErrUnsupportedStyle},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Number>> got = Derive(c.tree, c.rule);
    ASSERT_FALSE(got.has_value());
    // base::Is is used because the unsupported style error comes back wrapped in a message of its
    // own.
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
  }
}

// Modes and styles share one error and one wording, so the value in the message is what tells a
// reader which text was refused.
TEST(Derive, UnsupportedValuesAreNamedInTheError) {
  struct Case {
    Rule rule;
    std::string value;
  };
  const Case kCases[] = {
      {Rule{"MANUAL", {}, "."}, "MANUAL"},
      {Generated({OneLevel("ROMAN")}), "ROMAN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // One node is enough, and also necessary: with an empty tree neither value would be looked at.
    base::Result<std::vector<Number>> got = Derive(Siblings(1), c.rule);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrUnsupportedStyle));
    EXPECT_EQ(got.error().Message(), "unsupported numbering style: " + c.value);
  }
}

}  // namespace
}  // namespace varnestras::numbering
