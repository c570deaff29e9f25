/*
 * Drives Select from a query intent and a set of references to the finished snapshot, with a test
 * database behind the index and a fake embedder that records what it was asked. The size and
 * number of the references choose the mode: full context passes everything on without embedder or
 * index, while hybrid selection embeds chunks whose vectors are not yet stored, embeds the query
 * and keeps ranked chunks that show evidence. The fake's vectors fix the embedding score, so the
 * tests steer selection through words alone. Recorded calls and stored rows then show which work
 * was done and which reused.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"
#include "internal/retrieval/retrieval.h"
#include "tests/database/test_database.h"

namespace retrieval {
namespace {

const std::string kHash = "sha256:" + std::string(64, 'a');
const auto kOrg = *base::uuid::Parse("8f9a6b80-1648-4f67-9a16-2d28e69e1a21");
// Names the same organization as kOrg. Select compares the two and answers "tenant mismatch" when
// they differ, so both constants have to change together.
const std::string kSelectTenant = "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21";
const auto kPublished = base::timeutil::Time::FromUnixSeconds(1767225600);

// Unit vectors at once: the query along axis 0, passages along axis 1, so that the embedding
// score (0.5) is never evidence and the lexical score decides. Records every call.
class FakeEmbedder : public platform::embedding::Client {
 public:
  base::Result<std::vector<std::vector<float>>> Embed(
      const base::Context&, platform::embedding::Mode mode,
      const std::vector<std::string>& texts) override {
    // Guards the records only while Embed runs; the tests read and clear them without the lock,
    // after Select has returned.
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(mode), texts.size());
    if (mode == platform::embedding::kModePassage)
      passages.insert(passages.end(), texts.begin(), texts.end());
    std::vector<float> v(512, 0.0f);
    v[mode == platform::embedding::kModeQuery ? 0 : 1] = 1;
    std::size_t n = texts.size();
    // Drops one vector from a batch of exactly 64 and leaves other batches whole. A test that
    // wants the short answer therefore needs at least 64 chunks to embed.
    if (short_answer && n == 64) --n;
    return std::vector<std::vector<float>>(n, v);
  }
  base::Error Close() override { return {}; }

  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> calls;
  std::vector<std::string> passages;
  bool short_answer = false;
};

// Bytes 6 and 8 carry the version 4 and variant bits of a well-formed UUID. The index goes into
// the last two bytes, high byte first, so citation ids sort in the order of i: 300 ends in 012c.
// Above 65535 the ids would repeat. The four-digit code keeps the label at 7 code points up to
// index 9999, which the sizes computed in Items rely on.
smartvarnestra::AIItemReference Item(int i, std::string text) {
  base::uuid::Uuid::Bytes b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[14] = static_cast<std::uint8_t>(i >> 8);
  b[15] = static_cast<std::uint8_t>(i);
  const base::uuid::Uuid id(b);
  char code[16];
  std::snprintf(code, sizeof code, "C%04d", i);
  return {.item_id = id,
          .item_code = code,
          .item_name = "N",
          .item_kind = "",
          .reference_text = std::move(text),
          .published_at = kPublished,
          .updated_at = kPublished,
          .citation_id = "item:" + id.ToString()};
}

// Article and paragraph ids differ only in byte 1, which is set after the article id has been
// built. The index fills a single byte, so ids repeat from 256 on. Each index makes an article of
// its own with one paragraph.
smartvarnestra::AIArticleParagraph Paragraph(int i, std::string body) {
  base::uuid::Uuid::Bytes b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[0] = 0xaa;
  b[15] = static_cast<std::uint8_t>(i);
  const base::uuid::Uuid article(b);
  b[1] = 0x01;
  const base::uuid::Uuid paragraph(b);
  return {.article_id = article,
          .article_title = "T",
          .paragraph_id = paragraph,
          .heading = "",
          .body = std::move(body),
          .published_at = kPublished,
          .updated_at = kPublished,
          .citation_id = "article:" + article.ToString() + "#paragraph:" + paragraph.ToString()};
}

// n counts units, which are code points only while unit is a single one. "管" takes three bytes in
// UTF-8, so byte length and code point count differ for it.
std::string Runes(int n, std::string_view unit = "x") {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// n items whose label "C0000 N" (7 code points) and text make per_source code points with the 2
// of the separators.
smartvarnestra::AIContext Items(int n, int per_source, std::string_view unit = "x") {
  smartvarnestra::AIContext c;
  c.company_organization_id = kOrg;
  // The 9 is the label's 7 code points plus 2 for separators: per_source 800 leaves 791 of text. A
  // value of 9 or less leaves the text empty.
  for (int i = 0; i < n; ++i) c.item_references.push_back(Item(i, Runes(per_source - 9, unit)));
  return c;
}

llmharness::TaskDefinition Definition() {
  llmharness::TaskDefinition d;
  d.task_type = "LINE_INQUIRY_ANSWER";
  return d;
}

// The task type is the same in the intent, in the values it is finalized against and in
// Definition().
llmharness::QueryIntent Intent(std::string need) {
  auto intent =
      llmharness::FinalizeQueryIntent({.contract_version = "query-intent-v1",
                                       .task_type = "LINE_INQUIRY_ANSWER",
                                       .locale = "",
                                       .conversation_hash = kHash,
                                       .need = std::move(need),
                                       .explicit_terms = std::nullopt,
                                       .constraints = base::json::Value()},
                                      {"LINE_INQUIRY_ANSWER", "zh_hant_tw", kHash}, Definition());
  EXPECT_TRUE(intent.has_value()) << intent.error().Message();
  return *intent;
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    // A fatal failure in SetUp makes gtest skip the test body, which would otherwise run with
    // retriever_ unset.
    ASSERT_TRUE(db_);
    retriever_ = Make(NewPostgresIndex(db_->pool()));
  }
  // Every retriever made here shares embedder_, so calls are recorded in one place whichever
  // retriever ran. The index may be null: New accepts it, and Select reports it only when a mode
  // needs the index.
  std::shared_ptr<Retriever> Make(std::shared_ptr<EmbeddingIndex> index) {
    auto r = New(std::move(index), embedder_,
                 {.model_id = "BAAI/bge-small-zh-v1.5",
                  .model_revision = "7999e1d3",
                  .clock = base::timeutil::FixedClock(kPublished),
                  .job_id = "8f9a6b80-1648-4f67-9a16-2d28e69e1a21"});
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // Counts one row per stored chunk, for one citation or, without an argument, for the whole
  // table. A failed query gives -1, which no expected count can equal.
  int StoredRows(const std::string& citation = "") {
    auto row = db_->pool().QueryRow(
        ctx_,
        "SELECT count(*) FROM smart_varnestra_source_embeddings WHERE $1 = '' OR citation_id = $1",
        citation);
    return row ? static_cast<int>(*row->Get<std::int64_t>(0)) : -1;
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before retriever_ and so destroyed after it: the retriever's index works on this
  // database's pool.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<FakeEmbedder> embedder_ = std::make_shared<FakeEmbedder>();
  std::shared_ptr<Retriever> retriever_;
};

TEST_F(SelectTest, RoutesBySizeAndItemCount) {
  smartvarnestra::AIContext paragraphs;
  paragraphs.company_organization_id = kOrg;
  // Labels "T" (1) + 2: 39 bodies of 997 and one of 998 make 40001.
  for (int i = 0; i < 40; ++i)
    paragraphs.article_paragraphs.push_back(Paragraph(i, Runes(i ? 997 : 998)));
  struct Case {
    std::string name;
    smartvarnestra::AIContext context;
    std::string_view mode;
  };
  // Each limit is crossed on its own. 50 items of 800 make exactly 40000 and still count as full
  // context; 51 items of 100 make only 5100, so the item count decides; 1001 items of 20 make
  // 20020 and move on to the indexed mode. The 40 paragraphs stay under the item limits and exceed
  // the size by one code point.
  const Case kCases[] = {
      {"50 items of exactly 40000", Items(50, 800), kModeFullContext},
      {"51 items", Items(51, 100), kModeHybrid},
      {"1001 items", Items(1001, 20), kModeIndexedHybrid},
      {"paragraphs of 40001", paragraphs, kModeHybrid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = retriever_->Select(ctx_, kSelectTenant, Intent("pipe"), c.context);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Mode, c.mode);
    EXPECT_EQ(got->Snapshot.index_version, "smart-varnestra-rag-index-v1/" + std::string(c.mode));
  }
  EXPECT_EQ(Items(50, 800).item_references.size(), 50u);
}

TEST_F(SelectTest, FullContextInCitationOrderWithoutEmbedderOrIndex) {
  auto retriever = Make(nullptr);
  smartvarnestra::AIContext c = Items(3, 50);
  c.article_paragraphs.push_back(Paragraph(1, "  body  "));
  // Puts the items out of order, so that the sorted result cannot come from the input order.
  // "article:" sorts before "item:", which puts the paragraph first although it was added
  // separately.
  std::swap(c.item_references[0], c.item_references[2]);
  auto got = retriever->Select(ctx_, kSelectTenant, Intent("pipe"), c);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Mode, kModeFullContext);
  const auto& sources = *got->Snapshot.sources;
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_TRUE(sources[0].citation_id.starts_with("article:"));
  EXPECT_EQ(sources[0].text, "body");
  EXPECT_EQ(sources[0].label, "T");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].retrieval.rank, static_cast<std::int64_t>(i + 1));
    // Full context does not rank: the scores stay 0 and rank is just the position in citation
    // order, counted from 1. The sources are all handed over although none contains "pipe".
    EXPECT_EQ(sources[i].retrieval.final_score, 0);
    EXPECT_EQ(sources[i].retrieval.exact_score, 0);
    if (i > 0) {
      EXPECT_LT(sources[i - 1].citation_id, sources[i].citation_id);
    }
  }
  EXPECT_EQ(sources[1].label, "C0000 N");
  EXPECT_TRUE(embedder_->calls.empty());

  // The same knowledge over the size limit needs the index, and fails before any embedding.
  auto hybrid = retriever->Select(ctx_, kSelectTenant, Intent("pipe"), Items(51, 20));
  ASSERT_FALSE(hybrid.has_value());
  EXPECT_EQ(hybrid.error().Message(), "embedding index unavailable");
  EXPECT_TRUE(embedder_->calls.empty());
}

TEST_F(SelectTest, ChunksVectorsAndTheMergeBudget) {
  // 60 items that all hold "pipe": 59 of 1800 code points and one of 3601 (three chunks).
  smartvarnestra::AIContext c = Items(60, 100);
  // "pipe " is 5 code points, so each text is 5 + 1795 = 1800 and fills one chunk exactly.
  for (auto& r : c.item_references) r.reference_text = "pipe " + Runes(1795, "管");
  c.item_references[7].reference_text = Runes(3601, "管");
  // Replaces three bytes, one whole "管", by one letter. The text remains valid UTF-8 and still has
  // 3601 code points; a cut of one or two bytes would leave a broken character.
  c.item_references[7].reference_text.replace(0, 3, "p");
  auto got = retriever_->Select(ctx_, kSelectTenant, Intent("pipe"), c);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Mode, kModeHybrid);
  EXPECT_EQ(StoredRows(c.item_references[7].citation_id), 3);
  // 59 items with one chunk each and one with three: 59 + 3 = 62.
  EXPECT_EQ(StoredRows(), 62);
  // 62 chunks: one batch of 62 passages, then the query.
  ASSERT_EQ(embedder_->calls.size(), 2u);
  EXPECT_EQ(embedder_->calls[0], std::make_pair(std::string("passage"), std::size_t{62}));
  EXPECT_EQ(embedder_->calls[1], std::make_pair(std::string("query"), std::size_t{1}));
  std::vector<std::size_t> lengths;
  for (const auto& p : embedder_->passages) {
    // A passage is the label, a newline and the chunk's text. The prefix "C0007 N\n" has 8 code
    // points, and taking them off leaves the text length. The lengths add up to 3601, so the
    // chunks neither overlap nor lose anything.
    if (p.starts_with("C0007 N\n")) lengths.push_back(base::unicode::RuneCount(p) - 8);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1800, 1800, 1}));

  const auto& sources = *got->Snapshot.sources;
  EXPECT_LE(sources.size(), 8u);
  EXPECT_FALSE(sources.empty());
  std::size_t runes = 0;
  for (const auto& s : sources) runes += base::unicode::RuneCount(s.text);
  // Counted in code points over all selected texts. Eight one-chunk references make 8 * 1800 =
  // 14400, so with these texts the limit of eight sources is reached before the text budget.
  EXPECT_LE(runes, 16000u);
  EXPECT_EQ(sources[0].access_labels, std::vector<std::string>{kSelectTenant});
  EXPECT_EQ(got->Snapshot.embedding_model_id, "BAAI/bge-small-zh-v1.5@7999e1d3");

  // Unchanged knowledge: only the query is embedded again.
  embedder_->calls.clear();
  ASSERT_TRUE(retriever_->Select(ctx_, kSelectTenant, Intent("pipe"), c).has_value());
  ASSERT_EQ(embedder_->calls.size(), 1u);
  EXPECT_EQ(embedder_->calls[0].first, "query");

  // One reference changed: only its chunk again. A removed one leaves the table.
  embedder_->calls.clear();
  // The text stays the same and only the time moves, by one second. That is enough for the stored
  // vector to count as outdated.
  c.item_references[3].updated_at = kPublished + std::chrono::seconds(1);
  c.item_references.pop_back();
  ASSERT_TRUE(retriever_->Select(ctx_, kSelectTenant, Intent("pipe"), c).has_value());
  ASSERT_EQ(embedder_->calls.size(), 2u);
  EXPECT_EQ(embedder_->calls[0], std::make_pair(std::string("passage"), std::size_t{1}));
  // The re-embedded chunk replaces its old row, and the dropped last item had one chunk: 62 - 1 =
  // 61. The 59 items left are still above 50, so the mode remains hybrid.
  EXPECT_EQ(StoredRows(), 61);
}

TEST_F(SelectTest, AtMostEightSourcesEvenWhenSmall) {
  // 60 short references that all hold the query's term: the text budget is far away.
  smartvarnestra::AIContext c = Items(60, 30);
  for (auto& r : c.item_references) r.reference_text = "pipe";
  auto got = retriever_->Select(ctx_, kSelectTenant, Intent("pipe"), c);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Eight texts of "pipe" come to 32 code points, so only the limit on the number of sources can
  // stop the selection here.
  ASSERT_EQ(got->Snapshot.sources->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& s = (*got->Snapshot.sources)[i];
    EXPECT_EQ(s.retrieval.rank, static_cast<std::int64_t>(i + 1));
    EXPECT_GT(s.retrieval.lexical_score, 0);
    EXPECT_EQ(s.text, "pipe");
  }
  // A question that shares no term and no close embedding selects nothing.
  auto none = retriever_->Select(ctx_, kSelectTenant, Intent("zzz"), c);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->Snapshot.sources->empty());
}

TEST_F(SelectTest, WrongVectorCountAndTenants) {
  embedder_->short_answer = true;
  // 70 one-chunk items fill a batch of 64, which comes back with 63 vectors. Select has to refuse
  // the whole batch, since vectors are matched to passages by position and a missing one leaves
  // the pairing unknown.
  auto got = retriever_->Select(ctx_, kSelectTenant, Intent("pipe"), Items(70, 100));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrEmbeddingVector));
  EXPECT_EQ(got.error().Message(), "invalid embedding vector: passage shape");
  embedder_->short_answer = false;

  struct Case {
    std::string tenant;
    bool with_org;
    std::string want;  // empty: accepted
  };
  // The tenant key and the organization have to agree: "unbound" goes only with no organization,
  // and a company key only with its own. Letter case in the UUID does not matter. A key that is
  // blank or has no valid UUID fails as a key, before any question of mismatch.
  const Case kCases[] = {
      {"unbound", true, "invalid retrieval input: tenant mismatch"},
      {"unbound", false, ""},
      {"company:8F9A6B80-1648-4F67-9A16-2D28E69E1A21", true, ""},
      {"company:8f9a6b80-1648-4f67-9a16-2d28e69e1a22", true,
       "invalid retrieval input: tenant mismatch"},
      {"  ", true, "invalid retrieval input: tenant key"},
      {"company:nope", true, "invalid retrieval input: tenant key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tenant);
    // Two small items stay in full context, so neither embedder nor index can influence these
    // cases.
    auto context = Items(2, 50);
    if (!c.with_org) context.company_organization_id.reset();
    auto r = retriever_->Select(ctx_, c.tenant, Intent("pipe"), context);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // The label holds the normalised tenant: the upper-case key comes back in lower case, equal
      // to kSelectTenant.
      const std::string want = c.with_org ? kSelectTenant : "unbound";
      EXPECT_EQ((*r->Snapshot.sources)[0].access_labels, std::vector<std::string>{want});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // One published reference with an empty text fails the whole selection.
  auto empty = Items(2, 50);
  empty.item_references[1].reference_text = "   ";
  auto r = retriever_->Select(ctx_, kSelectTenant, Intent("pipe"), empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid retrieval input: source metadata");
}

TEST(QueryText, NeedSortedTermsAndConstraints) {
  llmharness::QueryIntent intent;
  intent.need = " N ";
  intent.explicit_terms = std::vector<std::string>{"B", " ", "A"};
  intent.constraints = base::json::Value::Object()
                           .Set("region", base::json::Value::String("north"))
                           .Set("a", base::json::Value::Null())
                           .Set("count", base::json::Value::Number(2));
  auto got = QueryText(intent);
  ASSERT_TRUE(got.has_value());
  // The need is trimmed, blank terms and null constraints are dropped, and terms and constraint
  // keys are each sorted, so the same intent gives the same text whatever order it was filled in.
  // Constraint values are written as JSON, hence the quotes around north but not around 2.
  EXPECT_EQ(*got, "N\nA\nB\ncount=2\nregion=\"north\"");

  // A blank need and a null constraint leave nothing to search for, which is an error rather than
  // an empty query.
  llmharness::QueryIntent blank;
  blank.need = "  ";
  blank.constraints = base::json::Value::Object().Set("x", base::json::Value::Null());
  auto none = QueryText(blank);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "invalid retrieval input: query text");
}

}  // namespace
}  // namespace retrieval
