// The single argument --print-release-environment, given to each built program as a child
// process: the server's line, exit 0, nothing else written. The transfer helper is the static
// program built without the sanitizers, so it is held to the server's answer here rather than to
// a library call.
#include <gtest/gtest.h>

#include <string>

#include "tests/process/process.h"

namespace {

vtest::ProgramResult PrintReleaseEnvironment(const char* program) {
  // No environment at all: the answer comes before any configuration is read.
  return vtest::RunProgram(vtest::ProgramPath(program), {"--print-release-environment"}, {});
}

TEST(ReleaseEnvironmentProgramTest, EveryProgramPrintsTheServersLine) {
  const vtest::ProgramResult server = PrintReleaseEnvironment("varnestra-api");
  ASSERT_EQ(server.exit_code, 0) << server.Describe();
  EXPECT_EQ(server.stdout_data, "{\"approvedTestOrigin\":\"\"}\n");
  for (const char* program : {"varnestra-transfer-io", "varnestra-migrate", "varnestra-backup",
                              "varnestra-install-demo-data", "varnestra-local-admin-bind"}) {
    SCOPED_TRACE(program);
    const vtest::ProgramResult r = PrintReleaseEnvironment(program);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_data, server.stdout_data);
    EXPECT_EQ(r.stderr_data, "");
  }
}

}  // namespace
