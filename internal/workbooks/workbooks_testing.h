// Test support: whether LibreOffice opens a workbook the export wrote, by converting it to PDF
// headless, so that a file a spreadsheet program would refuse or want to repair fails a test.
// soffice is heavy: tests that call this carry the ctest property RUN_SERIAL.
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace workbooks::testing {

// Converts bytes (a file of that extension, "xlsx") to PDF with `soffice --headless` in a private
// temporary folder and profile, which it removes afterwards. Fails with soffice's output when it
// cannot be found, fails, runs past two minutes or writes no PDF.
base::Error ConvertsWithLibreOffice(std::string_view bytes, std::string_view extension);

}  // namespace workbooks::testing
