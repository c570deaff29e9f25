/*
 * Finds the newest embedded product migration and brings a database up to date. Up does all its
 * work on one connection: it takes the advisory lock, applies the product set, reads the product
 * version and then applies the platform set. The order matters, because a second run must wait at
 * the lock before it looks at which files are already applied.
 */
#include "platform/schema/migrations/migrations.h"

#include <algorithm>
#include <vector>

#include "base/pg/pool.h"
#include "generated/product_migrations.h"
#include "platform/schema/platformdb/platformdb.h"

namespace platform::schema::migrations {
namespace {

// Identifies the migration run among advisory locks: the bytes "vrnsmigr".
constexpr std::int64_t kMigrationLockKey = 0x76726e736d696772;

base::Result<std::vector<schema::runner::MigrationFile>> ProductSet() {
  std::vector<schema::runner::EmbeddedFile> files;
  for (const embedded::File& f : embedded::product_migrations()) files.push_back({f.path, f.data});
  return schema::runner::ParseSet(files);
}

}  // namespace

base::Result<std::int64_t> LatestVersionOf(std::span<const schema::runner::EmbeddedFile> files) {
  std::int64_t latest = 0;
  for (const schema::runner::EmbeddedFile& f : files) {
    // Skipped names are never parsed, so a README or a file in a subfolder cannot cause a name
    // error.
    if (f.path.find('/') != std::string_view::npos || !f.path.ends_with(".sql")) continue;
    auto version = schema::runner::VersionOfName(f.path);
    // One badly named .sql file fails the whole call instead of being passed over.
    if (!version) return base::Fail(version.error());
    latest = std::max(latest, *version);
  }
  // Zero stands for "none found", so a set holding only version 0 is an error too.
  if (latest == 0) return base::Fail("no embedded migrations");
  return latest;
}

base::Result<std::int64_t> LatestVersion() {
  std::vector<schema::runner::EmbeddedFile> files;
  for (const embedded::File& f : embedded::product_migrations()) files.push_back({f.path, f.data});
  return LatestVersionOf(files);
}

base::Result<std::int64_t> Up(const base::Context& ctx, std::string_view url,
                              schema::runner::ProgressLog log) {
  // Nothing connects until the ping, so an unreachable server is reported as "ping database".
  auto pool = base::pg::Pool::Open(
      ctx, url,
      {.max_conns = 1, .application_name = "varnestra-migrate", .connect_at_open = false});
  if (!pool) return base::Fail(base::Wrap(pool.error(), "open database"));
  // Declared before conn, so on each return the connection is given back first and the pool closed
  // after it.
  struct Closer {
    base::pg::Pool& p;
    ~Closer() { p.Close(); }
  } closer{*pool};
  if (base::Error err = pool->Ping(ctx)) return base::Fail(base::Wrap(err, "ping database"));

  auto conn = pool->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "apply migrations"));
  if (base::Error err = conn->AdvisoryLock(ctx, kMigrationLockKey)) {
    return base::Fail(base::Wrap(err, "lock migrations"));
  }

  auto set = ProductSet();
  if (!set) return base::Fail(base::Wrap(set.error(), "apply migrations"));
  auto runner = schema::runner::Runner::Create(kVersionTable, *set, log);
  if (!runner) return base::Fail(base::Wrap(runner.error(), "apply migrations"));
  if (auto applied = runner->Up(ctx, *conn); !applied) {
    return base::Fail(base::Wrap(applied.error(), "apply migrations"));
  }
  // Read before the platform set runs; this product version is what the caller gets.
  auto version = runner->Version(ctx, *conn);
  if (!version) return base::Fail(base::Wrap(version.error(), "read migration version"));
  if (auto platform = schema::platformdb::Up(ctx, *conn, log); !platform) {
    return base::Fail(platform.error());
  }
  // The session lock ends with the connection; unlocking first keeps a pooled reuse clean.
  (void)conn->AdvisoryUnlock(ctx, kMigrationLockKey);
  return version;
}

}  // namespace platform::schema::migrations
