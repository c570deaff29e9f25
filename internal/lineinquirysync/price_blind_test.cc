/*
 * Exercises the masking functions from single strings up to whole snapshots. The redaction table
 * fixes what counts as a price and what must stay, and the later tests build intents and sources
 * with known amounts in them to see that masking reaches each place. The last steps join the parts
 * as a caller would: mask the intent, hash it, put the hash into a snapshot and have the pair
 * checked.
 */
#include "internal/lineinquirysync/price_blind.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/lineinquirysync/answer_validation.h"

namespace lineinquirysync {
namespace {

TEST(RedactPricesTest, BlanksAmountsDiscountsAndQuoteNumbers) {
  struct Case {
    std::string text, want;
  };
  // The table pairs texts that must change with near misses. "USD 30 or 40 dollars" needs two
  // patterns, one for the currency word in front and one for the word behind, while "30坪" stays
  // because no currency word follows the number.
  const Case cases[] = {
      {"預算 NT$ 1,200 左右", "預算 * 左右"},
      {"1200元可以嗎", "*可以嗎"},
      {"打八五折", "打*"},
      {"參考 Q-20250101-001 那張", "參考 * 那張"},
      {"大約3萬元", "大約*"},
      {"USD 30 or 40 dollars", "* or *"},
      {"ntd500", "*"},
      {"￥８８", "*"},
      {"新臺幣 二千", "新臺幣 二千"},  // a currency word takes Arabic or full-width digits only
      {"三樓 30坪 第3週", "三樓 30坪 第3週"},
      {"paint 2 coats", "paint 2 coats"},
      {"faq-1", "faq-1"},  // no word boundary before q
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactPrices(c.text), c.want);
  }
}

// The need always carries an amount, so masking has something to change even when terms and
// constraints have none. The parse result is dereferenced unchecked, so constraints must be valid
// JSON.
llmharness::QueryIntent IntentWith(std::vector<std::string> terms, std::string constraints) {
  return {.contract_version = "query-intent-v1",
          .task_type = "LINE_INQUIRY_ANSWER",
          .locale = "zh-Hant-TW",
          .conversation_hash = "sha256:" + std::string(64, 'd'),
          .need = "防水 預算1200元",
          .explicit_terms = std::move(terms),
          .constraints = *base::json::Parse(constraints)};
}

TEST(MaskQueryIntentTest, RedactsTextsAtAnyDepthAndKeepsTheRest) {
  // Puts an amount at the top level of the constraints and another inside an object in an array,
  // next to a number, true and null that must survive.
  const auto intent = IntentWith({"八五折", "防水"},
                                 R"({"budget":"3萬元","floors":3,"x":[{"y":"NT$5"},true,null]})");
  const auto masked = maskQueryIntent(intent);
  EXPECT_EQ(masked.need, "防水 預算*");
  EXPECT_EQ(masked.explicit_terms, (std::vector<std::string>{"*", "防水"}));
  EXPECT_EQ(base::json::Write(masked.constraints),
            R"({"budget":"*","floors":3,"x":[{"y":"*"},true,null]})");
  // The conversation hash has to survive masking, because checkSnapshotForIntent compares it with
  // the snapshot's.
  EXPECT_EQ(masked.conversation_hash, intent.conversation_hash);
  EXPECT_EQ(intent.need, "防水 預算1200元");  // the original stays as stored
}

llmharness::RetrievalSource SourceOf(std::string id, std::string kind, std::string text) {
  // The counter lives as long as the process, so each source gets a rank of its own, across tests
  // too.
  static std::int64_t next_rank = 1;
  llmharness::RetrievalSource s;
  s.citation_id = std::move(id);
  s.source_kind = std::move(kind);
  s.source_id = base::uuid::NewV4().ToString();
  s.source_revision = 1;
  s.label = "標籤 100元";
  s.text = std::move(text);
  s.acl_scope = "COMPANY";
  s.access_labels = {"COMPANY"};
  s.published_at = base::Time::FromUnixSeconds(1'700'000'000);
  s.retrieval.final_score = 0.5;
  s.retrieval.rank = next_rank++;
  return s;
}

TEST(PriceBlindSnapshotTest, KeepsOnlyReferencesAndParagraphs) {
  llmharness::RetrievalSnapshot s;
  // Wanted and unwanted kinds alternate, so the result also shows that the order is kept: "r"
  // moves from index 1 to index 0 and "a" from 3 to 1.
  s.sources = std::vector<llmharness::RetrievalSource>{
      SourceOf("p", "PRICE_UNIT", "每坪 NT$800"), SourceOf("r", "ITEM_REFERENCE", "兩層 TWD 90"),
      SourceOf("c", "CATALOG_ITEM", "x"), SourceOf("a", "ARTICLE_PARAGRAPH", "耐候"),
      SourceOf("k", "COST_ANALYSIS_SUMMARY", "y")};
  const auto blind = priceBlindSnapshot(s);
  ASSERT_TRUE(blind.sources.has_value());
  ASSERT_EQ(blind.sources->size(), 2u);
  EXPECT_EQ((*blind.sources)[0].citation_id, "r");
  EXPECT_EQ((*blind.sources)[0].text, "兩層 *");
  EXPECT_EQ((*blind.sources)[0].label, "標籤 *");
  EXPECT_EQ((*blind.sources)[0].source_id, (*s.sources)[1].source_id);
  EXPECT_EQ((*blind.sources)[1].citation_id, "a");
}

TEST(CheckSnapshotForIntentTest, RefusesSnapshotsOfAnotherIntent) {
  const auto masked = maskQueryIntent(IntentWith({"防水"}, "{}"));
  auto hash = llmharness::QueryIntentHash(masked);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  llmharness::RetrievalSnapshot s;
  s.retrieval_snapshot_id = base::uuid::NewV4().ToString();
  s.contract_version = std::string(llmharness::kRetrievalSnapshotContract);
  s.retrieval_generation = 1;
  // The hash is taken from the masked intent, as the check computes it from the masked intent as
  // well.
  s.query_intent_hash = *hash;
  s.source_conversation_hash = masked.conversation_hash;
  s.created_at = base::Time::FromUnixSeconds(1'800'000'000);
  s.created_by_job_id = base::uuid::NewV4().ToString();
  s.index_version = "index-v1";
  s.ranking_policy_version = "ranking-v1";
  s.embedding_model_id = "model";
  s.lexical_policy_id = "lexical-v1";
  s.sources = std::vector<llmharness::RetrievalSource>{SourceOf("p", "PRICE_UNIT", "NT$1"),
                                                       SourceOf("r", "ITEM_REFERENCE", "耐候")};
  auto ok = checkSnapshotForIntent(s, masked);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // The PRICE_UNIT source is dropped after the checks pass, which leaves the item reference alone.
  EXPECT_EQ(ok->sources->size(), 1u);

  auto other = s;
  // Only the conversation hash differs here; the query intent hash still matches.
  other.source_conversation_hash = "sha256:" + std::string(64, 'e');
  auto stale = checkSnapshotForIntent(other, masked);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), ErrAnswerOutput));

  // Masking made two terms equal: the masked intent breaks the unique-terms rule.
  const auto collapsed = maskQueryIntent(IntentWith({"1200元", "800元"}, "{}"));
  auto refused = checkSnapshotForIntent(s, collapsed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrAnswerOutput));
}

TEST(RetrievalTenantKeyTest, NamesTheCompanyOrUnbound) {
  smartvarnestra::AIContext context;
  EXPECT_EQ(retrievalTenantKey(context), "unbound");
  const auto org = base::uuid::NewV4();
  context.company_organization_id = org;
  EXPECT_EQ(retrievalTenantKey(context), "company:" + org.ToString());
}

}  // namespace
}  // namespace lineinquirysync
