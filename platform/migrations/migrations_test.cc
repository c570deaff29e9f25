/*
 * Checks that LatestVersion succeeds and reports 95; a migration with a higher version needs this
 * number raised.
 */
#include "platform/migrations/migrations.h"

#include <gtest/gtest.h>

#include "tests/database/test_database.h"

namespace platform::migrations {
namespace {

TEST(MigrationsTest, LatestEmbeddedVersion) {
  auto v = LatestVersion();
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, 95);
}

}  // namespace
}  // namespace platform::migrations
