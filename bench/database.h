// The database of a benchmark program that needs one: a pool on the migrated database in
// DATABASE_URL (its bench/*.sh starts a cluster of its own) and a local user to act as.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace bench
