/*
 * Pins the exact HTML and CSS that RenderSpec gives for a set of print specs. Tests start from
 * MinimalSpec, change the few fields under study, render through MustRender and compare whole
 * strings or one block's section. The string constants hold the markup of the blocks as
 * MinimalSpec places them, so one constant serves several tests and a change in the renderer's
 * output has to be repeated there. The specs must stay valid, since RenderSpec gives only an error
 * otherwise. The last test builds its specs from JSON text instead, to vary the order of the style
 * members.
 */
#include "internal/printdesign/render.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "internal/printdesign/design_testing.h"
#include "internal/printdesign/validate.h"

namespace printdesign {
namespace {

// These rules come out the same for each valid spec tested here, directly after the root rule.
// Rules made from the document follow them, so a table style such as ".spec-lines { border: ... }"
// has equal specificity, comes later and adds to or overrides the fixed one.
constexpr std::string_view kFixedRules =
    ".spec-lines { width: 100%; border-collapse: collapse; }\n"
    ".spec-lines th, .spec-lines td { padding: 1mm; vertical-align: top; }\n"
    ".spec-lines th { font-weight: bold; text-align: center; }\n"
    ".spec-kv-label { width: 35%; }\n"
    ".spec-sep { padding-right: 4mm; }\n"
    ".spec-row { display: flex; flex-direction: row; gap: 4mm; }\n"
    ".spec-col { flex: 1; }\n";

// The header cells follow the order of the spec's line columns, and each carries its label as
// text. The body stays empty because the web application adds the rows. The table comes after the
// blocks of the sections, whatever those are.
constexpr std::string_view kSixLineTable =
    "<section data-block-id=\"line_items\"><table class=\"spec-lines\" "
    "data-repeat-id=\"quote.lines\"><thead><tr>"
    "<th data-element-id=\"line.sequence\">項次</th><th data-element-id=\"line.name\">品項</th>"
    "<th data-element-id=\"line.quantity\">數量</th><th data-element-id=\"line.unit\">單位</th>"
    "<th data-element-id=\"line.unit_price\">單價</th><th data-element-id=\"line.total\">小計</th>"
    "</tr></thead><tbody></tbody></table></section>";

// The markup of each block placed without explicit elements in MinimalSpec.
constexpr std::string_view kDocumentIdentityHeading =
    "<section data-block-id=\"document_identity\">"
    "<p class=\"spec-field-quote-date\"><span data-element-id=\"quote.date\"></span></p>"
    "<p class=\"spec-field-quote-number\"><span data-element-id=\"quote.number\"></span></p>"
    "<p class=\"spec-field-quote-version\"><span data-element-id=\"quote.version\"></span></p>"
    "<p class=\"spec-field-quote-valid_until\"><span data-element-id=\"quote.valid_until\">"
    "</span></p></section>";
// Three shapes of stack markup meet here. A labelled element gets a label span and a separate slot
// span, an element without a label (seller.name) makes the paragraph itself the slot, and an image
// is an img with an alt text. The label of seller.tax_id ends in a full-width colon and the other
// labels in an ASCII one; the comparison is by bytes, so the difference counts.
constexpr std::string_view kSellerIdentityStack =
    "<section data-block-id=\"seller_identity\">"
    "<p class=\"spec-field-seller-name\" data-element-id=\"seller.name\"></p>"
    "<p class=\"spec-field-seller-tax_id\"><span>統一編號：</span>"
    "<span data-element-id=\"seller.tax_id\"></span></p>"
    "<p class=\"spec-field-seller-address\"><span>通訊地址:</span>"
    "<span data-element-id=\"seller.address\"></span></p>"
    "<p class=\"spec-field-seller-email\"><span>E-mail:</span>"
    "<span data-element-id=\"seller.email\"></span></p>"
    "<img class=\"spec-field-seller-logo\" data-element-id=\"seller.logo\" alt=\"Company logo\">"
    "</img>"
    "<p class=\"spec-field-seller-phone\"><span>聯絡電話:</span>"
    "<span data-element-id=\"seller.phone\"></span></p>"
    "<img class=\"spec-field-seller-stamp\" data-element-id=\"seller.stamp\" "
    "alt=\"Company stamp\"></img></section>";
// The block also holds project.name, so an element's prefix need not equal its block id. The class
// name changes only the point: customer.tax_id becomes spec-field-customer-tax_id, with its
// underscore kept.
constexpr std::string_view kCustomerProjectStack =
    "<section data-block-id=\"customer_project\">"
    "<p class=\"spec-field-customer-name\"><span>客戶名稱:</span>"
    "<span data-element-id=\"customer.name\"></span></p>"
    "<p class=\"spec-field-customer-address\"><span>聯絡地址:</span>"
    "<span data-element-id=\"customer.address\"></span></p>"
    "<p class=\"spec-field-customer-contact\"><span>聯絡人:</span>"
    "<span data-element-id=\"customer.contact\"></span></p>"
    "<p class=\"spec-field-customer-email\"><span>E-mail:</span>"
    "<span data-element-id=\"customer.email\"></span></p>"
    "<p class=\"spec-field-customer-phone\"><span>聯絡電話:</span>"
    "<span data-element-id=\"customer.phone\"></span></p>"
    "<p class=\"spec-field-customer-tax_id\"><span>統一編號:</span>"
    "<span data-element-id=\"customer.tax_id\"></span></p>"
    "<p class=\"spec-field-project-name\"><span>專案名稱:</span>"
    "<span data-element-id=\"project.name\"></span></p></section>";
// Default order is gross, net, tax. The inline case in PlacementMarkup lists the same three as
// net, tax, gross and so shows that an explicit list sets its own order.
constexpr std::string_view kTotalsStack =
    "<section data-block-id=\"totals\">"
    "<p class=\"spec-field-totals-gross\"><span>總計 (含稅):</span>"
    "<span data-element-id=\"totals.gross\"></span></p>"
    "<p class=\"spec-field-totals-net\"><span>總計 (未稅):</span>"
    "<span data-element-id=\"totals.net\"></span></p>"
    "<p class=\"spec-field-totals-tax\"><span>稅額:</span>"
    "<span data-element-id=\"totals.tax\"></span></p></section>";

// Renders a spec that is expected to be valid. A failure is recorded but does not stop the test,
// because the fatal ASSERT macros need a function that returns void.
RenderedSpec MustRender(const PrintSpec& spec) {
  base::Result<RenderedSpec> rendered = RenderSpec(spec);
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a good result.
  EXPECT_TRUE(rendered) << rendered.error().Message();
  // After a failure the caller gets empty strings, and its own comparisons then fail too instead
  // of reading a missing value.
  return rendered ? *rendered : RenderedSpec{};
}

// The one section element of a block in html, or "" when there is none.
std::string BlockMarkup(const std::string& html, std::string_view block_id) {
  // The search text includes the closing quote and bracket, so a block id that is only the start
  // of another one does not match.
  const std::size_t begin = html.find("<section data-block-id=\"" + std::string(block_id) + "\">");
  if (begin == std::string::npos) return "";
  const std::string_view close = "</section>";
  // Block sections do not nest, so the first closing tag after begin belongs to this block. The
  // tag has 10 characters: with begin at 40 and the tag at 100 the length is 100 + 10 - 40 = 70.
  return html.substr(begin, html.find(close, begin) + close.size() - begin);
}

TEST(RenderSpecTest, MinimalSpecByteForByte) {
  const RenderedSpec rendered = MustRender(MinimalSpec());
  EXPECT_EQ(rendered.schema_version, "varnestra-web-print-v1");
  // The line table stands last although no section names it. Sections without a title and with a
  // single column add no markup of their own, so the blocks follow one another directly inside the
  // outer div.
  EXPECT_EQ(rendered.html,
            "<div data-print-root=\"varnestra\">" + std::string(kDocumentIdentityHeading) +
                std::string(kSellerIdentityStack) + std::string(kCustomerProjectStack) +
                std::string(kTotalsStack) + std::string(kSixLineTable) + "</div>");
  EXPECT_EQ(rendered.css,
            "@page { size: A4 portrait; margin: 12mm; }\n"
            "[data-print-root=\"varnestra\"] { font-family: sans-serif; }\n" +
                std::string(kFixedRules));
}

TEST(RenderSpecTest, InvalidSpecGivesTheValidationErrorAndNothingElse) {
  PrintSpec spec = MinimalSpec();
  // In MinimalSpec sections[2] holds the totals block. The value is refused for its "url(" token,
  // before the hex color grammar looks at it.
  spec.sections[2].columns[0].blocks[0].style = {{"color", "url(x)"}};
  const base::Result<RenderedSpec> rendered = RenderSpec(spec);
  ASSERT_FALSE(rendered);
  EXPECT_TRUE(base::Is(rendered.error(), ErrInvalidSpec));
  // Comparing with ValidateSpec's own message shows that RenderSpec passes the error on without
  // wrapping or rewording it.
  EXPECT_EQ(rendered.error().Message(), ValidateSpec(spec).Message());
}

// Each render mode and explicit element list, as the totals, seller or footer placement.
TEST(RenderSpecTest, PlacementMarkup) {
  struct Case {
    std::string block_id;
    std::string render;
    std::vector<std::string> elements;
    std::string want;
  };
  const std::string kSep = "<span class=\"spec-sep\"></span>";
  // Inline mode drops the labels and puts the class and the slot on one span. Three text elements
  // give two separators. With logo, name, stamp, tax_id there are three gaps but again two
  // separators, since the gap before the stamp gets none. Heading mode drops the labels too but
  // keeps one paragraph per text element, while an image stands without a paragraph. For these
  // blocks keyValue gives the same markup as stack.
  const Case kCases[] = {
      {"totals",
       "inline",
       {"totals.net", "totals.tax", "totals.gross"},
       "<section data-block-id=\"totals\"><p class=\"spec-block-inline\">"
       "<span class=\"spec-field-totals-net\" data-element-id=\"totals.net\"></span>" +
           kSep + "<span class=\"spec-field-totals-tax\" data-element-id=\"totals.tax\"></span>" +
           kSep +
           "<span class=\"spec-field-totals-gross\" data-element-id=\"totals.gross\"></span>"
           "</p></section>"},
      // No separator before an image, one after it.
      {"seller_identity",
       "inline",
       {"seller.logo", "seller.name", "seller.stamp", "seller.tax_id"},
       "<section data-block-id=\"seller_identity\"><p class=\"spec-block-inline\">"
       "<img class=\"spec-field-seller-logo\" data-element-id=\"seller.logo\" "
       "alt=\"Company logo\"></img>" +
           kSep + "<span class=\"spec-field-seller-name\" data-element-id=\"seller.name\"></span>" +
           "<img class=\"spec-field-seller-stamp\" data-element-id=\"seller.stamp\" "
           "alt=\"Company stamp\"></img>" +
           kSep +
           "<span class=\"spec-field-seller-tax_id\" data-element-id=\"seller.tax_id\"></span>"
           "</p></section>"},
      {"seller_identity",
       "heading",
       {"seller.logo", "seller.name", "seller.tax_id"},
       "<section data-block-id=\"seller_identity\">"
       "<img class=\"spec-field-seller-logo\" data-element-id=\"seller.logo\" "
       "alt=\"Company logo\"></img>"
       "<p class=\"spec-field-seller-name\"><span data-element-id=\"seller.name\"></span></p>"
       "<p class=\"spec-field-seller-tax_id\"><span data-element-id=\"seller.tax_id\"></span></p>"
       "</section>"},
      {"seller_identity", "stack", {}, std::string(kSellerIdentityStack)},
      {"seller_identity", "keyValue", {}, std::string(kSellerIdentityStack)},
      {"totals", "keyValue", {}, std::string(kTotalsStack)},
      {"footer",
       "stack",
       {},
       "<section data-block-id=\"footer\">"
       "<p class=\"spec-field-footer-page\" data-element-id=\"footer.page\"></p></section>"},
      {"signoff",
       "heading",
       {},
       "<section data-block-id=\"signoff\"><img class=\"spec-field-signoff-stamp\" "
       "data-element-id=\"signoff.stamp\" alt=\"Company stamp\"></img></section>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.block_id + " / " + c.render);
    PrintSpec spec = MinimalSpec();
    // The empty lists are the elements and the style. A case that names no elements keeps the list
    // empty and so renders the block's defaults.
    SpecBlockPlacement placement{c.block_id, c.render, {}, {}};
    for (const std::string& id : c.elements) placement.elements.push_back({id, {}});
    // A block may be placed only once, so totals and seller_identity, which MinimalSpec already
    // has, are replaced where they stand. Pushing a second copy would make the spec invalid.
    if (c.block_id == "totals") {
      spec.sections[2].columns[0].blocks[0] = placement;
    } else if (c.block_id == "seller_identity") {
      spec.sections[1].columns[0].blocks[0] = placement;
    } else {
      // Footer and signoff are not in MinimalSpec, so they get a new section with no title and one
      // column.
      spec.sections.push_back({"", {{{placement}, {}}}});
    }
    // Only the block's own section is compared, which keeps the cases independent of where the
    // block stands in the page.
    EXPECT_EQ(BlockMarkup(MustRender(spec).html, c.block_id), c.want);
  }
}

TEST(RenderSpecTest, SectionsTitlesAndColumns) {
  PrintSpec spec = MinimalSpec();
  // The title is escaped for HTML, quotes included, and keeps its outer blanks: validation trims
  // it only to count its length.
  spec.sections[0].title = " A & B <c> 'd' \"e\" ";
  // seller_identity and customer_project side by side, then totals, terms and footer in three
  // columns; the column styles give neither markup nor CSS.
  spec.sections[1].columns = {{{spec.sections[1].columns[0].blocks[0]}, {{"width", "50%"}}},
                              {{spec.sections[1].columns[0].blocks[1]}, {}}};
  // MinimalSpec has neither terms_notes nor footer, so these two columns repeat no block.
  spec.sections[2].columns.push_back({{{"terms_notes", "stack", {}, {}}}, {}});
  spec.sections[2].columns.push_back({{{"footer", "inline", {}, {}}}, {}});
  const RenderedSpec rendered = MustRender(spec);
  const std::string kTermsAndFooter =
      "<section data-block-id=\"terms_notes\">"
      "<p class=\"spec-field-terms-installments\" data-element-id=\"terms.installments\"></p>"
      "<p class=\"spec-field-terms-payment\" data-element-id=\"terms.payment\"></p>"
      "<p class=\"spec-field-terms-public_note\" data-element-id=\"terms.public_note\"></p>"
      "<p class=\"spec-field-terms-work\" data-element-id=\"terms.work\"></p></section>";
  // A single inline element has no neighbour, hence no separator.
  const std::string kFooterInline =
      "<section data-block-id=\"footer\"><p class=\"spec-block-inline\">"
      "<span class=\"spec-field-footer-page\" data-element-id=\"footer.page\"></span></p>"
      "</section>";
  // The title becomes an h3 before the blocks of its section. Only sections with more than one
  // column get the spec-row and spec-col wrappers, so the first section stays unwrapped and the
  // table follows the last row.
  EXPECT_EQ(
      rendered.html,
      "<div data-print-root=\"varnestra\">"
      "<h3 class=\"spec-section-title\"> A &amp; B &lt;c&gt; &#39;d&#39; &#34;e&#34; </h3>" +
          std::string(kDocumentIdentityHeading) +
          "<div class=\"spec-row\"><div class=\"spec-col\">" + std::string(kSellerIdentityStack) +
          "</div><div class=\"spec-col\">" + std::string(kCustomerProjectStack) + "</div></div>" +
          "<div class=\"spec-row\"><div class=\"spec-col\">" + std::string(kTotalsStack) +
          "</div><div class=\"spec-col\">" + kTermsAndFooter + "</div><div class=\"spec-col\">" +
          kFooterInline + "</div></div>" + std::string(kSixLineTable) + "</div>");
  // The text equals that of MinimalSpec: the 50% width on the first column passes validation but
  // leaves no rule.
  EXPECT_EQ(rendered.css,
            "@page { size: A4 portrait; margin: 12mm; }\n"
            "[data-print-root=\"varnestra\"] { font-family: sans-serif; }\n" +
                std::string(kFixedRules));
}

// The aside shows its blocks' default elements in stack mode, before the main flow on the left
// and after it on the right; the line table closes the main flow.
TEST(RenderSpecTest, SidebarArrangements) {
  struct Case {
    std::string arrangement;
    bool aside_first;
  };
  const Case kCases[] = {{"sidebar-left", true}, {"sidebar-right", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arrangement);
    PrintSpec spec = MinimalSpec();
    spec.layout.arrangement = c.arrangement;
    spec.layout.sidebar_blocks = {"seller_identity"};
    // The block moves to the sidebar, and leaving it in the section as well would count as a
    // second use. customer_project remains, so the column is not empty, which validation would
    // refuse.
    spec.sections[1].columns[0].blocks.erase(spec.sections[1].columns[0].blocks.begin());
    spec.sections.push_back({"", {{{{"footer", "stack", {}, {}}}, {}}}});
    const std::string aside =
        "<aside class=\"spec-sidebar\">" + std::string(kSellerIdentityStack) + "</aside>";
    const std::string main =
        "<div class=\"spec-main\">" + std::string(kDocumentIdentityHeading) +
        std::string(kCustomerProjectStack) + std::string(kTotalsStack) +
        "<section data-block-id=\"footer\">"
        "<p class=\"spec-field-footer-page\" data-element-id=\"footer.page\"></p></section>" +
        std::string(kSixLineTable) + "</div>";
    const RenderedSpec rendered = MustRender(spec);
    EXPECT_EQ(rendered.html, "<div data-print-root=\"varnestra\">" +
                                 (c.aside_first ? aside + main : main + aside) + "</div>");
    // Left and right give the same CSS. The side comes from the order of aside and main in the
    // markup, laid out by the row direction of the root rule.
    EXPECT_EQ(rendered.css,
              "@page { size: A4 portrait; margin: 12mm; }\n"
              "[data-print-root=\"varnestra\"] { font-family: sans-serif; display: flex; "
              "flex-direction: row; align-items: stretch; }\n" +
                  std::string(kFixedRules) +
                  ".spec-sidebar { flex: 0 0 32%; }\n.spec-main { flex: 1; }\n");
  }
}

// Every style rule in its place: typography in the root rule, the sidebar's declarations, block
// and element rules in document order, then the table and its columns; properties and values
// trimmed and lower-cased, declarations sorted.
TEST(RenderSpecTest, StyleRules) {
  PrintSpec spec = MinimalSpec();
  // Validated and printed in normalised form: " 16MM 18mm " becomes "16mm 18mm", both within the 5
  // to 30 mm limits.
  spec.page.margin_mm = " 16MM 18mm ";
  spec.typography = {" 10PT ", "1.5"};
  spec.layout.arrangement = "sidebar-right";
  // A sidebar arrangement needs at least one sidebar block. The footer is free for this because no
  // section of MinimalSpec holds it.
  spec.layout.sidebar_blocks = {"footer"};
  spec.layout.sidebar_style = {{"padding", "6mm"}, {"Background-Color", "#1F3A5F"}};
  // Three elements are listed but only quote.number has a style, so the expected CSS has one
  // element rule for this block.
  spec.sections[0].columns[0].blocks[0].elements = {
      {"quote.number", {{"font-weight", "bold"}}}, {"quote.version", {}}, {"quote.date", {}}};
  spec.sections[0].columns[0].blocks[0].style = {{"border-bottom", "1px solid #000"}};
  spec.sections[2].columns[0].blocks[0].style = {{" Color ", " #ABC "}, {"font-weight", "bold"}};
  // A column style is accepted but not rendered, so no 50% appears in the expected text.
  spec.sections[2].columns[0].style = {{"width", "50%"}};
  spec.line_table.style = {{"border", "1PX SOLID #234479"}};
  // Given as width then text-align and expected as text-align then width, which shows the sorting
  // by property name.
  spec.line_table.columns[0].style = {{"width", "6%"}, {"text-align", "center"}};
  spec.line_table.columns[4].style = {{"text-align", "right"}};
  // The root rule has a fixed order instead of a sorted one: font family, the flex declarations of
  // the sidebar arrangement, then font size and line height. In the sidebar rule the fixed flex
  // declaration likewise stays ahead of the document's own sorted ones.
  EXPECT_EQ(MustRender(spec).css,
            "@page { size: A4 portrait; margin: 16mm 18mm; }\n"
            "[data-print-root=\"varnestra\"] { font-family: sans-serif; display: flex; "
            "flex-direction: row; align-items: stretch; font-size: 10pt; line-height: 1.5; }\n" +
                std::string(kFixedRules) +
                ".spec-sidebar { flex: 0 0 32%; background-color: #1f3a5f; padding: 6mm; }\n"
                ".spec-main { flex: 1; }\n"
                "[data-block-id=\"document_identity\"] { border-bottom: 1px solid #000; }\n"
                "[data-element-id=\"quote.number\"] { font-weight: bold; }\n"
                "[data-block-id=\"totals\"] { color: #abc; font-weight: bold; }\n"
                ".spec-lines { border: 1px solid #234479; }\n"
                "[data-element-id=\"line.sequence\"] { text-align: center; width: 6%; }\n"
                "[data-element-id=\"line.unit_price\"] { text-align: right; }\n");
}

// An empty font size or line height means not set and leaves its declaration out, each
// independently of the other.
TEST(RenderSpecTest, TypographyAloneInTheRootRule) {
  struct Case {
    std::string font_size, line_height, root;
  };
  const Case kCases[] = {
      {"", "", "[data-print-root=\"varnestra\"] { font-family: sans-serif; }\n"},
      {"9pt", "", "[data-print-root=\"varnestra\"] { font-family: sans-serif; font-size: 9pt; }\n"},
      {"", "1.6",
       "[data-print-root=\"varnestra\"] { font-family: sans-serif; line-height: 1.6; }\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.font_size + "/" + c.line_height);
    PrintSpec spec = MinimalSpec();
    spec.typography = {c.font_size, c.line_height};
    const std::string css = MustRender(spec).css;
    // Skips the first line, the @page rule, and compares as many characters as the expected rule
    // has. That text ends with the closing brace and line feed, so an extra declaration in the
    // rule would fail.
    EXPECT_EQ(css.substr(css.find('\n') + 1, c.root.size()), c.root);
  }
}

// Documents that differ only in how the client ordered their style members render alike.
TEST(RenderSpecTest, DeterministicWhateverTheMemberOrder) {
  // Goes through the JSON reader so that the member order is that of a client's text. Only the
  // style of the totals block varies between the documents.
  auto document = [](std::string_view totals_style) {
    std::string text = R"({"specVersion":"varnestra-print-spec-v2","page":{"marginMm":"12mm"},
      "layout":{"arrangement":"stack"},
      "sections":[{"columns":[{"blocks":[{"blockId":"document_identity","render":"heading"}]}]},
        {"columns":[{"blocks":[{"blockId":"seller_identity","render":"stack"},
                               {"blockId":"customer_project","render":"stack"}]}]},
        {"columns":[{"blocks":[{"blockId":"totals","render":"stack","style":)" +
                       std::string(totals_style) + R"(}]}]}],
      "lineTable":{"columns":[{"elementId":"line.sequence"},{"elementId":"line.name"},
        {"elementId":"line.quantity"},{"elementId":"line.unit"},{"elementId":"line.unit_price"},
        {"elementId":"line.total"}]}})";
    base::Result<base::json::Value> v = base::json::Parse(text);
    EXPECT_TRUE(v) << v.error().Message();
    PrintSpec spec;
    // FromJson returns an error that tests false when there is none, so EXPECT_FALSE means the
    // document was read.
    EXPECT_FALSE(FromJson(*v, "", spec));
    return MustRender(spec);
  };
  // Both texts hold the same three members, with text-align first in one and last in the other.
  const RenderedSpec a = document(R"({"text-align":"right","Color":"#ABC","padding":"1mm 2mm"})");
  const RenderedSpec b = document(R"({"padding":"1mm 2mm","Color":"#ABC","text-align":"right"})");
  EXPECT_EQ(a.html, b.html);
  EXPECT_EQ(a.css, b.css);
  // Equality alone would also hold if both lost the style, so the sorted and lower-cased rule is
  // looked for as well.
  EXPECT_NE(a.css.find("[data-block-id=\"totals\"] { color: #abc; padding: 1mm 2mm; "
                       "text-align: right; }\n"),
            std::string::npos);
  // The first document read and rendered a second time, to show that nothing carries over from the
  // renderings before it.
  const RenderedSpec again =
      document(R"({"text-align":"right","Color":"#ABC","padding":"1mm 2mm"})");
  EXPECT_EQ(again.css, a.css);
}

}  // namespace
}  // namespace printdesign
