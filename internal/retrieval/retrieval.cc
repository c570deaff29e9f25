#include "internal/retrieval/retrieval.h"

#include <utility>

#include "base/uuid/uuid.h"

namespace retrieval {

PostgresIndex::PostgresIndex(base::pg::Pool pool) : pool_(std::move(pool)) {}

std::shared_ptr<PostgresIndex> NewPostgresIndex(base::pg::Pool pool) {
  return std::make_shared<PostgresIndex>(std::move(pool));
}

base::Result<std::shared_ptr<Retriever>> New(std::shared_ptr<PostgresIndex> index,
                                             std::shared_ptr<platform::embedding::Client> embedder,
                                             Options options) {
  if (!embedder)
    return base::Fail(
        base::WithMessage(ErrInvalidInput, "invalid retrieval input: missing embedder"));
  if (!base::uuid::Parse(options.job_id)) {
    return base::Fail(base::WithMessage(ErrInvalidInput, "invalid retrieval input: job id"));
  }
  if (options.model_id.empty() || options.model_revision.empty()) {
    return base::Fail(
        base::WithMessage(ErrInvalidInput, "invalid retrieval input: missing embedding model"));
  }
  if (options.dimension == 0) options.dimension = kDefaultDimension;
  if (options.chunk_size == 0) options.chunk_size = kDefaultChunkSize;
  if (!options.clock) options.clock = base::timeutil::SystemClock();
  std::shared_ptr<Retriever> r(new Retriever());
  r->index_ = std::move(index);
  r->embedder_ = std::move(embedder);
  r->options_ = std::move(options);
  return r;
}

}  // namespace retrieval
