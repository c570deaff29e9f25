/*
 * Derives display numbers by walking a tree of nodes in pre-order. Derive first checks custom
 * tokens when the rule is a generated one, then runs a Walker, which for each node obtains a
 * fragment, joins it to the parent's full number, checks length and uniqueness, stores the result
 * and descends. The Walker collects the numbers and the set of full texts seen so far across the
 * whole tree. The first error travels back up through the recursion, and the numbers gathered
 * until then are dropped.
 */
#include "internal/varnestras/numbering/numbering.h"

#include <array>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/unicode/unicode.h"

namespace varnestras::numbering {

namespace {

// The largest number that the four places of chinese() can express. tokenFor checks it first,
// because a higher digit would be silently lost.
constexpr std::size_t kChineseLimit = 9999;

// Indexed by the digit itself. Position 0 is a filler, as chinese() handles zeros separately.
const std::array<std::string_view, 10> kSimpleDigits = {"",   "一", "二", "三", "四",
                                                        "五", "六", "七", "八", "九"};
// Indexed by the power of ten; the ones place has no unit.
const std::array<std::string_view, 4> kSimpleUnits = {"", "十", "百", "千"};
const std::array<std::string_view, 10> kFinancialDigits = {"",   "壹", "貳", "參", "肆",
                                                           "伍", "陸", "柒", "捌", "玖"};
const std::array<std::string_view, 4> kFinancialUnits = {"", "拾", "佰", "仟"};
const std::array<std::string_view, 10> kHeavenlyStems = {"甲", "乙", "丙", "丁", "戊",
                                                         "己", "庚", "辛", "壬", "癸"};

base::Error Unsupported(std::string_view value) {
  return base::WithMessage(ErrUnsupportedStyle,
                           "unsupported numbering style: " + std::string(value));
}

// Bijective base 26: 1 → a, 26 → z, 27 → aa.
std::string latin(std::size_t n, char first) {
  std::string out;
  while (n > 0) {
    // Subtracting one first makes the digits run from 1 to 26, with no zero. For 28, 27 % 26 = 1
    // gives b and 27 / 26 = 1 leaves a to go in front: ab.
    out.insert(out.begin(), static_cast<char>(first + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return out;
}

// Chinese numerals of 1 to 9999. Simple numerals write 10 to 19 as 十, 十一, …; financial ones
// keep the one (壹拾), as cheques and contracts do.
std::string chinese(std::size_t n, const std::array<std::string_view, 10>& digits,
                    const std::array<std::string_view, 4>& units, bool drop_leading_ten_one) {
  std::string out;
  bool pending_zero = false;
  std::size_t divisor = 1000;
  for (int place = 3; place >= 0; --place, divisor /= 10) {
    const std::size_t digit = (n / divisor) % 10;
    if (digit == 0) {
      // A zero is held back until a later digit needs it, so a run of zeros yields one 零 and
      // trailing zeros none: 1001 gives 一千零一, 1100 gives 一千一百.
      if (!out.empty() && n % divisor != 0) pending_zero = true;
      continue;
    }
    if (pending_zero) {
      out += "零";
      pending_zero = false;
    }
    // The one is dropped only when the ten comes first in the number: 10 is 十, but 110 is 一百一十.
    if (!(drop_leading_ten_one && digit == 1 && place == 1 && out.empty())) out += digits[digit];
    out += units[static_cast<std::size_t>(place)];
  }
  return out;
}

// Counting styles use the one-based n, while stems and custom tokens are looked up by the
// zero-based index.
base::Result<std::string> tokenFor(const Level& level, std::size_t index) {
  const std::size_t n = index + 1;
  const std::string_view style = level.Style;
  if (style == kStyleArabic) return std::to_string(n);
  if (style == kStyleLatinLower) return latin(n, 'a');
  if (style == kStyleLatinUpper) return latin(n, 'A');
  if (style == kStyleHeavenlyStem) {
    if (n > kHeavenlyStems.size()) return base::Fail(ErrStyleSequenceExhausted);
    return std::string(kHeavenlyStems[index]);
  }
  if (style == kStyleChineseSimple || style == kStyleChineseFinancial) {
    if (n > kChineseLimit) return base::Fail(ErrStyleSequenceExhausted);
    if (style == kStyleChineseSimple) return chinese(n, kSimpleDigits, kSimpleUnits, true);
    return chinese(n, kFinancialDigits, kFinancialUnits, false);
  }
  if (style == kStyleCustom) {
    if (index >= level.Tokens.size()) return base::Fail(ErrCustomTokenInsufficient);
    return level.Tokens[index];
  }
  return base::Fail(Unsupported(style));
}

base::Error validateLevels(const std::vector<Level>& levels) {
  for (const Level& level : levels) {
    if (level.Style != kStyleCustom) continue;
    // The set holds views into the level's own token strings, which outlive it. Levels deeper than
    // the tree are checked as well.
    std::unordered_set<std::string_view> seen;
    seen.reserve(level.Tokens.size());
    for (const std::string& token : level.Tokens) {
      if (!seen.insert(token).second) return ErrCustomTokenDuplicate;
    }
  }
  return {};
}

// Blanks at either end are refused, but a space inside passes, as in "1 2".
bool UsableSourceFragment(std::string_view fragment) {
  if (fragment.empty() || base::unicode::TrimSpace(fragment).size() != fragment.size()) {
    return false;
  }
  // Control characters are single bytes in UTF-8; no multi-byte sequence holds such a byte.
  for (unsigned char c : fragment) {
    // The unsigned type matters: where char is signed, the bytes of 壹 would be negative and count
    // as below 32.
    if (c < 32 || c == 127) return false;
  }
  return true;
}

base::Result<std::string> fragmentFor(const Rule& rule, const Node& node, std::size_t depth,
                                      std::size_t index) {
  if (rule.Mode == kModeSourcePreserved) {
    if (!UsableSourceFragment(node.SourceFragment)) return base::Fail(ErrSourceFragmentMissing);
    return node.SourceFragment;
  }
  // The mode is examined per node, so an unknown one goes unnoticed when the tree is empty.
  if (rule.Mode != kModeGenerated) return base::Fail(Unsupported(rule.Mode));
  // This check also protects join, which reads the level above the current depth without checking
  // again.
  if (depth >= rule.Levels.size()) return base::Fail(ErrRuleDepthInsufficient);
  const Level& level = rule.Levels[depth];
  base::Result<std::string> token = tokenFor(level, index);
  if (!token) return token;
  return level.Prefix + *token + level.Suffix;
}

std::string join(const std::string& parent, const std::string& fragment, const Rule& rule,
                 std::size_t depth) {
  // The separator belongs to the parent's level, hence depth - 1. Callers must pass a depth of at
  // least 1, or the index would wrap around.
  const std::string& separator =
      rule.Mode == kModeSourcePreserved ? rule.Separator : rule.Levels[depth - 1].Separator;
  return parent + separator + fragment;
}

// One derivation's state. Recursion is bounded: every depth either lengthens the full number by
// at least one code point (so 64 code points stop it) or repeats its parent's (a duplicate).
class Walker {
 public:
  explicit Walker(const Rule& rule) : rule_(rule) {}

  base::Error Walk(std::span<const Node> nodes, std::size_t depth, const std::string& parent) {
    for (std::size_t index = 0; index < nodes.size(); ++index) {
      const Node& node = nodes[index];
      base::Result<std::string> fragment = fragmentFor(rule_, node, depth, index);
      if (!fragment) return fragment.error();
      std::string full = depth == 0 ? *fragment : join(parent, *fragment, rule_, depth);
      if (base::unicode::RuneCount(full) > static_cast<std::size_t>(maxDisplayNumberCodePoints)) {
        return ErrDisplayNumberTooLong;
      }
      // The set covers the whole tree, not just siblings: with an empty separator, child 1 of node
      // 1 reads 11 and clashes with an eleventh top-level node.
      if (!seen_full_.insert(full).second) return ErrDisplayNumberDuplicate;
      // Storing before descending gives the pre-order. The full text is copied, since the children
      // still need it as their parent.
      numbers_.push_back(Number{node.ID, static_cast<int>(depth), std::move(*fragment), full});
      if (base::Error err = Walk(node.Children, depth + 1, full)) return err;
    }
    return {};
  }

  // Moves the list out, so it is meant to be called once, after a successful Walk.
  std::vector<Number> Take() { return std::move(numbers_); }

 private:
  const Rule& rule_;
  std::unordered_set<std::string> seen_full_;
  std::vector<Number> numbers_;
};

}  // namespace

base::Result<std::vector<Number>> Derive(std::span<const Node> nodes, const Rule& rule) {
  if (rule.Mode == kModeGenerated) {
    if (base::Error err = validateLevels(rule.Levels)) return base::Fail(err);
  }
  Walker walker(rule);
  if (base::Error err = walker.Walk(nodes, 0, "")) return base::Fail(err);
  return walker.Take();
}

}  // namespace varnestras::numbering
