#include <optional>
#include <string>

#include "base/pg/row_scanner.h"
#include "internal/publicworks/workbook/workbook.h"

namespace publicworks::workbook {
namespace {

bool BlankOrNone(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

base::Error Refused(const base::Error& sentinel) {
  // No text of its own: the refusal reads as the sentinel alone.
  return base::WithDetail("", varnestras::save::VersionSnapshotValidation{}, sentinel);
}

}  // namespace

base::Error VersionSnapshotWriter::SaveVersionSnapshot(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& quote_version_id,
    const std::optional<base::uuid::Uuid>& project_id) {
  if (!project_id) return Refused(ErrPCCESProjectRequired);
  const auto project = base::pg::Param::Uuid(project_id->ToString());
  auto rows = tx.Query(ctx,
                       "SELECT project_code, accounting_subject, work_location, agency_name "
                       "FROM public_works_project_extensions WHERE enterprise_project_id = $1",
                       project);
  if (!rows) return base::Wrap(rows.error(), "read public-works project extension");
  if (rows->empty()) return Refused(ErrPCCESExtensionRequired);
  base::pg::RowScanner s((*rows)[0]);
  const auto code = s.Get<std::optional<std::string>>();
  const auto subject = s.Get<std::optional<std::string>>();
  const auto location = s.Get<std::optional<std::string>>();
  const auto agency = s.Get<std::optional<std::string>>();
  if (base::Error err = s.Finish("public-works project extension")) return err;
  if (BlankOrNone(code) || BlankOrNone(subject) || BlankOrNone(location)) {
    return Refused(ErrPCCESExtensionRequired);
  }
  auto inserted = tx.Exec(ctx,
                          "INSERT INTO public_works_quote_version_snapshots (quote_version_id, "
                          "enterprise_project_id, project_code, accounting_subject, "
                          "work_location, agency_name) VALUES ($1, $2, $3, $4, $5, $6)",
                          base::pg::Param::Uuid(quote_version_id.ToString()), project, code,
                          subject, location, agency);
  return inserted ? base::Error() : base::Wrap(inserted.error(), "insert public-works snapshot");
}

}  // namespace publicworks::workbook
