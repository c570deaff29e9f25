// Test support: the quote access test database with a case store over it, and the rows a saved
// quote leaves behind (numbered cases, versions with their calculation results, enterprise
// customers and projects, reason options), written straight into their tables so that every
// trigger checks them as it checks the save's own rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/caseflow/caseflow.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace caseflow::testing {

inline const base::Context kCtx = base::Context::Background();

struct CaseRow {
  base::uuid::Uuid owner;
  std::string quote_number = {};  // empty: a new number; "-": a draft-only case without one
  std::optional<base::uuid::Uuid> customer = {};  // an enterprise case; personal without
  std::optional<base::uuid::Uuid> project = {};
  // Pasted into the snapshot's JSON without escaping, so a quote or backslash here must already be
  // escaped.
  std::string personal_name = "Lin";
  bool deleted = false;
};

struct VersionRow {
  // Must be 1 to 9: AddVersionRow builds the quote date by appending this one digit to
  // '2027-01-0'.
  int version_no = 1;
  std::string nodes = "[]";  // the document's "nodes" tree, JSON
  // Installment ids with their amounts; the gross total is their sum (105 without any).
  std::vector<std::pair<std::string, std::int64_t>> installments = {};
  // Unset is stored as NULL, but an empty string is stored as such; address differs, where empty
  // itself means NULL.
  std::optional<std::string> project_name = {};
  std::string address = {};
  bool voided = false;
};

// A request under a fresh idempotency key.
inline Mutation Keyed(const base::uuid::Uuid& actor, std::string fingerprint = "{}") {
  // Each call draws a new key, so a test of a repeated request keeps one Mutation and passes it
  // twice; calling this again makes a separate request, even with the same fingerprint.
  return {
      .key = base::uuid::NewV4().ToString(), .fingerprint = std::move(fingerprint), .actor = actor};
}

// unit repeated n times, for texts at and past a length limit.
inline std::string Repeat(std::string_view unit, int n) {
  // n counts units, not bytes: a three-byte character repeated 2000 times is 6000 bytes but still
  // 2000 code points, the measure the note limit uses. Zero or a negative n gives an empty text.
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A LINE node of a quote document holding an item.
inline std::string LineNode(std::string_view code, std::string_view name) {
  // Both texts go between JSON quotes as they are, so they must hold nothing that JSON needs
  // escaped. The node gets a fresh id on each call, so two lines with the same code stay distinct.
  return R"({"nodeType":"LINE","id":")" + base::uuid::NewV4().ToString() +
         R"(","item":{"itemId":null,"code":")" + std::string(code) + R"(","name":")" +
         std::string(name) + R"("},"unit":"pcs"})";
}
// A GROUP node around children (JSON texts).
inline std::string GroupNode(const std::vector<std::string>& children) {
  // The result is itself a JSON text, so it can be passed as a child to another group; to serve as
  // VersionRow::nodes it still needs the enclosing array brackets.
  std::string out = R"({"nodeType":"GROUP","id":")" + base::uuid::NewV4().ToString() +
                    R"(","name":"Group","children":[)";
  // The comma goes before every child but the first, so no children gives a valid empty array.
  for (std::size_t i = 0; i < children.size(); ++i) out += (i ? "," : "") + children[i];
  return out + "]}";
}

// Adds a case store to the base fixture, sharing its pool, clock and quote access store, so that
// rows written here and changes made through the store meet in one database. The Add helpers build
// on each other: a customer before its project, a case before its versions.
class CaseDatabase : public quoteaccess::testing::QuoteAccessDatabase {
 public:
  static constexpr int kHistoryReads = 2;

  CaseDatabase() {
    // Without a working database there is no pool to build on, so cases_ stays null; a test must
    // check ok() before it calls cases().
    if (ok()) {
      cases_ = std::make_shared<Store>(pool(), pool().Share(kHistoryReads), clock().AsClock(),
                                       quote_access());
    }
  }
  Store& cases() { return *cases_; }
  const std::shared_ptr<Store>& shared_cases() const { return cases_; }

  // The oldest local user becomes the creator, since the INSERT selects its row; in that SELECT,
  // id is the user's id. At least one user must therefore exist: with none, nothing is inserted
  // and the returned id names no row.
  base::uuid::Uuid AddCustomer(std::string_view tax_id, std::string_view legal_name) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by) SELECT $1, $2, $3, now(), id, now(), id FROM local_users "
        "ORDER BY created_at LIMIT 1",
        id, tax_id, legal_name);
    return id;
  }

  // The customer must exist, as both INSERTs select from its row and copy its creator; for an
  // unknown id they insert nothing.
  base::uuid::Uuid AddProject(const base::uuid::Uuid& customer, std::string_view name) {
    // The contact is written first because the project names it as its responsible contact.
    const base::uuid::Uuid contact = base::uuid::NewV4();
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, is_active, "
        "created_at, created_by, updated_at, updated_by) SELECT $1, id, 'Contact', true, now(), "
        "created_by, now(), created_by FROM enterprise_customers WHERE id = $2",
        contact, customer);
    Exec(
        "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
        "responsible_contact_id, is_active, created_at, created_by, updated_at, updated_by) "
        "SELECT $1, id, $3, $2, true, now(), created_by, now(), created_by "
        "FROM enterprise_customers WHERE id = $4",
        id, contact, name, customer);
    return id;
  }

  // A case whose latest activity is the clock's next reading.
  base::uuid::Uuid AddCaseRow(const CaseRow& row) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    std::optional<std::string> number;
    // The id's first eight characters keep generated numbers apart: an id starting 3f2a9c1e gives
    // Q-20270101-3f2a9c1e. With "-" neither condition holds, so number stays empty and the column
    // is NULL.
    if (row.quote_number.empty()) number = "Q-20270101-" + id.ToString().substr(0, 8);
    if (!row.quote_number.empty() && row.quote_number != "-") number = row.quote_number;
    std::optional<std::string> snapshot;
    // The snapshot and the customer type both follow from customer: without one the case is
    // PERSONAL and carries this name, with one it is ENTERPRISE and the snapshot is NULL.
    if (!row.customer) snapshot = R"({"name":")" + row.personal_name + R"("})";
    // One reading serves the activity, creation and update times, and the deletion time of a
    // deleted row. Tests that depend on list order rely on the clock moving between calls, or on
    // setting it themselves.
    const auto at = base::pg::Param::Timestamptz(clock().Now().UnixMicros());
    Exec(
        "INSERT INTO quote_cases (id, quote_number, customer_type, enterprise_customer_id, "
        "personal_customer_snapshot, enterprise_project_id, latest_activity_at, created_at, "
        "created_by, updated_at, updated_by, deleted_at, deleted_by) VALUES ($1, $2, "
        "CASE WHEN $3::uuid IS NULL THEN 'PERSONAL' ELSE 'ENTERPRISE' END, $3::uuid, $4::jsonb, "
        "$5::uuid, $6, $6, $7, $6, $7, CASE WHEN $8 THEN $6::timestamptz END, "
        "CASE WHEN $8 THEN $7::uuid END)",
        id, number, row.customer, snapshot, row.project, at, row.owner, row.deleted);
    return id;
  }

  // A saved version of the case, made its latest version as the save does.
  base::uuid::Uuid AddVersionRow(const base::uuid::Uuid& case_id, const VersionRow& row) {
    // Installments are summed and written as JSON in one pass, so the gross total agrees with
    // them: amounts of 60 and 45 give 105.
    std::int64_t gross = 0;
    std::string installments = "[";
    for (const auto& [id, amount] : row.installments) {
      gross += amount;
      // A length above 1 means something already follows the opening bracket, so only later
      // elements get a comma. The name takes the id's first four characters, which lets a test
      // tell the stages apart.
      installments += (installments.size() > 1 ? "," : "") + std::string(R"({"id":")") + id +
                      R"(","name":"Stage )" + id.substr(0, 4) +
                      R"(","description":"Paid on delivery","grossAmount":)" +
                      std::to_string(amount) + "}";
    }
    installments += "]";
    if (row.installments.empty()) gross = 105;
    // This is the tax contained in a gross amount at 5%: 105 gives tax 5 and net 100. The division
    // drops any remainder, so 100 gives tax 4 and net 96; net is taken by subtraction, which keeps
    // net plus tax equal to gross.
    const std::int64_t tax = gross / 21;
    const std::string totals = R"({"netTotal":)" + std::to_string(gross - tax) + R"(,"taxTotal":)" +
                               std::to_string(tax) + R"(,"grossTotal":)" + std::to_string(gross) +
                               "}";
    // The calculation result goes in before the version that refers to it, and both get the same
    // totals and installments. Both INSERTs select from the case, so an unknown case id writes
    // neither row.
    const base::uuid::Uuid result = base::uuid::NewV4();
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
        "tax_total, gross_total, created_at, created_by) SELECT $1, 'varnestra-v1', "
        "jsonb_build_object('totals', $3::jsonb, 'installments', $4::jsonb), $5, $6, $7, now(), "
        "created_by FROM quote_cases WHERE id = $2",
        result, case_id, totals, installments, gross - tax, tax, gross);
    // Version 3 gets the quote date 2027-01-03 and is valid until 2027-02-01, while version 1 has
    // no validity date, which covers the NULL case. The LEFT JOIN keeps personal cases, which have
    // no enterprise customer; their version's customer name is 'Lin'.
    Exec(
        "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
        "customer_snapshot, header_snapshot, document, document_schema_version, "
        "calculation_version, net_total, tax_total, gross_total, quote_date, valid_until, "
        "customer_type, customer_name, enterprise_tax_id, address, project_name, saved_at, "
        "saved_by, varnestra_format) SELECT $1, c.id, $3, $4, '{}', '{}', "
        "jsonb_build_object('totals', $5::jsonb, 'nodes', $6::jsonb, 'installments', $7::jsonb), "
        "'varnestra-document-v1', 'varnestra-v1', $8, $9, $10, ('2027-01-0' || $3)::date, "
        "CASE WHEN $3 = 1 THEN NULL ELSE '2027-02-01'::date END, c.customer_type, "
        "COALESCE(e.legal_name, 'Lin'), CASE WHEN c.customer_type = 'ENTERPRISE' THEN e.tax_id "
        "END, $11, $12, now(), c.created_by, 'STANDARD' FROM quote_cases c "
        "LEFT JOIN enterprise_customers e ON e.id = c.enterprise_customer_id WHERE c.id = $2",
        id, case_id, row.version_no, result, totals, row.nodes, installments, gross - tax, tax,
        gross, row.address.empty() ? std::nullopt : std::optional(row.address), row.project_name);
    // This needs the version row to exist. The version added last becomes the latest, whatever its
    // number, so versions should be added in ascending order.
    Exec("UPDATE quote_cases SET latest_version_id = $2 WHERE id = $1", case_id, id);
    // Voiding is a row of its own beside the version, written after it because it copies saved_by
    // from there. The case's latest version still points at the voided one.
    if (row.voided) {
      Exec(
          "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
          "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1",
          id);
    }
    return id;
  }

  // Every option gets display order 0, so within a category the store lists them by label. The
  // label is written as given, without the trimming and category check of
  // Store::CreateReasonOption.
  base::uuid::Uuid AddReason(std::string_view category, std::string_view label,
                             bool active = true) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO reason_options (id, category, label, display_order, is_active, created_at, "
        "created_by, updated_at, updated_by) SELECT $1, $2, $3, 0, $4, now(), id, now(), id "
        "FROM local_users ORDER BY created_at LIMIT 1",
        id, category, label, active);
    return id;
  }

  // The case's outcome, winning version and post-win status: "WON <id> EXECUTING", with "-"
  // for each NULL.
  std::string CaseState(const base::uuid::Uuid& case_id) {
    // In SQL, joining NULL to a text makes the whole text NULL, so the two nullable columns are
    // replaced by "-" first.
    return Text(
        "SELECT outcome || ' ' || COALESCE(winning_version_id::text, '-') || ' ' || "
        "COALESCE(post_win_status, '-') FROM quote_cases WHERE id = $1",
        case_id);
  }
  // The query must take the id as $1 and return its count cast to text, since std::stoll throws on
  // anything that is not a number.
  std::int64_t Count(std::string_view sql, const base::uuid::Uuid& id) {
    return std::stoll(Text(sql, id));
  }
  std::int64_t Events(const base::uuid::Uuid& case_id) {
    return Count("SELECT count(*)::text FROM quote_case_events WHERE quote_case_id = $1", case_id);
  }
  // Counts across all the actor's cases, so a test that acts on several should compare the number
  // before and after.
  std::int64_t Records(const base::uuid::Uuid& actor) {
    return Count("SELECT count(*)::text FROM idempotency_records WHERE actor_id = $1", actor);
  }

 private:
  std::shared_ptr<Store> cases_;
};

}  // namespace caseflow::testing
