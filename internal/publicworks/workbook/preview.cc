/*
 * Turns a workbook preview into JSON and back, and holds the fixed texts and matching rules that
 * go with it: issue messages, required headers, category totals and decimals. Writer and decoder
 * share one table of cell fields per row type, so a key added there changes both, and JSON stored
 * without it no longer decodes. A preview is written either from a const object into one string,
 * or from one given up for the purpose, whose elements are freed as pieces are cut. Lists keep
 * "never started" (null) apart from "empty" ([]) in both directions.
 */
#include "internal/publicworks/workbook/preview.h"

#include <cstdio>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/unicode/unicode.h"

namespace publicworks::workbook {
namespace {

using base::json::ObjectDecoder;
using base::json::Value;
using base::json::Writer;

// A stored preview of a 20 MiB upload stays well below this.
constexpr std::size_t kMaxStoredPreviewBytes = 512u << 20;

// Writes the key as well as the object, so it must be called inside an open object. DecodeCell
// reads the object back.
void WriteCell(Writer& out, std::string_view key, const SourceCell& cell) {
  out.Key(key).BeginObject();
  out.Key("cell").String(cell.cell);
  out.Key("value").String(cell.value);
  out.EndObject();
}

// The writer for lists nested inside an element, such as a sheet's headers or a block's
// components; the preview's own lists go through WriteTopList, which can also free what it has
// written.
template <typename T>
void WriteList(Writer& out, std::string_view key, const List<T>& list,
               void (*write)(Writer&, const T&)) {
  out.Key(key);
  // A list that was never started becomes null and an empty one []. DeclareList turns null back
  // into nullopt, so the difference survives storage.
  if (!list) {
    out.Null();
    return;
  }
  out.BeginArray();
  for (const T& item : *list) write(out, item);
  out.EndArray();
}

void WriteHeader(Writer& out, const Header& h) {
  out.BeginObject().Key("name").String(h.name).Key("cell").String(h.cell).EndObject();
}

void WriteSheet(Writer& out, const Sheet& s) {
  out.BeginObject();
  out.Key("name").String(s.name);
  out.Key("rows").Int(s.rows);
  out.Key("columns").Int(s.columns);
  out.Key("nonEmptyCells").Int(s.non_empty_cells);
  WriteList(out, "headers", s.headers, &WriteHeader);
  out.EndObject();
}

// The two cells are named here and in DecodeSummaryField separately, because this type has no
// field table; change both together.
void WriteSummaryField(Writer& out, const SummaryFieldPreview& f) {
  out.BeginObject();
  out.Key("header").String(f.header);
  WriteCell(out, "sourceLabelCell", f.source_label_cell);
  WriteCell(out, "valueCell", f.value_cell);
  out.EndObject();
}

// The cells of each row type, in their JSON order; the writer and the decoder both walk these.
template <typename Row>
using CellFields = std::vector<std::pair<std::string_view, SourceCell Row::*>>;

// Pairs each JSON key with a pointer to the member it fills. The table is built on the first call,
// which C++ makes thread-safe, and the returned reference stays valid for the rest of the program.
// DeclareCells requires every key listed, so a new entry makes previews stored earlier fail to
// decode.
const CellFields<DetailRowPreview>& DetailCells() {
  using R = DetailRowPreview;
  static const CellFields<R> fields = {
      {"itemNumber", &R::item_number}, {"description", &R::description}, {"unit", &R::unit},
      {"quantity", &R::quantity},      {"unitPrice", &R::unit_price},    {"amount", &R::amount},
      {"codeRemark", &R::code_remark},
  };
  return fields;
}

const CellFields<AnalysisRowPreview>& AnalysisRowCells() {
  using R = AnalysisRowPreview;
  static const CellFields<R> fields = {
      {"itemNumber", &R::item_number},
      {"workItem", &R::work_item},
      {"unit", &R::unit},
      {"pricingCode", &R::pricing_code},
      {"materialName", &R::material_name},
      {"quantity", &R::quantity},
      {"unitPrice", &R::unit_price},
      {"amount", &R::amount},
      {"codeRemark", &R::code_remark},
      {"total", &R::total},
      {"perUnitPrice", &R::per_unit_price},
      {"labor", &R::labor},
      {"machinery", &R::machinery},
      {"material", &R::material},
      {"miscellaneous", &R::miscellaneous},
  };
  return fields;
}

// Holds the block's cells alone. Its components are a list and are handled separately by
// WriteAnalysisBlock and DecodeAnalysisBlock.
const CellFields<AnalysisBlockPreview>& AnalysisBlockCells() {
  using R = AnalysisBlockPreview;
  static const CellFields<R> fields = {
      {"itemNumber", &R::item_number},         {"workItem", &R::work_item},
      {"outputUnit", &R::output_unit},         {"pricingCode", &R::pricing_code},
      {"outputQuantity", &R::output_quantity}, {"total", &R::total},
      {"perUnitPrice", &R::per_unit_price},
  };
  return fields;
}

const CellFields<AnalysisComponentPreview>& ComponentCells() {
  using R = AnalysisComponentPreview;
  static const CellFields<R> fields = {
      {"name", &R::name},         {"unit", &R::unit},
      {"quantity", &R::quantity}, {"unitPrice", &R::unit_price},
      {"amount", &R::amount},     {"codeRemark", &R::code_remark},
  };
  return fields;
}

const CellFields<ResourceRowPreview>& ResourceCells() {
  using R = ResourceRowPreview;
  static const CellFields<R> fields = {
      {"itemCode", &R::item_code},
      {"itemName", &R::item_name},
      {"unit", &R::unit},
      {"quantity", &R::quantity},
      {"unitPrice", &R::unit_price},
      {"amount", &R::amount},
      {"labor", &R::labor},
      {"machinery", &R::machinery},
      {"material", &R::material},
      {"miscellaneous", &R::miscellaneous},
  };
  return fields;
}

// Adds sourceRow and then the cells in table order to an object the caller has opened, so that the
// caller can append members of its own before closing it. DeclareCells is its counterpart.
template <typename Row>
void WriteCells(Writer& out, const Row& row, const CellFields<Row>& fields) {
  out.Key("sourceRow").Int(row.source_row);
  for (const auto& [key, member] : fields) WriteCell(out, key, row.*member);
}

void WriteDetailRow(Writer& out, const DetailRowPreview& r) {
  out.BeginObject();
  WriteCells(out, r, DetailCells());
  // Left out when empty; DecodeDetailRow turns the missing member back into "".
  if (!r.node_type.empty()) out.Key("nodeType").String(r.node_type);
  // Tests whether a depth is set, not its value, so a depth of 0 is written.
  if (r.depth) out.Key("depth").Int(*r.depth);
  out.EndObject();
}

void WriteAnalysisRow(Writer& out, const AnalysisRowPreview& r) {
  out.BeginObject();
  WriteCells(out, r, AnalysisRowCells());
  out.EndObject();
}

// The row kind and price source are written even when empty, because DecodeComponent requires
// them. The category and the linked number are left out when empty and come back as "".
void WriteComponent(Writer& out, const AnalysisComponentPreview& c) {
  out.BeginObject();
  WriteCells(out, c, ComponentCells());
  out.Key("rowKind").String(c.row_kind);
  if (!c.category.empty()) out.Key("category").String(c.category);
  out.Key("priceSource").String(c.price_source);
  if (!c.linked_analysis_number.empty()) {
    out.Key("linkedAnalysisNumber").String(c.linked_analysis_number);
  }
  out.EndObject();
}

void WriteAnalysisBlock(Writer& out, const AnalysisBlockPreview& b) {
  out.BeginObject();
  WriteCells(out, b, AnalysisBlockCells());
  WriteList(out, "components", b.components, &WriteComponent);
  out.EndObject();
}

void WriteResourceRow(Writer& out, const ResourceRowPreview& r) {
  out.BeginObject();
  WriteCells(out, r, ResourceCells());
  out.EndObject();
}

// Decoding: each type's members as the writer wrote them.

base::Error DecodeCell(const Value& v, const std::string& path, SourceCell& out) {
  ObjectDecoder d(v, path);
  d.Required("cell", out.cell);
  d.Required("value", out.value);
  return d.Finish();
}

// The shape shared by the element decoders, which lets DeclareList take any of them as a plain
// function pointer.
template <typename T>
using DecodeFn = base::Error (*)(const Value&, const std::string&, T&);

template <typename T>
void DeclareList(ObjectDecoder& d, std::string_view key, List<T>& out, DecodeFn<T> fn) {
  // Null (a list never started) skips the function and leaves out as nullopt.
  out.reset();
  // The lambda refers to out, so the list must outlive the decoder; fn is a parameter of this
  // function and is therefore copied.
  d.OptionalWith(key, [&out, fn](const Value& v, const std::string& path) -> base::Error {
    // Elements are gathered in a local vector and moved over at the end, so a failure part-way
    // leaves out as nullopt and not half filled.
    std::vector<T> items;
    if (base::Error err = base::json::DecodeArray<T>(v, path, items, fn)) return err;
    out = std::move(items);
    return {};
  });
}

template <typename Row>
void DeclareCells(ObjectDecoder& d, Row& row, const CellFields<Row>& fields) {
  d.Required("sourceRow", row.source_row);
  for (const auto& [key, member] : fields) {
    // Binds the row's own member, so the lambda's reference does not depend on the loop variables.
    // The row must outlive the decoder.
    SourceCell& cell = row.*member;
    d.RequiredWith(key, [&cell](const Value& v, const std::string& path) {
      return DecodeCell(v, path, cell);
    });
  }
}

base::Error DecodeHeader(const Value& v, const std::string& path, Header& out) {
  ObjectDecoder d(v, path);
  d.Required("name", out.name);
  d.Required("cell", out.cell);
  return d.Finish();
}

base::Error DecodeSheet(const Value& v, const std::string& path, Sheet& out) {
  ObjectDecoder d(v, path);
  d.Required("name", out.name);
  d.Required("rows", out.rows);
  d.Required("columns", out.columns);
  d.Required("nonEmptyCells", out.non_empty_cells);
  DeclareList<Header>(d, "headers", out.headers, &DecodeHeader);
  return d.Finish();
}

base::Error DecodeSummaryField(const Value& v, const std::string& path, SummaryFieldPreview& out) {
  ObjectDecoder d(v, path);
  d.Required("header", out.header);
  d.RequiredWith("sourceLabelCell", [&](const Value& c, const std::string& p) {
    return DecodeCell(c, p, out.source_label_cell);
  });
  d.RequiredWith("valueCell", [&](const Value& c, const std::string& p) {
    return DecodeCell(c, p, out.value_cell);
  });
  return d.Finish();
}

base::Error DecodeDetailRow(const Value& v, const std::string& path, DetailRowPreview& out) {
  ObjectDecoder d(v, path);
  DeclareCells(d, out, DetailCells());
  // The writer omits an empty node type, so the member is read as optional and a missing one
  // becomes "" below. That is done after Finish, and on failure too; the caller has to go by the
  // returned error.
  std::optional<std::string> node_type;
  d.Optional("nodeType", node_type);
  d.Optional("depth", out.depth);
  base::Error err = d.Finish();
  out.node_type = node_type.value_or("");
  return err;
}

base::Error DecodeAnalysisRow(const Value& v, const std::string& path, AnalysisRowPreview& out) {
  ObjectDecoder d(v, path);
  DeclareCells(d, out, AnalysisRowCells());
  return d.Finish();
}

base::Error DecodeComponent(const Value& v, const std::string& path,
                            AnalysisComponentPreview& out) {
  ObjectDecoder d(v, path);
  DeclareCells(d, out, ComponentCells());
  // Mirrors the two members that WriteComponent leaves out when empty.
  std::optional<std::string> category, linked;
  d.Required("rowKind", out.row_kind);
  d.Optional("category", category);
  d.Required("priceSource", out.price_source);
  d.Optional("linkedAnalysisNumber", linked);
  base::Error err = d.Finish();
  out.category = category.value_or("");
  out.linked_analysis_number = linked.value_or("");
  return err;
}

base::Error DecodeAnalysisBlock(const Value& v, const std::string& path,
                                AnalysisBlockPreview& out) {
  ObjectDecoder d(v, path);
  DeclareCells(d, out, AnalysisBlockCells());
  DeclareList<AnalysisComponentPreview>(d, "components", out.components, &DecodeComponent);
  return d.Finish();
}

base::Error DecodeResourceRow(const Value& v, const std::string& path, ResourceRowPreview& out) {
  ObjectDecoder d(v, path);
  DeclareCells(d, out, ResourceCells());
  return d.Finish();
}

// The header table, written once.
constexpr std::string_view kSummaryHeaders[] = {"總表[預算]",     "工程名稱", "會計科目",
                                                "施工地點",       "工程編號", "項 次",
                                                "工  作  項  目", "金額(元)", "備註"};
constexpr std::string_view kDetailHeaders[] = {"項次", "項目及說明", "單位",      "數量",
                                               "單價", "複價",       "編碼(備註)"};
constexpr std::string_view kAnalysisHeaders[] = {
    "項次",       "工作項目", "單位",       "計價代碼", "工料名稱", "數量", "單價", "複價",
    "編碼(備註)", "合計",     "每單位單價", "人工",     "機具",     "材料", "雜項"};
constexpr std::string_view kResourceHeaders[] = {
    "工項代碼", "工項名稱", "單位", "工程用量", "單價", "複價", "人工", "機具", "材料", "雜項"};

// Accepts ASCII digits whatever the locale; full-width digits do not count.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits from the start of text; how many.
std::size_t DigitRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  return n;
}

// No word is the beginning of another, so at most one can match in CategoryTotal, and the order
// does not matter.
constexpr std::string_view kCategoryWords[] = {"人工", "機具", "材料", "雜項"};

// One category total at the start of text: the word and how many bytes it took, or nullopt.
std::optional<std::pair<std::string_view, std::size_t>> CategoryTotal(std::string_view text) {
  // Example: "人工：1,234.5" gives the word 人工 and 16 bytes: 6 for the word, 3 for the full-width
  // colon, 1 for the leading digit, 4 for ",234" and 2 for ".5". Text after the number is left for
  // the caller to judge.
  std::string_view word;
  for (std::string_view w : kCategoryWords) {
    if (text.starts_with(w)) word = w;
  }
  if (word.empty()) return std::nullopt;
  std::size_t at = word.size();
  const std::string_view rest = text.substr(at);
  // The full-width colon takes three bytes in UTF-8, so its length is measured and not assumed to
  // be 1.
  if (rest.starts_with("：")) {
    at += std::string_view("：").size();
  } else if (rest.starts_with(":")) {
    at += 1;
  } else {
    return std::nullopt;
  }
  // At most one sign is skipped; a second one leaves no digits and the text is refused.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t lead = DigitRun(text.substr(at));
  if (lead == 0) return std::nullopt;
  // Plain digits, or one to three followed by ",ddd" groups: a run longer than three can only
  // be plain.
  std::size_t end = at + lead;
  if (lead <= 3) {
    // Takes one ",ddd" group per turn. The last condition refuses a fourth digit: in "1,2345" the
    // group is not taken and end stays on the comma.
    while (end + 4 <= text.size() && text[end] == ',' && DigitRun(text.substr(end + 1)) >= 3 &&
           !(end + 4 < text.size() && IsDigit(text[end + 4]))) {
      end += 4;
    }
  }
  // A comma still standing here belongs to no valid group, as in "1,2345" or "1234,567", so the
  // whole text is refused instead of being cut short at "1" or "1234".
  if (end < text.size() && text[end] == ',') return std::nullopt;
  if (end < text.size() && text[end] == '.') {
    const std::size_t fraction = DigitRun(text.substr(end + 1));
    // A decimal point needs at least one digit after it, so "5." is refused.
    if (fraction == 0) return std::nullopt;
    end += 1 + fraction;
  }
  return std::make_pair(word, end);
}

// One kind of issue: its code, and the parts of the issue that are fixed or taken from the facts.
// NewIssue fills it in.
struct IssueTemplate {
  std::string_view code;
  std::string_view severity;
  std::string_view sheet;   // empty: the facts' sheet
  std::string_view header;  // "{header}": the facts' header; otherwise fixed (maybe empty)
  // Fixed texts with the placeholders {row}, {header}, {detail}, {source} and {recomputed}.
  std::string_view message;
};

// Codes must stay unique, because NewIssue takes the first match. Only the missing-header entry
// leaves the sheet open and takes it from the facts.
constexpr IssueTemplate kIssueTemplates[] = {
    {"WORKBOOK_REQUIRED_HEADER_MISSING", kSeverityBlocking, "", "{header}",
     "缺少必要欄位「{header}」。"},
    {"WORKBOOK_SUMMARY_FIELDS_AMBIGUOUS", kSeverityBlocking, kSummarySheet, "",
     "預算總表第{row}列同時包含多個專案欄位標題，無法判斷欄位對應。"},
    {"WORKBOOK_SUMMARY_FIELD_VALUE_MISSING", kSeverityWarning, kSummarySheet, "{header}",
     "預算總表第{row}列的「{header}」沒有欄位值；可先匯入，匯出前須在 PCCES 專案資料補填。"},
    {"WORKBOOK_SUMMARY_FIELD_DUPLICATE", kSeverityBlocking, kSummarySheet, "{header}",
     "預算總表第{row}列再次出現「{header}」，同一專案欄位只能對應一次。"},
    {"WORKBOOK_SUMMARY_TOTAL_MISMATCH", kSeverityWarning, kSummarySheet, "總價(總計)",
     "預算總表來源總額為{source}，依已解析明細重算為{recomputed}；匯入後以 Server 計算結果為準。"},
    {"WORKBOOK_DETAIL_HEADER_CONFLICT", kSeverityBlocking, kDetailSheet, "",
     "預算詳細表第{row}列的欄位標題不完整或位置衝突。"},
    {"WORKBOOK_DETAIL_ROW_UNMAPPED", kSeverityBlocking, kDetailSheet, "",
     "預算詳細表第{row}列沒有內容可對應到必要欄位。"},
    {"WORKBOOK_DETAIL_CONTINUATION_WITHOUT_PREVIOUS", kSeverityBlocking, kDetailSheet, "",
     "預算詳細表第{row}列的續行說明找不到前一筆資料。"},
    {"WORKBOOK_DETAIL_ROW_AFTER_TOTAL", kSeverityBlocking, kDetailSheet, "",
     "預算詳細表第{row}列在總價(總計)後仍有未辨識內容。"},
    {"WORKBOOK_RESOURCE_HEADER_CONFLICT", kSeverityBlocking, kResourceSheet, "",
     "預算資源統計表第{row}列的欄位標題不完整、重複或位置衝突。"},
    {"WORKBOOK_RESOURCE_ROW_UNMAPPED", kSeverityBlocking, kResourceSheet, "",
     "預算資源統計表第{row}列沒有內容可對應到必要欄位。"},
    {"WORKBOOK_RESOURCE_CONTINUATION_WITHOUT_PREVIOUS", kSeverityBlocking, kResourceSheet, "",
     "預算資源統計表第{row}列的續行說明找不到前一筆資料。"},
    {"WORKBOOK_RESOURCE_ROW_AFTER_TOTAL", kSeverityBlocking, kResourceSheet, "",
     "預算資源統計表第{row}列在總價(總計)後仍有未辨識內容。"},
    {"WORKBOOK_ANALYSIS_HEADER_CONFLICT", kSeverityBlocking, kAnalysisSheet, "",
     "預算單價分析表第{row}列的欄位標題不完整、重複或位置衝突。"},
    {"WORKBOOK_ANALYSIS_ROW_UNMAPPED", kSeverityBlocking, kAnalysisSheet, "",
     "預算單價分析表第{row}列沒有內容可對應到必要欄位。"},
    {"WORKBOOK_ANALYSIS_ROW_AFTER_TOTAL", kSeverityBlocking, kAnalysisSheet, "",
     "預算單價分析表第{row}列在合計後仍有未辨識內容。"},
    {"WORKBOOK_ANALYSIS_BLOCK_INVALID", kSeverityBlocking, kAnalysisSheet, "",
     "預算單價分析表第{row}列的單價分析區塊{detail}"},
    {"WORKBOOK_ANALYSIS_COMPONENT_INVALID", kSeverityBlocking, kAnalysisSheet, "",
     "預算單價分析表第{row}列的工料{detail}"},
    {"WORKBOOK_ANALYSIS_LINK_UNRESOLVED", kSeverityBlocking, kAnalysisSheet, "",
     "預算單價分析表第{row}列的引用{detail}"},
};

// Goes through the text once, from left to right, and never looks again at what it has inserted,
// so a header that itself contains "{row}" appears literally. With row 12, "第{row}列" becomes
// "第12列". Braces that match no placeholder are copied unchanged.
std::string FillTemplate(std::string_view text, const IssueFacts& facts) {
  const std::pair<std::string_view, std::string> kPlaceholders[] = {
      {"{row}", std::to_string(facts.row)},
      {"{header}", facts.header},
      {"{detail}", facts.detail},
      {"{source}", facts.source_total},
      {"{recomputed}", facts.recomputed_total},
  };
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (const auto& [name, value] : kPlaceholders) {
      if (text.starts_with(name)) {
        out += value;
        text.remove_prefix(name.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Copying byte by byte keeps the Chinese text intact: the bytes stay in order, and "{" never
      // occurs inside a multi-byte UTF-8 character.
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

// The code serves both as the message and as the typed detail that CodeOf finds again.
base::Error NewError(std::string_view code, base::Error cause) {
  return base::WithDetail(std::string(code), Error{std::string(code)}, std::move(cause));
}

// Gives an empty view when no such detail is in the chain. Otherwise the view points into the
// error's detail, so it must not be used after the error is gone.
std::string_view CodeOf(const base::Error& err) {
  const Error* typed = base::As<Error>(err);
  return typed ? std::string_view(typed->code) : std::string_view();
}

base::Error RequiredSheetMissing(std::string_view sheet) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < sheet.size();) {
    const base::unicode::Rune r = base::unicode::DecodeRune(sheet.substr(i));
    if (!r.valid) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(sheet[i]);
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 15];
    } else if (r.code_point == '"' || r.code_point == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(r.code_point);
    } else if (!base::unicode::IsPrint(r.code_point)) {
      // The longest result, \U and eight digits, needs 11 bytes with its terminator, so 16 are
      // enough.
      char buf[16];
      std::snprintf(buf, sizeof buf, r.code_point < 0x10000 ? "\\u%04x" : "\\U%08x",
                    static_cast<unsigned>(r.code_point));
      quoted += buf;
    } else {
      quoted.append(sheet.substr(i, r.length));
    }
    i += r.length;
  }
  // The closing quote is added here, not in the loop.
  return base::Error("required sheet " + quoted + "\" is missing");
}

namespace {

// Called after each element of a preview's own lists, where the bytes so far may be handed on.
using AfterElement = std::function<void(Writer&)>;

// WriteList for the preview's own lists. Of a preview being rendered away (L not const), every
// element is released once written and the list's storage once all are.
template <typename T, typename L>
void WriteTopList(Writer& out, std::string_view key, L& list, void (*write)(Writer&, const T&),
                  const AfterElement& after) {
  out.Key(key);
  if (!list) {
    out.Null();
    return;
  }
  out.BeginArray();
  // For a const list the items are const too, so the same loop serves both ways of writing.
  for (auto& item : *list) {
    write(out, item);
    // Moved out rather than assigned: assigning an empty string keeps the old one's buffer.
    if constexpr (!std::is_const_v<L>) T released = std::move(item);
    // The element's memory is already released here, before the callback may reserve the next
    // piece. The callback is empty when WritePreviewMembers is the caller, hence the test.
    if (after) after(out);
  }
  out.EndArray();
  // Swapping with an empty vector gives the storage back, which clear() would not do. The list
  // stays set, but empty.
  if constexpr (!std::is_const_v<L>) std::vector<T>().swap(*list);
}

// Writes into an object that the caller opens and closes. P is either const Preview or Preview,
// and that alone decides whether WriteTopList frees the elements. The keys must match those in
// DecodePreview; source_rows is not part of the JSON.
template <typename P>
void WriteMembers(Writer& out, P& p, const AfterElement& after) {
  out.Key("filename").String(p.filename);
  out.Key("sha256").String(p.sha256);
  out.Key("contractId").String(p.contract_id);
  WriteTopList(out, "sheets", p.sheets, &WriteSheet, after);
  WriteTopList(out, "issues", p.issues, &WriteIssue, after);
  WriteTopList(out, "summaryFields", p.summary_fields, &WriteSummaryField, after);
  WriteTopList(out, "detailRows", p.detail_rows, &WriteDetailRow, after);
  WriteTopList(out, "analysisRows", p.analysis_rows, &WriteAnalysisRow, after);
  WriteTopList(out, "analysisBlocks", p.analysis_blocks, &WriteAnalysisBlock, after);
  WriteTopList(out, "resourceRows", p.resource_rows, &WriteResourceRow, after);
}

// Pieces are cut at the first element boundary past this; each is reserved a little larger, so
// that it is filled in place and stays below the allocator's mmap threshold: its memory is
// then taken from what the released elements gave back.
constexpr std::size_t kPieceBytes = 64 << 10;
// 65,536 + 4,096 = 69,632 bytes. A piece is still below 65,536 before its last element, so an
// element of up to 4 KiB fits without the buffer growing.
constexpr std::size_t kPieceReserve = kPieceBytes + (4 << 10);

}  // namespace

// The preview is const here, so nothing is released, and without a callback no piece is cut. The
// caller can add members of its own to the same object.
void WritePreviewMembers(Writer& out, const Preview& p) { WriteMembers(out, p, nullptr); }

// Leaves the preview untouched and returns the document as one string, so both are in memory
// together; RenderPreview avoids that.
std::string PreviewJson(const Preview& preview) {
  Writer out;
  out.BeginObject();
  WritePreviewMembers(out, preview);
  out.EndObject();
  // The calls above are always well nested, so Finish cannot fail.
  return *std::move(out).Finish();
}

// Uses the preview up: its lists are emptied as they are written and its remaining strings and
// source rows are moved to the result. The pieces form one JSON document when joined in order, and
// a single piece need not be valid JSON.
RenderedPreview RenderPreview(Preview&& preview) {
  RenderedPreview r;
  Writer out;
  out.Reserve(kPieceReserve);
  out.BeginObject();
  WriteMembers(out, preview, [&r](Writer& w) {
    // Runs only between elements of the top lists, so a large element, such as an analysis block
    // with all its components, can make a piece much longer than 64 KiB.
    if (w.str().size() < kPieceBytes) return;
    r.json.push_back(w.Drain());
    // The drained buffer now belongs to the result, so room is reserved anew for the next piece.
    w.Reserve(kPieceReserve);
  });
  out.EndObject();
  // The calls above are always well nested, so Finish cannot fail.
  r.json.push_back(*std::move(out).Finish());
  // These strings may be moved only now, because WriteMembers has to write them into the JSON
  // first.
  r.filename = std::move(preview.filename);
  r.sha256 = std::move(preview.sha256);
  r.contract_id = std::move(preview.contract_id);
  r.source_rows = std::move(preview.source_rows);
  return r;
}

// Reads what PreviewJson or the joined pieces of RenderPreview hold. Since source_rows is not in
// the JSON, it keeps its default value in the result.
base::Result<Preview> DecodePreview(std::string_view json) {
  Preview p;
  base::Error err = base::json::DecodeStrict(json, kMaxStoredPreviewBytes, [&](const Value& v) {
    ObjectDecoder d(v, "");
    d.Required("filename", p.filename);
    d.Required("sha256", p.sha256);
    d.Required("contractId", p.contract_id);
    DeclareList<Sheet>(d, "sheets", p.sheets, &DecodeSheet);
    DeclareList<Issue>(d, "issues", p.issues, &DecodeIssue);
    DeclareList<SummaryFieldPreview>(d, "summaryFields", p.summary_fields, &DecodeSummaryField);
    DeclareList<DetailRowPreview>(d, "detailRows", p.detail_rows, &DecodeDetailRow);
    DeclareList<AnalysisRowPreview>(d, "analysisRows", p.analysis_rows, &DecodeAnalysisRow);
    DeclareList<AnalysisBlockPreview>(d, "analysisBlocks", p.analysis_blocks, &DecodeAnalysisBlock);
    DeclareList<ResourceRowPreview>(d, "resourceRows", p.resource_rows, &DecodeResourceRow);
    return d.Finish();
  });
  // The partly filled preview is dropped on failure; the caller gets the error alone, with this
  // context added.
  if (err) return base::Fail(base::Wrap(err, "decode stored preview"));
  return p;
}

void WriteIssue(Writer& out, const Issue& issue) {
  out.BeginObject();
  out.Key("severity").String(issue.severity);
  out.Key("code").String(issue.code);
  out.Key("sheet").String(issue.sheet);
  // Row 0 means that no row applies. It is left out, and DecodeIssue reads a missing row as 0
  // again.
  if (issue.row != 0) out.Key("row").Int(issue.row);
  out.Key("header").String(issue.header);
  out.Key("message").String(issue.message);
  out.EndObject();
}

base::Error DecodeIssue(const Value& v, const std::string& path, Issue& out) {
  ObjectDecoder d(v, path);
  std::optional<std::int64_t> row;
  d.Required("severity", out.severity);
  d.Required("code", out.code);
  d.Required("sheet", out.sheet);
  d.Optional("row", row);
  d.Required("header", out.header);
  d.Required("message", out.message);
  base::Error err = d.Finish();
  out.row = row.value_or(0);
  return err;
}

// Writes the value without a key, so the caller must have written the key, or be inside an array.
void WriteSourceCells(Writer& out, const List<SourceCell>& cells) {
  if (!cells) {
    out.Null();
    return;
  }
  out.BeginArray();
  for (const SourceCell& c : *cells) {
    out.BeginObject().Key("cell").String(c.cell).Key("value").String(c.value).EndObject();
  }
  out.EndArray();
}

base::Error DecodeSourceCells(const Value& v, const std::string& path, List<SourceCell>& out) {
  // Null is handled here because this function receives the value directly, without DeclareList in
  // front of it. On a decoding error out keeps what it held before.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::vector<SourceCell> cells;
  if (base::Error err = base::json::DecodeArray<SourceCell>(v, path, cells, &DecodeCell)) {
    return err;
  }
  out = std::move(cells);
  return {};
}

// The entries refer to the header arrays above, which live as long as the program, so spans taken
// from here stay valid.
const std::array<RequiredHeaders, 4> requiredHeaders = {{
    {kSummarySheet, kSummaryHeaders},
    {kDetailSheet, kDetailHeaders},
    {kAnalysisSheet, kAnalysisHeaders},
    {kResourceSheet, kResourceHeaders},
}};

// The sheet name must match exactly. An unknown sheet gives an empty span, which a caller cannot
// tell from a sheet without required headers.
std::span<const std::string_view> RequiredHeadersOf(std::string_view sheet) {
  for (const RequiredHeaders& r : requiredHeaders) {
    if (r.sheet == sheet) return r.headers;
  }
  return {};
}

// Removes white space inside the text as well as around it, so "項 次" becomes "項次". Some entries of
// kSummaryHeaders contain spaces themselves, so both sides of a comparison have to be normalized.
std::string normalizeHeader(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::unicode::Rune r = base::unicode::DecodeRune(text.substr(i));
    // An invalid byte is no white space: it stays, one byte at a time.
    if (!r.valid || !base::unicode::IsSpace(r.code_point)) out.append(text.substr(i, r.length));
    i += r.length;
  }
  return out;
}

// Accepts "12" and "12.3456"; refuses "12.34567", ".5", "5.", signs and thousands separators.
bool MatchesDecimal4(std::string_view text) {
  const std::size_t whole = DigitRun(text);
  if (whole == 0) return false;
  // Must come before the next line, which reads the character after the digits and needs one to be
  // there.
  if (whole == text.size()) return true;
  if (text[whole] != '.') return false;
  const std::size_t fraction = DigitRun(text.substr(whole + 1));
  return fraction >= 1 && fraction <= 4 && whole + 1 + fraction == text.size();
}

// Matches text made of exactly two category totals with nothing before, between or after them, and
// returns the two words without their amounts. "人工:100機具:5" is 10 + 8 = 18 bytes, the whole text,
// and gives 人工 and 機具. The words are not required to differ.
std::optional<std::pair<std::string, std::string>> MatchSegmentedCategoryTotals(
    std::string_view text) {
  const auto first = CategoryTotal(text);
  if (!first) return std::nullopt;
  const auto second = CategoryTotal(text.substr(first->second));
  // The second length counts from the end of the first total, so their sum must reach the end of
  // the text; a third total or a trailing space leads to nullopt.
  if (!second || first->second + second->second != text.size()) return std::nullopt;
  return std::make_pair(std::string(first->first), std::string(second->first));
}

// Builds the issue from the template with this code; an unknown code gives nullopt, so callers
// must check the result.
std::optional<Issue> NewIssue(std::string_view code, const IssueFacts& facts) {
  for (const IssueTemplate& t : kIssueTemplates) {
    if (t.code != code) continue;
    Issue issue;
    issue.severity = std::string(t.severity);
    issue.code = std::string(t.code);
    issue.sheet = t.sheet.empty() ? facts.sheet : std::string(t.sheet);
    // Header-missing concerns the sheet as a whole.
    issue.row = code == "WORKBOOK_REQUIRED_HEADER_MISSING" ? 0 : facts.row;
    // Unless the template asks for the facts' header, its own text is used even when that is
    // empty, and a header given in the facts is ignored.
    issue.header = t.header == "{header}" ? facts.header : std::string(t.header);
    issue.message = FillTemplate(t.message, facts);
    return issue;
  }
  return std::nullopt;
}

}  // namespace publicworks::workbook
