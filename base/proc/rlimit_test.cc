/*
 * Checks that RaiseFileLimit lifts the soft descriptor limit to the hard one, from below and when
 * it is already there. The limits belong to the whole process, so the test saves them first and
 * sets its own before each case. The saved pair goes back in a destructor, which also runs when an
 * ASSERT leaves the test early.
 */
#include "base/proc/rlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace base::proc {
namespace {

// Puts the process's limits back as they were, whatever the test did to them.
class SavedFileLimit {
 public:
  SavedFileLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0) << std::strerror(errno); }
  ~SavedFileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0) << std::strerror(errno); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

rlimit Current() {
  rlimit now{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0) << std::strerror(errno);
  return now;
}

TEST(RaiseFileLimitTest, RaisesTheSoftLimitToTheHardOne) {
  SavedFileLimit restore;
  const rlim_t hard = restore.saved().rlim_max;
  struct Case {
    const char* name;
    rlim_t soft;  // set before the call
  };
  const Case kCases[] = {
      {"lowered", hard / 2},
      {"already at the hard limit", hard},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The hard limit is passed unchanged, since an unprivileged process that lowers it cannot
    // raise it again. With a hard limit of 4096 the first case starts from 2048.
    const rlimit lowered{c.soft, hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);

    Result<FileLimit> raised = RaiseFileLimit();
    ASSERT_TRUE(raised) << raised.error().Message();
    EXPECT_EQ(raised->soft, hard);
    EXPECT_EQ(raised->hard, hard);
    const rlimit now = Current();
    EXPECT_EQ(now.rlim_cur, hard);
    EXPECT_EQ(now.rlim_max, hard);
  }
}

}  // namespace
}  // namespace base::proc
