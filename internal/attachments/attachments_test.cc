/*
 * Checks that a store reports its directory in cleaned form, without dot steps, doubled slashes or
 * a trailing slash; a default-constructed pool is enough, so no database is needed.
 */
#include "internal/attachments/attachments.h"

#include <gtest/gtest.h>

#include <string>

namespace attachments {
namespace {

TEST(NewStore, CleansTheDirectoryPath) {
  struct Case {
    std::string given, want;
  };
  const Case kCases[] = {
      {"data/attachments", "data/attachments"},
      {"data/./attachments/", "data/attachments"},
      {"data/x/../attachments", "data/attachments"},
      {"/var/lib/a//b/", "/var/lib/a/b"},
      {"/", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(NewStore(base::pg::Pool(), c.given)->directory(), c.want);
  }
}

}  // namespace
}  // namespace attachments
