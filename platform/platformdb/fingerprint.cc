/*
 * Reduces the contents of a database to a row count and a SHA-256 digest per table, and compares
 * two such results. BusinessFingerprint checks the isolation level, lists the tables from the
 * catalogue and hands them one by one to FingerprintTable, which hashes the rows as sorted JSON
 * text. The caller's transaction supplies the snapshot that makes the separate queries agree with
 * one another. CompareBusinessFingerprints needs no database and names the first table that
 * differs.
 */
#include "platform/platformdb/fingerprint.h"

#include <array>
#include <set>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/json/writer.h"
#include "base/pg/row.h"

namespace platform::platformdb {
namespace {

// Doubles inner quotes, so a"b becomes "a""b" and stays a single SQL identifier. Zero bytes are
// dropped, since PostgreSQL identifiers cannot hold them.
std::string QuotePart(std::string_view part) {
  std::string out = "\"";
  for (char c : part) {
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Go's %q as the message shows the isolation name.
std::string QuotedText(std::string_view text) {
  std::string out;
  base::json::AppendQuoted(out, text, false);
  return out;
}

// The length ahead of the bytes keeps row boundaries in the digest: without it the rows "ab", "c"
// and "a", "bc" would hash alike.
void WriteFrame(base::crypto::Sha256Hasher& hash, std::string_view bytes) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = bytes.size();
  // Fills from the last byte backwards, giving big-endian order on whatever machine runs it: 258
  // ends in 1, 2.
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  hash.Update(length);
  hash.Update(bytes);
}

}  // namespace

std::string QuotedTableName(std::string_view schema, std::string_view table) {
  return QuotePart(schema) + "." + QuotePart(table);
}

base::Result<Fingerprint> BusinessFingerprint(const base::Context& ctx, base::pg::Tx& tx) {
  auto isolation = tx.QueryRow(ctx, "SHOW transaction_isolation");
  if (!isolation) return base::Fail(base::Wrap(isolation.error(), "read transaction isolation"));
  auto level = isolation->Get<std::string>(0);
  if (!level) return base::Fail(base::Wrap(level.error(), "read transaction isolation"));
  // Under read committed each statement sees its own snapshot, so a commit between two table
  // queries would mix two states in one fingerprint.
  if (*level != "repeatable read" && *level != "serializable") {
    return base::Fail("business fingerprint requires repeatable-read snapshot, got " +
                      QuotedText(*level));
  }

  // The names are collected first, so that no table query starts while the listing is still
  // delivering rows.
  std::vector<std::pair<std::string, std::string>> tables;
  base::Error read_error;
  // Relkind 'r' takes ordinary tables and leaves out views and sequences; a partitioned table
  // counts through its partitions. The "C" collation sorts by bytes, whatever the locale of the
  // database.
  auto listed = tx.QueryEach(ctx,
                             "SELECT n.nspname::text, c.relname::text FROM pg_catalog.pg_class c "
                             "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                             "WHERE c.relkind = 'r' AND left(n.nspname, 3) <> 'pg_' "
                             "AND n.nspname <> 'information_schema' "
                             "AND NOT (n.nspname = 'public' AND c.relname = 'goose_db_version') "
                             "ORDER BY n.nspname COLLATE \"C\", c.relname COLLATE \"C\"",
                             [&](const base::pg::Row& row) -> base::Error {
                               auto schema = row.Get<std::string>(0);
                               auto table = row.Get<std::string>(1);
                               if (!schema || !table) {
                                 // Kept outside the callback so that a bad column is reported as
                                 // such, ahead of the general listing error.
                                 read_error = base::Wrap(schema ? table.error() : schema.error(),
                                                         "read table name");
                                 return read_error;
                               }
                               tables.emplace_back(std::move(*schema), std::move(*table));
                               return {};
                             });
  if (read_error) return base::Fail(read_error);
  if (!listed) return base::Fail(base::Wrap(listed.error(), "list public tables"));

  Fingerprint out;
  for (const auto& [schema, table] : tables) {
    auto one = FingerprintTable(ctx, tx, schema, table);
    const std::string name = QuotedTableName(schema, table);
    if (!one) return base::Fail(base::Wrap(one.error(), "fingerprint " + name));
    out.emplace(name, std::move(*one));
  }
  return out;
}

base::Result<TableFingerprint> FingerprintTable(const base::Context& ctx, base::pg::Tx& tx,
                                                std::string_view schema, std::string_view table) {
  // Turning the row into jsonb makes one value of it with normalised key order, so the physical
  // order of columns does not affect the digest. Column names do, being the keys.
  std::string expression = "to_jsonb(t)";
  // Removes that key from the JSON, so a change to this column alone leaves the fingerprint equal.
  if (schema == "public" && table == "b2b_gateway_state") expression += " - 'credential'";
  // The name comes from the catalogue and is quoted whole, so it cannot change the statement.
  const std::string sql = "SELECT row_value FROM (SELECT (" + expression +
                          ")::text AS row_value FROM " + QuotedTableName(schema, table) +
                          " AS t) AS rows ORDER BY row_value COLLATE \"C\"";
  // Rows arrive sorted by their text, so storage order has no influence. Duplicate rows are hashed
  // as often as they occur.
  base::crypto::Sha256Hasher hash;
  auto count = tx.QueryEach(ctx, sql, [&](const base::pg::Row& row) -> base::Error {
    auto text = row.Get<std::string>(0);
    if (!text) return text.error();
    WriteFrame(hash, *text);
    return {};
  });
  if (!count) return base::Fail(count.error());
  const auto digest = hash.Finish();
  return TableFingerprint{*count, base::encoding::HexEncode(digest)};
}

base::Error CompareBusinessFingerprints(const std::optional<Fingerprint>& expected,
                                        const std::optional<Fingerprint>& actual) {
  if (!expected || !actual) return base::Error("business fingerprint is missing");
  // The union of both name sets catches a table present on one side alone. With A, B expected and
  // A, C actual, the sorted walk reports B.
  std::set<std::string> names;
  for (const auto& [name, _] : *expected) names.insert(name);
  for (const auto& [name, _] : *actual) names.insert(name);
  for (const std::string& name : names) {
    auto want = expected->find(name);
    auto got = actual->find(name);
    if (want == expected->end() || got == actual->end() || want->second != got->second) {
      return base::Error("business fingerprint mismatch for " + name);
    }
  }
  return {};
}

}  // namespace platform::platformdb
