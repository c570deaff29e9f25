#include "internal/initialdata/operations.h"

#include "platform/standin/standin.h"

namespace initialdata {

base::Error UpgradeDemoAnalysisV2(const base::Context&, std::string_view) {
  return platform::standin::kNotImplemented;
}

base::Error ResetAndInstallDemoV1(const base::Context&, std::string_view, std::string_view) {
  return platform::standin::kNotImplemented;
}

base::Result<std::vector<DemoRemovalCount>> PreviewDemoRemoval(const base::Context&,
                                                               std::string_view) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Result<std::vector<DemoRemovalCount>> RemoveDemoData(const base::Context&, std::string_view,
                                                           std::string_view) {
  return base::Fail(platform::standin::kNotImplemented);
}

}  // namespace initialdata
