/*
 * Copies a project's public-works fields into a snapshot row for one quote version, working wholly
 * on the caller's transaction. The writer reads the extension row, checks the required fields and
 * only then inserts, so a refusal has written nothing. It neither commits nor rolls back: the row
 * lasts only if the caller commits. A project that does not qualify comes back as a sentinel with
 * a validation detail, a failed statement as a wrapped database error.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pg/row_scanner.h"
#include "internal/publicworks/workbook/workbook.h"

namespace publicworks::workbook {
namespace {

// Null, empty and whitespace-only text all count as blank, since find_first_not_of gives npos for
// an empty string too. The text itself is not trimmed: " A " passes and is stored with its spaces.
bool BlankOrNone(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// reason is what the office reads in the log to put the project right.
base::Error Refused(const base::Error& sentinel, std::string reason = "") {
  // No text of its own: the refusal reads as the sentinel alone.
  return base::WithDetail("", varnestras::save::VersionSnapshotValidation{std::move(reason)},
                          sentinel);
}

// The blank fields by the names the project extension route gives them, or "" when none is.
std::string BlankFields(const std::optional<std::string>& code,
                        const std::optional<std::string>& subject,
                        const std::optional<std::string>& location) {
  // The views point at string literals, so they stay valid for the whole call.
  std::vector<std::string_view> blank;
  if (BlankOrNone(code)) blank.push_back("projectCode");
  if (BlankOrNone(subject)) blank.push_back("accountingSubject");
  if (BlankOrNone(location)) blank.push_back("workLocation");
  std::string out;
  for (std::string_view field : blank) {
    // The separator goes before each name but the first: a blank code and location give
    // "projectCode, workLocation are blank", a blank location alone "workLocation is blank".
    if (!out.empty()) out += ", ";
    out += field;
  }
  if (!out.empty()) out += blank.size() == 1 ? " is blank" : " are blank";
  return out;
}

}  // namespace

base::Error VersionSnapshotWriter::SaveVersionSnapshot(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& quote_version_id,
    const std::optional<base::uuid::Uuid>& project_id) {
  if (!project_id) return Refused(ErrPCCESProjectRequired, "the case has no project");
  const auto project = base::pg::Param::Uuid(project_id->ToString());
  auto rows = tx.Query(ctx,
                       "SELECT project_code, accounting_subject, work_location, agency_name "
                       "FROM public_works_project_extensions WHERE enterprise_project_id = $1",
                       project);
  if (!rows) return base::Wrap(rows.error(), "read public-works project extension");
  if (rows->empty()) {
    return Refused(ErrPCCESExtensionRequired,
                   "project " + project_id->ToString() + " has no public-works fields");
  }
  // The reads below name no column, so their order must match the SELECT list. All four are
  // optional so that a NULL reaches the blank check.
  base::pg::RowScanner s((*rows)[0]);
  const auto code = s.Get<std::optional<std::string>>();
  const auto subject = s.Get<std::optional<std::string>>();
  const auto location = s.Get<std::optional<std::string>>();
  const auto agency = s.Get<std::optional<std::string>>();
  if (base::Error err = s.Finish("public-works project extension")) return err;
  // The agency name is not checked; a NULL one is stored as NULL.
  if (std::string blank = BlankFields(code, subject, location); !blank.empty()) {
    return Refused(ErrPCCESExtensionRequired,
                   "project " + project_id->ToString() + ": " + std::move(blank));
  }
  // There is no ON CONFLICT clause, so a broken constraint comes back as an error, after which
  // PostgreSQL accepts no further work in this transaction until a rollback.
  auto inserted = tx.Exec(ctx,
                          "INSERT INTO public_works_quote_version_snapshots (quote_version_id, "
                          "enterprise_project_id, project_code, accounting_subject, "
                          "work_location, agency_name) VALUES ($1, $2, $3, $4, $5, $6)",
                          base::pg::Param::Uuid(quote_version_id.ToString()), project, code,
                          subject, location, agency);
  return inserted ? base::Error() : base::Wrap(inserted.error(), "insert public-works snapshot");
}

}  // namespace publicworks::workbook
