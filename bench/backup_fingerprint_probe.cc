// Prints the wall time in milliseconds of FingerprintTable over public.<table> of $DATABASE_URL
// in a repeatable-read snapshot, then the row count, then the process's peak resident size in KiB
// (VmHWM), one per line. bench/backup.sh runs it beside the bare statement through psql. With
// --business in place of the table it fingerprints every business table as a restore proves
// them (the row count then the sum over the tables): the share of a restore's floor that is
// neither pg_restore nor a copy.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "base/pg/pool.h"
#include "base/proc/environment.h"
#include "platform/schema/platformdb/fingerprint.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: backup_fingerprint_probe TABLE|--business\n");
    return 2;
  }
  const base::Context ctx = base::Context::Background();
  auto pool = base::pg::Pool::Open(ctx, base::proc::Getenv("DATABASE_URL"), {.max_conns = 1});
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto tx = pool->Begin(ctx, {base::pg::Isolation::kRepeatableRead, true});
  if (!tx) return 1;
  auto snapshot = platform::schema::platformdb::ExportSnapshot(ctx, *tx);
  if (!snapshot) {
    std::fprintf(stderr, "%s\n", snapshot.error().Message().c_str());
    return 1;
  }
  // The readers the backup tool gives the fingerprint: sessions of the same snapshot.
  const platform::schema::platformdb::SnapshotReaders readers{
      .url = std::string(base::proc::Getenv("DATABASE_URL")), .snapshot = *snapshot};
  std::int64_t count = 0;
  if (std::string_view(argv[1]) == "--business") {
    auto fp = platform::schema::platformdb::BusinessFingerprint(ctx, *tx, readers);
    if (!fp) {
      std::fprintf(stderr, "%s\n", fp.error().Message().c_str());
      return 1;
    }
    for (const auto& [name, table] : *fp) count += table.Count;
  } else {
    auto fp = platform::schema::platformdb::FingerprintTable(ctx, *tx, "public", argv[1], readers);
    if (!fp) {
      std::fprintf(stderr, "%s\n", fp.error().Message().c_str());
      return 1;
    }
    count = fp->Count;
  }
  (void)tx->Rollback(ctx);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::ifstream status("/proc/self/status");
  std::string line, hwm = "0";
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = line.substr(6);
  }
  std::printf("%lld\n%lld\n%s\n", static_cast<long long>(ms), static_cast<long long>(count),
              hwm.c_str());
  return 0;
}
