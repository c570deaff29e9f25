// A written budget workbook opens in LibreOffice without a repair, and shows its long item names
// whole.
#include <gtest/gtest.h>

#include <string_view>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"
#include "internal/workbooks/workbooks_testing.h"

namespace publicworks::exports {
namespace {

TEST(WritePCCESWorkbook, OpensInLibreOfficeShowingLongNamesWhole) {
  testing::Quote q = testing::LinkedQuote();
  // LibreOffice does not fit a row to its wrapped text when it opens a file.
  q.tree[0].Children[0].Name = workbooks::testing::kLongItemName;
  auto bytes = WritePCCESWorkbook(q.Projection());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto words = workbooks::testing::PdfWordsWithLibreOffice(*bytes, "xlsx");
  ASSERT_TRUE(words) << words.error().Message();
  struct Case {
    std::string_view sheet, column, next_column;
  };
  // The summary's header "工  作  項  目" prints as four words.
  const Case kCases[] = {{"預算總表", "工", "金額(元)"}, {"預算詳細表", "項目及說明", "單位"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sheet);
    auto shown = workbooks::testing::CellText(*words, "壹.1", "壹.2", c.column, c.next_column);
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(*shown, workbooks::testing::WithoutSpaces(workbooks::testing::kLongItemName));
  }
}

}  // namespace
}  // namespace publicworks::exports
