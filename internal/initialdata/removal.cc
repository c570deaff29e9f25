/*
 * Removes the demonstration rows together with their attachment files, although the file system
 * cannot take part in the database transaction. RemoveDemoData opens one connection and one
 * transaction; inside it the plan is built, the report is read, and the files are renamed into a
 * stage directory under the attachment root before the rows are deleted. The outcome of the commit
 * decides what happens to the stage: deleted after success, moved back after a refusal, left alone
 * when the outcome is unknown. The queue check, the report and the key query read the plan's
 * temporary tables, so they must follow buildDemoRemovalPlan in the same transaction.
 */
#include "internal/initialdata/removal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/encoding/hex.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/strings/quote.h"
#include "internal/initialdata/demo_attachments.h"
#include "internal/initialdata/operations.h"
#include "internal/initialdata/removal_plan.h"
#include "internal/initialdata/reset.h"

namespace initialdata {
namespace {

// Keys become path components, so one that is not plain lower-case hex is refused before a path is
// built from it.
bool ValidStorageKey(std::string_view key) { return base::encoding::IsLowerHex(key, 32); }

// Two shard levels come from the first four characters: key 0a1b... lies at root/0a/1b/0a1b.... A
// key shorter than two characters would make the second substr throw, so callers check
// ValidStorageKey first.
std::string KeyPath(const std::string& root, const std::string& key) {
  return root + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key;
}

// The removal's transaction from the lock to the commit; every way out before the deletion
// leaves the files where they were, and the deletion step restores what it staged.
base::Result<DemoRemovalReport> RemoveInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                    const std::string& root) {
  // Taken before anything is read, so that the plan is worked out under the same lock as the
  // deletion.
  if (auto locked = tx.Exec(ctx, businessLockStatement()); !locked) {
    return base::Fail(base::Wrap(locked.error(), "lock local business data"));
  }
  // RemoveDemoData checked this before the transaction began; it is checked again now that the
  // lock is held.
  if (base::Error err = ensureResetDatabaseExclusive(ctx, tx)) return base::Fail(err);
  if (base::Error err = buildDemoRemovalPlan(ctx, tx)) return base::Fail(err);
  if (base::Error err = rejectActiveLineSyncQueue(ctx, tx)) return base::Fail(err);
  // The report and the storage keys must be read before the deletion, which removes the very rows
  // they come from.
  auto report = readDemoRemovalFullReport(ctx, tx);
  if (!report) return base::Fail(report.error());
  auto keys = readDemoAttachmentStorageKeys(ctx, tx);
  if (!keys) return base::Fail(keys.error());
  // The checks and reads that can refuse the removal have all passed by now, so none of those
  // refusals has moved a file.
  auto staged = stageDemoAttachmentFiles(root, *keys);
  if (!staged) return base::Fail(staged.error());
  // The commit happens inside this call. An error does not prove that the rows are still there: a
  // failed clean-up of the stage is returned after a successful commit too.
  const base::Error err =
      deleteAndCommitDemoRemoval([&] { return tx.ExecScript(ctx, demoRemovalDeletionStatement()); },
                                 [&] { return tx.Commit(ctx); }, staged->stage, staged->files);
  if (err) return base::Fail(err);
  return report;
}

}  // namespace

// Adds three counts into one number. The trigger queue counts in full, while outbox rows of
// demonstration inquiries are left out because the deletion removes them: one pending trigger and
// two pending answers for other inquiries give "3 active rows".
base::Error rejectActiveLineSyncQueue(const base::Context& ctx, base::pg::Tx& tx) {
  auto row = tx.QueryRow(
      ctx,
      "SELECT (SELECT count(*) FROM line_sync_trigger_queue WHERE state IN ('PENDING', "
      "'IN_FLIGHT')) + (SELECT count(*) FROM line_gateway_answer_outbox WHERE status IN "
      "('AI_PENDING', 'AI_IN_FLIGHT', 'AWAITING_REVIEW', 'SEND_PENDING', 'SEND_IN_FLIGHT') AND "
      "local_inquiry_todo_id NOT IN (SELECT id FROM demo_inquiries)) + (SELECT count(*) FROM "
      "line_gateway_result_outbox WHERE status IN ('PENDING', 'IN_FLIGHT', 'RETRY') AND "
      "local_inquiry_todo_id NOT IN (SELECT id FROM demo_inquiries))");
  if (!row) return base::Wrap(row.error(), "inspect LINE sync queue");
  auto active = row->Get<std::int64_t>(0);
  if (!active) return base::Wrap(active.error(), "inspect LINE sync queue");
  if (*active > 0) {
    return base::WithMessage(
        ErrDemoRemovalLineQueueActive,
        ErrDemoRemovalLineQueueActive.Message() + ": " + std::to_string(*active) + " active rows");
  }
  return {};
}

// An attachment that another quote version still uses is not in demo_attachments, so its files are
// not listed here and stay in place.
base::Result<std::vector<std::string>> readDemoAttachmentStorageKeys(const base::Context& ctx,
                                                                     base::pg::Tx& tx) {
  auto rows = tx.Query(ctx,
                       "SELECT storage_key FROM attachment_versions WHERE attachment_id IN "
                       "(SELECT id FROM demo_attachments) ORDER BY storage_key");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read demo attachment storage keys"));
  std::vector<std::string> keys;
  for (const base::pg::Row& row : *rows) {
    auto key = row.Get<std::string>(0);
    if (!key) return base::Fail(base::Wrap(key.error(), "read demo attachment storage key"));
    keys.push_back(std::move(*key));
  }
  return keys;
}

// Walks from the root downwards, so each parent is checked before anything below it is inspected
// or made. False means that a directory is missing and create was not set.
base::Result<bool> ensureSafeAttachmentDirectories(const std::string& root, const std::string& key,
                                                   bool create) {
  const std::string shard = root + "/" + key.substr(0, 2);
  for (const std::string& dir : {root, shard, shard + "/" + key.substr(2, 2)}) {
    auto kind = base::fsutil::LstatKind(dir);
    if (!kind && base::Is(kind.error(), base::fsutil::kNotExist)) {
      if (!create) return false;
      // EEXIST is accepted because someone else may have made the entry since the first look; the
      // second LstatKind then checks what is really there.
      if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        return base::Fail(base::Wrap(attachmentErrno("mkdir " + dir, errno),
                                     "create attachment directory " + base::strings::Quote(dir)));
      }
      kind = base::fsutil::LstatKind(dir);
    }
    if (!kind) {
      return base::Fail(
          base::Wrap(kind.error(), "inspect attachment directory " + base::strings::Quote(dir)));
    }
    if (*kind != base::fsutil::FileKind::kDirectory) {
      return base::Fail(unsafeAttachmentRoot(
          "attachment path component must be a directory and must not be a symlink: " +
          base::strings::Quote(dir)));
    }
  }
  return true;
}

base::Result<StagedDemoAttachments> stageDemoAttachmentFiles(const std::string& root,
                                                             const std::vector<std::string>& keys) {
  auto entries = listAttachmentDir(root);
  if (!entries) {
    // No root means no files: the empty stage name tells the later steps that there is no
    // directory to clean up.
    if (base::Is(entries.error(), base::fsutil::kNotExist)) return StagedDemoAttachments{};
    return base::Fail(base::Wrap(entries.error(), "inspect attachment root before demo removal"));
  }
  // The entries were listed before this run makes its own stage, so that stage cannot be among
  // them.
  if (base::Error err = rejectLeftoverAttachmentStage(root, *entries)) return base::Fail(err);
  // The stage lies inside the root because rename cannot cross file systems. mkdtemp replaces the
  // six X characters in place, so stage holds the real name afterwards.
  std::string stage = root + "/" + std::string(kDemoRemovalStagePrefix) + "XXXXXX";
  if (::mkdtemp(stage.data()) == nullptr) {
    return base::Fail(base::Wrap(attachmentErrno("mkdir " + stage, errno),
                                 "create demo attachment staging path"));
  }
  std::vector<stagedDemoAttachmentFile> files;
  // Moves one file. A file or shard directory that is already missing counts as success, since
  // there is nothing to stage; files gains an entry only after the rename, so it lists exactly
  // what has to be moved back.
  auto stage_one = [&](const std::string& key) -> base::Error {
    if (!ValidStorageKey(key)) return unsafeAttachmentRoot("invalid attachment storage key");
    auto ready = ensureSafeAttachmentDirectories(root, key, false);
    if (!ready) return ready.error();
    if (!*ready) return {};
    const std::string original = KeyPath(root, key);
    auto kind = base::fsutil::LstatKind(original);
    if (!kind) {
      if (base::Is(kind.error(), base::fsutil::kNotExist)) return {};
      return base::Wrap(kind.error(), "inspect demo attachment " + base::strings::Quote(original));
    }
    if (*kind != base::fsutil::FileKind::kRegular) {
      return unsafeAttachmentRoot("attachment is not a regular file: " +
                                  base::strings::Quote(original));
    }
    const std::string staged = KeyPath(stage, key);
    if (base::Error err = base::fsutil::EnsureDir(base::fsutil::DirPath(staged), 0750)) return err;
    if (::rename(original.c_str(), staged.c_str()) != 0) {
      return base::Wrap(attachmentErrno("rename " + original, errno),
                        "stage demo attachment " + base::strings::Quote(original));
    }
    files.push_back({original, staged});
    return {};
  };
  for (const std::string& key : keys) {
    // The key that failed was not moved, so restoring files undoes everything done so far.
    if (base::Error err = stage_one(key)) {
      return base::Fail(base::Join({err, restoreDemoAttachmentFiles(stage, files)}));
    }
  }
  return StagedDemoAttachments{stage, std::move(files)};
}

// Carries on after a failure so that as many files as possible return. The stage is removed only
// when there was no error; otherwise it still holds the files that could not be moved.
base::Error restoreDemoAttachmentFiles(const std::string& stage,
                                       const std::vector<stagedDemoAttachmentFile>& files) {
  std::vector<base::Error> errors;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string key = it->original.substr(it->original.rfind('/') + 1);
    if (!ValidStorageKey(key)) {
      errors.push_back(unsafeAttachmentRoot("invalid staged attachment storage key"));
      continue;
    }
    // Strips the file name and the two shard levels: root/0a/1b/key becomes root.
    const std::string root =
        base::fsutil::DirPath(base::fsutil::DirPath(base::fsutil::DirPath(it->original)));
    if (auto ready = ensureSafeAttachmentDirectories(root, key, true); !ready) {
      errors.push_back(ready.error());
      continue;
    }
    // rename would silently replace a file that has appeared here since, so such a file wins and
    // the staged one is kept and reported.
    auto present = base::fsutil::LstatKind(it->original);
    if (present) {
      errors.push_back(concurrentAttachmentWrite("preserve staged attachment " +
                                                 base::strings::Quote(it->staged)));
      continue;
    }
    if (!base::Is(present.error(), base::fsutil::kNotExist)) {
      errors.push_back(present.error());
      continue;
    }
    if (::rename(it->staged.c_str(), it->original.c_str()) != 0) {
      errors.push_back(base::Wrap(attachmentErrno("rename " + it->staged, errno),
                                  "restore demo attachment " + base::strings::Quote(it->original)));
    }
  }
  base::Error collected = base::Join(std::move(errors));
  if (collected || stage.empty()) return collected;
  return removeStageDirectory(stage);
}

base::Error deleteAndCommitDemoRemoval(const std::function<base::Error()>& delete_plan,
                                       const std::function<base::Error()>& commit,
                                       const std::string& stage,
                                       const std::vector<stagedDemoAttachmentFile>& files) {
  // The commit is not attempted after a failed deletion; the files go back first, and
  // RemoveDemoData rolls the transaction back afterwards.
  if (base::Error err = delete_plan()) {
    return base::Join(
        {base::Wrap(err, "delete demo data"), restoreDemoAttachmentFiles(stage, files)});
  }
  return finalizeDemoRemovalCommit(commit(), stage, files);
}

base::Error finalizeDemoRemovalCommit(const base::Error& commit_err, const std::string& stage,
                                      const std::vector<stagedDemoAttachmentFile>& files) {
  if (commit_err.ok()) {
    base::Error err;
    // The rows are gone for good at this point, so a failed clean-up is reported but no file is
    // moved back.
    if (!stage.empty()) {
      err = base::Wrap(removeStageDirectory(stage),
                       "demo data was removed but staged attachment cleanup failed");
    }
    removeEmptyAttachmentDirectories(files);
    return err;
  }
  if (commitRefused(commit_err)) {
    return base::Join({base::Wrap(commit_err, "commit demo removal rolled back"),
                       restoreDemoAttachmentFiles(stage, files)});
  }
  // With the outcome unknown, moving files back could leave them without rows, and deleting them
  // could leave rows without files. The stage is therefore left as it is and named in the error.
  return base::Join({ErrCommitOutcomeUnknown, base::Wrap(commit_err, "commit demo removal"),
                     stagedInsideRootReconciliationError(base::fsutil::DirPath(stage), stage)});
}

// The set tries each shard directory once, in descending order, and its parent after it. With
// root/0a/2c and root/0a/1b, the parent 0a can go only after 1b, the last child. Failures are
// ignored because leftover empty directories do no harm.
void removeEmptyAttachmentDirectories(const std::vector<stagedDemoAttachmentFile>& files) {
  std::set<std::string, std::greater<>> dirs;
  for (const stagedDemoAttachmentFile& f : files) dirs.insert(base::fsutil::DirPath(f.original));
  for (const std::string& dir : dirs) {
    // rmdir removes only empty directories; one still holding other files stays.
    (void)::rmdir(dir.c_str());
    (void)::rmdir(base::fsutil::DirPath(dir).c_str());
  }
}

base::Result<DemoRemovalReport> RemoveDemoData(const base::Context& ctx,
                                               std::string_view database_url,
                                               std::string_view attachment_root) {
  auto root = validateResetAttachmentRoot(attachment_root);
  if (!root) return base::Fail(root.error());
  auto pool = openSingleConnection(ctx, database_url);
  if (!pool) return base::Fail(base::Wrap(pool.error(), "connect database"));
  base::Result<DemoRemovalReport> report;
  if (base::Error err = ensureResetDatabaseExclusive(ctx, *pool)) {
    report = base::Fail(err);
  } else if (auto tx = pool->Begin(ctx); !tx) {
    report = base::Fail(base::Wrap(tx.error(), "begin demo removal"));
  } else {
    report = RemoveInTransaction(ctx, *tx, *root);
    // Needed for every failure, as the function returns errors without ending the transaction
    // itself; the first error is the one reported.
    if (!report) (void)tx->Rollback(ctx);
  }
  // The transaction's scope ended with the if chain, so it is gone before its connection closes.
  pool->Close();
  return report;
}

}  // namespace initialdata
