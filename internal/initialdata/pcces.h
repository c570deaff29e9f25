// Private to the package: the public-works demonstration project, built the way a user's import
// would be: a small synthetic budget written by the workbook writer, read back by the import's
// recogniser, turned into a quote document by its builder and priced by the engine.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"
#include "internal/publicworks/workbook/preview.h"

namespace initialdata {

struct DemoPCCESWorkbook {
  std::string bytes;
  publicworks::workbook::Preview preview;
};

// The same workbook and preview on every call; the validity test relies on it.
base::Result<DemoPCCESWorkbook> buildDemoPCCESWorkbook();
base::Error installDemoPCCES(const base::Context& ctx, base::pg::Tx& tx, std::string_view owner_id);
base::Result<bool> demoPCCESInstalledIsValid(const base::Context& ctx, base::pg::Tx& tx);

}  // namespace initialdata
