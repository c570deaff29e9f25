// Test support: a fresh database with an inquiry store on a stepping clock, and the rows of the
// neighbouring tables that inquiries read (local users, enterprise customers, AI jobs and their
// current analysis, LINE imports with messages and answers, RFQ imports, items with prices),
// inserted through SQL as their own subsystems would leave them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/inquiries/inquiries.h"
#include "tests/database/test_database.h"

namespace inquiries::testing {

// Call ok() before anything else: without a database the store is null and pool() has nothing to
// point to. The Add helpers make their ids here and insert through Exec, which reports a failed
// statement without ending the test, so a returned id alone does not prove that the row exists.
class InquiriesDatabase {
 public:
  // The size passed to Pool::Share for the store's list reads; the store's other operations get
  // the whole pool.
  static constexpr int kHistoryReads = 2;

  // The clock starts at 2027-01-15 08:00:00 UTC with a step of one second. Rows the helpers insert
  // with now() carry the database server's time instead, so the two kinds of timestamp should not
  // be compared in a test.
  InquiriesDatabase()
      : clock_(base::Time::FromUnixSeconds(1'800'000'000), std::chrono::seconds(1)) {
    db_ = vtest::TestDatabase::Create();
    // Leaves store_ null and both user ids nil, which is what ok() reports.
    if (!db_) return;
    store_ =
        std::make_shared<Store>(db_->pool(), db_->pool().Share(kHistoryReads), clock_.AsClock());
    // Comes after db_ is set, because AddUser inserts through pool(). The later helpers write
    // user_ into the audit columns.
    user_ = AddUser();
    other_user_ = AddUser();
  }
  bool ok() const { return store_ != nullptr; }

  base::pg::Pool& pool() { return db_->pool(); }
  Store& store() { return *store_; }
  const std::shared_ptr<Store>& shared_store() const { return store_; }
  base::timeutil::SteppingClock& clock() { return clock_; }
  const base::Context& ctx() const { return ctx_; }
  const base::uuid::Uuid& user() const { return user_; }
  const base::uuid::Uuid& other_user() const { return other_user_; }

  // The external subject contains the fresh id, so that two users never share one.
  base::uuid::Uuid AddUser() {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "created_at, updated_at) VALUES ($1, $2, 'User', 'MEMBER', true, now(), now())",
        id, "tarnvik:" + id.ToString());
    return id;
  }

  base::uuid::Uuid AddCustomer(std::string_view tax_id, std::string_view legal_name,
                               bool deleted = false) {
    // A CASE without ELSE yields NULL, so a live customer has neither deletion column set and a
    // deleted one has both, with user_ as the deleter.
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by, deleted_at, deleted_by) VALUES ($1, $2, $3, now(), $4, now(), "
        "$4, CASE WHEN $5 THEN now() END, CASE WHEN $5 THEN $4::uuid END)",
        id, std::string(tax_id), std::string(legal_name), user_, deleted);
    return id;
  }

  // A personal-customer inquiry created through the store by user().
  Detail CreatePersonal(std::string_view title = "Steel shelves",
                        std::string_view status = "NEEDS_FOLLOW_UP") {
    base::Result<Detail> d =
        store_->Create(ctx_, user_,
                       {.personal_customer_snapshot = R"({"name":"Ann Lee","address":""})",
                        .title = std::string(title),
                        .status = std::string(status),
                        .original_inquiry = "Need 20 shelves"});
    // A refused creation fails the test but does not stop it: the caller then gets an empty Detail
    // with a nil inquiry id.
    EXPECT_TRUE(d) << d.error().Message();
    return d.value_or(Detail());
  }

  // count personal-customer inquiries of user(), inserted at once: the n-th is titled "Inquiry n"
  // followed by padding letters and was changed n seconds into 2027, so the newest comes first.
  void AddInquiries(int count, int padding = 0) {
    // These rows bypass the store and have neither an entry 1 nor a creating status event, so
    // ReverseStatus answers ErrNotFound on them. With a count of 3 the list gives 3, 2, 1. An
    // inquiry created through the store is stamped from 15 January on and so sorts above them,
    // unless count goes beyond a million.
    Exec(
        "INSERT INTO inquiry_todos (id, personal_customer_snapshot, title, status, created_at, "
        "created_by, updated_at, updated_by) SELECT gen_random_uuid(), "
        "jsonb_build_object('name', 'Customer ' || n), 'Inquiry ' || n || repeat('t', $3::int), "
        "'NEEDS_FOLLOW_UP', now(), $1, timestamptz '2027-01-01' + n * interval '1 second', $1 "
        "FROM generate_series(1, $2::int) n",
        user_, count, padding);
  }

  // A LINE import naming the inquiry; its id.
  base::uuid::Uuid AddLineImport(const base::uuid::Uuid& inquiry) {
    // The link to the inquiry is what makes is_line_inquiry true and lets AssignEnterpriseCustomer
    // accept it.
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, "
        "source_hash, imported_at, updated_at) VALUES ($1, gen_random_uuid(), $2, "
        "'sha256:' || repeat('A', 64), now(), now())",
        id, inquiry);
    return id;
  }

  // The message's time replaces the entry's own creation time in the Detail; with several messages
  // on one entry the earliest counts.
  void AddLineMessage(const base::uuid::Uuid& line_import, const base::uuid::Uuid& entry,
                      base::Time received_at) {
    Exec(
        "INSERT INTO line_gateway_import_messages (id, line_gateway_import_id, "
        "gateway_message_id, message_kind, message_text, received_at, inquiry_entry_id, "
        "created_at) VALUES (gen_random_uuid(), $1, gen_random_uuid(), 'TEXT', 'hello', $2, $3, "
        "now())",
        line_import, base::pg::Param::Timestamptz(received_at.UnixMicros()), entry);
  }

  // A delivered AI answer to the LINE customer; its id.
  base::uuid::Uuid AddDeliveredAnswer(const base::uuid::Uuid& line_import,
                                      const base::uuid::Uuid& inquiry, int revision,
                                      std::string_view message, base::Time reported_at) {
    // The revision is the last character of the source hash, so answers of different revisions get
    // different hashes. Revisions 0 to 9 keep the hash part at 64 characters, as in AddLineImport.
    // The idempotency key is the row's own id.
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO line_gateway_answer_outbox (id, line_gateway_import_id, gateway_rfq_id, "
        "source_hash, local_inquiry_todo_id, answer_revision, input_document, decision, message, "
        "idempotency_key, status, created_at, reported_at) VALUES ($1, $2, gen_random_uuid(), "
        "'sha256:' || repeat('B', 63) || $3::text, $4, $3, '{}', 'CONFIRM', $5, $1::text, "
        "'DELIVERED', now(), $6)",
        id, line_import, revision, inquiry, std::string(message),
        base::pg::Param::Timestamptz(reported_at.UnixMicros()));
    return id;
  }

  // An RFQ import naming the inquiry, on channel "FILE" or "GATEWAY".
  void AddRfqImport(const base::uuid::Uuid& inquiry, std::string_view channel) {
    // The channel decides which sender columns are filled: "FILE" sets the confirming user,
    // "GATEWAY" the organization and the installation. The columns of the other channel stay NULL.
    Exec(
        "INSERT INTO rfq_exchange_imports (id, rfq_document_id, rfq_document_no, content, "
        "content_sha256, buyer_name, local_inquiry_todo_id, sender_confirmed_by, imported_at, "
        "channel, sender_organization_id, sender_installation_id) VALUES (gen_random_uuid(), "
        "gen_random_uuid(), 'RFQ-1', '\\x00', repeat('a', 64), 'Buyer', $1, "
        "CASE WHEN $2 = 'FILE' THEN $3::uuid END, now(), $2, "
        "CASE WHEN $2 = 'GATEWAY' THEN 'org-1' END, CASE WHEN $2 = 'GATEWAY' THEN 'inst-1' END)",
        inquiry, std::string(channel), user_);
  }

  // The defaults describe a succeeded decomposition at revision 1, the revision of a newly created
  // inquiry. A test overrides a single field to break a single condition.
  struct Job {
    std::string task_type = "INQUIRY_DECOMPOSE";
    std::string resource_type = "INQUIRY_TODO";
    std::optional<base::uuid::Uuid> resource = {};  // default: the inquiry
    std::int64_t revision = 1;
    std::string status = "SUCCEEDED";
    // Stored only for the status SUCCEEDED; with any other status the column is NULL whatever
    // stands here.
    std::string result_document = R"({"lines":[]})";
    std::optional<base::uuid::Uuid> requested_by = {};  // default: user()
  };
  // An AI job row of the inquiry; its id.
  base::uuid::Uuid AddJob(const base::uuid::Uuid& inquiry, const Job& job) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    // Every status but QUEUED and RUNNING gets a finish time, so a job that failed has one
    // although it has no result document.
    const bool finished = job.status != "QUEUED" && job.status != "RUNNING";
    Exec(
        "INSERT INTO ai_jobs (id, task_type, status, contract_version, source_resource_type, "
        "source_resource_id, source_revision, input_snapshot_hash, request_document, "
        "result_document, created_at, finished_at, expires_at, requested_by) VALUES ($1, $2, $3, "
        "'v1', $4, $5, $6, 'sha256:x', '{}', CASE WHEN $3 = 'SUCCEEDED' THEN $7::jsonb END, "
        "now(), CASE WHEN $8 THEN now() END, now() + interval '1 day', $9)",
        id, job.task_type, job.status, job.resource_type, job.resource.value_or(inquiry),
        job.revision, job.result_document, finished, job.requested_by.value_or(user_));
    return id;
  }

  // The job as the inquiry's current analysis, as a finished job leaves it.
  void SetCurrentAnalysis(const base::uuid::Uuid& inquiry, const base::uuid::Uuid& job,
                          std::int64_t revision) {
    // The job is named in two places, the inquiry's column and the analysis row, and
    // RaiseEntriesRevision clears both. The revision is the caller's choice, so a test can also
    // set up an analysis of an older one.
    Exec("UPDATE inquiry_todos SET current_analysis_job_id = $2 WHERE id = $1", inquiry, job);
    Exec(
        "INSERT INTO inquiry_current_analysis (inquiry_todo_id, ai_job_id, "
        "source_entries_revision, result_document, result_hash, updated_at) VALUES ($1, $2, $3, "
        "'{}', 'sha256:x', now())",
        inquiry, job, revision);
  }

  // The defaults give a live, active, quotable item with an active price; each flag can be turned
  // on its own.
  struct Item {
    bool can_quote = true;
    bool active = true;
    bool deleted = false;
    std::string unit = "pcs";
    bool price_active = true;
  };
  // A catalogue item with one price entry in item.unit; its id.
  base::uuid::Uuid AddItem(const Item& item) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    // The item's code is its own id as text, so several items can be added without choosing codes.
    Exec(
        "INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material, "
        "is_floating_price, is_active, created_at, created_by, updated_at, updated_by, "
        "deleted_at, deleted_by) VALUES ($1, $1::text, 'Shelf', 'MATERIAL_AND_LABOR', $2, false, "
        "false, $3, now(), $4, now(), $4, CASE WHEN $5 THEN now() END, "
        "CASE WHEN $5 THEN $4::uuid END)",
        id, item.can_quote, item.active, user_, item.deleted);
    // The unit fills both the unit and the normalized unit, so pass it in normalized form. The
    // price excludes tax, which is why the original and the net price are both 10.
    Exec(
        "INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind, "
        "original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active, "
        "created_at, created_by, updated_at, updated_by) VALUES (gen_random_uuid(), $1, $2, $2, "
        "'FIXED', 'TAX_EXCLUSIVE', 10, 10, now(), $3, now(), $4, now(), $4)",
        id, item.unit, item.price_active, user_);
    return id;
  }

  // Each call is a statement of its own on the pool, outside any transaction of the store. A
  // failure is recorded with the database's message and the test goes on.
  template <typename... Ps>
  void Exec(std::string_view sql, const Ps&... params) {
    base::Result<std::int64_t> done = pool().Exec(ctx_, sql, params...);
    EXPECT_TRUE(done) << done.error().Message();
  }
  // The one text of a query's first row ("<null>" for NULL).
  template <typename... Ps>
  std::string Text(std::string_view sql, const Ps&... params) {
    base::Result<base::pg::Row> row = pool().QueryRow(ctx_, sql, params...);
    EXPECT_TRUE(row) << row.error().Message();
    // A failed query, one without a row included, has already failed the test and gives an empty
    // string, which stays distinct from the "<null>" of a NULL.
    if (!row) return {};
    base::Result<std::optional<std::string>> text = row->Get<std::optional<std::string>>(0);
    return text && *text ? **text : "<null>";
  }

 private:
  // Members are destroyed in reverse order, so store_ lets go of the store before db_ and clock_
  // end. A copy of shared_store() must not be used after this object is gone.
  base::timeutil::SteppingClock clock_;
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<Store> store_;
  base::uuid::Uuid user_;
  base::uuid::Uuid other_user_;
  // Initialised before the constructor's body runs, so that AddUser can already use it there.
  base::Context ctx_ = base::Context::Background();
};

}  // namespace inquiries::testing
