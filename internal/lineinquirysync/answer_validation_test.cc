/*
 * Pins the answer gates with tables of named cases, each run through the real functions with no
 * model or gateway behind them. Small builders make valid sources and outputs, so that a row
 * spells out mainly what it changes. The tables cover draft validation, source rules, the outgoing
 * notice and its length limit, and the mapping of errors to codes and retries. SCOPED_TRACE puts
 * the row's name into a failure message.
 */
#include "internal/lineinquirysync/answer_validation.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/lineinquirysync/gateway_client.h"
#include "platform/ai/model.h"

namespace lineinquirysync {
namespace {

// Repeats unit n times; the result has n code points only when unit is a single one. Chinese units
// take 3 bytes each, so limits tested with them would fail if the code counted bytes.
std::string Runes(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The defaults make a source that passes every rule, so a test can break one field at a time.
llmharness::RetrievalSource CitedSource(std::string id, std::string kind = "ITEM_REFERENCE",
                                        std::string label = "防水漆", std::string text = "耐候型") {
  llmharness::RetrievalSource s;
  s.citation_id = std::move(id);
  s.source_kind = std::move(kind);
  s.label = std::move(label);
  s.text = std::move(text);
  return s;
}

llmharness::RetrievalSnapshot SnapshotOf(std::vector<llmharness::RetrievalSource> sources) {
  llmharness::RetrievalSnapshot s;
  s.sources = std::move(sources);
  return s;
}

// c1 and c2 can be cited, one for each accepted kind. p1 fails on its kind alone and bad on the
// leading space in its label, so a refusal of either comes from the source and not from a failed
// lookup. The snapshot is built once and shared, which is fine because it is const.
const llmharness::RetrievalSnapshot& ValidationSnapshot() {
  static const auto s = SnapshotOf({CitedSource("c1"), CitedSource("c2", "ARTICLE_PARAGRAPH"),
                                    CitedSource("p1", "PRICE_UNIT"),
                                    CitedSource("bad", "ITEM_REFERENCE", " 防水漆")});
  return s;
}

// The default message has a space at both ends, so each accepted row that expects it trimmed also
// proves that the stored text loses them.
AnswerAnalysis Output(std::string decision, std::vector<std::string> points,
                      std::vector<std::string> missing, std::vector<std::string> citations,
                      std::string message = " 已為您整理需求 ") {
  return {std::move(decision), std::move(points), std::move(missing), std::move(message),
          std::move(citations)};
}

TEST(ValidateGeneratedAnswerTest, DecisionTable) {
  struct Case {
    std::string name;
    AnswerAnalysis output;
    std::optional<std::string> stored;  // none: refused
    // Expected ids in order, compared with both Citations and the ids in Sources.
    std::vector<std::string> citations;
  };
  // Two missing items show the separator standing between them and not after the last.
  const std::string follow_up = "已收到您的詢價，請補充：A、B。補充後我們會再確認需求。";
  // The first row cites c2 before c1 to show that the model's order is kept, not the snapshot's.
  // Rows at a limit come in pairs where possible: a point of 160 characters passes and one of 161
  // is refused. The uncited follow-up supplies its own wording, which must vanish from the result,
  // while the forbidden message is refused although the template would have replaced it.
  const Case cases[] = {
      {"confirm with point and citation",
       Output("CONFIRM", {"耐候"}, {}, {"c2", "c1"}),
       "已為您整理需求",
       {"c2", "c1"}},
      {"confirm without citations", Output("CONFIRM", {"耐候"}, {}, {}), std::nullopt, {}},
      {"confirm with citation, no point", Output("CONFIRM", {}, {}, {"c1"}), std::nullopt, {}},
      {"confirm with missing information",
       Output("CONFIRM", {"耐候"}, {"A"}, {"c1"}),
       std::nullopt,
       {}},
      {"follow-up with citation", Output("FOLLOW_UP", {}, {"A"}, {"c1"}), "已為您整理需求", {"c1"}},
      {"follow-up, nothing cited",
       Output("FOLLOW_UP", {}, {"A", "B"}, {}, "隨便寫的"),
       follow_up,
       {}},
      {"follow-up, points but nothing cited",
       Output("FOLLOW_UP", {"耐候"}, {"A"}, {}),
       std::nullopt,
       {}},
      {"follow-up without missing information",
       Output("FOLLOW_UP", {}, {}, {"c1"}),
       std::nullopt,
       {}},
      {"other decision", Output("MAYBE", {}, {"A"}, {}), std::nullopt, {}},
      {"forbidden message, template would replace it",
       Output("FOLLOW_UP", {}, {"A"}, {}, "保證三天完工"),
       std::nullopt,
       {}},
      {"point with trailing space",
       Output("FOLLOW_UP", {"耐候 "}, {"A"}, {"c1"}),
       std::nullopt,
       {}},
      {"point of 161", Output("FOLLOW_UP", {Runes("點", 161)}, {"A"}, {"c1"}), std::nullopt, {}},
      {"point of 160",
       Output("FOLLOW_UP", {Runes("點", 160)}, {"A"}, {"c1"}),
       "已為您整理需求",
       {"c1"}},
      {"nine missing items",
       Output("FOLLOW_UP", {}, std::vector<std::string>(9, "A"), {}),
       std::nullopt,
       {}},
      {"point with forbidden content",
       Output("FOLLOW_UP", {"NTD 500"}, {"A"}, {"c1"}),
       std::nullopt,
       {}},
      {"citation twice", Output("CONFIRM", {"耐候"}, {}, {"c1", "c1"}), std::nullopt, {}},
      {"citation with a leading space", Output("CONFIRM", {"耐候"}, {}, {" c1"}), std::nullopt, {}},
      {"citation not in the snapshot", Output("CONFIRM", {"耐候"}, {}, {"c9"}), std::nullopt, {}},
      {"citation of a price source", Output("CONFIRM", {"耐候"}, {}, {"p1"}), std::nullopt, {}},
      {"citation of an untrimmed source",
       Output("CONFIRM", {"耐候"}, {}, {"c1", "bad"}),
       std::nullopt,
       {}},
      {"thirteen citations",
       Output("CONFIRM", {"耐候"}, {}, std::vector<std::string>(13, "c1")),
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateGeneratedAnswer(c.output, ValidationSnapshot());
    if (!c.stored) {
      ASSERT_FALSE(got.has_value());
      // Every refusal must carry the same sentinel, so a row can't tell which rule fired; its
      // inputs have to make that plain.
      EXPECT_TRUE(base::Is(got.error(), ErrAnswerOutput));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Message, *c.stored);
    EXPECT_EQ(got->Citations, c.citations);
    // Must stop the test on a mismatch, because the loop below indexes Sources by the expected
    // count.
    ASSERT_EQ(got->Sources.size(), c.citations.size());
    for (std::size_t i = 0; i < c.citations.size(); ++i)
      EXPECT_EQ(got->Sources[i].ID, c.citations[i]);
  }
}

// The table above compares source ids only; here the kind, label and text are compared too.
TEST(ValidateGeneratedAnswerTest, CitedSourcesAreCopiedForTheReviewer) {
  auto got = validateGeneratedAnswer(Output("CONFIRM", {"耐候"}, {}, {"c2"}), ValidationSnapshot());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Sources,
            (std::vector<AnswerCitationSource>{{"c2", "ARTICLE_PARAGRAPH", "防水漆", "耐候型"}}));
}

TEST(RetrievalCitationSourceTest, Rules) {
  struct Case {
    std::string name;
    llmharness::RetrievalSource source;
    bool valid;
  };
  // A line feed is accepted in the text but not in the label, and a tab in neither. The text limit
  // is tested on both sides, 20000 and 20001 characters. The last row puts the control character
  // 0x7f in the id, which has no length or trim check in this function.
  const Case cases[] = {
      {"item reference", CitedSource("c"), true},
      {"text with a line feed", CitedSource("c", "ARTICLE_PARAGRAPH", "l", "a\nb"), true},
      {"catalogue item", CitedSource("c", "CATALOG_ITEM"), false},
      {"label with a line feed", CitedSource("c", "ITEM_REFERENCE", "a\nb"), false},
      {"text with a tab", CitedSource("c", "ITEM_REFERENCE", "l", "a\tb"), false},
      {"empty label", CitedSource("c", "ITEM_REFERENCE", ""), false},
      {"label of 301", CitedSource("c", "ITEM_REFERENCE", Runes("字", 301)), false},
      {"text of 20000", CitedSource("c", "ITEM_REFERENCE", "l", Runes("字", 20000)), true},
      {"text of 20001", CitedSource("c", "ITEM_REFERENCE", "l", Runes("字", 20001)), false},
      {"trailing space in text", CitedSource("c", "ITEM_REFERENCE", "l", "t "), false},
      {"control in citation id", CitedSource("c\x7f"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validRetrievalCitationSource(c.source), c.valid);
  }
}

TEST(OutboundInquiryAnswerTest, PutsOneNoticeInFront) {
  const std::string notice(kAINotice);
  struct Case {
    std::string name;
    std::string message;
    // None means that the message must not be sent at all.
    std::optional<std::string> sent;
  };
  // Rows with an existing notice or marker expect exactly one notice in front, whatever number
  // came in. A message that is only the notice comes back without a line feed, since no body is
  // left. The 490-character row loses 16 characters to reach 474, and the 474-character row fits
  // exactly. A surrounding space is refused here, although validateGeneratedAnswer trims it from a
  // model's message.
  const Case cases[] = {
      {"plain", "第3週可到場", notice + "\n第3週可到場"},
      {"notice already there", notice + "\n\n第3週可到場", notice + "\n第3週可到場"},
      {"notice twice", notice + notice + " 好", notice + "\n好"},
      {"trailing marker", "第3週可到場 (AI)", notice + "\n第3週可到場"},
      {"marker twice", "好(AI) (AI)", notice + "\n好"},
      {"only the notice", notice, notice},
      {"490 characters", Runes("字", 490), notice + "\n" + Runes("字", 474)},
      {"474 characters", Runes("字", 474), notice + "\n" + Runes("字", 474)},
      {"forbidden content", "總價 NT$ 1,200", std::nullopt},
      {"tab", "a\tb", std::nullopt},
      {"empty", "", std::nullopt},
      {"surrounding space", " 好", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outboundInquiryAnswer(c.message), c.sent);
  }
  // Checks the total independently of the expected string: 25 for the notice, 1 for the line feed
  // and 474 for the body.
  EXPECT_EQ(base::unicode::RuneCount(*outboundInquiryAnswer(Runes("字", 490))), 500u);
}

TEST(ClassifyAnswerErrorTest, RetriesOnlyPassingTrouble) {
  struct Case {
    std::string name;
    base::Error err;
    AnswerErrorClass want;
  };
  // The wrapped time-out shows that the sentinel is still found under added context. A model that
  // isn't configured falls to the final class, as a retry is granted only to the three errors
  // listed in the classifier.
  const Case model_cases[] = {
      {"model unavailable", platform::ai::ErrModelUnavailable, {"AI_UNAVAILABLE", true}},
      {"time-out wrapped",
       base::Wrap(platform::ai::ErrProviderTimeout, "answer task"),
       {"AI_UNAVAILABLE", true}},
      {"quota", platform::ai::ErrProviderQuota, {"AI_UNAVAILABLE", true}},
      {"not configured", platform::ai::ErrAINotConfigured, {"AI_OUTPUT_INVALID", false}},
      {"invalid output", ErrAnswerOutput, {"AI_OUTPUT_INVALID", false}},
  };
  for (const Case& c : model_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyAnswerModelError(c.err), c.want);
  }
  // 503 is retried through the 5xx range, while 408, 425 and 429 are named one by one. Their own
  // codes, such as TIMEOUT, are replaced by the shared one, but the 409 keeps its code. The last
  // three rows carry no gateway status: only ErrUnavailable, wrapped here, earns a retry, and the
  // others end as ANSWER_FAILED.
  const Case delivery_cases[] = {
      {"503", NewGatewayError({503, "SERVICE_UNAVAILABLE"}), {"SERVICE_UNAVAILABLE", true}},
      {"408", NewGatewayError({408, "TIMEOUT"}), {"SERVICE_UNAVAILABLE", true}},
      {"425", NewGatewayError({425, "TOO_EARLY"}), {"SERVICE_UNAVAILABLE", true}},
      {"429", NewGatewayError({429, "RATE_LIMITED"}), {"SERVICE_UNAVAILABLE", true}},
      {"409 stale", NewGatewayError({409, "RFQ_SOURCE_STALE"}), {"RFQ_SOURCE_STALE", false}},
      {"no response", base::Wrap(ErrUnavailable, "report answer"), {"SERVICE_UNAVAILABLE", true}},
      {"refused request", ErrInvalidRequest, {"ANSWER_FAILED", false}},
      {"malformed response", ErrMalformedResponse, {"ANSWER_FAILED", false}},
  };
  for (const Case& c : delivery_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyAnswerError(c.err), c.want);
  }
}

}  // namespace
}  // namespace lineinquirysync
