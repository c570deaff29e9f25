/*
 * Checks the release line that the binaries print: its full text, which argument lists trigger it,
 * and what PrintTo returns when the stream fails. PrintTo takes the stream as a parameter, so the
 * tests pass a temporary file or a failing device instead of standard output.
 */
#include "internal/releaseenvironment/releaseenvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace releaseenvironment {
namespace {

TEST(ReleaseEnvironmentTest, DeliveredBuildHasNoTestOrigin) {
  EXPECT_EQ(Line(), "{\"approvedTestOrigin\":\"\"}\n");
}

TEST(ReleaseEnvironmentTest, OnlyTheExactSingleArgumentIsRecognised) {
  struct Case {
    std::vector<const char*> argv;
    Outcome want;
  };
  const Case cases[] = {
      {{"prog"}, Outcome::kNotRequested},
      {{"prog", "--print-release-environment"}, Outcome::kPrinted},
      {{"prog", "-print-release-environment"}, Outcome::kNotRequested},
      {{"prog", "--print-release-environment "}, Outcome::kNotRequested},
      {{"prog", "--print-release-environment", "x"}, Outcome::kNotRequested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PrintTo(static_cast<int>(c.argv.size()), c.argv.data(), out), c.want);
    // PrintTo flushes what it prints, so the position equals the bytes written; it is 0 when the
    // arguments were not recognised.
    long written = std::ftell(out);
    std::fclose(out);
    EXPECT_EQ(written, c.want == Outcome::kPrinted ? static_cast<long>(Line().size()) : 0);
  }
}

TEST(ReleaseEnvironmentTest, WriteFailureIsReported) {
  // On Linux, /dev/full opens normally but fails writes with "no space left", which a buffered
  // stream may notice only at fflush.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const char* argv[] = {"prog", "--print-release-environment"};
  EXPECT_EQ(PrintTo(2, argv, full), Outcome::kWriteFailed);
  std::fclose(full);
}

}  // namespace
}  // namespace releaseenvironment
