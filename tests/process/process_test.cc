/*
 * Checks RunProgram against real system tools: env and cat show what reaches the child and comes
 * back, while a missing path and a short time-out show two ways a run can fail.
 */
#include "tests/process/process.h"

#include <gtest/gtest.h>

namespace vtest {
namespace {

TEST(RunProgramTest, PassesArgsEnvironmentAndStdin) {
  ProgramResult env = RunProgram("/usr/bin/env", {}, {{"TZ", "Asia/Taipei"}, {"A", "x y"}});
  EXPECT_EQ(env.exit_code, 0) << env.Describe();
  // The exact match also shows that no variable of the test's own environment reaches the child.
  EXPECT_EQ(env.stdout_data, "A=x y\nTZ=Asia/Taipei\n");

  ProgramResult cat = RunProgram("/bin/cat", {"-"}, {}, "報價單\n");
  EXPECT_EQ(cat.exit_code, 0) << cat.Describe();
  EXPECT_EQ(cat.stdout_data, "報價單\n");

  ProgramResult missing_file = RunProgram("/bin/cat", {"/nonexistent-file"});
  EXPECT_EQ(missing_file.exit_code, 1);
  // The child ran and exited by itself, so its status 1 is a result and not an error.
  EXPECT_FALSE(missing_file.error);
  EXPECT_NE(missing_file.stderr_data.find("nonexistent-file"), std::string::npos);
}

TEST(RunProgramTest, FailuresAreReported) {
  ProgramResult missing = RunProgram("/nonexistent/varnestra-tool");
  EXPECT_TRUE(missing.error);
  EXPECT_FALSE(missing.timed_out);
  // Both outputs are empty here, so the path can only come from the error's message.
  EXPECT_NE(missing.Describe().find("varnestra-tool"), std::string::npos);

  // Without the time-out this would succeed after 30 seconds.
  ProgramResult slow = RunProgram("/bin/sleep", {"30"}, {}, {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timed_out) << slow.Describe();
  EXPECT_TRUE(slow.error);
}

}  // namespace
}  // namespace vtest
