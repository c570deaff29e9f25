// The database of a benchmark program that needs one: a pool on the migrated database in
// DATABASE_URL (its bench/*.sh starts a cluster of its own) and a local user to act as.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/pg/pool.h"
#include "base/uuid/uuid.h"

namespace bench {

struct Database {
  base::pg::Pool pool;
  base::uuid::Uuid actor;
};

// The database, or nullopt with the reason printed and *exit_code set: 0 without DATABASE_URL
// (scripts/bench runs every program bare first), 1 when it cannot be used.
inline std::optional<Database> OpenDatabase(const char* program, const char* script,
                                            int* exit_code) {
  const base::Context ctx = base::Context::Background();
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::printf("%s: needs DATABASE_URL of a migrated database; run %s\n", program, script);
    *exit_code = 0;
    return std::nullopt;
  }
  *exit_code = 1;
  base::Result<base::pg::Pool> pool = base::pg::Pool::Open(ctx, url);
  if (!pool) {
    std::fprintf(stderr, "%s: %s\n", program, pool.error().Message().c_str());
    return std::nullopt;
  }
  Database db{*pool, base::uuid::NewV4()};
  if (auto user = db.pool.Exec(
          ctx,
          "INSERT INTO local_users (id, external_subject, display_name, local_role, created_at, "
          "updated_at) VALUES ($1, $2, 'Bench', 'MEMBER', now(), now())",
          base::pg::Param::Uuid(db.actor.ToString()), "bench:" + db.actor.ToString());
      !user) {
    std::fprintf(stderr, "%s: add user: %s\n", program, user.error().Message().c_str());
    return std::nullopt;
  }
  *exit_code = 0;
  return db;
}

// Runs fn with the database logging every statement, between the two marker statements that
// bench/lib/floor.py looks for ('<marker>-begin' and '<marker>-end'), so that the statements a
// request ran can be replayed on their own as its floor. The setting reaches the pool's open
// connections with the reload signal, before their next statement; the pause gives the signal time
// to arrive.
inline base::Error LogStatements(base::pg::Pool& pool, const std::function<base::Error()>& fn,
                                 const std::string& marker = "floor") {
  const base::Context ctx = base::Context::Background();
  const auto set = [&](const char* sql) -> base::Error {
    if (auto done = pool.Exec(ctx, sql); !done) return done.error();
    if (auto done = pool.Exec(ctx, "SELECT pg_reload_conf()"); !done) return done.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {};
  };
  if (base::Error err = set("ALTER SYSTEM SET log_statement = 'all'")) return err;
  base::Error err;
  // The marker is the program's own constant, never outside input.
  if (auto begun = pool.Exec(ctx, "SELECT '" + marker + "-begin'"); !begun) err = begun.error();
  if (!err) err = fn();
  if (auto ended = pool.Exec(ctx, "SELECT '" + marker + "-end'"); !ended && !err) {
    err = ended.error();
  }
  if (base::Error reset = set("ALTER SYSTEM RESET log_statement"); !err) err = reset;
  return err;
}

}  // namespace bench
