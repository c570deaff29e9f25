// A written budget workbook opens in LibreOffice without a repair.
#include <gtest/gtest.h>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"
#include "internal/workbooks/workbooks_testing.h"

namespace publicworks::exports {
namespace {

TEST(WritePCCESWorkbook, OpensInLibreOffice) {
  const testing::Quote q = testing::LinkedQuote();
  auto bytes = WritePCCESWorkbook(q.Projection());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  base::Error err = workbooks::testing::ConvertsWithLibreOffice(*bytes, "xlsx");
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace publicworks::exports
