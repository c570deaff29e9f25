// The item catalogue's HTTP face: the quotable item list, the management handler (items, prices,
// bulk saves, the management list and photos) and the classification handler, each behind the
// route patterns declared here. Errors answer in the catalogue's shape
// ({"error":{"status","code"}}). The store is store.h. Handlers are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/json_response.h"
#include "base/http/response.h"
#include "internal/items/store.h"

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

// The quotable item list (kListRoutes), on both route tables.
base::http::Handler NewHandler(std::shared_ptr<Store> store);
// kManagementRoutes. Reads the store's clock once per request.
base::http::Handler NewManagementHandler(std::shared_ptr<Store> store);
// kClassificationRoutes. Reads the store's clock once per request.
base::http::Handler NewClassificationHandler(std::shared_ptr<Store> store);

}  // namespace items
