#include "internal/publicworks/publicworks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/standin/standin.h"

namespace publicworks {
namespace {

TEST(ProjectFormatPolicy, StandardAlwaysOtherTextsNeverPccesFromTheSettings) {
  // The settings store cannot read yet, so PCCES carries its error through unchanged.
  ProjectFormatPolicy policy(std::make_shared<SettingsStore>(base::pg::Pool(), base::Clock()));
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string format;
    base::Error want;
  };
  const Case kCases[] = {
      {"STANDARD", {}},
      {"PCCES", platform::standin::kNotImplemented},
      {"standard", ErrInvalidVarnestraFormat},
      {"", ErrInvalidVarnestraFormat},
      {"PCCES ", ErrInvalidVarnestraFormat},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    const base::Error got = policy.ValidateCreateVarnestraFormat(ctx, c.format);
    if (c.want.ok()) {
      EXPECT_TRUE(got.ok()) << got.Message();
    } else {
      EXPECT_TRUE(base::Is(got, c.want)) << got.Message();
    }
  }
}

}  // namespace
}  // namespace publicworks
