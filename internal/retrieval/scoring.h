// Chunk scoring for hybrid selections: an exact score for code-like query terms found in a
// source's label and for quoted ids, BM25 over ASCII words and CJK bigrams, and the cosine of the
// sentence embeddings, normalised and blended 0.7/0.2/0.1 into one total order. Pure functions
// over the caller's data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "internal/retrieval/records.h"

namespace retrieval {

// Long loops over sources and chunks look at their context this often.
inline constexpr std::size_t kCancelEvery = 128;

inline constexpr double kEmbeddingEvidenceThreshold = 0.78;

struct ScoredChunk {
  ::retrieval::Chunk Chunk;
  double ExactScore = 0;
  double LexicalScore = 0;
  double EmbeddingScore = 0;
  double FinalScore = 0;
};

using TermCounts = std::unordered_map<std::string, int>;

struct CorpusStat {
  std::unordered_map<std::string, int> DocFreq;
  double AvgLen = 1;
};

// ASCII words (letters, digits, "-./_#"), lower-cased, and CJK runs as bigrams (a single
// ideograph stands for itself); everything else only separates.
TermCounts LexicalTerms(std::string_view text);

base::Result<CorpusStat> CorpusStats(const base::Context& ctx, const std::vector<Chunk>& chunks);

double BM25(const TermCounts& query, const TermCounts& chunk, const CorpusStat& stat,
            std::size_t chunk_count);

double ExactScore(std::string_view query_text, const TermCounts& query, const Source& source);

// (dot + 1) / 2 of two unit vectors, 0 when either is missing or the lengths differ.
double EmbeddingScore(const std::vector<float>& query, const std::vector<float>& chunk);

// Exact and lexical scores divided by their largest, and the blended final score.
void NormalizeScores(std::vector<ScoredChunk>& chunks);

// The chunks in rank order; fails only when ctx ends.
base::Result<std::vector<ScoredChunk>> RankChunks(const base::Context& ctx,
                                                  std::string_view query_text,
                                                  const std::vector<float>& query_vector,
                                                  const std::vector<Chunk>& chunks,
                                                  const Vectors& vectors);

bool HasRetrievalEvidence(const ScoredChunk& c);

}  // namespace retrieval
