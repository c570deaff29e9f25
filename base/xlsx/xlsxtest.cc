/*
 * Writes test packages as strings of XML and zips them in memory. Build goes through the sheets
 * once, adding for each its content type, workbook entry and relationship, while SheetXml appends
 * the sheet's strings to one table shared by the whole package. That table is therefore written
 * out after the last sheet. Replacements and omissions are applied by part name at the end, when
 * the entries go into the archive. A helper that fails aborts the test program, since the fault
 * then lies in the test's own input.
 */
#include "base/xlsx/xlsxtest.h"

#include <cstdlib>

#include "base/xlsx/workbook.h"
#include "base/zip/zip.h"

namespace base::xlsxtest {
namespace {

// Works character by character, so an ampersand it has just written is not escaped again: "a&<"
// gives "a&amp;&lt;". Quotes are covered because sheet names go into a double-quoted attribute.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Uses the parser of the library under test, so a reference that ParseCellName refuses ends the
// test program.
int RowOf(const std::string& ref) {
  auto pos = base::xlsx::ParseCellName(ref);
  if (!pos) std::abort();
  return pos->row;
}

}  // namespace

std::string SheetXml(const std::vector<TestCell>& cells, std::vector<std::string>& shared) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  // 0 means that no row is open yet; real rows start at 1.
  int row = 0;
  for (const TestCell& c : cells) {
    const int r = RowOf(c.ref);
    // A row element is closed and a new one opened whenever the row number changes. Cells of one
    // row must therefore be adjacent: A1, A2, B1 would write row 1 twice.
    if (r != row) {
      if (row != 0) xml += "</row>";
      xml += "<row r=\"" + std::to_string(r) + "\">";
      row = r;
    }
    // A formula takes precedence over the number flag. Its value is written directly as the cached
    // result and adds nothing to the shared strings.
    if (!c.formula.empty()) {
      xml += "<c r=\"" + c.ref + "\"><f>" + Escape(c.formula) + "</f><v>" + Escape(c.value) +
             "</v></c>";
    } else if (c.number) {
      xml += "<c r=\"" + c.ref + "\"><v>" + Escape(c.value) + "</v></c>";
    } else {
      // The index is the table's size before the string is added. If an earlier sheet left two
      // strings, the next one gets index 2. Equal strings are not merged, so each text cell has an
      // entry of its own.
      xml += "<c r=\"" + c.ref + "\" t=\"s\"><v>" + std::to_string(shared.size()) + "</v></c>";
      shared.push_back(c.value);
    }
  }
  if (row != 0) xml += "</row>";
  xml += "</sheetData></worksheet>";
  return xml;
}

std::string Build(const TestPackage& package) {
  std::vector<std::string> shared;
  std::vector<std::pair<std::string, std::string>> parts;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/"
      ">";
  std::string workbook =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::pair<std::string, std::string>> sheet_parts;
  for (std::size_t i = 0; i < package.sheets.size(); ++i) {
    const TestSheet& s = package.sheets[i];
    // Sheet numbers start at 1 and tie the three places together: the first sheet has sheetId 1,
    // relationship rId1 and part sheet1.xml.
    const std::string n = std::to_string(i + 1);
    const std::string part = "xl/worksheets/sheet" + n + ".xml";
    types += "<Override PartName=\"/" + part +
             "\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    // An empty state leaves the attribute out. The state is written unescaped, unlike the name.
    workbook += "<sheet name=\"" + Escape(s.name) + "\" sheetId=\"" + n + "\"" +
                (s.state.empty() ? "" : " state=\"" + s.state + "\"") + " r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    // Raw XML is taken as it stands and adds no shared strings; a test whose raw cells refer to
    // some has to replace the shared strings part as well.
    sheet_parts.emplace_back(part, s.raw_xml ? *s.raw_xml : SheetXml(s.cells, shared));
  }
  // The id ends in a letter, so it cannot clash with the numbered ids of the sheets.
  rels +=
      "<Relationship Id=\"rIdS\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  types +=
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/></Types>";
  workbook += "</sheets></workbook>";
  // Both counts are the table's size because duplicates keep separate entries. The space attribute
  // marks leading and trailing blanks as part of the text.
  std::string strings =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
      std::to_string(shared.size()) + "\" uniqueCount=\"" + std::to_string(shared.size()) + "\">";
  for (const std::string& s : shared)
    strings += "<si><t xml:space=\"preserve\">" + Escape(s) + "</t></si>";
  strings += "</sst>";
  parts.emplace_back("[Content_Types].xml", types);
  parts.emplace_back("_rels/.rels",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                     "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  parts.emplace_back("xl/workbook.xml", workbook);
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  parts.emplace_back("xl/sharedStrings.xml", strings);
  for (auto& p : sheet_parts) parts.push_back(std::move(p));
  base::zip::Writer writer;
  for (const auto& [name, data] : parts) {
    // Dropping wins over replacing when a part is named in both. The content types and
    // relationships still mention a dropped part, which gives a package that points at something
    // absent. A replacement whose name matches none of these parts has no effect.
    if (package.drop.contains(name)) continue;
    auto it = package.replace.find(name);
    if (writer.Add(name, it != package.replace.end() ? it->second : data)) std::abort();
  }
  // Extra entries bypass both replace and drop.
  for (const auto& [name, data] : package.extra)
    if (writer.Add(name, data)) std::abort();
  auto out = writer.Finish();
  if (!out) std::abort();
  return *out;
}

}  // namespace base::xlsxtest
