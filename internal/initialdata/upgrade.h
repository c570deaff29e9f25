// Private to the package: the second and third demonstration layers. Each layer is recognised by
// its marker user and guarded by a validity query written against its script's own values, so an
// upgrade of a complete installation writes nothing and one whose rows disagree with its markers
// is refused rather than patched.
#pragma once

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"

namespace initialdata {

// The newest embedded migration against the applied one; nothing is locked or written.
base::Error checkDemoMigrationVersion(const base::Context& ctx, base::pg::Tx& tx);

// The layers of UpgradeDemoAnalysisV2InTransaction without its migration check and without its
// mend of an earlier first layer, for the installation, which has made the check and has just
// written the current first layer.
base::Error upgradeDemoLayersInTransaction(const base::Context& ctx, base::pg::Tx& tx);

base::Error UpgradeDemoSmartVarnestraInTransaction(const base::Context& ctx, base::pg::Tx& tx);

// One query: the second layer's rows are as its script wrote them.
base::Result<bool> demoAnalysisV2InstalledIsValid(const base::Context& ctx, base::pg::Tx& tx);

struct DemoSmartVarnestraState {
  bool present = false;  // the third layer's marker id or subject is taken
  bool valid = false;    // and everything the layer wrote is as its script left it
};
base::Result<DemoSmartVarnestraState> demoSmartVarnestraState(const base::Context& ctx,
                                                              base::pg::Tx& tx);

}  // namespace initialdata
