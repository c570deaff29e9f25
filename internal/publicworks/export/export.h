// The public-works exports of a quote in the PCCES format: the four-sheet budget workbook
// (proven by reading it back with the import's own recogniser), the eTender submit XML, and the
// readiness check that lists everything blocking either, with a preview of the four sheets.
// Everything here but the repository is pure; the service keeps no state between calls. All of
// it is safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/uuid/uuid.h"
#include "internal/workbookexport/projection.h"
#include "internal/workbookexport/workbookexport.h"

namespace publicworks::exports {

using base::decimal::Decimal;
using workbookexport::ProjectionNode;
using workbookexport::ProjectionUnitPriceAnalysis;
using workbookexport::ProjectionUnitPriceAnalysisRow;
using workbookexport::VarnestraExportProjection;

inline constexpr std::array<std::string_view, 4> kPCCESSheetNames = {
    "預算總表", "預算詳細表", "預算單價分析表", "預算資源統計表"};

// The public-works state of the quote's project as the export sees it.
struct ExtensionSnapshot {
  std::string EngineeringNumber;  // the project code
  std::string AccountingSubject;
  std::string Location;       // the work location
  std::string AuthorityName;  // the procuring agency; optional
};

struct PCCESProjectSnapshot {
  std::string VarnestraFormat;  // "STANDARD" or "PCCES"
  bool Enabled = false;         // the company-wide public-works switch
  ExtensionSnapshot Extension;
};

class PCCESProjectRepository {
 public:
  virtual ~PCCESProjectRepository() = default;
  // No row: ErrInvalidExport wrapping publicworks::workbook::ErrPCCESProjectRequired.
  virtual base::Result<PCCESProjectSnapshot> LoadForDraft(
      const base::Context& ctx, const base::uuid::Uuid& draft_id,
      const base::uuid::Uuid& quote_case_id) = 0;
  virtual base::Result<PCCESProjectSnapshot> LoadForFormal(
      const base::Context& ctx, const base::uuid::Uuid& version_id,
      const base::uuid::Uuid& quote_case_id) = 0;
};

class PostgresPCCESProjectRepository : public PCCESProjectRepository {
 public:
  explicit PostgresPCCESProjectRepository(base::pg::Pool pool);
  base::Result<PCCESProjectSnapshot> LoadForDraft(const base::Context& ctx,
                                                  const base::uuid::Uuid& draft_id,
                                                  const base::uuid::Uuid& quote_case_id) override;
  base::Result<PCCESProjectSnapshot> LoadForFormal(const base::Context& ctx,
                                                   const base::uuid::Uuid& version_id,
                                                   const base::uuid::Uuid& quote_case_id) override;

 private:
  base::pg::Pool pool_;
};

// The input of the budget writer, the readiness preview and the eTender writer. The spans point
// into the projection it was made from (or the caller's own lists), which must outlive it.
struct ExportProjection {
  std::string ProjectName;
  std::string EngineeringNumber, AccountingSubject, Location, AuthorityName;
  workbookexport::ProjectionTotals Totals;
  std::span<const ProjectionNode> Tree;
  std::span<const ProjectionUnitPriceAnalysis> Analyses;
  std::span<const workbookexport::ResourceStatistic> ResourceStatistics;
  std::span<const workbookexport::ProjectionQuoteLevelAdjustment> QuoteAdjustments;
};

ExportProjection NewExportProjection(const PCCESProjectSnapshot& snapshot,
                                     const VarnestraExportProjection& projection);

// One cell of a projected sheet: a text, or a number with its text.
struct ProjectedCell {
  std::string text;
  std::optional<std::int64_t> integer;
  std::optional<Decimal> decimal;
};
using ProjectedRow = std::vector<ProjectedCell>;

struct ProjectedSheet {
  std::string Name;
  std::int64_t TotalRows = 0;      // the rows the sheet has in full
  std::vector<ProjectedRow> Rows;  // the first TotalRows, or at most the row limit
};

// The four sheets in workbook order; a positive row_limit stops each sheet at that many rows
// (TotalRows still counts them all), 0 builds every row.
std::vector<ProjectedSheet> ProjectedSheets(const ExportProjection& projection,
                                            std::int64_t row_limit);

// The counts the writer, the readiness limits, the read-back and the XML share.
std::int64_t SummaryRowCount(const ExportProjection& projection);
std::int64_t DetailRowCount(std::span<const ProjectionNode> nodes);
std::int64_t AnalysisRowCount(std::span<const ProjectionUnitPriceAnalysis> analyses);
// The budget amount of a node: its line's BudgetLineTotal plus those of every node below it;
// nullopt when the sum does not fit in 64 bits.
std::optional<std::int64_t> NodeAmount(const ProjectionNode& node);

// "A1" names from a zero-based column index: 0 → A, 26 → AA, 702 → AAA.
std::string CellName(std::int64_t column_index, std::int64_t row);
// "折扣", "總額差額列示", "總額依比例分攤", or "" for any other kind.
std::string_view AdjustmentLabel(std::string_view kind);
// The code, a blank and the note when both are there, else whichever is, else "".
std::string CodeRemark(std::string_view code, std::string_view note);
// The sum of the analysis' row amounts.
Decimal AnalysisBatchTotal(const ProjectionUnitPriceAnalysis& analysis);

// What a block head carries in column A and a linked component row names as its target, so that
// the recogniser resolves every link of a written workbook: the first using line's item number,
// or the analysis number when no line uses it.
class AnalysisBlockKeys {
 public:
  explicit AnalysisBlockKeys(std::span<const ProjectionUnitPriceAnalysis> analyses);
  static std::string KeyOf(const ProjectionUnitPriceAnalysis& analysis);
  // The code remark column of a component row as written: a row linked to an analysis of the
  // quote keeps its code up to the "*" (and a "同" after it) and then names the target by its key,
  // without its note (which would read as part of the target); any other row CodeRemark(code,
  // note).
  std::string ComponentRemark(const ProjectionUnitPriceAnalysisRow& row) const;

 private:
  std::unordered_map<std::string, std::string> key_by_id_;
};

inline const base::Error ErrUnsupportedPCCESAdjustments =
    base::Sentinel("pcces export cannot represent quote-level adjustments");

// The four-sheet budget workbook.
base::Result<std::string> WritePCCESWorkbook(const ExportProjection& projection);

// The eTender submit document of the quote; refusals wrap ErrInvalidExport.
base::Result<std::string> RenderSubmitXML(const ExportProjection& projection);

// Readiness. The issues in the order the check meets them; none means ready.
std::vector<workbookexport::ReadinessIssue> CollectReadinessIssues(
    const PCCESProjectSnapshot& snapshot, const VarnestraExportProjection& projection);
workbookexport::ReadinessPreview NewReadinessPreview(const ExportProjection& projection);
workbookexport::ReadinessResult ReadinessResultOf(const PCCESProjectSnapshot& snapshot,
                                                  const VarnestraExportProjection& projection);

// The refusal of an export that is not ready; its error is ErrInvalidExport (base::As finds this).
struct ReadinessError {
  std::vector<workbookexport::ReadinessIssue> Issues;
};
base::Error NewReadinessError(std::vector<workbookexport::ReadinessIssue> issues);

// Reads a written budget workbook back and compares it with what was written; every difference
// is an error wrapping ErrInvalidExport.
base::Error ValidatePCCESRoundTrip(std::string_view bytes, const ExportProjection& projection);

// The public-works exports and readiness; projections come from the general export service.
class PCCESExportService : public workbookexport::Exporter,
                           public workbookexport::XMLExporter,
                           public workbookexport::ReadinessProvider {
 public:
  PCCESExportService(std::shared_ptr<workbookexport::Projector> projector,
                     std::shared_ptr<PCCESProjectRepository> projects);
  base::Result<std::string> ExportDraft(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        const base::uuid::Uuid& draft_id) override;
  base::Result<std::string> ExportFormal(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& version_id) override;
  base::Result<std::string> ExportDraftXML(const base::Context& ctx, const base::uuid::Uuid& actor,
                                           const base::uuid::Uuid& draft_id) override;
  base::Result<std::string> ExportFormalXML(const base::Context& ctx, const base::uuid::Uuid& actor,
                                            const base::uuid::Uuid& version_id) override;
  base::Result<workbookexport::ReadinessResult> ReadinessDraft(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& draft_id) override;
  base::Result<workbookexport::ReadinessResult> ReadinessFormal(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& version_id) override;

 private:
  std::shared_ptr<workbookexport::Projector> projector_;
  std::shared_ptr<PCCESProjectRepository> projects_;
};

}  // namespace publicworks::exports
