// The quotable item list of the quote editor.
#include <string>
#include <utility>

#include "internal/items/items.h"
#include "internal/items/respond.h"
#include "platform/auth/acting_user.h"

namespace items {

base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  return [store = std::move(store)](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::ActingUserID(req)) {
      return writeManagementError(w, 401, "UNAUTHENTICATED");
    }
    ListWriter list(w);
    const base::Error err =
        store->List(req.ctx, QueryValue(req.raw_query, "search"), [&](const Item& item) {
          return list.Add([&](base::json::Writer& out) { PutItem(out, item); });
        });
    if (err) return list.Fail(err);
    list.Finish();
  };
}

}  // namespace items
