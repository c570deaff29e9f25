/*
 * Tests the validator's rules and the mapping of errors to log codes, without a model or a
 * database. Both tests run over a table of cases. The validator's table starts from the small
 * lines built by Line and changes one thing per case, so the expected phrase points to a single
 * rule.
 */
#include "internal/ai/inquiry_job.h"

#include <gtest/gtest.h>

#include <string>

namespace ai {
namespace {

// Builds a line that passes the identity and entry checks and has no quantity, leaving the match
// as the part under test. The fixed "proposal-1" means that a second line in the same answer needs
// another id.
InquiryLine Line(std::string type, std::vector<std::string> items = {},
                 std::vector<std::string> history = {}) {
  InquiryLine l;
  l.ProposalID = "proposal-1";
  l.SourceEntryIDs = {"e1"};
  l.Name = "PVC 管";
  l.Match = {std::move(type), std::move(items), std::move(history)};
  return l;
}

// The input offers entries e1 and e2, items i1 and i2, and history-1; other ids, such as "i9",
// count as unknown.
TEST(ValidateInquiryResult, FirstBrokenRuleNamesThePhrase) {
  InquiryModelInput input;
  input.SourceEntries = {{"e1", "a"}, {"e2", "b"}};
  input.CatalogCandidates = {{"i1", "C1", "n", "", {}}, {"i2", "C2", "n", "", {}}};
  input.HistoricalCandidates = {{.CandidateID = "history-1"}};
  // Takes the line by value and returns the changed copy, so that a variation can be written
  // inside the table's initialiser.
  auto with = [](InquiryLine l, auto change) {
    change(l);
    return l;
  };
  struct Case {
    std::string name;
    std::vector<InquiryLine> lines;
    std::string phrase;  // "" for a valid answer
  };
  const std::vector<Case> kCases = {
      {"empty", {}, ""},
      {"formal", {Line("FORMAL_ITEM", {"i1"})}, ""},
      {"quantities pass",
       {with(Line("NO_MATCH"), [](InquiryLine& l) { l.Quantity = "1.5"; }),
        with(Line("NO_MATCH"),
             [](InquiryLine& l) {
               // Without a new id the second line would fail as a repeated proposal before its
               // quantity was looked at.
               l.ProposalID = "proposal-2";
               l.Quantity = "120";
             })},
       ""},
      {"same proposal id", {Line("NO_MATCH"), Line("NO_MATCH")}, "invalid proposal identity"},
      {"no entries",
       {with(Line("NO_MATCH"), [](InquiryLine& l) { l.SourceEntryIDs.clear(); })},
       "invalid proposal identity"},
      {"blank name",
       {with(Line("NO_MATCH"), [](InquiryLine& l) { l.Name = " "; })},
       "invalid proposal identity"},
      {"entry twice",
       {with(Line("NO_MATCH"),
             [](InquiryLine& l) {
               l.SourceEntryIDs = {"e1", "e1"};
             })},
       "duplicate source entry"},
      {"unknown entry",
       {with(Line("NO_MATCH"), [](InquiryLine& l) { l.SourceEntryIDs = {"e9"}; })},
       "unknown source entry"},
      {"unknown item", {Line("FORMAL_ITEM", {"i9"})}, "unknown catalog item"},
      {"item twice", {Line("MULTIPLE_CANDIDATES", {"i1", "i1"})}, "duplicate catalog item"},
      {"unknown history", {Line("HISTORICAL_ONLY", {}, {"history-2"})}, "unknown historical item"},
      {"no match with an item", {Line("NO_MATCH", {"i1"})}, "unmatched candidate list"},
      {"historical with an item",
       {Line("HISTORICAL_ONLY", {"i1"}, {"history-1"})},
       "unmatched candidate list"},
      {"formal with two", {Line("FORMAL_ITEM", {"i1", "i2"})}, "formal item count"},
      {"multiple with one", {Line("MULTIPLE_CANDIDATES", {"i1"})}, "multiple candidate count"},
      {"other type", {Line("MAYBE")}, "unknown match type"},
      {"zero",
       {with(Line("NO_MATCH"), [](InquiryLine& l) { l.Quantity = "0"; })},
       "invalid quantity"},
      {"negative",
       {with(Line("NO_MATCH"), [](InquiryLine& l) { l.Quantity = "-1"; })},
       "invalid quantity"},
      {"words",
       {with(Line("NO_MATCH"), [](InquiryLine& l) { l.Quantity = "十"; })},
       "invalid quantity"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Follow-up questions stay empty, since the validator does not look at them.
    const base::Error err = validateInquiryResult({c.lines, {}}, input);
    if (c.phrase.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(base::Is(err, platform::ai::ErrModelOutput));
    // Compares the whole message, so the general text in front of the phrase is fixed by this test
    // too.
    EXPECT_EQ(err.Message(), "local AI model returned invalid output: " + c.phrase);
  }
}

// The first case carries two kinds at once and expects the timeout to win. The last is a bare
// ErrModelOutput without a phrase, which must reach the fallback code.
TEST(InquiryFailureReason, ClassifiesByKindThenPhrase) {
  using platform::ai::Detailed;
  using platform::ai::JoinSentinels;
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case kCases[] = {
      {JoinSentinels(platform::ai::ErrModelUnavailable, platform::ai::ErrProviderTimeout),
       "PROVIDER_TIMEOUT"},
      {platform::ai::ErrModelUnavailable, "MODEL_UNAVAILABLE"},
      {base::Error("boom"), "NOT_APPLICABLE"},
      {Detailed(platform::ai::ErrModelOutput, "invalid quantity"), "INVALID_QUANTITY"},
      {Detailed(platform::ai::ErrModelOutput, "structured output does not match schema"),
       "OUTPUT_SCHEMA_MISMATCH"},
      {platform::ai::ErrModelOutput, "OUTPUT_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(inquiryFailureReason(c.err), c.want);
  }
}

}  // namespace
}  // namespace ai
