// The quote document: its typed calculation view, the field errors that validation and
// calculation report, and the exact compact bytes of the formal document and of the calculation
// result document that are stored with every quote version and read back by other packages.
//
// Members the pricing engine does not interpret (the header, the numbering rule, items, price
// snapshots, overrides) are held as compact JSON text, so that they are written back as they came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/strings/string_list.h"

namespace varnestras::document {

inline constexpr std::string_view kSchemaVersion = "varnestra-document-v1";
inline constexpr std::string_view kCalculationV1 = "varnestra-v1";
inline constexpr std::string_view kCalculationV2 = "varnestra-v2";
// Stored documents of thousands of lines run to several MiB; larger texts are refused as JSON.
inline constexpr std::size_t kMaxDocumentBytes = 32 << 20;

// One problem of a document: a JSON pointer ("/" for the whole document), an upper-snake code
// and an English message.
struct FieldError {
  std::string Path;
  std::string Code;
  std::string Message;
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// {"path","code","message"}.
base::json::Value ToJson(const FieldError& e);
// Stable, by path then code, byte-wise: /nodes/10 sorts before /nodes/2.
void SortFieldErrors(std::vector<FieldError>& errors);

// The three price texts of a base price snapshot or a manual row override.
struct PriceInput {
  std::string OriginalTaxBasis;
  std::string OriginalUnitPrice;
  std::string NormalizedNetUnitPrice;
};

struct DiscountAllocation {
  std::string DiscountID;
  std::int64_t Adjustment = 0;
};

// A group ("GROUP") or a line ("LINE"); line members are empty on groups.
struct Node {
  std::string NodeType;
  std::string ID;
  std::string SourceFragment;
  std::optional<std::string> UnitPriceAnalysisID;
  std::string Name;
  std::string Note;
  std::vector<Node> Children;
  std::string Item;  // compact JSON
  std::optional<std::string> ItemID;
  std::string Particulars;  // 規格: the size, grade or model text of the line's item, as quoted
  std::string Unit;
  std::string Quantity;
  std::string BasePriceSnapshot;  // compact JSON
  std::string BasePriceSource;
  std::string BasePriceUnit;
  PriceInput BasePrice;
  std::optional<std::string> ManualRowOverride;  // compact JSON
  PriceInput Override;                           // meaningful when ManualRowOverride is set
  std::vector<DiscountAllocation> DiscountAllocations;
  std::int64_t ManualAllocationAdjustment = 0;
  std::int64_t PriceLineTotal = 0;
  std::int64_t FinalLineTotal = 0;

  bool IsLine() const noexcept { return NodeType == "LINE"; }
};

struct AnalysisRow {
  std::string ID;
  std::string RowKind;
  std::string Category;
  std::string Name;
  std::string Code;
  std::string Unit;
  std::string Quantity;
  std::string PriceSource;
  std::string UnitPrice;
  std::optional<std::string> LinkedAnalysisID;
  std::string Amount;
  std::string Note;
};

struct CategoryTotals {
  std::string Labor;
  std::string Material;
  std::string Equipment;
  std::string Miscellaneous;
};

struct Analysis {
  std::string ID;
  std::string AnalysisNo;
  std::string Name;
  std::string OutputUnit;
  std::string OutputQuantity;
  std::vector<AnalysisRow> Rows;
  document::CategoryTotals CategoryTotals;
  std::optional<std::string> WorkItemTotal;
  std::string CalculatedUnitPrice;
  std::string AdoptedUnitPrice;
  std::string AdjustmentReason;
  std::string Remarks;
};

struct Discount {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Percentage;
  base::strings::StringList EligibleRowIDs;
  std::int64_t EligibleAmountBefore = 0;
  std::int64_t EligibleAmountAfter = 0;
  std::int64_t TotalAdjustment = 0;
  std::optional<std::string> RemainderCarrierRowID;
};

struct ManualAdjustment {
  std::string Mode;
  std::int64_t HeaderAdjustment = 0;
  base::strings::StringList EligibleRowIDs;
  std::optional<std::string> RemainderCarrierRowID;
};

struct Tax {
  std::string LockedBasis;
  std::int64_t LockedAmount = 0;
  std::string Rate;
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
};

struct Installment {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string InputType;
  std::string Percentage;
  std::int64_t FixedGrossAmount = 0;
  std::int64_t GrossAmount = 0;
  std::int64_t RemainderAdjustment = 0;
};

struct Totals {
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// What the summary record needs of the header, read once with the rest.
struct HeaderFields {
  std::string QuoteDate;
  std::optional<std::string> ValidUntil;
  std::optional<std::string> ProjectName;
  std::optional<std::string> EnterpriseProjectID;
  std::string CustomerRaw;  // the customer member byte for byte as in the input
  std::string CustomerType;
  std::string CustomerName;
  std::optional<std::string> TaxID;
  std::optional<std::string> Address;
  std::optional<std::string> EnterpriseContactID;
  // Every header member but customer, compact, sorted by name.
  std::vector<std::pair<std::string, std::string>> SnapshotMembers;
};

struct Document {
  std::string SchemaVersion;
  std::string CalculationVersion;
  std::string Header;  // compact JSON
  HeaderFields HeaderInfo;
  std::optional<std::string> ItemNumbering;  // compact JSON
  base::json::Value ItemNumberingValue;
  std::vector<Node> Nodes;
  std::vector<Analysis> UnitPriceAnalyses;
  std::vector<Discount> Discounts;
  document::ManualAdjustment ManualAdjustment;
  document::Tax Tax;
  std::vector<Installment> Installments;
  std::optional<std::string> InstallmentRemainderCarrierID;
  document::Totals Totals;
};

// Reads a parsed document (parsed with spans from text) into the view. Every value of the wrong
// kind, form or format, every missing member and every member the format does not list is one
// SCHEMA_VALIDATION_FAILED field error at its path; the view is complete only when none is left.
std::vector<FieldError> DecodeDocument(std::string_view text, const base::json::Value& root,
                                       Document& out);

// Parses text as the strict reader does for documents (spans kept, size capped).
base::Result<base::json::Value> ParseDocumentText(std::string_view text);

// The JSON text with white space between tokens removed and <, >, &, U+2028 and U+2029 inside
// strings escaped; everything else, escapes included, unchanged. text must be valid JSON.
std::string CompactJson(std::string_view text);

// Every line in pre-order, with its document path (/nodes/0/children/2).
struct LineRef {
  Node* Line;
  std::string Path;
};
std::vector<LineRef> FlattenLines(std::vector<Node>& nodes);

// The formal document and the calculation result document, compact, members in their fixed order.
// size_hint (the input's length, say) saves regrowing the output of large documents.
std::string WriteFormalDocument(const Document& doc, std::size_t size_hint = 0);
std::string WriteCalculationResult(const Document& doc, std::size_t size_hint = 0);

}  // namespace varnestras::document
