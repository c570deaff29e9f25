// Test support: a fresh database with a members store on a stepping clock, and the rows the
// tests start from (local users, the company binding, invites).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "platform/auth/acting_user.h"
#include "platform/members/store.h"
#include "tests/database/test_database.h"

namespace platform::members::testing {

// A handler behind a mux as the route table mounts it on the patterns given, so that path
// values are set; each request is asked as actor (none: no acting user).
class ServedHandler {
 public:
  ServedHandler(const base::http::Handler& handler,
                std::initializer_list<std::span<const std::string_view>> pattern_lists) {
    for (std::span<const std::string_view> patterns : pattern_lists) {
      for (std::string_view pattern : patterns) EXPECT_FALSE(mux_.Handle(pattern, handler));
    }
  }
  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::optional<base::uuid::Uuid> actor,
                                  std::string body = "") const {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    base::http::ResponseRecorder rec;
    mux_.ServeHTTP(rec, req);
    return rec;
  }

 private:
  base::http::ServeMux mux_;
};

struct UserRow {
  std::string role = "MEMBER";
  bool active = true;
  // The organisation: the bound one unless told otherwise.
  enum class Org { kBound, kOther, kNone } org = Org::kBound;
  bool system_administrator = false;
  std::string subject = {};  // "tarnvik:<id>" when empty
  std::string email = {};
};

class MembersDatabase {
 public:
  MembersDatabase() : clock_(base::Time::FromUnixSeconds(1'800'000'000), std::chrono::seconds(1)) {
    db_ = vtest::TestDatabase::Create();
    if (db_) store_ = std::make_shared<Store>(db_->pool(), clock_.AsClock());
  }
  bool ok() const { return db_ != nullptr; }

  base::pg::Pool& pool() { return db_->pool(); }
  const std::shared_ptr<Store>& store() const { return store_; }
  base::timeutil::SteppingClock& clock() { return clock_; }
  const base::uuid::Uuid& organization() const { return organization_; }
  const base::Context& ctx() const { return ctx_; }

  base::uuid::Uuid AddUser(const UserRow& row) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    std::optional<std::string> org;
    if (row.org == UserRow::Org::kBound) org = organization_.ToString();
    if (row.org == UserRow::Org::kOther) org = other_organization_.ToString();
    const std::string subject = row.subject.empty() ? "tarnvik:" + id.ToString() : row.subject;
    const auto inserted = pool().Exec(
        ctx_,
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "created_at, updated_at, email, is_system_administrator, tarnvik_organization_id) "
        "VALUES ($1, $2, $3, $4, $5, $6, $6, $7, $8, $9::uuid)",
        id, subject, "User " + id.ToString().substr(0, 8), row.role, row.active, Now(), row.email,
        row.system_administrator, org);
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }
  base::uuid::Uuid AddAdmin() { return AddUser({.role = "ADMIN"}); }
  base::uuid::Uuid AddSystemAdministrator() {
    return AddUser({.role = "ADMIN", .system_administrator = true, .subject = "local:admin"});
  }

  // The company binding row of organization() in stage.
  void Bind(std::string_view stage = "ACTIVE") {
    const auto bound = pool().Exec(
        ctx_,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES ($1, $2, 'Acme', 'acme.example.com', "
        "$3, $4, $4)",
        base::uuid::NewV4(), organization_, stage, Now());
    EXPECT_TRUE(bound) << bound.error().Message();
  }

  // An invite created by created_by, straight into the table.
  base::uuid::Uuid AddInvite(const base::uuid::Uuid& created_by) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    const auto inserted =
        pool().Exec(ctx_,
                    "INSERT INTO member_invites (id, email, local_role, created_at, created_by) "
                    "VALUES ($1, $2, 'MEMBER', $3, $4)",
                    id, id.ToString() + "@example.com", Now(), created_by);
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }

  // A query's single text, "<none>" without a row, "<error>" on failure.
  template <typename... Ps>
  std::string Text(std::string_view sql, const Ps&... params) {
    auto row = pool().QueryRow(ctx_, sql, params...);
    if (!row) return base::Is(row.error(), base::pg::kNoRows) ? "<none>" : "<error>";
    return row->template Get<std::optional<std::string>>(0)
        .value_or(std::nullopt)
        .value_or("<null>");
  }
  // "ADMIN true" for a user's role and active flag.
  std::string Access(const base::uuid::Uuid& id) {
    return Text("SELECT local_role || ' ' || is_active FROM local_users WHERE id = $1", id);
  }

 private:
  base::pg::Param Now() { return base::pg::Param::Timestamptz(clock_.Now().UnixMicros()); }

  base::timeutil::SteppingClock clock_;
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<Store> store_;
  base::uuid::Uuid organization_ = base::uuid::NewV4();
  base::uuid::Uuid other_organization_ = base::uuid::NewV4();
  base::Context ctx_ = base::Context::Background();
};

}  // namespace platform::members::testing
