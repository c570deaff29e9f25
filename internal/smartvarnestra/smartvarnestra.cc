#include "internal/smartvarnestra/smartvarnestra.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace smartvarnestra {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>,
                               std::shared_ptr<quoteaccess::CurrentUserReader>) {
  return platform::auth::NotImplementedRoutes({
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
  });
}

}  // namespace smartvarnestra
