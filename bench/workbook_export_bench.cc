// Writing the exported workbooks of a 5,000-line quote (250 groups of 20 lines) with 1,000 unit
// price analyses of 6 components, through the export writers, beside libxlsxwriter writing
// exactly the same cells bare, in the same run:
//   - the general workbook (workbookexport::WriteGeneralWorkbook): the quote sheet and the
//     analysis sheet;
//   - the four-sheet budget workbook (publicworks::exports::WritePCCESWorkbook): summary,
//     detail, analysis blocks and resource statistics, every row as wide as its sheet.
// libxlsxwriter is fed what our file holds, read back before the clock starts: every cell with
// its value as a number or a text and its style (the wrapped format on the wrapped range, blanks
// included), and each sheet's column widths, row heights, merges, print titles and A4 page
// setup; its own file
// is read back too and must hold the same values (numbers compared as doubles). Each side
// is timed from the projection (ours) or the read-back cells (libxlsxwriter) to the finished file
// (ours in memory, libxlsxwriter's in a file under /dev/shm when there is one). After the table:
// ours as a multiple of libxlsxwriter (aim within 1.5x).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/fsutil/files.h"
#include "base/timeutil/taipei.h"
#include "base/timeutil/time.h"
#include "base/timeutil/zone.h"
#include "base/xlsx/workbook.h"
#include "base/xml/reader.h"
#include "base/zip/zip.h"
#include "bench/ratios.h"
#include "internal/publicworks/export/export.h"
#include "internal/workbookexport/workbookexport.h"

namespace {

using base::decimal::Decimal;
using workbookexport::ProjectionLine;
using workbookexport::ProjectionNode;
using workbookexport::ProjectionUnitPriceAnalysis;
using workbookexport::ProjectionUnitPriceAnalysisRow;
using workbookexport::VarnestraExportProjection;

constexpr int kGroups = 250;
constexpr int kLinesPerGroup = 20;
// 250 groups of 20 lines make 5,000 lines, and Quote finds a line's analysis as i / 5. A change to
// any of these counts must keep that index below kAnalyses.
constexpr int kAnalyses = 1000;  // one for every five lines
constexpr int kComponents = 6;
constexpr int kResources = 2000;  // the components draw on these, so statistics merge rows

// Ends the process with status 1. Because it does not return, callers can use a result right after
// the check that calls it.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "workbook_export_bench: %s\n", what.c_str());
  std::exit(1);
}

// Quote gets the number back by cutting off the first nine characters, so the prefix must keep
// that length.
std::string AnalysisId(int a) { return "analysis-" + std::to_string(a); }

// Everything follows from the number a, so each run builds the same analysis. For a = 1 and k = 0,
// r is 6 * 7 % 2000 = 42, which gives code M100042 and category EQUIPMENT (42 % 4 = 2).
ProjectionUnitPriceAnalysis Analysis(int a) {
  static constexpr const char* kCategories[] = {"LABOR", "MATERIAL", "EQUIPMENT", "MISCELLANEOUS"};
  ProjectionUnitPriceAnalysis analysis;
  analysis.ID = AnalysisId(a);
  analysis.AnalysisNo = "A" + std::to_string(10000 + a);
  analysis.Name = "單價分析 " + std::to_string(a);
  analysis.OutputUnit = "m3";
  analysis.OutputQuantity = Decimal(1, 0);
  Decimal total;
  for (int k = 0; k < kComponents; ++k) {
    // The factor 7 shares no divisor with 2,000, so the 6,000 component rows hit each resource
    // exactly three times, spread over different analyses.
    const int r = (a * kComponents + k) * 7 % kResources;
    ProjectionUnitPriceAnalysisRow row;
    row.ID = analysis.ID + "-row-" + std::to_string(k);
    row.RowKind = "RESOURCE";
    row.Category = kCategories[r % 4];
    row.Name = "資源 " + std::to_string(r);
    row.Code = "M" + std::to_string(100000 + r);
    row.Unit = "kg";
    // The remainder runs from 0 to 8,999, so the scaled number stays between 1,000 and 9,999 and
    // is never zero.
    row.Quantity = Decimal(1000 + (a * 31 + k) % 9000, -3);
    row.PriceSource = "DIRECT";
    // Price, name, code, unit and category depend on r alone, so a resource looks the same in each
    // analysis that uses it and its rows can be merged in the statistics.
    row.UnitPrice = Decimal(2500 + r * 3, -1);
    row.Amount = row.Quantity * row.UnitPrice;
    row.Note = k == 0 ? "含損耗" : "";
    total = total + row.Amount;
    analysis.Rows.push_back(std::move(row));
  }
  // The output quantity is 1, so the total is also the unit price. The adopted price is rounded to
  // two places, and this rounded value is what the quote lines multiply by.
  analysis.WorkItemTotal = total;
  analysis.CalculatedUnitPrice = total;
  analysis.AdoptedUnitPrice = total.Round(2);
  analysis.CategoryTotals.Material = total;
  return analysis;
}

// Builds the quote in the order its parts depend on one another: analyses, then the lines that
// point to them, then the source item of each analysis, then the statistics over both, and the
// totals at the end.
VarnestraExportProjection Quote() {
  VarnestraExportProjection p;
  p.Source.QuoteID = "0b7c2f4e-5f61-4f0a-9d3c-6a1e2b3c4d5e";
  p.Source.State = "DRAFT";
  p.Source.Revision = 12;
  // A fixed moment instead of the clock keeps the workbook's content equal between runs. It is
  // 14:05:09 on 1 March 2025 in Taipei, the same day as the quote date.
  p.Source.GeneratedAt = base::Time::FromUnixSeconds(1740809109);
  p.Source.GeneratedZone = base::timeutil::Taipei();
  p.Header.QuoteDate = "2025-03-01";
  p.Header.PricePresentationBasis = "TAX_EXCLUSIVE";
  p.Header.ProjectName = "台九線橋梁耐震補強工程";
  p.Header.Customer.Name = "交通部公路局";
  p.ManualAdjustment.Mode = "NONE";
  for (int a = 0; a < kAnalyses; ++a) p.UnitPriceAnalyses.push_back(Analysis(a));
  std::int64_t net = 0;
  for (int g = 0; g < kGroups; ++g) {
    ProjectionNode group;
    group.ID = "group-" + std::to_string(g + 1);
    group.NodeType = "GROUP";
    group.Name = "第" + std::to_string(g + 1) + "章 結構工程";
    group.ItemNumber = group.FullItemNumber = std::to_string(g + 1);
    for (int l = 0; l < kLinesPerGroup; ++l) {
      // Numbers the lines through all groups. The first line of the second group has i = 20 and so
      // uses analysis 4, as do the four lines after it.
      const int i = g * kLinesPerGroup + l;
      const ProjectionUnitPriceAnalysis& analysis = p.UnitPriceAnalyses[i / 5];
      // The flat list and the tree node share this one object, so both views of the quote show the
      // same line.
      auto line = std::make_shared<ProjectionLine>();
      line->ItemNumber = std::to_string(l + 1);
      // The third line of the second group becomes 2.3, with the id line-2.3.
      line->FullItemNumber = group.FullItemNumber + "." + line->ItemNumber;
      line->ID = "line-" + line->FullItemNumber;
      line->Code = "0321" + std::to_string(100000 + i);
      line->Name = "鋼筋混凝土構造物 第" + std::to_string(i + 1) + "項";
      line->Particulars = "fc'=280kgf/cm2";
      line->Unit = "m3";
      // The product reaches at most 4999 * 7919 = 39,587,081, which fits an int. The scaled number
      // lies between 1,000 and 900,999.
      line->Quantity = Decimal(1000 + (i * 7919) % 900000, -3);
      line->AdoptedUnitPrice = analysis.AdoptedUnitPrice;
      // Line totals are whole numbers, and net adds up these same integers, so the quote's net
      // total equals the sum of its lines exactly.
      auto total = (line->Quantity * line->AdoptedUnitPrice).ToInt64();
      if (!total) Die("line total out of range");
      line->PriceLineTotal = line->FinalLineTotal = line->BudgetLineTotal = *total;
      line->UnitPriceAnalysisID = analysis.ID;
      net += *total;
      ProjectionNode node;
      node.ID = line->ID;
      node.NodeType = "LINE";
      node.Name = line->Name;
      node.Note = i % 3 == 0 ? "含運費" : "";
      node.Depth = 1;
      node.ItemNumber = line->ItemNumber;
      node.FullItemNumber = line->FullItemNumber;
      node.Line = line;
      p.Lines.push_back(line);
      group.Children.push_back(std::move(node));
    }
    p.Tree.push_back(std::move(group));
  }
  // The first line that uses an analysis names it in the budget's block heads.
  for (const auto& line : p.Lines) {
    auto& analysis = p.UnitPriceAnalyses[std::stoi(line->UnitPriceAnalysisID.substr(9))];
    if (!analysis.SourceItemNumber.empty()) continue;
    analysis.SourceItemNumber = line->FullItemNumber;
    analysis.SourceItemName = line->Name;
    analysis.SourceItemUnit = line->Unit;
    analysis.SourceItemQuantity = line->Quantity;
  }
  // Has to wait until the lines and the analyses are complete, since it counts resources through
  // both.
  auto statistics = workbookexport::BuildResourceStatistics(p.Lines, p.UnitPriceAnalyses);
  if (!statistics) Die("resource statistics: " + statistics.error().Message());
  p.ResourceStatistics = std::move(statistics->Rows);
  // Tax is one twentieth in integer division, which drops the fraction: a net of 1,019 gives 50 of
  // tax and 1,069 gross.
  p.Totals = {.NetTotal = net, .TaxTotal = net / 20, .GrossTotal = net + net / 20};
  return p;
}

// Built at the first call and kept until exit, so both writers export the same quote and its
// construction stays out of their times once it has been called.
const VarnestraExportProjection& Projection() {
  static const VarnestraExportProjection p = Quote();
  return p;
}

const publicworks::exports::ExportProjection& BudgetProjection() {
  // The snapshot is static as well, so anything the projection may still refer to in it lives as
  // long as the projection.
  static const publicworks::exports::PCCESProjectSnapshot snapshot{
      .VarnestraFormat = "PCCES",
      .Enabled = true,
      .Extension = {.EngineeringNumber = "E-2025-0012",
                    .AccountingSubject = "公共工程",
                    .Location = "花蓮縣",
                    .AuthorityName = "交通部公路局"}};
  static const publicworks::exports::ExportProjection p =
      publicworks::exports::NewExportProjection(snapshot, Projection());
  return p;
}

// This wrapper and WriteBudget give the two exporters one signature, so RunOurs and CheckSameCells
// can take either as a function pointer.
base::Result<std::string> WriteGeneral() {
  return workbookexport::WriteGeneralWorkbook(Projection());
}
base::Result<std::string> WriteBudget() {
  return publicworks::exports::WritePCCESWorkbook(BudgetProjection());
}

// What libxlsxwriter is given: one of our files as it stands.
struct PeerCell {
  // Row and column count from 0, as libxlsxwriter expects. A number is parsed beforehand, so its
  // conversion from text does not fall into the peer's time.
  lxw_row_t row;
  lxw_col_t column;
  bool text = false, blank = false, styled = false;
  std::string value = {};
  double number = 0;
};

// Cells, widths and heights count from 0, but merges and print titles keep the file's counting
// from 1; WritePeer subtracts 1 from those two as it writes.
struct PeerSheet {
  std::string name;
  std::vector<PeerCell> cells = {};
  struct Width {
    lxw_col_t first, last;
    double width;
  };
  std::vector<Width> widths = {};
  std::vector<std::pair<lxw_row_t, double>> heights = {};
  std::vector<std::pair<base::xlsx::CellPosition, base::xlsx::CellPosition>> merges = {};
  std::optional<std::pair<int, int>> titles = {};
  bool page = false, landscape = false;
  int fit_width = 0, fit_height = 0;
};

using PeerBook = std::vector<PeerSheet>;

// Reads the leading digits and stops at the first other character; with no digits it gives 0.
// Absent attributes and the row ranges of print titles both rely on this.
int Int(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string PartOf(const base::zip::Archive& archive, std::string_view name) {
  const std::int64_t index = archive.Find(name);
  if (index < 0) Die("no part " + std::string(name));
  // The size limit is lifted because the archive is one that our own writer has just made.
  auto part = archive.ReadEntry(static_cast<std::uint64_t>(index), SIZE_MAX);
  if (!part) Die(part.error().Message());
  return *part;
}

// Calls on for each event of an XML part.
template <typename On>
void Walk(const std::string& xml, On on) {
  // A sheet has an element for each cell and value, so the element limit is set out of the way.
  auto reader = base::xml::Reader::Open(xml, {.max_depth = 64, .max_elements = INT64_MAX});
  if (!reader) Die(reader.error().Message());
  for (;;) {
    auto more = reader->Next();
    if (!more) Die(more.error().Message());
    if (!*more) return;
    on(*reader);
  }
}

base::xlsx::CellPosition Position(std::string_view name) {
  auto position = base::xlsx::ParseCellName(name);
  if (!position) Die("bad cell " + std::string(name));
  return *position;
}

// Cell types, styles and layout from the parts; texts (shared strings, decoded) from our reader.
PeerBook ReadBack(const std::string& bytes) {
  // The same bytes are opened twice: the workbook reader gives decoded values, while the archive
  // gives the raw XML with the styles and layout.
  auto workbook = base::xlsx::Workbook::Open(bytes);
  auto archive = base::zip::Archive::Open(bytes);
  if (!workbook || !archive) Die("cannot open our own workbook");
  PeerBook book;
  // The sheets are entered in workbook order, so one index serves the reader, the localSheetId and
  // this list. The list does not grow after this loop, which keeps the pointer to a titled sheet
  // valid.
  for (const base::xlsx::SheetInfo& info : workbook->Sheets()) book.push_back({.name = info.name});
  // Print titles: "'name'!$first:$last" under the sheet's localSheetId.
  PeerSheet* titled = nullptr;
  Walk(PartOf(*archive, "xl/workbook.xml"), [&](const base::xml::Reader& r) {
    if (r.event() == base::xml::Event::kStart && r.local_name() == "definedName") {
      titled = &book.at(Int(base::xml::FindAttribute(r, "localSheetId").value_or("")));
    } else if (r.event() == base::xml::Event::kEnd) {
      // Closing an element ends the claim on text, so text outside a definedName is not taken for
      // print titles.
      titled = nullptr;
    } else if (r.event() == base::xml::Event::kText && titled != nullptr) {
      const std::string_view text = r.text();
      // For 'Quote'!$1:$3 the first cut leaves 1:$3, which reads as 1, and the second leaves 3.
      titled->titles = {Int(text.substr(text.rfind("!$") + 2)),
                        Int(text.substr(text.rfind(":$") + 2))};
    }
  });
  for (std::size_t i = 0; i < book.size(); ++i) {
    PeerSheet& sheet = book[i];
    // Keyed by row and column counted from 1, as the cell names in the XML are, so the walk below
    // can look up each cell's value.
    std::map<std::pair<int, int>, std::string> values;
    base::Error err = workbook->ReadRows(i, [&](base::xlsx::Row& row) {
      for (base::xlsx::Cell& c : row.cells) values[{row.number, c.column}] = std::move(c.value);
      return base::Error();
    });
    if (err) Die(err.Message());
    Walk(PartOf(*archive, workbook->Sheets()[i].part), [&](const base::xml::Reader& r) {
      if (r.event() != base::xml::Event::kStart) return;
      const std::string_view name = r.local_name();
      auto attribute = [&](std::string_view a) {
        return base::xml::FindAttribute(r, a).value_or("");
      };
      if (name == "c") {
        const base::xlsx::CellPosition at = Position(attribute("r"));
        PeerCell cell{.row = static_cast<lxw_row_t>(at.row - 1),
                      .column = static_cast<lxw_col_t>(at.column - 1)};
        // Any style counts as styled, whatever its number; WritePeer has one format for all of
        // them.
        cell.styled = !attribute("s").empty();
        // The type s marks a shared string. A filled cell of any other type is treated as a
        // number.
        cell.text = attribute("t") == "s";
        auto value = values.find({at.row, at.column});
        // A cell that stands in the XML but has no value from the reader is there for its style
        // alone, and is kept as a blank so that the peer writes it too.
        cell.blank = value == values.end();
        if (!cell.blank) cell.value = value->second;
        if (!cell.blank && !cell.text) cell.number = std::strtod(cell.value.c_str(), nullptr);
        sheet.cells.push_back(std::move(cell));
      } else if (name == "row" && !attribute("ht").empty()) {
        // Rows without an explicit height are passed over and keep the default.
        sheet.heights.emplace_back(static_cast<lxw_row_t>(Int(attribute("r")) - 1),
                                   std::strtod(std::string(attribute("ht")).c_str(), nullptr));
      } else if (name == "col") {
        sheet.widths.push_back({static_cast<lxw_col_t>(Int(attribute("min")) - 1),
                                static_cast<lxw_col_t>(Int(attribute("max")) - 1),
                                std::strtod(std::string(attribute("width")).c_str(), nullptr)});
      } else if (name == "mergeCell") {
        const std::string_view ref = attribute("ref");
        const std::size_t colon = ref.find(':');
        sheet.merges.emplace_back(Position(ref.substr(0, colon)), Position(ref.substr(colon + 1)));
      } else if (name == "pageSetup") {
        // An absent fit attribute reads as 0.
        sheet.page = true;
        sheet.landscape = attribute("orientation") == "landscape";
        sheet.fit_width = Int(attribute("fitToWidth"));
        sheet.fit_height = Int(attribute("fitToHeight"));
      }
    });
  }
  return book;
}

// The process id keeps two runs apart. Within one run the path stays the same, so each write
// replaces the file before it.
std::string PeerPath() {
  const std::string folder = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  return folder + "/varnestra-workbook-export-bench-" + std::to_string(getpid()) + ".xlsx";
}

// Writes one sheet per entry and returns false as soon as libxlsxwriter gives no workbook or
// sheet. The file is put together in workbook_close, which also frees the workbook, so that call
// belongs to the measured time.
bool WritePeer(const PeerBook& book, const std::string& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  if (wb == nullptr) return false;
  lxw_format* wrapped = workbook_add_format(wb);
  format_set_text_wrap(wrapped);
  format_set_align(wrapped, LXW_ALIGN_VERTICAL_TOP);
  for (const PeerSheet& sheet : book) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
    if (ws == nullptr) return false;
    for (const PeerCell& c : sheet.cells) {
      lxw_format* format = c.styled ? wrapped : nullptr;
      // libxlsxwriter ignores a blank without a format, so in effect the styled blanks are the
      // ones written.
      if (c.blank) {
        worksheet_write_blank(ws, c.row, c.column, format);
      } else if (c.text) {
        worksheet_write_string(ws, c.row, c.column, c.value.c_str(), format);
      } else {
        worksheet_write_number(ws, c.row, c.column, c.number, format);
      }
    }
    for (const PeerSheet::Width& w : sheet.widths)
      worksheet_set_column(ws, w.first, w.last, w.width, nullptr);
    for (const auto& [row, height] : sheet.heights) worksheet_set_row(ws, row, height, nullptr);
    // Positions are turned from counting from 1 to counting from 0. With neither text nor format
    // given, the merge leaves the cells written above as they are.
    for (const auto& [first, last] : sheet.merges)
      worksheet_merge_range(ws, first.row - 1, first.column - 1, last.row - 1, last.column - 1,
                            nullptr, nullptr);
    if (sheet.titles)
      worksheet_repeat_rows(ws, static_cast<lxw_row_t>(sheet.titles->first - 1),
                            static_cast<lxw_row_t>(sheet.titles->second - 1));
    if (sheet.page) {
      // Paper type 9 is A4.
      worksheet_set_paper(ws, 9);
      if (sheet.landscape) {
        worksheet_set_landscape(ws);
      } else {
        worksheet_set_portrait(ws);
      }
      // A fit of 0 in one direction means as many pages as needed.
      worksheet_fit_to_pages(ws, static_cast<uint16_t>(sheet.fit_width),
                             static_cast<uint16_t>(sheet.fit_height));
    }
  }
  return workbook_close(wb) == LXW_NO_ERROR;
}

// The file is written and read back once, at the first call, and the result is reused for the
// check and for each run.
const PeerBook& GeneralPeer() {
  static const PeerBook book = [] {
    auto bytes = WriteGeneral();
    if (!bytes) Die("general workbook: " + bytes.error().Message());
    return ReadBack(*bytes);
  }();
  return book;
}
const PeerBook& BudgetPeer() {
  static const PeerBook book = [] {
    auto bytes = WriteBudget();
    if (!bytes) Die("budget workbook: " + bytes.error().Message());
    return ReadBack(*bytes);
  }();
  return book;
}

// Times the writer alone. The peer book is here for its cell count, so both sides of a comparison
// report the same number of cells; the file size is that of the last iteration.
void RunOurs(benchmark::State& state, base::Result<std::string> (*write)(), const PeerBook& peer) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = write();
    if (!file) {
      state.SkipWithError(file.error().Message().c_str());
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file);
  }
  std::size_t cells = 0;
  for (const PeerSheet& sheet : peer) cells += sheet.cells.size();
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024;
}

void RunPeer(benchmark::State& state, const PeerBook& book) {
  const std::string path = PeerPath();
  for (auto _ : state) {
    if (!WritePeer(book, path)) {
      state.SkipWithError("libxlsxwriter failed");
      return;
    }
  }
  // The size is read after the loop, from the last file written, which is then removed. The
  // error_code overloads keep a file system failure from throwing.
  std::size_t cells = 0;
  for (const PeerSheet& sheet : book) cells += sheet.cells.size();
  std::error_code ec;
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["file_KiB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1024;
  std::filesystem::remove(path, ec);
}

// These four names are the ones main passes to Seconds, so they have to change together.
// GeneralPeer and BudgetPeer are evaluated before the timed loop starts.
void BM_GeneralOurs(benchmark::State& state) { RunOurs(state, WriteGeneral, GeneralPeer()); }
void BM_GeneralLibxlsxwriter(benchmark::State& state) { RunPeer(state, GeneralPeer()); }
void BM_BudgetOurs(benchmark::State& state) { RunOurs(state, WriteBudget, BudgetPeer()); }
void BM_BudgetLibxlsxwriter(benchmark::State& state) { RunPeer(state, BudgetPeer()); }
BENCHMARK(BM_GeneralOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneralLibxlsxwriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BudgetOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BudgetLibxlsxwriter)->Unit(benchmark::kMillisecond);

}  // namespace

// Every sheet's cells as read back: texts as they are, numbers as the doubles they stand for
// (libxlsxwriter writes a double's digits, not ours).
std::vector<std::map<std::pair<int, int>, std::string>> CellsOf(const std::string& bytes) {
  auto workbook = base::xlsx::Workbook::Open(bytes);
  if (!workbook) Die(workbook.error().Message());
  // One map per sheet, ordered by row and then column, so a comparison that walks it reports the
  // topmost difference first.
  std::vector<std::map<std::pair<int, int>, std::string>> sheets(workbook->Sheets().size());
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    base::Error err = workbook->ReadRows(i, [&](base::xlsx::Row& row) {
      for (base::xlsx::Cell& c : row.cells) sheets[i][{row.number, c.column}] = std::move(c.value);
      return base::Error();
    });
    if (err) Die(err.Message());
  }
  return sheets;
}

// Accepts a text if strtod uses all of it: 3.50 gives 3.5, while 12kg and an empty text give
// nothing.
std::optional<double> NumberOf(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Equal texts match at once. Otherwise both must read as numbers and give exactly the same double,
// so 270.50 matches 270.5 without any tolerance.
bool SameValue(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  const auto a = NumberOf(ours), b = NumberOf(theirs);
  return a && b && *a == *b;
}

// Dies unless libxlsxwriter's file holds the same cells as ours.
void CheckSameCells(const char* what, base::Result<std::string> (*write)(), const PeerBook& peer) {
  // Writes our file afresh and compares it with one made from the earlier read-back, so the writer
  // must give the same cells each time.
  auto ours = write();
  if (!ours) Die(ours.error().Message());
  const std::string path = PeerPath();
  if (!WritePeer(peer, path)) Die("libxlsxwriter failed");
  auto theirs = base::fsutil::ReadFileCapped(path, std::size_t{1} << 30);
  std::error_code ec;
  // Removing the file before looking at the result of the read leaves nothing behind when that
  // read failed.
  std::filesystem::remove(path, ec);
  if (!theirs) Die(theirs.error().Message());
  const auto a = CellsOf(*ours), b = CellsOf(*theirs);
  std::size_t cells = 0;
  // Equal counts together with a match for each of our cells mean that the peer's sheet holds no
  // extra cell.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i >= b.size() || a[i].size() != b[i].size())
      Die(std::string(what) + ": cell counts differ");
    for (const auto& [at, value] : a[i]) {
      const auto other = b[i].find(at);
      // The key holds the row first, while CellName takes the column first, hence the swapped
      // arguments.
      if (other == b[i].end() || !SameValue(value, other->second))
        Die(std::string(what) + ": cells differ at " + base::xlsx::CellName(at.second, at.first));
    }
    cells += a[i].size();
  }
  std::printf("%s: libxlsxwriter's file holds the same %zu non-empty cells\n", what, cells);
}

int main(int argc, char** argv) {
  // The projection and libxlsxwriter's cells are ready before any clock starts.
  CheckSameCells("general workbook", WriteGeneral, GeneralPeer());
  CheckSameCells("budget workbook", WriteBudget, BudgetPeer());
  bench::RatioReporter reporter;
  // Runs after both checks have passed, so no ratio is printed for files that hold different
  // cells.
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("general workbook: ours / libxlsxwriter",
                                    reporter.Seconds("BM_GeneralOurs"),
                                    reporter.Seconds("BM_GeneralLibxlsxwriter"), 1.5);
  bench::RatioReporter::PrintAtMost("budget workbook: ours / libxlsxwriter",
                                    reporter.Seconds("BM_BudgetOurs"),
                                    reporter.Seconds("BM_BudgetLibxlsxwriter"), 1.5);
  return 0;
}
