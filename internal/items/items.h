// The item catalogue's HTTP face: the quotable item list, the management handler (items, prices,
// bulk saves, the management list and photos) and the classification handler, each behind the
// route patterns declared here. Errors answer in the catalogue's shape
// ({"error":{"status","code"}}). The store is store.h. Handlers are safe for concurrent use.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/http/json_response.h"
#include "base/http/response.h"
#include "internal/items/store.h"

namespace items {

// The patterns of each handler below, from the route table beside it.
extern const std::span<const std::string_view> kListRoutes;
extern const std::span<const std::string_view> kManagementRoutes;
extern const std::span<const std::string_view> kClassificationRoutes;

inline constexpr base::http::ErrorShape kErrorShape = {.status = true};

// The quotable item list (kListRoutes), on both route tables.
base::http::Handler NewHandler(std::shared_ptr<Store> store);
// kManagementRoutes. Reads the store's clock once per request.
base::http::Handler NewManagementHandler(std::shared_ptr<Store> store);
// kClassificationRoutes. Reads the store's clock once per request.
base::http::Handler NewClassificationHandler(std::shared_ptr<Store> store);

}  // namespace items
