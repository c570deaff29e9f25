// Test support: a fresh database with a customers store on a stepping clock, the real quote
// access over the same pool, a format policy the test switches, and the rows the tests start
// from (local users, customers, contacts, levels, quote cases with versions).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/customers/customers.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/members/store.h"
#include "tests/database/test_database.h"

namespace customers::testing {

// STANDARD always, PCCES while enabled, as the public-works policy answers.
class SwitchedFormatPolicy : public ProjectFormatPolicy {
 public:
  base::Error ValidateCreateProjectFormat(const base::Context&, base::pg::Tx&,
                                          std::string_view format) override {
    // Counted before the format is looked at, so refused and unknown formats raise the count too.
    asked.fetch_add(1);
    if (format == VarnestraFormat::kStandard) return {};
    if (format != VarnestraFormat::kPcces) return ErrInvalidVarnestraFormat;
    // Only a PCCES request gets this far, so flipping the switch never changes the answer for
    // STANDARD or for an unknown format.
    return pcces_enabled.load() ? base::Error() : ErrProjectFormatNotAllowed;
  }
  // Atomic, so a test may flip the switch while store calls on other threads read it.
  std::atomic<bool> pcces_enabled = false;
  std::atomic<int> asked = 0;
};

// One version for AddQuoteCase to insert; the defaults give version 1 with a net of 100, a tax of
// 5 and a gross of 105, not voided.
struct CaseVersion {
  int version_no = 1;
  std::int64_t gross_total = 105;
  bool voided = false;
};

// Check ok() before anything else: when no database could be created the constructor stops early,
// and pool(), url() and store() would then dereference null pointers.
class CustomersDatabase {
 public:
  explicit CustomersDatabase(base::pg::PoolOptions options = {})
      : clock_(base::Time::FromUnixSeconds(1'800'000'000), std::chrono::seconds(1)) {
    db_ = vtest::TestDatabase::Create(options);
    if (!db_) return;
    // The order matters: quote access takes the members store, and the customers store takes quote
    // access. The users come last, as AddUser writes through the pool.
    auto members = std::make_shared<platform::members::Store>(db_->pool(), clock_.AsClock());
    access_ = std::make_shared<quoteaccess::Store>(db_->pool(), clock_.AsClock(), members);
    store_ = std::make_shared<Store>(db_->pool(), clock_.AsClock(), access_, policy_);
    admin_ = AddUser("ADMIN");
    member_ = AddUser("MEMBER");
  }
  bool ok() const { return store_ != nullptr; }

  base::pg::Pool& pool() { return db_->pool(); }
  const std::string& url() const { return db_->url(); }
  Store& store() { return *store_; }
  const std::shared_ptr<Store>& shared_store() const { return store_; }
  SwitchedFormatPolicy& policy() { return *policy_; }
  base::timeutil::SteppingClock& clock() { return clock_; }
  const base::Context& ctx() const { return ctx_; }
  const base::uuid::Uuid& admin() const { return admin_; }
  const base::uuid::Uuid& member() const { return member_; }

  base::uuid::Uuid AddUser(std::string_view role) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    // The subject is built from the new id, so two users don't share one. The timestamps are the
    // database's own now(), not clock_.
    Exec(
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "created_at, updated_at) VALUES ($1, $2, 'User', $3, true, now(), now())",
        id, "tarnvik:" + id.ToString(), std::string(role));
    return id;
  }

  // Acts as the admin user with an empty note. A failure is recorded without ending the test,
  // which goes on with a default Uuid.
  base::uuid::Uuid AddCustomer(std::string_view tax_id, std::string_view legal_name) {
    base::Result<base::uuid::Uuid> id = store_->Create(ctx_, tax_id, legal_name, "", admin_);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(base::uuid::Uuid());
  }

  base::uuid::Uuid AddContact(const base::uuid::Uuid& customer, std::string_view name,
                              bool active = true) {
    base::Result<base::uuid::Uuid> id = store_->AddContact(
        ctx_, customer, {.name = std::string(name), .is_active = active}, admin_);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(base::uuid::Uuid());
  }

  base::uuid::Uuid AddLevel(std::string_view code, std::int32_t display_order = 0) {
    base::Result<base::uuid::Uuid> id =
        store_->CreateLevel(ctx_, code, code, display_order, admin_);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(base::uuid::Uuid());
  }

  // A quote case of the customer created by owner, with the versions given.
  base::uuid::Uuid AddQuoteCase(const base::uuid::Uuid& customer, const base::uuid::Uuid& owner,
                                base::Time latest_activity,
                                const std::vector<CaseVersion>& versions, bool deleted = false) {
    // Written as plain rows rather than through a store, so a test sets the activity time, the
    // owner and the deleted state directly.
    const base::uuid::Uuid id = base::uuid::NewV4();
    const auto at = base::pg::Param::Timestamptz(latest_activity.UnixMicros());
    // One moment fills the activity, creation and update times, and the deletion time too when
    // deleted is true; without an ELSE the CASE yields NULL for a live case.
    Exec(
        "INSERT INTO quote_cases (id, quote_number, customer_type, enterprise_customer_id, "
        "latest_activity_at, created_at, created_by, updated_at, updated_by, deleted_at, "
        "deleted_by) VALUES ($1, $2, 'ENTERPRISE', $3, $4, $4, $5, $4, $5, "
        "CASE WHEN $6 THEN $4::timestamptz END, CASE WHEN $6 THEN $5::uuid END)",
        id, "Q-" + id.ToString(), customer, at, owner, deleted);
    // The calculation result goes in before the version that names its id. An empty list leaves a
    // case without versions.
    for (const CaseVersion& v : versions) {
      const base::uuid::Uuid result = base::uuid::NewV4();
      const base::uuid::Uuid version = base::uuid::NewV4();
      // The tax is fixed at 5 in both inserts, so the net follows from the gross: 105 gives 100.
      const std::int64_t net = v.gross_total - 5;
      Exec(
          "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
          "tax_total, gross_total, created_at, created_by) VALUES ($1, 'varnestra-v1', "
          "jsonb_build_object('totals', jsonb_build_object('netTotal', $2::bigint, 'taxTotal', "
          "5, 'grossTotal', $3::bigint), 'installments', '[]'::jsonb), $2, 5, $3, now(), $4)",
          result, net, v.gross_total, owner);
      // Every version of a case gets the same saved_at, the case's activity time, so a test has to
      // tell versions apart by version_no.
      Exec(
          "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
          "customer_snapshot, header_snapshot, document, document_schema_version, "
          "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
          "customer_name, enterprise_tax_id, saved_at, saved_by, varnestra_format) VALUES ($1, "
          "$2, $3, $4, '{}', '{}', jsonb_build_object('totals', jsonb_build_object('netTotal', "
          "$5::bigint, 'taxTotal', 5, 'grossTotal', $6::bigint)), 'varnestra-document-v1', "
          "'varnestra-v1', $5, 5, $6, '2027-01-01', 'ENTERPRISE', 'Customer', '12345678', $7, "
          "$8, 'STANDARD')",
          version, id, v.version_no, result, net, v.gross_total, at, owner);
      // A version that is not voided gets no state row at all.
      if (v.voided) {
        Exec(
            "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
            "VALUES ($1, now(), $2)",
            version, owner);
      }
    }
    return id;
  }

  void SetRestriction(bool restrict) {
    Exec("UPDATE company_quote_visibility_settings SET restrict_non_admin_to_owner = $1", restrict);
  }

  template <typename... Ps>
  void Exec(std::string_view sql, const Ps&... params) {
    // The row count is dropped: a statement that matches no row passes as long as it runs.
    base::Result<std::int64_t> done = pool().Exec(ctx_, sql, params...);
    EXPECT_TRUE(done) << done.error().Message();
  }
  // The one text of a query's first row.
  template <typename... Ps>
  std::string Text(std::string_view sql, const Ps&... params) {
    base::Result<base::pg::Row> row = pool().QueryRow(ctx_, sql, params...);
    EXPECT_TRUE(row) << row.error().Message();
    if (!row) return {};
    base::Result<std::optional<std::string>> text = row->Get<std::optional<std::string>>(0);
    // SQL NULL reads as "<null>", which keeps it apart from an empty text; a column that can't be
    // read as text gives the same. A failed query has already returned an empty string.
    return text && *text ? **text : "<null>";
  }

 private:
  // Members are destroyed in reverse order, so store_ and access_ let go of their stores before
  // db_, whose pool those stores were given, goes away.
  base::timeutil::SteppingClock clock_;
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<SwitchedFormatPolicy> policy_ = std::make_shared<SwitchedFormatPolicy>();
  std::shared_ptr<quoteaccess::Store> access_;
  std::shared_ptr<Store> store_;
  base::uuid::Uuid admin_;
  base::uuid::Uuid member_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace customers::testing
