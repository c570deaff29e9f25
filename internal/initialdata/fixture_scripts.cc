/*
 * The three script accessors rely on an exact match between the name written here and an embedded
 * path, so renaming a fixture file means changing its accessor too.
 */
#include "internal/initialdata/fixture_scripts.h"

#include "generated/demo_fixtures.h"

namespace initialdata {

std::string_view demoFixtureFile(std::string_view name) {
  for (const embedded::File& f : embedded::demo_fixtures()) {
    if (f.path == name) return f.data;
  }
  return {};
}

std::string_view demoV1Source() { return demoFixtureFile("demo_v1.sql"); }
std::string_view demoAnalysisV2Source() { return demoFixtureFile("demo_analysis_v2.sql"); }
std::string_view demoSmartVarnestraSource() {
  return demoFixtureFile("demo_smart_varnestra_v3.sql");
}

}  // namespace initialdata
