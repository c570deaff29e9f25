/*
 * Lays a decoded case document out as two XLSX workbooks, one for its estimates and one for its
 * costs, in cells holding fixed values. Each builder opens a writer, adds its sheets in display
 * order, fills them through one SheetRows and then has Finish set widths, print options and
 * wrapping before the bytes are taken. The row functions return the last row they used, which
 * Finish needs for the wrapped range. Writer errors from rows stay in SheetRows until the builder
 * asks for them, while a value that cannot be read stops the build at once with ErrInvalid.
 */
#include "internal/executionbilling/ledger/workbooks.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/pricing.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/workbooks/fixed_value_writer.h"

namespace executionbilling::ledger {

using base::decimal::Decimal;
using base::json::Value;

namespace {

constexpr std::string_view kEstimateSheet = "估驗紀錄";
constexpr std::string_view kPricingSheet = "自動計價參考";
constexpr std::string_view kAcceptedSheet = "採用量明細";
constexpr std::string_view kCorrectionSheet = "更正歷程";
constexpr std::string_view kNotesSheet = "說明";
constexpr std::string_view kCostSheet = "成本明細";
constexpr std::string_view kSummarySheet = "分類彙總";

// One string is one row of column A on the notes sheet. The fourth is two adjacent literals that
// the language joins, so there are nine rows, and BuildEstimateWorkbook names 9 as the last row of
// that sheet; adding or removing a note means changing that number too.
constexpr std::string_view kEstimateNotes[] = {
    "此檔為所選工程案件的估驗保存資料；不包含工程成本、付款、發票及私人日報。",
    "送估與核定金額為人員保存的實際金額；自動計價參考量及參考金額不會取代它們。",
    "減價、保留款、預付款扣回、核定及更正金額僅於已核定估驗呈現；空白不是零元核定。",
    "前期量、本期量及累計量只取自保存的計價參考版本；累計量為該筆前期量加本期量，不跨填報列重複加"
    "總。",
    "未保存自動計價參考時，不推算數量；送估與目前保存版本分開列出，不將兩版本相加。",
    "採用量明細保留已採用與已解除量；解除量不等於未完成量。",
    "期別為人員填寫的文字；本檔不推定時間順序或歷史時點的累計金額。",
    "估驗沒有獨立保存稅額，因此本檔不推算稅率、未稅金額或稅額；金額單位為新臺幣元。",
    "更正不覆寫原核定；目前核定淨額合計只計入已核定估驗及其保存的更正。",
};
// One string per row again; BuildCostWorkbook names 5 as the last row of its notes sheet, which
// must follow the length of this list.
constexpr std::string_view kCostNotes[] = {
    "本檔只列本工程已登記的成本。",
    "金額單位為新臺幣元，精確保留兩位小數；由原 amountMinor 分轉換，不使用浮點或 Excel 公式。",
    "分類彙總只計有效成本；已作廢明細保留原始金額、來源及作廢紀錄，但不計入合計。",
    "成本已登記不表示已付款或已開票；本檔不包含付款、發票及私人日報。",
    "本檔不推算材料訂單、到貨或下包採用金額。",
};

// Pairs a word as the case document stores it with the text that readers of the workbook see.
struct Label {
  std::string_view stored;
  std::string_view shown;
};
constexpr Label kModeLabels[] = {
    {"MANUAL", "人工填寫"}, {"STAGE", "付款階段"}, {"QUANTITY", "工項數量"}};
constexpr Label kStatusLabels[] = {
    {"SUBMITTED", "待核定"}, {"APPROVED", "已核定"}, {"RETURNED", "已退回"}};
// The order here is also the order of the summary: entry i is summed in sums[i] and printed on row
// i + 2, so LABOR lands on row 2 and OTHER on row 5. A fifth entry would fill row 6, the blank row
// above the total on row 7.
constexpr Label kCategoryLabels[] = {
    {"LABOR", "人工"}, {"MATERIAL", "材料"}, {"EQUIPMENT", "機具"}, {"OTHER", "其他"}};
constexpr Label kCostStatusLabels[] = {{"ACTIVE", "有效"}, {"VOID", "已作廢"}};

// A word that is not in the table comes back as stored, so an unknown estimate mode shows up in
// the sheet instead of failing the export.
template <size_t N>
std::string_view Labelled(const Label (&labels)[N], std::string_view stored) {
  for (const Label& l : labels) {
    if (l.stored == stored) return l.shown;
  }
  return stored;
}
// Tells whether the table knows the word. The unnamed bool carries no information; it only selects
// this overload over the one above.
template <size_t N>
bool Labelled(const Label (&labels)[N], std::string_view stored, bool) {
  for (const Label& l : labels) {
    if (l.stored == stored) return true;
  }
  return false;
}

using CellValue = std::variant<int64_t, Decimal, std::string>;

// Writes rows from column A on and keeps the first error; later writes are skipped.
class SheetRows {
 public:
  // Keeps a reference, so the writer has to outlive this object.
  explicit SheetRows(workbooks::FixedValueWriter& w) : w_(w) {}
  void Row(std::string_view sheet, int row, std::initializer_list<CellValue> values) {
    // The column is a single letter, which limits a row to 26 values, A to Z; the widest rows here
    // have 13 and end at M. The third value of row 4 goes to cell C4.
    char column = 'A';
    for (const CellValue& v : values) {
      // Checked before every cell, so after a failure the rest of this row and all later rows do
      // nothing and the first error survives for error().
      if (err_) return;
      const std::string cell = std::string(1, column++) + std::to_string(row);
      // The alternative held decides the kind of cell: integers and decimals become numbers,
      // strings become text. A caller that wants an amount shown as text passes it as a string, as
      // Minor does.
      if (const int64_t* n = std::get_if<int64_t>(&v)) {
        err_ = w_.SetInteger(sheet, cell, *n);
      } else if (const Decimal* d = std::get_if<Decimal>(&v)) {
        err_ = w_.SetDecimal(sheet, cell, *d);
      } else {
        err_ = w_.SetText(sheet, cell, std::get<std::string>(v));
      }
    }
  }
  const base::Error& error() const { return err_; }

 private:
  workbooks::FixedValueWriter& w_;
  base::Error err_;
};

// A string_view does not convert to std::string implicitly, so the cell lists need this short
// wrapper.
std::string T(std::string_view s) { return std::string(s); }

// The case header that both detail sheets open with.
void CaseHeader(SheetRows& rows, std::string_view sheet, const Value& c) {
  // Takes row 1 only; both callers put their column titles on row 3 and the first record on row 4,
  // which leaves row 2 blank.
  rows.Row(sheet, 1,
           {T("工程案件"), T(tree::Text(c, "name")), T("案件識別"), T(tree::Text(c, "id")),
            T("案件修訂"), tree::Integer(c, "revision")});
}

// The used area of one sheet, from A1 to last_column and last_row, for the formatting in Finish.
struct SheetLayout {
  std::string_view sheet;
  std::string_view last_column;
  int last_row;
};

// Formats the listed sheets and stops at the first error. It needs the final row numbers, so it
// runs after the rows have been written.
base::Error Finish(workbooks::FixedValueWriter& w, std::span<const SheetLayout> layouts) {
  for (const SheetLayout& l : layouts) {
    if (base::Error err = w.SetColumnWidth(l.sheet, "A", l.last_column, 20)) return err;
    if (base::Error err =
            w.SetA4PrintOptions(l.sheet, {.Landscape = true, .FitToWidth = 1, .FitToHeight = 0})) {
      return err;
    }
  }
  // The notes sheet is in both layout lists as well, so the loop above has already given this
  // column a width of 20; the wider value for the long sentences has to come after it.
  if (base::Error err = w.SetColumnWidth(kNotesSheet, "A", "A", 120)) return err;
  for (const SheetLayout& l : layouts) {
    if (base::Error err = w.SetWrappedRange(
            l.sheet, "A1", std::string(l.last_column) + std::to_string(l.last_row))) {
      return err;
    }
  }
  return {};
}

// Whatever the reason a quantity does not read, the caller gets ErrInvalid and not the error of
// Quantity.
base::Result<Decimal> WorkbookQuantity(const Value& o, std::string_view key) {
  base::Result<Decimal> q = Quantity(tree::Text(o, key));
  if (!q) return base::Fail(ErrInvalid);
  return q;
}

// "2027-01-15T08:00:00.25Z" → "2027-01-15T08:00:00Z": whole seconds, the stored offset kept.
std::string WholeSeconds(std::string_view text) {
  // Only the text is cut and no time is parsed: everything from the dot through the digits after
  // it goes, and what follows, such as Z or +08:00, is joined back on. A text without a dot is
  // returned unchanged.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::string(text);
  size_t end = dot + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return std::string(text.substr(0, dot)) + std::string(text.substr(end));
}

// Unlike WholeSeconds this converts to UTC: "2025-01-02T08:00:00.5+08:00" becomes
// "2025-01-02T00:00:00Z". An empty text or kZeroTime gives an empty text, as for the void time of
// a cost that was never voided, and a text that does not parse is shown as stored.
std::string UtcWholeSeconds(std::string_view text) {
  if (text.empty() || text == kZeroTime) return "";
  base::Result<base::Time> t = base::timeutil::ParseRfc3339(text);
  return t ? base::timeutil::FormatRfc3339(*t) : std::string(text);
}

// Hundredths to a text with exactly two decimals, without floating point: 12345 gives "123.45" and
// 0 gives "0.00".
std::string Minor(int64_t minor) { return Decimal(minor, -2).ToFixed(2); }

}  // namespace

namespace {

// The estimates sheet: one row per estimate, net amounts only for approved ones; its last row.
int EstimateRows(SheetRows& rows, const Value& c) {
  const std::span<const Value> estimates = tree::List(c, "estimates");
  const std::span<const Value> corrections = tree::List(c, "corrections");
  CaseHeader(rows, kEstimateSheet, c);
  rows.Row(kEstimateSheet, 3,
           {T("期別"), T("估驗識別"), T("付款階段快照"), T("計價方式"), T("狀態"),
            T("送估金額（元）"), T("減價（元）"), T("保留款（元）"), T("預付款扣回（元）"),
            T("原核定金額（元）"), T("更正合計（元）"), T("目前核定淨額（元）"), T("理由")});
  int row = 4;
  Decimal total;
  for (const Value& e : estimates) {
    const std::string_view status = tree::Text(e, "status");
    // An estimate without a stage snapshot gets an empty stage name.
    const Value* snapshot = tree::Get(e, "stageSnapshot");
    const std::string stage(snapshot != nullptr ? tree::Text(*snapshot, "name") : "");
    const std::string period(tree::Text(e, "period"));
    const std::string id(tree::Text(e, "id"));
    const std::string mode(Labelled(kModeLabels, tree::Text(e, "mode")));
    const std::string shown(Labelled(kStatusLabels, status));
    const std::string reason(tree::Text(e, "reason"));
    // Only an approved estimate has its corrections looked up and counts towards the total. With
    // 940 approved and corrections of 500 and -200, corrected_total is 300 and net is 1240.
    if (status == "APPROVED") {
      Decimal corrected;
      for (const Value& k : corrections) {
        if (tree::Text(k, "estimateId") == id) {
          corrected = corrected + Decimal::FromInt64(tree::Integer(k, "amount"));
        }
      }
      // Stored amounts are bounded by 10^12 each, so these sums stay far inside 64 bits.
      const int64_t corrected_total = corrected.ToInt64().value_or(0);
      const int64_t net = tree::Integer(e, "approvedAmount") + corrected_total;
      total = total + Decimal::FromInt64(net);
      rows.Row(kEstimateSheet, row,
               {period, id, stage, mode, shown, tree::Integer(e, "grossAmount"),
                tree::Integer(e, "deduction"), tree::Integer(e, "retention"),
                tree::Integer(e, "advanceRecovery"), tree::Integer(e, "approvedAmount"),
                corrected_total, net, reason});
    } else {
      // Empty texts keep the six amount columns G to L blank. A zero there would read as an
      // approval of nothing, which the notes sheet says a blank is not.
      rows.Row(kEstimateSheet, row,
               {period, id, stage, mode, shown, tree::Integer(e, "grossAmount"), T(""), T(""),
                T(""), T(""), T(""), T(""), reason});
    }
    ++row;
  }
  // Records start on row 4, so n of them end on row n + 3; one blank row follows and the total
  // stands on row n + 5. Two estimates put it on row 7, none on row 5.
  const int last = static_cast<int>(estimates.size()) + 5;
  rows.Row(kEstimateSheet, last, {T("目前核定淨額合計（元）"), total});
  return last;
}

// The pricing sheet: every valuation of the submitted and the current pricing of each estimate,
// with the segment line it priced; its last row, or ErrInvalid for a quantity that does not read.
base::Result<int> PricingRows(SheetRows& rows, const Value& c) {
  rows.Row(kPricingSheet, 1,
           {T("期別"), T("估驗識別"), T("參考版本"), T("分段識別"), T("工項識別"),
            T("分段工項名稱"), T("單位"), T("填報識別"), T("前期量"), T("本期量"), T("累計量"),
            T("參考金額（元）"), T("試算摘要")});
  const std::span<const Value> segments = tree::List(c, "contractSegments");
  int row = 1;
  for (const Value& e : tree::List(c, "estimates")) {
    // The two versions are written as separate rows with the label in column C telling them apart,
    // so an estimate that holds both lists its valuations twice. Their quantities must not be
    // added together.
    for (const auto& [key, label] : {std::pair{"submittedPricing", "送估時計價參考"},
                                     std::pair{"pricing", "目前保存的計價參考"}}) {
      const Value* pricing = tree::Get(e, key);
      if (pricing == nullptr) continue;
      for (const Value& v : tree::List(*pricing, "segments")) {
        base::Result<Decimal> previous = WorkbookQuantity(v, "previousQuantity");
        base::Result<Decimal> current = WorkbookQuantity(v, "currentQuantity");
        if (!previous || !current) return base::Fail(ErrInvalid);
        const std::string_view segment_id = tree::Text(v, "segmentId");
        const std::string_view line_id = tree::Text(v, "lineId");
        // The name and unit come from the contract segment line that has both ids. When nothing
        // matches, the pointer stays null and both cells are empty, while the quantities are still
        // written; if several lines match, the last one wins.
        const Value* line = nullptr;
        for (const Value& s : segments) {
          if (tree::Text(s, "id") != segment_id) continue;
          for (const Value& sl : tree::List(s, "lines")) {
            if (tree::Text(sl, "executionLineId") == line_id) line = &sl;
          }
        }
        // The cumulative quantity is the previous plus the current quantity of this one valuation,
        // 1.5 + 2 = 3.5, and is not carried from row to row.
        rows.Row(kPricingSheet, ++row,
                 {T(tree::Text(e, "period")), T(tree::Text(e, "id")), T(label), T(segment_id),
                  T(line_id), T(line != nullptr ? tree::Text(*line, "name") : ""),
                  T(line != nullptr ? tree::Text(*line, "unit") : ""), T(tree::Text(v, "reportId")),
                  *previous, *current, *previous + *current, tree::Integer(v, "suggestedAmount"),
                  T(tree::Text(*pricing, "calculationHash"))});
      }
    }
  }
  // Still 1 when no estimate has a pricing, because row 1 holds the titles.
  return row;
}

// The accepted-allocations sheet; its last row, or ErrInvalid for a quantity that does not read.
base::Result<int> AcceptedRows(SheetRows& rows, const Value& c) {
  rows.Row(kAcceptedSheet, 1, {T("期別"), T("估驗識別"), T("填報識別"), T("採用量"), T("解除量")});
  int row = 1;
  for (const Value& e : tree::List(c, "estimates")) {
    for (const Value& a : tree::List(e, "acceptedAllocations")) {
      base::Result<Decimal> q = WorkbookQuantity(a, "quantity");
      base::Result<Decimal> r = WorkbookQuantity(a, "releaseQuantity");
      // One bad quantity refuses the whole workbook, so no file with a missing row can leave here.
      if (!q || !r) return base::Fail(ErrInvalid);
      rows.Row(kAcceptedSheet, ++row,
               {T(tree::Text(e, "period")), T(tree::Text(e, "id")), T(tree::Text(a, "reportId")),
                *q, *r});
    }
  }
  return row;
}

// The corrections sheet; its last row.
int CorrectionRows(SheetRows& rows, const Value& c) {
  rows.Row(
      kCorrectionSheet, 1,
      {T("估驗識別"), T("更正識別"), T("金額（元）"), T("理由"), T("操作人識別"), T("更正時間")});
  int row = 1;
  // Corrections are listed in stored order and without looking at the estimate they name, so one
  // that belongs to an estimate that is not approved appears here although EstimateRows does not
  // count it.
  for (const Value& k : tree::List(c, "corrections")) {
    rows.Row(kCorrectionSheet, ++row,
             {T(tree::Text(k, "estimateId")), T(tree::Text(k, "id")), tree::Integer(k, "amount"),
              T(tree::Text(k, "reason")), T(tree::Text(k, "actorId")),
              WholeSeconds(tree::Text(k, "at"))});
  }
  return row;
}

}  // namespace

// The first sheet is created with the writer and the others are added in the order in which they
// appear in the file.
base::Result<std::string> BuildEstimateWorkbook(const Value& c) {
  base::Result<workbooks::FixedValueWriter> opened =
      workbooks::FixedValueWriter::New(kEstimateSheet);
  if (!opened) return base::Fail(opened.error());
  workbooks::FixedValueWriter& w = *opened;
  for (std::string_view sheet : {kPricingSheet, kAcceptedSheet, kCorrectionSheet, kNotesSheet}) {
    if (base::Error err = w.AddSheet(sheet)) return base::Fail(err);
  }
  SheetRows rows(w);
  const int estimate_row = EstimateRows(rows, c);
  base::Result<int> pricing_row = PricingRows(rows, c);
  // Returned before rows.error() is looked at, so an unreadable quantity is reported even if a
  // cell write had failed earlier.
  if (!pricing_row) return base::Fail(pricing_row.error());
  base::Result<int> accepted_row = AcceptedRows(rows, c);
  if (!accepted_row) return base::Fail(accepted_row.error());
  const int correction_row = CorrectionRows(rows, c);
  int note_row = 0;
  for (std::string_view note : kEstimateNotes) rows.Row(kNotesSheet, ++note_row, {T(note)});
  // The only place where failed cell writes surface; without it a workbook with cut-off rows would
  // go on to be formatted and returned.
  if (rows.error()) return base::Fail(rows.error());

  const SheetLayout layouts[] = {
      {kEstimateSheet, "M", estimate_row},
      {kPricingSheet, "M", *pricing_row},
      {kAcceptedSheet, "E", *accepted_row},
      {kCorrectionSheet, "F", correction_row},
      {kNotesSheet, "A", 9},
  };
  if (base::Error err = Finish(w, layouts)) return base::Fail(err);
  return w.Bytes();
}

base::Result<std::string> BuildCostWorkbook(const Value& c) {
  const std::span<const Value> costs = tree::List(c, "costs");
  // All costs, voided ones included, are checked before a writer is opened. A missing category or
  // status reads as an empty text, which no table holds, and is refused like any unknown word. The
  // later loops rely on this: each cost matches a category and no amount is negative.
  for (const Value& cost : costs) {
    const int64_t amount = tree::Integer(cost, "amountMinor");
    if (!Labelled(kCategoryLabels, tree::Text(cost, "category"), true) ||
        !Labelled(kCostStatusLabels, tree::Text(cost, "status"), true) || amount < 0 ||
        amount > kMaxCostMinor) {
      return base::Fail(ErrInvalid);
    }
  }
  base::Result<workbooks::FixedValueWriter> opened = workbooks::FixedValueWriter::New(kCostSheet);
  if (!opened) return base::Fail(opened.error());
  workbooks::FixedValueWriter& w = *opened;
  for (std::string_view sheet : {kSummarySheet, kNotesSheet}) {
    if (base::Error err = w.AddSheet(sheet)) return base::Fail(err);
  }
  SheetRows rows(w);
  CaseHeader(rows, kCostSheet, c);
  rows.Row(kCostSheet, 3,
           {T("成本識別"), T("發生日"), T("分類"), T("對象"), T("說明"), T("成本金額（TWD 元）"),
            T("狀態"), T("備註"), T("作廢理由"), T("登錄人"), T("登錄時間"), T("作廢人"),
            T("作廢時間")});
  int row = 4;
  struct Sum {
    int64_t count = 0;
    int64_t minor = 0;
  };
  Sum sums[std::size(kCategoryLabels)];
  Sum all;
  for (const Value& cost : costs) {
    const std::string_view category = tree::Text(cost, "category");
    const int64_t amount = tree::Integer(cost, "amountMinor");
    // The amount goes in as text from Minor, so a whole amount keeps its two decimals, as in
    // "1.00".
    rows.Row(kCostSheet, row++,
             {T(tree::Text(cost, "id")), T(tree::Text(cost, "occurredOn")),
              T(Labelled(kCategoryLabels, category)), T(tree::Text(cost, "payee")),
              T(tree::Text(cost, "description")), Minor(amount),
              T(Labelled(kCostStatusLabels, tree::Text(cost, "status"))),
              T(tree::Text(cost, "note")), T(tree::Text(cost, "voidReason")),
              T(tree::Text(cost, "createdBy")), UtcWholeSeconds(tree::Text(cost, "createdAt")),
              T(tree::Text(cost, "voidedBy")), UtcWholeSeconds(tree::Text(cost, "voidedAt"))});
    // A voided cost has its row in the detail sheet by now but stays out of the counts and sums.
    if (tree::Text(cost, "status") != "ACTIVE") continue;
    for (size_t i = 0; i < std::size(kCategoryLabels); ++i) {
      if (kCategoryLabels[i].stored != category) continue;
      // Active costs of a case are bounded together by 10^14 hundredths; a stored document
      // beyond that is refused rather than summed past 64 bits.
      if (__builtin_add_overflow(sums[i].minor, amount, &sums[i].minor) ||
          __builtin_add_overflow(all.minor, amount, &all.minor)) {
        return base::Fail(ErrInvalid);
      }
      // Counts active costs, not amounts, so one of zero still adds 1.
      ++sums[i].count;
      ++all.count;
    }
  }
  rows.Row(kSummarySheet, 1, {T("分類"), T("有效筆數"), T("有效成本合計（TWD 元）")});
  // A category without costs still gets its row, with 0 and "0.00", so the total stays on row 7
  // whatever the case holds.
  for (size_t i = 0; i < std::size(kCategoryLabels); ++i) {
    rows.Row(kSummarySheet, static_cast<int>(i) + 2,
             {T(kCategoryLabels[i].shown), sums[i].count, Minor(sums[i].minor)});
  }
  rows.Row(kSummarySheet, 7, {T("有效成本合計"), all.count, Minor(all.minor)});
  int note_row = 0;
  for (std::string_view note : kCostNotes) rows.Row(kNotesSheet, ++note_row, {T(note)});
  if (rows.error()) return base::Fail(rows.error());
  const SheetLayout layouts[] = {
      {kCostSheet, "R", static_cast<int>(costs.size()) + 3},
      {kSummarySheet, "C", 7},
      {kNotesSheet, "A", 5},
  };
  if (base::Error err = Finish(w, layouts)) return base::Fail(err);
  return w.Bytes();
}

}  // namespace executionbilling::ledger
