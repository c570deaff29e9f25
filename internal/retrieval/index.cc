/*
 * Keeps embedding vectors in PostgreSQL and converts them between floats and stored bytes. Each
 * operation of PostgresIndex first checks that it has a pool, then the tenant and model, and only
 * then sends a single statement. Upsert encodes vectors and writes them with the hash of their
 * source; Load returns only rows whose hash still matches the caller's chunks; DeleteStale removes
 * rows outside the active keys or the given model. The vector check runs both before writing and
 * after reading.
 */
#include "internal/retrieval/index.h"

#include <cmath>
#include <cstring>
#include <map>

#include "base/unicode/unicode.h"

namespace retrieval {

namespace {

using base::pg::Param;
using TextArray = std::vector<std::optional<std::string>>;

// Uses CanonicalTenantKey only for its verdict: the statements bind the tenant string as the
// caller passed it. An ID or revision made of white space alone counts as empty.
base::Error ValidateIndexInput(const std::string& tenant, const Model& model) {
  if (!CanonicalTenantKey(tenant)) return Wrapped(ErrInvalidInput, "tenant key");
  if (base::unicode::TrimSpace(model.ID).empty() ||
      base::unicode::TrimSpace(model.Revision).empty() || model.Dimension <= 0) {
    return Wrapped(ErrInvalidInput, "model");
  }
  return {};
}

// Builds PostgreSQL's hex input form for bytea, so a vector can travel as an element of a text
// array that the statement casts to bytea[]. The bytes 9a 3f become \x9a3f.
std::string HexBytea(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

std::shared_ptr<PostgresIndex> NewPostgresIndex(base::pg::Pool pool) {
  return std::make_shared<PostgresIndex>(std::move(pool));
}

base::Result<std::vector<std::uint8_t>> EncodeVector(const std::vector<float>& vector,
                                                     int dimension) {
  // A wrong size or a vector not of unit length is refused here, before any bytes exist.
  auto checked = ValidateVector(vector, dimension);
  if (!checked) return base::Fail(checked.error());
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &vector[i], 4);
    // Shifting the bit pattern puts the lowest byte first whatever the byte order of the host:
    // 0.6f is 0x3F19999A and is stored as 9a 99 19 3f.
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

base::Result<std::vector<float>> DecodeVector(std::span<const std::uint8_t> bytes, int dimension) {
  // The sign test comes first because a negative dimension cast to size_t would turn into a huge
  // number. The product is computed in size_t, not int; dimension 512 needs exactly 2048 bytes.
  if (dimension <= 0 || bytes.size() != std::size_t{4} * static_cast<std::size_t>(dimension)) {
    return base::Fail(ErrEmbeddingDimension);
  }
  std::vector<float> out(static_cast<std::size_t>(dimension));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each byte is widened to an unsigned 32-bit value before the shift; left as a promoted int, a
    // high byte of 0x80 or more would be shifted into the sign bit.
    const std::uint32_t bits = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                               std::uint32_t{bytes[4 * i + 2]} << 16 |
                               std::uint32_t{bytes[4 * i + 3]} << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  // Every stored vector passes here on each selection: checked in place, not copied.
  if (CheckVector(out, dimension)) return base::Fail(ErrEmbeddingVector);
  return out;
}

base::Error PostgresIndex::DeleteStale(const base::Context& ctx, const std::string& tenant,
                                       const std::vector<ChunkKey>& active, const Model& model) {
  if (!pool_) return ErrEmbeddingIndex;
  if (base::Error err = ValidateIndexInput(tenant, model)) return err;
  // No active chunk means that every row of the tenant goes, whatever its model. The general
  // statement below would select the same rows, since NOT EXISTS over an empty list is true.
  if (active.empty()) {
    auto r = pool_->Exec(ctx, "DELETE FROM smart_varnestra_source_embeddings WHERE tenant_key = $1",
                         tenant);
    return r ? base::Error() : r.error();
  }
  // Parallel arrays: entry i of both describes active[i]. The indexes travel as text and are cast
  // to integer[] in the statement.
  TextArray citations, indexes;
  citations.reserve(active.size());
  indexes.reserve(active.size());
  for (const auto& k : active) {
    citations.emplace_back(k.CitationID);
    indexes.emplace_back(std::to_string(k.Index));
  }
  // A row is deleted when any model field differs, even if its chunk is active, or when its key is
  // not listed. Unnesting both arrays together pairs them by position: with (a,1) and (b,0)
  // active, a row (a,0) goes although both values occur somewhere in the lists.
  auto r = pool_->Exec(ctx,
                       "DELETE FROM smart_varnestra_source_embeddings e "
                       "WHERE e.tenant_key = $1 AND ("
                       "e.embedding_model_id <> $2 OR e.embedding_model_revision <> $3 OR "
                       "e.embedding_dimension <> $4 OR NOT EXISTS ("
                       "SELECT 1 FROM unnest($5::text[], $6::integer[]) AS a(citation_id, "
                       "chunk_index) WHERE a.citation_id = e.citation_id AND a.chunk_index = "
                       "e.chunk_index))",
                       tenant, model.ID, model.Revision, model.Dimension, Param::Array(citations),
                       Param::Array(indexes));
  return r ? base::Error() : r.error();
}

base::Result<Vectors> PostgresIndex::Load(const base::Context& ctx, const std::string& tenant,
                                          const std::vector<Chunk>& chunks, const Model& model) {
  if (!pool_) return base::Fail(ErrEmbeddingIndex);
  if (base::Error err = ValidateIndexInput(tenant, model)) return base::Fail(err);
  // Holds pointers to the hashes inside chunks, which the caller keeps alive during the call. If a
  // key occurs twice, the later chunk's hash counts.
  std::map<ChunkKey, const std::string*> current;
  for (const auto& c : chunks) current[c.Key] = &c.Hash;
  // The statement narrows by tenant and model only, so rows of chunks the caller did not ask for
  // come back too and are dropped in the loop.
  auto rows = pool_->Query(ctx,
                           "SELECT citation_id, chunk_index, source_hash, embedding_vector "
                           "FROM smart_varnestra_source_embeddings WHERE tenant_key = $1 AND "
                           "embedding_model_id = $2 AND embedding_model_revision = $3 AND "
                           "embedding_dimension = $4",
                           tenant, model.ID, model.Revision, model.Dimension);
  if (!rows) return base::Fail(rows.error());
  Vectors out;
  for (const auto& row : *rows) {
    auto citation = row.Get<std::string>(0);
    auto index = row.Get<std::int32_t>(1);
    auto hash = row.Get<std::string>(2);
    if (!citation) return base::Fail(citation.error());
    if (!index) return base::Fail(index.error());
    if (!hash) return base::Fail(hash.error());
    ChunkKey key{*citation, *index};
    auto at = current.find(key);
    // Skipping comes before the vector is read: a row whose source has changed cannot fail the
    // load, even when its bytes are damaged.
    if (at == current.end() || *at->second != *hash) continue;
    auto bytes = row.Get<base::pg::Bytes>(3);
    if (!bytes) return base::Fail(bytes.error());
    auto vector = DecodeVector(*bytes, model.Dimension);
    // One undecodable vector among the current rows fails the whole load; no partial result is
    // returned.
    if (!vector) return base::Fail(vector.error());
    out.emplace(std::move(key), std::move(*vector));
  }
  return out;
}

// Inserts new keys and overwrites hash, vector and time of existing ones. A key must occur only
// once per batch, because PostgreSQL rejects an ON CONFLICT DO UPDATE that would touch the same
// row twice.
base::Error PostgresIndex::Upsert(const base::Context& ctx, const std::string& tenant,
                                  const std::vector<ChunkVector>& vectors, const Model& model,
                                  base::timeutil::Time indexed_at) {
  if (!pool_) return ErrEmbeddingIndex;
  if (base::Error err = ValidateIndexInput(tenant, model)) return err;
  // Stands after the validation, so a bad tenant or model is reported even for an empty batch.
  if (vectors.empty()) return {};
  TextArray citations, indexes, hashes, bytes;
  for (const auto& v : vectors) {
    // Every vector is encoded before the statement is sent, so one invalid vector means that
    // nothing of the batch is written.
    auto encoded = EncodeVector(v.Vector, model.Dimension);
    if (!encoded) return encoded.error();
    citations.emplace_back(v.Chunk.Key.CitationID);
    indexes.emplace_back(std::to_string(v.Chunk.Key.Index));
    hashes.emplace_back(v.Chunk.Hash);
    bytes.emplace_back(HexBytea(*encoded));
  }
  // One statement for the whole batch: it is applied as a unit in one round trip.
  auto r = pool_->Exec(
      ctx,
      "INSERT INTO smart_varnestra_source_embeddings (tenant_key, citation_id, chunk_index, "
      "source_hash, embedding_model_id, embedding_model_revision, embedding_dimension, "
      "embedding_vector, indexed_at) "
      "SELECT $1, a.citation_id, a.chunk_index, a.source_hash, $2, $3, $4, a.embedding_vector, $5 "
      "FROM unnest($6::text[], $7::integer[], $8::text[], $9::bytea[]) "
      "AS a(citation_id, chunk_index, source_hash, embedding_vector) "
      "ON CONFLICT (tenant_key, citation_id, chunk_index, embedding_model_id, "
      "embedding_model_revision, embedding_dimension) DO UPDATE SET "
      "source_hash = EXCLUDED.source_hash, embedding_vector = EXCLUDED.embedding_vector, "
      "indexed_at = EXCLUDED.indexed_at",
      tenant, model.ID, model.Revision, model.Dimension,
      Param::Timestamptz(indexed_at.UnixMicros()), Param::Array(citations), Param::Array(indexes),
      Param::Array(hashes), Param::Array(bytes));
  return r ? base::Error() : r.error();
}

}  // namespace retrieval
