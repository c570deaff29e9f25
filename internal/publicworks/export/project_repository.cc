// The public-works state of a quote's project as its exports see it: a draft follows the project
// as it stands, a saved version keeps the fields frozen at its save (while the case still names
// that project) and its own quote format; both read the current company switch.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/workbook/workbook.h"

namespace publicworks::exports {
namespace {

// The case must be live and its project the case customer's; the settings row is the single one,
// and a missing one reads as the switch off.
constexpr std::string_view kDraftSQL =
    "SELECT p.varnestra_format, s.enabled, e.project_code, e.accounting_subject, "
    "e.work_location, e.agency_name "
    "FROM quote_drafts d "
    "JOIN quote_cases c ON c.id = d.quote_case_id AND c.deleted_at IS NULL "
    "JOIN enterprise_projects p ON p.id = c.enterprise_project_id "
    "AND p.enterprise_customer_id = c.enterprise_customer_id "
    "LEFT JOIN public_works_project_extensions e ON e.enterprise_project_id = p.id "
    "LEFT JOIN public_works_settings s ON s.singleton "
    "WHERE d.id = $1 AND d.quote_case_id = $2";

constexpr std::string_view kFormalSQL =
    "SELECT v.varnestra_format, s.enabled, vs.project_code, vs.accounting_subject, "
    "vs.work_location, vs.agency_name "
    "FROM quote_versions v "
    "JOIN quote_cases c ON c.id = v.quote_case_id AND c.deleted_at IS NULL "
    "JOIN enterprise_projects p ON p.id = c.enterprise_project_id "
    "AND p.enterprise_customer_id = c.enterprise_customer_id "
    "LEFT JOIN public_works_quote_version_snapshots vs ON vs.quote_version_id = v.id "
    "AND vs.enterprise_project_id = p.id "
    "LEFT JOIN public_works_settings s ON s.singleton "
    "WHERE v.id = $1 AND v.quote_case_id = $2";

base::Error ProjectRequired() {
  // Both the export's refusal and the snapshot's own reason, so that either match finds it.
  const base::Error& reason = workbook::ErrPCCESProjectRequired;
  return base::WithMessage(base::Join({workbookexport::ErrInvalidExport, reason}),
                           workbookexport::ErrInvalidExport.Message() + ": " + reason.Message());
}

base::Result<PCCESProjectSnapshot> Load(base::pg::Pool& pool, const base::Context& ctx,
                                        std::string_view sql, const base::uuid::Uuid& id,
                                        const base::uuid::Uuid& quote_case_id) {
  auto row = pool.QueryRow(ctx, sql, base::pg::Param::Uuid(id.ToString()),
                           base::pg::Param::Uuid(quote_case_id.ToString()));
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ProjectRequired());
    return base::Fail(row.error());
  }
  base::pg::RowScanner s(*row);
  PCCESProjectSnapshot out;
  out.VarnestraFormat = s.Get<std::string>();
  out.Enabled = s.Get<std::optional<bool>>().value_or(false);
  out.Extension.EngineeringNumber = s.Get<std::optional<std::string>>().value_or("");
  out.Extension.AccountingSubject = s.Get<std::optional<std::string>>().value_or("");
  out.Extension.Location = s.Get<std::optional<std::string>>().value_or("");
  out.Extension.AuthorityName = s.Get<std::optional<std::string>>().value_or("");
  if (base::Error err = s.Finish("public-works project snapshot")) return base::Fail(err);
  return out;
}

}  // namespace

PostgresPCCESProjectRepository::PostgresPCCESProjectRepository(base::pg::Pool pool)
    : pool_(std::move(pool)) {}

base::Result<PCCESProjectSnapshot> PostgresPCCESProjectRepository::LoadForDraft(
    const base::Context& ctx, const base::uuid::Uuid& draft_id,
    const base::uuid::Uuid& quote_case_id) {
  return Load(pool_, ctx, kDraftSQL, draft_id, quote_case_id);
}

base::Result<PCCESProjectSnapshot> PostgresPCCESProjectRepository::LoadForFormal(
    const base::Context& ctx, const base::uuid::Uuid& version_id,
    const base::uuid::Uuid& quote_case_id) {
  return Load(pool_, ctx, kFormalSQL, version_id, quote_case_id);
}

ExportProjection NewExportProjection(const PCCESProjectSnapshot& snapshot,
                                     const VarnestraExportProjection& projection) {
  return ExportProjection{
      .ProjectName = projection.Header.ProjectName,
      .EngineeringNumber = snapshot.Extension.EngineeringNumber,
      .AccountingSubject = snapshot.Extension.AccountingSubject,
      .Location = snapshot.Extension.Location,
      .AuthorityName = snapshot.Extension.AuthorityName,
      .Totals = projection.Totals,
      .Tree = projection.Tree,
      .Analyses = projection.UnitPriceAnalyses,
      .ResourceStatistics = projection.ResourceStatistics,
      .QuoteAdjustments = projection.QuoteLevelAdjustments,
  };
}

}  // namespace publicworks::exports
