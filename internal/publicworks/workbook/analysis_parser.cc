/*
 * Reads the price-analysis sheet in two layouts: a flat table with one header row, and a sequence
 * of blocks that each have a head, component rows, a total and a summary. Both parsers go through
 * the rows once, in the order given, skip other sheets and collect problems as issues instead of
 * stopping. The block parser keeps one open block and moves it from head to component header to
 * total. Links between blocks are checked at the end, when all item numbers are known. Labels are
 * compared in normalised form throughout.
 */
#include <set>

#include "base/unicode/unicode.h"
#include "base/xlsx/workbook.h"
#include "internal/publicworks/workbook/sheet_parsers.h"

namespace publicworks::workbook {
namespace {

// Returns a view into the argument, so the text must outlive the result.
std::string_view TrimmedCell(std::string_view s) { return base::unicode::TrimSpace(s); }

// Dereferences what NewIssue returns without testing it, so code has to be one for which NewIssue
// yields an issue.
Issue AnalysisIssue(std::string_view code, std::int64_t row, std::string detail = {}) {
  return *NewIssue(code, {.row = row, .detail = std::move(detail)});
}

// Null means the row has no such cell, which differs from a cell that holds just white space;
// Blank treats the two alike. The pointer goes into the map and lasts as long as it does.
const std::string* At(const CellMap& cells, int column) {
  auto it = cells.find(column);
  return it == cells.end() ? nullptr : &it->second;
}
bool Blank(const CellMap& cells, int column) {
  const std::string* t = At(cells, column);
  return t == nullptr || TrimmedCell(*t).empty();
}
// The labels of this layout, normalised once.
const std::string& Normal(std::string_view label) {
  // Built on the first call and then shared. A label used with Matches or the labelled-value
  // functions must be in this list, since at() throws for one that is missing.
  static const std::map<std::string_view, std::string> kNormal = [] {
    std::map<std::string_view, std::string> m;
    for (std::string_view l :
         {"項次", "工作項目", "單位", "計價代碼", "工料名稱", "數量", "單價", "複價", "編碼(備註)",
          "合計", "每單位單價", "人工", "機具", "材料", "雜項", "計"})
      m.emplace(l, normalizeHeader(l));
    return m;
  }();
  return kNormal.at(label);
}

bool Matches(const std::string* text, std::string_view label) {
  std::string scratch;
  return text != nullptr && NormalForm(*text, scratch) == Normal(label);
}
bool Matches(const CellMap& cells, int column, std::string_view label) {
  return Matches(At(cells, column), label);
}

// Columns count from 1, as CellName takes them; that leaves 0 free to mean no column.
constexpr int kA = 1, kB = 2, kC = 3, kD = 4, kE = 5, kF = 6, kG = 7;

// The address is filled in even when the cell is missing, so the result can say where a value was
// expected. The text is trimmed.
SourceCell segmentedCell(std::int64_t row, const CellMap& cells, int column) {
  const std::string* t = At(cells, column);
  return {base::xlsx::CellName(column, static_cast<int>(row)),
          t ? std::string(TrimmedCell(*t)) : std::string()};
}

// "工作項目：擋土牆" → "擋土牆"; the label is matched normalised, the full-width colon first.
std::optional<std::string> segmentedLabeledValue(std::string_view text, std::string_view label) {
  const std::string_view t = TrimmedCell(text);
  // For each kind of colon just the first one in the text is tried. In "單位:m：x" the part before
  // the full-width colon is "單位:m", which is no match; the plain colon then gives "單位" and the
  // value "m：x".
  for (std::string_view colon : {std::string_view("："), std::string_view(":")}) {
    const auto at = t.find(colon);
    if (at == std::string_view::npos) continue;
    std::string scratch;
    if (NormalForm(t.substr(0, at), scratch) != Normal(label)) continue;
    // The colon's own length is skipped, 3 bytes for the full-width one in UTF-8 and 1 for the
    // other. A label with nothing after it yields an empty string, not nullopt, so the label still
    // counts as found.
    return std::string(TrimmedCell(t.substr(at + colon.size())));
  }
  return std::nullopt;
}

// Unlike segmentedCell, a missing cell or label gives a wholly empty result, without an address.
SourceCell segmentedLabeledCell(std::int64_t row, const CellMap& cells, int column,
                                std::string_view label) {
  const std::string* t = At(cells, column);
  if (t == nullptr) return {};
  auto value = segmentedLabeledValue(*t, label);
  if (!value) return {};
  return {base::xlsx::CellName(column, static_cast<int>(row)), std::move(*value)};
}

bool LabelFound(const CellMap& cells, int column, std::string_view label) {
  const std::string* t = At(cells, column);
  return t != nullptr && segmentedLabeledValue(*t, label).has_value();
}

// All six labels must stand in their own columns, B to G. Column A is not looked at.
bool IsComponentHeader(const CellMap& cells) {
  return Matches(cells, kB, "工料名稱") && Matches(cells, kC, "單位") &&
         Matches(cells, kD, "數量") && Matches(cells, kE, "單價") && Matches(cells, kF, "複價") &&
         Matches(cells, kG, "編碼(備註)");
}

bool IsPerUnitSummary(const std::string* text) {
  if (text == nullptr) return false;
  const std::string n = normalizeHeader(*text);
  constexpr std::string_view kHead = "每", kTail = "單價計";
  // Something must stand between head and tail. "每單價計" is 3 + 9 = 12 bytes and fails the size
  // test, while "每m單價計" with 13 passes.
  return n.size() > kHead.size() + kTail.size() && n.starts_with(kHead) && n.ends_with(kTail);
}

// True when text stands in B or G and nowhere else, meaning the row carries on the name or code of
// the component above. Text in column A rules it out, and a row of blanks is not a continuation
// either.
bool IsContinuation(const CellMap& cells) {
  bool any = false;
  for (const auto& [column, text] : cells) {
    if (TrimmedCell(text).empty()) continue;
    if (column != kB && column != kG) return false;
    any = true;
  }
  return any;
}

// Column A is left out, so a row with nothing but an item number counts as empty.
bool IsEmptyComponentRow(const CellMap& cells) {
  for (int c = kB; c <= kG; ++c)
    if (!Blank(cells, c)) return false;
  return true;
}

// The block being read and how far it has got. header_seen allows component rows, total_seen sends
// the following rows to ParseSummary, and per_unit_column remembers where a bare per-unit label
// stood, with 0 for none.
struct SegmentedState {
  AnalysisBlockPreview block;
  bool header_seen = false;
  bool total_seen = false;
  int per_unit_column = 0;
};

// Summary rows after a block's total; false when the row is none.
bool ParseSummary(SegmentedState& s, const CellMap& cells, std::int64_t row) {
  if (Matches(cells, kB, "計") || IsPerUnitSummary(At(cells, kD))) {
    // A blank price cell leaves an earlier per-unit price in place; the row still counts as a
    // summary row.
    if (!Blank(cells, kF)) s.block.per_unit_price = segmentedCell(row, cells, kF);
    return true;
  }
  // Left to right, so that of several labels in one row the leftmost decides.
  for (const auto& [column, text] : cells) {
    // Label and price in one cell, as in "每單位單價：120". This settles the price, so a column
    // remembered from a bare label is dropped.
    if (auto value = segmentedLabeledValue(text, "每單位單價")) {
      s.block.per_unit_price = {base::xlsx::CellName(column, static_cast<int>(row)), *value};
      s.per_unit_column = 0;
      return true;
    }
    if (Matches(&text, "每單位單價")) {
      s.per_unit_column = column;
      // After a bare label the price may stand to its right or on a later row below it. With the
      // label in E20, F20 is taken if filled, and E21 can still supply it through the remembered
      // column.
      if (!Blank(cells, column + 1)) s.block.per_unit_price = segmentedCell(row, cells, column + 1);
      return true;
    }
  }
  if (s.per_unit_column != 0 && !Blank(cells, s.per_unit_column)) {
    s.block.per_unit_price = segmentedCell(row, cells, s.per_unit_column);
    return true;
  }
  // A row with text in B alone may name category totals. It is accepted when the match yields two
  // different words, and nothing from it is stored, since the block has no field for it.
  if (Blank(cells, kC) && Blank(cells, kD) && Blank(cells, kE) && Blank(cells, kF) &&
      Blank(cells, kG) && At(cells, kB) != nullptr) {
    auto words = MatchSegmentedCategoryTotals(normalizeHeader(*At(cells, kB)));
    if (words && words->first != words->second) return true;
  }
  return false;
}

// Reports what the finished block lacks and hands it to the result either way, so the preview also
// shows incomplete blocks. The item number is not among the required fields.
void CloseBlock(SegmentedState& s, AnalysisBlocksResult& out) {
  const AnalysisBlockPreview& b = s.block;
  for (const SourceCell* c : {&b.work_item, &b.output_unit, &b.pricing_code, &b.output_quantity,
                              &b.total, &b.per_unit_price}) {
    if (c->value.empty()) {
      out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_BLOCK_INVALID", b.source_row,
                                         "單價分析區塊缺少必要的合計或摘要欄位。"));
      // One issue per block is enough here, however many of the six fields are empty.
      break;
    }
  }
  if (!s.header_seen || !b.components || b.components->empty())
    out.issues.push_back(
        AnalysisIssue("WORKBOOK_ANALYSIS_BLOCK_INVALID", b.source_row, "單價分析區塊缺少工料列。"));
  if (b.components) {
    for (const AnalysisComponentPreview& c : *b.components) {
      if (c.name.value.empty() || c.unit.value.empty() || c.quantity.value.empty() ||
          c.unit_price.value.empty() || c.amount.value.empty())
        out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_COMPONENT_INVALID", c.source_row,
                                           "工料列缺少名稱、單位、數量、單價或複價。"));
    }
  }
  // Has to come last: b refers to s.block, which is emptied by the move.
  out.blocks.push_back(std::move(s.block));
}

// Needs the full list of blocks, because a component may point to an item number that comes
// further down the sheet. Numbers are compared as exact text.
void ValidateLinks(AnalysisBlocksResult& out) {
  std::set<std::string> known;
  for (const AnalysisBlockPreview& b : out.blocks)
    if (!b.item_number.value.empty()) known.insert(b.item_number.value);
  for (const AnalysisBlockPreview& b : out.blocks) {
    if (!b.components) continue;
    for (const AnalysisComponentPreview& c : *b.components) {
      if (c.price_source != "LINKED_ANALYSIS") continue;
      // A star with nothing after it. It shares its code with the unknown target below, and the
      // detail text tells them apart.
      if (c.linked_analysis_number.empty()) {
        out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_LINK_UNRESOLVED", c.source_row,
                                           "單價分析引用缺少目標項次。"));
      } else if (!known.contains(c.linked_analysis_number)) {
        out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_LINK_UNRESOLVED", c.source_row,
                                           "單價分析引用找不到目標項次。"));
      }
    }
  }
}

// Fills in what the head row offers; quantity, total and per-unit price come from later rows. A
// label that is absent leaves its field empty, which CloseBlock reports.
SegmentedState NewBlock(std::int64_t row, const CellMap& cells) {
  SegmentedState s;
  s.block.source_row = row;
  s.block.item_number = segmentedCell(row, cells, kA);
  s.block.work_item = segmentedLabeledCell(row, cells, kB, "工作項目");
  s.block.output_unit = segmentedLabeledCell(row, cells, kD, "單位");
  s.block.pricing_code = segmentedLabeledCell(row, cells, kF, "計價代碼");
  // Creates the empty list at once, since the row loop dereferences components without asking
  // whether it exists.
  s.block.components.emplace();
  return s;
}

// Compares values and not addresses, because a repeated head stands on a different row.
bool SameHead(const AnalysisBlockPreview& a, const AnalysisBlockPreview& b) {
  return a.item_number.value == b.item_number.value && a.work_item.value == b.work_item.value &&
         a.output_unit.value == b.output_unit.value && a.pricing_code.value == b.pricing_code.value;
}

// The header of the flat layout. A row is accepted as header when it holds all fifteen, each once,
// in whatever columns; each must also be known to Normal.
constexpr std::string_view kExpectedAnalysisHeaders[] = {
    "項次",       "工作項目", "單位",       "計價代碼", "工料名稱", "數量", "單價", "複價",
    "編碼(備註)", "合計",     "每單位單價", "人工",     "機具",     "材料", "雜項"};

}  // namespace

// Column A must have a cell, even a blank one, and one of the three labels suffices. A label with
// an empty value counts too.
bool segmentedAnalysisMetadataRow(const CellMap& cells) {
  if (At(cells, kA) == nullptr) return false;
  return LabelFound(cells, kB, "工作項目") || LabelFound(cells, kD, "單位") ||
         LabelFound(cells, kF, "計價代碼");
}

// Takes what follows the first star and drops each leading "同": "M03*同5" gives "5". Without a
// star, or with nothing after it, the result is empty, so callers look for the star themselves.
std::string linkedAnalysisNumber(std::string_view code) {
  const auto star = code.find('*');
  if (star == std::string_view::npos) return {};
  std::string_view rest = TrimmedCell(code.substr(star + 1));
  constexpr std::string_view kSame = "同";
  while (rest.starts_with(kSame)) rest.remove_prefix(kSame.size());
  return std::string(rest);
}

// Sets all four derived fields afresh from the code, so it can be called again after a
// continuation row has lengthened that code.
void classifySegmentedAnalysisComponent(AnalysisComponentPreview& c) {
  c.row_kind = "WORK_ITEM";
  c.category.clear();
  c.price_source = "DIRECT";
  c.linked_analysis_number.clear();
  const std::string_view code = TrimmedCell(c.code_remark.value);
  if (!code.empty()) {
    const char* category = nullptr;
    // The empty check above is what allows front(). Letters are matched in upper case only; any
    // other start leaves a directly priced work item.
    switch (code.front()) {
      case 'E':
        category = "EQUIPMENT";
        break;
      case 'L':
        category = "LABOR";
        break;
      case 'M':
        category = "MATERIAL";
        break;
      case 'W':
        category = "MISCELLANEOUS";
        break;
      default:
        break;
    }
    if (category != nullptr) {
      c.row_kind = "RESOURCE";
      c.category = category;
    }
  }
  // A star overrides the letter. "M03" is a MATERIAL resource, but once it reads "M03*同5" it
  // becomes a work item linked to number 5, with no category.
  if (code.find('*') != std::string_view::npos) {
    c.price_source = "LINKED_ANALYSIS";
    c.row_kind = "WORK_ITEM";
    c.category.clear();
    c.linked_analysis_number = linkedAnalysisNumber(code);
  }
}

// Reads the flat layout. Rows above the first complete header are passed over without an issue,
// and rows after it are read by the columns that header gave.
AnalysisRowsResult parseAnalysisRows(std::span<const SourceRow> rows) {
  AnalysisRowsResult out;
  std::map<std::string_view, int> accepted;
  for (const SourceRow& source : rows) {
    if (source.sheet != kAnalysisSheet) continue;
    const CellMap cells = sourceCellMap(source);
    std::map<std::string_view, int> header;
    bool repeated = false;
    for (const auto& [column, text] : cells)
      for (std::string_view h : kExpectedAnalysisHeaders)
        if (Matches(&text, h) && !header.emplace(h, column).second) repeated = true;
    // A single known label in a row is enough to treat it as a header row, so it never becomes
    // data.
    if (!header.empty() || repeated) {
      const bool complete = !repeated && header.size() == std::size(kExpectedAnalysisHeaders);
      // A later header must put each label in the same column as the accepted one. An identical
      // repeat is skipped quietly, and a conflicting one is reported while the accepted columns
      // stay in force.
      if (!complete || (!accepted.empty() && header != accepted)) {
        out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_HEADER_CONFLICT", source.row));
      } else if (accepted.empty()) {
        accepted = std::move(header);
      }
      continue;
    }
    if (accepted.empty()) continue;
    bool mapped = false;
    // A cell in one mapped column is enough, even if its text is blank.
    for (const auto& [h, column] : accepted) mapped = mapped || At(cells, column) != nullptr;
    if (!mapped) {
      out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_ROW_UNMAPPED", source.row));
      continue;
    }
    // The lookup cannot fail, as an accepted header holds all fifteen labels. The text is kept
    // untrimmed here, unlike in the block layout.
    auto cell = [&](std::string_view h) {
      const int column = accepted.at(h);
      const std::string* t = At(cells, column);
      return SourceCell{base::xlsx::CellName(column, static_cast<int>(source.row)),
                        t ? *t : std::string()};
    };
    AnalysisRowPreview r;
    r.source_row = source.row;
    r.item_number = cell("項次");
    r.work_item = cell("工作項目");
    r.unit = cell("單位");
    r.pricing_code = cell("計價代碼");
    r.material_name = cell("工料名稱");
    r.quantity = cell("數量");
    r.unit_price = cell("單價");
    r.amount = cell("複價");
    r.code_remark = cell("編碼(備註)");
    r.total = cell("合計");
    r.per_unit_price = cell("每單位單價");
    r.labor = cell("人工");
    r.machinery = cell("機具");
    r.material = cell("材料");
    r.miscellaneous = cell("雜項");
    out.rows.push_back(std::move(r));
  }
  return out;
}

// Reads the block layout. Rows above the first head belong to no block and are dropped without an
// issue.
AnalysisBlocksResult parseSegmentedAnalysisBlocks(std::span<const SourceRow> rows) {
  AnalysisBlocksResult out;
  std::optional<SegmentedState> open;
  for (const SourceRow& source : rows) {
    if (source.sheet != kAnalysisSheet) continue;
    const CellMap cells = sourceCellMap(source);
    const std::int64_t row = source.row;
    if (segmentedAnalysisMetadataRow(cells)) {
      SegmentedState next = NewBlock(row, cells);
      // The same head again before the total continues the open block, so its components stay
      // together. After the total the same head starts a new block.
      if (open && !open->total_seen && SameHead(open->block, next.block)) continue;
      // A block cut off by another head has no total, and CloseBlock reports that.
      if (open) CloseBlock(*open, out);
      open = std::move(next);
      continue;
    }
    if (!open) continue;
    SegmentedState& s = *open;
    if (s.total_seen) {
      // Empty rows after the total are fine; other rows must be a kind of summary that
      // ParseSummary knows.
      if (!ParseSummary(s, cells, row) && !IsEmptyComponentRow(cells))
        out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_ROW_AFTER_TOTAL", row));
      continue;
    }
    if (IsComponentHeader(cells)) {
      s.header_seen = true;
    } else if (Matches(cells, kB, "合計")) {
      // From here on no component is added, and rows go to ParseSummary until the next head.
      s.total_seen = true;
      s.block.output_quantity = segmentedCell(row, cells, kD);
      s.block.total = segmentedCell(row, cells, kF);
    } else if (IsPerUnitSummary(At(cells, kD))) {
      // A per-unit line before the total belongs to the summary written after it.
    } else if (!s.header_seen) {
      out.issues.push_back(
          AnalysisIssue("WORKBOOK_ANALYSIS_BLOCK_INVALID", row, "缺少工料欄位標題。"));
    } else if (IsContinuation(cells)) {
      if (s.block.components->empty()) {
        out.issues.push_back(AnalysisIssue("WORKBOOK_ANALYSIS_COMPONENT_INVALID", row,
                                           "工料延續列沒有可接續的工料。"));
        continue;
      }
      AnalysisComponentPreview& last = s.block.components->back();
      // Joined without a space: "鋼筋混" followed by "凝土" gives "鋼筋混凝土". The name keeps the address
      // of its first row.
      if (const std::string* b = At(cells, kB)) last.name.value += TrimmedCell(*b);
      if (const std::string* g = At(cells, kG)) {
        if (!last.code_remark.value.empty()) {
          last.code_remark.value += TrimmedCell(*g);
        } else {
          // The component had no code so far, so it takes the whole cell, with the address of this
          // row.
          last.code_remark = segmentedCell(row, cells, kG);
        }
      }
      // Classified anew, because the added text may bring the star or the first letter.
      classifySegmentedAnalysisComponent(last);
    } else if (IsEmptyComponentRow(cells)) {
      out.issues.push_back(
          AnalysisIssue("WORKBOOK_ANALYSIS_COMPONENT_INVALID", row, "工料列沒有可對應的內容。"));
    } else {
      // Stored even when cells are blank; CloseBlock reports the missing ones once the block ends.
      AnalysisComponentPreview c;
      c.source_row = row;
      c.name = segmentedCell(row, cells, kB);
      c.unit = segmentedCell(row, cells, kC);
      c.quantity = segmentedCell(row, cells, kD);
      c.unit_price = segmentedCell(row, cells, kE);
      c.amount = segmentedCell(row, cells, kF);
      c.code_remark = segmentedCell(row, cells, kG);
      classifySegmentedAnalysisComponent(c);
      s.block.components->push_back(std::move(c));
    }
  }
  // The last block has no head after it to close it. This must come before ValidateLinks, or its
  // number and links would be left out.
  if (open) CloseBlock(*open, out);
  ValidateLinks(out);
  return out;
}

}  // namespace publicworks::workbook
