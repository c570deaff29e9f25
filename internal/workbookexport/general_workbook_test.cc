/*
 * Checks the general workbook by writing projections with WriteGeneralWorkbook and reading the
 * bytes back. ReadBack opens them twice, as a zip archive for styles, merges, page setup and print
 * titles, and through the xlsx reader for cell values, and joins both into a ReadBook. Rows then
 * flattens a range of rows into strings such as "D2#7", which the tests compare with complete
 * expected lists, so an extra cell fails as surely as a missing one. Most tests start from
 * BaseProjection and change only the fields they are about; expected row numbers follow from how
 * many nodes, adjustments and analyses were put in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/timeutil/rfc3339.h"
#include "base/timeutil/taipei.h"
#include "base/timeutil/zone.h"
#include "base/xlsx/workbook.h"
#include "base/xml/reader.h"
#include "base/zip/zip.h"
#include "internal/workbookexport/workbookexport.h"

namespace workbookexport {
namespace {

// Uses EXPECT because a fatal ASSERT returns without a value and so cannot be used in a function
// that returns one. A bad literal is reported and the test goes on with a default Decimal.
Decimal D(std::string_view text) {
  auto value = base::decimal::Parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Decimal());
}

base::Time At(std::string_view rfc3339) {
  auto t = base::timeutil::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time());
}

// What a written workbook holds, read back from its package parts.
struct ReadCell {
  std::string value;  // as the xlsx reader gives it; empty for an empty text
  bool text = false;  // a string cell rather than a number
};

struct ReadSheet {
  std::string name;
  std::map<std::string, ReadCell> cells;  // written cells, by A1 name
  std::vector<std::string> merges;
  std::map<std::string, std::string> page_setup;  // attributes of <pageSetup>
  bool fit_to_page = false;
  std::vector<std::string> widths;  // "min-max:width" per <col>
  // From the smallest to the largest wrapped row and column, and empty when no cell is wrapped. A
  // rectangle alone would hide gaps, which is why the count below is kept too: the area is full
  // only if the count equals width times height.
  std::string wrapped;              // the rectangle of cells with the wrapped style
  std::int64_t wrapped_cells = 0;   // how many cells carry it
  std::string print_titles;         // the sheet's _xlnm.Print_Titles
};

struct ReadBook {
  std::vector<ReadSheet> sheets;

  // The result refers into this book, so a caller that reads a temporary book has to copy the
  // sheet. An unknown name is recorded as a failure and yields a static empty sheet, which keeps
  // the reference valid after the return.
  const ReadSheet& Sheet(std::string_view name) const {
    for (const ReadSheet& sheet : sheets) {
      if (sheet.name == name) return sheet;
    }
    ADD_FAILURE() << "no sheet " << name;
    static const ReadSheet kNone;
    return kNone;
  }
};

// A missing part fails the test and gives an empty string. The index is checked before the cast,
// since a negative one would turn into a huge unsigned entry number. The last argument of
// ReadEntry is 64 MiB.
std::string Part(const base::zip::Archive& archive, std::string_view name) {
  const std::int64_t index = archive.Find(name);
  EXPECT_GE(index, 0) << name;
  if (index < 0) return "";
  auto bytes = archive.ReadEntry(static_cast<std::uint64_t>(index), 64 << 20);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

// Calls the callback for start elements only, in document order; text and end tags are passed
// over. The ASSERT lines need a void function and leave just this function, so the caller carries
// on after a failure.
template <typename On>
void Walk(const std::string& document, On on) {
  auto reader = base::xml::Reader::Open(document, {.max_depth = 64, .max_elements = 10'000'000});
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  while (true) {
    auto more = reader->Next();
    ASSERT_TRUE(more.has_value()) << more.error().Message();
    if (!*more) return;
    if (reader->event() == base::xml::Event::kStart) on(*reader);
  }
}

// An absent attribute and an empty one both come back as an empty string.
std::string Attr(const base::xml::Reader& r, std::string_view name) {
  return std::string(base::xml::FindAttribute(r, name).value_or(""));
}

// Collects the wrapped styles and print titles first, because the loop over the sheets looks both
// up by index. If the bytes cannot be opened, the book comes back without sheets and the failure
// is already recorded.
ReadBook ReadBack(const std::string& bytes) {
  ReadBook book;
  auto archive = base::zip::Archive::Open(bytes);
  EXPECT_TRUE(archive.has_value()) << archive.error().Message();
  auto workbook = base::xlsx::Workbook::Open(bytes);
  EXPECT_TRUE(workbook.has_value()) << workbook.error().Message();
  if (!archive || !workbook) return book;

  // Style indexes whose alignment is top and wrapped.
  std::vector<bool> wrapped_styles;
  // A cell's style number counts the xf elements inside cellXfs, so those of cellStyleXfs must not
  // be added to the list. Walk reports no end tags, so the flag stays set until cellStyles starts.
  bool in_cell_xfs = false;
  Walk(Part(*archive, "xl/styles.xml"), [&](const base::xml::Reader& r) {
    if (r.local_name() == "cellXfs") in_cell_xfs = true;
    if (r.local_name() == "cellStyleXfs" || r.local_name() == "cellStyles") in_cell_xfs = false;
    if (!in_cell_xfs) return;
    if (r.local_name() == "xf") wrapped_styles.push_back(false);
    // The alignment element is a child of the xf just seen, so it describes the last entry in the
    // list.
    if (r.local_name() == "alignment" && !wrapped_styles.empty()) {
      wrapped_styles.back() = Attr(r, "vertical") == "top" &&
                              (Attr(r, "wrapText") == "1" || Attr(r, "wrapText") == "true");
    }
  });

  std::map<std::string, std::string> titles;  // localSheetId → reference
  // Walk skips text, and the reference of a defined name is the text of its element, so this part
  // runs its own loop. The name is remembered from the start tag until the text arrives.
  std::string defined_name, local_sheet;
  {
    const std::string workbook_part = Part(*archive, "xl/workbook.xml");
    auto reader = base::xml::Reader::Open(workbook_part, {});
    EXPECT_TRUE(reader.has_value());
    while (reader && reader->Next().value_or(false)) {
      if (reader->event() == base::xml::Event::kStart && reader->local_name() == "definedName") {
        defined_name = Attr(*reader, "name");
        local_sheet = Attr(*reader, "localSheetId");
      }
      if (reader->event() == base::xml::Event::kText && defined_name == "_xlnm.Print_Titles") {
        // Appended rather than assigned, so text that arrives in several pieces is joined.
        titles[local_sheet] += std::string(reader->text());
      }
      // Cleared at each end tag, so white space between two definedName elements is not added to
      // the previous title.
      if (reader->event() == base::xml::Event::kEnd) defined_name.clear();
    }
  }

  for (std::size_t i = 0; i < workbook->Sheets().size(); ++i) {
    const base::xlsx::SheetInfo& info = workbook->Sheets()[i];
    ReadSheet sheet;
    sheet.name = info.name;
    // localSheetId is the zero-based position of the sheet in the workbook, the same number as
    // this loop's index. A sheet without print titles gets an empty string.
    sheet.print_titles = titles[std::to_string(i)];
    // The minimums start above any real column or row and the maximums at 0. Rows count from 1, so
    // a max_row still at 0 after the walk means that no wrapped cell was found.
    int min_column = 1 << 20, min_row = 1 << 30, max_column = 0, max_row = 0;
    Walk(Part(*archive, info.part), [&](const base::xml::Reader& r) {
      const std::string_view name = r.local_name();
      if (name == "c") {
        const std::string ref = Attr(r, "r");
        const std::string type = Attr(r, "t");
        // This creates the map entry even for a cell that carries only a style. A number cell
        // normally has no t attribute, so a missing type leaves text false. The value is filled in
        // later from the xlsx reader, because for type "s" the part holds just an index into the
        // shared strings.
        sheet.cells[ref].text = type == "s" || type == "inlineStr" || type == "str";
        const std::string style = Attr(r, "s");
        // A cell without an s attribute uses style 0, which is never counted as wrapped here.
        const std::size_t index = style.empty() ? 0 : std::stoul(style);
        if (index != 0 && index < wrapped_styles.size() && wrapped_styles[index]) {
          auto pos = base::xlsx::ParseCellName(ref);
          // A fatal failure leaves only this callback; the walk continues with the next element.
          ASSERT_TRUE(pos.has_value()) << ref;
          min_column = std::min(min_column, pos->column);
          max_column = std::max(max_column, pos->column);
          min_row = std::min(min_row, pos->row);
          max_row = std::max(max_row, pos->row);
          ++sheet.wrapped_cells;
        }
      } else if (name == "mergeCell") {
        sheet.merges.push_back(Attr(r, "ref"));
      } else if (name == "pageSetup") {
        for (const char* key : {"paperSize", "orientation", "fitToWidth", "fitToHeight"}) {
          // All four keys are stored even when the attribute is absent, so a missing setting shows
          // as an empty value in the comparison.
          sheet.page_setup[key] = Attr(r, key);
        }
      } else if (name == "pageSetUpPr") {
        sheet.fit_to_page = Attr(r, "fitToPage") == "1" || Attr(r, "fitToPage") == "true";
      } else if (name == "col") {
        std::string width = Attr(r, "width");
        // The width goes through Decimal so that the number is compared and not the attribute's
        // spelling. Equal neighbouring columns may share one col element, hence the min and max.
        sheet.widths.push_back(Attr(r, "min") + "-" + Attr(r, "max") + ":" +
                               base::decimal::Parse(width).value_or(Decimal()).String());
      }
    });
    if (max_row > 0) {
      sheet.wrapped = base::xlsx::CellName(min_column, min_row) + ":" +
                      base::xlsx::CellName(max_column, max_row);
    }
    // Second pass over the same sheet: the values join the text flags found above under the same
    // A1 name. An empty Error lets the reading go on to the next row. The workbook is expected to
    // hold constants only, so any formula fails.
    base::Error err = workbook->ReadRows(i, [&](base::xlsx::Row& row) -> base::Error {
      for (const base::xlsx::Cell& cell : row.cells) {
        EXPECT_FALSE(cell.formula);
        sheet.cells[base::xlsx::CellName(cell.column, row.number)].value = cell.value;
      }
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    book.sheets.push_back(std::move(sheet));
  }
  return book;
}

// The written cells of rows first..last as "A14=text" or "H14#number", left to right, top to
// bottom.
std::vector<std::string> Rows(const ReadSheet& sheet, int first, int last) {
  std::vector<std::pair<base::xlsx::CellPosition, std::string>> found;
  for (const auto& [ref, cell] : sheet.cells) {
    auto pos = base::xlsx::ParseCellName(ref);
    if (!pos || pos->row < first || pos->row > last) continue;
    if (!cell.text && cell.value.empty()) continue;  // only styled, never written
    found.push_back({*pos, ref + (cell.text ? "=" : "#") + cell.value});
  }
  // The map is ordered by the characters of the name, which puts A10 before A2 and all of column A
  // before B1. Sorting by position gives A2, B2, A10 instead.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first.row != b.first.row ? a.first.row < b.first.row : a.first.column < b.first.column;
  });
  std::vector<std::string> out;
  for (const auto& [pos, text] : found) out.push_back(text);
  return out;
}

// A draft without nodes, adjustments or analyses. The generation time is 06:05:09 UTC, which is
// 14:05:09 in Taipei, and the totals satisfy 1000 + 50 = 1050.
VarnestraExportProjection BaseProjection() {
  VarnestraExportProjection p;
  p.Source.QuoteID = "0b7c2f4e-5f61-4f0a-9d3c-6a1e2b3c4d5e";
  p.Source.State = "DRAFT";
  p.Source.Revision = 7;
  p.Source.GeneratedAt = At("2025-03-01T06:05:09Z");
  p.Source.GeneratedZone = base::timeutil::Taipei();
  p.Header.QuoteDate = "2025-03-01";
  p.Header.PricePresentationBasis = "TAX_EXCLUSIVE";
  p.ManualAdjustment.Mode = "NONE";
  p.Totals = {.NetTotal = 1000, .TaxTotal = 50, .GrossTotal = 1050};
  return p;
}

// The totals are passed in and not computed from quantity and price, so a test can show that each
// column comes from its own field. The analysis argument is an ID; the sheet shows the number of
// the analysis it points to.
std::shared_ptr<const ProjectionLine> Line(std::string code, std::string_view quantity,
                                           std::string_view price, std::int64_t price_total,
                                           std::int64_t final_total, std::int64_t manual,
                                           std::string analysis) {
  auto line = std::make_shared<ProjectionLine>();
  line->Code = std::move(code);
  line->Particulars = "3000psi";
  line->Unit = "m3";
  line->Quantity = D(quantity);
  line->AdoptedUnitPrice = D(price);
  line->PriceLineTotal = price_total;
  line->FinalLineTotal = final_total;
  line->ManualAllocationAdjustment = manual;
  line->UnitPriceAnalysisID = std::move(analysis);
  return line;
}

ProjectionNode Node(std::string type, std::string number, std::string name,
                    std::shared_ptr<const ProjectionLine> line = nullptr,
                    std::vector<ProjectionNode> children = {}) {
  ProjectionNode node;
  node.NodeType = std::move(type);
  node.FullItemNumber = std::move(number);
  node.Name = std::move(name);
  // Built from node.Name because the name parameter has already been moved from. The note
  // therefore differs per node, so a note on the wrong row is noticed.
  node.Note = "備註 " + node.Name;
  node.Line = std::move(line);
  node.Children = std::move(children);
  return node;
}

// Row 13 holds the column headings, right under the section title in row 12; the first node goes
// to row 14.
const std::vector<std::string> kQuoteHeaders = {
    "A13=項次",     "B13=類型",     "C13=名稱",        "D13=說明", "E13=品項代碼",
    "F13=規格",     "G13=單位",     "H13=數量",        "I13=單價", "J13=計價金額",
    "K13=最終金額", "L13=調整金額", "M13=單價分析編號"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GeneralWorkbook, EmptyQuoteLaysOutBothSheets) {
  auto bytes = WriteGeneralWorkbook(BaseProjection());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  const ReadBook book = ReadBack(*bytes);
  ASSERT_EQ(book.sheets.size(), 2u);
  EXPECT_EQ(book.sheets[0].name, "一般報價表");
  EXPECT_EQ(book.sheets[1].name, "單價分析表");

  const ReadSheet& quote = book.Sheet("一般報價表");
  // The range ends at 40, well past the last row, so stray rows below the totals would fail. With
  // no nodes and no adjustments, rows 14 and 17 stay empty where their first entries would go, and
  // rows 19 and 22 need no guessing: 19 is a gap and 22 holds the tax.
  EXPECT_EQ(Rows(quote, 12, 40),
            Concat(Concat({"A12=報價明細"}, kQuoteHeaders),
                   {"A15=報價調整", "A16=類型", "B16=名稱", "C16=金額", "A18=人工調整方式",
                    "B18=無", "C18=表頭調整金額", "D18#0", "A20=總計", "B20=金額", "A21=未稅總額",
                    "B21#1000", "A22=稅額", "B22#50", "A23=含稅總額", "B23#1050"}));
  EXPECT_EQ(quote.wrapped, "A1:M23");
  // The count equals the whole area of 13 columns by 23 rows, so empty cells and gap rows carry
  // the wrapped style as well.
  EXPECT_EQ(quote.wrapped_cells, 13 * 23);
  EXPECT_EQ(quote.print_titles, "'一般報價表'!$12:$13");

  const ReadSheet& analyses = book.Sheet("單價分析表");
  EXPECT_EQ(Rows(analyses, 1, 100),
            (std::vector<std::string>{"A1=單價分析", "A2=來源",     "B2=工作稿",
                                      "C2=修訂版",   "D2#7",        "E2=正式版本",
                                      "F2#0",        "G2=產生時間", "H2=2025-03-01 14:05:09 CST",
                                      "A4=分析編號", "B4=名稱",     "C4=產出單位",
                                      "D4=產出數量", "E4=人工",     "F4=材料",
                                      "G4=機具",     "H4=雜項",     "I4=工項總額",
                                      "J4=計算單價", "K4=採用單價", "L4=調整原因",
                                      "M4=備註"}));
  // With no analyses the styled area still includes row 5, where the first block would start.
  EXPECT_EQ(analyses.wrapped, "A1:M5");
  EXPECT_EQ(analyses.print_titles, "'單價分析表'!$1:$4");

  for (const ReadSheet* sheet : {&quote, &analyses}) {
    SCOPED_TRACE(sheet->name);
    // Both sheets use the same title merge, column widths and page setup. The widths cover columns
    // 1 to 13, which is A to M.
    EXPECT_EQ(sheet->merges, std::vector<std::string>{"A1:M1"});
    EXPECT_EQ(sheet->widths,
              (std::vector<std::string>{"1-1:14", "2-2:28", "3-5:16", "6-6:30", "7-13:16"}));
    // Spreadsheet programs heed fitToWidth and fitToHeight only when fitToPage is on. A width of 1
    // and a height of 0 mean one page across and as many pages down as the rows need.
    EXPECT_TRUE(sheet->fit_to_page);
    EXPECT_EQ(sheet->page_setup, (std::map<std::string, std::string>{{"paperSize", "9"},
                                                                     {"orientation", "landscape"},
                                                                     {"fitToWidth", "1"},
                                                                     {"fitToHeight", "0"}}));
  }
}

TEST(GeneralWorkbook, HeaderBlockShowsTheQuoteAndItsCustomer) {
  VarnestraExportProjection p = BaseProjection();
  p.Source.State = "FORMAL";
  p.Source.Revision = 0;
  p.Source.Version = 3;
  p.Header.PricePresentationBasis = "TAX_INCLUSIVE";
  p.Header.ProjectName = "北區倉庫新建工程";
  p.Header.PaymentTerms = "月結 30 日";
  p.Header.DeliveryOrWorkTerms = "簽約後 60 日曆天";
  p.Header.VarnestraContext = "依圖說報價";
  p.Header.ExternalNote = "不含稅外運費";
  // Set on purpose, yet absent from the expected rows below: the exact comparison fails if the
  // internal note turns up in the header block.
  p.Header.InternalNote = "內部不可見";
  p.Header.Customer = {.CustomerType = "COMPANY",
                       .Name = "大安營造",
                       .TaxID = "12345678",
                       .Address = "台北市大安區",
                       .ContactName = "林小姐",
                       .Phone = "02-1234-5678",
                       .Email = "lin@example.com"};
  auto bytes = WriteGeneralWorkbook(p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  // Copied, not bound to a reference, because the ReadBook is a temporary that is gone at the end
  // of this statement.
  const ReadSheet quote = ReadBack(*bytes).Sheet("一般報價表");
  EXPECT_EQ(Rows(quote, 1, 12), (std::vector<std::string>{"A1=一般報價",
                                                          "A2=來源",
                                                          "B2=正式版本",
                                                          "C2=修訂版",
                                                          "D2#0",
                                                          "E2=正式版本",
                                                          "F2#3",
                                                          "G2=產生時間",
                                                          "H2=2025-03-01 14:05:09 CST",
                                                          "A3=報價日期",
                                                          "B3=2025-03-01",
                                                          "C3=有效期限",
                                                          "D3=",
                                                          "E3=價格呈現基準",
                                                          "F3=含稅",
                                                          "A4=客戶",
                                                          "B4=大安營造",
                                                          "C4=統一編號",
                                                          "D4=12345678",
                                                          "E4=地址",
                                                          "F4=台北市大安區",
                                                          "A5=聯絡人",
                                                          "B5=林小姐",
                                                          "C5=電話",
                                                          "D5=02-1234-5678",
                                                          "E5=電子郵件",
                                                          "F5=lin@example.com",
                                                          "A6=工程名稱",
                                                          "B6=北區倉庫新建工程",
                                                          "A7=付款條件",
                                                          "B7=月結 30 日",
                                                          "A8=施工或交貨條件",
                                                          "B8=簽約後 60 日曆天",
                                                          "A9=報價說明",
                                                          "B9=依圖說報價",
                                                          "A10=備註",
                                                          "B10=不含稅外運費",
                                                          "A12=報價明細"}));

  // Without a validity date D3 was written as an empty text, shown above as "D3=". Only this field
  // changes for the second workbook.
  p.Header.ValidUntil = "2025-03-31";
  bytes = WriteGeneralWorkbook(p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  const ReadSheet with_date = ReadBack(*bytes).Sheet("一般報價表");
  EXPECT_EQ(with_date.cells.at("D3").value, "2025-03-31");
}

TEST(GeneralWorkbook, GenerationTimeIsLocalWithTheZonesAbbreviation) {
  auto new_york = base::timeutil::LoadZone("America/New_York");
  ASSERT_TRUE(new_york.has_value()) << new_york.error().Message();
  struct Case {
    std::string_view at;
    base::timeutil::Zone zone;
    std::string_view want;
  };
  // The first case shows that the fraction is dropped, not rounded: 09.999 stays 09. The next two
  // cross midnight, one forwards into March by adding 8 hours, the other back into June by
  // subtracting 4 for daylight time. The last lies half a second before the Unix epoch, where
  // seconds have to round down to -1; cutting towards zero would print 1970-01-01 00:00:00.
  const Case kCases[] = {
      {"2025-03-01T06:05:09.999Z", base::timeutil::Taipei(), "2025-03-01 14:05:09 CST"},
      {"2025-02-28T16:30:00Z", base::timeutil::Taipei(), "2025-03-01 00:30:00 CST"},
      {"2025-07-01T03:04:05Z", *new_york, "2025-06-30 23:04:05 EDT"},
      {"2025-03-01T06:05:09Z", base::timeutil::Utc(), "2025-03-01 06:05:09 UTC"},
      {"1969-12-31T23:59:59.5Z", base::timeutil::Utc(), "1969-12-31 23:59:59 UTC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    VarnestraExportProjection p = BaseProjection();
    p.Source.GeneratedAt = At(c.at);
    p.Source.GeneratedZone = c.zone;
    auto bytes = WriteGeneralWorkbook(p);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    const ReadBook book = ReadBack(*bytes);
    for (const ReadSheet& sheet : book.sheets) {
      // Checked first because at() throws on a missing key, and both sheets have to show the time
      // in H2.
      ASSERT_TRUE(sheet.cells.contains("H2")) << sheet.name;
      EXPECT_EQ(sheet.cells.at("H2").value, c.want) << sheet.name;
    }
  }
}

TEST(GeneralWorkbook, NodesAdjustmentsAndTotalsFollowTheTree) {
  VarnestraExportProjection p = BaseProjection();
  p.ManualAdjustment.Mode = "LOCKED_TOTAL_HEADER";
  p.ManualAdjustment.HeaderAdjustment = -120;
  // Nodes are written parent first, then children, so the group, its line and the second node take
  // rows 14, 15 and 16. The second node has a type of SECTION but carries a line, and its row is
  // filled to column M: having a line decides that, not the type.
  p.Tree = {Node("GROUP", "1", "土建工程", nullptr,
                 {Node("LINE", "1.1", "混凝土",
                       Line("C-01", "1234567890.123456", "12.3400", 1234567890123456,
                            999999999999999, -3, "ua-1"))}),
            Node("SECTION", "2", "雜項", Line("", "5.000", "100", 500, 480, 0, "ua-gone"))};
  p.QuoteLevelAdjustments = {{.Kind = "DISCOUNT", .ID = "d1", .Name = "早鳥折扣", .Amount = -20},
                             {.Kind = "LOCKED_TOTAL_HEADER", .ID = "", .Name = "", .Amount = -120}};
  ProjectionUnitPriceAnalysis analysis;
  analysis.ID = "ua-1";
  analysis.AnalysisNo = "UA-001";
  analysis.OutputQuantity = D("1");
  p.UnitPriceAnalyses = {analysis};

  auto bytes = WriteGeneralWorkbook(p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  const ReadSheet quote = ReadBack(*bytes).Sheet("一般報價表");
  // Three nodes end at row 16 and two adjustments fill rows 20 and 21, which pushes the mode row
  // from 18 to 23 and the last total from 23 to 28. Trailing zeros vanish in numbers: 12.3400 is
  // stored as 12.34 and 5.000 as 5. Spreadsheet numbers keep 15 significant digits, hence the
  // switch to text for longer ones.
  EXPECT_EQ(Rows(quote, 13, 100),
            Concat(kQuoteHeaders,
                   {// A group writes A to D only; a line A to M.
                    "A14=1", "B14=群組", "C14=土建工程", "D14=備註 土建工程",
                    // 16 significant digits become text, 15 stay numbers.
                    "A15=1.1", "B15=明細", "C15=混凝土", "D15=備註 混凝土", "E15=C-01",
                    "F15=3000psi", "G15=m3", "H15=1234567890.123456", "I15#12.34",
                    "J15=1234567890123456", "K15#999999999999999", "L15#-3", "M15=UA-001",
                    // A node type outside the table is written as it is; an analysis that is
                    // not in the projection leaves M empty.
                    "A16=2", "B16=SECTION", "C16=雜項", "D16=備註 雜項", "E16=", "F16=3000psi",
                    "G16=m3", "H16#5", "I16#100", "J16#500", "K16#480", "L16#0", "M16=",
                    "A18=報價調整", "A19=類型", "B19=名稱", "C19=金額", "A20=折扣", "B20=早鳥折扣",
                    "C20#-20", "A21=總額差額列示", "B21=", "C21#-120", "A23=人工調整方式",
                    "B23=總額差額列示", "C23=表頭調整金額", "D23#-120", "A25=總計", "B25=金額",
                    "A26=未稅總額", "B26#1000", "A27=稅額", "B27#50", "A28=含稅總額", "B28#1050"}));
  EXPECT_EQ(quote.wrapped, "A1:M28");
}

TEST(GeneralWorkbook, AnalysisSheetHasOneBlockPerAnalysis) {
  VarnestraExportProjection p = BaseProjection();
  // All figures are the same for each analysis, so blocks differ only in number, name and rows.
  // Miscellaneous has 16 significant digits, the leading zero not counted, and has to come out as
  // text.
  auto analysis = [](std::string id, std::string number,
                     std::vector<ProjectionUnitPriceAnalysisRow> rows) {
    ProjectionUnitPriceAnalysis a;
    a.ID = std::move(id);
    a.AnalysisNo = std::move(number);
    a.Name = "分析 " + a.AnalysisNo;
    a.OutputUnit = "m3";
    a.OutputQuantity = D("1.50");
    a.CategoryTotals = {.Labor = D("600"),
                        .Material = D("2100.5"),
                        .Equipment = D("0"),
                        .Miscellaneous = D("0.1234567890123456")};
    a.WorkItemTotal = D("12");
    a.CalculatedUnitPrice = D("2700");
    a.AdoptedUnitPrice = D("2750");
    a.AdjustmentReason = "市場行情";
    a.Remarks = "含損耗";
    a.Rows = std::move(rows);
    return a;
  };
  // An empty kind stands for a resource row. The linked ID matters for LINKED_ANALYSIS rows and is
  // left empty for the direct one.
  auto component = [](std::string kind, std::string category, std::string source,
                      std::string linked) {
    ProjectionUnitPriceAnalysisRow row;
    row.RowKind = std::move(kind);
    row.Category = std::move(category);
    row.Name = "技工";
    row.Code = "L01";
    row.Unit = "工";
    row.Quantity = D("0.5");
    row.PriceSource = std::move(source);
    row.UnitPrice = D("1200");
    row.LinkedAnalysisID = std::move(linked);
    row.Amount = D("600.00");
    row.Note = "說明";
    return row;
  };
  // Two analyses share "ua-1": references to it show the later one's number.
  p.UnitPriceAnalyses = {
      analysis("ua-1", "UA-001",
               {component("", "LABOR", "DIRECT", ""),
                component("WORK_ITEM", "", "LINKED_ANALYSIS", "ua-2")}),
      analysis("ua-2", "UA-002", {}),
      analysis("ua-1", "UA-003",
               {component("WORK_ITEM", "", "LINKED_ANALYSIS", "ua-1"),
                component("WORK_ITEM", "", "LINKED_ANALYSIS", "ua-gone")}),
  };
  p.Tree = {Node("LINE", "1", "混凝土", Line("C-01", "1", "2750", 2750, 2750, 0, "ua-1"))};

  auto bytes = WriteGeneralWorkbook(p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  const ReadBook book = ReadBack(*bytes);
  EXPECT_EQ(book.Sheet("一般報價表").cells.at("M14").value, "UA-003");

  const ReadSheet& sheet = book.Sheet("單價分析表");
  // Expected summary row of a block: the "#" and "=" marks state which figures must be numbers,
  // with only H as text.
  auto head = [](int row, std::string number) {
    const std::string r = std::to_string(row);
    return std::vector<std::string>{"A" + r + "=" + number, "B" + r + "=分析 " + number,
                                    "C" + r + "=m3",        "D" + r + "#1.5",
                                    "E" + r + "#600",       "F" + r + "#2100.5",
                                    "G" + r + "#0",         "H" + r + "=0.1234567890123456",
                                    "I" + r + "#12",        "J" + r + "#2700",
                                    "K" + r + "#2750",      "L" + r + "=市場行情",
                                    "M" + r + "=含損耗"};
  };
  auto headers = [](int row) {
    const std::string r = std::to_string(row);
    return std::vector<std::string>{"A" + r + "=類型",     "B" + r + "=分類", "C" + r + "=名稱",
                                    "D" + r + "=代碼",     "E" + r + "=單位", "F" + r + "=數量",
                                    "G" + r + "=計價來源", "H" + r + "=單價", "I" + r + "=關聯分析",
                                    "J" + r + "=金額",     "K" + r + "=說明"};
  };
  auto row = [](int row, std::string kind, std::string category, std::string source,
                std::string linked) {
    const std::string r = std::to_string(row);
    return std::vector<std::string>{
        "A" + r + "=" + kind,   "B" + r + "=" + category, "C" + r + "=技工",      "D" + r + "=L01",
        "E" + r + "=工",        "F" + r + "#0.5",         "G" + r + "=" + source, "H" + r + "#1200",
        "I" + r + "=" + linked, "J" + r + "#600",         "K" + r + "=說明"};
  };
  // A block takes its summary row, the headers, its component rows and one empty row. Two
  // components make 5 rows, so the second block starts at 5 + 5 = 10; without components it takes
  // 3, so the third starts at 13.
  std::vector<std::string> want;
  for (const auto& part :
       {head(5, "UA-001"), headers(6), row(7, "工料", "人工", "直接輸入", ""),
        row(8, "下層工項", "", "引用分析", "UA-002"),
        // An analysis without component rows: its row, the headers and one empty row.
        head(10, "UA-002"), headers(11), head(13, "UA-003"), headers(14),
        row(15, "下層工項", "", "引用分析", "UA-003"),
        // A link the projection does not hold shows the linked ID itself.
        row(16, "下層工項", "", "引用分析", "ua-gone")}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Rows(sheet, 5, 100), want);
  // The styled area reaches the row where a further block would start: 13 + 5 = 18.
  EXPECT_EQ(sheet.wrapped, "A1:M18");
  EXPECT_EQ(sheet.print_titles, "'單價分析表'!$1:$4");
}

// Every translated field goes through one table; anything else is written unchanged.
TEST(GeneralWorkbook, CodeValuesShowTheirLabels) {
  struct Case {
    std::string_view code, label;
  };
  // The last three cases pin down exact matching: lower case, a trailing space and an unknown code
  // all pass through unchanged.
  const Case kCases[] = {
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
      {"labor", "labor"},
      {"LABOR ", "LABOR "},
      {"PENDING", "PENDING"},
  };
  VarnestraExportProjection p = BaseProjection();
  // Puts every code into every translated field, including those where it makes no sense, to show
  // that they share one table. Each code adds one node, one adjustment and one analysis with a
  // single component, which keeps the row numbers below regular.
  for (const auto& c : kCases) {
    const std::string code(c.code);
    p.Tree.push_back(Node(code, "1", "n"));
    p.QuoteLevelAdjustments.push_back({.Kind = code, .ID = "", .Name = "", .Amount = 0});
    ProjectionUnitPriceAnalysisRow row;
    row.RowKind = code;
    row.Category = code;
    row.PriceSource = code;
    ProjectionUnitPriceAnalysis analysis;
    analysis.ID = code;
    analysis.Rows = {row};
    p.UnitPriceAnalyses.push_back(analysis);
  }
  auto bytes = WriteGeneralWorkbook(p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  const ReadBook book = ReadBack(*bytes);
  const ReadSheet& quote = book.Sheet("一般報價表");
  const ReadSheet& analyses = book.Sheet("單價分析表");
  const int n = static_cast<int>(std::size(kCases));
  for (int i = 0; i < n; ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.code);
    // Nodes start at row 14. After n of them come an empty row, the section title and the headers,
    // so adjustments start at 14 + n + 3 = 17 + n; with the 22 cases here that is row 39. An
    // analysis with one component takes 4 rows and the first component is in row 7, so the last
    // one is in row 7 + 4 × 21 = 91.
    const std::string node_row = std::to_string(14 + i);
    const std::string adjustment_row = std::to_string(17 + n + i);
    const std::string component_row = std::to_string(7 + 4 * i);
    EXPECT_EQ(quote.cells.at("B" + node_row).value, c.label);
    EXPECT_EQ(quote.cells.at("A" + adjustment_row).value, c.label);
    // The columns are row kind, category and price source.
    for (const char* column : {"A", "B", "G"}) {
      EXPECT_EQ(analyses.cells.at(column + component_row).value, c.label) << column;
    }
  }

  // The remaining translated fields, and an empty row kind counting as a resource.
  p = BaseProjection();
  p.Source.State = "PENDING";
  p.Header.PricePresentationBasis = "";
  p.ManualAdjustment.Mode = "LOCKED_TOTAL_PROPORTIONAL";
  ProjectionUnitPriceAnalysis analysis;
  analysis.ID = "ua";
  // A default row has an empty kind and an empty category. Only the kind gets a default label; the
  // category stays empty.
  analysis.Rows = {ProjectionUnitPriceAnalysisRow{}};
  p.UnitPriceAnalyses = {analysis};
  bytes = WriteGeneralWorkbook(p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  const ReadBook other = ReadBack(*bytes);
  EXPECT_EQ(other.Sheet("一般報價表").cells.at("B2").value, "PENDING");
  EXPECT_EQ(other.Sheet("一般報價表").cells.at("F3").value, "");
  EXPECT_EQ(other.Sheet("一般報價表").cells.at("B18").value, "總額依比例分攤");
  EXPECT_EQ(other.Sheet("單價分析表").cells.at("A7").value, "工料");
  EXPECT_EQ(other.Sheet("單價分析表").cells.at("B7").value, "");
}

}  // namespace
}  // namespace workbookexport
