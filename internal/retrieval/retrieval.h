// Retrieval of published company knowledge for AI answers. A small knowledge base is handed over
// whole ("FULL_CONTEXT"); a larger one is cut into chunks, scored by exact, lexical and embedding
// scores and merged back into at most 8 sources of at most 16000 code points ("HYBRID_RETRIEVAL",
// or "INDEXED_HYBRID_RETRIEVAL" above 1000 item references). Chunk vectors are kept in the index
// across calls, so only new or changed chunks are embedded again. The selection is returned as a
// sealed retrieval snapshot.
//
// The retriever never changes after New; Select may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/retrieval/index.h"
#include "internal/retrieval/records.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "llmharness/llmharness.h"

namespace retrieval {

inline constexpr int kDefaultDimension = 512;
inline constexpr int kDefaultChunkSize = 1800;
inline constexpr int kFullContextRuneBudget = 40000;
inline constexpr int kFullContextItemLimit = 50;
inline constexpr int kIndexedItemThreshold = 1000;
inline constexpr int kHybridMaxSources = 8;
inline constexpr int kHybridTextRuneBudget = 16000;
inline constexpr int kPassageBatch = 64;

inline constexpr std::string_view kModeFullContext = "FULL_CONTEXT";
inline constexpr std::string_view kModeHybrid = "HYBRID_RETRIEVAL";
inline constexpr std::string_view kModeIndexedHybrid = "INDEXED_HYBRID_RETRIEVAL";

struct Options {
  std::string model_id;
  std::string model_revision;
  int dimension = 0;        // 0 or below: kDefaultDimension
  base::Clock clock = {};   // empty: the system clock
  std::string job_id = {};  // a UUID
  int chunk_size = 0;       // code points per chunk; 0 or below: kDefaultChunkSize
};

struct Result {
  std::string Mode;
  int ItemCount = 0;
  int SourceCount = 0;
  int FullContextRunes = 0;
  std::string QueryText;
  llmharness::RetrievalSnapshot Snapshot;
};

class Retriever {
 public:
  // tenant is "unbound" or "company:<organisation id>" and must match the context.
  base::Result<Result> Select(const base::Context& ctx, std::string_view tenant,
                              const llmharness::QueryIntent& intent,
                              const smartvarnestra::AIContext& context) const;

  const Options& options() const { return options_; }
  const Model& model() const { return model_; }

 private:
  friend base::Result<std::shared_ptr<Retriever>> New(std::shared_ptr<EmbeddingIndex>,
                                                      std::shared_ptr<Embedder>, Options);
  Retriever() = default;

  base::Result<std::vector<llmharness::RetrievalSource>> Hybrid(
      const base::Context& ctx, const std::string& tenant, const std::vector<Source>& sources,
      const std::string& query_text) const;
  base::Result<Vectors> EnsureVectors(const base::Context& ctx, const std::string& tenant,
                                      const std::vector<Chunk>& chunks) const;

  std::shared_ptr<EmbeddingIndex> index_;
  std::shared_ptr<Embedder> embedder_;
  Options options_;
  Model model_;
};

// Fails with ErrInvalidInput: "…: missing embedder", "…: job id" (not a UUID once trimmed) or
// "…: missing embedding model" (blank identifier or revision). The index may be absent; then only
// "FULL_CONTEXT" selections succeed.
base::Result<std::shared_ptr<Retriever>> New(std::shared_ptr<EmbeddingIndex> index,
                                             std::shared_ptr<Embedder> embedder, Options options);

// The context's item references and article paragraphs as checked sources in citation-id order.
base::Result<std::vector<Source>> SourcesFromAIContext(const smartvarnestra::AIContext& context,
                                                       std::string_view tenant);

// Need, sorted explicit terms and key=canonical-JSON constraints, one per line.
base::Result<std::string> QueryText(const llmharness::QueryIntent& intent);

}  // namespace retrieval
