/*
 * Pins the newest embedded version and checks, over small hand-made file lists, how
 * LatestVersionOf picks the highest version, skips entries and reports errors.
 */
#include "platform/schema/migrations/migrations.h"

#include <gtest/gtest.h>

namespace platform::schema::migrations {
namespace {

TEST(MigrationsTest, LatestEmbeddedVersion) {
  auto v = LatestVersion();
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Adding a newer product migration means raising this number.
  EXPECT_EQ(*v, 97);
}

TEST(MigrationsTest, LatestVersionOfFileTrees) {
  using schema::runner::EmbeddedFile;
  struct Case {
    const char* name;
    std::vector<EmbeddedFile> files;
    std::int64_t want;  // 0: error
    const char* error;
  };
  // The versions are given out of order, with the highest in the middle, so taking the first or
  // last file would fail. The last case shows that version 0 counts as no migration.
  const Case cases[] = {
      {"highest wins", {{"00002_b.sql", ""}, {"00010_c.sql", ""}, {"00001_a.sql", ""}}, 10, ""},
      {"other endings and folders skipped",
       {{"00003_a.sql", ""}, {"README.md", ""}, {"sub/00099_x.sql", ""}},
       3,
       ""},
      {"no underscore",
       {{"00001_a.sql", ""}, {"bad.sql", ""}},
       0,
       "invalid migration filename \"bad.sql\""},
      {"letters before the underscore",
       {{"v2_a.sql", ""}},
       0,
       "invalid migration filename \"v2_a.sql\""},
      {"nothing", {{"notes.txt", ""}}, 0, "no embedded migrations"},
      {"only version 0", {{"0_a.sql", ""}}, 0, "no embedded migrations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LatestVersionOf(c.files);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The whole message is compared, so it must name the offending file.
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace platform::schema::migrations
