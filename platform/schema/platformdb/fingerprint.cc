/*
 * Computes a row count and SHA-256 digest per table, so that two database states can be compared
 * table by table. AllTables requires a fixed snapshot, lists the tables and passes each to
 * OneTable. A small table is read by one sorted query (PlainTable), a large one in block ranges by
 * several sessions that import the same exported snapshot (SplitTable). There, threads fill one
 * PartQueue per range while the calling thread merges them into the byte stream PlainTable would
 * hash, so both ways give the same digest.
 */
#include "platform/schema/platformdb/fingerprint.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/pg/row.h"

namespace platform::schema::platformdb {
namespace {

// Quotes one SQL identifier by doubling inner quotes: a"b becomes "a""b". NUL bytes are dropped,
// as PostgreSQL names cannot contain them.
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

// Hashes the length before the bytes, so that row boundaries count: the rows "ab", "c" and the
// rows "a", "bc" would otherwise give the same digest.
void WriteFrame(base::crypto::Sha256Hasher& hash, std::string_view bytes) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = bytes.size();
  // Filled from the last byte backwards, which puts the most significant byte first: a length of
  // 258 ends in the bytes 1 and 2.
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  hash.Update(length);
  hash.Update(bytes);
}

// The statement of one table, or of the rows of one block range of it (lo and hi in blocks,
// hi < 0 for "to the end").
std::string TableStatement(std::string_view schema, std::string_view table, std::int64_t lo,
                           std::int64_t hi) {
  // The JSON text carries the column names as well as the values, so renaming a column changes the
  // digest too.
  std::string expression = "to_jsonb(t)";
  // Removes the credential key from the row's JSON, so a change to that column alone leaves the
  // fingerprint the same.
  if (schema == "public" && table == "b2b_gateway_state") expression += " - 'credential'";
  std::string where;
  // With lo 3 and hi 6 the condition is ctid >= (3,0) and ctid < (6,0), which takes blocks 3, 4
  // and 5. Row positions in a block start at 1, so offset 0 lies before the first row of its
  // block.
  if (lo > 0) where = " WHERE t.ctid >= '(" + std::to_string(lo) + ",0)'::tid";
  if (hi >= 0) {
    where += where.empty() ? " WHERE " : " AND ";
    where += "t.ctid < '(" + std::to_string(hi) + ",0)'::tid";
  }
  // The name comes from the catalogue and is quoted whole, so it cannot change the statement.
  return "SELECT row_value FROM (SELECT (" + expression + ")::text AS row_value FROM " +
         QuotedTableName(schema, table) + " AS t" + where +
         ") AS rows ORDER BY row_value COLLATE \"C\"";
}

// Rows of one sorted part on their way from the thread that reads them to the merge, handed
// over in batches so that the two threads meet once per batch, not once per row. The reader
// waits while kPartBudget bytes are waiting, so a part holds at most about twice that here.
class PartQueue {
 public:
  static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
  // Equals eight batches of 256 KiB. Once that much is waiting, the ninth batch has to wait until
  // the merge takes one.
  static constexpr std::size_t kPartBudget = std::size_t{2} << 20;

  // Reader side. False once the merge has stopped.
  bool Push(std::string row) {
    filling_bytes_ += row.size();
    filling_.push_back(std::move(row));
    if (filling_bytes_ < kBatchBytes) return true;
    return Flush();
  }
  // Must be called once the reader is done, even for a part without rows, or Next would wait
  // forever. On an error the unsent rows are dropped, but batches already queued are still handed
  // out before Next reports the error.
  void Finish(base::Error err) {
    if (!err) Flush();
    std::lock_guard lock(mu_);
    finished_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }

  // Merge side.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // The next row, or null at the end of the part, with the part's error in err. The row stays
  // valid until the next call.
  const std::string* Next(base::Error& err) {
    // At the first call current_ is empty, so this falls through to the wait. With a batch of
    // three rows, the later calls return rows 1 and 2, and the one after that fetches the next
    // batch.
    if (++taken_ < current_.size()) return &current_[taken_];
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || !batches_.empty(); });
    if (batches_.empty()) {
      err = err_;
      return nullptr;
    }
    // Replaces the batch that the previously returned row lives in, which is why that pointer ends
    // here.
    current_ = std::move(batches_.front().rows);
    bytes_ -= batches_.front().bytes;
    batches_.pop_front();
    // Both sides wait on the same condition variable; this wakes a reader held back by the budget.
    cv_.notify_all();
    taken_ = 0;
    // Safe to index because Flush never queues an empty batch.
    return &current_[0];
  }

 private:
  struct Batch {
    std::vector<std::string> rows;
    std::size_t bytes = 0;
  };

  bool Flush() {
    if (filling_.empty()) return true;
    std::unique_lock lock(mu_);
    // An empty queue always lets a batch in, so a single row larger than the budget still gets
    // through.
    cv_.wait(lock, [&] { return stopped_ || batches_.empty() || bytes_ < kPartBudget; });
    if (stopped_) return false;
    bytes_ += filling_bytes_;
    batches_.push_back({std::move(filling_), filling_bytes_});
    // A moved-from vector has no guaranteed content, so it is reset before the next row is added.
    filling_ = {};
    filling_bytes_ = 0;
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> batches_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
  base::Error err_;
  // Only the reader touches these two.
  std::vector<std::string> filling_;
  std::size_t filling_bytes_ = 0;
  // Only the merge touches these two.
  std::vector<std::string> current_;
  std::size_t taken_ = 0;
};

// Accepts 1 to 64 hexadecimal digits and hyphens, such as 00000003-0000001B-1. A quote is refused,
// so the id cannot end the SQL literal it is placed in.
bool SnapshotIdText(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// The sessions of SnapshotReaders, opened at the first table that needs them and rolled back
// when the fingerprint is done. Each has a pool of its own: one thread here holds them all.
class Readers {
 public:
  explicit Readers(const SnapshotReaders& options) : options_(options) {}
  ~Readers() {
    // Uses a background context, because the caller's may already be cancelled and the rollback
    // should still be sent.
    for (auto& tx : sessions_) (void)tx.Rollback(base::Context::Background());
    // The transactions run on connections of the pools, so they go before the pools are closed.
    sessions_.clear();
    for (auto& pool : pools_) pool.Close();
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  const SnapshotReaders& options() const { return options_; }

  // Opens the sessions on the first call and returns the same ones afterwards. The transaction
  // that exported the snapshot must still be open then, or PostgreSQL refuses the import.
  base::Result<std::vector<base::pg::Tx>*> Sessions(const base::Context& ctx) {
    if (!sessions_.empty()) return &sessions_;
    if (!SnapshotIdText(options_.snapshot)) return base::Fail("invalid exported snapshot id");
    base::pg::PoolOptions pool_options;
    pool_options.max_conns = 1;
    pool_options.application_name = "varnestra-fingerprint";
    pool_options.client_connection_check_interval = options_.client_connection_check_interval;
    for (int i = 0; i < options_.sessions; ++i) {
      auto pool = base::pg::Pool::Open(ctx, options_.url, pool_options);
      if (!pool) return base::Fail(base::Wrap(pool.error(), "connect snapshot reader"));
      // Stored before the transaction starts, so the destructor closes the pool even if a later
      // step fails.
      pools_.push_back(*pool);
      // PostgreSQL allows importing a snapshot only at repeatable read or serializable, and only
      // before the transaction's first query.
      auto tx = pool->Begin(ctx, {base::pg::Isolation::kRepeatableRead, true});
      if (!tx) return base::Fail(base::Wrap(tx.error(), "begin snapshot reader"));
      // The id is checked above to be the server's hexadecimal form, so it can be inlined.
      auto imported = tx->Exec(ctx, "SET TRANSACTION SNAPSHOT '" + options_.snapshot + "'");
      if (!imported) {
        (void)tx->Rollback(base::Context::Background());
        return base::Fail(base::Wrap(imported.error(), "import snapshot"));
      }
      // Only a session that has imported the snapshot is kept; a failed one was rolled back above
      // and never reaches the table readers.
      sessions_.push_back(std::move(*tx));
    }
    return &sessions_;
  }

 private:
  SnapshotReaders options_;
  std::vector<base::pg::Pool> pools_;
  std::vector<base::pg::Tx> sessions_;
};

// Hashes the table in a single query on the caller's transaction, row by row without keeping them.
// An empty table gives count 0 and the digest of no input.
base::Result<TableFingerprint> PlainTable(const base::Context& ctx, base::pg::Tx& tx,
                                          std::string_view schema, std::string_view table) {
  base::crypto::Sha256Hasher hash;
  auto count = tx.QueryEach(ctx, TableStatement(schema, table, 0, -1),
                            [&](const base::pg::Row& row) -> base::Error {
                              auto text = row.Get<std::string>(0);
                              if (!text) return text.error();
                              WriteFrame(hash, *text);
                              return {};
                            });
  if (!count) return base::Fail(count.error());
  const auto digest = hash.Finish();
  return TableFingerprint{*count, base::encoding::HexEncode(digest)};
}

// The parts are block ranges that together cover every block, the last one open-ended, so every
// row of the snapshot is in exactly one part; merging the sorted parts by bytes gives the order
// of the whole table's sort (equal rows are equal texts, so their order cannot matter).
base::Result<TableFingerprint> SplitTable(const base::Context& ctx, Readers& readers,
                                          std::string_view schema, std::string_view table,
                                          std::int64_t blocks) {
  auto sessions = readers.Sessions(ctx);
  if (!sessions) return base::Fail(sessions.error());
  // Never more parts than blocks, and at least one: 3 blocks with 4 sessions give 3 parts, and an
  // empty table gives one part covering everything.
  const auto parts = static_cast<std::int64_t>(std::min<std::size_t>(
      (*sessions)->size(), static_cast<std::size_t>(std::max<std::int64_t>(blocks, 1))));
  auto cancellable = base::WithCancel(ctx);
  const base::Context& part_ctx = cancellable.first;
  const auto& cancel = cancellable.second;
  std::vector<std::unique_ptr<PartQueue>> queues;
  std::vector<std::thread> threads;
  for (std::int64_t i = 0; i < parts; ++i) {
    queues.push_back(std::make_unique<PartQueue>());
    // With 10 blocks and 4 parts the ranges are 0-1, 2-4, 5-6 and 7 onwards. Each part ends where
    // the next begins, so rounding leaves neither gap nor overlap.
    const std::int64_t lo = blocks * i / parts;
    const std::int64_t hi = i + 1 == parts ? -1 : blocks * (i + 1) / parts;
    // The statement, queue and session are captured by value since they change with each turn of
    // the loop. The queue pointer stays good when the vector grows, because the vector holds only
    // owning pointers.
    threads.emplace_back([&, sql = TableStatement(schema, table, lo, hi),
                          queue = queues.back().get(),
                          tx = &(**sessions)[static_cast<std::size_t>(i)]] {
      // Only ends the query early. The merge has already failed by then and returns its own error,
      // so this text does not reach the caller.
      base::Error stopped("fingerprint merge stopped");
      auto count = tx->QueryEach(part_ctx, sql, [&](const base::pg::Row& row) -> base::Error {
        auto text = row.Get<std::string>(0);
        if (!text) return text.error();
        if (!queue->Push(std::move(*text))) return stopped;
        return {};
      });
      queue->Finish(count ? base::Error() : count.error());
    });
  }

  base::crypto::Sha256Hasher hash;
  std::int64_t count = 0;
  base::Error failure;
  std::vector<const std::string*> heads(queues.size(), nullptr);
  // Each part must show its first row before merging starts, since any of them could hold the
  // smallest.
  for (std::size_t i = 0; i < queues.size() && !failure; ++i) heads[i] = queues[i]->Next(failure);
  while (!failure) {
    // The value heads.size() means that no row has been found yet; if it is still there after the
    // scan, all parts have ended.
    std::size_t least = heads.size();
    for (std::size_t i = 0; i < heads.size(); ++i) {
      // std::string compares as unsigned bytes, which is the "C" collation's order.
      if (heads[i] != nullptr && (least == heads.size() || *heads[i] < *heads[least])) least = i;
    }
    if (least == heads.size()) break;
    // Has to come before the call to Next below, which may free the row that heads points to.
    // Parts holding a, c and b are hashed as a, b, c.
    WriteFrame(hash, *heads[least]);
    ++count;
    heads[least] = queues[least]->Next(failure);
  }
  // Every part has ended unless the merge failed; then the readers are stopped mid-part.
  if (failure) {
    // Wakes readers waiting for room in their queue; the cancel below reaches those still waiting
    // for the database.
    for (auto& queue : queues) queue->Stop();
  }
  cancel();
  // The threads use the queues, the context and other locals by reference, so they must have ended
  // before this function returns.
  for (auto& thread : threads) thread.join();
  if (failure) return base::Fail(failure);
  const auto digest = hash.Finish();
  return TableFingerprint{count, base::encoding::HexEncode(digest)};
}

// Chooses between the two ways of reading. Without readers, or with fewer than two sessions,
// splitting gains nothing and the size is not even queried.
base::Result<TableFingerprint> OneTable(const base::Context& ctx, base::pg::Tx& tx,
                                        std::string_view schema, std::string_view table,
                                        Readers* readers) {
  if (readers == nullptr || readers->options().sessions < 2) {
    return PlainTable(ctx, tx, schema, table);
  }
  auto size = tx.QueryRow(ctx,
                          "SELECT pg_relation_size(c.oid), current_setting('block_size')::bigint "
                          "FROM pg_catalog.pg_class c "
                          "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE n.nspname = $1 AND c.relname = $2",
                          std::string(schema), std::string(table));
  if (!size) return base::Fail(size.error());
  auto bytes = size->Get<std::int64_t>(0);
  auto block = size->Get<std::int64_t>(1);
  if (!bytes) return base::Fail(bytes.error());
  if (!block) return base::Fail(block.error());
  // A table of exactly split_bytes is already split. The second test also protects the division
  // below; with 8192-byte blocks, 81920 bytes make 10 blocks.
  if (*bytes < readers->options().split_bytes || *block <= 0) {
    return PlainTable(ctx, tx, schema, table);
  }
  return SplitTable(ctx, *readers, schema, table, *bytes / *block);
}

base::Result<Fingerprint> AllTables(const base::Context& ctx, base::pg::Tx& tx, Readers* readers) {
  auto isolation = tx.QueryRow(ctx, "SHOW transaction_isolation");
  if (!isolation) return base::Fail(base::Wrap(isolation.error(), "read transaction isolation"));
  auto level = isolation->Get<std::string>(0);
  if (!level) return base::Fail(base::Wrap(level.error(), "read transaction isolation"));
  // At read committed each statement sees its own state, so the tables would be hashed as of
  // different moments and the result would match no single state.
  if (*level != "repeatable read" && *level != "serializable") {
    return base::Fail("business fingerprint requires repeatable-read snapshot, got " +
                      QuotedText(*level));
  }

  std::vector<std::pair<std::string, std::string>> tables;
  base::Error read_error;
  // Takes ordinary tables outside the system schemas. The product's migration version table is
  // left out, so its rows never count as a difference.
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
                                 read_error = base::Wrap(schema ? table.error() : schema.error(),
                                                         "read table name");
                                 return read_error;
                               }
                               tables.emplace_back(std::move(*schema), std::move(*table));
                               return {};
                             });
  // Checked first because a failed row callback also makes the query fail, and this error says
  // more precisely what went wrong.
  if (read_error) return base::Fail(read_error);
  if (!listed) return base::Fail(base::Wrap(listed.error(), "list public tables"));

  Fingerprint out;
  for (const auto& [schema, table] : tables) {
    auto one = OneTable(ctx, tx, schema, table, readers);
    const std::string name = QuotedTableName(schema, table);
    if (!one) return base::Fail(base::Wrap(one.error(), "fingerprint " + name));
    out.emplace(name, std::move(*one));
  }
  return out;
}

}  // namespace

std::string QuotedTableName(std::string_view schema, std::string_view table) {
  return QuotePart(schema) + "." + QuotePart(table);
}

base::Result<Fingerprint> BusinessFingerprint(const base::Context& ctx, base::pg::Tx& tx) {
  return AllTables(ctx, tx, nullptr);
}

base::Result<Fingerprint> BusinessFingerprint(const base::Context& ctx, base::pg::Tx& tx,
                                              const SnapshotReaders& readers) {
  Readers sessions(readers);
  return AllTables(ctx, tx, &sessions);
}

// The returned id can be imported only while tx stays open, so the caller must keep the
// transaction until the readers have started.
base::Result<std::string> ExportSnapshot(const base::Context& ctx, base::pg::Tx& tx) {
  auto row = tx.QueryRow(ctx, "SELECT pg_export_snapshot()");
  if (!row) return base::Fail(row.error());
  return row->Get<std::string>(0);
}

base::Result<TableFingerprint> FingerprintTable(const base::Context& ctx, base::pg::Tx& tx,
                                                std::string_view schema, std::string_view table) {
  return PlainTable(ctx, tx, schema, table);
}

// The extra sessions are opened only if the table is large enough to split, and they are rolled
// back when this returns.
base::Result<TableFingerprint> FingerprintTable(const base::Context& ctx, base::pg::Tx& tx,
                                                std::string_view schema, std::string_view table,
                                                const SnapshotReaders& readers) {
  Readers sessions(readers);
  return OneTable(ctx, tx, schema, table, &sessions);
}

// Reports the first difference in name order, so the message is the same on each run. A table on
// only one side is a mismatch, two empty fingerprints are equal, and an absent fingerprint is an
// error even if both are absent.
base::Error CompareBusinessFingerprints(const std::optional<Fingerprint>& expected,
                                        const std::optional<Fingerprint>& actual) {
  if (!expected || !actual) return base::Error("business fingerprint is missing");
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

}  // namespace platform::schema::platformdb
