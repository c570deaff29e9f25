/*
 * Checks the JSON form of print specs in three ways: the exact text written for one document, a
 * write and read of each built-in preset that must give an equal spec, and a table of texts that
 * must be accepted or refused. Read chains the parser and FromJson, so the tests can start from
 * text. The table looks at acceptance alone, and a last read checks what nulls turn into.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/printdesign/design.h"
#include "internal/printdesign/design_testing.h"
#include "internal/printdesign/presets.h"

namespace printdesign {
namespace {

base::Error Read(std::string_view text, PrintSpec& out) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  // A syntax error and a decoding error come back the same way, so a case expected to fail must be
  // valid JSON to test the decoder.
  if (!v) return v.error();
  return FromJson(*v, "", out);
}

// Members in declaration order, empty optional members left out, style entries sorted.
TEST(PrintSpecJsonTest, WrittenForm) {
  PrintSpec spec = MinimalSpec();
  spec.typography.line_height = "1.5";
  spec.layout.arrangement = "sidebar-left";
  spec.layout.sidebar_blocks = {"footer"};
  spec.layout.sidebar_style = {{"padding", "6mm"}, {"color", "#fff"}};
  spec.sections[0].title = "報價 <資訊>";
  // Only the middle element has a style, which shows that an empty one leaves no style member
  // behind.
  spec.sections[2].columns[0].blocks[0].elements = {
      {"totals.net", {}}, {"totals.tax", {{"text-align", "right"}}}, {"totals.gross", {}}};
  // Keeps the first two of the six columns, which shortens the expected text.
  spec.line_table.columns.resize(2);
  // border-top is listed ahead of border here, yet the output has them the other way round.
  spec.line_table.style = {{"border-top", "1px solid #000"}, {"border", "none"}};
  EXPECT_EQ(
      base::json::Write(ToJson(spec)),
      R"({"specVersion":"varnestra-print-spec-v2","page":{"marginMm":"12mm"},)"
      R"("typography":{"lineHeight":"1.5"},)"
      R"("layout":{"arrangement":"sidebar-left","sidebarBlocks":["footer"],)"
      R"("sidebarStyle":{"color":"#fff","padding":"6mm"}},)"
      R"("sections":[{"title":"報價 \u003c資訊\u003e","columns":[{"blocks":[)"
      R"({"blockId":"document_identity","render":"heading"}]}]},)"
      R"({"columns":[{"blocks":[{"blockId":"seller_identity","render":"stack"},)"
      R"({"blockId":"customer_project","render":"stack"}]}]},)"
      R"({"columns":[{"blocks":[{"blockId":"totals","render":"stack","elements":[)"
      R"({"elementId":"totals.net"},{"elementId":"totals.tax","style":{"text-align":"right"}},)"
      R"({"elementId":"totals.gross"}]}]}]}],)"
      R"("lineTable":{"columns":[{"elementId":"line.sequence"},{"elementId":"line.name"}],)"
      R"("style":{"border":"none","border-top":"1px solid #000"}}})");
}

TEST(PrintSpecJsonTest, PresetsReadBackAsWritten) {
  base::Result<builtInDefaultRegistry> registry = LoadBuiltInDefaults();
  ASSERT_TRUE(registry) << registry.error().Message();
  for (const auto& [key, entry] : registry->entries()) {
    SCOPED_TRACE(key);
    PrintSpec back;
    ASSERT_FALSE(Read(base::json::Write(ToJson(entry.spec)), back));
    // Compares whole structs through the defaulted operator==, so a field that ToJson or FromJson
    // forgot shows up here if a preset sets it.
    EXPECT_EQ(back, entry.spec);
  }
}

TEST(PrintSpecJsonTest, ReadsStrictly) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  const Case kCases[] = {
      {"empty object", "{}", true},
      {"nulls read as empty",
       R"({"specVersion":null,"page":null,"layout":{"sidebarBlocks":null,"sidebarStyle":null},)"
       R"("sections":[null,{"title":null,"columns":null}],"lineTable":{"columns":[null]}})",
       true},
      {"style value null", R"({"lineTable":{"style":{"border":null}}})", true},
      {"any style property name", R"({"lineTable":{"style":{"margin":"1mm"}}})", true},
      {"unknown top-level member", R"({"specVersion":"x","extra":1})", false},
      {"unknown member deep down",
       R"({"sections":[{"columns":[{"blocks":[{"blockId":"totals","colour":"red"}]}]}]})", false},
      {"unknown element member",
       R"({"sections":[{"columns":[{"blocks":[{"elements":[{"elementId":"x","label":"y"}]}]}]}]})",
       false},
      {"style value a number", R"({"sections":[{"columns":[{"style":{"width":50}}]}]})", false},
      {"style an array", R"({"lineTable":{"style":["border"]}})", false},
      {"margin a number", R"({"page":{"marginMm":12}})", false},
      {"sections an object", R"({"sections":{}})", false},
      {"sidebar block a number", R"({"layout":{"sidebarBlocks":[1]}})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PrintSpec spec;
    const base::Error err = Read(c.text, spec);
    // An Error is true when it holds a failure, so !err means the text was read.
    EXPECT_EQ(!err, c.readable) << err.Message();
  }
  PrintSpec spec;
  ASSERT_FALSE(
      Read(R"({"sections":[null,{"title":null}],"lineTable":{"style":{"border":null}}})", spec));
  // The null section is kept as an empty one, giving two, and the null border stays as an entry
  // with empty text instead of vanishing.
  EXPECT_EQ(spec.sections.size(), 2u);
  EXPECT_EQ(spec.line_table.style, (SpecStyle{{"border", ""}}));
}

}  // namespace
}  // namespace printdesign
