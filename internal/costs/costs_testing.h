// A fresh database with a user, items made to order, and both costing handlers behind their
// route patterns, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/timeutil/clock.h"
#include "internal/costs/costs.h"
#include "platform/auth/acting_user.h"
#include "tests/database/test_database.h"

namespace costs::testing {

using base::pg::Param;
using base::uuid::Uuid;

// The defaults describe an active, undeleted shipment item usable as material, so a test names
// only the fields that differ.
struct ItemSpec {
  std::string code;
  std::string kind = "SHIPMENT";  // "" for none
  bool can_quote = false;
  bool bom_material = true;
  bool active = true;
  bool deleted = false;
  std::optional<Uuid> id = std::nullopt;  // a new one when unset
};

// A shipment item usable as material, and a quotable parent.
inline ItemSpec MaterialSpec(std::string code) { return ItemSpec{.code = std::move(code)}; }
// Reverses both role flags of the defaults, so the item can be quoted but is no BOM material.
inline ItemSpec ParentSpec(std::string code) {
  return ItemSpec{.code = std::move(code),
                  .kind = "MATERIAL_AND_LABOR",
                  .can_quote = true,
                  .bom_material = false};
}

// Keeps the raw body, so a test can compare exact text; the accessors parse it anew on each call.
struct Answer {
  int status = 0;
  std::string body;
  // The body parsed; null when it is not JSON.
  base::json::Value json() const {
    base::Result<base::json::Value> v = base::json::Parse(body);
    return v ? std::move(*v) : base::json::Value();
  }
  // data.<member> as text, "" when absent.
  std::string Data(std::string_view member) const {
    // The parsed value needs a name of its own: data and m point into it, and the text is copied
    // out before it goes. A body of {"data":{"n":5}} gives "" for "n", since only strings count.
    const base::json::Value v = json();
    const base::json::Value* data = v.Find("data");
    const base::json::Value* m = data ? data->Find(member) : nullptr;
    return m && m->is_string() ? std::string(m->string_value()) : std::string();
  }
};

// Test ok() first: without a database the constructor stops early, so store_ stays null, no route
// is registered and pool(), url() and store() have nothing to refer to.
class Fixture {
 public:
  Fixture()
      : db_(vtest::TestDatabase::Create()),
        clock_(base::Time::FromUnixSeconds(1767225600), std::chrono::seconds(1)) {
    if (!db_) return;
    store_ = std::make_shared<Store>(db_->pool(), clock_.AsClock());
    const base::http::Handler bom = NewHandler(store_);
    const base::http::Handler analysis = NewAnalysisHandler(store_);
    // Handle returns an error, so false means the pattern was accepted; a rejected one fails the
    // test but the remaining patterns are still registered.
    for (std::string_view p : kRoutes) EXPECT_FALSE(mux_.Handle(p, bom));
    for (std::string_view p : kAnalysisRoutes) EXPECT_FALSE(mux_.Handle(p, analysis));
    // Must come before any AddItem, which writes this user as creator and updater of the item.
    user_ = AddUser();
  }
  bool ok() const { return db_ != nullptr; }
  base::pg::Pool& pool() { return db_->pool(); }
  const std::string& url() const { return db_->url(); }
  Store& store() { return *store_; }
  const Uuid& user() const { return user_; }
  const base::Context& ctx() const { return ctx_; }
  base::timeutil::SteppingClock& clock() { return clock_; }

  // The id is part of external_subject, so repeated calls give distinct subjects. Send keeps
  // acting as the constructor's user.
  Uuid AddUser() {
    const Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO local_users (id, external_subject, display_name, local_role, created_at, "
        "updated_at) VALUES ($1, $2, 'Ann', 'ADMIN', now(), now())",
        id, "test:" + id.ToString());
    return id;
  }

  Uuid AddItem(const ItemSpec& spec) {
    const Uuid id = spec.id.value_or(base::uuid::NewV4());
    // The name follows from the code: "A1" is stored as "A1 name". An empty kind becomes null, and
    // $9 sets both deletion columns or, with no ELSE, leaves both null.
    Exec(
        "INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material, "
        "is_floating_price, is_active, created_at, created_by, updated_at, updated_by, "
        "deleted_at, deleted_by) VALUES ($1, $2, $3, $4, $5, $6, false, $7, now(), $8, now(), "
        "$8, CASE WHEN $9 THEN now() END, CASE WHEN $9 THEN $8::uuid END)",
        id, spec.code, spec.code + " name", spec.kind.empty() ? Param() : Param(spec.kind),
        spec.can_quote, spec.bom_material, spec.active, user_, spec.deleted);
    return id;
  }

  template <typename... Ps>
  void Exec(std::string_view sql, const Ps&... params) {
    // A failed assertion returns from this function only, which is why it is void; the caller runs
    // on, and AddItem still returns its id.
    base::Result<std::int64_t> r = db_->pool().Exec(ctx_, sql, params...);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The single text value of a query, "NULL" for a null.
  template <typename... Ps>
  std::string Scalar(std::string_view sql, const Ps&... params) {
    base::Result<base::pg::Row> row = db_->pool().QueryRow(ctx_, sql, params...);
    // A failed query becomes text instead of failing here, so the caller's comparison shows the
    // message.
    if (!row) return "error: " + row.error().Message();
    base::Result<std::optional<std::string>> v = row->Get<std::optional<std::string>>(0);
    return v && *v ? **v : std::string("NULL");
  }

  // A request through the route patterns as the signed-in user (or none), like the route table
  // would deliver it.
  Answer Send(std::string_view method, std::string_view target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}, bool actor = true) {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    // The actor goes straight into the request context, without any sign-in step; with actor false
    // the context is left as it was.
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, user_);
    for (const auto& [name, value] : headers) req.header.Set(name, value);
    base::http::ResponseRecorder rec;
    mux_.ServeHTTP(rec, req);
    return Answer{rec.code(), rec.body()};
  }

 private:
  // Declared first, so it is destroyed last, after the routes and the store that work on its pool.
  std::unique_ptr<vtest::TestDatabase> db_;
  base::timeutil::SteppingClock clock_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Store> store_;
  base::http::ServeMux mux_;
  Uuid user_;
};

// The closing newline belongs to the expected body, and code is inserted without escaping.
inline std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

}  // namespace costs::testing
