// The shared vocabulary of budget imports: the Preview that a workbook or an eTender XML file is
// inspected into (what was found and where: sheet, row, cell, or a path into the XML), its issues,
// the typed Error of an inspection, the four sheet names with their required headers, and the
// header normalisation every match goes through.
//
// The JSON form of a Preview is a stored format (the import keeps it and the confirmation reads
// it back), so its keys and their order are fixed here. A list that no producer started (nullopt)
// is written as null, an empty one as [].
//
// Everything here is plain data or a pure function: safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace publicworks::workbook {

// Upper-snake codes, of an Error and of an Issue alike.
using ErrorCode = std::string;
// "BLOCKING" keeps an import from being confirmed; "WARNING" is shown only.
using IssueSeverity = std::string;
inline constexpr std::string_view kSeverityBlocking = "BLOCKING";
inline constexpr std::string_view kSeverityWarning = "WARNING";

// The ContractID of a preview.
inline constexpr std::string_view kContractBudgetWorkbook = "PCCES_BUDGET_WORKBOOK_V1";
inline constexpr std::string_view kContractETenderBudgetXML = "PCCES_ETENDER_BUDGET_XML_V1";

// Codes of Error.
inline constexpr std::string_view kCodeContractUnrecognized = "WORKBOOK_CONTRACT_UNRECOGNIZED";
inline constexpr std::string_view kCodeRequiredSheetMissing = "WORKBOOK_REQUIRED_SHEET_MISSING";
inline constexpr std::string_view kCodeUnexpectedSheet = "WORKBOOK_UNEXPECTED_SHEET";
inline constexpr std::string_view kCodeSecurityLimitExceeded = "WORKBOOK_SECURITY_LIMIT_EXCEEDED";
inline constexpr std::string_view kCodeFormulaUnsupported = "WORKBOOK_FORMULA_UNSUPPORTED";
inline constexpr std::string_view kCodeRFQRequestForm = "PCCES_RFQ_REQUEST_FORM";

// The typed detail of an inspection failure; find it with base::As<Error>(err).
struct Error {
  ErrorCode code;
};
// An error that reads as the code alone, or as "code: cause" and unwraps to cause.
base::Error NewError(std::string_view code, base::Error cause = {});
// The code of err or of an error it wraps; "" when there is none.
std::string_view CodeOf(const base::Error& err);
// The cause of a missing sheet: "required sheet \"<name>\" is missing".
base::Error RequiredSheetMissing(std::string_view sheet);

// The import routes answer this while the switch is off; the confirmation's name is the same error.
inline const base::Error ErrNotEnabled = base::Sentinel("public works is not enabled");
inline const base::Error& ErrConfirmationNotEnabled = ErrNotEnabled;

// A list that may never have been started: nullopt is JSON null.
template <typename T>
using List = std::optional<std::vector<T>>;

// Where a value came from: an A1 cell name and its raw text, or an XML path and its text. Both
// empty for a value without a position.
struct SourceCell {
  std::string cell;
  std::string value;
  friend bool operator==(const SourceCell&, const SourceCell&) = default;
};

// A required header found on a sheet: its text as the table has it and the first cell holding it.
struct Header {
  std::string name;
  std::string cell;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Sheet {
  std::string name;
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::int64_t non_empty_cells = 0;
  List<Header> headers;
  friend bool operator==(const Sheet&, const Sheet&) = default;
};

// One non-empty sheet row; never part of the preview's JSON (the import keeps these apart).
struct SourceRow {
  std::int64_t ordinal = 0;
  std::string sheet;
  std::int64_t row = 0;
  List<SourceCell> cells;
  friend bool operator==(const SourceRow&, const SourceRow&) = default;
};

struct SummaryFieldPreview {
  std::string header;
  SourceCell source_label_cell;
  SourceCell value_cell;
  friend bool operator==(const SummaryFieldPreview&, const SummaryFieldPreview&) = default;
};

struct DetailRowPreview {
  std::int64_t source_row = 0;
  SourceCell item_number, description, unit, quantity, unit_price, amount, code_remark;
  std::string node_type;              // left out of the JSON when empty
  std::optional<std::int64_t> depth;  // left out of the JSON when absent
  friend bool operator==(const DetailRowPreview&, const DetailRowPreview&) = default;
};

struct AnalysisRowPreview {
  std::int64_t source_row = 0;
  SourceCell item_number, work_item, unit, pricing_code, material_name, quantity, unit_price,
      amount, code_remark, total, per_unit_price, labor, machinery, material, miscellaneous;
  friend bool operator==(const AnalysisRowPreview&, const AnalysisRowPreview&) = default;
};

struct AnalysisComponentPreview {
  std::int64_t source_row = 0;
  SourceCell name, unit, quantity, unit_price, amount, code_remark;
  std::string row_kind;
  std::string category;  // left out of the JSON when empty
  std::string price_source;
  std::string linked_analysis_number;  // left out of the JSON when empty
  friend bool operator==(const AnalysisComponentPreview&,
                         const AnalysisComponentPreview&) = default;
};

struct AnalysisBlockPreview {
  std::int64_t source_row = 0;
  SourceCell item_number, work_item, output_unit, pricing_code, output_quantity, total,
      per_unit_price;
  List<AnalysisComponentPreview> components;
  friend bool operator==(const AnalysisBlockPreview&, const AnalysisBlockPreview&) = default;
};

struct ResourceRowPreview {
  std::int64_t source_row = 0;
  SourceCell item_code, item_name, unit, quantity, unit_price, amount, labor, machinery, material,
      miscellaneous;
  friend bool operator==(const ResourceRowPreview&, const ResourceRowPreview&) = default;
};

struct Issue {
  IssueSeverity severity;
  ErrorCode code;
  std::string sheet;
  std::int64_t row = 0;  // 0: the sheet as a whole, and no "row" key in the JSON
  std::string header;    // always written, empty or not
  std::string message;
  friend bool operator==(const Issue&, const Issue&) = default;
};

// One import as found.
struct Preview {
  std::string filename;
  std::string sha256;
  std::string contract_id;
  List<Sheet> sheets;
  List<Issue> issues;
  List<SummaryFieldPreview> summary_fields;
  List<DetailRowPreview> detail_rows;
  List<AnalysisRowPreview> analysis_rows;
  List<AnalysisBlockPreview> analysis_blocks;
  List<ResourceRowPreview> resource_rows;
  std::vector<SourceRow> source_rows;
  friend bool operator==(const Preview&, const Preview&) = default;
};

// The preview's members, in their stored order, into an object the caller opened (so that an
// answer can put its own members first).
void WritePreviewMembers(base::json::Writer& out, const Preview& preview);
// The stored JSON form: one object, without the source rows.
std::string PreviewJson(const Preview& preview);

// A preview as the import keeps it: the members its row stores apart, the source rows, and the
// stored JSON form in pieces of about 64 KiB that join into exactly PreviewJson's bytes.
struct RenderedPreview {
  std::string filename;
  std::string sha256;
  std::string contract_id;
  std::vector<SourceRow> source_rows;
  std::vector<std::string> json;
};
// Renders preview away: each element of its lists is released as soon as its bytes are written,
// so that a large preview and its JSON (each about three times the upload) are never both
// whole in memory, and no piece is ever copied to grow.
RenderedPreview RenderPreview(Preview&& preview);
// The stored form read back; the source rows stay empty. Unknown members are refused.
base::Result<Preview> DecodePreview(std::string_view json);

void WriteIssue(base::json::Writer& out, const Issue& issue);
base::Error DecodeIssue(const base::json::Value& v, const std::string& path, Issue& out);
// A row's cells as the JSON array the import keeps them in: [{"cell", "value"}, …].
void WriteSourceCells(base::json::Writer& out, const List<SourceCell>& cells);
base::Error DecodeSourceCells(const base::json::Value& v, const std::string& path,
                              List<SourceCell>& out);

// The four sheets, in the order of a valid workbook, of Preview::sheets and of source ordinals.
inline constexpr std::string_view kSummarySheet = "預算總表";
inline constexpr std::string_view kDetailSheet = "預算詳細表";
inline constexpr std::string_view kAnalysisSheet = "預算單價分析表";
inline constexpr std::string_view kResourceSheet = "預算資源統計表";
inline constexpr std::array<std::string_view, 4> requiredSheets = {kSummarySheet, kDetailSheet,
                                                                   kAnalysisSheet, kResourceSheet};

// Each sheet's headers, in order, exactly as a written workbook carries them (the spaces inside
// "項 次" and "工  作  項  目" are ASCII; every parenthesis is ASCII). Matching compares
// normalizeHeader of both sides.
struct RequiredHeaders {
  std::string_view sheet;
  std::span<const std::string_view> headers;
};
extern const std::array<RequiredHeaders, 4> requiredHeaders;
// The headers of sheet; empty for a name that is none of the four.
std::span<const std::string_view> RequiredHeadersOf(std::string_view sheet);

// text without any Unicode White_Space character (ASCII space and controls, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Zero-width characters, case,
// and full-width forms stay as they are.
std::string normalizeHeader(std::string_view text);

// An unsigned decimal with at most four fraction digits: "0", "12.5", "1.2345"; no sign, no
// grouping, no spaces, no bare fraction.
bool MatchesDecimal4(std::string_view text);
// For a normalised text made of exactly two category totals ("人工:1,234.5材料：-20"), the two
// category words; nullopt otherwise. A category is 人工, 機具, 材料 or 雜項, then a full-width or
// ASCII colon, an optional sign, plain or comma-grouped digits and an optional fraction.
std::optional<std::pair<std::string, std::string>> MatchSegmentedCategoryTotals(
    std::string_view text);

// What the issue templates are filled with; each code reads only the facts its message needs.
struct IssueFacts {
  std::string sheet = {};  // WORKBOOK_REQUIRED_HEADER_MISSING only: the sheet concerned
  std::int64_t row = 0;
  std::string header = {};  // the header or field concerned, where the code has one
  std::string detail = {};  // the closing text of the analysis block, component and link codes
  std::string source_total = {};  // WORKBOOK_SUMMARY_TOTAL_MISMATCH
  std::string recomputed_total = {};
};
// The issue of code from its fixed template; nullopt for a code that has none.
std::optional<Issue> NewIssue(std::string_view code, const IssueFacts& facts);

}  // namespace publicworks::workbook
