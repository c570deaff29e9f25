// The quotable item list of the quote editor.
#include <string>
#include <utility>

#include "base/http/route_table.h"
#include "internal/items/items.h"
#include "internal/items/respond.h"
#include "platform/auth/acting_user.h"

namespace items {

namespace {

// Writes rows as the store yields them instead of collecting them first. The response ends in
// exactly one of two ways: Fail with the store's error, or Finish.
void ListItems(base::http::ResponseWriter& w, base::http::Request& req, Store& store) {
  ListWriter list(w);
  const base::Error err =
      store.List(req.ctx, QueryValue(req.raw_query, "search"), [&](const Item& item) {
        // A write error goes back to the store as the sink's result.
        return list.Add([&](base::json::Writer& out) { PutItem(out, item); });
      });
  if (err) return list.Fail(err);
  list.Finish();
}

using ListServe = void (*)(base::http::ResponseWriter&, base::http::Request&, Store&);

// Gives a wrong method the same kind of error body as the 401 in NewHandler.
void writeListMethodNotAllowed(base::http::ResponseWriter& w) {
  writeManagementError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET pattern, lists too.
constexpr auto kListTable = base::http::MakeRouteTable<ListServe>(
    {{"GET /api/v1/items", &ListItems}},
    base::http::UnroutedAnswer<&writeListMethodNotAllowed>(true));

}  // namespace

// Taken from the table that also dispatches, so the published patterns and the served ones cannot
// drift apart.
const std::span<const std::string_view> kListRoutes = kListTable.Patterns();

// The handler shares ownership of the store, keeping it alive as long as the handler exists. The
// user check comes before the route lookup, so a request without a user gets 401 whatever its
// method.
base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  return [store = std::move(store)](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::ActingUserID(req)) {
      return writeManagementError(w, 401, "UNAUTHENTICATED");
    }
    if (const ListServe* serve = kListTable.Find(w, req)) (*serve)(w, req, *store);
  };
}

}  // namespace items
