#include "internal/initialdata/initialdata.h"

#include <string>

#include "platform/standin/standin.h"

namespace initialdata {
namespace {

// base::pg reports a COMMIT that the server turned into ROLLBACK by this text only.
bool RolledBack(const base::Error& err) {
  return err.Message().find("transaction was rolled back") != std::string::npos;
}

}  // namespace

base::Result<CleanupFunc> InstallDemoV1InTransaction(const base::Context&, base::pg::Tx&,
                                                     std::string_view) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Error FinalizeDemoV1Commit(const base::Error& commit_err, const CleanupFunc& cleanup) {
  if (commit_err.ok()) return {};
  if (RolledBack(commit_err)) {
    base::Error cleanup_err = cleanup ? cleanup() : base::Error();
    return base::Join(
        {base::Wrap(commit_err, "commit demo data installation rolled back"), cleanup_err});
  }
  return base::Join(
      {ErrCommitOutcomeUnknown, base::Wrap(commit_err, "commit demo data installation")});
}

}  // namespace initialdata
