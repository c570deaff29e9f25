#include "base/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace base::http {
namespace {

TEST(ParseQuery, PairsInOrderWithRepeatsOrOneFailureForTheWholeQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    std::optional<Pairs> want;  // nullopt: malformed
  };
  const Case kCases[] = {
      {"", Pairs{}},
      {"page=2&pageSize=10", Pairs{{"page", "2"}, {"pageSize", "10"}}},
      {"page=1&page=2", Pairs{{"page", "1"}, {"page", "2"}}},
      {"page&&pageSize=", Pairs{{"page", ""}, {"pageSize", ""}}},
      {"a+b=c%20d%2B", Pairs{{"a b", "c d+"}}},
      {"a=%zz", std::nullopt},
      {"a=1&b=%", std::nullopt},
      {"%4=1", std::nullopt},
      {"a=1;b=2", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    auto got = ParseQuery(c.query);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kMalformedQuery));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
    // QueryValue reads the first value of the same pairs.
    for (const auto& [name, value] : *c.want) {
      for (const auto& [n, v] : *c.want) {
        if (n == name) {
          EXPECT_EQ(QueryValue(c.query, name), v);
          break;
        }
      }
    }
  }
  // QueryValue goes on past a pair that does not decode.
  EXPECT_EQ(QueryValue("a=%zz&a=2", "a"), "2");
}

}  // namespace
}  // namespace base::http
