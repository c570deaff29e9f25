// Business fingerprints: one digest per ordinary table of every row as the server renders it in
// jsonb, so that a restored database can be held against the one that was backed up regardless
// of physical row order or column order.
//
// The functions read inside the caller's transaction, whose snapshot makes the digests of all
// tables one consistent picture. A transaction is used by one thread, so these are too.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"

namespace platform::schema::platformdb {

struct TableFingerprint {
  std::int64_t Count = 0;
  std::string SHA256;  // 64 lower-case hex digits
  friend bool operator==(const TableFingerprint&, const TableFingerprint&) = default;
};

// Keyed by the quoted qualified name ("public"."quote_cases"); std::map keeps byte order.
using Fingerprint = std::map<std::string, TableFingerprint>;

// The schema and table names with NUL removed, quotes doubled, each wrapped in double quotes and
// joined by a point: the map key and the name put into SQL.
std::string QuotedTableName(std::string_view schema, std::string_view table);

// Every ordinary table outside pg_* and information_schema, except public.goose_db_version, in
// byte order of schema and table. Requires a repeatable-read or serializable transaction.
// A database without tables gives an empty map.
base::Result<Fingerprint> BusinessFingerprint(const base::Context& ctx, base::pg::Tx& tx);

// More server processes for the same digests. A table of at least split_bytes on disk is read
// in block ranges, each sorted by its own session of the caller's exported snapshot, and the
// sorted parts are merged here in the same byte order, so the digest is the one a single sorted
// statement gives. A part holds at most a few MiB of rows in this process at a time.
struct SnapshotReaders {
  std::string url;       // the database of the caller's transaction
  std::string snapshot;  // pg_export_snapshot() of that transaction
  int sessions = 4;
  std::int64_t split_bytes = std::int64_t{64} << 20;
  // The readers' client_connection_check_interval (base::pg::PoolOptions), so that they end
  // with a program that is gone as its own sessions do; unset: the server default.
  std::optional<std::chrono::milliseconds> client_connection_check_interval = {};
};

// The id of a new exported snapshot of tx, for SnapshotReaders.
base::Result<std::string> ExportSnapshot(const base::Context& ctx, base::pg::Tx& tx);

// BusinessFingerprint with large tables read through readers; small ones go through tx.
base::Result<Fingerprint> BusinessFingerprint(const base::Context& ctx, base::pg::Tx& tx,
                                              const SnapshotReaders& readers);

// The row count and the SHA-256 over each row's jsonb text, sorted in the "C" collation, each
// prefixed with its length as 8 big-endian bytes. The gateway credential of
// public.b2b_gateway_state is left out: it is re-issued, not restored.
base::Result<TableFingerprint> FingerprintTable(const base::Context& ctx, base::pg::Tx& tx,
                                                std::string_view schema, std::string_view table);
// The same digest, read through readers when the table is at least readers.split_bytes.
base::Result<TableFingerprint> FingerprintTable(const base::Context& ctx, base::pg::Tx& tx,
                                                std::string_view schema, std::string_view table,
                                                const SnapshotReaders& readers);

// Success on equality; otherwise names the first differing table in byte order. An absent side
// is "business fingerprint is missing".
base::Error CompareBusinessFingerprints(const std::optional<Fingerprint>& expected,
                                        const std::optional<Fingerprint>& actual);

}  // namespace platform::schema::platformdb
