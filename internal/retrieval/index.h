// The embedding vectors of knowledge chunks, kept in smart_varnestra_source_embeddings per tenant
// and per embedding model, so that a hybrid selection embeds only chunks that are new or whose
// source changed. Vectors are stored as dimension × 4 bytes of little-endian float32, no header.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/pg/pool.h"
#include "internal/retrieval/records.h"

namespace retrieval {

class PostgresIndex final : public EmbeddingIndex {
 public:
  PostgresIndex() = default;  // without pool: every operation fails with ErrEmbeddingIndex
  explicit PostgresIndex(base::pg::Pool pool) : pool_(std::move(pool)) {}

  base::Error DeleteStale(const base::Context& ctx, const std::string& tenant,
                          const std::vector<ChunkKey>& active, const Model& model) override;
  base::Result<Vectors> Load(const base::Context& ctx, const std::string& tenant,
                             const std::vector<Chunk>& chunks, const Model& model) override;
  base::Error Upsert(const base::Context& ctx, const std::string& tenant,
                     const std::vector<ChunkVector>& vectors, const Model& model,
                     base::timeutil::Time indexed_at) override;

 private:
  std::optional<base::pg::Pool> pool_;
};

std::shared_ptr<PostgresIndex> NewPostgresIndex(base::pg::Pool pool);

// The vector check first (ValidateVector), then the stored bytes.
base::Result<std::vector<std::uint8_t>> EncodeVector(const std::vector<float>& vector,
                                                     int dimension);
// ErrEmbeddingDimension for a dimension of 0 or below or another byte count; ErrEmbeddingVector
// for a component that is not finite or a vector not of unit length.
base::Result<std::vector<float>> DecodeVector(std::span<const std::uint8_t> bytes, int dimension);

}  // namespace retrieval
