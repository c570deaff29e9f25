// The records shared by the retriever, its chunk scoring and its vector index: the embedding
// model's identity, the citable source, the chunk and its key, the chunk with its vector, the two
// interfaces through which the retriever reaches the embedding client and the index, tenant keys,
// the vector check and the package's errors.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "platform/embedding/embedding.h"

namespace retrieval {

inline const base::Error ErrInvalidInput = base::Sentinel("invalid retrieval input");
inline const base::Error ErrEmbeddingIndex = base::Sentinel("embedding index unavailable");
inline const base::Error ErrEmbeddingVector = base::Sentinel("invalid embedding vector");
inline const base::Error ErrEmbeddingDimension = base::Sentinel("invalid embedding dimension");

// "kind: detail", still recognised as kind.
base::Error Wrapped(const base::Error& kind, std::string_view detail);

inline constexpr std::string_view kTenantUnbound = "unbound";
inline constexpr std::string_view kTenantCompanyPrefix = "company:";

struct Model {
  std::string ID;
  std::string Revision;
  int Dimension = 0;
};

using SourceKind = std::string;  // "ITEM_REFERENCE" or "ARTICLE_PARAGRAPH"

struct Source {
  std::string CitationID;
  SourceKind Kind;
  std::string SourceID;
  std::int64_t SourceRevision = 0;
  std::string Label;
  std::string Text;
  base::timeutil::Time PublishedAt;  // the epoch stands for unset
  std::vector<std::string> AccessLabels = {};
  std::string Hash = {};
};

struct ChunkKey {
  std::string CitationID;
  int Index = 0;
  friend auto operator<=>(const ChunkKey&, const ChunkKey&) = default;
};

struct Chunk {
  ChunkKey Key;
  ::retrieval::Source Source;
  std::string Text;    // the chunk's own slice of the source text, untrimmed
  std::string Search;  // label, LF and the slice, trimmed: what is embedded and scored
  std::string Hash;    // the source's hash
  int RuneCount = 0;
};

struct ChunkVector {
  ::retrieval::Chunk Chunk;
  std::vector<float> Vector;
};

using Vectors = std::map<ChunkKey, std::vector<float>>;

// The embedding client, which the retriever calls with mode "query" or "passage".
using Embedder = platform::embedding::Client;

class EmbeddingIndex {
 public:
  virtual ~EmbeddingIndex() = default;
  // Removes the tenant's stored vectors that the selection no longer uses.
  virtual base::Error DeleteStale(const base::Context& ctx, const std::string& tenant,
                                  const std::vector<ChunkKey>& active, const Model& model) = 0;
  // Only vectors whose stored source hash equals the chunk's current hash.
  virtual base::Result<Vectors> Load(const base::Context& ctx, const std::string& tenant,
                                     const std::vector<Chunk>& chunks, const Model& model) = 0;
  // Replaces what is stored under the same key and model.
  virtual base::Error Upsert(const base::Context& ctx, const std::string& tenant,
                             const std::vector<ChunkVector>& vectors, const Model& model,
                             base::timeutil::Time indexed_at) = 0;
};

// "unbound", or "company:" and a non-nil uuid in any common spelling, which comes back in
// canonical lower-case text; else ErrInvalidInput "…: tenant key".
base::Result<std::string> CanonicalTenantKey(std::string_view key);

// A copy of vector when it has dimension components (ErrEmbeddingDimension), all finite and of
// unit length within 0.01 (ErrEmbeddingVector).
base::Result<std::vector<float>> ValidateVector(const std::vector<float>& vector, int dimension);
// The same check without the copy.
base::Error CheckVector(std::span<const float> vector, int dimension);

}  // namespace retrieval
