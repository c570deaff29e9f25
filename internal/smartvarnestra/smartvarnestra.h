// Company knowledge for AI answers: item reference texts and knowledge articles, their
// publication, and the AI context. A stand-in for now: the handler answers 401, 405, 404 for a
// path outside its family and otherwise 501.
//
// The Store is safe for concurrent use: it holds only the pool and the clock.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace smartvarnestra {

// The routes this family answers; the loopback route table registers the same list.
inline constexpr std::string_view kRoutes[] = {
    "GET /api/v1/smart-varnestra/ai-context",
    "GET /api/v1/smart-varnestra/item-references/{itemId}",
    "PUT /api/v1/smart-varnestra/item-references/{itemId}",
    "DELETE /api/v1/smart-varnestra/item-references/{itemId}",
    "POST /api/v1/smart-varnestra/item-references/{itemId}/publish",
    "POST /api/v1/smart-varnestra/item-references/{itemId}/unpublish",
    "GET /api/v1/smart-varnestra/knowledge-articles",
    "POST /api/v1/smart-varnestra/knowledge-articles",
    "GET /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "PATCH /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "DELETE /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/publish",
    "POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/unpublish",
};

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// Loopback side only.
base::http::Handler NewHandler(std::shared_ptr<Store> store,
                               std::shared_ptr<quoteaccess::CurrentUserReader> users);

}  // namespace smartvarnestra
