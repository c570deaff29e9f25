// Retrieval of published company knowledge for AI answers: exact, lexical and embedding scores
// over stored chunk embeddings. A stand-in for now: New checks its settings as the real
// retriever will and keeps them; selecting sources answers platform::standin::kNotImplemented.
// The index and the retriever are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/embedding/embedding.h"

namespace retrieval {

inline const base::Error ErrInvalidInput = base::Sentinel("invalid retrieval input");

inline constexpr int kDefaultDimension = 512;
inline constexpr int kDefaultChunkSize = 1800;

// The embedding index over the stored chunk embeddings.
class PostgresIndex {
 public:
  explicit PostgresIndex(base::pg::Pool pool);

 private:
  base::pg::Pool pool_;
};

std::shared_ptr<PostgresIndex> NewPostgresIndex(base::pg::Pool pool);

struct Options {
  std::string model_id;
  std::string model_revision;
  int dimension = 0;        // 0: kDefaultDimension
  base::Clock clock = {};   // empty: the system clock
  std::string job_id = {};  // a UUID
  int chunk_size = 0;       // 0: kDefaultChunkSize
};

class Retriever {
 public:
  const Options& options() const { return options_; }

 private:
  friend base::Result<std::shared_ptr<Retriever>> New(std::shared_ptr<PostgresIndex>,
                                                      std::shared_ptr<platform::embedding::Client>,
                                                      Options);
  Retriever() = default;
  std::shared_ptr<PostgresIndex> index_;
  std::shared_ptr<platform::embedding::Client> embedder_;
  Options options_;
};

// Fails with ErrInvalidInput: "…: missing embedder", "…: job id" (not a UUID) or "…: missing
// embedding model" (empty identifier or revision).
base::Result<std::shared_ptr<Retriever>> New(std::shared_ptr<PostgresIndex> index,
                                             std::shared_ptr<platform::embedding::Client> embedder,
                                             Options options);

}  // namespace retrieval
