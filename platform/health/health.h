// Liveness and readiness of the server for installers, service monitors and operators, on the
// loopback listener without sign-in: GET /health and /health/live always answer 204; GET
// /health/ready answers 204 only when the database answers, its schema is exactly at the newest
// migration this server was built with, and the attachment directory is writable. The server never
// changes the schema, so readiness is where a server and a database that do not match show.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/pg/pool.h"

namespace platform::health {

// The three probes' routes, one list each.
inline constexpr std::string_view kHealthRoutes[] = {"GET /health"};
inline constexpr std::string_view kLiveRoutes[] = {"GET /health/live"};
inline constexpr std::string_view kReadyRoutes[] = {"GET /health/ready"};

// The answers of a failed readiness check, in the order the checks run.
inline const base::Error kDatabaseUnavailable = base::Sentinel("database unavailable");
inline const base::Error kMigrationVersionMismatch = base::Sentinel("migration version mismatch");
inline const base::Error kAttachmentDirectoryUnavailable =
    base::Sentinel("attachment directory unavailable");

// The database side of readiness. Implementations are safe for concurrent use.
class Database {
 public:
  virtual ~Database() = default;
  virtual base::Error Ping(const base::Context& ctx) = 0;
  // The highest applied product migration version, 0 when none is applied.
  virtual base::Result<std::int64_t> AppliedVersion(const base::Context& ctx) = 0;
};

// Database over the server's pool, reading the migration tool's goose_db_version table.
class PoolDatabase : public Database {
 public:
  explicit PoolDatabase(base::pg::Pool pool) : pool_(std::move(pool)) {}
  base::Error Ping(const base::Context& ctx) override;
  base::Result<std::int64_t> AppliedVersion(const base::Context& ctx) override;

 private:
  base::pg::Pool pool_;
};

// Success when a new file can be created (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), closed and removed in
// dir. The probe ".health-<random>" is removed whatever else fails.
base::Error AttachmentDirectoryWritable(std::string_view dir);

// The readiness checks; the database part runs under a 2-second deadline.
// Safe for concurrent use: it holds only the database and fixed settings.
class Readiness {
 public:
  // Every database call is bounded by this, whatever the request's own deadline.
  static constexpr std::chrono::seconds kDatabaseTimeout{2};

  Readiness(std::shared_ptr<Database> db, std::int64_t latest_version, std::string attachment_dir)
      : db_(std::move(db)),
        latest_version_(latest_version),
        attachment_dir_(std::move(attachment_dir)) {}

  // Success, or the first failing check's sentinel.
  base::Error Check(const base::Context& ctx) const;
  // 204, or 503 with the failing check's text as text/plain.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;

 private:
  std::shared_ptr<Database> db_;
  std::int64_t latest_version_;
  std::string attachment_dir_;
};

// Answers 204 with no body: the process is up and serving.
void ServeLive(base::http::ResponseWriter& w, base::http::Request& req);

// Registers the three probes on their routes (HEAD follows GET).
base::Error Register(base::http::ServeMux& mux, std::shared_ptr<const Readiness> readiness);

}  // namespace platform::health
