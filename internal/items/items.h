// The item catalogue: items with prices, photos and classifications, the management handler, the
// classification handler and the quotable item list. A stand-in for now: the handlers answer
// 401, 405 and otherwise 501 in the catalogue's error shape ({"error":{"status","code"}}).
#pragma once

#include <memory>
#include <string_view>

#include "base/http/json_response.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace items {

// The quotable item list.
inline constexpr std::string_view kListRoutes[] = {"GET /api/v1/items"};
inline constexpr std::string_view kManagementRoutes[] = {
    "POST /api/v1/items",
    "POST /api/v1/items/bulk",
    "PATCH /api/v1/items/{itemId}",
    "DELETE /api/v1/items/{itemId}",
    "POST /api/v1/items/{itemId}/restore",
    "POST /api/v1/items/{itemId}/prices",
    "GET /api/v1/items/{itemId}/photos",
    "PUT /api/v1/items/{itemId}/photos/{slot}",
    "DELETE /api/v1/items/{itemId}/photos/{slot}",
    "GET /api/v1/item-prices",
    "PATCH /api/v1/item-prices/{priceId}",
    "GET /api/v1/item-prices/{priceId}/changes",
};
inline constexpr std::string_view kClassificationRoutes[] = {
    "GET /api/v1/classification-trees",
    "POST /api/v1/classification-trees",
    "POST /api/v1/classification-trees/{treeId}/nodes",
    "PATCH /api/v1/classification-nodes/{nodeId}",
};

inline constexpr base::http::ErrorShape kErrorShape = {.status = true};

// Items and prices in the database. Safe for concurrent use: every call works through the pool.
class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// The quotable item list (kListRoutes).
base::http::Handler NewHandler(std::shared_ptr<Store> store);
// kManagementRoutes.
base::http::Handler NewManagementHandler(std::shared_ptr<Store> store);
// kClassificationRoutes.
base::http::Handler NewClassificationHandler(std::shared_ptr<Store> store);

}  // namespace items
