// Uploaded workbooks are checked as ZIP packages before anything reads them. Whatever the bytes,
// the check ends with success or one refusal whose text begins with its own code from the fixed
// list, never with a crash, a hang or a read past an entry's declared size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/publicworks/workbook/package_check.h"

namespace {

constexpr std::string_view kCodes[] = {"INVALID_XLSX_EXTENSION",
                                       "XLSX_FILE_TOO_LARGE",
                                       "INVALID_XLSX_ZIP",
                                       "UNSUPPORTED_OFFICE_COMPOUND_FILE",
                                       "XLSX_ENTRY_COUNT_EXCEEDED",
                                       "INVALID_XLSX_OPC",
                                       "ENCRYPTED_XLSX",
                                       "MACRO_ENABLED_XLSX",
                                       "XLSX_EXTERNAL_REFERENCE",
                                       "UNSUPPORTED_EMBEDDED_OBJECT",
                                       "XLSX_ENTRY_SIZE_EXCEEDED",
                                       "XLSX_EXPANDED_SIZE_EXCEEDED"};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const base::Error err = publicworks::workbook::ValidatePackage("budget.xlsx", content);
  if (err.ok()) return 0;
  const std::string_view code = publicworks::workbook::PackageErrorCodeOf(err);
  bool known = false;
  for (std::string_view c : kCodes) known = known || c == code;
  Check(known);
  Check(err.Message().starts_with(code));
  return 0;
}
