/*
 * Checks ValidateSpec by damaging a valid spec and comparing the verdict with an expected one. A
 * table row starts from a fresh MinimalSpec, changes it through a switch or a small edit function,
 * and goes to ExpectVerdict, which demands either success or one exact message. The first test
 * shows that the starting spec passes, and both tables rest on that. Some rows hold more than one
 * fault, so they also fix which check reports first. Rows share no spec, so their order does not
 * matter.
 */
#include "internal/printdesign/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/printdesign/design_testing.h"

namespace printdesign {
namespace {

// The totals placement of MinimalSpec, where the style cases put their one entry.
constexpr std::string_view kTotals = "sections[2].columns[0].blocks[0]";

// Returns a reference into the given spec, so assigning through it edits that spec. The indexes
// here and the path in kTotals must name the same placement; change one and the other has to
// follow, or the style rows expect the wrong location.
SpecBlockPlacement& Totals(PrintSpec& spec) { return spec.sections[2].columns[0].blocks[0]; }

// An empty want means the spec must pass; other text is the message without its common prefix. The
// function returns void because ASSERT_TRUE leaves it with a plain return.
void ExpectVerdict(const PrintSpec& spec, const std::string& want) {
  const base::Error err = ValidateSpec(spec);
  if (want.empty()) {
    // The streamed message is built only when the check fails, and then names the fault that was
    // reported unexpectedly.
    EXPECT_FALSE(err) << err.Message();
    return;
  }
  // Fatal, because the checks below need an error to look at. It ends this call only, so the
  // caller's loop still runs the remaining rows.
  ASSERT_TRUE(err);
  // Equal text would not prove that the error wraps ErrInvalidSpec, so the chain is checked
  // separately from the message.
  EXPECT_TRUE(base::Is(err, ErrInvalidSpec));
  // Compares the whole text, so a changed location, quote or dash in a message fails the row. The
  // prefix is added here once and must not be repeated in a want.
  EXPECT_EQ(err.Message(), "invalid print spec: " + want);
}

// The baseline for both tables: if MinimalSpec itself were refused, passing rows would fail and
// failing rows could report a fault they did not set.
TEST(ValidateSpecTest, MinimalSpecIsValid) { EXPECT_FALSE(ValidateSpec(MinimalSpec())); }

// Every value grammar, through the field or style that uses it. An empty want is a pass; a style
// failure's want is the text after the placement's location.
TEST(ValidateSpecTest, ValueGrammars) {
  // Where a row's value is put. Three choices are fields of the spec; kStyle stands for a style
  // entry and so is the one that also needs a property name.
  enum class Where { kMargin, kFontSize, kLineHeight, kStyle };
  struct Case {
    Where where;
    std::string property;  // style cases only
    std::string value;
    // For the three field choices this text already starts at the field, as in page.marginMm; only
    // style rows get a location put in front by the loop.
    std::string want;
  };
  // Common end of the colour refusals, appended after the quoted value: for "red" the row expects
  // style: color "red" must be a hex color (#rgb / #rrggbb).
  const std::string kHex = " must be a hex color (#rgb / #rrggbb)";
  // Many rows sit on or just past a limit: 0.8 passes as a line height and 0.75 fails, while .9
  // fails for its form, having no digit before the point. Refused tokens are quoted with escapes:
  // the value #f\00 holds one backslash, yet the message shows two between the quotes. Grammar
  // refusals show the trimmed, lower-cased value, so " RED " appears as "red", whereas token
  // refusals show the property name as written, as in " Color".
  const Case kCases[] = {
      // Page margin: one to four mm values of 5 to 30, shown as written when refused.
      {Where::kMargin, "", "12mm", ""},
      {Where::kMargin, "", "16mm 18mm", ""},
      {Where::kMargin, "", "5mm 30mm 5mm 30mm", ""},
      {Where::kMargin, "", " 12MM\t16mm ", ""},
      {Where::kMargin, "", "4mm", "page.marginMm \"4mm\" is out of range (5–30 mm per side)"},
      {Where::kMargin, "", "30.5mm", "page.marginMm \"30.5mm\" is out of range (5–30 mm per side)"},
      {Where::kMargin, "", "12 mm", "page.marginMm \"12 mm\" is out of range (5–30 mm per side)"},
      {Where::kMargin, "", "1cm", "page.marginMm \"1cm\" is out of range (5–30 mm per side)"},
      {Where::kMargin, "", "5mm 5mm 5mm 5mm 5mm",
       "page.marginMm \"5mm 5mm 5mm 5mm 5mm\" is out of range (5–30 mm per side)"},
      {Where::kMargin, "", "-12mm", "page.marginMm \"-12mm\" is out of range (5–30 mm per side)"},
      {Where::kMargin, "", " \t", "page.marginMm is required"},
      {Where::kMargin, "", "", "page.marginMm is required"},
      // Font sizes: mm 2–25, pt 6–72, px 8–96, nothing else.
      {Where::kFontSize, "", "10PT", ""},
      {Where::kFontSize, "", "2mm", ""},
      {Where::kFontSize, "", "25mm", ""},
      {Where::kFontSize, "", "96px", ""},
      {Where::kFontSize, "", "6pt", ""},
      {Where::kFontSize, "", "72.5pt", "typography.fontSize \"72.5pt\" is unsafe"},
      {Where::kFontSize, "", "7px", "typography.fontSize \"7px\" is unsafe"},
      {Where::kFontSize, "", "1em", "typography.fontSize \"1em\" is unsafe"},
      {Where::kFontSize, "", "12", "typography.fontSize \"12\" is unsafe"},
      {Where::kFontSize, "", " ", "typography.fontSize \" \" is unsafe"},
      // Line heights: a bare number of at least 0.8, or a font size.
      {Where::kLineHeight, "", "0.8", ""},
      {Where::kLineHeight, "", "40", ""},
      {Where::kLineHeight, "", "12pt", ""},
      {Where::kLineHeight, "", "0.75", "typography.lineHeight \"0.75\" is unsafe"},
      {Where::kLineHeight, "", ".9", "typography.lineHeight \".9\" is unsafe"},
      {Where::kLineHeight, "", "1e2", "typography.lineHeight \"1e2\" is unsafe"},
      {Where::kLineHeight, "", "150%", "typography.lineHeight \"150%\" is unsafe"},
      // Colours: "#" and 3 to 8 hex digits, any letter case.
      {Where::kStyle, "color", "#ABC", ""},
      {Where::kStyle, "color", "#abcd", ""},
      {Where::kStyle, "color", "#1a2b3c4d", ""},
      {Where::kStyle, "background-color", "#1F3A5F", ""},
      {Where::kStyle, "color", "red", "style: color \"red\"" + kHex},
      {Where::kStyle, "color", "#ab", "style: color \"#ab\"" + kHex},
      {Where::kStyle, "color", "#1a2b3c4d5", "style: color \"#1a2b3c4d5\"" + kHex},
      {Where::kStyle, "color", "#ggg", "style: color \"#ggg\"" + kHex},
      {Where::kStyle, "background-color", "rgb(0,0,0)",
       "style: background-color \"rgb(0,0,0)\"" + kHex},
      // Dimensions.
      {Where::kStyle, "width", "auto", ""},
      {Where::kStyle, "width", "AUTO", ""},
      {Where::kStyle, "width", "50%", ""},
      {Where::kStyle, "width", "5%", ""},
      {Where::kStyle, "width", "300mm", ""},
      {Where::kStyle, "width", "0.5em", ""},
      {Where::kStyle, "width", "100rem", ""},
      {Where::kStyle, "width", "900pt", ""},
      {Where::kStyle, "width", "1200px", ""},
      {Where::kStyle, "width", "4%", "style: width \"4%\" is unsafe"},
      {Where::kStyle, "width", "100", "style: width \"100\" is unsafe"},
      {Where::kStyle, "width", "301mm", "style: width \"301mm\" is unsafe"},
      {Where::kStyle, "width", "0.4rem", "style: width \"0.4rem\" is unsafe"},
      {Where::kStyle, "width", "7px", "style: width \"7px\" is unsafe"},
      {Where::kStyle, "font-size", "12PX", ""},
      {Where::kStyle, "font-size", "1em", "style: font-size \"1em\" is unsafe"},
      {Where::kStyle, "line-height", "1.2", ""},
      {Where::kStyle, "line-height", "0.5", "style: line-height \"0.5\" is unsafe"},
      // Spacing: one to four words; a bare number only when it is 0; "auto" is not one.
      {Where::kStyle, "padding", "0", ""},
      {Where::kStyle, "padding", "0.0", ""},
      {Where::kStyle, "padding", "1mm 2mm", ""},
      {Where::kStyle, "padding", "1mm \t 2mm 0 25%", ""},
      {Where::kStyle, "padding-top", "10em", ""},
      {Where::kStyle, "padding-left", "90pt", ""},
      {Where::kStyle, "padding-right", "120px", ""},
      {Where::kStyle, "padding", "2", "style: padding \"2\" is unsafe"},
      {Where::kStyle, "padding", "auto", "style: padding \"auto\" is unsafe"},
      {Where::kStyle, "padding", "31mm", "style: padding \"31mm\" is unsafe"},
      {Where::kStyle, "padding-bottom", "26%", "style: padding-bottom \"26%\" is unsafe"},
      {Where::kStyle, "padding-left", "91pt", "style: padding-left \"91pt\" is unsafe"},
      {Where::kStyle, "padding", "1mm 1mm 1mm 1mm 1mm",
       "style: padding \"1mm 1mm 1mm 1mm 1mm\" is unsafe"},
      // Borders: "none", or a width (px/pt up to 3, mm up to 1), a line style and a colour.
      {Where::kStyle, "border", "none", ""},
      {Where::kStyle, "border", "NONE", ""},
      {Where::kStyle, "border", "1px solid #000", ""},
      {Where::kStyle, "border", "0.5mm dashed #123456", ""},
      {Where::kStyle, "border-top", "3pt dotted #ABCDEF", ""},
      {Where::kStyle, "border-left", "0px solid #fff", ""},
      {Where::kStyle, "border", "4px solid #000", "style: border \"4px solid #000\" is unsafe"},
      {Where::kStyle, "border", "1.5mm solid #000", "style: border \"1.5mm solid #000\" is unsafe"},
      {Where::kStyle, "border", "1px double #000", "style: border \"1px double #000\" is unsafe"},
      {Where::kStyle, "border", "1px solid black", "style: border \"1px solid black\" is unsafe"},
      {Where::kStyle, "border", "1px solid", "style: border \"1px solid\" is unsafe"},
      {Where::kStyle, "border-right", "0 solid #000",
       "style: border-right \"0 solid #000\" is unsafe"},
      {Where::kStyle, "border-bottom", "1em solid #000",
       "style: border-bottom \"1em solid #000\" is unsafe"},
      // Keyword properties.
      {Where::kStyle, "font-weight", "bold", ""},
      {Where::kStyle, "font-weight", "700", ""},
      {Where::kStyle, "font-weight", "Normal", ""},
      {Where::kStyle, "font-weight", "600", "style: font-weight \"600\" is not allowed"},
      {Where::kStyle, "font-style", "italic", ""},
      {Where::kStyle, "font-style", "oblique", "style: font-style \"oblique\" is not allowed"},
      {Where::kStyle, "text-align", "center", ""},
      {Where::kStyle, "text-align", "justify", "style: text-align \"justify\" is not allowed"},
      {Where::kStyle, "vertical-align", "baseline", ""},
      {Where::kStyle, "vertical-align", "sub", "style: vertical-align \"sub\" is not allowed"},
      // Property names: trimmed and lower-cased to match, shown as written when refused.
      {Where::kStyle, " Color ", " #ABC ", ""},
      {Where::kStyle, " Color ", " RED ", "style: color \"red\"" + kHex},
      {Where::kStyle, "margin", "1mm", "style: property \"margin\" is not allowed"},
      {Where::kStyle, "MARGIN ", "1mm", "style: property \"MARGIN \" is not allowed"},
      // Unsafe tokens come first, in a fixed order, then illegal characters, then negatives.
      {Where::kStyle, "color", "URL(x)",
       "style: property \"color\" contains unsafe token \"url(\""},
      {Where::kStyle, " Color", "data:url(x)",
       "style: property \" Color\" contains unsafe token \"url(\""},
      {Where::kStyle, "width", "expression(1)",
       "style: property \"width\" contains unsafe token \"expression(\""},
      {Where::kStyle, "color", "javascript:x",
       "style: property \"color\" contains unsafe token \"javascript:\""},
      {Where::kStyle, "color", "#fff !IMPORTANT",
       "style: property \"color\" contains unsafe token \"!important\""},
      {Where::kStyle, "color", "#f\\00",
       "style: property \"color\" contains unsafe token \"\\\\\""},
      {Where::kStyle, "color", "#fff /* x */",
       "style: property \"color\" contains unsafe token \"/*\""},
      {Where::kStyle, "color", "</STYLE>",
       "style: property \"color\" contains unsafe token \"</style\""},
      {Where::kStyle, "text-align", "center;",
       "style: property \"text-align\" contains illegal characters"},
      {Where::kStyle, "text-align", "left; color: #000",
       "style: property \"text-align\" contains illegal characters"},
      {Where::kStyle, "color", "#fff}", "style: property \"color\" contains illegal characters"},
      {Where::kStyle, "padding", "-1mm", "style: property \"padding\" has negative value"},
      {Where::kStyle, "padding", "0 -1.5%", "style: property \"padding\" has negative value"},
      {Where::kStyle, "width", "calc(-5px)", "style: property \"width\" has negative value"},
      {Where::kStyle, "padding", "1mm,-2", "style: property \"padding\" has negative value"},
      // A minus followed by a blank-separated number, or inside a word, is no negative number.
      {Where::kStyle, "padding", "-1 2mm", "style: padding \"-1 2mm\" is unsafe"},
      {Where::kStyle, "padding", "1mm-2mm", "style: padding \"1mm-2mm\" is unsafe"},
  };
  for (const auto& c : kCases) {
    // PrintToString quotes the value and escapes control characters, so a tab or an outer blank
    // can be seen in the trace. Field rows have no property and begin with the equals sign.
    SCOPED_TRACE(c.property + "=" + testing::PrintToString(c.value));
    // Rebuilt for each row, so a bad value from one row cannot decide the verdict of the next.
    PrintSpec spec = MinimalSpec();
    // A copy, because the row is const and the style branch below may lengthen the text.
    std::string want = c.want;
    switch (c.where) {
      case Where::kMargin:
        // Stored untouched, blanks and capitals included. The row " 12MM\t16mm " passes only
        // because ValidateSpec itself copes with both.
        spec.page.margin_mm = c.value;
        break;
      case Where::kFontSize:
        spec.typography.font_size = c.value;
        break;
      case Where::kLineHeight:
        spec.typography.line_height = c.value;
        break;
      case Where::kStyle:
        // Replaces the whole style with a single entry, so no other property of this placement can
        // be the one reported.
        Totals(spec).style = {{c.property, c.value}};
        // An empty want has to stay empty, or a row meant to pass would expect an error. Otherwise
        // the result reads like sections[2].columns[0].blocks[0] style: width "4%" is unsafe. The
        // std::string is needed because a string_view cannot be joined to a literal with +.
        if (!want.empty()) want = std::string(kTotals) + " " + want;
        break;
    }
    ExpectVerdict(spec, want);
  }
}

// One fault per case on top of MinimalSpec, each with the exact message.
TEST(ValidateSpecTest, DocumentFaults) {
  using Edit = std::function<void(PrintSpec&)>;
  // A row of the second table. The edit is a std::function so that lambdas with and without
  // captures fit in one array; an empty want again means that the edited spec must pass.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // First block in the first column of section i. The explicit return type matters: without it the
  // lambda would return a copy and the edits made through it would be lost.
  auto placement = [](PrintSpec& s, std::size_t i) -> SpecBlockPlacement& {
    return s.sections[i].columns[0].blocks[0];
  };
  // Builds a section with no title and a single column holding a single block, for rows that need
  // more sections than MinimalSpec has.
  auto section_of = [](std::string block_id) {
    // From the outside in, the braces open the column list, a column, its block list and a
    // placement; the last empty pair belongs to the column.
    return SpecSection{"", {{{{std::move(block_id), "stack", {}, {}}}, {}}}};
  };
  // Declared before the table because rows capture it, like the two lambdas above, by reference;
  // it must live until the loop has run the edits.
  std::string sixty_han;
  // Each of these characters takes three bytes in UTF-8, so the title is 180 bytes but 60 runes. A
  // limit counted in bytes would refuse it. The row that adds a blank at both ends passes too,
  // which shows that outer blanks are not counted.
  for (int i = 0; i < 60; ++i) sixty_han += "報";
  // Where a row breaks several rules, its want names the check that must come first. Four copies
  // of the totals column, for example, repeat a block, but the column count is what gets reported.
  const Case kCases[] = {
      {"version", [](PrintSpec& s) { s.spec_version = "Varnestra-print-spec-v2"; },
       "unsupported specVersion \"Varnestra-print-spec-v2\" (want \"varnestra-print-spec-v2\")"},
      {"version with trailing blank", [](PrintSpec& s) { s.spec_version += " "; },
       "unsupported specVersion \"varnestra-print-spec-v2 \" (want \"varnestra-print-spec-v2\")"},
      {"arrangement", [](PrintSpec& s) { s.layout.arrangement = "Stack"; },
       "layout.arrangement \"Stack\" is not valid (must be stack, sidebar-left, or sidebar-right)"},
      {"sidebar without blocks", [](PrintSpec& s) { s.layout.arrangement = "sidebar-right"; },
       "layout.sidebarBlocks is required for arrangement \"sidebar-right\""},
      {"stack with sidebar blocks", [](PrintSpec& s) { s.layout.sidebar_blocks = {"footer"}; },
       "layout.sidebarBlocks must be absent for arrangement \"stack\""},
      {"stack with sidebar style",
       [](PrintSpec& s) {
         // The entry is a valid style on its own, so the refusal comes from its presence under
         // "stack" and not from its value.
         s.layout.sidebar_style = {{"color", "#fff"}};
       },
       "layout.sidebarStyle must be absent for arrangement \"stack\""},
      {"sidebar style",
       [](PrintSpec& s) {
         // A sidebar arrangement with a known block is set up first, so that the style is the only
         // fault left. The value "auto" is accepted for width but not for padding.
         s.layout.arrangement = "sidebar-left";
         s.layout.sidebar_blocks = {"footer"};
         s.layout.sidebar_style = {{"padding", "auto"}};
       },
       "layout.sidebarStyle style: padding \"auto\" is unsafe"},
      {"unknown sidebar block",
       [](PrintSpec& s) {
         // Block ids are matched with their letter case. The valid first entry shows that the
         // message carries the index of the bad one, here 1.
         s.layout.arrangement = "sidebar-left";
         s.layout.sidebar_blocks = {"footer", "Footer"};
       },
       "layout.sidebarBlocks[1] unknown blockId \"Footer\""},
      {"line items in sidebar",
       [](PrintSpec& s) {
         // The id is a known one, so it gets its own message instead of the unknown blockId one. A
         // section may not hold it either; line items go through lineTable.
         s.layout.arrangement = "sidebar-left";
         s.layout.sidebar_blocks = {"line_items"};
       },
       "layout.sidebarBlocks[0]: line_items cannot be in sidebar"},
      {"sidebar block twice",
       [](PrintSpec& s) {
         // The index reported is that of the repeat, 2, not of the first use, and the two uses
         // need not be adjacent.
         s.layout.arrangement = "sidebar-left";
         s.layout.sidebar_blocks = {"footer", "signoff", "footer"};
       },
       "layout.sidebarBlocks[2]: duplicate blockId \"footer\""},
      {"no sections", [](PrintSpec& s) { s.sections.clear(); }, "sections must not be empty"},
      {"nine sections",
       [&](PrintSpec& s) {
         // MinimalSpec has three sections; these four and the two below make nine, one over the
         // limit of 8.
         for (const char* id : {"terms_notes", "reporter_contact", "signoff", "footer"}) {
           s.sections.push_back(section_of(id));
         }
         // From here footer is placed more than once, yet the want is the section count, so that
         // check has to come before the one for repeated blocks.
         s.sections.push_back(section_of("footer"));
         s.sections.push_back(section_of("footer"));
       },
       "too many sections (9 > 8)"},
      {"sixty han title", [&](PrintSpec& s) { s.sections[1].title = " " + sixty_han + " "; }, ""},
      {"sixty-one han title", [&](PrintSpec& s) { s.sections[1].title = sixty_han + "價"; },
       "sections[1].title exceeds 60 runes"},
      {"blank title", [](PrintSpec& s) { s.sections[0].title = " \t"; },
       "sections[0].title must not be blank if provided"},
      {"no columns", [](PrintSpec& s) { s.sections[2].columns.clear(); },
       "sections[2] must have 1–3 columns, got 0"},
      {"four columns",
       [](PrintSpec& s) { s.sections[2].columns.resize(4, s.sections[2].columns[0]); },
       "sections[2] must have 1–3 columns, got 4"},
      {"empty column", [](PrintSpec& s) { s.sections[1].columns.push_back({}); },
       "sections[1].columns[1] must have at least one block"},
      {"column style is validated",
       [](PrintSpec& s) {
         // The smallest accepted percentage for width is 5%, so 4% is just outside. The location
         // ends at the column, with no block index.
         s.sections[1].columns[0].style = {{"width", "4%"}};
       },
       "sections[1].columns[0] style: width \"4%\" is unsafe"},
      {"blank block id", [&](PrintSpec& s) { s.sections[1].columns[0].blocks[1].block_id = " "; },
       "sections[1].columns[0].blocks[1] missing blockId"},
      {"unknown block id", [&](PrintSpec& s) { placement(s, 2).block_id = "totals "; },
       "sections[2].columns[0].blocks[0] unknown blockId \"totals \""},
      {"line items in a section", [&](PrintSpec& s) { placement(s, 2).block_id = "line_items"; },
       "sections[2].columns[0].blocks[0]: line_items must be expressed via lineTable, not "
       "sections"},
      {"render mode", [&](PrintSpec& s) { placement(s, 0).render = "keyvalue"; },
       "sections[0].columns[0].blocks[0]: render \"keyvalue\" is not valid "
       "(heading/stack/keyValue/inline)"},
      {"forty-one elements",
       [&](PrintSpec& s) {
         // One over the limit of 40. The added entries repeat one id, so the count must be checked
         // before duplicates.
         placement(s, 2).elements.resize(41, {"totals.net", {}});
       },
       "too many elements in sections[2].columns[0].blocks[0] (41 > 40)"},
      {"blank element id",
       [&](PrintSpec& s) {
         // The first element is valid, so the index in the message must be that of the empty one,
         // 1.
         placement(s, 2).elements = {{"totals.net", {}}, {"", {}}};
       },
       "sections[2].columns[0].blocks[0] element[1] missing elementId"},
      {"element id with a blank",
       [&](PrintSpec& s) {
         // Ids are compared as written: a leading blank makes a known id unknown instead of being
         // trimmed away. An id made only of blanks is reported as missing, as the blank block id
         // row shows.
         placement(s, 0).elements = {{" quote.number", {}}};
       },
       "sections[0].columns[0].blocks[0] element[0] unknown elementId \" quote.number\""},
      {"line element in a block",
       [&](PrintSpec& s) {
         // A line element in a block gets a pointer to lineTable instead of the message about
         // belonging to another block.
         placement(s, 2).elements = {{"line.total", {}}};
       },
       "sections[2].columns[0].blocks[0] element[0] \"line.total\" is a line element; use "
       "lineTable"},
      {"element of another block",
       [&](PrintSpec& s) {
         // The id is known and is no line element, but its owner is document_identity. This
         // message names the two blocks and has no section path.
         placement(s, 2).elements = {{"quote.number", {}}};
       },
       "element \"quote.number\" belongs to block \"document_identity\", not \"totals\""},
      {"element twice",
       [&](PrintSpec& s) {
         // The repeat is separated from its first use by another element, so comparing neighbours
         // alone would miss it.
         placement(s, 2).elements = {{"totals.net", {}}, {"totals.tax", {}}, {"totals.net", {}}};
       },
       "duplicate element \"totals.net\" in sections[2].columns[0].blocks[0]"},
      {"element style",
       [&](PrintSpec& s) {
         // Style faults of an element are located by its id in quotes, while faults of the id
         // itself are located by its index.
         placement(s, 0).elements = {{"quote.number", {{"color", "blue"}}}};
       },
       "sections[0].columns[0].blocks[0] element[\"quote.number\"] style: color \"blue\" must be "
       "a hex color (#rgb / #rrggbb)"},
      {"no line columns", [](PrintSpec& s) { s.line_table.columns.clear(); },
       "lineTable.columns must not be empty"},
      {"ten line columns",
       [](PrintSpec& s) {
         // One more than the nine columns accepted below. The padding repeats line.note, so the
         // count has to be reported before the duplicate.
         s.line_table.columns.resize(10, {"line.note", {}});
       },
       "lineTable has too many columns (10)"},
      {"sequence not first",
       [](PrintSpec& s) { std::swap(s.line_table.columns[0], s.line_table.columns[1]); },
       "lineTable first column must be line.sequence, got \"line.name\""},
      {"blank line column", [](PrintSpec& s) { s.line_table.columns[3].element_id = "\t"; },
       "lineTable.columns[3] missing elementId"},
      {"unknown line column", [](PrintSpec& s) { s.line_table.columns[2].element_id = "line.qty"; },
       "lineTable.columns[2] unknown elementId \"line.qty\""},
      {"block element as a column",
       [](PrintSpec& s) { s.line_table.columns[1].element_id = "totals.net"; },
       "lineTable.columns[1] \"totals.net\" is not a line element (belongs to \"totals\")"},
      {"column twice, before the required ones are counted",
       [](PrintSpec& s) { s.line_table.columns[5].element_id = "line.name"; },
       "duplicate column \"line.name\" in lineTable"},
      {"line column style",
       [](PrintSpec& s) {
         // As with block elements, the style location uses the column's id, not its index.
         s.line_table.columns[1].style = {{"text-align", "justify"}};
       },
       "lineTable.columns[\"line.name\"] style: text-align \"justify\" is not allowed"},
      {"line table style",
       [](PrintSpec& s) {
         // Border widths in mm go up to 1, so 2mm is refused here by the same grammar that block
         // styles use.
         s.line_table.style = {{"border", "2mm solid #000"}};
       },
       "lineTable style: border \"2mm solid #000\" is unsafe"},
      {"missing required column", [](PrintSpec& s) { s.line_table.columns.pop_back(); },
       "lineTable missing required column \"line.total\""},
      {"all nine line columns",
       [](PrintSpec& s) {
         // The upper bound of the table: nine distinct columns pass, with line.sequence in first
         // place, where it is required.
         s.line_table.columns = {
             {"line.sequence", {}},      {"line.code", {}},     {"line.name", {}},
             {"line.specification", {}}, {"line.quantity", {}}, {"line.unit", {}},
             {"line.unit_price", {}},    {"line.total", {}},    {"line.note", {}}};
       },
       ""},
      {"block placed twice", [&](PrintSpec& s) { s.sections.push_back(section_of("totals")); },
       "sections[3].columns[0].blocks[0]: block \"totals\" used more than once"},
      {"block in the sidebar and a section",
       [](PrintSpec& s) {
         // The totals section stays in place. The want blames the section's placement, so sidebar
         // blocks are recorded as used before the sections are walked.
         s.layout.arrangement = "sidebar-left";
         s.layout.sidebar_blocks = {"totals"};
       },
       "sections[2].columns[0].blocks[0]: block \"totals\" used more than once"},
      {"sidebar block counts as placed",
       [](PrintSpec& s) {
         // The sidebar names blocks by id alone, with no element list, and the spec still passes;
         // a required block placed this way needs no elements spelled out.
         s.layout.arrangement = "sidebar-right";
         s.layout.sidebar_blocks = {"totals"};
         // Removes the section that holds totals, leaving the sidebar as its only place. Without
         // this line the row would fail as a block used twice; without the sidebar entry it would
         // fail as a missing required block.
         s.sections.pop_back();
       },
       ""},
      {"missing required block", [](PrintSpec& s) { s.sections.pop_back(); },
       "missing required block \"totals\""},
      {"missing required element",
       [&](PrintSpec& s) {
         // The two listed elements are valid, so the fault is found only by looking for what the
         // explicit list leaves out.
         placement(s, 0).elements = {{"quote.number", {}}, {"quote.date", {}}};
       },
       "missing required element \"quote.version\""},
      {"explicit totals must list all three",
       [&](PrintSpec& s) {
         // Once elements are listed, the list counts as the complete selection: net and tax alone
         // do not bring in totals.gross.
         placement(s, 2).elements = {{"totals.net", {}}, {"totals.tax", {}}};
       },
       "missing required element \"totals.gross\""},
      {"optional elements may be left out",
       [&](PrintSpec& s) {
         // The required elements pass here in a different order, version before number, so an
         // explicit list is checked for presence and not for sequence.
         placement(s, 0).elements = {
             {"quote.version", {}}, {"quote.number", {}}, {"quote.date", {}}};
       },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh spec again, since edits clear, resize and remove parts that later rows index into.
    PrintSpec spec = MinimalSpec();
    // The edit takes the spec by reference and must finish before the verdict is asked for; its
    // indexes rely on the shape of MinimalSpec.
    c.edit(spec);
    ExpectVerdict(spec, c.want);
  }
}

}  // namespace
}  // namespace printdesign
