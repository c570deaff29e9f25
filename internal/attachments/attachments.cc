/*
 * Builds the attachment store from a pool, a cleaned directory and a clock, and answers the
 * attachment routes with not-implemented responses that do not touch the store.
 */
#include "internal/attachments/attachments.h"

#include <utility>

#include "base/fsutil/path.h"
#include "platform/standin/standin.h"

namespace attachments {
// An empty clock is replaced once here, so code using clock_ need not test it.
Store::Store(base::pg::Pool pool, std::string directory, base::Clock clock)
    : pool_(std::move(pool)),
      directory_(std::move(directory)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

std::shared_ptr<Store> NewStore(base::pg::Pool pool, std::string_view directory,
                                base::Clock clock) {
  return std::make_shared<Store>(std::move(pool), base::fsutil::CleanPath(directory),
                                 std::move(clock));
}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(
      kRoutes, {.uuid_path_values = {"versionId", "attachmentId", "attachmentVersionId"}});
}

}  // namespace attachments
