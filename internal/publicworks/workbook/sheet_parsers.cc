/*
 * Turns the collected source rows of the summary, detail and resource sheets into typed previews
 * plus a list of issues. The detail and resource parsers share one state machine: TableWalk looks
 * for the header row, fixes the columns by it, then passes later rows to the hooks of DetailWalk
 * or ResourceWalk until the grand total is met. The summary parsers have no header row to go by
 * and search to the right of known labels instead. Cells are keyed by column number first, so
 * left-to-right order comes from the map and not from the order of the input.
 */
#include "internal/publicworks/workbook/sheet_parsers.h"

#include <algorithm>
#include <set>

#include "base/decimal/decimal.h"
#include "base/unicode/unicode.h"
#include "base/xlsx/workbook.h"
#include "internal/varnestras/calculation/money.h"

namespace publicworks::workbook {
namespace {

// Matched exactly after trimming the ends, without header normalization, so a label with a space
// inside it does not count as the grand total.
constexpr std::string_view kGrandTotal = "總價(總計)";

std::string_view TrimmedView(std::string_view s) { return base::unicode::TrimSpace(s); }

// The result of NewIssue is dereferenced unchecked, so the code must be one for which it returns
// an issue.
Issue MakeIssue(std::string_view code, std::int64_t row, std::string header = {}) {
  return *NewIssue(code, {.row = row, .header = std::move(header)});
}

// The rows of one sheet, in ordinal order.
std::vector<const SourceRow*> RowsOf(std::span<const SourceRow> rows, std::string_view sheet) {
  // Input order is kept, nothing is sorted. The pointers refer to the caller's rows, which must
  // outlive the result.
  std::vector<const SourceRow*> out;
  for (const SourceRow& r : rows)
    if (r.sheet == sheet) out.push_back(&r);
  return out;
}

// Null means that the row has no cell in this column. IsBlank is the wider test, as it also
// accepts a cell holding just whitespace; Step depends on the difference when it decides whether a
// row can be mapped.
const std::string* CellAt(const CellMap& cells, int column) {
  auto it = cells.find(column);
  return it == cells.end() ? nullptr : &it->second;
}

bool IsBlank(const CellMap& cells, int column) {
  const std::string* text = CellAt(cells, column);
  return text == nullptr || TrimmedView(*text).empty();
}

// An absent cell still gets its name, so a preview can point at the place: column 7 of row 5 gives
// "G5" with an empty value.
SourceCell CellOf(const CellMap& cells, int column, std::int64_t row) {
  const std::string* text = CellAt(cells, column);
  return {base::xlsx::CellName(column, static_cast<int>(row)), text ? *text : std::string()};
}

// Columns count from 1, which leaves 0 free to mean a name that does not parse.
int ColumnOf(std::string_view cell_name) {
  auto pos = base::xlsx::ParseCellName(cell_name);
  return pos ? pos->column : 0;
}

// The header cells of a row: header text → column, and whether a header came twice.
struct HeaderCandidate {
  // The keys view the caller's header list and not the cell text, so they stay valid once the
  // row's cells are gone.
  std::map<std::string_view, int> columns;
  bool repeated = false;
  bool found() const { return repeated || !columns.empty(); }
};

// Both header lists must run in parallel: entry i of normal_headers is the normalized form of
// headers[i].
HeaderCandidate FindHeaders(const CellMap& cells, std::span<const std::string_view> headers,
                            const std::vector<std::string>& normal_headers) {
  HeaderCandidate c;
  std::string scratch;
  for (const auto& [column, text] : cells) {
    const std::string_view normal = NormalForm(text, scratch);
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (normal_headers[i] != normal) continue;
      // Cells come in column order, so the leftmost cell of a name keeps its place and a second
      // one just sets the flag.
      if (!c.columns.emplace(headers[i], column).second) c.repeated = true;
    }
  }
  return c;
}

// The walk shared by the detail and resource tables: a header row (repeated identically on
// later pages), data rows and continuation lines, then the grand total and what may follow it.
struct TableRules {
  std::span<const std::string_view> headers;
  const std::vector<std::string>& normal_headers;
  std::string_view header_conflict, row_unmapped, continuation_without_previous, row_after_total;
  std::string_view name_header;  // the header whose text carries the grand-total label
  std::string_view amount_header;
};

// Rows and issues pile up here during Walk and are moved out by the caller. State and columns
// carry over from row to row, so an object serves one walk over one sheet.
template <typename Row>
class TableWalk {
 public:
  using Columns = std::map<std::string_view, int>;
  virtual ~TableWalk() = default;

  void Walk(const std::vector<const SourceRow*>& rows, const TableRules& rules) {
    for (const SourceRow* row : rows) Step(*row, rules);
  }

  std::vector<Row> rows;
  std::vector<Issue> issues;

 protected:
  // True when this table row was one of the sheet's own (subtotal, continuation) and is done.
  virtual bool Special(const CellMap& cells, std::int64_t row) = 0;
  // Called when at least one table column has a cell in this row and Special has declined it.
  virtual Row Map(const CellMap& cells, std::int64_t row) = 0;
  // Called just for rows with some non-blank cell; DetailWalk relies on that.
  virtual bool AcceptedAfterTotal(const CellMap& cells) = 0;

  // at() throws for an unknown header. Calls are sound once a complete header row has filled
  // columns_, which Step ensures before it uses the hooks that read columns.
  int Col(std::string_view header) const { return columns_.at(header); }
  bool Blank(const CellMap& cells, std::string_view header) const {
    return IsBlank(cells, Col(header));
  }
  // The view points into the given map, so it must not outlive the row's cells.
  std::string_view TrimmedText(const CellMap& cells, std::string_view header) const {
    const std::string* t = CellAt(cells, Col(header));
    return t ? TrimmedView(*t) : std::string_view();
  }
  SourceCell Cell(const CellMap& cells, std::string_view header, std::int64_t row) const {
    return CellOf(cells, Col(header), row);
  }

 private:
  enum class State { kNoHeader, kTable, kAfterTotal };

  // The order of the checks matters: what follows the total first, then headers, the total itself,
  // the sheet's own special rows, and plain data last.
  void Step(const SourceRow& source, const TableRules& rules) {
    const CellMap cells = sourceCellMap(source);
    const std::int64_t row = source.row;
    // Headers are no longer looked for here, so even a header name below the total is reported as
    // stray content.
    if (state_ == State::kAfterTotal) {
      bool any = false;
      for (const auto& [column, text] : cells) any = any || !TrimmedView(text).empty();
      if (any && !AcceptedAfterTotal(cells))
        issues.push_back(MakeIssue(rules.row_after_total, row));
      return;
    }
    // One cell that reads like a header name is enough to treat the row as a header. A data row
    // with "單位" in its unit column therefore ends as a conflict and yields no item.
    const HeaderCandidate candidate = FindHeaders(cells, rules.headers, rules.normal_headers);
    if (candidate.found()) {
      const bool complete = !candidate.repeated && candidate.columns.size() == rules.headers.size();
      // After a conflict the accepted columns stay in force, and following rows are still read by
      // them. An identical repeat on a later page passes silently.
      if (!complete || (state_ == State::kTable && candidate.columns != columns_)) {
        issues.push_back(MakeIssue(rules.header_conflict, row));
      } else if (state_ == State::kNoHeader) {
        columns_ = candidate.columns;
        state_ = State::kTable;
      }
      return;
    }
    // Titles and notes above the header are skipped without an issue.
    if (state_ == State::kNoHeader) return;
    // Must come before Special and Map, or a detail total with its amount would be mapped as an
    // ordinary item. Without an amount the label falls through and may be a continuation line.
    if (TrimmedText(cells, rules.name_header) == kGrandTotal &&
        !Blank(cells, rules.amount_header)) {
      state_ = State::kAfterTotal;
      return;
    }
    if (Special(cells, row)) return;
    // A cell in any table column suffices, even one of pure whitespace. If the row's cells all lie
    // outside the table, it is reported below.
    for (const auto& [header, column] : columns_) {
      if (CellAt(cells, column) != nullptr) {
        rows.push_back(Map(cells, row));
        return;
      }
    }
    issues.push_back(MakeIssue(rules.row_unmapped, row));
  }

  State state_ = State::kNoHeader;
  // Set once, from the first complete header row; later headers are just compared with it.
  Columns columns_;
};

constexpr std::string_view kExpectedDetailHeaders[] = {"項次", "項目及說明", "單位",      "數量",
                                                       "單價", "複價",       "編碼(備註)"};
constexpr std::string_view kExpectedResourceHeaders[] = {
    "工項代碼", "工項名稱", "單位", "工程用量", "單價", "複價", "人工", "機具", "材料", "雜項"};

// Built on the first call and kept, so the reference stored in TableRules stays valid.
const std::vector<std::string>& NormalDetailHeaders() {
  static const std::vector<std::string> kNormal = NormalForms(kExpectedDetailHeaders);
  return kNormal;
}
const std::vector<std::string>& NormalResourceHeaders() {
  static const std::vector<std::string> kNormal = NormalForms(kExpectedResourceHeaders);
  return kNormal;
}

class DetailWalk : public TableWalk<DetailRowPreview> {
 protected:
  // Two kinds of row are taken here. A subtotal has an amount and a fitting description but no
  // item number, unit, quantity or price, and is dropped; "小計" with a quantity of 1 fails that
  // test and becomes an item. A continuation has text in the description or the code remark alone.
  bool Special(const CellMap& cells, std::int64_t row) override {
    const std::string_view description = TrimmedText(cells, "項目及說明");
    if (Blank(cells, "項次") && Blank(cells, "單位") && Blank(cells, "數量") &&
        Blank(cells, "單價") && !Blank(cells, "複價") &&
        (description == "小計" || description.ends_with("合計")))
      return true;
    for (std::string_view h : kExpectedDetailHeaders)
      if (h != "項目及說明" && h != "編碼(備註)" && !Blank(cells, h)) return false;
    if (Blank(cells, "項目及說明") && Blank(cells, "編碼(備註)")) return false;
    // There is no item to extend, so the text is reported and dropped.
    if (rows.empty()) {
      issues.push_back(MakeIssue("WORKBOOK_DETAIL_CONTINUATION_WITHOUT_PREVIOUS", row));
      return true;
    }
    // The trimmed pieces are joined without a separator: "甲" followed by " 續 " gives "甲續". The
    // cell names remain those of the item's first row.
    rows.back().description.value += description;
    rows.back().code_remark.value += TrimmedText(cells, "編碼(備註)");
    return true;
  }

  DetailRowPreview Map(const CellMap& cells, std::int64_t row) override {
    DetailRowPreview r;
    r.source_row = row;
    r.item_number = Cell(cells, "項次", row);
    r.description = Cell(cells, "項目及說明", row);
    r.unit = Cell(cells, "單位", row);
    r.quantity = Cell(cells, "數量", row);
    r.unit_price = Cell(cells, "單價", row);
    r.amount = Cell(cells, "複價", row);
    r.code_remark = Cell(cells, "編碼(備註)", row);
    return r;
  }

  // The first non-blank cell decides a footer label row.
  bool AcceptedAfterTotal(const CellMap& cells) override {
    std::vector<std::string_view> texts;
    for (const auto& [column, text] : cells)
      if (!TrimmedView(text).empty()) texts.push_back(TrimmedView(text));
    // front() needs a non-empty list; Step calls this only after it has seen a non-blank cell.
    const std::string_view first = texts.front();
    // A note label admits the whole row, whatever stands to its right.
    if (first == "註" || first == "註：" || first == "註:") return true;
    return texts.size() == 1 && first.starts_with("本專案編碼正確率") &&
           first.find("綱要編碼正確率") != std::string_view::npos;
  }
};

class ResourceWalk : public TableWalk<ResourceRowPreview> {
 protected:
  // Unlike the detail sheet there is no subtotal rule; a row with nothing but a name continues the
  // previous one.
  bool Special(const CellMap& cells, std::int64_t row) override {
    if (Blank(cells, "工項名稱")) return false;
    for (std::string_view h : kExpectedResourceHeaders)
      if (h != "工項名稱" && !Blank(cells, h)) return false;
    if (rows.empty()) {
      issues.push_back(MakeIssue("WORKBOOK_RESOURCE_CONTINUATION_WITHOUT_PREVIOUS", row));
      return true;
    }
    // The raw text is appended, leading spaces included, so "工" and "  長" give "工  長". The pointer
    // cannot be null, as the name was found non-blank above.
    rows.back().item_name.value += *CellAt(cells, Col("工項名稱"));
    return true;
  }

  ResourceRowPreview Map(const CellMap& cells, std::int64_t row) override {
    ResourceRowPreview r;
    r.source_row = row;
    r.item_code = Cell(cells, "工項代碼", row);
    r.item_name = Cell(cells, "工項名稱", row);
    r.unit = Cell(cells, "單位", row);
    r.quantity = Cell(cells, "工程用量", row);
    r.unit_price = Cell(cells, "單價", row);
    r.amount = Cell(cells, "複價", row);
    r.labor = Cell(cells, "人工", row);
    r.machinery = Cell(cells, "機具", row);
    r.material = Cell(cells, "材料", row);
    r.miscellaneous = Cell(cells, "雜項", row);
    return r;
  }

  bool AcceptedAfterTotal(const CellMap&) override { return false; }
};

constexpr std::string_view kSummaryLabels[] = {"工程名稱", "會計科目", "施工地點", "工程編號",
                                               "主辦機關"};

// Returns the entry of kSummaryLabels and not the cell's own text, so the view may be stored
// freely.
std::optional<std::string_view> SummaryFieldHeader(std::string_view text) {
  static const std::vector<std::string> kNormal = NormalForms(kSummaryLabels);
  std::string scratch;
  const std::string_view normal = NormalForm(text, scratch);
  for (std::size_t i = 0; i < kNormal.size(); ++i)
    if (kNormal[i] == normal) return kSummaryLabels[i];
  return std::nullopt;
}

}  // namespace

// The result views either text or scratch, so it holds only while both live and until scratch is
// written again.
std::string_view NormalForm(std::string_view text, std::string& scratch) {
  // UTF-8 continuation bytes lie between 80 and BF, so they cannot be mistaken for the lead bytes
  // tested here. Other characters sharing a lead byte merely take the slower path.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // ASCII spaces and controls, and the lead bytes of U+0085, U+00A0 (C2), U+1680 (E1),
    // U+2000–U+205F (E2) and U+3000 (E3).
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xc2 || (c >= 0xe1 && c <= 0xe3)) {
      scratch = normalizeHeader(text);
      return scratch;
    }
  }
  return text;
}

std::vector<std::string> NormalForms(std::span<const std::string_view> labels) {
  std::vector<std::string> out;
  for (std::string_view l : labels) out.push_back(normalizeHeader(l));
  return out;
}

CellMap sourceCellMap(const SourceRow& row) {
  CellMap cells;
  if (!row.cells) return cells;
  // emplace keeps the first of two cells that name the same column.
  for (const SourceCell& c : *row.cells)
    if (const int column = ColumnOf(c.cell); column > 0) cells.emplace(column, c.value);
  return cells;
}

SummaryFieldsResult parseSummaryFields(std::span<const SourceRow> rows) {
  SummaryFieldsResult out;
  // Fields filled by earlier rows; the first accepted value wins.
  std::set<std::string_view> taken;
  for (const SourceRow* row : RowsOf(rows, kSummarySheet)) {
    struct Label {
      std::string_view field;
      const SourceCell* cell;
      int column;
    };
    std::vector<Label> labels;
    bool unreadable = false;
    const std::vector<SourceCell> none;
    const std::vector<SourceCell>& cells = row->cells ? *row->cells : none;
    for (const SourceCell& c : cells) {
      auto field = SummaryFieldHeader(c.value);
      if (c.value.empty() || !field) continue;
      const int column = ColumnOf(c.cell);
      // Without a column the label cannot be ordered or given a value, so the whole row is given
      // up.
      if (column == 0) unreadable = true;
      labels.push_back({*field, &c, column});
    }
    if (unreadable) {
      out.issues.push_back(MakeIssue("WORKBOOK_SUMMARY_FIELDS_AMBIGUOUS", row->row));
      continue;
    }
    if (labels.empty()) continue;
    // Cells may arrive in any order; sorting makes issues and fields come out left to right.
    std::sort(labels.begin(), labels.end(),
              [](const Label& a, const Label& b) { return a.column < b.column; });
    std::set<std::string_view> in_row;
    bool duplicate = false;
    for (const Label& l : labels) {
      if (taken.contains(l.field) || in_row.contains(l.field)) {
        out.issues.push_back(
            MakeIssue("WORKBOOK_SUMMARY_FIELD_DUPLICATE", row->row, std::string(l.field)));
        duplicate = true;
      }
      in_row.insert(l.field);
    }
    // One duplicate rejects the row, including its other labels.
    if (duplicate) continue;
    std::set<int> label_columns;
    for (const Label& l : labels) label_columns.insert(l.column);
    const CellMap map = sourceCellMap(*row);
    std::set<int> claimed;
    bool ambiguous = false;
    std::vector<SummaryFieldPreview> found;
    for (const Label& l : labels) {
      // The nearest non-empty cell to the right that is not itself a label. Other labels are
      // stepped over, so two neighbouring labels can reach the same value.
      auto value = std::find_if(map.upper_bound(l.column), map.end(), [&](const auto& entry) {
        return !entry.second.empty() && !label_columns.contains(entry.first);
      });
      if (value == map.end()) {
        out.issues.push_back(
            MakeIssue("WORKBOOK_SUMMARY_FIELD_VALUE_MISSING", row->row, std::string(l.field)));
        continue;
      }
      // A value claimed by two labels cannot be assigned to either, and then no field of the row
      // is kept.
      if (!claimed.insert(value->first).second) ambiguous = true;
      found.push_back({std::string(l.field), *l.cell, CellOf(map, value->first, row->row)});
    }
    if (ambiguous) {
      out.issues.push_back(MakeIssue("WORKBOOK_SUMMARY_FIELDS_AMBIGUOUS", row->row));
      continue;
    }
    for (SummaryFieldPreview& f : found) {
      // Looked up again because f.header is about to be moved away, while taken needs a view that
      // lasts.
      taken.insert(*SummaryFieldHeader(f.header));
      out.fields.push_back(std::move(f));
    }
  }
  return out;
}

std::optional<std::int64_t> parseWholeAmount(std::string_view text) {
  std::string digits;
  // Commas are dropped wherever they stand; their grouping is not checked.
  for (char c : TrimmedView(text))
    if (c != ',') digits += c;
  auto value = base::decimal::Parse(digits);
  // "12.00" equals its rounded value and passes, "12.5" does not.
  if (!value || value->Round(0) != *value) return std::nullopt;
  auto whole = value->ToInt64();
  if (!whole) return std::nullopt;
  return *whole;
}

std::optional<SummaryTotal> parseSummaryTotal(std::span<const SourceRow> rows) {
  for (const SourceRow* row : RowsOf(rows, kSummarySheet)) {
    const CellMap cells = sourceCellMap(*row);
    for (auto label = cells.begin(); label != cells.end(); ++label) {
      if (TrimmedView(label->second) != kGrandTotal) continue;
      // Cells that are not whole amounts are passed over, and if none fits, the search goes on
      // with later labels and rows.
      for (auto next = std::next(label); next != cells.end(); ++next)
        if (auto amount = parseWholeAmount(next->second)) return SummaryTotal{*amount, row->row};
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parsedDetailTotal(std::span<const DetailRowPreview> rows) {
  std::int64_t total = 0;
  bool any = false;
  for (const DetailRowPreview& r : rows) {
    // Commas are not removed here, so a quantity of "1,000" does not parse and the row adds
    // nothing.
    auto quantity = base::decimal::Parse(TrimmedView(r.quantity.value));
    auto price = base::decimal::Parse(TrimmedView(r.unit_price.value));
    if (!quantity || !price) continue;
    // Each line becomes a whole amount before it is added, so the sum can differ from rounding
    // once at the end.
    auto line = varnestras::calculation::CalculateLineTotal(*quantity, *price);
    if (!line) continue;
    // An overflowing line is skipped above, but an overflowing sum voids the result.
    if (__builtin_add_overflow(total, *line, &total)) return std::nullopt;
    any = true;
  }
  // Tells a sum of zero from having no usable line.
  if (!any) return std::nullopt;
  return total;
}

DetailRowsResult parseDetailRows(std::span<const SourceRow> rows) {
  DetailWalk walk;
  // The rules are filled by position, so the strings must follow the field order of TableRules.
  walk.Walk(RowsOf(rows, kDetailSheet),
            {kExpectedDetailHeaders, NormalDetailHeaders(), "WORKBOOK_DETAIL_HEADER_CONFLICT",
             "WORKBOOK_DETAIL_ROW_UNMAPPED", "WORKBOOK_DETAIL_CONTINUATION_WITHOUT_PREVIOUS",
             "WORKBOOK_DETAIL_ROW_AFTER_TOTAL", "項目及說明", "複價"});
  return {std::move(walk.rows), std::move(walk.issues)};
}

ResourceRowsResult parseResourceRows(std::span<const SourceRow> rows) {
  ResourceWalk walk;
  walk.Walk(RowsOf(rows, kResourceSheet),
            {kExpectedResourceHeaders, NormalResourceHeaders(), "WORKBOOK_RESOURCE_HEADER_CONFLICT",
             "WORKBOOK_RESOURCE_ROW_UNMAPPED", "WORKBOOK_RESOURCE_CONTINUATION_WITHOUT_PREVIOUS",
             "WORKBOOK_RESOURCE_ROW_AFTER_TOTAL", "工項名稱", "複價"});
  return {std::move(walk.rows), std::move(walk.issues)};
}

}  // namespace publicworks::workbook
