// Item numbering: the display number of every node of a quote tree (groups and lines alike),
// such as 壹 for a first group and 壹.1 for its first line, derived from a numbering rule.
// Validation, workbook export, AI numbering proposals and the public-works import all rely on
// the same numbers and the same refusals, so Derive is their one source. Derive is a pure
// function of its arguments and may run in any number of threads at once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace varnestras::numbering {

// "GENERATED" numbers each depth with its level of the rule; "SOURCE_PRESERVED" keeps each
// node's own source fragment. Other texts are refused by Derive.
using Mode = std::string;
inline constexpr std::string_view kModeGenerated = "GENERATED";
inline constexpr std::string_view kModeSourcePreserved = "SOURCE_PRESERVED";

// How one level counts its siblings. Other texts are refused by Derive.
using Style = std::string;
inline constexpr std::string_view kStyleArabic = "ARABIC";
inline constexpr std::string_view kStyleChineseSimple = "CHINESE_SIMPLE";
inline constexpr std::string_view kStyleChineseFinancial = "CHINESE_FINANCIAL";
inline constexpr std::string_view kStyleHeavenlyStem = "HEAVENLY_STEM";
inline constexpr std::string_view kStyleLatinUpper = "LATIN_UPPER";
inline constexpr std::string_view kStyleLatinLower = "LATIN_LOWER";
inline constexpr std::string_view kStyleCustom = "CUSTOM";

// The longest full display number, in Unicode code points.
inline constexpr int maxDisplayNumberCodePoints = 64;

inline const base::Error ErrRuleDepthInsufficient =
    base::Sentinel("numbering rule does not cover tree depth");
inline const base::Error ErrCustomTokenDuplicate =
    base::Sentinel("custom numbering tokens contain a duplicate");
inline const base::Error ErrCustomTokenInsufficient =
    base::Sentinel("custom numbering tokens do not cover sibling count");
inline const base::Error ErrDisplayNumberDuplicate =
    base::Sentinel("display number is duplicated within the varnestra");
inline const base::Error ErrDisplayNumberTooLong =
    base::Sentinel("display number exceeds 64 Unicode code points");
inline const base::Error ErrSourceFragmentMissing =
    base::Sentinel("source-preserved node is missing a source fragment");
// Returned wrapped with the offending style or mode; base::Is still recognises it.
inline const base::Error ErrUnsupportedStyle = base::Sentinel("unsupported numbering style");
inline const base::Error ErrStyleSequenceExhausted =
    base::Sentinel("numbering style does not cover sibling count");

// One depth of a GENERATED rule: Prefix + token + Suffix is a node's fragment, and Separator
// joins this level's full number to its children's fragments.
struct Level {
  numbering::Style Style;
  std::string Prefix;
  std::string Suffix;
  std::string Separator;
  std::vector<std::string> Tokens;  // CUSTOM only: the token of each sibling position
};

struct Rule {
  numbering::Mode Mode;
  std::vector<Level> Levels;  // GENERATED: the level of depth d at position d
  std::string Separator;      // SOURCE_PRESERVED: joins the depths
};

struct Node {
  std::string ID;
  std::string SourceFragment;
  std::vector<Node> Children;
};

struct Number {
  std::string ID;
  int Depth = 0;         // 0 for top-level nodes
  std::string Fragment;  // this node's own part
  std::string Full;      // the whole display number
};

// The JSON forms: members in declared order under their camel-case keys; empty strings and
// lists are left out, except a level's separator, which is always written. FromJson refuses
// members the type does not declare and names the JSON pointer path in its errors.
base::json::Value ToJson(const Level& level);
base::json::Value ToJson(const Rule& rule);
base::json::Value ToJson(const Node& node);
base::json::Value ToJson(const Number& number);
base::Error FromJson(const base::json::Value& v, const std::string& path, Level& out);
base::Error FromJson(const base::json::Value& v, const std::string& path, Rule& out);
base::Error FromJson(const base::json::Value& v, const std::string& path, Node& out);
base::Error FromJson(const base::json::Value& v, const std::string& path, Number& out);

// One Number per node of the tree in pre-order (a node, then its children, then its next
// sibling). The first failure ends the derivation with one of the errors above and no numbers.
// An empty tree gives no numbers and no error.
base::Result<std::vector<Number>> Derive(std::span<const Node> nodes, const Rule& rule);

}  // namespace varnestras::numbering
