/*
 * Runs fixed texts through containsForbiddenAnswerContent, some that must be caught and some near
 * misses that must pass.
 */
#include "internal/lineinquirysync/forbidden_content.h"

#include <gtest/gtest.h>

#include <string>

namespace lineinquirysync {
namespace {

TEST(ContainsForbiddenAnswerContent, CatchesPricesPromisesAndQuoteNumbers) {
  struct Case {
    std::string text;
    bool forbidden;
  };
  // "大約2萬元", "3,500 元", "３５００塊", "可打8折" and both "q-" rows hold no forbidden substring, so they
  // reach the price patterns. "AQ-2" passes because no word boundary stands before its Q.
  const Case kCases[] = {
      {"我們保證準時完工", true},
      {"一定可以", true},
      {"Price on request", true},
      {"PRICE", true},
      {"ask about our discount", true},
      {"costs $", true},
      {"$ 300", true},
      {"大約2萬元", true},
      {"3,500 元", true},
      {"３５００塊", true},
      {"可打8折", true},
      {"NTD 500", true},
      {"ntd500", true},
      {"USD12", true},
      {"Q-2 is ready", true},
      {"see q-20270101", true},
      {"報價單", true},
      {"¥", true},
      {"第3週施工", false},
      {"3 floors", false},
      {"AQ-2", false},
      {"Q-x", false},
      {"", false},
      {"請提供現場照片與尺寸", false},
      {"三樓的樓梯", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsForbiddenAnswerContent(c.text), c.forbidden);
  }
}

}  // namespace
}  // namespace lineinquirysync
