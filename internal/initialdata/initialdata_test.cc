#include "internal/initialdata/initialdata.h"

#include <gtest/gtest.h>

#include "tests/database/test_database.h"

namespace initialdata {
namespace {

TEST(FinalizeDemoV1Commit, SuccessfulCommitKeepsTheFiles) {
  int cleanups = 0;
  EXPECT_FALSE(FinalizeDemoV1Commit({}, [&] {
    ++cleanups;
    return base::Error();
  }));
  EXPECT_EQ(cleanups, 0);
}

TEST(FinalizeDemoV1Commit, ServerRollbackRemovesTheFiles) {
  // The commit error as base::pg gives it for a transaction whose statement failed.
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  const base::Context ctx = base::Context::Background();
  auto tx = db->pool().Begin(ctx);
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->Exec(ctx, "SELECT 1/0"));
  const base::Error commit_err = tx->Commit(ctx);
  ASSERT_TRUE(commit_err);

  int cleanups = 0;
  const base::Error cleanup_err("remove demo attachments: busy");
  const base::Error got = FinalizeDemoV1Commit(commit_err, [&] {
    ++cleanups;
    return cleanup_err;
  });
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(got.Message(), "commit demo data installation rolled back: " + commit_err.Message() +
                               "\nremove demo attachments: busy");
  EXPECT_FALSE(base::Is(got, ErrCommitOutcomeUnknown));
}

TEST(FinalizeDemoV1Commit, OtherCommitFailuresLeaveTheFiles) {
  int cleanups = 0;
  const base::Error got = FinalizeDemoV1Commit(base::Error("connection reset"), [&] {
    ++cleanups;
    return base::Error();
  });
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(base::Is(got, ErrCommitOutcomeUnknown));
  EXPECT_EQ(got.Message(),
            "demo data commit outcome is unknown\ncommit demo data installation: connection reset");
}

}  // namespace
}  // namespace initialdata
