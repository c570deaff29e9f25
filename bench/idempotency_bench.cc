// The idempotent-mutation overhead: one small mutation (a reason option and its audit event, in
// one transaction) run bare, and the same mutation inside the idempotency frame with a new key
// each time (claim, change, completion), measured in the same run; then a repeat of a completed
// request, which replays without running the change. Each iteration is one committed
// transaction on a pooled connection of the database in DATABASE_URL (migrated; a local user is
// added). bench/idempotency.sh gives it a cluster of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/audit/audit.h"
#include "internal/idempotency/idempotency.h"

namespace {

using base::json::Value;
using base::pg::Param;
using base::uuid::Uuid;

// Times the same small database change in three settings: bare in a transaction, inside
// idempotency::Mutate with a new key, and inside it with a key already completed. main sets Pool()
// and Actor() before the benchmarks run, since all of them read these two. InsertReason is the
// shared change, and Keyed wraps it in the frame, so the difference between the first two medians
// is the cost of the frame.
const base::Context kCtx = base::Context::Background();
// Only a value in the idempotency request; nothing is sent over HTTP here.
constexpr std::string_view kEndpoint = "/api/v1/bench-reasons";

base::pg::Pool& Pool() {
  static base::pg::Pool pool;
  return pool;
}

// The local user that OpenDatabase supplies; it fills created_by and updated_by, the audit event's
// actor and the actor of each idempotency request.
Uuid& Actor() {
  static Uuid actor;
  return actor;
}

// The change itself: the same two statements with and without a record.
base::Error InsertReason(base::pg::Tx& tx, const Uuid& id, base::Time now) {
  // $3 and $4 each serve twice, so the created and updated columns get equal values. The label
  // contains the new id, so it differs from row to row.
  base::Result<std::int64_t> inserted = tx.Exec(
      kCtx,
      "INSERT INTO reason_options (id, category, label, display_order, is_active, created_at, "
      "created_by, updated_at, updated_by) VALUES ($1, 'LOST', $2, 0, true, $3, $4, $3, $4)",
      Param::Uuid(id.ToString()), "bench " + id.ToString(), Param::Timestamptz(now.UnixMicros()),
      Param::Uuid(Actor().ToString()));
  // A failed insert returns here, before the audit event is written.
  if (!inserted) return inserted.error();
  return audit::Write(kCtx, tx,
                      audit::Event{.actor = Actor(),
                                   .action = "BENCH_REASON_CREATED",
                                   .resource_type = "REASON_OPTION",
                                   .resource_id = id,
                                   .occurred_at = now});
}

base::Time Now() {
  static const base::Clock clock = base::timeutil::SystemClock();
  return clock();
}

// The hash is made of constant parts, so requests differ only in their key: a new key is a new
// request, and the same key is an exact repeat.
idempotency::Request RequestFor(std::string key) {
  return idempotency::Request{.actor = Actor(),
                              .method = "POST",
                              .endpoint = std::string(kEndpoint),
                              .key = std::move(key),
                              .hash = idempotency::HashParts({"REASON", "LOST"})};
}

base::Result<idempotency::Outcome> Keyed(const idempotency::Request& request) {
  // Read once, so that the frame, the reason row and the audit event carry the same time.
  const base::Time now = Now();
  return idempotency::Mutate(
      kCtx, Pool(), {}, request, now,
      [&](base::pg::Tx& tx) -> base::Result<idempotency::Completion> {
        // The id is made inside the callback, so a replay, which does not run it, makes neither an
        // id nor a row.
        const Uuid id = base::uuid::NewV4();
        if (base::Error err = InsertReason(tx, id, now)) return base::Fail(err);
        return idempotency::Completion{
            .status = 201,
            .document = Value::Object().Set(
                "data", Value::Object().Set("reasonId", Value::String(id.ToString()))),
            .resource_type = "REASON_OPTION",
            .resource_id = id};
      });
}

void BM_MutationWithoutKey(benchmark::State& state) {
  for (auto _ : state) {
    const base::Error err = base::pg::InTx(kCtx, Pool(), {}, [](base::pg::Tx& tx) {
      return InsertReason(tx, base::uuid::NewV4(), Now());
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
}

void BM_MutationWithClaimAndComplete(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<idempotency::Outcome> outcome = Keyed(RequestFor(base::uuid::NewV4().ToString()));
    // A replay counts as a failure here, because it would skip the change and make the keyed
    // figure too low.
    if (!outcome || outcome->replayed) {
      state.SkipWithError(outcome ? "replayed" : outcome.error().Message().c_str());
    }
  }
}

void BM_ReplayOfACompletedRequest(benchmark::State& state) {
  // The key is fixed, so the call before the loop makes sure a completed request exists. In later
  // repetitions that call is itself a replay, which is fine: only an error stops the run.
  const idempotency::Request request = RequestFor("bench-replay");
  if (!Keyed(request)) state.SkipWithError("first request failed");
  for (auto _ : state) {
    base::Result<idempotency::Outcome> outcome = Keyed(request);
    // The reverse of the check above: an outcome that was not replayed means the change ran again.
    if (!outcome || !outcome->replayed) {
      state.SkipWithError(outcome ? "ran again" : outcome.error().Message().c_str());
    }
  }
}

// Real time, because the thread spends much of each iteration waiting for the database, which CPU
// time leaves out.
BENCHMARK(BM_MutationWithoutKey)->UseRealTime();
BENCHMARK(BM_MutationWithClaimAndComplete)->UseRealTime();
BENCHMARK(BM_ReplayOfACompletedRequest)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("idempotency_bench", "bench/idempotency.sh", &exit_code);
  if (!db) return exit_code;
  Pool() = db->pool;
  Actor() = db->actor;

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  const double bare = reporter.Seconds("BM_MutationWithoutKey");
  const double keyed = reporter.Seconds("BM_MutationWithClaimAndComplete");
  const double replay = reporter.Seconds("BM_ReplayOfACompletedRequest");
  // Prints only when both figures are above zero, which also keeps the division by bare valid.
  // With 2 ms bare and 3 ms keyed it shows 1.50x and +1.000 ms a request.
  if (bare > 0 && keyed > 0) {
    std::printf("reason option + audit event, one committed transaction:\n");
    std::printf("  %-40s %9.3f ms\n", "without key", bare * 1e3);
    std::printf("  %-40s %9.3f ms  = %.2fx, %+.3f ms a request\n", "with claim + complete",
                keyed * 1e3, keyed / bare, (keyed - bare) * 1e3);
  }
  // Checked apart from the keyed figure, so either comparison can be printed without the other.
  if (bare > 0 && replay > 0) {
    std::printf("  %-40s %9.3f ms  = %.2fx\n", "replay of a completed request", replay * 1e3,
                replay / bare);
  }
  return 0;
}
