// Attachments of quote versions: immutable files under the attachment directory, addressed by
// storage key, with their metadata in the database. A stand-in for now: the handler answers 401,
// 405, 400 for a malformed identifier and otherwise 501.
//
// The Store is safe for concurrent use: it holds only the pool, the folder name and the clock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace attachments {

// The routes this family answers; the loopback route table registers the same list.
inline constexpr std::string_view kRoutes[] = {
    "GET /api/v1/quote-versions/{versionId}/attachments",
    "POST /api/v1/quote-versions/{versionId}/attachments",
    "POST /api/v1/quote-versions/{versionId}/attachments/{attachmentId}/versions",
    "GET /api/v1/quote-versions/{versionId}/attachment-candidates",
    "POST /api/v1/quote-versions/{versionId}/attachment-links",
    "POST /api/v1/quote-versions/{versionId}/attachment-copies",
    "GET /api/v1/attachment-versions/{attachmentVersionId}/content",
};

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class Store {
 public:
  Store(base::pg::Pool pool, std::string directory, base::Clock clock);
  // The attachment directory, cleaned ("data/./attachments/" reads "data/attachments").
  const std::string& directory() const { return directory_; }

 private:
  base::pg::Pool pool_;
  std::string directory_;
  base::Clock clock_;
};

// Cannot fail; the start-up creates the directory afterwards. An empty clock means the system
// clock.
std::shared_ptr<Store> NewStore(base::pg::Pool pool, std::string_view directory,
                                base::Clock clock = {});

base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace attachments
