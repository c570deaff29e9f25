/*
 * Answers the health probes. Readiness asks the database first, then compares the schema version,
 * then creates and removes a file in the attachment directory, and stops at the first failure;
 * liveness touches none of these. A base::Error that tests true means failure throughout, so an
 * empty one is success.
 */
#include "platform/health/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "platform/health/probe.h"

namespace platform::health {
namespace {

std::string RandomSuffix() { return base::encoding::HexEncode(base::crypto::RandomBytes(8)); }

}  // namespace

namespace internal {

base::Error ProbeDirectory(std::string_view dir, int (*close_fn)(int)) {
  std::string path;
  int fd = -1;
  // EEXIST only when a random name collides; a few attempts make that vanishingly rare.
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    path = std::string(dir) + "/.health-" + RandomSuffix();
    // O_EXCL makes the open fail on an existing name, so the file unlinked below is one that this
    // call created.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Another name would not cure any other error, such as a missing directory.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return kAttachmentDirectoryUnavailable;
  const bool closed = close_fn(fd) == 0;
  // Runs before the result of the close is judged; returning early on a failed close would leave
  // the probe file behind.
  const bool removed = ::unlink(path.c_str()) == 0;
  if (!closed || !removed) return kAttachmentDirectoryUnavailable;
  return {};
}

}  // namespace internal

base::Error PoolDatabase::Ping(const base::Context& ctx) { return pool_.Ping(ctx); }

base::Result<std::int64_t> PoolDatabase::AppliedVersion(const base::Context& ctx) {
  // max over no rows is NULL, which COALESCE turns into 0. A missing table is a query error
  // instead, and Check reports both as a version mismatch.
  auto row = pool_.QueryRow(
      ctx, "SELECT COALESCE(max(version_id), 0) FROM goose_db_version WHERE is_applied");
  if (!row) return base::Fail(row.error());
  return row->Get<std::int64_t>(0);
}

base::Error AttachmentDirectoryWritable(std::string_view dir) {
  return internal::ProbeDirectory(dir, &::close);
}

base::Error Readiness::Check(const base::Context& ctx) const {
  // One deadline covers both database calls together, so a slow ping leaves less time for the
  // version query. The directory probe is outside it.
  auto [db_ctx, cancel] = base::WithTimeout(ctx, kDatabaseTimeout);
  const base::Error ping = db_->Ping(db_ctx);
  if (ping) {
    cancel();
    return kDatabaseUnavailable;
  }
  auto applied = db_->AppliedVersion(db_ctx);
  cancel();
  // Newer is as wrong as older: this server does not know the newer schema.
  if (!applied || *applied != latest_version_) return kMigrationVersionMismatch;
  if (AttachmentDirectoryWritable(attachment_dir_)) return kAttachmentDirectoryUnavailable;
  return {};
}

void Readiness::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  if (base::Error err = Check(req.ctx)) {
    base::http::WriteError(w, err.Message(), 503);
    return;
  }
  w.WriteHeader(204);
}

void ServeLive(base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); }

base::Error Register(base::http::ServeMux& mux, std::shared_ptr<const Readiness> readiness) {
  // Only entry 0 of each list is registered; a route added to a list needs its own Handle call.
  if (base::Error err = mux.Handle(kHealthRoutes[0], &ServeLive)) return err;
  if (base::Error err = mux.Handle(kLiveRoutes[0], &ServeLive)) return err;
  return mux.Handle(kReadyRoutes[0], [readiness = std::move(readiness)](
                                         base::http::ResponseWriter& w, base::http::Request& req) {
    readiness->ServeHTTP(w, req);
  });
}

}  // namespace platform::health
