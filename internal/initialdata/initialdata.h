// The demonstration data that the local administrator's first setup installs inside its own
// transaction, and the decision of what a failed commit of that transaction means for the
// attachment files already written. A stand-in for now: the installation answers
// platform::standin::kNotImplemented (so a setup that calls it rolls back); the commit decision is
// built.
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"

namespace initialdata {

inline const base::Error ErrAlreadyInstalled = base::Sentinel("demo data is already installed");
inline const base::Error ErrDatabaseNotFresh =
    base::Sentinel("demo data requires a fresh database");
inline const base::Error ErrOwnerNotFound =
    base::Sentinel("configured local system administrator required");
inline const base::Error ErrCommitOutcomeUnknown =
    base::Sentinel("demo data commit outcome is unknown");

// Removes the demonstration attachment files that an installation wrote.
using CleanupFunc = std::function<base::Error()>;

// Inserts the demonstration data inside tx and writes its attachment files under
// attachment_root; returns the clean-up of those files.
base::Result<CleanupFunc> InstallDemoV1InTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                     std::string_view attachment_root);

// The final error of the setup after its commit. A commit the server answered with a rollback
// removes the written files; any other commit failure leaves them, since the data may be there.
base::Error FinalizeDemoV1Commit(const base::Error& commit_err, const CleanupFunc& cleanup);

}  // namespace initialdata
