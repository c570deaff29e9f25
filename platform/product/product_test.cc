/*
 * Checks which identities count as complete, how the process stops on misuse, and that callers of
 * Current get their own copy.
 */
#include "platform/product/product.h"

#include <gtest/gtest.h>

namespace platform::product {
namespace {

Identity Valid() {
  return {"VARNESTRA", "varnestra", "Varnestra", "Velmaris Varnestra", 18090, 15432};
}

TEST(ProductTest, CompletenessRules) {
  struct Case {
    const char* name;
    void (*change)(Identity&);
    bool complete;
  };
  // The ports 65535 and 65536 pin both sides of the upper bound.
  const Case cases[] = {
      {"valid", [](Identity&) {}, true},
      {"port 0", [](Identity& i) { i.PublicOriginPort = 0; }, false},
      {"port 65536", [](Identity& i) { i.PublicOriginPort = 65536; }, false},
      {"port 65535", [](Identity& i) { i.PublicOriginPort = 65535; }, true},
      {"empty internal name", [](Identity& i) { i.InternalName.clear(); }, false},
      {"empty code", [](Identity& i) { i.Code.clear(); }, false},
      {"database port 0 is checked elsewhere", [](Identity& i) { i.DatabasePort = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id = Valid();
    c.change(id);
    EXPECT_EQ(Complete(id), c.complete);
  }
}

// EXPECT_EXIT runs the call in a child process. GoogleTest runs suites named *DeathTest first, so
// the Configure call in CurrentReturnsACopy has not yet set the identity here.
TEST(ProductDeathTest, CurrentBeforeConfigureStops) {
  EXPECT_EXIT(Current(), testing::ExitedWithCode(2), "product: Configure was not called");
}

TEST(ProductDeathTest, IncompleteIdentityStops) {
  Identity id = Valid();
  id.PublicOriginPort = 0;
  EXPECT_EXIT(Configure(id), testing::ExitedWithCode(2), "product: incomplete identity");
}

TEST(ProductTest, CurrentReturnsACopy) {
  Configure(Valid());
  Identity copy = Current();
  // Were Current to return a reference, this write would show in the next call.
  copy.Slug = "changed";
  EXPECT_EQ(Current().Slug, "varnestra");
}

}  // namespace
}  // namespace platform::product
