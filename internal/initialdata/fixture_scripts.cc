#include "internal/initialdata/fixture_scripts.h"

#include "generated/demo_fixtures.h"

namespace initialdata {
namespace {

std::string_view EmbeddedScript(std::string_view name) {
  for (const embedded::File& f : embedded::demo_fixtures()) {
    if (f.path == name) return f.data;
  }
  return {};
}

}  // namespace

std::string_view demoV1Source() { return EmbeddedScript("demo_v1.sql"); }
std::string_view demoAnalysisV2Source() { return EmbeddedScript("demo_analysis_v2.sql"); }
std::string_view demoSmartVarnestraSource() {
  return EmbeddedScript("demo_smart_varnestra_v3.sql");
}

}  // namespace initialdata
