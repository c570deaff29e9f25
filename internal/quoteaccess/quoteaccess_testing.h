// Test support: the members' test database with a quote access store over it, and the quote rows
// the access rules read (cases, versions, drafts, attachment versions), written straight into
// their tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/quoteaccess/quoteaccess.h"
#include "platform/members/members_testing.h"

namespace quoteaccess::testing {

using platform::members::testing::UserRow;

class QuoteAccessDatabase : public platform::members::testing::MembersDatabase {
 public:
  QuoteAccessDatabase() {
    if (ok()) quote_access_ = std::make_shared<Store>(pool(), clock().AsClock(), store());
  }
  const std::shared_ptr<Store>& quote_access() const { return quote_access_; }

  // nullopt deletes the setting's row; a value puts it back when it was deleted.
  void SetRestriction(std::optional<bool> restrict) {
    if (restrict) {
      Exec(
          "INSERT INTO company_quote_visibility_settings (singleton, "
          "restrict_non_admin_to_owner, updated_at) VALUES (true, $1, now()) ON CONFLICT "
          "(singleton) DO UPDATE SET restrict_non_admin_to_owner = EXCLUDED."
          "restrict_non_admin_to_owner",
          *restrict);
    } else {
      Exec("DELETE FROM company_quote_visibility_settings");
    }
  }

  // A personal customer's quote case created by owner.
  base::uuid::Uuid AddCase(const base::uuid::Uuid& owner, bool deleted = false) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO quote_cases (id, customer_type, personal_customer_snapshot, "
        "latest_activity_at, created_at, created_by, updated_at, updated_by, deleted_at, "
        "deleted_by) VALUES ($1, 'PERSONAL', '{\"name\":\"Lin\"}', now(), now(), $2, now(), $2, "
        "CASE WHEN $3 THEN now() END, CASE WHEN $3 THEN $2::uuid END)",
        id, owner, deleted);
    return id;
  }

  // Version version_no of the case, saved by the case's owner, voided when asked. A document
  // given must carry the totals 100 + 5 = 105 of the version's calculation result; versions are
  // immutable, so it cannot be changed afterwards.
  base::uuid::Uuid AddVersion(
      const base::uuid::Uuid& case_id, int version_no = 1, bool voided = false,
      std::string_view document = R"({"totals":{"netTotal":100,"taxTotal":5,"grossTotal":105}})") {
    const base::uuid::Uuid result = base::uuid::NewV4();
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
        "tax_total, gross_total, created_at, created_by) SELECT $1, 'varnestra-v1', "
        "'{\"totals\":{\"netTotal\":100,\"taxTotal\":5,\"grossTotal\":105},\"installments\":[]}', "
        "100, 5, 105, now(), created_by FROM quote_cases WHERE id = $2",
        result, case_id);
    Exec(
        "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
        "customer_snapshot, header_snapshot, document, document_schema_version, "
        "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
        "customer_name, saved_at, saved_by, varnestra_format) SELECT $1, id, $3, $4, '{}', '{}', "
        "$5::jsonb, 'varnestra-document-v1', 'varnestra-v1', 100, 5, 105, '2027-01-01', "
        "'PERSONAL', 'Lin', now(), created_by, 'STANDARD' FROM quote_cases WHERE id = $2",
        id, case_id, version_no, result, document);
    if (voided) {
      Exec(
          "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
          "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1",
          id);
    }
    return id;
  }

  // The case's draft, locked by its owner.
  base::uuid::Uuid AddDraft(const base::uuid::Uuid& case_id) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    Exec(
        "INSERT INTO quote_drafts (id, quote_case_id, document, document_schema_version, "
        "calculation_version, revision, locked_by, locked_at, created_at, created_by, "
        "updated_at, updated_by) SELECT $1, id, '{}', 'varnestra-document-v1', 'varnestra-v1', "
        "1, created_by, now(), now(), created_by, now(), created_by FROM quote_cases "
        "WHERE id = $2",
        id, case_id);
    return id;
  }

  // An attachment with count versions, linked to the quote version through its first version
  // (detached when asked); the versions' ids, oldest first.
  std::vector<base::uuid::Uuid> AddAttachment(const base::uuid::Uuid& version_id, int count,
                                              bool detached = false) {
    const base::uuid::Uuid attachment = base::uuid::NewV4();
    Exec(
        "INSERT INTO attachments (id, display_name, created_at, created_by) "
        "SELECT $1, 'plan.pdf', now(), saved_by FROM quote_versions WHERE id = $2",
        attachment, version_id);
    std::vector<base::uuid::Uuid> versions;
    for (int n = 1; n <= count; ++n) {
      const base::uuid::Uuid id = versions.emplace_back(base::uuid::NewV4());
      Exec(
          "INSERT INTO attachment_versions (id, attachment_id, version_no, storage_key, "
          "original_filename, mime_type, size_bytes, sha256, created_at, created_by) "
          "SELECT $1, $2, $3, $1::text, 'plan.pdf', 'application/pdf', 1, repeat('a', 64), "
          "now(), created_by FROM attachments WHERE id = $2",
          id, attachment, n);
    }
    Exec(
        "INSERT INTO quote_version_attachments (id, quote_version_id, attachment_id, "
        "attachment_version_id, display_order, linked_at, linked_by, detached_at, detached_by) "
        "SELECT gen_random_uuid(), v.id, $2, $3, 0, now(), v.saved_by, "
        "CASE WHEN $4 THEN now() END, CASE WHEN $4 THEN v.saved_by END "
        "FROM quote_versions v WHERE v.id = $1",
        version_id, attachment, versions.front(), detached);
    return versions;
  }

  // A statement that must change at least one row.
  template <typename... Ps>
  void Exec(std::string_view sql, const Ps&... params) {
    base::Result<std::int64_t> done = pool().Exec(ctx(), sql, params...);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_GT(*done, 0) << sql;
  }

 private:
  std::shared_ptr<Store> quote_access_;
};

}  // namespace quoteaccess::testing
