// Test support: a fresh database with a knowledge store on a stepping clock, the local system
// administrator and members as plain rows, items, and the company binding.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "tests/database/test_database.h"

namespace smartvarnestra::testing {

// Reduces a Result to its Error, with the empty Error for success, so tests can compare the
// outcome of methods that return a Result and of those that return an Error in the same way.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
inline std::string ErrorText(const base::Error& err) { return err ? err.Message() : "ok"; }

struct UserSpec {
  bool system_administrator = false;
  std::string role = "ADMIN";
  // Left empty, the user fails the store's manager check as a member, since NULL never equals the
  // bound organisation's id; a test that wants a company manager passes the value Bind returned.
  std::optional<base::uuid::Uuid> organization = std::nullopt;
  bool active = true;
};

struct ItemSpec {
  std::string code;
  std::string kind = "SHIPMENT";  // empty: no kind
  bool active = true;
  bool deleted = false;
};

class KnowledgeDatabase {
 public:
  // When the database can't be created the constructor stops early, leaving store_ null and admin_
  // nil, so a test must check ok() before it uses anything else. The administrator is added last
  // because AddUser writes through db_. The clock starts at 1'800'000'000, well after kItemTime,
  // so stamps made by the store are later than those of the items.
  KnowledgeDatabase()
      : clock_(base::Time::FromUnixSeconds(1'800'000'000), std::chrono::seconds(1)) {
    db_ = vtest::TestDatabase::Create();
    if (!db_) return;
    store_ = std::make_shared<Store>(db_->pool(), clock_.AsClock());
    admin_ = AddUser({.system_administrator = true});
  }
  bool ok() const { return db_ != nullptr; }

  base::pg::Pool& pool() { return db_->pool(); }
  Store& store() { return *store_; }
  const std::shared_ptr<Store>& shared_store() const { return store_; }
  base::timeutil::SteppingClock& clock() { return clock_; }
  // The local system administrator, a manager while the installation is not ACTIVE.
  const base::uuid::Uuid& admin() const { return admin_; }
  const base::Context& ctx() const { return ctx_; }

  // The subject is built from the new id, so any number of users can be added without clashing.
  // Row times come from the database's now(), not from the stepping clock.
  base::uuid::Uuid AddUser(const UserSpec& spec) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "is_system_administrator, tarnvik_organization_id, created_at, updated_at) "
        "VALUES ($1, $2, 'User', $3, $4, $5, $6, now(), now())",
        id, "test:" + id.ToString(), spec.role, spec.active, spec.system_administrator,
        spec.organization);
    return id;
  }

  // The administrator and kItemTime serve as author and time of both creation and last change.
  // With spec.deleted the two CASE expressions fill deleted_at and deleted_by from the same
  // values; otherwise both stay NULL. An empty kind is stored as NULL.
  base::uuid::Uuid AddItem(const ItemSpec& spec) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material, "
        "is_floating_price, is_active, created_at, created_by, updated_at, updated_by, "
        "deleted_at, deleted_by) VALUES ($1, $2, $3, $4, false, false, false, $5, $7, $6, $7, "
        "$6, CASE WHEN $8 THEN $7 END, CASE WHEN $8 THEN $6::uuid END)",
        id, spec.code, spec.code + " name",
        spec.kind.empty() ? base::pg::Param() : base::pg::Param(spec.kind), spec.active, admin_,
        base::pg::Param::Timestamptz(kItemTime.UnixMicros()), spec.deleted);
    return id;
  }

  // The binding row as the company connection writes it; returns the organisation.
  base::uuid::Uuid Bind(const std::string& stage, const std::string& name = "Acme") {
    const base::uuid::Uuid org = base::uuid::NewV4();
    // Clearing first lets a test call Bind again to move to another stage. Each call makes a new
    // organisation id, so members added for an earlier one no longer match.
    Exec("DELETE FROM company_binding");
    Exec(
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES (gen_random_uuid(), $1, $2, "
        "'acme.example.com', $3, now(), now())",
        org, name, stage);
    return org;
  }

  template <typename... Ps>
  void Exec(std::string_view sql, const Ps&... params) {
    base::Result<std::int64_t> r = db_->pool().Exec(ctx_, sql, params...);
    // A failed statement is recorded but doesn't end the test; the message is only built on
    // failure.
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The first column of the first row as text ("" for no row, "NULL" for null).
  template <typename... Ps>
  std::string Text(std::string_view sql, const Ps&... params) {
    base::Result<base::pg::Rows> rows = db_->pool().Query(ctx_, sql, params...);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    if (!rows || rows->empty()) return "";
    auto v = (*rows)[0].template Get<std::optional<std::string>>(0);
    return v && *v ? **v : "NULL";
  }

  // When the items the fixture makes were last changed.
  static constexpr base::Time kItemTime = base::Time::FromUnixSeconds(1'700'000'000);

 private:
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<vtest::TestDatabase> db_;
  base::timeutil::SteppingClock clock_;
  base::uuid::Uuid admin_;
  std::shared_ptr<Store> store_;
};

}  // namespace smartvarnestra::testing
