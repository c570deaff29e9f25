/*
 * Builds the answer candidate store from a pool and a clock, both taken by value and moved in, and
 * a handler over kAnswerCandidateRoutes.
 */
#include "internal/lineinquirysync/lineinquirysync.h"

#include <span>
#include <string_view>
#include <utility>

#include "platform/standin/standin.h"

namespace lineinquirysync {

AnswerCandidateStore::AnswerCandidateStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewAnswerCandidateHandler(std::shared_ptr<AnswerCandidateStore>) {
  return platform::standin::NotImplementedRoutes(kAnswerCandidateRoutes);
}

}  // namespace lineinquirysync
