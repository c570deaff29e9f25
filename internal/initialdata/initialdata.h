// The demonstration data: one coherent set of records (customers, items, inquiries, quotes,
// cost analyses, a public-works project, published knowledge and three attachment files) installed
// into a freshly migrated, empty business database so that a new installation can be explored at
// once. The rows go in the caller's single transaction; only the attachment files live outside
// it, so the installation hands back a clean-up of the files it created, and FinalizeDemoV1Commit
// decides after the commit whether to run it.
// Functions only, safe for concurrent use; two installations serialise on table locks.
#pragma once

#include <array>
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
inline const base::Error ErrDemoV1Required = base::Sentinel("demo data version 1 is required");
inline const base::Error ErrDemoAnalysisV2Conflict =
    base::Sentinel("demo analysis version 2 fixture state conflicts");
inline const base::Error ErrDemoSmartVarnestraConflict =
    base::Sentinel("demo smart varnestra fixture state conflicts");
inline const base::Error ErrAttachmentResidueMismatch =
    base::Sentinel("demo attachment residue does not match fixture");

// The tables whose rows make an installation one with business data: the installation refuses
// such a database, and the first setup of such an installation needs a bound administrator.
inline constexpr std::array<std::string_view, 7> kBusinessTables = {
    "enterprise_customers", "classification_trees", "items",       "inquiry_todos",
    "quote_cases",          "calculation_results",  "attachments",
};

// The inactive SYSTEM user whose presence records that the first layer is installed; it is the
// actor of the first layer's master data and of the attachment rows.
inline constexpr std::string_view kDemoV1MarkerID = "00000000-0000-4024-8000-000000000001";
inline constexpr std::string_view kDemoV1MarkerSubject = "varnestra-demo-fixture-v1";

// What the first setup logs once its demonstration data is in: that it is there, and which
// program shows what removing it takes along and removes it.
inline constexpr std::string_view kDemoInstalledNotice =
    "demonstration data installed with the first setup; varnestra-install-demo-data "
    "--remove-demo-data-preview lists what its removal deletes, the office's own rows built on "
    "it included, and --remove-demo-data=DELETE-DEMO-DATA removes it";

// Removes the demonstration attachment files that an installation wrote.
using CleanupFunc = std::function<base::Error()>;

// Installs everything in a connection and transaction of its own, with the commit decided as
// FinalizeDemoV1Commit does.
base::Error InstallDemoV1(const base::Context& ctx, std::string_view database_url,
                          std::string_view attachment_root);

// Installs everything inside tx and writes the attachment files under attachment_root; returns
// the clean-up of the files this call created. Never commits or rolls back. A database not at
// the newest migration is refused before any lock is taken.
base::Result<CleanupFunc> InstallDemoV1InTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                     std::string_view attachment_root);

// The installation's outcome after its commit. A commit the server refused (answered with a
// rollback or an error report) removes the written files; a commit whose answer never came keeps
// them, since the data may be there, and is ErrCommitOutcomeUnknown.
base::Error FinalizeDemoV1Commit(const base::Error& commit_err, const CleanupFunc& cleanup);

// Brings the first layer forward inside tx: the cost-analysis layer, the public-works project
// and the smart-knowledge layer, each only when its marker is absent and its id space empty;
// a complete installation is validated and left as it is. The first layer's inquiry analysis
// job, where it still holds the documents of the earlier script, gets the current ones. Never
// commits or rolls back.
base::Error UpgradeDemoAnalysisV2InTransaction(const base::Context& ctx, base::pg::Tx& tx);

// Sets the owner setting the scripts read and runs the first layer's script.
base::Error installDemoV1Rows(const base::Context& ctx, base::pg::Tx& tx,
                              std::string_view owner_id);

}  // namespace initialdata
