// Test support for the save and its hooks: a fresh database with a save store on a settable
// clock, a quote access whose answers the test sets, and the rows a save starts from (users,
// enterprise customers with contacts and projects, quote cases and their drafts), written with
// SQL as the draft store would leave them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/taipei.h"
#include "base/uuid/uuid.h"
#include "internal/varnestras/document/documenttest.h"
#include "internal/varnestras/save/save.h"
#include "tests/database/test_database.h"

namespace varnestras::save::testing {

// Resolves and allows everyone unless told otherwise; the real rules are quote access's own
// business and have their own tests.
class SwitchedAccess : public QuoteAccess {
 public:
  // Looks at its own switch only, so a test can let the actor resolve and still have the edit
  // refused, or the other way round.
  base::Error Resolve(const base::Context&, const base::uuid::Uuid&) override {
    return resolve_fails.load() ? base::Error("actor not resolved") : base::Error();
  }
  // Ignores the transaction and both IDs, so the answer is the same for each draft and actor. The
  // refusal is a plain error without a save code.
  base::Error RequireDraftEdit(const base::Context&, base::pg::Tx&, const base::uuid::Uuid&,
                               const base::uuid::Uuid&) override {
    return edit_refused.load() ? base::Error("draft not editable") : base::Error();
  }
  // Atomic so that a test may flip a switch while saves on other threads are reading it.
  std::atomic<bool> resolve_fails = false;
  std::atomic<bool> edit_refused = false;
};

// Describes a quote case for AddCase. The customer counts only for an ENTERPRISE case, where
// leaving it unset means the default customer; personal_snapshot counts only for other types. Its
// default equals the customer PersonalDocument writes, so the two must change together for a
// default personal draft to match its case.
struct CaseSpec {
  std::string customer_type = "ENTERPRISE";
  std::optional<base::uuid::Uuid> customer{};
  std::optional<base::uuid::Uuid> project{};
  std::string personal_snapshot = R"({"customerType":"PERSONAL","name":"Lin"})";
  std::string outcome = "IN_PROGRESS";
  std::optional<base::uuid::Uuid> source_inquiry{};
};

// Describes a draft row. An empty document is filled in by AddDrafted, but AddDraft writes the
// text as it stands into a jsonb column, where an empty string is not valid. Revision 1 matches
// the default that CommandFor expects.
struct DraftSpec {
  std::string document{};
  std::int64_t revision = 1;
  std::optional<base::uuid::Uuid> locked_by{};  // the case owner when unset
  std::string schema = "varnestra-document-v1";
  std::string calculation = "varnestra-v1";
};

// A first-save fixture: the case and its draft.
struct Drafted {
  base::uuid::Uuid quote_case{};
  base::uuid::Uuid draft{};
};

// Holds a test database and a PostgresStore over it. A test checks ok() first, adds its rows,
// usually through AddDrafted, then builds a command with CommandFor and runs it with Save.
class SaveDatabase {
 public:
  // access: the switched one when null, made over the database's pool and the clock.
  using AccessFactory = std::function<std::shared_ptr<QuoteAccess>(base::pg::Pool, base::Clock)>;
  // The clock starts at 2027-01-15 08:00 UTC, which is 16:00 on the same day in Taipei, the zone
  // the store is given.
  SaveDatabase(std::shared_ptr<VersionSnapshotWriter> snapshots = nullptr,
               std::shared_ptr<ResultOutboxWriter> outbox = nullptr,
               const AccessFactory& access = nullptr)
      : clock_(base::Time::FromUnixSeconds(1'800'000'000)) {
    base::pg::PoolOptions options;
    options.max_conns = 30;
    db_ = vtest::TestDatabase::Create(options);
    // Leaves store_ null and the default IDs unset, which is what ok() reports. The accessors that
    // go through db_ or store_ must not be used after that.
    if (!db_) return;
    std::shared_ptr<QuoteAccess> checks = access_;
    // A supplied factory replaces the switched access in the store, so the switches reached
    // through access() then change nothing.
    if (access) checks = access(db_->pool(), clock_.AsClock());
    store_ =
        std::make_shared<PostgresStore>(db_->pool(), clock_.AsClock(), base::timeutil::Taipei(),
                                        std::move(checks), std::move(snapshots), std::move(outbox));
    // The owner has to be added before the customer, because AddCustomer records owner_ as the
    // row's creator.
    owner_ = AddUser("Wang", "02-1234", "wang@example.com");
    other_ = AddUser("Chen", "", "");
    customer_ = AddCustomer("12345678");
  }
  bool ok() const { return store_ != nullptr; }

  base::pg::Pool& pool() { return db_->pool(); }
  PostgresStore& store() { return *store_; }
  // For tests that hand the store to something taking shared ownership. This object owns the
  // database behind it and so has to outlive the use of any copy.
  std::shared_ptr<PostgresStore> shared_store() const { return store_; }
  SwitchedAccess& access() { return *access_; }
  // Moves the store's time only. The rows added below take their timestamps from the database's
  // now(), which does not follow this clock.
  base::timeutil::SteppingClock& clock() { return clock_; }
  const base::Context& ctx() const { return ctx_; }
  const base::uuid::Uuid& owner() const { return owner_; }
  const base::uuid::Uuid& other() const { return other_; }
  const base::uuid::Uuid& customer() const { return customer_; }

  // The external subject contains the new ID, so users with the same name do not collide. An empty
  // phone or email is stored as an empty string, not as NULL.
  base::uuid::Uuid AddUser(std::string_view name, std::string_view phone, std::string_view email,
                           std::string_view role = "MEMBER") {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "created_at, updated_at, phone, email) VALUES ($1, $2, $3, $6, true, now(), now(), "
        "$4, $5)",
        id, "tarnvik:" + id.ToString(), std::string(name), std::string(phone), std::string(email),
        std::string(role));
    return id;
  }

  base::uuid::Uuid AddCustomer(std::string_view tax_id) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by) VALUES ($1, $2, 'Acme', now(), $3, now(), $3)",
        id, std::string(tax_id), owner_);
    return id;
  }

  base::uuid::Uuid AddContact(const base::uuid::Uuid& customer, bool active = true) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, is_active, "
        "created_at, created_by, updated_at, updated_by) VALUES ($1, $2, 'Contact', $3, now(), "
        "$4, now(), $4)",
        id, customer, active, owner_);
    return id;
  }

  // The contact is not checked here against the customer, so the caller has to pass one that
  // belongs to it. The name contains the project's ID and thus differs from project to project.
  base::uuid::Uuid AddProject(const base::uuid::Uuid& customer, const base::uuid::Uuid& contact,
                              std::string_view format = "STANDARD", bool active = true) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
        "responsible_contact_id, is_active, created_at, created_by, updated_at, updated_by, "
        "varnestra_format) VALUES ($1, $2, 'Project ' || $1, $3, $4, now(), $5, now(), $5, $6)",
        id, customer, contact, active, owner_, std::string(format));
    return id;
  }

  // An inquiry to-do for a case to answer.
  base::uuid::Uuid AddInquiry() {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO inquiry_todos (id, personal_customer_snapshot, title, status, created_at, "
        "created_by, updated_at, updated_by) VALUES ($1, '{\"name\":\"LINE customer\"}', "
        "'LINE inquiry', 'NEEDS_FOLLOW_UP', now(), $2, now(), $2)",
        id, owner_);
    return id;
  }

  // Writes either a customer ID or a personal snapshot and leaves the other NULL, whichever way
  // the spec is filled in. A PERSONAL spec that also names a customer therefore still gives a row
  // without one.
  base::uuid::Uuid AddCase(const CaseSpec& spec) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    const bool enterprise = spec.customer_type == "ENTERPRISE";
    const std::optional<base::uuid::Uuid> customer =
        enterprise ? std::optional(spec.customer.value_or(customer_)) : std::nullopt;
    const std::optional<std::string> personal =
        enterprise ? std::nullopt : std::optional(spec.personal_snapshot);
    Exec(
        "INSERT INTO quote_cases (id, customer_type, enterprise_customer_id, "
        "personal_customer_snapshot, enterprise_project_id, source_inquiry_todo_id, "
        "latest_activity_at, created_at, created_by, updated_at, updated_by) "
        "VALUES ($1, $2, $3, $4::jsonb, $5, $6, now(), now(), $7, now(), $7)",
        id, spec.customer_type, customer, personal, spec.project, spec.source_inquiry, owner_);
    return id;
  }

  // The row is always locked: by the given user, or by the owner when none is given. To test a
  // save by someone without the lock, set locked_by or pass another actor to CommandFor.
  base::uuid::Uuid AddDraft(const base::uuid::Uuid& quote_case, const DraftSpec& spec) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO quote_drafts (id, quote_case_id, document, document_schema_version, "
        "calculation_version, revision, locked_by, locked_at, created_at, created_by, "
        "updated_at, updated_by) VALUES ($1, $2, $3::jsonb, $4, $5, $6, $7, now(), now(), $8, "
        "now(), $8)",
        id, quote_case, spec.document, spec.schema, spec.calculation, spec.revision,
        spec.locked_by.value_or(owner_), owner_);
    return id;
  }

  // The fixture document of the default customer, changed by patches.
  std::string Document(std::vector<documenttest::Patch> patches = {}) const {
    // Goes in front so that a caller's patch to the same path is applied later and wins. It is
    // needed because customer_ is a new random ID each time, which the fixture cannot know.
    patches.insert(patches.begin(),
                   {"/header/customer/enterpriseCustomerId", Quoted(customer_.ToString())});
    return documenttest::Patched(documenttest::Fixture("two_lines.json"), patches);
  }
  std::string PersonalDocument(std::vector<documenttest::Patch> patches = {}) const {
    // Replaces the fixture's whole customer first, so that later patches can change single members
    // of the personal one.
    patches.insert(patches.begin(),
                   {"/header/customer", R"({"customerType":"PERSONAL","name":"Lin"})"});
    return documenttest::Patched(documenttest::Fixture("two_lines.json"), patches);
  }

  Drafted AddDrafted(const CaseSpec& c = {}, DraftSpec d = {}) {
    Drafted out;
    out.quote_case = AddCase(c);
    // An empty document means the one matching the case's customer type; a document the test
    // supplies is left alone, even if it does not fit the case.
    if (d.document.empty()) {
      d.document = c.customer_type == "ENTERPRISE" ? Document() : PersonalDocument();
    }
    out.draft = AddDraft(out.quote_case, d);
    return out;
  }

  // By default the command comes from the owner at revision 1, who holds the lock on a default
  // draft at that revision, and it carries no line result.
  Command CommandFor(const base::uuid::Uuid& draft, std::string key, std::int64_t revision = 1,
                     std::optional<base::uuid::Uuid> actor = std::nullopt) const {
    return Command{.DraftID = draft,
                   .ActorID = actor.value_or(owner_),
                   .IdempotencyKey = std::move(key),
                   .ExpectedRevision = revision,
                   .HTTPMethod = "POST",
                   .Endpoint = std::string(kEndpoint)};
  }

  // Uses the real CalculateDocument, so a draft must pass the calculation for its version to be
  // written.
  base::Result<Response> Save(const Command& c) {
    return store_->SaveVersion(ctx_, c, CalculateDocument);
  }

  // The query must return a 64-bit integer in its first column. A failed query is reported and
  // gives -1, as does a NULL, so neither can be taken for a count of zero.
  std::int64_t Count(std::string_view sql) {
    auto row = db_->pool().QueryRow(ctx_, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

  template <typename... Ps>
  void Exec(std::string_view sql, const Ps&... params) {
    // A failed statement marks the test as failed but leaves only this function. The Add functions
    // still return their new ID, so later errors may merely follow from the first one.
    auto done = db_->pool().Exec(ctx_, sql, params...);
    ASSERT_TRUE(done) << done.error().Message();
  }

  // Patch values are JSON text, so a plain string needs its quotes and escapes before it can be
  // used as one.
  static std::string Quoted(std::string_view s) {
    return base::json::Write(base::json::Value::String(std::string(s)));
  }

 private:
  base::timeutil::SteppingClock clock_;
  // Declared before store_, so it is destroyed after this object's reference to the store, whose
  // pool comes from here.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<SwitchedAccess> access_ = std::make_shared<SwitchedAccess>();
  std::shared_ptr<PostgresStore> store_;
  base::Context ctx_ = base::Context::Background();
  base::uuid::Uuid owner_{};
  base::uuid::Uuid other_{};
  base::uuid::Uuid customer_{};
};

// The code of a failed save, or "" for success.
inline std::string CodeOf(const base::Result<Response>& r) {
  // The text for an error without a save code stands in parentheses with its message, so it cannot
  // equal a real code and a failed comparison shows the cause.
  if (r) return "";
  const Error* e = ErrorOf(r.error());
  return e ? e->Code : "(no save error: " + r.error().Message() + ")";
}

}  // namespace varnestras::save::testing
