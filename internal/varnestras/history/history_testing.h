// Test support: a fresh database with a quote access store and a history store over it, and the
// rows the history reads (cases, versions with their calculation results, drafts, RFQ imports),
// written straight into their tables. Versions are built consistent with the tables' triggers:
// the result, the version columns and the document's totals agree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "internal/varnestras/history/history.h"

namespace varnestras::history::testing {

using base::uuid::Uuid;

struct CaseRow {
  // Recorded as the case's created_by, from where AddVersion copies it into saved_by.
  Uuid owner;
  // Empty: a new number of its own; std::nullopt: a case that has none yet.
  std::optional<std::string> quote_number = "";
  bool deleted = false;
  // Set: an enterprise case whose project has this format.
  std::optional<std::string> project_format = std::nullopt;
  // Set: the case answers an inquiry that an RFQ import of this channel created.
  std::optional<std::string> rfq_channel = std::nullopt;
};

struct VersionRow {
  // There is no gross field: AddVersion derives it as net + tax, here 1000 + 50 = 1050, so the
  // three amounts cannot disagree.
  std::int64_t net = 1000;
  std::int64_t tax = 50;
  std::string customer_name = "Lin Mei";
  std::optional<std::string> project_name = std::nullopt;
  // Stored on the version alone; it is not taken from the case's project_format, so a test that
  // needs both equal sets both.
  std::string format = "STANDARD";
  // The whole reporter_snapshot as JSON text; leave a member out to see how the store answers an
  // incomplete snapshot.
  std::string reporter = R"({"name":"Chen Wei","phone":"02-2345-6789","email":"wei@example.com"})";
  bool voided = false;
  bool deleted = false;
  // Members added to the document's top level, as compact JSON ("\"itemNumbering\":{…}").
  std::string extra = "";
};

struct DraftRow {
  // Also recorded as the draft's creator and last editor.
  Uuid locked_by;
  // Stored as given. The default has totals but no customer or project, so a draft list shows it
  // with an empty name and a gross total of 11.
  std::string document = R"({"totals":{"netTotal":10,"taxTotal":1,"grossTotal":11}})";
  std::int64_t revision = 1;
  std::optional<Uuid> base_version = std::nullopt;
};

// Rows are added from the outside in: AddCase first, then AddVersion or AddDraft with its ID, then
// Win with a version's ID. Case, version and draft times come from the same clock the store is
// given, so a test that checks newest-first order needs a different clock reading for each row.
class HistoryDatabase : public quoteaccess::testing::QuoteAccessDatabase {
 public:
  HistoryDatabase() {
    // When the base fixture could not set up its database, history_ stays null, so tests check
    // ok() before using history().
    if (ok()) history_ = std::make_shared<Store>(pool(), clock().AsClock(), quote_access());
  }
  const std::shared_ptr<Store>& history() const { return history_; }

  Uuid AddCase(const CaseRow& row) {
    const Uuid id = base::uuid::NewV4();
    std::optional<std::string> number = row.quote_number;
    // An empty string asks for a generated number, while std::nullopt skips this and is stored as
    // NULL. The counter also feeds the tax ID below, so numbers may skip: a first case with a
    // project gets Q-20270101-1 and tax ID 00000002, and the next case gets Q-20270101-3.
    if (number && number->empty()) number = "Q-20270101-" + std::to_string(++numbers_);
    std::optional<Uuid> customer, project;
    if (row.project_format) {
      customer = base::uuid::NewV4();
      project = base::uuid::NewV4();
      const Uuid contact = base::uuid::NewV4();
      Exec(
          "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
          "updated_at, updated_by) VALUES ($1, lpad(($3::bigint)::text, 8, '0'), 'Acme', now(), "
          "$2, now(), $2)",
          *customer, row.owner, ++numbers_);
      Exec(
          "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, is_active, "
          "created_at, created_by, updated_at, updated_by) VALUES ($1, $2, 'Wu', true, now(), "
          "$3, now(), $3)",
          contact, *customer, row.owner);
      Exec(
          "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
          "responsible_contact_id, is_active, varnestra_format, created_at, created_by, "
          "updated_at, updated_by) VALUES ($1, $2, 'Bridge', $3, true, $4, now(), $5, now(), $5)",
          *project, *customer, contact, *row.project_format, row.owner);
    }
    std::optional<Uuid> inquiry;
    if (row.rfq_channel) inquiry = AddRfqInquiry(row.owner, *row.rfq_channel);
    // A null customer makes the case PERSONAL with a name snapshot; otherwise it is ENTERPRISE and
    // the snapshot stays NULL, since a CASE without ELSE yields NULL. The uuid casts are needed
    // because PostgreSQL cannot infer a parameter's type from IS NULL alone.
    Exec(
        "INSERT INTO quote_cases (id, quote_number, customer_type, enterprise_customer_id, "
        "enterprise_project_id, personal_customer_snapshot, source_inquiry_todo_id, "
        "latest_activity_at, created_at, created_by, updated_at, updated_by, deleted_at, "
        "deleted_by) VALUES ($1, $2, CASE WHEN $3::uuid IS NULL THEN 'PERSONAL' ELSE "
        "'ENTERPRISE' END, $3::uuid, $4::uuid, CASE WHEN $3::uuid IS NULL THEN "
        "'{\"name\":\"Lin Mei\"}'::jsonb END, $5::uuid, $6, $6, $7, $6, $7, "
        "CASE WHEN $8 THEN $6 END, CASE WHEN $8 THEN $7::uuid END)",
        id, number, customer, project, inquiry, Now(), row.owner, row.deleted);
    return id;
  }

  // The next version of the case, saved now by its owner, with its calculation result.
  Uuid AddVersion(const Uuid& case_id, const VersionRow& row = {}) {
    const Uuid result = base::uuid::NewV4();
    const Uuid id = base::uuid::NewV4();
    // One text serves both the calculation result and the version's document, which keeps them in
    // step with the amount columns, where SQL forms the same sum.
    const std::string totals = "{\"netTotal\":" + std::to_string(row.net) +
                               ",\"taxTotal\":" + std::to_string(row.tax) +
                               ",\"grossTotal\":" + std::to_string(row.net + row.tax) + "}";
    const base::pg::Param now = Now();
    // The creator is selected from the case, so case_id must name an existing case; with an
    // unknown one the SELECT yields no row and nothing is inserted. This row goes in first because
    // the version refers to it.
    Exec(
        "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
        "tax_total, gross_total, created_at, created_by) SELECT $1, 'varnestra-v2', "
        "jsonb_build_object('totals', $3::jsonb, 'installments', '[]'::jsonb), $4, $5, $4 + $5, "
        "$6, created_by FROM quote_cases WHERE id = $2",
        result, case_id, totals, row.net, row.tax, now);
    // The version number is one above the case's highest, starting at 1. Voided and deleted
    // versions still count: after version 1 and a voided version 2, the next is 3.
    Exec(
        "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
        "customer_snapshot, header_snapshot, reporter_snapshot, document, "
        "document_schema_version, calculation_version, net_total, tax_total, gross_total, "
        "quote_date, customer_type, customer_name, enterprise_tax_id, project_name, "
        "varnestra_format, saved_at, saved_by) "
        "SELECT $1, c.id, (SELECT COALESCE(max(version_no), 0) + 1 FROM quote_versions "
        "WHERE quote_case_id = c.id), $3, '{}', '{}', $4::jsonb, $5::jsonb, "
        "'varnestra-document-v1', 'varnestra-v2', $6, $7, $6 + $7, '2027-01-01', "
        "c.customer_type, $8, CASE WHEN c.customer_type = 'ENTERPRISE' THEN '12345678' END, $9, "
        "$10, $11, c.created_by FROM quote_cases c WHERE c.id = $2",
        id, case_id, result, row.reporter,
        Document(row.customer_name, row.project_name, totals, row.extra), row.net, row.tax,
        row.customer_name, row.project_name, row.format, now);
    // Voiding and deletion live in a separate state row. An ordinary version gets none, so the
    // store is also tested against versions whose state row is missing.
    if (row.voided || row.deleted) {
      Exec(
          "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by, "
          "deleted_at, deleted_by) SELECT id, CASE WHEN $2 THEN saved_at END, CASE WHEN $2 THEN "
          "saved_by END, CASE WHEN $3 THEN saved_at END, CASE WHEN $3 THEN saved_by END "
          "FROM quote_versions WHERE id = $1",
          id, row.voided, row.deleted);
    }
    // Moves the case on to the new version, even one added as voided or deleted.
    Exec("UPDATE quote_cases SET latest_version_id = $2 WHERE id = $1", case_id, id);
    return id;
  }

  // The case won with version as the winner.
  void Win(const Uuid& case_id, const Uuid& version) {
    // The outcome is then no longer IN_PROGRESS, so CreateDraft on any version of this case
    // answers errInvalidState.
    Exec("UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2 WHERE id = $1", case_id,
         version);
  }

  Uuid AddDraft(const Uuid& case_id, const DraftRow& row) {
    const Uuid id = base::uuid::NewV4();
    const base::pg::Param now = Now();
    Exec(
        "INSERT INTO quote_drafts (id, quote_case_id, base_version_id, document, "
        "document_schema_version, calculation_version, revision, locked_by, locked_at, "
        "last_autosaved_at, created_at, created_by, updated_at, updated_by) "
        "VALUES ($1, $2, $3::uuid, $4::jsonb, 'varnestra-document-v1', 'varnestra-v2', $5, $6, "
        "$7, $7, $7, $6, $7, $6)",
        id, case_id, row.base_version, row.document, row.revision, row.locked_by, now);
    return id;
  }

  // The stored quote document of the version as text, for comparing with answers.
  std::string VersionDocument(const Uuid& version) {
    // PostgreSQL prints jsonb with its own spacing and member order, so this differs from the text
    // Document built; parse both sides before comparing.
    return Text("SELECT document::text FROM quote_versions WHERE id = $1", version);
  }

  std::int64_t Count(std::string_view sql) {
    auto row = pool().QueryRow(ctx(), sql);
    EXPECT_TRUE(row) << row.error().Message();
    // -1 can never be a real count, so a failed query or a NULL result also fails the caller's
    // comparison.
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

 private:
  base::pg::Param Now() { return base::pg::Param::Timestamptz(clock().Now().UnixMicros()); }

  static std::string Document(const std::string& customer,
                              const std::optional<std::string>& project, const std::string& totals,
                              const std::string& extra) {
    // Names go through AppendQuoted, so a quote or backslash in one still gives valid JSON.
    // Without a project the member is left out, not written as null.
    std::string header = "{\"customer\":{\"customerType\":\"PERSONAL\",\"name\":";
    base::json::AppendQuoted(header, customer);
    header += "}";
    if (project) {
      header += ",\"projectName\":";
      base::json::AppendQuoted(header, *project);
    }
    header += "}";
    std::string doc = "{\"schemaVersion\":\"varnestra-document-v1\",\"header\":" + header +
                      ",\"nodes\":[],\"totals\":" + totals;
    // The comma is added here, so extra must start with a member name and carry no outer braces:
    // "a":1 ends the document as ,"a":1}.
    if (!extra.empty()) doc += "," + extra;
    return doc + "}";
  }

  Uuid AddRfqInquiry(const Uuid& owner, const std::string& channel) {
    const Uuid inquiry = base::uuid::NewV4();
    Exec(
        "INSERT INTO inquiry_todos (id, personal_customer_snapshot, title, status, created_at, "
        "created_by, updated_at, updated_by) VALUES ($1, '{\"name\":\"Buyer\"}', 'RFQ', "
        "'QUOTE_CREATED', now(), $2, now(), $2)",
        inquiry, owner);
    const bool gateway = channel == "GATEWAY";
    // The import points at the inquiry just inserted, which links the channel to the case. A
    // GATEWAY import carries a sender organization and installation and no confirming user; any
    // other channel carries the owner as confirming user and leaves those two NULL.
    Exec(
        "INSERT INTO rfq_exchange_imports (id, rfq_document_id, rfq_document_no, content, "
        "content_sha256, buyer_name, local_inquiry_todo_id, sender_confirmed_by, imported_at, "
        "channel, sender_organization_id, sender_installation_id) VALUES (gen_random_uuid(), "
        "gen_random_uuid(), 'RFQ-1', '\\x00', repeat('a', 64), 'Buyer', $1, "
        "CASE WHEN $3 THEN NULL ELSE $2::uuid END, now(), $4, CASE WHEN $3 THEN 'org' END, "
        "CASE WHEN $3 THEN 'inst' END)",
        inquiry, owner, gateway, channel);
    return inquiry;
  }

  std::shared_ptr<Store> history_;
  // Raised before each use, so quote numbers and tax IDs never repeat within one fixture.
  int numbers_ = 0;
};

// The body parsed, or null with a test failure.
inline base::json::Value ParseBody(const std::string& body) {
  // The limit is 64 × 1,048,576 = 67,108,864 bytes. EXPECT_TRUE is used since ASSERT_TRUE works
  // only in functions returning void; the caller therefore carries on with a null value.
  base::Result<base::json::Value> v = base::json::Parse(body, {.max_bytes = 64 << 20});
  EXPECT_TRUE(v) << body;
  return v ? *std::move(v) : base::json::Value();
}

}  // namespace varnestras::history::testing
