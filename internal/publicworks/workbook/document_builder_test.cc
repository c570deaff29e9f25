/*
 * Drives BuildVarnestraDocument through tables of inputs and checks the resulting JSON, node
 * mappings or refusal. Detail rows and selections go through Input, which adds a valid header and
 * numbering rule; OneLine and Analysed wrap it for a lone line and for a line priced by an
 * analysis. Results are read back with At, which parses the document and follows a slash-separated
 * path by way of Walk. Expected ids are recomputed with deterministicUUID, so they follow the
 * import id and source row. One test also hands the document to the calculation engine to show
 * that it accepts the zero totals and replaces them.
 */
#include "internal/publicworks/workbook/document_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/varnestras/calculation/document_calculation.h"

namespace publicworks::workbook {
namespace {

namespace numbering = varnestras::numbering;

// Has to be a well-formed uuid: a short text such as "i1" is refused with ErrInvalidImportID.
// Expected ids are derived from this same constant, so it can be exchanged for another uuid
// without touching them.
constexpr char kImport[] = "5b3f0d6e-8d1c-4a58-9a55-0f6c2b1e7a10";

// The defaults describe a row that is accepted as a line, so a test spells out just the cell it is
// about. The name must not be blank where the row is mapped as a group.
DetailRowPreview Detail(std::int64_t row, std::string name, std::string unit = "式",
                        std::string quantity = "1", std::string price = "100",
                        std::string code = "") {
  DetailRowPreview d;
  d.source_row = row;
  // Cells are pairs of reference and value. The item number's value is the source row as text, so
  // row 2 carries "2"; the expected NodeMapping and the flat analysis rows rely on that.
  d.item_number = {"A" + std::to_string(row), std::to_string(row)};
  d.description = {"B" + std::to_string(row), std::move(name)};
  d.unit = {"C" + std::to_string(row), std::move(unit)};
  d.quantity = {"D" + std::to_string(row), std::move(quantity)};
  d.unit_price = {"E" + std::to_string(row), std::move(price)};
  d.code_remark = {"G" + std::to_string(row), std::move(code)};
  return d;
}

// Two levels cover depths 0 and 1, the deepest tree these tests build successfully. Cutting the
// rule to one level makes a line at depth 1 fail with ErrInvalidNumberingRule.
numbering::Rule TwoLevels() {
  numbering::Rule rule;
  rule.Mode = "GENERATED";
  rule.Levels = {{"CHINESE_FINANCIAL", "", "", ".", {}}, {"ARABIC", "", "", ".", {}}};
  return rule;
}

// Rows and selections are passed separately and not matched here, so a test can hand in a mapping
// that is incomplete, duplicated or badly nested.
BuildDocumentInput Input(std::vector<DetailRowPreview> rows, std::vector<NodeSelection> sel) {
  BuildDocumentInput in;
  in.import_id = kImport;
  in.detail_rows = std::move(rows);
  in.selections = std::move(sel);
  in.item_numbering = TwoLevels();
  // Filled by position, and the members are strings throughout: a reordering of DocumentHeader
  // would still compile and put, say, the contact id where the customer id belongs.
  in.header = {"2026-12-16",
               "0a6c4c8e-55a2-4c5f-9f0e-2f4b9f3d1c11",
               "1b7d5d9f-66b3-4d60-8a1f-3a5c0a4e2d22",
               "臺北市政府工務局",
               "12345678",
               "2c8e6ea0-77c4-4e71-9b20-4b6d1b5f3e33",
               "道路改善工程",
               "TAX_EXCLUSIVE"};
  return in;
}

// The line sits at depth 0 without a group, so its fields are found under /nodes/0. Source row 5
// shows that row numbers need not start at 1.
BuildDocumentInput OneLine(std::string quantity, std::string price) {
  return Input({Detail(5, "瀝青混凝土鋪面", "M2", std::move(quantity), std::move(price))},
               {{5, "LINE", 0}});
}

// Follows a path from root and returns a pointer into that tree, so root must outlive the result.
// An empty path gives root itself; a missing key or an index past the end gives null. The path
// must begin with a slash, because the first character is skipped unread, and escape sequences are
// not handled.
const base::json::Value* Walk(const base::json::Value& root, const std::string& pointer) {
  const base::json::Value* at = &root;
  size_t pos = 0;
  while (at != nullptr && pos < pointer.size()) {
    // pos rests on the slash before the current token, so the search starts one further on. For
    // "/nodes/0" the first round has pos 0 and next 6, giving "nodes"; the second finds no further
    // slash and takes the rest, "0".
    const size_t next = pointer.find('/', pos + 1);
    const std::string token =
        pointer.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    if (at->is_array()) {
      // An array needs a numeric token; std::stoul throws on anything else, which would end the
      // test with an exception instead of a null result.
      const size_t i = std::stoul(token);
      at = i < at->elements().size() ? &at->elements()[i] : nullptr;
    } else {
      at = at->Find(token);
    }
    // After the last token pos is moved to the end of the path, which stops the loop; npos itself
    // must not be used in the pos + 1 above.
    pos = next == std::string::npos ? pointer.size() : next;
  }
  return at;
}

// The JSON text at pointer, or "<missing>".
std::string At(const std::string& json, const std::string& pointer) {
  // Strings come back with their JSON quotes and numbers without, so expected values must be
  // written as "\"100.0000\"" but "63".
  auto v = base::json::Parse(json);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile in
  // a function returning a string. The test therefore goes on, and the return below keeps the
  // empty result from being dereferenced.
  EXPECT_TRUE(v.has_value());
  if (!v) return "<unparsed>";
  const base::json::Value* at = Walk(*v, pointer);
  return at == nullptr ? "<missing>" : base::json::Write(*at);
}

// The original price is kept as given and the net price depends on the basis. Tax-inclusive prices
// are divided by 1.05: 105 gives 100.0000, and 100 gives 95.238..., rounded to 95.2381.
// Tax-exclusive prices pass unchanged. An empty price is accepted as zero.
TEST(BuildVarnestraDocument, LinePricesUnderEachBasis) {
  struct Case {
    std::string basis, price, original, net;
  };
  const Case kCases[] = {
      {"TAX_INCLUSIVE", "105", "\"105.0000\"", "\"100.0000\""},
      {"TAX_INCLUSIVE", "100", "\"100.0000\"", "\"95.2381\""},
      {"TAX_EXCLUSIVE", "100", "\"100.0000\"", "\"100.0000\""},
      {"TAX_EXCLUSIVE", "", "\"0.0000\"", "\"0.0000\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.basis + " " + c.price);
    BuildDocumentInput in = OneLine("2", c.price);
    in.header.price_presentation_basis = c.basis;
    auto built = BuildVarnestraDocument(in);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_EQ(At(built->document, "/nodes/0/basePriceSnapshot/originalUnitPrice"), c.original);
    EXPECT_EQ(At(built->document, "/nodes/0/basePriceSnapshot/normalizedNetUnitPrice"), c.net);
    EXPECT_EQ(At(built->document, "/nodes/0/basePriceSnapshot/originalTaxBasis"),
              "\"" + c.basis + "\"");
  }
}

// Quantities are plain unsigned decimals: leading zeros are dropped, but signs, exponents,
// grouping commas, surrounding spaces and a fifth decimal are refused, not repaired. An empty
// quantity is refused although an empty price counts as zero, whereas a price of blanks is refused
// as well.
TEST(BuildVarnestraDocument, QuantityAndPriceTexts) {
  struct Case {
    std::string quantity, price, want;  // want: the quantity, or "" for a refusal
  };
  const Case kCases[] = {
      {"007", "1", "\"7.0000\""},
      {"012.5", "1", "\"12.5000\""},
      {"1,000", "1", ""},
      {"12.34567", "1", ""},
      {"-1", "1", ""},
      {"", "1", ""},
      {" 1", "1", ""},
      {"1e2", "1", ""},
      {"1", "   ", ""},
      {"1", "-5", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("quantity '" + c.quantity + "' price '" + c.price + "'");
    auto built = BuildVarnestraDocument(OneLine(c.quantity, c.price));
    if (c.want.empty()) {
      ASSERT_FALSE(built.has_value());
      // base::Is looks through the wrapping, so the message may carry more detail than the
      // sentinel without breaking the check.
      EXPECT_TRUE(base::Is(built.error(), ErrInvalidDecimal4)) << built.error().Message();
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_EQ(At(built->document, "/nodes/0/quantity"), c.want);
  }
}

// Depths alone define the tree: a row's parent is the closest earlier row one level up. The first
// case is the accepted one, marked by an empty error, and shows that a line may follow a group at
// the top level. In the others the message text is pinned because it tells the user which source
// row to correct; for a childless group that is the group's own row.
TEST(BuildVarnestraDocument, MappingAndTreeRefusals) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> selections;  // type, depth per row 1..n
    base::Error want;
    std::string text;  // "" when only the sentinel is checked
  };
  const Case kCases[] = {
      {"group with lines, then a line",
       {{"GROUP", 0}, {"LINE", 1}, {"LINE", 1}, {"LINE", 0}},
       {},
       ""},
      {"depth skips",
       {{"GROUP", 0}, {"LINE", 2}},
       ErrInvalidTree,
       "detail row mapping does not form a valid varnestra tree: depth skips a parent at source "
       "row 2"},
      {"line under a line",
       {{"LINE", 0}, {"LINE", 1}},
       ErrInvalidTree,
       "detail row mapping does not form a valid varnestra tree: source row 2 has a non-group "
       "parent"},
      {"group last",
       {{"LINE", 0}, {"GROUP", 0}},
       ErrInvalidTree,
       "detail row mapping does not form a valid varnestra tree: group source row 2 has no "
       "children"},
      {"root depth",
       {{"LINE", 1}},
       ErrInvalidTree,
       "detail row mapping does not form a valid varnestra tree: root depth must be zero"},
      {"unknown type",
       {{"ITEM", 0}},
       ErrInvalidTree,
       "detail row mapping does not form a valid varnestra tree: source row 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<DetailRowPreview> rows;
    std::vector<NodeSelection> sel;
    for (size_t i = 0; i < c.selections.size(); ++i) {
      // Source rows count from 1, so "source row 2" in an expected message is the second selection
      // of the case.
      const auto row = static_cast<std::int64_t>(i + 1);
      rows.push_back(Detail(row, "項目" + std::to_string(row)));
      sel.push_back({row, c.selections[i].first, c.selections[i].second});
    }
    auto built = BuildVarnestraDocument(Input(rows, sel));
    if (!c.want) {
      ASSERT_TRUE(built.has_value()) << built.error().Message();
      // Row 3 is the group's second child, hence index 1. Row 4 returns to depth 0 and so becomes
      // the second top-level node.
      EXPECT_EQ(At(built->document, "/nodes/0/children/1/id"),
                "\"" + deterministicUUID(kImport, "source-row/3") + "\"");
      EXPECT_EQ(At(built->document, "/nodes/1/nodeType"), "\"LINE\"");
      // Mappings are a flat list in pre-order, groups included: four rows give four entries, and
      // index 1 is the group's first child, row 2.
      ASSERT_EQ(built->node_mappings.size(), 4u);
      EXPECT_EQ(built->node_mappings[1].source_row, 2);
      continue;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(base::Is(built.error(), c.want)) << built.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(built.error().Message(), c.text);
    }
  }
}

// Each case spoils one thing in an input that otherwise builds, so the sentinel can be put down to
// that change. Mapping and detail rows must match one to one: a selection without a row and a row
// without a selection are both incomplete, while a repeated row has its own error. The date is
// checked against the calendar, as 2026 has no 29 February.
TEST(BuildVarnestraDocument, InputRefusals) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; a change that needs
    // a captured value would require another type here.
    void (*change)(BuildDocumentInput&);
    base::Error want;
  };
  const Case kCases[] = {
      {"import id", [](BuildDocumentInput& in) { in.import_id = "i1"; }, ErrInvalidImportID},
      {"seven-digit tax id",
       [](BuildDocumentInput& in) { in.header.enterprise_tax_id = "1234567"; },
       ErrInvalidDocumentHeader},
      {"tax id with a letter",
       [](BuildDocumentInput& in) { in.header.enterprise_tax_id = "1234567A"; },
       ErrInvalidDocumentHeader},
      {"empty contact", [](BuildDocumentInput& in) { in.header.enterprise_contact_id = ""; },
       ErrInvalidDocumentHeader},
      {"no such day", [](BuildDocumentInput& in) { in.header.quote_date = "2026-02-29"; },
       ErrInvalidDocumentHeader},
      {"blank project name", [](BuildDocumentInput& in) { in.header.project_name = "  "; },
       ErrInvalidDocumentHeader},
      {"source preserved",
       [](BuildDocumentInput& in) { in.item_numbering.Mode = "SOURCE_PRESERVED"; },
       ErrInvalidNumberingRule},
      {"rule too shallow", [](BuildDocumentInput& in) { in.item_numbering.Levels.resize(1); },
       ErrInvalidNumberingRule},
      {"selection of no detail row",
       [](BuildDocumentInput& in) {
         // Both detail rows are still mapped here, so checking that each row has a selection is
         // not enough; the surplus selection has to be noticed too.
         in.selections.push_back({99, "LINE", 0});
       },
       ErrMappingIncomplete},
      {"row without selection", [](BuildDocumentInput& in) { in.selections.pop_back(); },
       ErrMappingIncomplete},
      {"duplicate selection",
       [](BuildDocumentInput& in) { in.selections.push_back(in.selections.front()); },
       ErrMappingDuplicateSourceRow},
      {"no detail rows",
       [](BuildDocumentInput& in) {
         // Both lists are emptied so that they agree with each other; a document without any row
         // is refused even though nothing is left unmapped.
         in.detail_rows.clear();
         in.selections.clear();
       },
       ErrMappingIncomplete},
      {"group without name",
       [](BuildDocumentInput& in) { in.detail_rows[0].description.value = " "; }, ErrInvalidTree},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildDocumentInput in =
        Input({Detail(1, "第一章"), Detail(2, "挖方")}, {{1, "GROUP", 0}, {2, "LINE", 1}});
    // Proves the unchanged input builds. Without this a fault in the shared input could make a
    // case pass for the wrong reason.
    ASSERT_TRUE(BuildVarnestraDocument(in).has_value());
    c.change(in);
    auto built = BuildVarnestraDocument(in);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(base::Is(built.error(), c.want)) << built.error().Message();
  }
}

// A resource needs a category, which the tests give as LABOR or MATERIAL. A linked component
// leaves it empty and instead sets source to LINKED_ANALYSIS and linked to the item number of
// another block.
AnalysisComponentPreview Component(std::int64_t row, std::string code, std::string quantity,
                                   std::string price, std::string kind, std::string category,
                                   std::string source = "DIRECT", std::string linked = "") {
  AnalysisComponentPreview c;
  c.source_row = row;
  c.name = {"B", "工料" + std::to_string(row)};
  c.unit = {"C", "工"};
  c.quantity = {"D", std::move(quantity)};
  c.unit_price = {"E", std::move(price)};
  // Left at "0" on purpose of the expected results: they come out as quantity times price, which
  // shows that the amount cell does not enter the calculated price.
  c.amount = {"F", "0"};
  c.code_remark = {"G", std::move(code)};
  c.row_kind = std::move(kind);
  c.category = std::move(category);
  c.price_source = std::move(source);
  c.linked_analysis_number = std::move(linked);
  return c;
}

// number is what linked components refer to, code is what detail lines refer to, and the two may
// differ. row feeds the analysis id through the fragment "analysis/<row>", so blocks in one input
// need different rows.
AnalysisBlockPreview Block(std::int64_t row, std::string number, std::string code,
                           std::string output, std::string adopted,
                           std::vector<AnalysisComponentPreview> components) {
  AnalysisBlockPreview b;
  b.source_row = row;
  b.item_number = {"A", std::move(number)};
  b.work_item = {"B", "分析" + std::to_string(row)};
  b.output_unit = {"C", "M3"};
  b.pricing_code = {"A", std::move(code)};
  b.output_quantity = {"D", std::move(output)};
  b.per_unit_price = {"E", std::move(adopted)};
  b.components = std::move(components);
  return b;
}

// A line that uses analysis P1 through its code, with a note after a full-width comma.
BuildDocumentInput Analysed(std::vector<AnalysisBlockPreview> blocks) {
  BuildDocumentInput in =
      Input({Detail(1, "第一章"), Detail(2, "混凝土", "M3", "3", "22", "P1，附註")},
            {{1, "GROUP", 0}, {2, "LINE", 1}});
  // Without blocks the line's code P1 points at nothing, which is accepted: the line is then built
  // with no analysis id.
  in.analysis_blocks = std::move(blocks);
  return in;
}

// The calculated price is the sum of quantity times price over the output quantity, at four
// decimals: 2 × 10.5 + 0.3333 × 3.3333 is 22.1110. That differs from the adopted 22, so a reason
// is written; 10 / 3 gives 3.3333, equal to the adopted price, so none is. A linked component
// takes its target's adopted price, not its own 999 or the target's calculated 80: 2 × 150 is 300.
// "1.0000000" is refused for its seven written decimals, though its value is 1.
TEST(BuildVarnestraDocument, UnitPriceAnalyses) {
  struct Case {
    std::string name;
    std::vector<AnalysisBlockPreview> blocks;
    std::string pointer, want;  // want "" for a refusal with ErrInvalidAnalysisBlocks
  };
  const Case kCases[] = {
      {"components over an output of one",
       {Block(10, "P1", "P1", "1", "22",
              {Component(11, "L001", "2", "10.5", "RESOURCE", "LABOR"),
               Component(12, "M001", "0.3333", "3.3333", "RESOURCE", "MATERIAL")})},
       "/unitPriceAnalyses/0/calculatedUnitPrice",
       "\"22.1110\""},
      {"adjustment reason",
       {Block(10, "P1", "P1", "1", "22",
              {Component(11, "L001", "2", "10.5", "RESOURCE", "LABOR"),
               Component(12, "M001", "0.3333", "3.3333", "RESOURCE", "MATERIAL")})},
       "/unitPriceAnalyses/0/adjustmentReason",
       "\"來源 PCCES 採用單價與工料試算結果不同。\""},
      {"no reason when equal",
       {Block(10, "P1", "P1", "3", "3.3333",
              {Component(11, "L001", "1", "10", "RESOURCE", "LABOR")})},
       "/unitPriceAnalyses/0/adjustmentReason",
       "<missing>"},
      {"exponent output",
       {Block(10, "P1", "P1", "1e2", "0", {})},
       "/unitPriceAnalyses/0/outputQuantity",
       "\"100.000000\""},
      {"empty analysis",
       {Block(10, "P1", "P1", "1", "0", {})},
       "/unitPriceAnalyses/0/calculatedUnitPrice",
       "\"0.0000\""},
      {"linked at the target's adopted price",
       {Block(10, "P1", "P1", "1", "300",
              {Component(11, "*P2", "2", "999", "WORK_ITEM", "", "LINKED_ANALYSIS", "P2")}),
        Block(20, "P2", "P2", "1", "150", {Component(21, "L001", "1", "80", "RESOURCE", "LABOR")})},
       "/unitPriceAnalyses/0/calculatedUnitPrice",
       "\"300.0000\""},
      {"linked row names the target id",
       {Block(10, "P1", "P1", "1", "300",
              {Component(11, "*P2", "2", "999", "WORK_ITEM", "", "LINKED_ANALYSIS", "P2")}),
        Block(20, "P2", "P2", "1", "150", {})},
       "/unitPriceAnalyses/0/rows/0/linkedAnalysisId",
       "\"" + deterministicUUID(kImport, "analysis/20") + "\""},
      {"line links through the pricing code",
       {Block(10, "P1", "P1", "1", "0", {})},
       "/nodes/0/children/0/unitPriceAnalysisId",
       "\"" + deterministicUUID(kImport, "analysis/10") + "\""},
      {"seven decimals", {Block(10, "P1", "P1", "1.0000000", "0", {})}, "", ""},
      {"zero output", {Block(10, "P1", "P1", "0", "0", {})}, "", ""},
      {"negative output", {Block(10, "P1", "P1", "-1", "0", {})}, "", ""},
      {"unreachable analysis",
       {Block(10, "P1", "P1", "1", "0", {}), Block(20, "P9", "P9", "1", "0", {})},
       "",
       ""},
      {"duplicate pricing code",
       {Block(10, "P1", "P1", "1", "0", {}), Block(20, "P2", "P1", "1", "0", {})},
       "",
       ""},
      {"resource without category",
       {Block(10, "P1", "P1", "1", "0", {Component(11, "L001", "1", "1", "RESOURCE", "")})},
       "",
       ""},
      {"unknown link",
       {Block(10, "P1", "P1", "1", "0",
              {Component(11, "*P7", "1", "1", "WORK_ITEM", "", "LINKED_ANALYSIS", "P7")})},
       "",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = BuildVarnestraDocument(Analysed(c.blocks));
    // An empty want marks a refusal, so a case that expects an absent key must say "<missing>"
    // instead.
    if (c.want.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_TRUE(base::Is(built.error(), ErrInvalidAnalysisBlocks)) << built.error().Message();
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_EQ(At(built->document, c.pointer), c.want);
  }
}

// Flat rows repeat the analysis header on each component row, and rows with the same header fold
// into one block, whose id comes from its first row, 30. No output quantity is given, so it is
// one, and the price is 1 × 10 + 1 × 10 + 0.2 × 10 = 22.
TEST(BuildVarnestraDocument, FlatRowsBecomeOneAnalysisPerItemNumber) {
  BuildDocumentInput in = Analysed({});
  // Uses an ASCII comma where Analysed has the full-width one; both must cut the code to P1 for
  // the line to find its analysis.
  in.detail_rows[1].code_remark.value = "P1,附註";
  const auto flat = [](std::int64_t row, std::string code, std::string quantity,
                       std::string per_unit = "22") {
    AnalysisRowPreview r;
    r.source_row = row;
    // Item number, work item and unit repeat those of detail row 2, the row whose remark supplies
    // the block's pricing code P1.
    r.item_number = {"A", "2"};
    r.work_item = {"B", "混凝土"};
    r.unit = {"C", "M3"};
    r.per_unit_price = {"D", std::move(per_unit)};
    // In this layout the cell holds the component's own code, such as L001, and not the code of
    // the analysis.
    r.pricing_code = {"E", std::move(code)};
    r.material_name = {"F", "工料"};
    r.quantity = {"G", std::move(quantity)};
    r.unit_price = {"H", "10"};
    r.amount = {"I", "10"};
    return r;
  };
  // Supplies the unit of a component, looked up by its code; the flat row's own unit, M3, belongs
  // to the analysis.
  const auto resource = [](std::string code, std::string unit) {
    ResourceRowPreview r;
    r.item_code = {"A", std::move(code)};
    r.unit = {"C", std::move(unit)};
    return r;
  };
  in.analysis_rows = {flat(30, "L001", "1"), flat(31, "M001", "1"), flat(32, "W001", "0.2")};
  in.resource_rows = {resource("L001", "工"), resource("M001", "M3"), resource("W001", "式")};
  auto built = BuildVarnestraDocument(in);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(At(built->document, "/unitPriceAnalyses/0/outputQuantity"), "\"1.000000\"");
  EXPECT_EQ(At(built->document, "/unitPriceAnalyses/0/rows/2/unit"), "\"式\"");
  // The flat rows set no category, so it has to be derived; W001 comes out as MISCELLANEOUS.
  EXPECT_EQ(At(built->document, "/unitPriceAnalyses/0/rows/2/category"), "\"MISCELLANEOUS\"");
  EXPECT_EQ(At(built->document, "/unitPriceAnalyses/0/calculatedUnitPrice"), "\"22.0000\"");
  EXPECT_EQ(At(built->document, "/nodes/0/children/0/unitPriceAnalysisId"),
            "\"" + deterministicUUID(kImport, "analysis/30") + "\"");

  struct Case {
    std::string name, text;
    void (*change)(BuildDocumentInput&);
  };
  // A resource code must be defined exactly once: a second M001 is refused even though its unit is
  // the same. The last case has an empty text, which is found in any message, so there the
  // sentinel alone is checked.
  const Case kCases[] = {
      {"conflicting header", "conflicts with repeated analysis header",
       [](BuildDocumentInput& in) { in.analysis_rows[2].per_unit_price.value = "23"; }},
      {"resource twice", "flat resource M001 unit is not uniquely defined",
       [](BuildDocumentInput& in) { in.resource_rows.push_back(in.resource_rows[1]); }},
      {"resource missing", "flat resource W001 unit is not uniquely defined",
       [](BuildDocumentInput& in) { in.resource_rows.pop_back(); }},
      {"blocks beside rows", "",
       [](BuildDocumentInput& in) { in.analysis_blocks.push_back(AnalysisBlockPreview{}); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so a change made by one case does not carry over into the next and each
    // starts from the input accepted above.
    BuildDocumentInput changed = in;
    c.change(changed);
    auto refused = BuildVarnestraDocument(changed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidAnalysisBlocks));
    EXPECT_NE(refused.error().Message().find(c.text), std::string::npos)
        << refused.error().Message();
  }
}

// Equal input must give an equal document, and another import id must give other ids for nodes,
// analyses and analysis rows alike. The tax-inclusive basis makes the engine work from the net
// price and not simply from 3 × 22.
TEST(BuildVarnestraDocument, DeterministicAndPricedByTheEngine) {
  BuildDocumentInput in =
      Analysed({Block(10, "P1", "P1", "1", "22",
                      {Component(11, "L001", "2", "10.5", "RESOURCE", "LABOR"),
                       Component(12, "M001", "0.3333", "3.3333", "RESOURCE", "MATERIAL")})});
  in.header.price_presentation_basis = "TAX_INCLUSIVE";
  auto first = BuildVarnestraDocument(in);
  auto second = BuildVarnestraDocument(in);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->document, second->document);
  EXPECT_EQ(first->node_mappings, second->node_mappings);
  // The mapping keeps the remark uncut, as does the item code in the document; the cut to P1
  // serves the lookup of the analysis. The outer parentheses are needed because the macro would
  // otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(first->node_mappings[1],
            (NodeMapping{2, deterministicUUID(kImport, "source-row/2"), "2", "P1，附註"}));
  EXPECT_EQ(At(first->document, "/nodes/0/children/0/item/code"), "\"P1，附註\"");

  BuildDocumentInput other = in;
  other.import_id = "7d1e2f3a-4b5c-4d6e-8f70-81a2b3c4d5e6";
  auto moved = BuildVarnestraDocument(other);
  ASSERT_TRUE(moved.has_value());
  for (const std::string pointer :
       {"/nodes/0/id", "/unitPriceAnalyses/0/id", "/unitPriceAnalyses/0/rows/0/id"}) {
    // A mistyped path fails here too, since both sides would then read "<missing>" and be equal.
    EXPECT_NE(At(first->document, pointer), At(moved->document, pointer)) << pointer;
  }

  // The builder writes totals as 0, so a net total of 63 can only come from the engine: 22 / 1.05
  // is 20.9524, three of them make 62.8572, and the total is rounded to a whole number.
  auto calculated = varnestras::calculation::Calculate(first->document);
  ASSERT_TRUE(calculated.has_value()) << calculated.error().Message();
  // A calculation can return a value and still report field errors, so both are checked before the
  // result is read. The first error is indexed only when the assertion fails, that is, when the
  // list is not empty.
  ASSERT_TRUE(calculated->FieldErrors.empty())
      << calculated->FieldErrors[0].Path << " " << calculated->FieldErrors[0].Code;
  // 3 × 22 tax-inclusive is 3 × 20.9524 net.
  EXPECT_EQ(At(calculated->Result.ResultDocument, "/totals/netTotal"), "63");
}

// Pins the order of the keys as well as their presence, because the document is promised byte for
// byte. With no blocks, neither "unitPriceAnalyses" on the root nor "unitPriceAnalysisId" on the
// line appears: they are left out, not written empty.
TEST(BuildVarnestraDocument, NodeKeys) {
  auto built = BuildVarnestraDocument(Analysed({}));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto root = base::json::Parse(built->document);
  ASSERT_TRUE(root.has_value());
  const auto keys = [&](const std::string& pointer) {
    std::string out;
    // The path must exist, as the result of Walk is dereferenced without a null check. Each key is
    // followed by a comma, so the expected texts end in one.
    for (const auto& m : Walk(*root, pointer)->members()) out += std::string(m.key) + ",";
    return out;
  };
  EXPECT_EQ(keys(""),
            "schemaVersion,calculationVersion,header,itemNumbering,nodes,discounts,"
            "manualAdjustment,tax,installments,installmentRemainderCarrierId,totals,");
  EXPECT_EQ(keys("/nodes/0"), "nodeType,id,name,children,");
  EXPECT_EQ(keys("/nodes/0/children/0"),
            "nodeType,id,item,unit,quantity,basePriceSnapshot,discountAllocations,"
            "manualAllocationAdjustment,priceLineTotal,finalLineTotal,");
  EXPECT_EQ(keys("/header"),
            "quoteDate,customer,pricePresentationBasis,projectName,enterpriseProjectId,");
}

}  // namespace
}  // namespace publicworks::workbook
