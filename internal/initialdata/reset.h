// Private to the package: the pieces of the business-data reset that the demonstration removal
// shares (the attachment-root rule, the proof that no other client is connected, the refusal of a
// stage an earlier run left, the reconciliation message and the business-table lock), and the
// reset's own staging of the attachment root, exposed here so that its tests can drive each
// failure. Functions only; each works on the paths and the connection it is given.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "internal/initialdata/initialdata.h"

namespace initialdata {

// The prefix of the removal's stage directory inside the attachment root; a stage of either
// operation left by an earlier run stops the next one.
inline constexpr std::string_view kDemoRemovalStagePrefix = ".demo-removal-stage-";

// ErrUnsafeAttachmentRoot and ErrConcurrentAttachmentWrite with what was found.
base::Error unsafeAttachmentRoot(std::string_view detail);
base::Error concurrentAttachmentWrite(std::string_view detail);

// Moves source to target; every move of the reset and the removal goes through one of these, so
// that a test can fail one halfway.
using RenameFunc = std::function<base::Error(const std::string& source, const std::string& target)>;
// ::rename, with errno's text.
base::Error renamePath(const std::string& source, const std::string& target);

// The business tables, locked in this order by one statement in ACCESS EXCLUSIVE mode by the
// reset and the removal.
extern const std::array<std::string_view, 62> kBusinessLockTables;
// "LOCK TABLE <the 62> IN ACCESS EXCLUSIVE MODE".
const std::string& businessLockStatement();

// The server answered the COMMIT, with ROLLBACK or an error report, so the transaction is over
// without its rows. Only a commit without an answer may have happened.
bool commitRefused(const base::Error& commit_err);

// The root made absolute, its parent's symbolic links resolved, joined with "attachments"; each
// refusal is ErrUnsafeAttachmentRoot.
base::Result<std::string> validateResetAttachmentRoot(std::string_view root);

// No other client backend on the current database; the same query before the transaction (on
// the pool of one connection) and inside it, once the tables are locked.
base::Error ensureResetDatabaseExclusive(const base::Context& ctx, base::pg::Pool& pool);
base::Error ensureResetDatabaseExclusive(const base::Context& ctx, base::pg::Tx& tx);

struct StagedAttachmentRoot {
  std::string stagedRoot;  // empty when the root did not exist
  bool hadOriginalRoot = false;
};

base::Result<StagedAttachmentRoot> stageAttachmentRoot(const std::string& root,
                                                       const RenameFunc& rename);
base::Error rejectLeftoverAttachmentStage(const std::string& root,
                                          const std::vector<std::string>& entries);
base::Error restoreAttachmentRoot(const std::string& root, const std::string& stage,
                                  bool had_original, const RenameFunc& rename);
base::Error unstageAttachmentEntries(const std::string& root, const std::string& stage,
                                     const RenameFunc& rename);
base::Error removeEmptyAttachmentTree(const std::string& path);
base::Error finalizeDemoV1ResetCommit(const base::Error& commit_err,
                                      const std::string& attachment_root,
                                      const std::string& staged_root, bool had_original_root,
                                      const CleanupFunc& cleanup_attachments,
                                      const RenameFunc& rename);
base::Error stagedInsideRootReconciliationError(const std::string& root, const std::string& stage);

// Removes a stage directory and everything left in it.
base::Error removeStageDirectory(const std::string& stage);

// The names in dir, sorted; kNotExist (wrapped) when dir is absent.
base::Result<std::vector<std::string>> listAttachmentDir(const std::string& dir);

base::Error resetAndInstallDemoV1(const base::Context& ctx, std::string_view database_url,
                                  std::string_view attachment_root, const RenameFunc& rename);

// A pool of one connection: the reset, the removal, its preview and the upgrade each work on one
// session, whose backend the exclusivity proof leaves out.
base::Result<base::pg::Pool> openSingleConnection(const base::Context& ctx,
                                                  std::string_view database_url);

}  // namespace initialdata
