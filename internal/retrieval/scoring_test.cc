/*
 * Checks the scoring functions one at a time against hand-worked values, then RankChunks, which
 * runs them together. LexicalTerms turns query and text into term counts; BM25 and ExactScore work
 * from those counts, and the ranking divides each score by its largest before blending. The
 * ranking tests build their chunks with MakeChunk and look at order, normalised scores and
 * evidence. Vectors are passed in directly, so neither a database nor an embedder is needed.
 */
#include "internal/retrieval/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace retrieval {
namespace {

// SourceID is what follows the first colon: "item:b" gives "b", "article:z#paragraph:y" gives
// "z#paragraph:y". Search joins label and text, and lexical scoring reads that field, so label
// words count for BM25 too.
Chunk MakeChunk(std::string citation, int index, std::string label, std::string text) {
  Chunk c;
  c.Key = {citation, index};
  c.Source.CitationID = citation;
  c.Source.SourceID = citation.substr(citation.find(':') + 1);
  c.Source.Label = label;
  c.Text = text;
  c.Search = label + "\n" + text;
  return c;
}

TEST(LexicalTerms, ASCIIWordsAndCJKBigrams) {
  struct Case {
    std::string text;
    TermCounts want;
  };
  // Four ideographs give three overlapping bigrams. The maps are compared whole, so an extra term
  // fails a case just as a missing one does.
  const Case kCases[] = {
      {"PVC-20 防水工程", {{"pvc-20", 1}, {"防水", 1}, {"水工", 1}, {"工程", 1}}},
      {" 水 ", {{"水", 1}}},
      {"水泥", {{"水泥", 1}}},
      {"Pipe pipe PIPE", {{"pipe", 3}}},
      // Full-width letters, kana and accented Latin only separate.
      {"ＰＶＣ かな café", {{"caf", 1}}},
      {"!!! ，。", {}},
      {"A#1/b_c.d", {{"a#1/b_c.d", 1}}},
      {"水泥abc砂", {{"水泥", 1}, {"abc", 1}, {"砂", 1}}},
      // A broken byte ends a run like any other separator; extension A counts as CJK.
      {"水\xff泥\xe6", {{"水", 1}, {"泥", 1}}},
      {"㐀水泥", {{"㐀水", 1}, {"水泥", 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LexicalTerms(c.text), c.want);
  }
}

TEST(BM25, SingleChunkStillScoresAndEmptyChunkScoresZero) {
  const TermCounts query = {{"pipe", 1}};
  // A chunk of two words with AvgLen 2 has exactly average length, so the length factor 0.25 +
  // 0.75 * 2 / 2 is 1 and the term part is 2.2 / 2.2 = 1. What remains is the idf, ln(1 + 0.5 /
  // 1.5), about 0.288; the 1 inside the logarithm keeps it above zero although the only chunk
  // holds the term.
  CorpusStat stat{.DocFreq = {{"pipe", 1}}, .AvgLen = 2};
  const double got = BM25(query, {{"pipe", 1}, {"x", 1}}, stat, 1);
  const double idf = std::log(1 + 0.5 / 1.5);
  EXPECT_DOUBLE_EQ(got, idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 2)));
  EXPECT_EQ(BM25(query, {}, stat, 1), 0);
  EXPECT_EQ(BM25(query, {{"pipe", 1}}, stat, 0), 0);
}

TEST(ExactScore, CodeLikeTermsInTheLabelAndQuotedIDs) {
  Source s;
  s.CitationID = "item:8f9a6b80-1648-4f67-9a16-2d28e69e1a21";
  s.SourceID = "8f9a6b80-1648-4f67-9a16-2d28e69e1a21";
  s.Label = "PVC-20 Pipe 20mm";
  struct Case {
    std::string query;
    double want;
  };
  // A code-like term found in the label gives 100, a quoted id 120. The full citation contains the
  // bare SourceID, so quoting it earns both: 240.
  const Case kCases[] = {
      {"pvc-20 please", 100},
      {"PIPE", 0},                 // letters only: not an identifier token
      {"20mm", 0},                 // begins with a digit: not code-like
      {"PVC-20 and pvc-20", 100},  // distinct terms count once
      {"about 8F9A6B80-1648-4F67-9A16-2D28E69E1A21", 120},
      {"see item:8f9a6b80-1648-4f67-9a16-2d28e69e1a21", 240},
      {"ab-30", 0},  // code-like but not in the label
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ExactScore(c.query, LexicalTerms(c.query), s), c.want);
  }
}

TEST(ExactScore, CodeLikeTermsAreWholeLabelWordsInAnyCase) {
  struct Case {
    std::string label;
    double want;
  };
  // Slash, hyphen and digits belong to words, so "PVC-20/x" and "PVC-200" are different words from
  // "pvc-20". An ideograph, a parenthesis, a space or a broken byte ends a word.
  const Case kCases[] = {
      {"防水PVC-20管", 100}, {"pvc-20", 100},   {"(Pvc-20)", 100}, {"PVC-200", 0},
      {"xPVC-20", 0},        {"PVC-2 0", 0},    {"PVC-20/x", 0},   {"", 0},
      {"a PVC-20", 100},     {"PVC\xff-20", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Source s;
    s.Label = c.label;
    EXPECT_EQ(ExactScore("PVC-20 please", LexicalTerms("PVC-20 please"), s), c.want);
  }
}

TEST(RankChunks, ExactBeatsLexicalAndTiesAreTotal) {
  const std::vector<Chunk> chunks = {
      MakeChunk("item:b", 0, "Other", "pipe fitting"),
      MakeChunk("item:a", 1, "Plain", "nothing here"),
      MakeChunk("item:a", 0, "Plain", "nothing here"),
      MakeChunk("item:c", 0, "PVC-20 Elbow", "elbow"),
      MakeChunk("article:z#paragraph:y", 0, "Plain", "nothing here"),
  };
  // Without vectors only exact and lexical scores count. item:c has the exact hit and gets at
  // least 0.7 * 1; item:b has the largest lexical score and gets 0.2 * 1 = 0.2. The other three
  // tie at 0 and are ordered by citation id, then index; the input lists item:a 1 before item:a 0,
  // so keeping input order would fail.
  auto ranked = RankChunks(base::Context::Background(), "pvc-20 pipe", {}, chunks, {});
  ASSERT_TRUE(ranked.has_value());
  std::vector<std::pair<std::string, int>> order;
  for (const auto& c : *ranked) order.emplace_back(c.Chunk.Key.CitationID, c.Chunk.Key.Index);
  const std::vector<std::pair<std::string, int>> want = {
      {"item:c", 0}, {"item:b", 0}, {"article:z#paragraph:y", 0}, {"item:a", 0}, {"item:a", 1}};
  EXPECT_EQ(order, want);
  EXPECT_EQ((*ranked)[0].ExactScore, 1);
  EXPECT_GE((*ranked)[0].FinalScore, 0.7);
  EXPECT_EQ((*ranked)[1].ExactScore, 0);
  EXPECT_EQ((*ranked)[1].LexicalScore, 1);
  EXPECT_LE((*ranked)[1].FinalScore, 0.3);
  EXPECT_FALSE(HasRetrievalEvidence((*ranked)[2]));
}

// The ranking counts only what BM25 reads; its lexical scores must be those of BM25 over the full
// term maps and corpus statistics, normalised by the largest.
TEST(RankChunks, LexicalScoresAreBM25OverTheCorpus) {
  // item:d yields no terms but is still one of the five chunks that BM25 receives as chunk_count.
  const std::vector<Chunk> chunks = {
      MakeChunk("item:a", 0, "PVC 管", "防水工程用 PVC 管，PVC pipe pipe 20mm"),
      MakeChunk("item:b", 0, "Pipe", "排水管 pipe; 地下室排水 水管"),
      MakeChunk("item:c", 0, "Other", "無關內容 nothing"),
      MakeChunk("item:d", 0, "", ""),
      MakeChunk("item:e", 0, "管", "地下室 排水 PVC-0042 管 \xff 水"),
  };
  const std::string query = "地下室排水用 PVC pipe 管 PVC-0042";
  auto ranked = RankChunks(base::Context::Background(), query, {}, chunks, {});
  ASSERT_TRUE(ranked.has_value());
  auto stat = CorpusStats(base::Context::Background(), chunks);
  ASSERT_TRUE(stat.has_value());
  std::map<std::string, double> want;
  double max = 0;
  for (const Chunk& c : chunks) {
    want[c.Key.CitationID] =
        BM25(LexicalTerms(query), LexicalTerms(c.Search), *stat, chunks.size());
    max = std::max(max, want[c.Key.CitationID]);
  }
  // The expected scores are divided by this maximum, so at least one chunk has to match.
  ASSERT_GT(max, 0);
  for (const ScoredChunk& c : *ranked) {
    SCOPED_TRACE(c.Chunk.Key.CitationID);
    EXPECT_DOUBLE_EQ(c.LexicalScore, want[c.Chunk.Key.CitationID] / max);
  }
}

TEST(RankChunks, EmbeddingScoreAndCancellation) {
  std::vector<float> q(4, 0.0f), same(4, 0.0f), opposite(4, 0.0f);
  q[0] = same[0] = 1;
  opposite[0] = -1;
  EXPECT_EQ(EmbeddingScore(q, same), 1);
  EXPECT_EQ(EmbeddingScore(q, opposite), 0);
  EXPECT_EQ(EmbeddingScore({}, same), 0);
  EXPECT_EQ(EmbeddingScore(q, std::vector<float>(3, 0.0f)), 0);

  const std::vector<Chunk> chunks = {MakeChunk("item:a", 0, "A", "x")};
  Vectors vectors = {{chunks[0].Key, same}};
  // "zzz" matches no word, so the final score is 0.1 * 1 from the embedding alone. Evidence is
  // judged on the embedding score, 1 against the threshold 0.78, not on the low final score.
  auto ranked = RankChunks(base::Context::Background(), "zzz", q, chunks, vectors);
  ASSERT_TRUE(ranked.has_value());
  EXPECT_EQ((*ranked)[0].EmbeddingScore, 1);
  EXPECT_DOUBLE_EQ((*ranked)[0].FinalScore, 0.1);
  EXPECT_TRUE(HasRetrievalEvidence((*ranked)[0]));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // One chunk is far fewer than kCancelEvery, so the context has to be looked at before a full
  // interval has passed.
  auto cancelled = RankChunks(ctx, "zzz", q, chunks, vectors);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));
}

}  // namespace
}  // namespace retrieval
