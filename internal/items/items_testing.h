// Test support: a fresh database with an item store on a stepping clock, an acting user, and
// short ways to make the rows the tests start from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/items/store.h"
#include "tests/database/test_database.h"

namespace items::testing {

// Turns a result into a plain error: a result that holds a value gives the default error, which
// tests as false and which ErrorText prints as "ok".
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
inline std::string ErrorText(const base::Error& err) { return err ? err.Message() : "ok"; }

// The amount comes before the basis here so that the basis can default, while PriceInput takes
// unit, basis, amount. Price("m", "10") therefore becomes {"m", kTaxExclusive, "10"}.
inline PriceInput Price(std::string unit, std::string amount,
                        std::string basis = std::string(kTaxExclusive)) {
  return {std::move(unit), std::move(basis), std::move(amount)};
}

// A quotable SHIPMENT item with one price per unit given (at 10 each).
inline CreateItemInput Quotable(std::string code, std::string name,
                                const std::vector<std::string>& units = {"m"}) {
  CreateItemInput in{
      .code = std::move(code), .name = std::move(name), .item_kind = "SHIPMENT", .can_quote = true};
  // An empty unit list gives an item without prices, which the quotable list leaves out because it
  // joins on an active price.
  for (const std::string& u : units) in.initial_prices.push_back(Price(u, "10"));
  return in;
}

// Owns the database, the store built on its pool and the user that the helpers act as. Check ok()
// before using the accessors or helpers: without a database, db_ and store_ are null and are still
// dereferenced. The helpers report failures through EXPECT, which lets the test run on, so they
// also return a fallback value.
class ItemsDatabase {
 public:
  static constexpr int kHistoryReads = 2;

  explicit ItemsDatabase(base::pg::PoolOptions options = {})
      : clock_(base::Time::FromUnixSeconds(1'800'000'000), std::chrono::seconds(1)) {
    db_ = vtest::TestDatabase::Create(options);
    // Leaves store_ null and actor_ at its default; ok() then returns false.
    if (!db_) return;
    store_ =
        std::make_shared<Store>(db_->pool(), db_->pool().Share(kHistoryReads), clock_.AsClock());
    // AddUser needs the pool and ctx_. Both are ready, since ctx_ gets its initializer before the
    // constructor body runs.
    actor_ = AddUser("Tester");
  }
  bool ok() const { return db_ != nullptr; }

  base::pg::Pool& pool() { return db_->pool(); }
  Store& store() { return *store_; }
  const std::shared_ptr<Store>& shared_store() const { return store_; }
  base::timeutil::SteppingClock& clock() { return clock_; }
  const base::uuid::Uuid& actor() const { return actor_; }
  const base::Context& ctx() const { return ctx_; }
  base::Time Now() { return clock_.Now(); }

  // The subject is made from the new id, so two users may share a display name. The row's times
  // come from the database's now(), not from the stepping clock.
  base::uuid::Uuid AddUser(const std::string& name) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    const auto inserted = pool().Exec(
        ctx_,
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active,"
        " created_at, updated_at) VALUES ($1, $2, $3, 'ADMIN', true, now(), now())",
        id, "test:" + id.ToString(), name);
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }

  // Creates the item as actor_ at the clock's time. A failed create marks the test as failed and
  // returns a default id.
  base::uuid::Uuid Create(const CreateItemInput& in) {
    base::Result<base::uuid::Uuid> id = store().CreateItem(ctx_, actor_, in, Now());
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(base::uuid::Uuid());
  }

  // The first column of the first row as text ("" for none, "NULL" for null).
  template <typename... Ps>
  std::string Text(std::string_view sql, const Ps&... params) {
    // A failed query also returns "", after marking the test as failed. "?" means that the first
    // column could not be read as a string, so cast ids and numbers with ::text in the SQL.
    base::Result<base::pg::Rows> rows = pool().Query(ctx_, sql, params...);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->empty()) return "";
    if ((*rows)[0].IsNull(std::size_t{0})) return "NULL";
    return (*rows)[0].Get<std::string>(0).value_or("?");
  }

  // The item's stored version.
  base::Time Version(const base::uuid::Uuid& item) {
    // Read in microseconds, the resolution PostgreSQL keeps, so that the value can be compared
    // with a stored version without rounding. A missing row gives Unix time 0.
    auto row = pool().QueryRow(ctx_, "SELECT updated_at FROM items WHERE id = $1", item);
    EXPECT_TRUE(row);
    return base::Time::FromUnixMicros(row ? row->Get<base::pg::UnixMicros>(0)->value : 0);
  }
  // A price carries its own version in price_updated_at, apart from the item's updated_at.
  base::Time PriceVersion(const base::uuid::Uuid& price) {
    auto row = pool().QueryRow(
        ctx_, "SELECT price_updated_at FROM item_price_entries WHERE id = $1", price);
    EXPECT_TRUE(row);
    return base::Time::FromUnixMicros(row ? row->Get<base::pg::UnixMicros>(0)->value : 0);
  }
  // The item must have a price whose unit is spelled exactly like this, because the parsed id is
  // dereferenced without a check. Deleted entries are not filtered out.
  base::uuid::Uuid PriceOf(const base::uuid::Uuid& item, const std::string& unit) {
    return *base::uuid::Parse(Text(
        "SELECT id::text FROM item_price_entries WHERE item_id = $1 AND unit = $2", item, unit));
  }

  // The code also makes the name: "A" gives a tree called "Tree A". Trees are primary unless the
  // caller says otherwise.
  base::uuid::Uuid Tree(const std::string& code, bool primary = true) {
    auto id = store().CreateClassificationTree(ctx_, actor_, code, "Tree " + code, primary, Now());
    EXPECT_TRUE(id) << ErrorText(ErrorOf(id));
    return id.value_or(base::uuid::Uuid());
  }
  base::uuid::Uuid Node(const base::uuid::Uuid& tree, const std::string& name,
                        std::optional<base::uuid::Uuid> parent = std::nullopt, int order = 0) {
    auto id = store().CreateClassificationNode(ctx_, actor_, tree, parent, "", name, order, Now());
    EXPECT_TRUE(id) << ErrorText(ErrorOf(id));
    return id.value_or(base::uuid::Uuid());
  }

  // Collects the streamed rows by copying them. An item with two undeleted prices appears twice,
  // once per price. If the stream fails, the rows received so far are still returned.
  std::vector<ManagementRow> Management(std::string_view search = "",
                                        bool include_deleted = false) {
    std::vector<ManagementRow> rows;
    const base::Error err =
        store().ListManagement(ctx_, search, include_deleted, [&](const ManagementRow& r) {
          rows.push_back(r);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.Message();
    return rows;
  }
  // Returns one row per active price rather than per item; the default empty search does not
  // filter.
  std::vector<Item> QuotableList(std::string_view search = "") {
    std::vector<Item> rows;
    const base::Error err = store().List(ctx_, search, [&](const Item& r) {
      rows.push_back(r);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return rows;
  }

 private:
  base::timeutil::SteppingClock clock_;
  // Declared before store_ so that it is destroyed after this object's hold on the store, which
  // works on its pool.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<Store> store_;
  base::uuid::Uuid actor_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace items::testing
