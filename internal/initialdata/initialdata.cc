/*
 * Installs all demonstration layers in one transaction and keeps the attachment files in step with
 * the rows. The steps run from the migration check through locking, the freshness test and the
 * choice of owner to the scripts, with the files written last, so that a failure in an earlier
 * step leaves nothing on disk. The attachment rows also need the quote versions that the scripts
 * insert. The clean-up handed back must go, with the commit's error, to FinalizeDemoV1Commit, as
 * InstallDemoV1 does on a connection of its own.
 */
#include "internal/initialdata/initialdata.h"

#include <string>
#include <vector>

#include "base/pg/error.h"
#include "base/pg/pool.h"
#include "internal/initialdata/demo_attachments.h"
#include "internal/initialdata/fixture_scripts.h"
#include "internal/initialdata/reset.h"
#include "internal/initialdata/upgrade.h"
#include "platform/schema/migrations/migrations.h"

namespace initialdata {
namespace {

// The locks come before the questions, so the answers stay true until the transaction ends. SHARE
// ROW EXCLUSIVE conflicts with itself and with the lock that INSERT, UPDATE and DELETE take, so a
// second installation waits here, while plain reads go on.
base::Error CheckFresh(const base::Context& ctx, base::pg::Tx& tx) {
  auto locked = tx.Exec(ctx,
                        "LOCK TABLE local_admin_credentials, local_users, enterprise_customers, "
                        "classification_trees, items, inquiry_todos, quote_cases, "
                        "calculation_results, attachments IN SHARE ROW EXCLUSIVE MODE");
  if (!locked) return base::Wrap(locked.error(), "lock demo installation tables");
  // One row with two booleans: the marker user, then a row in any of the business tables. The
  // tables named here are those of kBusinessTables, and each is also in the lock list above; a new
  // business table belongs in all three places.
  auto facts = tx.QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM local_users WHERE external_subject = $1), "
      "EXISTS (SELECT 1 FROM enterprise_customers) OR EXISTS (SELECT 1 FROM classification_trees) "
      "OR EXISTS (SELECT 1 FROM items) OR EXISTS (SELECT 1 FROM inquiry_todos) "
      "OR EXISTS (SELECT 1 FROM quote_cases) OR EXISTS (SELECT 1 FROM calculation_results) "
      "OR EXISTS (SELECT 1 FROM attachments)",
      kDemoV1MarkerSubject);
  if (!facts) return base::Wrap(facts.error(), "inspect database contents");
  auto installed = facts->Get<bool>(0);
  auto business = facts->Get<bool>(1);
  if (!installed) return base::Wrap(installed.error(), "inspect database contents");
  if (!business) return base::Wrap(business.error(), "inspect database contents");
  // An installed database has business rows as well, so testing them first would report it as
  // merely not fresh.
  if (*installed) return ErrAlreadyInstalled;
  if (*business) return ErrDatabaseNotFresh;
  return {};
}

// Every condition must hold for the one administrator, or no row comes back. FOR UPDATE keeps both
// rows from being changed or deleted by others until the transaction that names this user as owner
// has ended.
base::Result<std::string> SelectOwner(const base::Context& ctx, base::pg::Tx& tx) {
  auto row = tx.QueryRow(ctx,
                         "SELECT u.id::text FROM local_admin_credentials c "
                         "JOIN local_users u ON u.id = c.user_id "
                         "WHERE c.singleton AND u.is_active AND u.local_role = 'ADMIN' "
                         "AND u.is_system_administrator AND u.external_subject = 'local:admin' "
                         "AND c.password_hash IS NOT NULL AND c.session_version >= 1 "
                         "FOR UPDATE OF c, u");
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrOwnerNotFound);
    return base::Fail(base::Wrap(row.error(), "select demo varnestra owner"));
  }
  auto id = row->Get<std::string>(0);
  if (!id) return base::Fail(base::Wrap(id.error(), "select demo varnestra owner"));
  return *id;
}

base::Result<std::vector<storedDemoAttachment>> InstallAttachments(
    const base::Context& ctx, base::pg::Tx& tx, std::string_view attachment_root) {
  // The files go first because the rows are inserted from what was stored. A failure in here has
  // already removed its own files, so only a failing row needs the removal below.
  auto stored = writeDemoAttachmentFiles(attachment_root);
  if (!stored) return base::Fail(base::Wrap(stored.error(), "write demo attachments"));
  for (const storedDemoAttachment& s : *stored) {
    if (base::Error err = insertDemoAttachment(ctx, tx, s)) {
      // If the second row fails, the files of all three fixtures are removed where this call
      // created them. The row already inserted is left to the caller's rollback.
      return base::Fail(base::Join(
          {base::Wrap(err, "install demo attachment"), removeDemoAttachmentFiles(*stored)}));
    }
  }
  return stored;
}

}  // namespace

// The highest applied version counts, and 0 when none is applied. The test is for inequality, so a
// database newer than the program is refused like an older one.
base::Error checkDemoMigrationVersion(const base::Context& ctx, base::pg::Tx& tx) {
  auto latest = platform::schema::migrations::LatestVersion();
  if (!latest) return base::Wrap(latest.error(), "read latest migration version");
  auto applied = tx.QueryRow(ctx, std::string("SELECT COALESCE(max(version_id) FILTER (WHERE "
                                              "is_applied), 0)::bigint FROM ") +
                                      platform::schema::migrations::kVersionTable);
  if (!applied) return base::Wrap(applied.error(), "read database migration version");
  auto version = applied->Get<std::int64_t>(0);
  if (!version) return base::Wrap(version.error(), "read database migration version");
  if (*version != *latest) {
    return base::Error("database migration version is " + std::to_string(*version) + ", want " +
                       std::to_string(*latest));
  }
  return {};
}

// A server that answered the COMMIT (with ROLLBACK, or with an error report such as a deferred
// constraint or a serialisation failure) has ended the transaction without its rows. Only a
// commit without an answer (a lost connection, an I/O failure) may have happened.
bool commitRefused(const base::Error& err) {
  // An SQLSTATE comes with the server's own error report: "23503" means refused, while a bare
  // "connection reset" has none and leaves the outcome open.
  return base::Is(err, base::pg::kRolledBack) || !base::pg::SqlState(err).empty();
}

base::Error installDemoV1Rows(const base::Context& ctx, base::pg::Tx& tx,
                              std::string_view owner_id) {
  // The script takes no parameters, so the owner reaches it through a setting, which must be in
  // place first. The third argument, true, limits the setting to this transaction.
  auto set = tx.Exec(ctx, "SELECT set_config('varnestra.demo_owner_id', $1, true)", owner_id);
  if (!set) return base::Wrap(set.error(), "set demo varnestra owner");
  if (base::Error err = tx.ExecScript(ctx, demoV1Source())) {
    return base::Wrap(err, "install demo data");
  }
  return {};
}

base::Result<CleanupFunc> InstallDemoV1InTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                     std::string_view attachment_root) {
  if (base::Error err = checkDemoMigrationVersion(ctx, tx)) return base::Fail(err);
  if (base::Error err = CheckFresh(ctx, tx)) return base::Fail(err);
  auto owner = SelectOwner(ctx, tx);
  if (!owner) return base::Fail(owner.error());
  if (base::Error err = installDemoV1Rows(ctx, tx, *owner)) return base::Fail(err);
  if (base::Error err = upgradeDemoLayersInTransaction(ctx, tx)) return base::Fail(err);
  auto stored = InstallAttachments(ctx, tx, attachment_root);
  if (!stored) return base::Fail(stored.error());
  // The closure owns the list of files, so the clean-up still works after this call has returned.
  return CleanupFunc([stored = std::move(*stored)] { return removeDemoAttachmentFiles(stored); });
}

base::Error FinalizeDemoV1Commit(const base::Error& commit_err, const CleanupFunc& cleanup) {
  if (commit_err.ok()) return {};
  if (commitRefused(commit_err)) {
    // An empty std::function would throw when called, so a caller may pass none.
    base::Error cleanup_err = cleanup ? cleanup() : base::Error();
    return base::Join(
        {base::Wrap(commit_err, "commit demo data installation rolled back"), cleanup_err});
  }
  // The clean-up is deliberately not run here: if the commit did happen, its rows would point to
  // missing files.
  return base::Join(
      {ErrCommitOutcomeUnknown, base::Wrap(commit_err, "commit demo data installation")});
}

base::Error InstallDemoV1(const base::Context& ctx, std::string_view database_url,
                          std::string_view attachment_root) {
  base::pg::PoolOptions options;
  // The whole installation is one transaction, so one connection is enough.
  options.max_conns = 1;
  auto pool = base::pg::Pool::Open(ctx, database_url, options);
  if (!pool) return base::Wrap(pool.error(), "connect database");
  base::Error result;
  {
    // The transaction lives in this block only, so it is gone before the pool is closed.
    auto tx = pool->Begin(ctx);
    if (!tx) {
      result = base::Wrap(tx.error(), "begin demo data installation");
    } else if (auto cleanup = InstallDemoV1InTransaction(ctx, *tx, attachment_root); !cleanup) {
      result = cleanup.error();
    } else {
      result = FinalizeDemoV1Commit(tx->Commit(ctx), *cleanup);
    }
  }
  pool->Close();
  return result;
}

}  // namespace initialdata
