// Test support: small XLSX packages written by the tests themselves, with the faults a test
// needs (hidden sheets, formulas, extra or missing parts) and nothing from any other program.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace base::xlsxtest {

struct TestCell {
  std::string ref;    // "B3"; cells are given in row-major order
  std::string value;  // a shared string unless number or formula says otherwise
  bool number = false;
  std::string formula = {};  // non-empty: a formula cell with value as its cached result
};

struct TestSheet {
  std::string name;
  std::string state;  // "", "hidden" or "veryHidden"
  std::vector<TestCell> cells;
  std::optional<std::string> raw_xml;  // the whole worksheet part instead of cells
};

struct TestPackage {
  std::vector<TestSheet> sheets;
  // Entries added after the package's own, in this order.
  std::vector<std::pair<std::string, std::string>> extra;
  // Parts of the package replaced by other contents, or left out.
  std::map<std::string, std::string> replace;
  std::set<std::string> drop;
};

// A worksheet part holding cells, their strings appended to shared.
std::string SheetXml(const std::vector<TestCell>& cells, std::vector<std::string>& shared);

// The whole package: content types, package and workbook relationships, the workbook, shared
// strings and one worksheet part per sheet (xl/worksheets/sheetN.xml).
std::string Build(const TestPackage& package);

}  // namespace base::xlsxtest
