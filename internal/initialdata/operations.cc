/*
 * Answers the upgrade call with one fixed error, without reading either argument.
 */
#include "internal/initialdata/operations.h"

#include "platform/standin/standin.h"

namespace initialdata {

base::Error UpgradeDemoAnalysisV2(const base::Context&, std::string_view) {
  return platform::standin::kNotImplemented;
}

}  // namespace initialdata
