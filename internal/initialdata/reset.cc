/*
 * Replaces the local business data and the attachment directory with the demo set, keeping a
 * PostgreSQL transaction and a directory tree in step although they cannot share one commit. The
 * path is validated first; then a single connection checks that it is alone, locks the tables and
 * empties them. Old attachments move into a staging directory inside the root, the demo data is
 * installed, and the transaction commits. The commit result decides what happens to the files:
 * success deletes the stage, a refusal moves the old files back, and an unknown outcome leaves
 * everything in place for manual reconciliation.
 */
#include "internal/initialdata/reset.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/strings/quote.h"
#include "base/strings/strings.h"
#include "internal/initialdata/demo_attachments.h"
#include "internal/initialdata/operations.h"

namespace initialdata {
namespace {

// Stage names are this prefix plus the six characters mkdtemp fills in, for example
// ".reset-stage-a1B2c3". rejectLeftoverAttachmentStage searches for the same prefix, so changing
// it would hide stages left behind by earlier runs.
constexpr std::string_view kResetStagePrefix = ".reset-stage-";

std::string Child(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// Expects a path without a trailing slash: "/data/attachments" gives "attachments", but
// "/data/attachments/" would give an empty string.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A template so that the same query can run on the pool before the transaction and on the
// transaction after the locks are taken. Only the querying backend itself is left out of the
// count, so a second connection of this process would count as another session. The backend_type
// filter keeps server processes such as autovacuum from blocking a reset. A failed query is an
// error too, never taken as proof of being alone.
template <typename Q>
base::Error ProveExclusive(const base::Context& ctx, Q& queryer) {
  auto row = queryer.QueryRow(ctx,
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                              "current_database() AND pid <> pg_backend_pid() AND "
                              "backend_type = 'client backend'");
  if (!row) return base::Wrap(row.error(), "prove exclusive database access");
  auto others = row->template Get<std::int64_t>(0);
  if (!others) return base::Wrap(others.error(), "prove exclusive database access");
  if (*others > 0) {
    return base::WithMessage(ErrResetRequiresExclusiveDatabase,
                             ErrResetRequiresExclusiveDatabase.Message() + ": found " +
                                 std::to_string(*others) + " other client session(s)");
  }
  return {};
}

// Every business table but the three whose rows partly survive: the AI jobs a print template
// was made from, the accounts, and the public-works switch.
std::string TruncateStatement() {
  std::string sql = "TRUNCATE TABLE ";
  bool first = true;
  // The first entry, "ai_jobs", is skipped, so a test on position would put a comma before the
  // first name. The flag tracks what was actually written: the list starts "ai_usage_ledger,
  // attachment_versions".
  for (std::string_view table : kBusinessLockTables) {
    if (table == "ai_jobs" || table == "local_users" || table == "public_works_settings") continue;
    if (!first) sql += ", ";
    sql += table;
    first = false;
  }
  // CONTINUE IDENTITY: numbers handed out before the reset are never handed out again.
  sql += " CONTINUE IDENTITY RESTRICT";
  // RESTRICT makes the statement fail when a table outside this list has a foreign key into one of
  // these, where CASCADE would silently empty that table as well.
  return sql;
}

// Three statements in one script, built on first use and then reused. The truncate comes first, so
// rows in those tables that refer to a job or an account are gone before the deletes run. NOT
// EXISTS keeps a job as soon as one template version names it, and a null source_ai_job_id matches
// no job. Accounts go only if they carry one of the three demo markers.
const std::string& ResetStatements() {
  static const std::string sql =
      TruncateStatement() +
      ";\n"
      "DELETE FROM ai_jobs j WHERE NOT EXISTS (SELECT 1 FROM web_print_template_versions t WHERE "
      "t.source_ai_job_id = j.id);\n"
      "DELETE FROM local_users WHERE external_subject IN ('varnestra-demo-fixture-v1', "
      "'varnestra-demo-analysis-fixture-v2', 'varnestra-demo-smart-varnestra-fixture-v3');\n";
  return sql;
}

// The reset's own transaction and file state, so that every way out restores the root first,
// then rolls back, then closes, whatever step failed.
class ResetRun {
 public:
  ResetRun(const base::Context& ctx, std::string root, const RenameFunc& rename)
      : ctx_(ctx), root_(std::move(root)), rename_(rename) {}

  // The early returns before InTransaction have nothing to undo. After it, a set
  // restore_before_commit_ means the old files are still in the stage and must go back; a restore
  // failure is joined to the first error so that neither is lost. The rollback result is dropped
  // because err already holds the cause.
  base::Error Run(base::pg::Pool& pool) {
    if (base::Error err = ensureResetDatabaseExclusive(ctx_, pool)) return err;
    auto tx = pool.Begin(ctx_);
    if (!tx) return base::Wrap(tx.error(), "begin demo data reset");
    base::Error err = InTransaction(*tx);
    if (restore_before_commit_) {
      err = base::Join({err, restoreAttachmentRoot(root_, staged_.stagedRoot,
                                                   staged_.hadOriginalRoot, rename_)});
    }
    if (err) (void)tx->Rollback(ctx_);
    return err;
  }

 private:
  // The order matters: lock, save the settings, check for other clients again, empty the tables,
  // and only then touch files. Database steps that can fail early therefore do so while the
  // attachment root is still unchanged.
  base::Error InTransaction(base::pg::Tx& tx) {
    if (auto locked = tx.Exec(ctx_, businessLockStatement()); !locked) {
      return base::Wrap(locked.error(), "lock local business data");
    }
    // Copied after the lock is held, so no other session can change the switch between this copy
    // and the update that puts it back. ON COMMIT DROP removes the table with the transaction, and
    // a rollback removes it too.
    if (auto kept = tx.Exec(ctx_,
                            "CREATE TEMPORARY TABLE reset_preserved_public_works_settings ON "
                            "COMMIT DROP AS SELECT singleton, enabled, updated_at, updated_by "
                            "FROM public_works_settings");
        !kept) {
      return base::Wrap(kept.error(), "preserve public works settings");
    }
    // Repeats the check made before the transaction, because a client may have connected between
    // that check and the moment the locks were granted.
    if (base::Error err = ensureResetDatabaseExclusive(ctx_, tx)) return err;
    if (base::Error err = tx.ExecScript(ctx_, ResetStatements())) {
      return base::Wrap(err, "reset local business data");
    }
    // If staging fails, it has already tried to move the entries back itself, so the flag stays
    // false and Run only rolls back.
    auto staged = stageAttachmentRoot(root_, rename_);
    if (!staged) return staged.error();
    staged_ = *staged;
    restore_before_commit_ = true;
    auto cleanup = InstallDemoV1InTransaction(ctx_, tx, root_);
    if (!cleanup) return cleanup.error();
    // Runs after the install so that the saved values win over whatever the install left there. It
    // updates matching rows only and does not recreate a missing one. On failure the install's
    // cleanup runs here, before Run restores the root, since restoring refuses to go on while new
    // files are present.
    if (auto put_back = tx.Exec(ctx_,
                                "UPDATE public_works_settings s SET enabled = p.enabled, "
                                "updated_at = p.updated_at, updated_by = p.updated_by FROM "
                                "reset_preserved_public_works_settings p WHERE s.singleton = "
                                "p.singleton");
        !put_back) {
      return base::Join(
          {base::Wrap(put_back.error(), "restore public works settings"), (*cleanup)()});
    }
    const base::Error commit_err = tx.Commit(ctx_);
    // From here finalizeDemoV1ResetCommit alone decides about the files. Left true, the flag would
    // make Run attempt a restore even after a successful commit.
    restore_before_commit_ = false;
    return finalizeDemoV1ResetCommit(commit_err, root_, staged_.stagedRoot, staged_.hadOriginalRoot,
                                     *cleanup, rename_);
  }

  // Held by reference, as is rename_, so both must outlive the run.
  const base::Context& ctx_;
  const std::string root_;
  const RenameFunc& rename_;
  // Stays at its default until staging succeeds; read only once restore_before_commit_ has been
  // set or the commit has been tried.
  StagedAttachmentRoot staged_;
  bool restore_before_commit_ = false;
};

}  // namespace

base::Error unsafeAttachmentRoot(std::string_view detail) {
  return base::WithMessage(ErrUnsafeAttachmentRoot,
                           ErrUnsafeAttachmentRoot.Message() + ": " + std::string(detail));
}

base::Error concurrentAttachmentWrite(std::string_view detail) {
  return base::WithMessage(ErrConcurrentAttachmentWrite,
                           ErrConcurrentAttachmentWrite.Message() + ": " + std::string(detail));
}

// Feeds both the lock and the truncate, so a table added here is emptied too unless
// TruncateStatement skips it. The size must match the list: with fewer names than 62, the unfilled
// entries would be empty and leave stray commas in the SQL.
const std::array<std::string_view, 62> kBusinessLockTables = {
    "ai_jobs",
    "ai_usage_ledger",
    "attachment_versions",
    "attachments",
    "audit_events",
    "bom_links",
    "calculation_results",
    "classification_nodes",
    "classification_trees",
    "company_knowledge_article_paragraphs",
    "company_knowledge_articles",
    "cost_analyses",
    "cost_analysis_results",
    "customer_level_rule_versions",
    "customer_levels",
    "enterprise_addresses",
    "enterprise_contacts",
    "enterprise_customer_aliases",
    "enterprise_customer_level_assignments",
    "enterprise_customers",
    "enterprise_projects",
    "idempotency_records",
    "inquiry_current_analysis",
    "inquiry_entries",
    "inquiry_entry_cancellations",
    "inquiry_status_events",
    "inquiry_todos",
    "item_ai_references",
    "item_classifications",
    "item_photos",
    "item_price_change_events",
    "item_price_entries",
    "items",
    "line_gateway_ack_attempts",
    "line_gateway_answer_outbox",
    "line_gateway_import_attachments",
    "line_gateway_import_messages",
    "line_gateway_imports",
    "line_gateway_result_outbox",
    "line_inquiry_query_intent_versions",
    "line_sync_trigger_queue",
    "local_users",
    "material_reference_cost_events",
    "material_reference_costs",
    "payment_reminders",
    "public_works_project_extensions",
    "public_works_quote_version_snapshots",
    "public_works_settings",
    "public_works_workbook_confirmations",
    "public_works_workbook_imports",
    "public_works_workbook_node_mappings",
    "public_works_workbook_preview_rows",
    "quote_case_events",
    "quote_cases",
    "quote_drafts",
    "quote_follow_ups",
    "quote_number_counters",
    "quote_version_attachments",
    "quote_version_states",
    "quote_versions",
    "rfq_exchange_imports",
    "rfq_exchange_replies",
};

// Locks the whole list, including the three tables that are not truncated. ACCESS EXCLUSIVE blocks
// even plain reads by other sessions until the transaction ends.
const std::string& businessLockStatement() {
  static const std::string sql = [] {
    std::string s = "LOCK TABLE ";
    for (std::size_t i = 0; i < kBusinessLockTables.size(); ++i) {
      if (i > 0) s += ", ";
      s += kBusinessLockTables[i];
    }
    return s + " IN ACCESS EXCLUSIVE MODE";
  }();
  return sql;
}

// rename replaces an existing target file without complaint and fails across file systems. Callers
// that must not overwrite have to check the target first, as unstageAttachmentEntries does.
base::Error renamePath(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return attachmentErrno("rename " + source + " " + target, errno);
  }
  return {};
}

base::Result<base::pg::Pool> openSingleConnection(const base::Context& ctx,
                                                  std::string_view database_url) {
  base::pg::PoolOptions options;
  // More than one connection would break the exclusivity check, which excludes only the backend
  // running the query and would count the pool's other connections as foreign clients.
  options.max_conns = 1;
  return base::pg::Pool::Open(ctx, database_url, options);
}

// A stage that is already gone counts as success, because remove_all reports no error for a
// missing path.
base::Error removeStageDirectory(const std::string& stage) {
  std::error_code ec;
  std::filesystem::remove_all(stage, ec);
  if (ec) return attachmentErrno("remove " + stage, ec.value());
  return {};
}

// Returns bare names, hidden ones included, sorted so that moves and error messages follow the
// same order on each run.
base::Result<std::vector<std::string>> listAttachmentDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return base::Fail(attachmentErrno("open " + dir, ec.value()));
  std::vector<std::string> names;
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops and
  // the check below it reports the error instead of returning a partial list.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(attachmentErrno("read " + dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the path with its parent's symlinks resolved, or an error. The root itself may be
// missing, but its parent must exist because realpath fails otherwise.
base::Result<std::string> validateResetAttachmentRoot(std::string_view root) {
  const std::string trimmed(base::strings::Trim(root, base::strings::kAsciiSpace));
  if (trimmed.empty()) return base::Fail(unsafeAttachmentRoot("path is required"));
  auto absolute = base::fsutil::AbsolutePath(trimmed);
  if (!absolute)
    return base::Fail(unsafeAttachmentRoot("resolve path: " + absolute.error().Message()));
  const std::string clean = base::fsutil::CleanPath(*absolute);
  const std::string parent = base::fsutil::DirPath(clean);
  // "/data/attachments" passes: its parent "/data" has a different parent, "/". "/attachments" is
  // refused, because its parent "/" is its own parent.
  if (BaseName(clean) != "attachments" || base::fsutil::DirPath(parent) == parent) {
    return base::Fail(unsafeAttachmentRoot(
        "reset requires a dedicated directory named attachments below an existing parent"));
  }
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    return base::Fail(unsafeAttachmentRoot("resolve attachment parent: " +
                                           attachmentErrno("realpath " + parent, errno).Message()));
  }
  const std::string joined = base::fsutil::JoinPath({resolved, "attachments"});
  // Lstat does not follow a link in the last component, so a symlink named attachments is rejected
  // rather than resolved to its target.
  auto kind = base::fsutil::LstatKind(joined);
  if (!kind) {
    if (base::Is(kind.error(), base::fsutil::kNotExist)) return joined;
    return base::Fail(unsafeAttachmentRoot("inspect attachment root: " + kind.error().Message()));
  }
  if (*kind != base::fsutil::FileKind::kDirectory) {
    return base::Fail(
        unsafeAttachmentRoot("attachment root must be a directory and must not be a symlink"));
  }
  return joined;
}

base::Error ensureResetDatabaseExclusive(const base::Context& ctx, base::pg::Pool& pool) {
  return ProveExclusive(ctx, pool);
}

base::Error ensureResetDatabaseExclusive(const base::Context& ctx, base::pg::Tx& tx) {
  return ProveExclusive(ctx, tx);
}

// An earlier stage may hold the only copy of original files. Staging it again would nest it inside
// the new stage, and a successful commit would then delete it along with the rest.
base::Error rejectLeftoverAttachmentStage(const std::string& root,
                                          const std::vector<std::string>& entries) {
  for (const std::string& name : entries) {
    if (name.starts_with(kResetStagePrefix) || name.starts_with(kDemoRemovalStagePrefix)) {
      return base::Error("attachment root contains an earlier staging directory \"" +
                         Child(root, name) + "\"; reconcile it before running again");
    }
  }
  return {};
}

// Moves each entry of the root into a fresh directory inside that root. A missing root yields the
// default result, which tells the restore that there was no original; an empty root still gets a
// stage and true.
base::Result<StagedAttachmentRoot> stageAttachmentRoot(const std::string& root,
                                                       const RenameFunc& rename) {
  auto kind = base::fsutil::StatKind(root);
  if (!kind) {
    if (base::Is(kind.error(), base::fsutil::kNotExist)) return StagedAttachmentRoot{};
    return base::Fail(base::Wrap(kind.error(), "inspect attachment root before reset"));
  }
  if (*kind != base::fsutil::FileKind::kDirectory) {
    return base::Fail(base::Error("attachment root is not a directory: " + root));
  }
  // Listed before the stage directory is created, so the stage is not in the list and is never
  // renamed into itself.
  auto entries = listAttachmentDir(root);
  if (!entries)
    return base::Fail(base::Wrap(entries.error(), "inspect attachment root before reset"));
  if (base::Error err = rejectLeftoverAttachmentStage(root, *entries)) return base::Fail(err);
  std::string pattern = Child(root, std::string(kResetStagePrefix) + "XXXXXX");
  // mkdtemp overwrites the X characters in place, so from here on pattern is the real stage path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(
        base::Wrap(attachmentErrno("mkdir " + pattern, errno), "create attachment staging path"));
  }
  for (const std::string& name : *entries) {
    // With entries a, b and c, a failure on b leaves a in the stage and b and c in the root;
    // unstaging then moves a back and removes the stage.
    if (base::Error err = rename(Child(root, name), Child(pattern, name))) {
      return base::Fail(base::Join({base::Wrap(err, "stage attachment root"),
                                    unstageAttachmentEntries(root, pattern, rename)}));
    }
  }
  return StagedAttachmentRoot{pattern, true};
}

// Moves staged entries back and then removes the stage. It stops at the first problem, leaving the
// remaining entries in the stage, and the final rmdir succeeds only on an empty directory, so it
// cannot delete a file left inside.
base::Error unstageAttachmentEntries(const std::string& root, const std::string& stage,
                                     const RenameFunc& rename) {
  auto entries = listAttachmentDir(stage);
  if (!entries) {
    return base::Wrap(entries.error(),
                      "inspect staged old attachments " + base::strings::Quote(stage));
  }
  for (const std::string& name : *entries) {
    const std::string target = Child(root, name);
    // Lstat also sees a dangling symlink as present. Without this check, the rename could replace
    // a file that appeared after staging.
    auto present = base::fsutil::LstatKind(target);
    if (present) {
      return concurrentAttachmentWrite("preserve new path " + base::strings::Quote(target) +
                                       " and staged old attachments " +
                                       base::strings::Quote(stage) + " for reconciliation");
    }
    if (!base::Is(present.error(), base::fsutil::kNotExist)) {
      return base::Wrap(present.error(), "inspect attachment path " + base::strings::Quote(target) +
                                             " during restore");
    }
    if (base::Error err = rename(Child(stage, name), target)) {
      return base::Wrap(err, "restore original attachment " + base::strings::Quote(target) +
                                 " from " + base::strings::Quote(Child(stage, name)));
    }
  }
  if (::rmdir(stage.c_str()) != 0) {
    return base::Wrap(attachmentErrno("rmdir " + stage, errno),
                      "remove attachment staging path " + base::strings::Quote(stage));
  }
  return {};
}

// Deletes a tree only if it consists of directories. Anything else, or an entry that cannot be
// inspected, stops it with an error; empty sibling directories may already be gone by then. A
// missing path counts as done.
base::Error removeEmptyAttachmentTree(const std::string& path) {
  auto entries = listAttachmentDir(path);
  if (!entries) {
    if (base::Is(entries.error(), base::fsutil::kNotExist)) return {};
    return base::Wrap(entries.error(), "inspect new attachment root during rollback");
  }
  const std::string preserve =
      "preserve new root " + base::strings::Quote(path) + " and staged old root for reconciliation";
  // Checks this whole level before going deeper, so a file directly in path stops the removal
  // before any subdirectory is touched.
  for (const std::string& name : *entries) {
    auto kind = base::fsutil::LstatKind(Child(path, name));
    if (!kind || *kind != base::fsutil::FileKind::kDirectory)
      return concurrentAttachmentWrite(preserve);
  }
  for (const std::string& name : *entries) {
    if (base::Error err = removeEmptyAttachmentTree(Child(path, name))) return err;
  }
  // Not a recursive delete on purpose: if a file arrives after the listing, rmdir fails and the
  // file survives.
  if (::rmdir(path.c_str()) != 0) {
    return concurrentAttachmentWrite(preserve + ": " +
                                     attachmentErrno("rmdir " + path, errno).Message());
  }
  return {};
}

// Clears the empty directories left by the install, then moves the old entries back. Without an
// original root, the new one is removed instead. New files are never deleted here, so the
// install's cleanup has to remove its own files first.
base::Error restoreAttachmentRoot(const std::string& root, const std::string& stage,
                                  bool had_original, const RenameFunc& rename) {
  if (!had_original) return removeEmptyAttachmentTree(root);
  auto entries = listAttachmentDir(root);
  if (!entries) return base::Wrap(entries.error(), "inspect new attachment root during rollback");
  const std::string stage_name = BaseName(stage);
  for (const std::string& name : *entries) {
    // The stage lies inside the root and holds the old files, so it must not be treated as new
    // content.
    if (name == stage_name) continue;
    const std::string path = Child(root, name);
    auto kind = base::fsutil::LstatKind(path);
    if (!kind || *kind != base::fsutil::FileKind::kDirectory) {
      return concurrentAttachmentWrite("preserve new file " + base::strings::Quote(path) +
                                       " and staged old attachments " +
                                       base::strings::Quote(stage) + " for reconciliation");
    }
    if (base::Error err = removeEmptyAttachmentTree(path)) {
      return base::Join(
          {err, base::Error("staged old attachments remain at " + base::strings::Quote(stage))});
    }
  }
  return unstageAttachmentEntries(root, stage, rename);
}

// An empty stage path means the root did not exist before the reset, so there is no directory to
// point to.
base::Error stagedInsideRootReconciliationError(const std::string& root, const std::string& stage) {
  if (stage.empty()) {
    return base::Error(
        "manual attachment reconciliation required; no original attachment files were staged");
  }
  return base::Error(
      "manual attachment reconciliation required; the staged original attachment files are "
      "inside the attachment root \"" +
      root + "\" at \"" + stage +
      "\"; move that stage directory out of the attachment root before changing the root, "
      "because deleting the root also deletes them");
}

// Handles three outcomes: committed, refused and unknown. Only the first deletes the old files,
// and only the second moves them back.
base::Error finalizeDemoV1ResetCommit(const base::Error& commit_err,
                                      const std::string& attachment_root,
                                      const std::string& staged_root, bool had_original_root,
                                      const CleanupFunc& cleanup_attachments,
                                      const RenameFunc& rename) {
  if (commit_err.ok()) {
    if (!had_original_root) return {};
    // A failure here does not undo the reset: the data is already committed, and the message says
    // that only the stage is left over.
    return base::Wrap(removeStageDirectory(staged_root),
                      "business data was reset but staged attachment cleanup failed for " +
                          base::strings::Quote(staged_root));
  }
  if (commitRefused(commit_err)) {
    // The elements of a braced list are evaluated from left to right, so the cleanup removes new
    // files before the restore looks at the root.
    return base::Join(
        {base::Wrap(commit_err, "commit demo data reset rolled back"),
         cleanup_attachments ? cleanup_attachments() : base::Error(),
         restoreAttachmentRoot(attachment_root, staged_root, had_original_root, rename)});
  }
  // The server may or may not have committed, so either set of files could be the one that matches
  // the database. Nothing is moved or deleted, and the error names the stage.
  return base::Join({ErrCommitOutcomeUnknown, base::Wrap(commit_err, "commit demo data reset"),
                     stagedInsideRootReconciliationError(attachment_root, staged_root)});
}

// Validates the path before connecting, so a bad path fails without touching the database, and
// passes on the resolved path rather than the caller's text. The rename parameter lets a caller
// substitute its own move operation.
base::Error resetAndInstallDemoV1(const base::Context& ctx, std::string_view database_url,
                                  std::string_view attachment_root, const RenameFunc& rename) {
  auto root = validateResetAttachmentRoot(attachment_root);
  if (!root) return root.error();
  auto pool = openSingleConnection(ctx, database_url);
  if (!pool) return base::Wrap(pool.error(), "connect database");
  base::Error err = ResetRun(ctx, *root, rename).Run(*pool);
  pool->Close();
  return err;
}

base::Error ResetAndInstallDemoV1(const base::Context& ctx, std::string_view database_url,
                                  std::string_view attachment_root) {
  return resetAndInstallDemoV1(ctx, database_url, attachment_root, renamePath);
}

}  // namespace initialdata
