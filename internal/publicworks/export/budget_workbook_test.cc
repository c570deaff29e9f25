// The written budget workbook, read back cell by cell with our own XLSX reader, its sheet parts
// looked at for what the reader does not report (dimension, cell types, formulas, merges), and
// the import's recogniser run over it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/xlsx/workbook.h"
#include "base/xml/reader.h"
#include "base/zip/zip.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"
#include "internal/publicworks/workbook/inspect.h"

namespace publicworks::exports {
namespace {

using testing::Adjustment;
using testing::D;
using testing::Group;
using testing::LinkedQuote;
using testing::Quote;

// What one sheet of the file holds: the cells' texts by A1 name, and from its part the dimension,
// each cell's type attribute ("" for a number) and how many formulas and merges it has.
struct WrittenSheet {
  // The sheet's name, values and print titles are filled by ReadBack, the remaining fields by
  // ReadPart from the sheet's own XML.
  std::string name;
  std::map<std::string, std::string> values;
  std::string dimension;
  std::map<std::string, std::string> types;
  int formulas = 0, merges = 0;
  std::map<std::string, std::string> styles;  // the "s" attribute of every cell element
  std::map<int, double> widths;               // by column number
  std::string page;                           // "paper orientation width×height fit"
  std::string print_titles;
};

// A missing attribute and an empty one both come back as "", so callers cannot tell them apart.
std::string Attr(const base::xml::Reader& r, std::string_view name) {
  return std::string(base::xml::FindAttribute(r, name).value_or(""));
}

// Walks the part once and adds what it finds to out. A failed ASSERT leaves only this function:
// the test is marked failed, but ReadBack carries on with a partly filled sheet.
void ReadPart(const std::string& xml, WrittenSheet& out) {
  auto reader = base::xml::Reader::Open(xml, {});
  ASSERT_TRUE(reader) << reader.error().Message();
  while (true) {
    auto more = reader->Next();
    ASSERT_TRUE(more) << more.error().Message();
    // A successful Next that yields false is the end of the document, as opposed to a read error,
    // which the assertion above catches.
    if (!*more) break;
    if (reader->event() != base::xml::Event::kStart) continue;
    const std::string_view name = reader->local_name();
    if (name == "dimension") {
      out.dimension = Attr(*reader, "ref");
    } else if (name == "c") {
      out.types[Attr(*reader, "r")] = Attr(*reader, "t");
      out.styles[Attr(*reader, "r")] = Attr(*reader, "s");
    } else if (name == "col") {
      // A col element covers an inclusive range, so it is spread into one entry per column: min 7,
      // max 9, width 14 gives columns 7, 8 and 9 a width of 14. This lets tests compare widths
      // however the writer groups its columns.
      for (int c = std::stoi(Attr(*reader, "min")); c <= std::stoi(Attr(*reader, "max")); ++c)
        out.widths[c] = std::stod(Attr(*reader, "width"));
    } else if (name == "pageSetUpPr") {
      // Both page branches append to the same string. The sheet format places pageSetUpPr ahead of
      // pageSetup, which gives texts such as "fitToPage=1 9 portrait 1x0", where 9 is the paper
      // size code of A4.
      out.page += "fitToPage=" + Attr(*reader, "fitToPage") + " ";
    } else if (name == "pageSetup") {
      out.page += Attr(*reader, "paperSize") + " " + Attr(*reader, "orientation") + " " +
                  Attr(*reader, "fitToWidth") + "x" + Attr(*reader, "fitToHeight");
    } else if (name == "f") {
      ++out.formulas;
    } else if (name == "mergeCell") {
      ++out.merges;
    }
  }
}

// Opens the same bytes twice: as a workbook for the cell values, and as a zip archive for the raw
// XML. It returns a value, so gtest's ASSERT macros cannot be used here; each EXPECT is followed
// by its own check before the result is used.
std::vector<WrittenSheet> ReadBack(const std::string& bytes) {
  std::vector<WrittenSheet> out;
  auto book = base::xlsx::Workbook::Open(bytes);
  EXPECT_TRUE(book) << book.error().Message();
  auto archive = base::zip::Archive::Open(bytes);
  EXPECT_TRUE(archive) << archive.error().Message();
  if (!book || !archive) return out;
  std::map<std::string, std::string> titles;  // by localSheetId
  if (const std::int64_t at = archive->Find("xl/workbook.xml"); at >= 0) {
    auto xml = archive->ReadEntry(static_cast<std::uint64_t>(at), 1 << 20);
    EXPECT_TRUE(xml);
    if (!xml) return out;
    auto reader = base::xml::Reader::Open(*xml, {});
    EXPECT_TRUE(reader);
    // Holds the localSheetId while the reader is inside a print-titles name, and is empty
    // elsewhere. The start tag sets it, text is collected under it, and the next end tag clears
    // it, so text of other defined names is not picked up.
    std::string sheet;
    while (reader) {
      auto more = reader->Next();
      if (!more || !*more) break;
      if (reader->event() == base::xml::Event::kStart && reader->local_name() == "definedName" &&
          Attr(*reader, "name") == "_xlnm.Print_Titles")
        sheet = Attr(*reader, "localSheetId");
      if (reader->event() == base::xml::Event::kText && !sheet.empty())
        titles[sheet] += reader->text();
      if (reader->event() == base::xml::Event::kEnd) sheet.clear();
    }
  }
  for (std::size_t i = 0; i < book->Sheets().size(); ++i) {
    // The reference stays valid for this pass only: the next emplace_back may move the vector's
    // elements.
    WrittenSheet& sheet = out.emplace_back();
    sheet.name = book->Sheets()[i].name;
    // localSheetId is the zero-based position of the sheet in the workbook, the same number as i.
    // A sheet without print titles gets "".
    sheet.print_titles = titles[std::to_string(i)];
    base::Error err = book->ReadRows(i, [&](base::xlsx::Row& row) {
      for (const base::xlsx::Cell& c : row.cells) {
        sheet.values[base::xlsx::CellName(c.column, row.number)] = c.value;
      }
      return base::Error();
    });
    EXPECT_FALSE(err) << err.Message();
    const std::int64_t entry = archive->Find(book->Sheets()[i].part);
    EXPECT_GE(entry, 0) << book->Sheets()[i].part;
    // The sheet stays in the result with its values, but without dimension, types, styles or
    // widths.
    if (entry < 0) continue;
    auto xml = archive->ReadEntry(static_cast<std::uint64_t>(entry), 64 << 20);
    EXPECT_TRUE(xml) << xml.error().Message();
    if (xml) ReadPart(*xml, sheet);
  }
  return out;
}

// The sheets of the workbook written from p; none when the writer fails.
std::vector<WrittenSheet> Written(const ExportProjection& p) {
  auto bytes = WritePCCESWorkbook(p);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  // An empty list on failure makes the callers' check for four sheets stop the test before they
  // index into it.
  return bytes ? ReadBack(*bytes) : std::vector<WrittenSheet>{};
}

// The totals agree with the parts: 1000 for the scaffolding line + 1234567890123456 - 150 + 3 =
// 1234567890124309. The huge line and the total both have sixteen digits, while the other amounts
// stay short, so one quote covers both ways of storing a number.
Quote DiscountedQuote() {
  Quote q;
  q.tree.push_back(Group("壹", "假設工程",
                         {testing::DiscountedScaffolding(),
                          {.number = "2", .name = "巨額", .budget_total = 1234567890123456}}));
  q.adjustments = {Adjustment("DISCOUNT", "議價折讓", -150),
                   Adjustment("LOCKED_TOTAL_HEADER", "", 3)};
  q.totals = {.NetTotal = 1234567890124309, .TaxTotal = 0, .GrossTotal = 1234567890124309};
  return q;
}

// Every projected cell lands at its place with its text (empty ones need not be stored), and
// nothing else does; each sheet's dimension is its full row count; no formula, no merge.
TEST(WritePCCESWorkbook, WritesTheProjectedSheetsAsTheyAre) {
  struct Case {
    std::string name;
    Quote quote;
    std::vector<std::string> dimensions;
  };
  // The dimensions can be counted by hand. The discounted summary has 6 title rows, the group, its
  // 2 lines, 2 adjustments and the total row, 12 in all; its detail sheet has 1 header row, the
  // group and 2 lines, 4 in all. The empty quote keeps the title rows and the total row, 7.
  const Case kCases[] = {
      {"empty quote", Quote{}, {"A1:I7", "A1:G1", "A1:O1", "A1:J1"}},
      {"linked analyses", LinkedQuote(), {"A1:I10", "A1:G4", "A1:O11", "A1:J3"}},
      {"discounted", DiscountedQuote(), {"A1:I12", "A1:G4", "A1:O1", "A1:J1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The projection's spans point into the quote, which lives in kCases for the whole test.
    // Writer and expectation both work from this one projection.
    const ExportProjection p = c.quote.Projection();
    const std::vector<WrittenSheet> written = Written(p);
    const std::vector<ProjectedSheet> projected = ProjectedSheets(p, 0);
    ASSERT_EQ(written.size(), 4u);
    for (std::size_t s = 0; s < written.size(); ++s) {
      SCOPED_TRACE(projected[s].Name);
      EXPECT_EQ(written[s].name, kPCCESSheetNames[s]);
      EXPECT_EQ(written[s].dimension, c.dimensions[s]);
      EXPECT_EQ(written[s].formulas, 0);
      EXPECT_EQ(written[s].merges, 0);
      std::map<std::string, std::string> want;
      for (std::size_t r = 0; r < projected[s].Rows.size(); ++r) {
        for (std::size_t col = 0; col < projected[s].Rows[r].size(); ++col) {
          const std::string& text = projected[s].Rows[r][col].text;
          // Empty texts are left out of want, so the map comparison below relies on the reader
          // leaving them out too. Row r counts from 0 here, the sheet from 1.
          if (!text.empty()) want[CellName(col, r + 1)] = text;
        }
      }
      EXPECT_EQ(written[s].values, want);
    }
  }
}

// Excel keeps 15 significant digits of a number, so a sixteen-digit amount stored as numeric would
// lose its last digit; stored as text it stays whole.
TEST(WritePCCESWorkbook, NumbersAreNumericUntilTheyHaveSixteenDigits) {
  // Named rather than temporary because the projection passed on the next line refers into it.
  const Quote q = DiscountedQuote();
  const std::vector<WrittenSheet> written = Written(q.Projection());
  ASSERT_EQ(written.size(), 4u);
  struct Case {
    std::size_t sheet;
    std::string cell, value;
    bool numeric;
  };
  // Sheet 0 is the summary and 1 the detail. The second adjustment was given an empty text, and
  // its kind's label then stands in both B11 and D11.
  const Case kCases[] = {
      {0, "C8", "1000", true},               // the line's budget total, not its final total
      {0, "C9", "1234567890123456", false},  // 16 digits
      {0, "C10", "-150", true},
      {0, "B11", "總額差額列示", false},
      {0, "D11", "總額差額列示", false},
      {0, "C12", "1234567890124309", false},
      {1, "D3", "12.5", true},
      {1, "F3", "1000", true},
      {1, "F4", "1234567890123456", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cell);
    const WrittenSheet& sheet = written[c.sheet];
    // Fatal, because the at() calls below would throw for a missing cell.
    ASSERT_TRUE(sheet.values.contains(c.cell));
    EXPECT_EQ(sheet.values.at(c.cell), c.value);
    // In the sheet XML a numeric cell either omits the type or says "n"; any other type counts as
    // not numeric.
    EXPECT_EQ(sheet.types.at(c.cell).empty() || sheet.types.at(c.cell) == "n", c.numeric)
        << sheet.types.at(c.cell);
  }
}

// Widths, print titles, paper and the wrapped style over every cell of the used rectangle.
TEST(WritePCCESWorkbook, LaysEachSheetOutForPrinting) {
  const Quote q = LinkedQuote();
  const std::vector<WrittenSheet> written = Written(q.Projection());
  ASSERT_EQ(written.size(), 4u);
  struct Case {
    std::vector<double> widths;  // from column A on
    std::string page, print_titles;
    int rows;
  };
  // Widths are listed per column, so the writer's ranges appear expanded: on the analysis sheet J
  // to K gives two 16s and L to O four 14s, fifteen columns in all.
  const Case kCases[] = {
      {{14, 36, 16, 24, 14, 24, 14, 14, 14}, "fitToPage=1 9 portrait 1x0", "'預算總表'!$1:$6", 10},
      {{14, 36, 12, 14, 16, 16, 20}, "fitToPage=1 9 landscape 1x0", "'預算詳細表'!$1:$1", 4},
      {{12, 28, 12, 16, 28, 12, 14, 16, 24, 16, 16, 14, 14, 14, 14},
       "fitToPage=1 9 landscape 1x0",
       "'預算單價分析表'!$1:$2",
       11},
      {{18, 28, 12, 16, 16, 16, 14, 14, 14, 14},
       "fitToPage=1 9 landscape 1x0",
       "'預算資源統計表'!$1:$1",
       3},
  };
  for (std::size_t s = 0; s < written.size(); ++s) {
    const WrittenSheet& sheet = written[s];
    const Case& c = kCases[s];
    SCOPED_TRACE(sheet.name);
    std::map<int, double> widths;
    for (std::size_t i = 0; i < c.widths.size(); ++i) widths[static_cast<int>(i) + 1] = c.widths[i];
    EXPECT_EQ(sheet.widths, widths);
    EXPECT_EQ(sheet.page, c.page);
    EXPECT_EQ(sheet.print_titles, c.print_titles);
    // Every cell of the rectangle is there (empty texts too), all with one wrapped style.
    EXPECT_EQ(sheet.styles.size(), c.widths.size() * static_cast<std::size_t>(c.rows));
    // The first cell's style serves as the reference for the others. An empty one would mean the
    // cell has no style attribute, so it is ruled out before the comparison.
    const std::string style = sheet.styles.empty() ? "" : sheet.styles.begin()->second;
    EXPECT_NE(style, "");
    for (const auto& [cell, s] : sheet.styles) EXPECT_EQ(s, style) << cell;
    // The count alone would also fit a rectangle of another shape; the far corner pins it down.
    // For the analysis sheet that is 15 × 11 = 165 cells ending at O11.
    EXPECT_TRUE(
        sheet.styles.contains(CellName(static_cast<std::int64_t>(c.widths.size()) - 1, c.rows)));
  }
}

TEST(WritePCCESWorkbook, RefusesAdjustmentKindsItCannotShow) {
  // An unlabelled kind, a known kind in lower case and an empty one: the match is exact and
  // case-sensitive.
  for (const std::string kind : {"ROW_PRICE_OVERRIDE", "discount", ""}) {
    SCOPED_TRACE(kind);
    Quote q;
    // The supported DISCOUNT comes first, so the refusal shows that the whole list is checked and
    // one unknown kind is enough.
    q.adjustments = {Adjustment("DISCOUNT", "", -1), Adjustment(kind, "", -2)};
    auto bytes = WritePCCESWorkbook(q.Projection());
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(base::Is(bytes.error(), ErrUnsupportedPCCESAdjustments));
    // The message equals the sentinel's own text, so wrapping the error with more words would fail
    // here even though base::Is still matched.
    EXPECT_EQ(bytes.error().Message(), "pcces export cannot represent quote-level adjustments");
  }
}

// The recogniser the export proves its files with finds nothing wrong in a plain quote whose
// analyses link to each other.
TEST(WritePCCESWorkbook, TheImportsRecogniserReadsItWithoutIssues) {
  const Quote q = LinkedQuote();
  auto bytes = WritePCCESWorkbook(q.Projection());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto preview = workbook::Inspect("budget.xlsx", *bytes);
  ASSERT_TRUE(preview) << preview.error().Message();
  ASSERT_TRUE(preview->issues.has_value());
  // ADD_FAILURE does not stop the test, so one run reports every issue.
  for (const workbook::Issue& i : *preview->issues) {
    ADD_FAILURE() << i.code << " " << i.sheet << " row " << i.row << ": " << i.message;
  }
  ASSERT_TRUE(preview->analysis_blocks.has_value());
  ASSERT_EQ(preview->analysis_blocks->size(), 2u);
  const workbook::AnalysisBlockPreview& first = preview->analysis_blocks->front();
  EXPECT_EQ(first.item_number.value, "壹.1");
  ASSERT_TRUE(first.components.has_value());
  ASSERT_EQ(first.components->size(), 2u);
  // The last component of the first block must resolve to the other analysis through the key
  // written in its remark. That key is an item number such as "壹.2", the same form as the first
  // block's own "壹.1".
  EXPECT_EQ(first.components->back().price_source, "LINKED_ANALYSIS");
  EXPECT_EQ(first.components->back().linked_analysis_number, "壹.2");
}

}  // namespace
}  // namespace publicworks::exports
