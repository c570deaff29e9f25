/*
 * Turns an export projection into a two-sheet workbook, one sheet for the quote and one for its
 * unit price analyses, and returns the bytes. WriteGeneralWorkbook indexes the analysis numbers by
 * ID, then fills both sheets through one shared writer. Each sheet is written from top to bottom
 * with a row counter that moves past the parts of variable length, and its layout is set last
 * because it needs the final row. Amounts are copied from the projection, not recalculated. The
 * first failing write ends the export, so a half-filled workbook is never turned into bytes.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/timeutil/civil_date.h"
#include "internal/workbookexport/workbookexport.h"
#include "internal/workbooks/fixed_value_writer.h"

namespace workbookexport {
namespace {

using workbooks::FixedValueWriter;

constexpr std::string_view kQuoteSheet = "一般報價表";
constexpr std::string_view kAnalysisSheet = "單價分析表";
// The 13th column. The widest heading rows have 13 entries, so another heading there means moving
// this and the width table in SetGeneralLayout.
constexpr char kLastColumn = 'M';

// Analysis ID to AnalysisNo; a later analysis with the same ID wins.
using AnalysisNumbers = std::unordered_map<std::string_view, std::string_view>;

// The address is owned because Cell builds it on the fly, while the value is only a view, so its
// text must outlive the SetGeneralTexts call.
struct GeneralTextCell {
  std::string cell;
  std::string_view value;
};

// A code without an entry is returned as it came, so a new code shows up raw in the sheet instead
// of failing the export. That result is a view of the argument and lives only as long as the
// caller's text.
std::string_view GeneralDisplayLabel(std::string_view code) {
  static const std::unordered_map<std::string_view, std::string_view> kLabels = {
      {"LINE", "明細"},
      {"GROUP", "群組"},
      {"DRAFT", "工作稿"},
      {"FORMAL", "正式版本"},
      {"TAX_EXCLUSIVE", "未稅"},
      {"TAX_INCLUSIVE", "含稅"},
      {"NONE", "無"},
      {"ROW_PRICE_OVERRIDE", "手動單價"},
      {"LOCKED_TOTAL_HEADER", "總額差額列示"},
      {"LOCKED_TOTAL_PROPORTIONAL", "總額依比例分攤"},
      {"DISCOUNT", "折扣"},
      {"RESOURCE", "工料"},
      {"WORK_ITEM", "下層工項"},
      {"LABOR", "人工"},
      {"MATERIAL", "材料"},
      {"EQUIPMENT", "機具"},
      {"MISCELLANEOUS", "雜項"},
      {"DIRECT", "直接輸入"},
      {"LINKED_ANALYSIS", "引用分析"},
  };
  auto it = kLabels.find(code);
  return it == kLabels.end() ? code : it->second;
}

// Cell('H', 14) gives "H14". The column is a single char, so this reaches no further than Z.
std::string Cell(char column, std::int64_t row) { return column + std::to_string(row); }

// "2025-03-01 14:05:09 CST": local wall-clock time with the zone's abbreviation.
std::string GenerationTime(const ProjectionSource& source) {
  const base::timeutil::Zone& zone = source.GeneratedZone;
  const base::Time at = source.GeneratedAt;
  // The offset is taken at the generation instant itself, as are the date and the abbreviation
  // below, so all three agree around a daylight saving change.
  const std::int64_t local = at.UnixSeconds() + zone.OffsetAt(at).count();
  // In C++ the remainder of a negative number is negative, so a local time before 1970 needs the
  // added day to land in 0 to 86399.
  const std::int64_t day_seconds = (local % 86400 + 86400) % 86400;
  char clock[16];
  // For 50709 seconds into the day this gives 14, 845 % 60 = 5 and 9, hence " 14:05:09 ". The
  // spaces at both ends separate the clock from the date and the zone; with the terminator it
  // takes 11 of the 16 bytes.
  std::snprintf(clock, sizeof clock, " %02d:%02d:%02d ", static_cast<int>(day_seconds / 3600),
                static_cast<int>(day_seconds / 60 % 60), static_cast<int>(day_seconds % 60));
  return base::timeutil::FormatDate(zone.DateAt(at)) + clock + zone.AbbreviationAt(at);
}

// Stops at the first failure and leaves the cells already written in place; callers pass the error
// up.
base::Error SetGeneralTexts(FixedValueWriter& w, std::string_view sheet,
                            const std::vector<GeneralTextCell>& cells) {
  for (const GeneralTextCell& c : cells) {
    if (base::Error err = w.SetText(sheet, c.cell, c.value)) return err;
  }
  return {};
}

// Headings fill one row from column A without gaps, so their order in the list decides the column.
// The functions that write the data rows name their column letters themselves and must be kept in
// step.
base::Error SetGeneralHeaders(FixedValueWriter& w, std::string_view sheet, std::int64_t row,
                              std::initializer_list<std::string_view> headers) {
  char column = 'A';
  for (std::string_view header : headers) {
    if (base::Error err = w.SetText(sheet, Cell(column++, row), header)) return err;
  }
  return {};
}

// Row 2 of both sheets: where the quote comes from and when the workbook was made.
base::Error WriteSourceRow(FixedValueWriter& w, std::string_view sheet,
                           const ProjectionSource& source) {
  // Kept in a named local because the cell list below only holds a view of it.
  const std::string generated = GenerationTime(source);
  if (base::Error err = SetGeneralTexts(w, sheet,
                                        {{"A2", "來源"},
                                         {"B2", GeneralDisplayLabel(source.State)},
                                         {"C2", "修訂版"},
                                         {"E2", "正式版本"},
                                         {"G2", "產生時間"},
                                         {"H2", generated}})) {
    return err;
  }
  if (base::Error err = w.SetInteger(sheet, "D2", source.Revision)) return err;
  return w.SetInteger(sheet, "F2", source.Version);
}

// Shared by both sheets, so a changed width affects the two alike. The title rows are the ones
// repeated on each printed page.
base::Error SetGeneralLayout(FixedValueWriter& w, std::string_view sheet, std::int64_t last_row,
                             std::int64_t first_title_row, std::int64_t last_title_row) {
  struct Width {
    std::string_view first, last;
    double width;
  };
  static constexpr Width kWidths[] = {
      {"A", "A", 14}, {"B", "B", 28}, {"C", "E", 16}, {"F", "F", 30}, {"G", "M", 16},
  };
  for (const Width& width : kWidths) {
    if (base::Error err = w.SetColumnWidth(sheet, width.first, width.last, width.width)) {
      return err;
    }
  }
  if (base::Error err = w.Merge(sheet, "A1", Cell(kLastColumn, 1))) return err;
  if (base::Error err = w.SetPrintTitleRows(sheet, first_title_row, last_title_row)) return err;
  // The lower bound of 1 keeps the range from ending above its own start at A1.
  if (base::Error err =
          w.SetWrappedRange(sheet, "A1", Cell(kLastColumn, std::max<std::int64_t>(last_row, 1)))) {
    return err;
  }
  // Fits the width to one page; a height of 0 puts no limit on the number of pages, so long quotes
  // are not shrunk to fit.
  return w.SetA4PrintOptions(sheet, {.Landscape = true, .FitToWidth = 1, .FitToHeight = 0});
}

// An unknown ID gives an empty view, which leaves the analysis number on the quote sheet blank.
std::string_view AnalysisNumberOf(const AnalysisNumbers& numbers, std::string_view id) {
  auto it = numbers.find(id);
  return it == numbers.end() ? std::string_view() : it->second;
}

base::Error WriteGeneralNode(FixedValueWriter& w, const ProjectionNode& node,
                             const AnalysisNumbers& numbers, std::int64_t row) {
  if (base::Error err = SetGeneralTexts(w, kQuoteSheet,
                                        {{Cell('A', row), node.FullItemNumber},
                                         {Cell('B', row), GeneralDisplayLabel(node.NodeType)},
                                         {Cell('C', row), node.Name},
                                         {Cell('D', row), node.Note}})) {
    return err;
  }
  // A line row follows the line's presence, not the node type.
  if (node.Line == nullptr) return {};
  // From here on the line exists. A node without one has returned above with only columns A to D
  // written.
  const ProjectionLine& line = *node.Line;
  if (base::Error err = SetGeneralTexts(w, kQuoteSheet,
                                        {{Cell('E', row), line.Code},
                                         {Cell('F', row), line.Particulars},
                                         {Cell('G', row), line.Unit}})) {
    return err;
  }
  // Quantity and unit price can have fractions and go in as decimals, while the three amounts
  // after them are whole numbers.
  if (base::Error err = w.SetDecimal(kQuoteSheet, Cell('H', row), line.Quantity)) return err;
  if (base::Error err = w.SetDecimal(kQuoteSheet, Cell('I', row), line.AdoptedUnitPrice)) {
    return err;
  }
  if (base::Error err = w.SetInteger(kQuoteSheet, Cell('J', row), line.PriceLineTotal)) return err;
  if (base::Error err = w.SetInteger(kQuoteSheet, Cell('K', row), line.FinalLineTotal)) return err;
  if (base::Error err =
          w.SetInteger(kQuoteSheet, Cell('L', row), line.ManualAllocationAdjustment)) {
    return err;
  }
  return w.SetText(kQuoteSheet, Cell('M', row),
                   line.UnitPriceAnalysisID.empty()
                       ? std::string_view()
                       : AnalysisNumberOf(numbers, line.UnitPriceAnalysisID));
}

// One row per node in depth-first pre-order from row 14; returns the number of rows written.
// An explicit stack, since the item tree may be deeper than the call stack allows.
base::Result<std::int64_t> WriteGeneralNodes(FixedValueWriter& w,
                                             const std::vector<ProjectionNode>& tree,
                                             const AnalysisNumbers& numbers) {
  std::vector<const ProjectionNode*> pending;
  // Pushed in reverse so that the first root is on top of the stack and comes out first. The stack
  // holds pointers into the tree, which must not change during the walk.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) pending.push_back(&*it);
  std::int64_t written = 0;
  while (!pending.empty()) {
    const ProjectionNode* node = pending.back();
    pending.pop_back();
    // The first node goes right below the headings in row 13; the 14 here has to move together
    // with that row.
    if (base::Error err = WriteGeneralNode(w, *node, numbers, 14 + written)) {
      return base::Fail(err);
    }
    ++written;
    // Children are also pushed in reverse. For roots A and B, where A has children A1 and A2, the
    // rows are A in 14, A1 in 15, A2 in 16 and B in 17.
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) {
      pending.push_back(&*it);
    }
  }
  return written;
}

// Rows 1 to 13 have fixed addresses; everything below the item rows is placed relative to the
// number of nodes. From there on, row is the last row written, so each step advances it before
// writing.
base::Error WriteGeneralQuote(FixedValueWriter& w, const VarnestraExportProjection& p,
                              const AnalysisNumbers& numbers) {
  const ProjectionHeader& h = p.Header;
  const ProjectionCustomer& customer = h.Customer;
  if (base::Error err = SetGeneralTexts(
          w, kQuoteSheet,
          {{"A1", "一般報價"},
           {"A3", "報價日期"},
           {"B3", h.QuoteDate},
           {"C3", "有效期限"},
           {"D3", h.ValidUntil ? std::string_view(*h.ValidUntil) : std::string_view()},
           {"E3", "價格呈現基準"},
           {"F3", GeneralDisplayLabel(h.PricePresentationBasis)},
           {"A4", "客戶"},
           {"B4", customer.Name},
           {"C4", "統一編號"},
           {"D4", customer.TaxID},
           {"E4", "地址"},
           {"F4", customer.Address},
           {"A5", "聯絡人"},
           {"B5", customer.ContactName},
           {"C5", "電話"},
           {"D5", customer.Phone},
           {"E5", "電子郵件"},
           {"F5", customer.Email},
           {"A6", "工程名稱"},
           {"B6", h.ProjectName},
           {"A7", "付款條件"},
           {"B7", h.PaymentTerms},
           {"A8", "施工或交貨條件"},
           {"B8", h.DeliveryOrWorkTerms},
           {"A9", "報價說明"},
           {"B9", h.VarnestraContext},
           {"A10", "備註"},
           {"B10", h.ExternalNote},
           {"A12", "報價明細"}})) {
    return err;
  }
  if (base::Error err = WriteSourceRow(w, kQuoteSheet, p.Source)) return err;
  if (base::Error err =
          SetGeneralHeaders(w, kQuoteSheet, 13,
                            {"項次", "類型", "名稱", "說明", "品項代碼", "規格", "單位", "數量",
                             "單價", "計價金額", "最終金額", "調整金額", "單價分析編號"})) {
    return err;
  }
  auto nodes = WriteGeneralNodes(w, p.Tree, numbers);
  if (!nodes) return nodes.error();

  // With 3 nodes in rows 14 to 16, row 17 stays empty and this title lands in row 18. An empty
  // tree puts it in row 15.
  std::int64_t row = 15 + *nodes;
  if (base::Error err = w.SetText(kQuoteSheet, Cell('A', row), "報價調整")) return err;
  if (base::Error err = SetGeneralHeaders(w, kQuoteSheet, ++row, {"類型", "名稱", "金額"})) {
    return err;
  }
  for (const ProjectionQuoteLevelAdjustment& adjustment : p.QuoteLevelAdjustments) {
    ++row;
    if (base::Error err = SetGeneralTexts(w, kQuoteSheet,
                                          {{Cell('A', row), GeneralDisplayLabel(adjustment.Kind)},
                                           {Cell('B', row), adjustment.Name}})) {
      return err;
    }
    if (base::Error err = w.SetInteger(kQuoteSheet, Cell('C', row), adjustment.Amount)) {
      return err;
    }
  }
  // Leaves one empty row after the last adjustment, or after the headings when there are none.
  row += 2;
  if (base::Error err =
          SetGeneralTexts(w, kQuoteSheet,
                          {{Cell('A', row), "人工調整方式"},
                           {Cell('B', row), GeneralDisplayLabel(p.ManualAdjustment.Mode)},
                           {Cell('C', row), "表頭調整金額"}})) {
    return err;
  }
  if (base::Error err =
          w.SetInteger(kQuoteSheet, Cell('D', row), p.ManualAdjustment.HeaderAdjustment)) {
    return err;
  }
  row += 2;
  if (base::Error err = SetGeneralHeaders(w, kQuoteSheet, row, {"總計", "金額"})) return err;
  const std::pair<std::string_view, std::int64_t> totals[] = {
      {"未稅總額", p.Totals.NetTotal},
      {"稅額", p.Totals.TaxTotal},
      {"含稅總額", p.Totals.GrossTotal},
  };
  for (const auto& [label, amount] : totals) {
    ++row;
    if (base::Error err = w.SetText(kQuoteSheet, Cell('A', row), label)) return err;
    if (base::Error err = w.SetInteger(kQuoteSheet, Cell('B', row), amount)) return err;
  }
  // Rows 12 and 13, the item title and its headings, repeat on each printed page, and row is now
  // the last total.
  return SetGeneralLayout(w, kQuoteSheet, row, 12, 13);
}

base::Error WriteAnalysisRow(FixedValueWriter& w, const ProjectionUnitPriceAnalysis& a,
                             std::int64_t row) {
  if (base::Error err = SetGeneralTexts(w, kAnalysisSheet,
                                        {{Cell('A', row), a.AnalysisNo},
                                         {Cell('B', row), a.Name},
                                         {Cell('C', row), a.OutputUnit},
                                         {Cell('L', row), a.AdjustmentReason},
                                         {Cell('M', row), a.Remarks}})) {
    return err;
  }
  // Pairs each column with a pointer to its value, so one loop writes D to K without copying the
  // decimals. The letters must match the headings in row 4.
  const std::pair<char, const Decimal*> decimals[] = {
      {'D', &a.OutputQuantity},
      {'E', &a.CategoryTotals.Labor},
      {'F', &a.CategoryTotals.Material},
      {'G', &a.CategoryTotals.Equipment},
      {'H', &a.CategoryTotals.Miscellaneous},
      {'I', &a.WorkItemTotal},
      {'J', &a.CalculatedUnitPrice},
      {'K', &a.AdoptedUnitPrice},
  };
  for (const auto& [column, value] : decimals) {
    if (base::Error err = w.SetDecimal(kAnalysisSheet, Cell(column, row), *value)) return err;
  }
  return {};
}

base::Error WriteComponentRow(FixedValueWriter& w, const ProjectionUnitPriceAnalysisRow& c,
                              const AnalysisNumbers& numbers, std::int64_t row) {
  // Unlike the quote sheet, a link the projection cannot resolve shows the linked ID itself.
  auto linked = numbers.find(c.LinkedAnalysisID);
  const std::string_view link =
      linked == numbers.end() ? std::string_view(c.LinkedAnalysisID) : linked->second;
  // A component without a row kind is labelled as RESOURCE. Columns F, H and J are skipped here
  // because they take numbers, written below.
  if (base::Error err = SetGeneralTexts(
          w, kAnalysisSheet,
          {{Cell('A', row), GeneralDisplayLabel(c.RowKind.empty() ? std::string_view("RESOURCE")
                                                                  : std::string_view(c.RowKind))},
           {Cell('B', row), GeneralDisplayLabel(c.Category)},
           {Cell('C', row), c.Name},
           {Cell('D', row), c.Code},
           {Cell('E', row), c.Unit},
           {Cell('G', row), GeneralDisplayLabel(c.PriceSource)},
           {Cell('I', row), link},
           {Cell('K', row), c.Note}})) {
    return err;
  }
  if (base::Error err = w.SetDecimal(kAnalysisSheet, Cell('F', row), c.Quantity)) return err;
  if (base::Error err = w.SetDecimal(kAnalysisSheet, Cell('H', row), c.UnitPrice)) return err;
  return w.SetDecimal(kAnalysisSheet, Cell('J', row), c.Amount);
}

base::Error WriteGeneralAnalyses(FixedValueWriter& w, const VarnestraExportProjection& p,
                                 const AnalysisNumbers& numbers) {
  if (base::Error err = w.SetText(kAnalysisSheet, "A1", "單價分析")) return err;
  if (base::Error err = WriteSourceRow(w, kAnalysisSheet, p.Source)) return err;
  if (base::Error err =
          SetGeneralHeaders(w, kAnalysisSheet, 4,
                            {"分析編號", "名稱", "產出單位", "產出數量", "人工", "材料", "機具",
                             "雜項", "工項總額", "計算單價", "採用單價", "調整原因", "備註"})) {
    return err;
  }
  // Unlike on the quote sheet, row here is the next row to write. An analysis with 2 components
  // takes row 5 for itself, 6 for the component headings and 7 to 8 for the components; row 9
  // stays empty and the next analysis starts in row 10.
  std::int64_t row = 5;
  for (const ProjectionUnitPriceAnalysis& analysis : p.UnitPriceAnalyses) {
    if (base::Error err = WriteAnalysisRow(w, analysis, row)) return err;
    if (base::Error err = SetGeneralHeaders(w, kAnalysisSheet, row + 1,
                                            {"類型", "分類", "名稱", "代碼", "單位", "數量",
                                             "計價來源", "單價", "關聯分析", "金額", "說明"})) {
      return err;
    }
    // Steps over the analysis row and its component headings, which are written even when the
    // analysis has no components.
    row += 2;
    for (const ProjectionUnitPriceAnalysisRow& component : analysis.Rows) {
      if (base::Error err = WriteComponentRow(w, component, numbers, row++)) return err;
    }
    ++row;  // one empty row between blocks
  }
  // Rows 1 to 4, from the title to the analysis headings, repeat on each printed page.
  return SetGeneralLayout(w, kAnalysisSheet, row, 1, 4);
}

}  // namespace

base::Result<std::string> WriteGeneralWorkbook(const VarnestraExportProjection& projection) {
  auto w = FixedValueWriter::New(kQuoteSheet);
  if (!w) return base::Fail(w.error());
  if (base::Error err = w->AddSheet(kAnalysisSheet)) return base::Fail(err);
  // Filled before either sheet is written, since a component may link to an analysis that comes
  // later in the list. Keys and values are views into the projection, so it must stay alive and
  // unchanged while the map is in use.
  AnalysisNumbers numbers;
  for (const ProjectionUnitPriceAnalysis& analysis : projection.UnitPriceAnalyses) {
    numbers.insert_or_assign(analysis.ID, analysis.AnalysisNo);
  }
  if (base::Error err = WriteGeneralQuote(*w, projection, numbers)) return base::Fail(err);
  if (base::Error err = WriteGeneralAnalyses(*w, projection, numbers)) return base::Fail(err);
  return w->Bytes();
}

}  // namespace workbookexport
