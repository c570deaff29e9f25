// The export projection: the read model from which every export of one quote is written (the
// general workbook, the four-sheet budget workbook, its readiness and the eTender submit XML).
// Built per request from a calculated draft or a saved version and never stored. Plain values;
// the writers only read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "base/timeutil/zone.h"

namespace base::json {
class Writer;
}  // namespace base::json

namespace workbookexport {

using base::decimal::Decimal;

struct ProjectionSource {
  std::string QuoteID;  // the quote case id, canonical lower-case text
  std::string State;    // "DRAFT" or "FORMAL"
  std::int64_t Revision = 0;
  std::int64_t Version = 0;
  base::Time GeneratedAt;
  base::timeutil::Zone GeneratedZone;  // the zone GeneratedAt is shown in
};

struct ProjectionCustomer {
  std::string CustomerType, Name, TaxID, Address, ContactName, Phone, Email;
};

struct ProjectionHeader {
  std::string QuoteDate;
  std::optional<std::string> ValidUntil;
  std::string PricePresentationBasis, ProjectName, PaymentTerms, DeliveryOrWorkTerms,
      VarnestraContext, ExternalNote, InternalNote;
  ProjectionCustomer Customer;
};

struct ProjectionLine {
  // Particulars: the item's size and grade text (規格), as the quote line carries it.
  std::string ID, ItemNumber, FullItemNumber, Code, Name, Particulars, Unit;
  Decimal Quantity;
  Decimal AdoptedUnitPrice;
  std::int64_t PriceLineTotal = 0;
  std::int64_t FinalLineTotal = 0;
  std::int64_t ManualAllocationAdjustment = 0;
  // The line's amount before the quote-level adjustments that the adjustment rows carry
  // (FinalLineTotal less the line's share of them), so that the budget's lines plus its
  // adjustment rows come to the net total instead of counting those adjustments twice.
  std::int64_t BudgetLineTotal = 0;
  std::string UnitPriceAnalysisID;
};

struct ProjectionNode {
  std::string ID, NodeType, Name, Note;
  std::int64_t Depth = 0;
  std::string ItemNumber, FullItemNumber;
  std::vector<ProjectionNode> Children;
  // Set for lines only; the same values as the line's entry in Lines.
  std::shared_ptr<const ProjectionLine> Line;
};

struct ProjectionTotals {
  std::int64_t NetTotal = 0, TaxTotal = 0, GrossTotal = 0;
  friend bool operator==(const ProjectionTotals&, const ProjectionTotals&) = default;
};

struct ProjectionDiscount {
  std::string ID, Name, Description;
  Decimal Percentage;
  std::vector<std::string> EligibleRowIDs;
  std::int64_t EligibleAmountBefore = 0, EligibleAmountAfter = 0, TotalAdjustment = 0;
  std::string RemainderCarrierRowID;
};

struct ProjectionManualAdjustment {
  std::string Mode;
  std::int64_t HeaderAdjustment = 0;
  std::vector<std::string> EligibleRowIDs;
  std::string RemainderCarrierRowID;
};

struct ProjectionQuoteLevelAdjustment {
  std::string Kind;  // "DISCOUNT", "LOCKED_TOTAL_HEADER" or "LOCKED_TOTAL_PROPORTIONAL"
  std::string ID, Name;
  std::int64_t Amount = 0;
};

struct ProjectionCategoryTotals {
  Decimal Labor, Material, Equipment, Miscellaneous;
};

struct ProjectionUnitPriceAnalysisRow {
  std::string ID, RowKind, Category, Name, Code, Unit;
  Decimal Quantity;
  std::string PriceSource;
  Decimal UnitPrice;
  std::string LinkedAnalysisID;
  Decimal Amount;
  std::string Note;
};

struct ProjectionUnitPriceAnalysis {
  std::string ID, AnalysisNo, Name, SourceItemNumber, SourceItemName, SourceItemUnit;
  Decimal SourceItemQuantity;
  std::string OutputUnit;
  Decimal OutputQuantity;
  ProjectionCategoryTotals CategoryTotals;
  Decimal WorkItemTotal, CalculatedUnitPrice, AdoptedUnitPrice;
  std::string AdjustmentReason, Remarks;
  std::vector<ProjectionUnitPriceAnalysisRow> Rows;
};

struct ResourceStatistic {
  std::string Code, Name, Unit;
  std::string RowKind;   // "RESOURCE" or "WORK_ITEM"
  std::string Category;  // a RESOURCE row's category; empty for WORK_ITEM
  Decimal Quantity, UnitPrice, Amount;
  Decimal Labor, Equipment, Material, Miscellaneous;
};

struct VarnestraExportProjection {
  ProjectionSource Source;
  ProjectionHeader Header;
  std::vector<ProjectionNode> Tree;
  std::vector<std::shared_ptr<const ProjectionLine>> Lines;  // depth-first document order
  ProjectionTotals Totals;
  std::vector<ProjectionDiscount> Discounts;
  ProjectionManualAdjustment ManualAdjustment;
  std::vector<ProjectionQuoteLevelAdjustment> QuoteLevelAdjustments;
  std::vector<ProjectionUnitPriceAnalysis> UnitPriceAnalyses;
  std::vector<ResourceStatistic> ResourceStatistics;
};

inline const base::Error ErrInvalidSourceMetadata =
    base::Sentinel("invalid workbook projection source metadata");
inline const base::Error ErrResolvedItemNumbers = base::Sentinel("invalid resolved item numbers");
inline const base::Error ErrUncalculatedResult =
    base::Sentinel("workbook projection requires a calculated result");
inline const base::Error ErrInvalidFormalEvidence =
    base::Sentinel("invalid stored formal workbook evidence");
inline const base::Error ErrInvalidProjectionValue =
    base::Sentinel("invalid workbook projection value");

// Every refusal of a public-works export is, or wraps, this; answered 422 "INVALID_EXPORT".
inline const base::Error ErrInvalidExport = base::Sentinel("workbook export validation failed");

// The readiness of the public-works export, answered as the member "data".
struct ReadinessIssue {
  std::string Code;
  std::string Field;  // left out of the JSON when empty
};

struct ReadinessPreviewSheet {
  std::string Name;
  std::int64_t TotalRows = 0;
  std::vector<std::vector<std::string>> Rows;  // at most RowLimit
  bool Truncated = false;
};

struct ReadinessPreview {
  std::int64_t RowLimit = 20;
  std::vector<ReadinessPreviewSheet> Sheets;
};

struct ReadinessResult {
  bool Ready = false;
  std::vector<std::string> Sheets;
  std::optional<std::vector<ReadinessIssue>> Issues = std::nullopt;  // written as null
  std::optional<ReadinessPreview> Preview = std::nullopt;            // left out when absent
};

// {"ready":…,"sheets":[…],"issues":…,"preview":{…}}, as its text or as the next value of out.
std::string ReadinessResultJson(const ReadinessResult& result);
void WriteReadinessResult(base::json::Writer& out, const ReadinessResult& result);

}  // namespace workbookexport
