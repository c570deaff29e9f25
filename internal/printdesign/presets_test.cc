/*
 * Tests the presets through the registry and then through validation, rendering and JSON output.
 * Registry and Preset give the tests one shared registry, loaded on first use, while the test of
 * the environment hook loads registries of its own. Expected counts, texts and CSS are written out
 * by hand, so a change to a preset's sections, columns, description or styles must be repeated
 * here.
 */
#include "internal/printdesign/presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/unicode/unicode.h"
#include "internal/printdesign/design_testing.h"
#include "internal/printdesign/render.h"
#include "internal/printdesign/validate.h"

namespace printdesign {
namespace {

// The function-local static is loaded once, by whichever test asks first, and lives until the
// program ends, so references into it stay valid across tests.
const builtInDefaultRegistry& Registry() {
  static const builtInDefaultRegistry registry = [] {
    base::Result<builtInDefaultRegistry> loaded = LoadBuiltInDefaults();
    if (!loaded) {
      ADD_FAILURE() << loaded.error().Message();
      // There is no registry to return a reference to, and the ASSERT macros need a function
      // returning void, so the run ends here after reporting the message.
      std::abort();
    }
    return std::move(*loaded);
  }();
  return registry;
}

const PrintSpec& Preset(std::string_view key) {
  base::Result<const builtInDefaultEntry*> entry = Registry().Lookup(key);
  if (!entry) {
    ADD_FAILURE() << key << ": " << entry.error().Message();
    std::abort();
  }
  return (*entry)->spec;
}

TEST(BuiltInDefaultsTest, FivePresetsInKeyOrderThatValidateAndRender) {
  struct Case {
    std::string key;
    // Counted in UTF-8 bytes, not characters. The minimal-editorial text has 19 characters of
    // three bytes and 7 ASCII ones: 19 * 3 + 7 = 64.
    std::size_t description_bytes;
    std::size_t sections;
    std::size_t line_columns;
  };
  // Must stay in byte order of the key, because the loop compares by index with the list from
  // Infos.
  const Case kCases[] = {
      {"centered-logo", 78, 7, 6}, {"dense-grid", 85, 6, 9},        {"formal-sectioned", 73, 7, 6},
      {"left-sidebar", 86, 5, 6},  {"minimal-editorial", 64, 7, 6},
  };
  const std::vector<BuiltInDefaultInfo> infos = Registry().Infos();
  // Ends the test on a differing count, so the loop cannot index past kCases.
  ASSERT_EQ(infos.size(), std::size(kCases));
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(infos[i].Name, c.key);
    EXPECT_EQ(infos[i].Description.size(), c.description_bytes);
    // The dash is an em dash with a blank on each side; the colon is full-width.
    EXPECT_NE(infos[i].Description.find(" \u2014 "), std::string::npos);
    EXPECT_NE(infos[i].Description.find("\uff1a"), std::string::npos);
    EXPECT_TRUE(base::unicode::ValidUtf8(infos[i].Description));
    const PrintSpec& spec = Preset(c.key);
    EXPECT_EQ(spec.sections.size(), c.sections);
    EXPECT_EQ(spec.line_table.columns.size(), c.line_columns);
    // An error converts to true, so EXPECT_FALSE here means that the spec is valid.
    EXPECT_FALSE(ValidateSpec(spec)) << ValidateSpec(spec).Message();
    EXPECT_TRUE(RenderSpec(spec));
  }
}

TEST(BuiltInDefaultsTest, LookupIsExact) {
  const PrintSpec& formal = Preset("formal-sectioned");
  ASSERT_EQ(formal.sections.size(), 7u);
  EXPECT_EQ(formal.sections[0].title, "公司資料");
  EXPECT_EQ(formal.sections[1].title, "報價資訊");
  EXPECT_EQ(formal.sections[2].title, "客戶資料");
  EXPECT_EQ(formal.sections[3].title, "");
  // Wrong letter case, a trailing blank, the empty key and a name that is no preset: each must
  // miss, in Contains as well as in Lookup.
  for (std::string_view key : {"Formal-Sectioned", "formal-sectioned ", "", "灰階 01"}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_FALSE(Registry().Contains(key));
    const base::Result<const builtInDefaultEntry*> entry = Registry().Lookup(key);
    ASSERT_FALSE(entry);
    EXPECT_TRUE(base::Is(entry.error(), ErrDefaultNotFound));
    EXPECT_EQ(entry.error().Message(), "built-in default not found");
  }
}

TEST(BuiltInDefaultsTest, LeftSidebarPlacesItsSidebarBlocksOnlyThere) {
  const PrintSpec& spec = Preset("left-sidebar");
  const std::vector<std::string> sidebar = {"seller_identity", "reporter_contact", "signoff"};
  EXPECT_EQ(spec.layout.sidebar_blocks, sidebar);
  EXPECT_EQ(spec.layout.sidebar_style,
            (SpecStyle{{"background-color", "#1f3a5f"}, {"color", "#ffffff"}, {"padding", "6mm"}}));
  // The sections must not repeat a sidebar block.
  for (const SpecSection& section : spec.sections) {
    for (const SpecColumn& column : section.columns) {
      for (const SpecBlockPlacement& placement : column.blocks) {
        EXPECT_EQ(std::count(sidebar.begin(), sidebar.end(), placement.block_id), 0)
            << placement.block_id;
      }
    }
  }
  const base::Result<RenderedSpec> rendered = RenderSpec(spec);
  ASSERT_TRUE(rendered);
  const std::string& css = rendered->css;
  // One unbroken run of rules, so their order is tested along with their text. The preset gives
  // width before text-align, but the declarations come out sorted, hence text-align first. Blocks
  // without a style, such as terms_notes, leave no rule between totals and footer.
  EXPECT_NE(css.find(".spec-sidebar { flex: 0 0 32%; background-color: #1f3a5f; color: #ffffff; "
                     "padding: 6mm; }\n.spec-main { flex: 1; }\n"
                     "[data-block-id=\"totals\"] { text-align: right; }\n"
                     "[data-block-id=\"footer\"] { text-align: center; }\n"
                     "[data-element-id=\"line.sequence\"] { text-align: center; width: 6%; }\n"
                     "[data-element-id=\"line.name\"] { width: 36%; }\n"
                     "[data-element-id=\"line.quantity\"] { text-align: right; width: 10%; }\n"
                     "[data-element-id=\"line.unit\"] { text-align: center; width: 8%; }\n"
                     "[data-element-id=\"line.unit_price\"] { text-align: right; width: 16%; }\n"
                     "[data-element-id=\"line.total\"] { text-align: right; width: 16%; }\n"),
            std::string::npos)
      << css;
}

// Written as JSON, only the centered-logo document lists elements (its first and fifth sections'
// blocks), and no document styles a column or an element.
TEST(BuiltInDefaultsTest, WrittenDocuments) {
  for (const auto& [key, entry] : Registry().entries()) {
    SCOPED_TRACE(key);
    const base::json::Value v = ToJson(entry.spec);
    std::vector<std::size_t> sections_with_elements;
    const auto& sections = v.Find("sections")->elements();
    for (std::size_t i = 0; i < sections.size(); ++i) {
      for (const auto& column : sections[i].Find("columns")->elements()) {
        EXPECT_EQ(column.Find("style"), nullptr);
        for (const auto& block : column.Find("blocks")->elements()) {
          const base::json::Value* elements = block.Find("elements");
          // A placement that relies on its default elements has no "elements" member in the JSON
          // at all.
          if (elements == nullptr) continue;
          // Adds an index for each block that lists elements, so {0, 4} also proves that there is
          // just one such block in each of the two sections.
          sections_with_elements.push_back(i);
          for (const auto& element : elements->elements())
            EXPECT_EQ(element.Find("style"), nullptr);
        }
      }
    }
    const std::vector<std::size_t> want =
        key == "centered-logo" ? std::vector<std::size_t>{0, 4} : std::vector<std::size_t>{};
    EXPECT_EQ(sections_with_elements, want);
  }
}

TEST(BuiltInDefaultsTest, CheckNamesThePresetAndTheFault) {
  PrintSpec spec = MinimalSpec();
  EXPECT_FALSE(CheckBuiltInDefault("minimal", spec));
  // MinimalSpec passes unchanged in the line above, so the margin alone causes the failure below.
  spec.page.margin_mm = "4mm";
  // The key only labels the message; the spec checked is the altered minimal one, not the
  // dense-grid preset.
  const base::Error err = CheckBuiltInDefault("dense-grid", spec);
  EXPECT_TRUE(base::Is(err, ErrInvalidSpec));
  EXPECT_EQ(err.Message(),
            "built-in default dense-grid failed ValidateSpec: invalid print spec: page.marginMm "
            "\"4mm\" is out of range (5–30 mm per side)");
}

// The test build's hook: a preset named in the environment is spoiled, and loading stops at it.
TEST(BuiltInDefaultsTest, SpoiledPresetStopsLoading) {
#ifdef VARNESTRA_PRINTDESIGN_NO_TEST_HOOKS
  GTEST_SKIP() << "only the sanitized test build (scripts/test) carries the hook";
#endif
  ASSERT_EQ(setenv("VARNESTRA_TEST_INVALID_PRINT_PRESET", "left-sidebar", 1), 0);
  const base::Result<builtInDefaultRegistry> loaded = LoadBuiltInDefaults();
  // Unset before the result is asserted: a failing ASSERT leaves the test at once, and the
  // variable would then spoil later loads in the same process.
  ASSERT_EQ(unsetenv("VARNESTRA_TEST_INVALID_PRINT_PRESET"), 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(),
            "built-in default left-sidebar failed ValidateSpec: invalid print spec: page.marginMm "
            "\"4mm\" is out of range (5–30 mm per side)");
  // Each load builds its entries afresh, so with the variable gone the earlier spoiling leaves no
  // trace.
  EXPECT_TRUE(LoadBuiltInDefaults());
}

}  // namespace
}  // namespace printdesign
