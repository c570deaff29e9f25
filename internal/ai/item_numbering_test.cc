/*
 * Checks the proposal path with model clients that return fixed text, so no outside service is
 * needed. One client validates its answers against the schema and records what it was sent; the
 * other skips the schema, so the code's own checks have to refuse. Most tests start from the same
 * tree of two groups with two lines each and compare whole JSON strings, which also pins member
 * order and left-out members. Failures are told apart by kind, source or model output, because
 * only the second kind is retried.
 */
#include "internal/ai/item_numbering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace ai {
namespace {

using base::json::Value;

// Answers each call with the next scripted text (checked against the schema, as the real
// clients do) and keeps what it was sent.
class ScriptedNumberingModel : public platform::ai::ModelClient {
 public:
  // Needs at least one answer, because CompleteJSON computes size() - 1 on an unsigned value.
  explicit ScriptedNumberingModel(std::vector<std::string> answers)
      : answers_(std::move(answers)) {}
  base::Error CompleteJSON(const base::Context&, const std::string& schemaName, const Value& schema,
                           const std::string&, const Value& input,
                           const platform::ai::Target& target) override {
    // The call is recorded before the answer is looked at, so refused attempts count too. The
    // retry test relies on that when it counts inputs.
    schema_names.push_back(schemaName);
    inputs.push_back(base::json::Write(input));
    // Once the script runs out, the last answer is repeated: with two answers, the calls use
    // indexes 0, 1, 1 and so on.
    const std::string& answer = answers_[std::min(calls_++, answers_.size() - 1)];
    // An answer that breaks the schema ends here and never reaches the target callback.
    if (base::Error err = platform::ai::ValidateStructuredOutput(schema, answer)) return err;
    auto value = base::json::Parse(answer);
    if (!value) return platform::ai::Detailed(platform::ai::ErrModelOutput, "not json");
    return target(*value);
  }
  std::vector<std::string> schema_names;
  std::vector<std::string> inputs;

 private:
  std::vector<std::string> answers_;
  size_t calls_ = 0;
};

// Two groups "一" and "二", each with lines "1" and "2", joined by ".".
constexpr std::string_view kTwoGroups =
    R"({"itemNumbering":{"mode":"SOURCE_PRESERVED","separator":"."},"title":"x","nodes":[)"
    R"({"id":"a","nodeType":"GROUP","sourceFragment":"一","name":"土木","children":[)"
    R"({"id":"b","nodeType":"LINE","sourceFragment":"1","unitPrice":10},)"
    R"({"id":"c","nodeType":"LINE","sourceFragment":"2"}]},)"
    R"({"id":"d","nodeType":"GROUP","sourceFragment":"二","children":[)"
    R"({"id":"e","nodeType":"LINE","sourceFragment":"1"},)"
    R"({"id":"f","nodeType":"LINE","sourceFragment":"2"}]}]})";

// The extra text holds raw JSON members and replaces the default as a whole. A case can thus leave
// out the suffix, fill the tokens or add an unknown member, but has to spell out the other members
// it wants to keep.
std::string Level(std::string_view style, std::string_view separator = ".",
                  std::string_view extra = R"("prefix":"","suffix":"","tokens":[])") {
  return R"({"style":")" + std::string(style) + R"(","separator":")" + std::string(separator) +
         R"(",)" + std::string(extra) + "}";
}

// Wraps ready-made level objects into a complete "PROPOSED" answer, with the first level for depth
// 1, the second for depth 2 and so on.
std::string Proposed(const std::vector<std::string>& levels) {
  std::string out = R"({"result":"PROPOSED","proposal":{"mode":"GENERATED","levels":[)";
  for (size_t i = 0; i < levels.size(); ++i) out += (i ? "," : "") + levels[i];
  return out + "]}}";
}

// The lines "1" and "2" turn up under both groups, so the second group's lines have occurrence 2
// while their positions start again at 1. The group fragments differ and both stay at occurrence
// 1.
TEST(ItemNumberingProposal, AnonymisedInputCountsOccurrencesPerDepthOverTheWholeTree) {
  auto source = decodeItemNumberingSource(kTwoGroups);
  ASSERT_TRUE(source) << source.error().Message();
  const AnonymousItemNumbering a = anonymousItemNumberingInput(source->Nodes, ".");
  EXPECT_EQ(base::json::Write(ItemNumberingModelInputJSON(a.Input)),
            R"({"maxDepth":2,"currentSeparator":".","entries":[)"
            R"({"depth":1,"position":1,"sourceFragment":"一","occurrence":1},)"
            R"({"depth":2,"position":1,"sourceFragment":"1","occurrence":1},)"
            R"({"depth":2,"position":2,"sourceFragment":"2","occurrence":1},)"
            R"({"depth":1,"position":2,"sourceFragment":"二","occurrence":1},)"
            R"({"depth":2,"position":1,"sourceFragment":"1","occurrence":2},)"
            R"({"depth":2,"position":2,"sourceFragment":"2","occurrence":2}]})");
  ASSERT_EQ(a.Nodes.size(), 2u);
  // The positional ids exist on the nodes only; the JSON compared above has none.
  EXPECT_EQ(a.Nodes[1].ID, "/2");
  EXPECT_EQ(a.Nodes[1].Children[0].ID, "/2/1");
}

// The first level's separator joins a group to its lines, so "一.1" becomes "壹-1". The "." of the
// second level appears in no number, as nothing lies below the lines.
TEST(ItemNumberingProposal, ValidProposalPreviewsOldAndNewNumbersWithoutSendingNames) {
  ScriptedNumberingModel model({Proposed({Level("CHINESE_FINANCIAL", "-"), Level("ARABIC")})});
  auto got = ProposeItemNumbering(base::Context::Background(), &model, kTwoGroups);
  ASSERT_TRUE(got) << got.error().Message();
  // The answer carried an empty prefix, suffix and token list for each level, and the written rule
  // leaves all three out.
  EXPECT_EQ(
      base::json::Write(ItemNumberingProposalJSON(*got)),
      R"({"result":"PROPOSED","proposal":{"mode":"GENERATED","levels":[)"
      R"({"style":"CHINESE_FINANCIAL","separator":"-"},{"style":"ARABIC","separator":"."}]},)"
      R"("preview":[{"depth":1,"position":1,"occurrence":1,"oldNumber":"一","newNumber":"壹"},)"
      R"({"depth":2,"position":1,"occurrence":1,"oldNumber":"一.1","newNumber":"壹-1"},)"
      R"({"depth":2,"position":2,"occurrence":1,"oldNumber":"一.2","newNumber":"壹-2"},)"
      R"({"depth":1,"position":2,"occurrence":1,"oldNumber":"二","newNumber":"貳"},)"
      R"({"depth":2,"position":1,"occurrence":2,"oldNumber":"二.1","newNumber":"貳-1"},)"
      R"({"depth":2,"position":2,"occurrence":2,"oldNumber":"二.2","newNumber":"貳-2"}]})");
  ASSERT_EQ(model.inputs.size(), 1u);
  EXPECT_EQ(model.schema_names[0], "item_numbering_proposal");
  // One probe each for a name, a price member, a node id, a node type and the title. The id is
  // searched with its quotes, because a bare letter a also occurs in words such as "separator".
  for (std::string_view secret : {"土木", "unitPrice", "\"a\"", "GROUP", "title"}) {
    EXPECT_EQ(model.inputs[0].find(secret), std::string::npos) << secret;
  }

  // The stored form reads back to the same bytes.
  ItemNumberingProposal back;
  // An error converts to true when it is set, so the false expected here means that decoding
  // worked.
  ASSERT_FALSE(DecodeItemNumberingProposal(ItemNumberingProposalJSON(*got), back));
  EXPECT_EQ(base::json::Write(ItemNumberingProposalJSON(back)),
            base::json::Write(ItemNumberingProposalJSON(*got)));
}

// Both members are present as null and not left out, so a reader finds the same three members in
// either kind of result.
TEST(ItemNumberingProposal, NeedsManualHasNeitherProposalNorPreview) {
  ScriptedNumberingModel model({R"({"result":"NEEDS_MANUAL","proposal":null})"});
  auto got = ProposeItemNumbering(base::Context::Background(), &model, kTwoGroups);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::json::Write(ItemNumberingProposalJSON(*got)),
            R"({"result":"NEEDS_MANUAL","proposal":null,"preview":null})");
}

// Answers that do not hold up, each a model-output error with its own detail. The checks behind
// the schema are shown with a model that skips it, since a real provider may return anything.
TEST(ItemNumberingProposal, RefusesAnswersThatDoNotNumberTheTree) {
  // Serves as a correct first level, so that in the cases about a single level the fault lies in
  // the second one.
  const std::string arabic = Level("ARABIC");
  // One group "A" with eleven lines. There are ten heavenly stems, so the eleventh line gets no
  // number and the derivation fails, although the rule itself is well formed.
  std::string eleven =
      R"({"itemNumbering":{"mode":"SOURCE_PRESERVED"},"nodes":[{"sourceFragment":"A","children":[)";
  for (int i = 1; i <= 11; ++i) {
    eleven += (i > 1 ? "," : "") + (R"({"sourceFragment":")" + std::to_string(i) + R"("})");
  }
  eleven += "]}]}";
  // The document defaults to the two groups; only the case with eleven lines brings its own.
  struct Case {
    std::string name;
    std::string answer;
    std::string detail;
    std::string document = std::string(kTwoGroups);
  };
  // Each case gets past the checks before the one it is meant for. The last two fail while the
  // answer is decoded, the cases with "invalid proposal" at the comparison of result, mode and
  // level count, and those with "incomplete proposal" in generatedItemNumberingRule.
  const Case kCases[] = {
      {"one level fewer", Proposed({arabic}), "invalid proposal"},
      {"one level more", Proposed({arabic, arabic, arabic}), "invalid proposal"},
      {"separator slash", Proposed({arabic, Level("ARABIC", "/")}), "incomplete proposal"},
      {"separator two dots", Proposed({arabic, Level("ARABIC", "..")}), "incomplete proposal"},
      {"built-in with tokens",
       Proposed({arabic, Level("ARABIC", ".", R"("prefix":"","suffix":"","tokens":["x"])")}),
       "incomplete proposal"},
      {"custom token repeated",
       Proposed({arabic, Level("CUSTOM", ".", R"("prefix":"","suffix":"","tokens":["x","x"])")}),
       "incomplete proposal"},
      {"custom token blank",
       Proposed({arabic, Level("CUSTOM", ".", R"("prefix":"","suffix":"","tokens":[" "])")}),
       "incomplete proposal"},
      {"prefix with leading space",
       Proposed({arabic, Level("ARABIC", ".", R"("prefix":" A","suffix":"","tokens":[])")}),
       "incomplete proposal"},
      {"suffix missing", Proposed({arabic, Level("ARABIC", ".", R"("prefix":"","tokens":[])")}),
       "incomplete proposal"},
      {"eleven heavenly stems", Proposed({arabic, Level("HEAVENLY_STEM")}),
       "invalid generated numbering", eleven},
      {"custom tokens run out",
       Proposed({arabic, Level("CUSTOM", ".", R"("prefix":"","suffix":"","tokens":["x"])")}),
       "invalid generated numbering"},
      {"manual with proposal",
       R"({"result":"NEEDS_MANUAL","proposal":{"mode":"GENERATED","levels":[]}})",
       "manual result has proposal"},
      {"proposed without proposal", R"({"result":"PROPOSED","proposal":null})", "invalid proposal"},
      {"other mode", R"({"result":"PROPOSED","proposal":{"mode":"SOURCE_PRESERVED","levels":[]}})",
       "invalid proposal"},
      {"extra member at the root", R"({"result":"NEEDS_MANUAL","proposal":null,"x":1})",
       "unknown field"},
      {"extra member in a level",
       Proposed({arabic, Level("ARABIC", ".", R"("prefix":"","suffix":"","tokens":[],"x":1)")}),
       "unknown field"},
  };
  class Unchecked : public platform::ai::ModelClient {
   public:
    explicit Unchecked(std::string answer) : answer_(std::move(answer)) {}
    base::Error CompleteJSON(const base::Context&, const std::string&, const Value&,
                             const std::string&, const Value&,
                             const platform::ai::Target& target) override {
      // The parse result is used untested, so every answer in the table has to be valid JSON.
      return target(*base::json::Parse(answer_));
    }

   private:
    std::string answer_;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Unchecked model(c.answer);
    auto got = ProposeItemNumbering(base::Context::Background(), &model, c.document);
    ASSERT_FALSE(got);
    // The error kind decides whether a retry follows, and the detail shows that the intended check
    // refused the answer and not an earlier one.
    EXPECT_TRUE(base::Is(got.error(), platform::ai::ErrModelOutput)) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.detail), std::string::npos) << got.error().Message();
  }
}

// The documents fail in turn for broken JSON, no rule, a generated rule, no nodes, a blank
// fragment, two siblings with the same fragment, and a fragment that is a number. The blank and
// the repeated fragment decode well and are refused only by the derivation.
TEST(ItemNumberingProposal, SourceMustBeSourcePreservedAndDerivable) {
  const std::string kDocuments[] = {
      "not json",
      R"({"nodes":[{"sourceFragment":"1"}]})",
      R"({"itemNumbering":{"mode":"GENERATED","levels":[{"style":"ARABIC","separator":"."}]},)"
      R"("nodes":[{"sourceFragment":"1"}]})",
      R"({"itemNumbering":{"mode":"SOURCE_PRESERVED"},"nodes":[]})",
      R"({"itemNumbering":{"mode":"SOURCE_PRESERVED"},"nodes":[{"sourceFragment":" "}]})",
      R"({"itemNumbering":{"mode":"SOURCE_PRESERVED"},"nodes":[{"sourceFragment":"1"},)"
      R"({"sourceFragment":"1"}]})",
      R"({"itemNumbering":{"mode":"SOURCE_PRESERVED"},"nodes":[{"sourceFragment":7}]})",
  };
  for (const std::string& document : kDocuments) {
    SCOPED_TRACE(document);
    // The scripted answer would be accepted, so a document that wrongly got through would show up
    // as a success.
    ScriptedNumberingModel model({R"({"result":"NEEDS_MANUAL","proposal":null})"});
    auto got = ProposeItemNumbering(base::Context::Background(), &model, document);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrItemNumberingProposalSource));
    EXPECT_FALSE(base::Is(got.error(), platform::ai::ErrModelOutput));
    EXPECT_TRUE(model.inputs.empty());
    // The snapshot refuses the same documents, so a draft of this kind is turned down before a job
    // is created for it.
    EXPECT_FALSE(itemNumberingSourceSnapshot(document));
  }
  // The document is valid here, so the missing client alone causes the failure.
  auto none = ProposeItemNumbering(base::Context::Background(), nullptr, kTwoGroups);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), platform::ai::ErrModelUnavailable));
}

// Ids, node types, names, the price and the title are all gone, and the lines carry no "children"
// member because they have none.
TEST(ItemNumberingProposal, SnapshotKeepsOnlyTheRuleModeSeparatorAndFragmentTree) {
  auto snapshot = itemNumberingSourceSnapshot(kTwoGroups);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(
      *snapshot,
      R"({"itemNumbering":{"mode":"SOURCE_PRESERVED","separator":"."},"nodes":[)"
      R"({"sourceFragment":"一","children":[{"sourceFragment":"1"},{"sourceFragment":"2"}]},)"
      R"({"sourceFragment":"二","children":[{"sourceFragment":"1"},{"sourceFragment":"2"}]}]})");
}

TEST(ItemNumberingProposal, RetriesOnlyModelOutputFailuresAtMostThreeTimes) {
  // One level for a tree two levels deep, which is refused as model output on every attempt.
  const std::string bad = Proposed({Level("ARABIC")});
  ScriptedNumberingModel model({bad});
  auto failed = proposeItemNumberingWithRetry(base::Context::Background(), &model, kTwoGroups);
  EXPECT_FALSE(failed);
  // Three recorded inputs mean three attempts, the last of which ended in failure.
  EXPECT_EQ(model.inputs.size(), 3u);

  // The first answer is refused and the second accepted, so the loop stops after two calls. It
  // also shows that a manual result counts as success and is not retried.
  ScriptedNumberingModel recovering({bad, R"({"result":"NEEDS_MANUAL","proposal":null})"});
  EXPECT_TRUE(proposeItemNumberingWithRetry(base::Context::Background(), &recovering, kTwoGroups));
  EXPECT_EQ(recovering.inputs.size(), 2u);

  // A rule that is already generated is a source error, so the loop ends after one attempt and the
  // model is never asked.
  const std::string generated =
      R"({"itemNumbering":{"mode":"GENERATED","levels":[{"style":"ARABIC","separator":"."}]},)"
      R"("nodes":[{"sourceFragment":"1"}]})";
  ScriptedNumberingModel unused({bad});
  EXPECT_FALSE(proposeItemNumberingWithRetry(base::Context::Background(), &unused, generated));
  EXPECT_TRUE(unused.inputs.empty());
}

TEST(ItemNumberingProposal, TextChecks) {
  // The last two flags are the expected results: whether the value passes as text, given
  // allow_empty, and whether it passes as a separator.
  struct Case {
    std::string value;
    bool allow_empty, text, separator;
  };
  const Case kCases[] = {
      {"", true, true, false},       {"", false, false, false},       {".", false, true, true},
      {" ", false, false, true},     {"-", false, true, true},        {"_", false, true, true},
      {"/", false, true, false},     {"..", false, true, false},      {"第", false, true, false},
      {" A", true, false, false},    {"A\u3000", true, false, false}, {"A\tB", true, false, false},
      {"A\x7f", true, false, false}, {"A B", true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("[" + c.value + "]");
    EXPECT_EQ(validItemNumberingText(c.value, c.allow_empty), c.text);
    EXPECT_EQ(validItemNumberingSeparator(c.value), c.separator);
  }
  EXPECT_TRUE(validCustomItemNumberingTokens({"甲", "乙"}));
  EXPECT_FALSE(validCustomItemNumberingTokens({}));
  EXPECT_FALSE(validCustomItemNumberingTokens({"甲", "甲"}));
  // An empty token is refused even beside a valid one, although prefixes and suffixes may be
  // empty.
  EXPECT_FALSE(validCustomItemNumberingTokens({"甲", ""}));
}

}  // namespace
}  // namespace ai
