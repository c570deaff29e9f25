/*
 * Builds the five preset documents in code and hands them out as a keyed registry once each has
 * passed validation and a trial rendering. Small helpers assemble placements, sections and line
 * columns; one function per preset combines them on top of Document, and BuildEntries files the
 * results under their keys. LoadBuiltInDefaults builds, applies the test hook, checks, and
 * constructs the registry last, so a failing preset yields an error and no registry. From then on
 * Lookup and Infos just read the map.
 */
#include "internal/printdesign/presets.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/printdesign/render.h"
#include "internal/printdesign/validate.h"

namespace printdesign {

namespace {

// Leaving element_ids empty keeps placement.elements empty, which the renderer reads as "show the
// block's default elements". A non-empty list replaces those defaults and sets the order:
// {"signoff.stamp"} makes the signoff block show the stamp alone.
SpecBlockPlacement Block(std::string block_id, std::string render, SpecStyle style = {},
                         std::vector<std::string> element_ids = {}) {
  SpecBlockPlacement placement{std::move(block_id), std::move(render), {}, std::move(style)};
  for (std::string& id : element_ids) placement.elements.push_back({std::move(id), {}});
  return placement;
}

// A section whose columns hold one placement each, left to right.
SpecSection Section(std::string title, std::vector<SpecBlockPlacement> columns) {
  SpecSection section{std::move(title), {}};
  for (SpecBlockPlacement& placement : columns) {
    // Each placement gets a column of its own with an empty column style, so two placements stand
    // side by side and a single one fills the section.
    section.columns.push_back(SpecColumn{{std::move(placement)}, {}});
  }
  return section;
}

SpecLineColumn Column(std::string element_id, SpecStyle style) {
  return SpecLineColumn{std::move(element_id), std::move(style)};
}

// The order here is the order of the table's columns. The widths add up to 92% (6 + 36 + 10 + 8 +
// 16 + 16), which leaves 8 points before a wider or added column takes the sum past the full table
// width.
std::vector<SpecLineColumn> SixLineColumns() {
  return {
      Column("line.sequence", {{"width", "6%"}, {"text-align", "center"}}),
      Column("line.name", {{"width", "36%"}}),
      Column("line.quantity", {{"width", "10%"}, {"text-align", "right"}}),
      Column("line.unit", {{"width", "8%"}, {"text-align", "center"}}),
      Column("line.unit_price", {{"width", "16%"}, {"text-align", "right"}}),
      Column("line.total", {{"width", "16%"}, {"text-align", "right"}}),
  };
}

// `allLineColumns`.
std::vector<SpecLineColumn> allLineColumns() {
  // Nine columns make room by halving the name column, 18% instead of 36%; the widths add up to
  // 96%.
  return {
      Column("line.sequence", {{"width", "6%"}, {"text-align", "center"}}),
      Column("line.code", {{"width", "8%"}}),
      Column("line.name", {{"width", "18%"}}),
      Column("line.specification", {{"width", "17%"}}),
      Column("line.quantity", {{"width", "8%"}, {"text-align", "right"}}),
      Column("line.unit", {{"width", "7%"}, {"text-align", "center"}}),
      Column("line.unit_price", {{"width", "12%"}, {"text-align", "right"}}),
      Column("line.total", {{"width", "12%"}, {"text-align", "right"}}),
      Column("line.note", {{"width", "8%"}}),
  };
}

// Sets what the presets have in common and leaves the sections, the line table and any sidebar
// fields for the caller to fill. The margin is kept as text in CSS shorthand: "16mm 18mm" is top
// and bottom, then left and right, while a lone "22mm" covers all four sides.
PrintSpec Document(std::string margin, std::string font_size, std::string line_height,
                   std::string arrangement) {
  PrintSpec spec;
  spec.spec_version = std::string(kPrintSpecVersion);
  spec.page.margin_mm = std::move(margin);
  spec.typography = {std::move(font_size), std::move(line_height)};
  spec.layout.arrangement = std::move(arrangement);
  return spec;
}

// Initialised at run time, so no static initialiser in another source file may build the presets:
// the order between files is unspecified and these styles might not exist yet.
const SpecStyle kRight = {{"text-align", "right"}};
const SpecStyle kCenter = {{"text-align", "center"}};

PrintSpec FormalSectioned() {
  PrintSpec spec = Document("16mm 18mm", "9pt", "1.5", "stack");
  spec.sections = {
      Section("公司資料", {Block("seller_identity", "heading")}),
      Section("報價資訊",
              {Block("document_identity", "keyValue"), Block("reporter_contact", "keyValue")}),
      Section("客戶資料", {Block("customer_project", "keyValue")}),
      Section("", {Block("totals", "stack", kRight)}),
      Section("", {Block("terms_notes", "stack")}),
      Section("", {Block("signoff", "stack")}),
      Section("", {Block("footer", "stack",
                         {{"text-align", "center"}, {"border-top", "1px solid #234479"}})}),
  };
  spec.line_table = {SixLineColumns(), {{"border", "1px solid #234479"}}};
  return spec;
}

PrintSpec CenteredLogo() {
  PrintSpec spec = Document("18mm 20mm", "9pt", "1.5", "stack");
  // The identity block lists its elements so that the logo comes first, above the name; kCenter is
  // set on the block as a whole.
  spec.sections = {
      Section("", {Block("seller_identity", "heading", kCenter,
                         {"seller.logo", "seller.name", "seller.tax_id", "seller.address",
                          "seller.phone", "seller.email"})}),
      Section("", {Block("customer_project", "keyValue"), Block("document_identity", "keyValue")}),
      Section("", {Block("totals", "stack", kRight)}),
      Section("", {Block("terms_notes", "stack")}),
      Section("", {Block("signoff", "stack", {}, {"signoff.stamp"})}),
      Section("", {Block("reporter_contact", "stack")}),
      Section("", {Block("footer", "stack", kCenter)}),
  };
  spec.line_table = {SixLineColumns(), {}};
  return spec;
}

PrintSpec DenseGrid() {
  PrintSpec spec = Document("10mm 12mm", "8pt", "1.3", "stack");
  spec.sections = {
      Section("", {Block("seller_identity", "inline"), Block("document_identity", "keyValue")}),
      Section("", {Block("customer_project", "keyValue"), Block("reporter_contact", "stack")}),
      Section("", {Block("totals", "stack", kRight)}),
      Section("", {Block("terms_notes", "stack")}),
      Section("", {Block("signoff", "stack")}),
      Section("", {Block("footer", "stack",
                         {{"text-align", "center"}, {"border-top", "1px solid #202020"}})}),
  };
  spec.line_table = {allLineColumns(), {{"border", "1px solid #202020"}}};
  return spec;
}

PrintSpec LeftSidebar() {
  PrintSpec spec = Document("12mm 16mm", "9pt", "1.5", "sidebar-left");
  // Sidebar blocks are named here by id alone and left out of the sections below, since a block
  // listed in both places would be printed twice.
  spec.layout.sidebar_blocks = {"seller_identity", "reporter_contact", "signoff"};
  spec.layout.sidebar_style = {
      {"background-color", "#1f3a5f"}, {"color", "#ffffff"}, {"padding", "6mm"}};
  spec.sections = {
      Section("", {Block("document_identity", "inline")}),
      Section("客戶資料", {Block("customer_project", "keyValue")}),
      Section("", {Block("totals", "stack", kRight)}),
      Section("", {Block("terms_notes", "stack")}),
      Section("", {Block("footer", "stack", kCenter)}),
  };
  spec.line_table = {SixLineColumns(), {}};
  return spec;
}

PrintSpec MinimalEditorial() {
  PrintSpec spec = Document("22mm", "10pt", "1.6", "stack");
  spec.sections = {
      Section("", {Block("seller_identity", "stack"), Block("customer_project", "stack")}),
      Section("", {Block("document_identity", "inline", kRight)}),
      Section("", {Block("totals", "stack", kRight)}),
      Section("", {Block("terms_notes", "stack")}),
      Section("", {Block("reporter_contact", "stack")}),
      Section("", {Block("signoff", "stack")}),
      Section("", {Block("footer", "stack", kRight)}),
  };
  spec.line_table = {SixLineColumns(),
                     {{"border-top", "1px solid #202020"}, {"border-bottom", "1px solid #202020"}}};
  return spec;
}

// The map sorts by key, so the order of these calls does not matter. Keys must differ: emplace
// keeps the first entry under a key and silently drops a later one.
builtInDefaultRegistry::Entries BuildEntries() {
  builtInDefaultRegistry::Entries entries;
  entries.emplace("formal-sectioned",
                  builtInDefaultEntry{"正式分段式 — 商務 B2B 感：keyValue 資訊區塊 + 分段標題",
                                      FormalSectioned()});
  entries.emplace("centered-logo",
                  builtInDefaultEntry{"置中 logo 式 — 傳統台灣報價單：seller logo 置中，2欄資訊區",
                                      CenteredLogo()});
  entries.emplace("dense-grid",
                  builtInDefaultEntry{"密格線式 — 設備/工程明細感：小字緊湊，全格線表格，9欄明細",
                                      DenseGrid()});
  entries.emplace("left-sidebar",
                  builtInDefaultEntry{"左側欄式 — 現代型錄感：彩色側欄放公司資料，主欄放報價內容",
                                      LeftSidebar()});
  entries.emplace(
      "minimal-editorial",
      builtInDefaultEntry{"極簡編輯風 — SaaS 感：大留白，無填色，細邊框", MinimalEditorial()});
  return entries;
}

// Only the test build compiles this in (see CMakeLists.txt): it lets a test start the program with
// one preset broken and watch start-up refuse to go on.
void SpoilPresetForTest([[maybe_unused]] builtInDefaultRegistry::Entries& entries) {
#ifdef VARNESTRA_PRINTDESIGN_TEST_HOOKS
  const char* key = std::getenv("VARNESTRA_TEST_INVALID_PRINT_PRESET");
  // Without the variable nothing changes, and a key that names no preset is ignored as well.
  if (key == nullptr) return;
  if (auto found = entries.find(std::string_view(key)); found != entries.end()) {
    // Below the lower limit of 5 mm per side, so ValidateSpec is certain to refuse this preset.
    found->second.spec.page.margin_mm = "4mm";
  }
#endif
}

}  // namespace

base::Result<const builtInDefaultEntry*> builtInDefaultRegistry::Lookup(
    std::string_view key) const {
  // The bytes are compared as given, with no trimming or lower-casing, and the map's transparent
  // comparison spares a temporary string.
  const auto found = entries_.find(key);
  if (found == entries_.end()) return base::Fail(ErrDefaultNotFound);
  return &found->second;
}

std::vector<BuiltInDefaultInfo> builtInDefaultRegistry::Infos() const {
  std::vector<BuiltInDefaultInfo> infos;
  infos.reserve(entries_.size());
  // Name and Description are copies, so the list may outlive the registry.
  for (const auto& [key, entry] : entries_) infos.push_back({key, entry.description});
  return infos;
}

// A true base::Error means failure, and the empty one returned at the end means success. Wrapping
// puts the preset's key in front of the message and keeps the cause recognisable to base::Is.
base::Error CheckBuiltInDefault(std::string_view key, const PrintSpec& spec) {
  if (base::Error err = ValidateSpec(spec)) {
    return base::Wrap(err, "built-in default " + std::string(key) + " failed ValidateSpec");
  }
  // The rendered text is thrown away; it counts only that rendering succeeds.
  if (base::Result<RenderedSpec> rendered = RenderSpec(spec); !rendered) {
    return base::Wrap(rendered.error(),
                      "built-in default " + std::string(key) + " failed RenderSpec");
  }
  return {};
}

base::Result<builtInDefaultRegistry> LoadBuiltInDefaults() {
  builtInDefaultRegistry::Entries entries = BuildEntries();
  // Has to run before the loop, or the spoiled margin would slip past the check.
  SpoilPresetForTest(entries);
  // Stops at the first failure in key order: with both dense-grid and left-sidebar broken, the
  // error names dense-grid.
  for (const auto& [key, entry] : entries) {
    if (base::Error err = CheckBuiltInDefault(key, entry.spec)) return base::Fail(std::move(err));
  }
  return builtInDefaultRegistry(std::move(entries));
}

}  // namespace printdesign
