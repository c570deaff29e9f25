/*
 * Runs the package check over archives made in memory and compares the whole error text with the
 * expected one. A small valid workbook is the base: With edits a fresh copy and builds it, while
 * cases that need an inconsistent archive patch the finished bytes through the zip test helpers.
 * The table test walks the cases in turn and also checks that a refusal's message begins with its
 * code; a second test looks at the cause that the error carries. Cases share no state, because the
 * bytes are made anew for each.
 */
#include "internal/publicworks/workbook/package_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/xlsx/xlsxtest.h"
#include "base/zip/zip.h"
#include "base/zip/ziptest.h"

namespace publicworks::workbook {
namespace {

using base::xlsxtest::TestPackage;

// The base fixture, a workbook that passes unedited, as the "generated workbook" case shows.
// Entries counts on it having exactly one sheet.
TestPackage Valid() {
  TestPackage p;
  base::xlsxtest::TestSheet sheet;
  sheet.name = "預算總表";
  base::xlsxtest::TestCell cell;
  cell.ref = "A1";
  cell.value = "x";
  sheet.cells = {cell};
  p.sheets.push_back(sheet);
  return p;
}

// The edit is made to a fresh copy before the build, so a refusal can be put down to that edit and
// nothing carries over to the next case. Edits use extra to add entries, replace to swap a part's
// text, drop to leave a part out, and raw_xml to supply a sheet's XML.
std::string With(const std::function<void(TestPackage&)>& edit) {
  TestPackage p = Valid();
  edit(p);
  return base::xlsxtest::Build(p);
}

// The relationships go in as they are, without escaping, so callers must pass well-formed XML.
std::string Rels(std::string_view relationships) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         std::string(relationships) + "</Relationships>";
}

// The type that the package's relationship to the workbook must carry; the "strict office document
// type" case shows that its counterpart from the other namespace is not accepted instead.
const std::string kOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// Inserts the rows unescaped. The root declares no namespace, and the negative-index cases still
// expect a refusal, so the check must not depend on one.
std::string SheetXml(std::string_view data) {
  return "<worksheet><sheetData>" + std::string(data) + "</sheetData></worksheet>";
}

// A package whose entries declare sizes other than they hold.
std::string Declaring(int entries, std::uint32_t each) {
  return [&] {
    std::string bytes = With([&](TestPackage& p) {
      // Each entry holds the single byte "m". The large size exists only as a declared number, so
      // a case of 200 MB needs no such memory.
      for (int i = 0; i < entries; ++i)
        p.extra.emplace_back("xl/media/m" + std::to_string(i) + ".bin", "m");
    });
    // Sizes are changed in the finished archive, leaving the stored data as it was built.
    for (int i = 0; i < entries; ++i)
      base::ziptest::SetDeclaredSize(bytes, "xl/media/m" + std::to_string(i) + ".bin", each);
    return bytes;
  }();
}

// Four media entries that bring the declared sizes of the whole package to total.
std::string DeclaringInAll(std::uint64_t total) {
  // Declaring zero first takes the four entries out of the sum below, so own is what the other
  // parts declare. Fewer would not do: three at the entry cap give 3 * 67,108,864 = 201,326,592,
  // short of the 209,715,200 allowed in all.
  std::string bytes = Declaring(4, 0);
  auto archive = base::zip::Archive::Open(bytes);
  std::uint64_t own = 0;
  for (const auto& e : archive->Entries()) own += e.size;
  // Rounds down, and the last entry takes the remainder, so the sum is exact: 209,710,003 left to
  // share gives three of 52,427,500 and one of 52,427,503. These shares stay under the entry cap,
  // which leaves the sum as the limit being tested. The total must not be below own, or the
  // unsigned subtraction wraps.
  const std::uint64_t each = (total - own) / 4;
  for (int i = 0; i < 4; ++i)
    base::ziptest::SetDeclaredSize(
        bytes, "xl/media/m" + std::to_string(i) + ".bin",
        static_cast<std::uint32_t>(i < 3 ? each : total - own - 3 * each));
  return bytes;
}

// Entries(2000) adds 1,994 empty entries to the six that are there. A count below six adds none
// and still yields six.
std::string Entries(int count) {
  return With([&](TestPackage& p) {
    // The package's own parts count too: five fixed ones and the one sheet.
    for (int i = 6; i < count; ++i) p.extra.emplace_back("xl/media/e" + std::to_string(i), "");
  });
}

// The content is a function, so the 20 MiB strings and the large archives are built when their
// case runs and are not all held at once.
struct Case {
  const char* name;
  std::function<std::string()> content;
  std::string filename;
  std::string message;  // "" for a package that passes
};

// Comparing the full message pins down which check refused the package, and cases with two faults
// pin down the order of the checks.
TEST(ValidatePackageTest, RefusesUnsafePackagesWithTheFirstFault) {
  const auto valid = [] { return base::xlsxtest::Build(Valid()); };
  // Limits are tested from both sides: 20,971,520 bytes get past the size check and fail as no ZIP
  // archive, while one byte more is refused for its size; 2,000 entries pass and 2,001 do not. The
  // first rows show that the extension is matched whatever its case or surrounding spaces, but
  // needs a name in front of it.
  const Case kCases[] = {
      {"generated workbook", valid, "budget.xlsx", ""},
      {"capitals and spaces", valid, " Budget.XLSX ", ""},
      {"bare extension", valid, "xlsx", "INVALID_XLSX_EXTENSION"},
      {"four characters", valid, ".xls", "INVALID_XLSX_EXTENSION"},
      {"legacy extension", valid, "budget.xls", "INVALID_XLSX_EXTENSION"},
      {"at the size cap", [] { return std::string(20971520, 'x'); }, "b.xlsx",
       "INVALID_XLSX_ZIP: zip open: Not a zip archive"},
      {"past the size cap", [] { return std::string(20971521, 'x'); }, "b.xlsx",
       "XLSX_FILE_TOO_LARGE"},
      {"empty", [] { return std::string(); }, "b.xlsx", "INVALID_XLSX_ZIP"},
      {"compound file", [] { return std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 rest", 13); },
       "b.xlsx", "UNSUPPORTED_OFFICE_COMPOUND_FILE: legacy or encrypted Office compound file"},
      {"2,000 entries", [] { return Entries(2000); }, "b.xlsx", ""},
      {"2,001 entries", [] { return Entries(2001); }, "b.xlsx", "XLSX_ENTRY_COUNT_EXCEEDED"},
      {"leading slash", [] { return With([](auto& p) { p.extra.emplace_back("/xl/a.xml", ""); }); },
       "b.xlsx", "INVALID_XLSX_OPC: invalid package path"},
      {"backslash", [] { return With([](auto& p) { p.extra.emplace_back("xl\\a.xml", ""); }); },
       "b.xlsx", "INVALID_XLSX_OPC: invalid package path"},
      {"dot step", [] { return With([](auto& p) { p.extra.emplace_back("xl/./a.xml", ""); }); },
       "b.xlsx", "INVALID_XLSX_OPC: invalid package path"},
      {"dot-dot step",
       [] { return With([](auto& p) { p.extra.emplace_back("xl/../a.xml", ""); }); }, "b.xlsx",
       "INVALID_XLSX_OPC: invalid package path"},
      {"doubled slash", [] { return With([](auto& p) { p.extra.emplace_back("xl//a.xml", ""); }); },
       "b.xlsx", "INVALID_XLSX_OPC: invalid package path"},
      {"directory", [] { return With([](auto& p) { p.extra.emplace_back("xl/media/", ""); }); },
       "b.xlsx", "INVALID_XLSX_OPC: invalid package path"},
      {"parent", [] { return With([](auto& p) { p.extra.emplace_back("../a.xml", ""); }); },
       "b.xlsx", "INVALID_XLSX_OPC: invalid package path"},
      {"duplicate",
       [] {
         // Built with two distinct names and then renamed in the bytes; both names have the same
         // length. The quotes in the name show that the message escapes them.
         std::string b = With([](auto& p) {
           p.extra.emplace_back("xl/\"a\".xml", "");
           p.extra.emplace_back("xl/\"b\".xml", "");
         });
         base::ziptest::RenameEntry(b, "xl/\"b\".xml", "xl/\"a\".xml");
         return b;
       },
       "b.xlsx", "INVALID_XLSX_OPC: duplicate package part \"xl/\\\"a\\\".xml\""},
      {"names differing in case only",
       [] {
         // Duplicates are looked for by exact name, so these two pass, whereas the encryption and
         // macro names below are recognised in mixed case.
         return With([](auto& p) {
           p.extra.emplace_back("xl/media/a.png", "");
           p.extra.emplace_back("xl/media/A.png", "");
         });
       },
       "b.xlsx", ""},
      {"encryption part",
       [] { return With([](auto& p) { p.extra.emplace_back("encryptionINFO", ""); }); }, "b.xlsx",
       "ENCRYPTED_XLSX"},
      {"macro project",
       [] { return With([](auto& p) { p.extra.emplace_back("XL/VBAProject.bin", ""); }); },
       "b.xlsx", "MACRO_ENABLED_XLSX"},
      {"macro project before the structure",
       [] {
         // Two faults at once: the missing content types alone would give INVALID_XLSX_OPC, so
         // entry names must be checked before the package structure.
         return With([](auto& p) {
           p.drop.insert("[Content_Types].xml");
           p.extra.emplace_back("xl/vbaProjectSignature.bin", "");
         });
       },
       "b.xlsx", "MACRO_ENABLED_XLSX"},
      {"external link",
       [] {
         // The entry is empty, so its name alone must bring the refusal.
         return With(
             [](auto& p) { p.extra.emplace_back("xl/externalLinks/externalLink1.xml", ""); });
       },
       "b.xlsx", "XLSX_EXTERNAL_REFERENCE"},
      {"data connections",
       [] { return With([](auto& p) { p.extra.emplace_back("xl/connections.xml", ""); }); },
       "b.xlsx", "XLSX_EXTERNAL_REFERENCE"},
      {"embedding",
       [] {
         return With([](auto& p) { p.extra.emplace_back("xl/embeddings/oleObject1.bin", ""); });
       },
       "b.xlsx", "UNSUPPORTED_EMBEDDED_OBJECT"},
      {"control",
       [] { return With([](auto& p) { p.extra.emplace_back("xl/ctrlProps/ctrlProp1.xml", ""); }); },
       "b.xlsx", "UNSUPPORTED_EMBEDDED_OBJECT"},
      {"entry at its cap", [] { return Declaring(1, 67108864); }, "b.xlsx", ""},
      {"entry past its cap", [] { return Declaring(1, 67108865); }, "b.xlsx",
       "XLSX_ENTRY_SIZE_EXCEEDED"},
      {"entries exactly at the sum cap", [] { return DeclaringInAll(209715200); }, "b.xlsx", ""},
      {"entries one byte past the sum cap", [] { return DeclaringInAll(209715201); }, "b.xlsx",
       "XLSX_EXPANDED_SIZE_EXCEEDED"},
      {"35 entries of 6,000,000 bytes", [] { return Declaring(35, 6000000); }, "b.xlsx",
       "XLSX_EXPANDED_SIZE_EXCEEDED"},
      {"34 entries of 6,000,000 bytes", [] { return Declaring(34, 6000000); }, "b.xlsx", ""},
      {"no content types",
       [] { return With([](auto& p) { p.drop.insert("[Content_Types].xml"); }); }, "b.xlsx",
       "INVALID_XLSX_OPC: [Content_Types].xml is missing"},
      {"no package relationships",
       [] { return With([](auto& p) { p.drop.insert("_rels/.rels"); }); }, "b.xlsx",
       "INVALID_XLSX_OPC: _rels/.rels is missing"},
      {"workbook in an upper-case folder",
       [] {
         // The workbook part is looked up by its exact name, unlike the macro names, so "XL/" does
         // not stand in for "xl/".
         std::string b = base::xlsxtest::Build(Valid());
         base::ziptest::RenameEntry(b, "xl/workbook.xml", "XL/workbook.xml");
         return b;
       },
       "b.xlsx", "INVALID_XLSX_OPC: xl/workbook.xml is missing"},
      {"content types too large",
       [] {
         return With([](auto& p) {
           // 7 + 1,048,576 + 8 = 1,048,591 bytes, 15 past kMaxPackageMetadataBytes. The XML itself
           // is well formed, so the size is the reason for the refusal.
           p.replace["[Content_Types].xml"] = "<Types>" + std::string(1048576, ' ') + "</Types>";
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: [Content_Types].xml cannot be read"},
      {"content types holding more than declared",
       [] {
         std::string b = base::xlsxtest::Build(Valid());
         // Ten bytes are declared while the entry holds more, so the read has to fail instead of
         // returning a cut-off part.
         base::ziptest::SetDeclaredSize(b, "[Content_Types].xml", 10);
         return b;
       },
       "b.xlsx", "INVALID_XLSX_OPC: [Content_Types].xml cannot be read"},
      {"content types of another root",
       [] { return With([](auto& p) { p.replace["[Content_Types].xml"] = "<Typess/>"; }); },
       "b.xlsx", "INVALID_XLSX_OPC: [Content_Types].xml is invalid"},
      {"content types with a doctype",
       [] {
         // The root is the right one, which leaves the doctype as the reason.
         return With(
             [](auto& p) { p.replace["[Content_Types].xml"] = "<!DOCTYPE Types><Types/>"; });
       },
       "b.xlsx", "INVALID_XLSX_OPC: [Content_Types].xml is invalid"},
      {"macro content type",
       [] {
         // No entry has a macro name here; the declared content type is enough.
         return With([](auto& p) {
           p.replace["[Content_Types].xml"] =
               "<Types><Override PartName=\"/xl/workbook.xml\" "
               "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/></Types>";
         });
       },
       "b.xlsx", "MACRO_ENABLED_XLSX"},
      {"workbook declared by default only",
       [] {
         // The default gives the right type to .xml parts in general, which does not count as
         // declaring the workbook part itself.
         return With([](auto& p) {
           p.replace["[Content_Types].xml"] =
               "<Types><Default Extension=\"xml\" ContentType=\"application/"
               "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>";
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: xl/workbook.xml content type is missing"},
      {"package relationship external",
       [] {
         // The first relationship is valid, so the refusal comes from the second. It has no
         // TargetMode: the drive letter alone makes the target external.
         return With([](auto& p) {
           p.replace["_rels/.rels"] =
               Rels("<Relationship Id=\"a\" Type=\"" + kOfficeDocument +
                    "\" Target=\"xl/workbook.xml\"/><Relationship Id=\"b\" Type=\"t\" "
                    "Target=\"C:\\x.xlsx\"/>");
         });
       },
       "b.xlsx", "XLSX_EXTERNAL_REFERENCE"},
      {"workbook target with a leading slash",
       [] {
         // With or without the leading slash, the target names the same part.
         return With([](auto& p) {
           p.replace["_rels/.rels"] = Rels("<Relationship Id=\"a\" Type=\"" + kOfficeDocument +
                                           "\" Target=\"/xl/workbook.xml\"/>");
         });
       },
       "b.xlsx", ""},
      {"workbook target with a dot step",
       [] {
         // Targets are not resolved like paths here: the dot step makes this one differ from the
         // workbook's name.
         return With([](auto& p) {
           p.replace["_rels/.rels"] = Rels("<Relationship Id=\"a\" Type=\"" + kOfficeDocument +
                                           "\" Target=\"./xl/workbook.xml\"/>");
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: office document relationship is missing"},
      {"strict office document type",
       [] {
         return With([](auto& p) {
           p.replace["_rels/.rels"] = Rels(
               "<Relationship Id=\"a\" "
               "Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument\" "
               "Target=\"xl/workbook.xml\"/>");
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: office document relationship is missing"},
      {"workbook of another root",
       [] { return With([](auto& p) { p.replace["xl/workbook.xml"] = "<book/>"; }); }, "b.xlsx",
       "INVALID_XLSX_OPC: xl/workbook.xml is invalid"},
      {"external references in the workbook",
       [] {
         // There is no external link entry, so the reference has to be found in the workbook's own
         // XML.
         return With([](auto& p) {
           p.replace["xl/workbook.xml"] =
               "<workbook><externalReferences><externalReference/></externalReferences></workbook>";
         });
       },
       "b.xlsx", "XLSX_EXTERNAL_REFERENCE"},
      {"negative shared-string index",
       [] {
         // Spaces around the number must not hide its sign.
         return With([](auto& p) {
           p.sheets[0].raw_xml = SheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v> -1 </v></c></row>");
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: xl/worksheets/sheet1.xml has negative shared string index"},
      {"negative index written as a character reference",
       [] {
         return With([](auto& p) {
           // "&#45;" is the minus sign, so the value must be tested after XML decoding and not in
           // the raw bytes.
           p.sheets[0].raw_xml =
               SheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>&#45;1</v></c></row>");
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: xl/worksheets/sheet1.xml has negative shared string index"},
      {"first of two faulty worksheets in sorted order",
       [] {
         return With([](auto& p) {
           p.sheets.push_back(p.sheets[0]);
           p.sheets[0].raw_xml = SheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>-1</v></c></row>");
           p.sheets[1].raw_xml = p.sheets[0].raw_xml;
           // "a.xml" sorts ahead of "sheet1.xml", so it is the part named in the message although
           // it is added last.
           p.extra.emplace_back("xl/worksheets/a.xml", *p.sheets[0].raw_xml);
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: xl/worksheets/a.xml has negative shared string index"},
      {"worksheet named only by the workbook relationships",
       [] {
         return With([](auto& p) {
           p.replace["xl/_rels/workbook.xml.rels"] =
               Rels("<Relationship Id=\"rId1\" Type=\"t\" Target=\"/xl/data/s.xml\"/>");
           // This part lies outside xl/worksheets/, so it can be recognised as a worksheet only by
           // following the workbook's relationships.
           p.extra.emplace_back("xl/data/s.xml", SheetXml("<row><c t=\"s\"><v>-2</v></c></row>"));
         });
       },
       "b.xlsx", "INVALID_XLSX_OPC: xl/data/s.xml has negative shared string index"},
      {"negative value of a number cell, negative zero, element in the value",
       [] {
         // Three cells that must pass: -1 without t="s" is a plain number, -0 is not below zero,
         // and a value with an element inside is not taken as an index.
         return With([](auto& p) {
           p.sheets[0].raw_xml = SheetXml(
               "<row r=\"1\"><c r=\"A1\"><v>-1</v></c><c r=\"B1\" t=\"s\"><v>-0</v></c>"
               "<c r=\"C1\" t=\"s\"><v><x/>-1</v></c></row>");
         });
       },
       "b.xlsx", ""},
      {"external hyperlink of a worksheet",
       [] {
         return With([](auto& p) {
           p.extra.emplace_back(
               "xl/worksheets/_rels/sheet1.xml.rels",
               Rels("<Relationship Id=\"h\" Type=\"hyperlink\" Target=\"https://example.com/\" "
                    "TargetMode=\"External\"/>"));
         });
       },
       "b.xlsx", "XLSX_EXTERNAL_REFERENCE"},
      {"protocol-relative target",
       [] {
         // No TargetMode is given; the two slashes after the leading space are what make the
         // target external.
         return With([](auto& p) {
           p.extra.emplace_back("xl/worksheets/_rels/sheet1.xml.rels",
                                Rels("<Relationship Id=\"h\" Type=\"t\" Target=\" //host/x\"/>"));
         });
       },
       "b.xlsx", "XLSX_EXTERNAL_REFERENCE"},
      {"target of no valid URL syntax",
       [] {
         return With([](auto& p) {
           p.extra.emplace_back(
               "xl/worksheets/_rels/sheet1.xml.rels",
               Rels("<Relationship Id=\"h\" Type=\"t\" Target=\"http://h/%zz\"/>"));
         });
       },
       "b.xlsx", ""},
      {"relationship part that is none",
       [] {
         // The suffix in capitals still marks a relationship part, so its root element is checked
         // and <x/> is refused.
         return With([](auto& p) { p.extra.emplace_back("xl/drawings/_rels/d.xml.RELS", "<x/>"); });
       },
       "b.xlsx", "INVALID_XLSX_OPC: xl/drawings/_rels/d.xml.RELS is invalid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The built bytes are gone after this statement, so the error must own its text and not point
    // into them.
    const base::Error err = ValidatePackage(c.filename, c.content());
    EXPECT_EQ(err.Message(), c.message);
    if (err) {
      // For "INVALID_XLSX_ZIP: zip open: ..." the first 16 characters must equal the code.
      EXPECT_EQ(err.Message().substr(0, PackageErrorCodeOf(err).size()), PackageErrorCodeOf(err));
    }
  }
}

// Content that starts like a ZIP file but cannot be opened carries the reader's error as its
// cause. Empty content has the same code but no cause, so the code does not tell the two apart.
TEST(ValidatePackageTest, ArchiveReaderErrorIsTheCause) {
  const base::Error err = ValidatePackage("b.xlsx", "PK\x03\x04 not really");
  EXPECT_EQ(PackageErrorCodeOf(err), "INVALID_XLSX_ZIP");
  EXPECT_FALSE(err.Cause().ok());
  EXPECT_EQ(PackageErrorCodeOf(ValidatePackage("b.xlsx", "")), "INVALID_XLSX_ZIP");
  EXPECT_TRUE(ValidatePackage("b.xlsx", "").Cause().ok());
}

}  // namespace
}  // namespace publicworks::workbook
