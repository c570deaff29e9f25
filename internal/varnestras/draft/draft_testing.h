// Test support: a fresh database with the draft store over the real quote access, a format
// policy the test switches, the catalogue row that the fixture document's priced line names, and
// the rows drafts meet (customers, contacts, projects, inquiries, LINE imports, saved versions),
// written straight into their tables.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/documenttest.h"
#include "internal/varnestras/draft/draft.h"

namespace varnestras::draft::testing {

using documenttest::Patch;

// STANDARD always, PCCES while enabled, as the public-works policy answers.
class SwitchedFormats : public VarnestraFormatPolicy {
 public:
  // An empty error means the format is allowed. A format other than the two named ones is refused
  // whatever the switch says.
  base::Error ValidateCreateVarnestraFormat(const base::Context&, base::pg::Tx&,
                                            std::string_view format) override {
    if (format == kFormatStandard || (format == kFormatPcces && pcces_enabled.load())) return {};
    return base::Error("format not allowed");
  }
  // Starts off, so a PCCES draft is refused until a test stores true. It is atomic because a test
  // may flip it while creates run on other threads.
  std::atomic<bool> pcces_enabled = false;
};

// For ids the tests write themselves: the result is taken without a check, so the text must be a
// well-formed UUID.
inline base::uuid::Uuid Id(std::string_view text) { return base::uuid::Parse(text).value(); }

// The ids of the fixture document two_lines.json.
inline const std::string kOneTimeLine = "00000000-0000-4000-8000-000000000011";
inline const std::string kPricedLine = "00000000-0000-4000-8000-000000000012";
// A patch addresses the line by position, the first child of the second node. The catalogue's
// mismatch error names the same line by id instead, as /nodes/<line id>/basePriceSnapshot, so this
// constant does not serve as an expected error path.
inline const std::string kPricedSnapshot = "/nodes/1/children/0/basePriceSnapshot";
// The item and price entry that the priced line names. The constructor inserts rows under these
// ids; if they and the fixture drift apart, the catalogue join finds nothing and the line fails as
// a snapshot mismatch.
inline const base::uuid::Uuid kItem = Id("00000000-0000-4000-8000-0000000000a1");
inline const base::uuid::Uuid kEntry = Id("00000000-0000-4000-8000-0000000000b1");
inline const std::string kTaxId = "12345678";

// A JSON string literal for patch values. Nothing is escaped, so the text must hold no quotes,
// backslashes or control characters.
inline std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The fixture document with its priced line written as the catalogue row below holds it, and
// the patches given.
inline std::string Doc(const std::vector<Patch>& patches = {}) {
  // The price check compares text, not numbers: the column is numeric(19, 4), so the stored 100
  // reads back as "100.0000", and a snapshot saying "100" would not match.
  std::vector<Patch> all = {{kPricedSnapshot + "/originalUnitPrice", Q("100.0000")}};
  // The caller's patches come after the price patch, so a test can put a wrong price in its place.
  all.insert(all.end(), patches.begin(), patches.end());
  return documenttest::Patched(documenttest::Fixture("two_lines.json"), all);
}

// A personal customer in place of the fixture's enterprise one.
inline Patch PersonalCustomer(std::string_view name = "Lin") {
  // Replaces the whole customer object, so no enterprise member such as the tax id is left behind.
  // The name is pasted into the JSON as it is and must need no escaping.
  return {"/header/customer",
          R"({"customerType":"PERSONAL","name":")" + std::string(name) + R"(","phone":"0912"})"};
}

// Equal as JSON values: replays come back from jsonb, with its own member order.
inline std::string Normal(std::string_view json) {
  // Text that does not parse comes back inside a marker, so a failed comparison shows the text
  // itself. The limits are 64 MiB and 1000 levels.
  auto v = base::json::Parse(json, {.max_bytes = 64 << 20, .max_depth = 1000});
  return v ? base::json::Canonical(*v) : "<not json: " + std::string(json) + ">";
}

// An error with no draft Error in its chain gives a marker holding its message, so a test that
// expected a code fails with the actual cause in view.
inline std::string CodeOf(const base::Error& err) {
  const Error* e = AsError(err);
  return e == nullptr ? "<no draft error: " + err.Message() + ">" : e->Code;
}

// Empty both for a draft Error without field errors and for an error that is no draft Error at
// all; CodeOf tells the two apart.
inline std::vector<FieldError> FieldErrorsOf(const base::Error& err) {
  const Error* e = AsError(err);
  return e == nullptr ? std::vector<FieldError>{} : e->FieldErrors;
}

// Gives each test a store and a seeded catalogue, with helpers that write rows directly and so
// skip the store's own checks. Rows are made in the owner's name, and the owner is also the
// default actor of Create and Update. A test has to see that ok() holds before it uses the store.
class DraftDatabase : public quoteaccess::testing::QuoteAccessDatabase {
 public:
  DraftDatabase() {
    // Without a database nothing is seeded and store_ stays null, so store() must not be called
    // then.
    if (!ok()) return;
    // The store shares the very policy object that formats() returns, so switching PCCES takes
    // effect without building a new store.
    store_ = std::make_shared<PostgresStore>(pool(), clock().AsClock(), quote_access(), formats_);
    owner_ = AddUser({});
    // The catalogue row of the fixture's priced line: price time 2026-07-01T08:00:00+08:00.
    Exec(
        "INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material, "
        "is_floating_price, is_active, created_at, created_by, updated_at, updated_by) "
        "VALUES ($1, 'FL-1', 'Tiles', 'MATERIAL_AND_LABOR', true, false, false, true, now(), $2, "
        "now(), $2)",
        kItem, owner_);
    // These values must agree with the fixture's snapshot, since one difference makes the line a
    // mismatch. The unit is compared with both the line's unit and the snapshot's. The time is
    // compared as an instant, so midnight UTC here equals 08:00 at +08:00 there. Being active and
    // not deleted, the entry passes the join's conditions.
    Exec(
        "INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind, "
        "original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active, "
        "created_at, created_by, updated_at, updated_by) VALUES ($1, $2, 'm2', 'm2', 'FIXED', "
        "'TAX_EXCLUSIVE', 100, 100, '2026-07-01T00:00:00Z', true, now(), $3, now(), $3)",
        kEntry, kItem, owner_);
  }

  PostgresStore& store() { return *store_; }
  const std::shared_ptr<PostgresStore>& shared_store() const { return store_; }
  SwitchedFormats& formats() { return *formats_; }
  const base::uuid::Uuid& owner() const { return owner_; }

  // An empty key is replaced by a fresh random one, so two plain calls are two separate creates.
  // To test a replay or a reused key, pass the same key text twice.
  base::Result<Response> Create(const std::string& document, const std::string& key = "",
                                std::optional<base::uuid::Uuid> historical = std::nullopt,
                                std::optional<base::uuid::Uuid> inquiry = std::nullopt,
                                std::optional<base::uuid::Uuid> actor = std::nullopt) {
    return store_->Create(
        ctx(), CreateCommand{.ActorID = actor.value_or(owner_),
                             .IdempotencyKey = key.empty() ? base::uuid::NewV4().ToString() : key,
                             .Document = document,
                             .HistoricalPriceSourceVersionID = historical,
                             .SourceInquiryTodoID = inquiry});
  }

  // The expected revision is taken from the answer passed in, so hand over the latest one; an
  // answer from before another autosave is how a test provokes REVISION_CONFLICT. The refresh list
  // holds line ids, not item ids.
  base::Result<Response> Update(const Response& draft, const std::string& document,
                                std::vector<std::string> refresh = {},
                                std::optional<base::uuid::Uuid> actor = std::nullopt) {
    return store_->Update(ctx(), UpdateCommand{.DraftID = draft.DraftID,
                                               .ActorID = actor.value_or(owner_),
                                               .ExpectedRevision = draft.Revision,
                                               .Document = document,
                                               .RefreshCatalogRowIDs = std::move(refresh)});
  }

  base::uuid::Uuid AddCustomer(std::string_view tax_id, std::string_view name,
                               bool deleted = false) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    // A CASE without ELSE yields null, so deleted_at and deleted_by are either both set or both
    // null.
    Exec(
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by, deleted_at, deleted_by) VALUES ($1, $2, $3, now(), $4, now(), "
        "$4, CASE WHEN $5 THEN now() END, CASE WHEN $5 THEN $4::uuid END)",
        id, std::string(tax_id), std::string(name), owner_, deleted);
    return id;
  }

  // Without a phone the column is null, while the email is the same for each contact.
  base::uuid::Uuid AddContact(const base::uuid::Uuid& customer, std::string_view name,
                              std::optional<std::string> phone = std::nullopt) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, phone, email, "
        "is_active, created_at, created_by, updated_at, updated_by) "
        "VALUES ($1, $2, $3, $4, 'pm@example.com', true, now(), $5, now(), $5)",
        id, customer, std::string(name), phone, owner_);
    return id;
  }

  // Whether the contact belongs to the customer is not checked here. The name carries the first
  // eight characters of the project's id, which keeps several projects of one customer apart.
  base::uuid::Uuid AddProject(const base::uuid::Uuid& customer, const base::uuid::Uuid& contact,
                              std::string_view format = "STANDARD") {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
        "responsible_contact_id, is_active, varnestra_format, created_at, created_by, "
        "updated_at, updated_by) VALUES ($1, $2, $3, $4, true, $5, now(), $6, now(), $6)",
        id, customer, "Project " + id.ToString().substr(0, 8), contact, std::string(format),
        owner_);
    return id;
  }

  // An inquiry of the enterprise customer given, else of a personal customer.
  base::uuid::Uuid AddInquiry(std::string_view status,
                              std::optional<base::uuid::Uuid> customer = std::nullopt) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    // Exactly one of the two customer columns is filled: with a customer the snapshot is null, and
    // without one the snapshot becomes {"name":"Lin"}. The cast tells PostgreSQL the parameter's
    // type, which IS NULL alone would not.
    Exec(
        "INSERT INTO inquiry_todos (id, enterprise_customer_id, personal_customer_snapshot, "
        "title, status, created_at, created_by, updated_at, updated_by) VALUES ($1, $2, "
        "CASE WHEN $2::uuid IS NULL THEN '{\"name\":\"Lin\"}'::jsonb END, 'Tiles', $3, now(), "
        "$4, now(), $4)",
        id, customer, std::string(status), owner_);
    return id;
  }

  // The inquiry imported from LINE; its current content acknowledged when asked (an attempt for
  // an older content otherwise).
  void AddLineImport(const base::uuid::Uuid& inquiry, bool acked) {
    const base::uuid::Uuid import = base::uuid::NewV4();
    // Made-up hashes in the shape of real ones: the prefix and 64 characters. Only whether the
    // import's and the attempt's are equal matters.
    const std::string current = "sha256:" + std::string(64, 'A');
    Exec(
        "INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, "
        "source_hash, imported_at, updated_at) VALUES ($1, $2, $3, $4, now(), now())",
        import, base::uuid::NewV4(), inquiry, current);
    // The attempt is written with acked_at set in both cases. What makes it count for the current
    // content is its source_hash: the same A's as the import when acked, B's otherwise.
    Exec(
        "INSERT INTO line_gateway_ack_attempts (id, line_gateway_import_id, source_hash, "
        "idempotency_key, created_at, acked_at) VALUES ($1, $2, $3, $4, now(), now())",
        base::uuid::NewV4(), import, acked ? current : "sha256:" + std::string(64, 'B'),
        base::uuid::NewV4().ToString());
  }

  // Version version_no of the case holding document (calculated), saved by the case's owner.
  base::uuid::Uuid AddVersion(const base::uuid::Uuid& case_id, const std::string& document,
                              int version_no = 1, bool voided = false) {
    // The document is calculated again so that the totals, snapshots and result stored below all
    // come from one calculation.
    auto c = calculation::Calculate(document);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line leaves with an empty id before any row is written.
    EXPECT_TRUE(c && c->FieldErrors.empty());
    if (!c || !c->FieldErrors.empty()) return {};
    const document::Result& r = c->Result;
    const base::uuid::Uuid result = base::uuid::NewV4();
    const base::uuid::Uuid id = base::uuid::NewV4();
    // Goes in before the version, which points at it. Selecting from quote_cases supplies the
    // case's creator, and also means that an unknown case id inserts no row instead of failing in
    // this statement.
    Exec(
        "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
        "tax_total, gross_total, created_at, created_by) SELECT $1, $3, $4::jsonb, $5, $6, $7, "
        "now(), created_by FROM quote_cases WHERE id = $2",
        result, case_id, r.CalculationVersion, r.ResultDocument, r.NetTotal, r.TaxTotal,
        r.GrossTotal);
    // The quote date and the STANDARD format are fixed, whatever the document or its project says;
    // the other figures and names come from the calculation.
    Exec(
        "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
        "customer_snapshot, header_snapshot, document, document_schema_version, "
        "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
        "customer_name, enterprise_tax_id, saved_at, saved_by, varnestra_format) "
        "SELECT $1, id, $3, $4, $5::jsonb, $6::jsonb, $7::jsonb, 'varnestra-document-v1', $8, "
        "$9, $10, $11, '2026-08-03', $12, $13, $14, now(), created_by, 'STANDARD' "
        "FROM quote_cases WHERE id = $2",
        id, case_id, version_no, result, r.CustomerSnapshot, r.HeaderSnapshot, r.Document,
        r.CalculationVersion, r.NetTotal, r.TaxTotal, r.GrossTotal, r.CustomerType, r.CustomerName,
        r.EnterpriseTaxID);
    // A live version gets no state row at all. The price source lookup uses a left join and wants
    // voided_at to be null, so a missing row counts as live, while this one makes the version
    // unusable as a price source.
    if (voided) {
      Exec(
          "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
          "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1",
          id);
    }
    return id;
  }

  // The draft's case saved as version 1 and the draft reopened from it, as the save and the
  // reopening leave them: the answer to autosave the reopened draft with.
  Response Reopen(const Response& draft) {
    // The version must exist before the case and the draft can point at it. It takes the default
    // version number 1, so this suits a case that has no saved version yet.
    const base::uuid::Uuid version = AddVersion(draft.QuoteCaseID, draft.Document);
    // The number ends in the first three characters of the case id: a case starting 3f9a gets
    // Q-20260803-3f9.
    Exec("UPDATE quote_cases SET quote_number = $2, latest_version_id = $3 WHERE id = $1",
         draft.QuoteCaseID, "Q-20260803-" + draft.QuoteCaseID.ToString().substr(0, 3), version);
    Exec("UPDATE quote_drafts SET base_version_id = $2 WHERE id = $1", draft.DraftID, version);
    // The statements above leave the draft's revision alone, so the copied answer still carries
    // the right one for the next Update; only the identity lock differs.
    Response reopened = draft;
    reopened.IdentityLocked = true;
    return reopened;
  }

  // The table name is pasted into the statement, so pass only a literal. A failed query or read
  // gives -1, which no real count equals.
  std::int64_t Count(std::string_view table) {
    auto row = pool().QueryRow(ctx(), "SELECT count(*) FROM " + std::string(table));
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

 private:
  // Initialised here rather than in the constructor's body, so it is ready when the body hands it
  // to the store.
  std::shared_ptr<SwitchedFormats> formats_ = std::make_shared<SwitchedFormats>();
  // Null until the constructor has seen a working database.
  std::shared_ptr<PostgresStore> store_;
  base::uuid::Uuid owner_;
};

}  // namespace varnestras::draft::testing
