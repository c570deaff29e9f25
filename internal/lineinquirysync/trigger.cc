// The signed wake-up call of the LINE sync gateway, its queue and the worker that turns each
// stored call into one automatic sync run.
#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "base/crypto/aead.h"
#include "base/crypto/hmac.h"
#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/log/logger.h"
#include "base/pg/row_scanner.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/b2b/gateway/b2bgateway.h"

namespace lineinquirysync {

namespace {

using base::pg::Param;

Param TriggerTime(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

// The value of a header sent exactly once and not empty.
std::optional<std::string> singleHeader(const base::http::Request& req, std::string_view name) {
  auto values = req.header.Values(name);
  // A repeated header is refused rather than one value being picked, so the value checked later is
  // the only one sent.
  if (values.size() != 1 || values[0].empty()) return std::nullopt;
  return std::string(values[0]);
}

// Accepts an id only in the spelling that ToString gives back, and refuses the nil id. The
// signature covers the header text while the queue stores the parsed id, so one id must not have
// several accepted spellings.
std::optional<base::uuid::Uuid> canonicalUUID(std::string_view text) {
  auto id = base::uuid::Parse(text);
  if (!id || id->IsNil() || id->ToString() != text) return std::nullopt;
  return *id;
}

// Only the decimal form that prints back as itself: no sign "+", no leading zeros.
std::optional<std::int64_t> canonicalSeconds(std::string_view text) {
  std::int64_t v = 0;
  // from_chars stops at the first character it cannot use, so "12x" yields 12 and is caught by the
  // end check. "007" parses to 7 and is caught by printing it back; a number too large for 64 bits
  // sets ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || std::to_string(v) != text) {
    return std::nullopt;
  }
  return v;
}

// Reduces an error to one of two fixed codes for last_error_code, so the message itself does not
// reach the table.
std::string safeTriggerErrorCode(const base::Error& err) {
  return base::Is(err, ErrCredentialUnavailable) ? "CREDENTIAL_UNAVAILABLE"
                                                 : "LINE_SYNC_UNAVAILABLE";
}

// The signed wake-up call's dependencies, as NewTriggerHandler received them.
struct Trigger {
  std::shared_ptr<platform::companyconnection::BindingLoader> bindings;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<TriggerQueue> queue;
  base::Clock clock;
};

// Checks what the request alone can show before loading the binding and the credential, and
// touches the queue only once the signature matches. A malformed request is a 400, a binding that
// does not fit is a 404, and a stale time or an unusable credential gets the same 401 as a wrong
// signature.
void AcceptTrigger(const Trigger& t, base::http::ResponseWriter& w, base::http::Request& req) {
  const auto installation = singleHeader(req, "X-Velmaris-Installation-Id");
  const auto dispatch = singleHeader(req, "X-Velmaris-Dispatch-Id");
  const auto issued = singleHeader(req, "X-Velmaris-Issued-At");
  const auto signature = singleHeader(req, "X-Velmaris-Signature");
  if (req.content_length != 0 || req.body == nullptr || !installation || !dispatch || !issued ||
      !signature) {
    return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
  }
  char byte = 0;
  // The declared length of zero is confirmed by trying to read one byte; a byte received or a
  // failed read is refused.
  auto read = req.body->Read(&byte, 1);
  if (!read || *read != 0) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");

  const auto installation_id = canonicalUUID(*installation);
  const auto dispatch_id = canonicalUUID(*dispatch);
  const auto issued_at = canonicalSeconds(*issued);
  if (!installation_id || !dispatch_id || !issued_at) {
    return base::http::WriteJsonError(w, 401, "INVALID_SIGNATURE");
  }
  // Compared this way round so that no issued-at, however far off, overflows.
  const std::int64_t now_s = t.clock().UnixSeconds();
  // Both bounds are inclusive: a call issued exactly one window ago, or one window ahead, still
  // passes.
  if (*issued_at < now_s - kTriggerClockWindow.count() ||
      *issued_at > now_s + kTriggerClockWindow.count()) {
    return base::http::WriteJsonError(w, 401, "INVALID_SIGNATURE");
  }
  auto binding = t.bindings->Load(req.ctx);
  // A failed load answers like a mismatch, so the caller cannot tell which of these conditions
  // failed.
  if (!binding || binding->stage != "ACTIVE" || binding->hostname != req.host ||
      binding->installation_id != *installation) {
    return base::http::WriteJsonError(w, 404, "NOT_FOUND");
  }
  auto credential = t.credentials->Read(req.ctx);
  // validateCredential returns an error, so a true value means unusable. A credential that was
  // read must be wiped on this path as well.
  if (!credential || validateCredential(*credential)) {
    if (credential) base::crypto::Wipe(*credential);
    return base::http::WriteJsonError(w, 401, "INVALID_SIGNATURE");
  }
  // Computed over the header texts exactly as received, not over the parsed values. The credential
  // is wiped right after, before any further return.
  std::string expected = platform::b2b::gateway::TriggerSignature(
      *credential, kTriggerPath, *installation, *dispatch, *issued);
  base::crypto::Wipe(*credential);
  // Takes the same time wherever the first difference lies, so timing does not reveal how much of
  // a guess was right.
  if (!base::crypto::ConstantTimeEqual(expected, *signature)) {
    return base::http::WriteJsonError(w, 401, "INVALID_SIGNATURE");
  }
  if (base::Error err = t.queue->Accept(req.ctx, base::Time::FromUnixSeconds(*issued_at),
                                        *installation_id, *dispatch_id)) {
    if (base::Is(err, ErrTriggerDispatchConflict)) {
      return base::http::WriteJsonError(w, 409, "DISPATCH_CONFLICT");
    }
    // The caller can repeat the call with the same dispatch id while its issued-at is still in the
    // window, since Accept treats a repeat as success.
    return base::http::WriteJsonError(w, 503, "TRIGGER_UNAVAILABLE");
  }
  // 202 says that the call is stored; the sync run happens later in the worker.
  base::http::WriteJsonBody(w, 202, "{\"data\":{\"state\":\"ACCEPTED\"}}");
}

using TriggerServe = void (*)(const Trigger&, base::http::ResponseWriter&, base::http::Request&);

void WriteTriggerNotFound(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 404, "NOT_FOUND");
}

constexpr auto kTriggerTable =
    base::http::MakeRouteTable<TriggerServe>({{"POST /api/v1/line-sync/trigger", &AcceptTrigger}},
                                             base::http::UnroutedAnswer<&WriteTriggerNotFound>());

}  // namespace

const std::span<const std::string_view> kTriggerRoutes = kTriggerTable.Patterns();

// Doubles with each attempt: 1 minute for n = 1, 2 for n = 2, 4 for n = 3. The clamp keeps the
// shift count from going negative or growing past the attempt limit.
std::chrono::seconds triggerRetryDelay(int n) {
  n = std::clamp(n, 1, kTriggerMaxAttempts);
  return std::chrono::minutes(1 << (n - 1));
}

base::http::Handler NewTriggerHandler(
    std::shared_ptr<platform::companyconnection::BindingLoader> bindings,
    std::shared_ptr<CredentialStore> credentials, std::shared_ptr<TriggerQueue> queue,
    base::Clock clock) {
  auto trigger = std::make_shared<const Trigger>(
      Trigger{std::move(bindings), std::move(credentials), std::move(queue), std::move(clock)});
  return [trigger](base::http::ResponseWriter& w, base::http::Request& req) {
    // An empty host is refused here, before it could be compared with the binding's hostname.
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos || req.host.empty()) {
      return WriteTriggerNotFound(w);
    }
    if (const TriggerServe* serve = kTriggerTable.Find(w, req)) (*serve)(*trigger, w, req);
  };
}

PostgresTriggerQueue::PostgresTriggerQueue(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

// The row is due at once, as next_attempt_at is the current time, while created_at keeps the time
// the caller signed. A repeat leaves state and attempt count alone, so a completed dispatch is not
// queued again.
base::Error PostgresTriggerQueue::Accept(const base::Context& ctx, base::Time issued_at,
                                         const base::uuid::Uuid& installation_id,
                                         const base::uuid::Uuid& dispatch_id) {
  // The no-op update returns the row only for its own installation, so a repeat succeeds
  // unchanged and another installation's dispatch comes back empty.
  auto rows = pool_.Query(
      ctx,
      "INSERT INTO line_sync_trigger_queue (dispatch_id, installation_id, state, next_attempt_at, "
      "created_at) VALUES ($1, $2, 'PENDING', $3, $4) ON CONFLICT (dispatch_id) DO UPDATE SET "
      "dispatch_id = line_sync_trigger_queue.dispatch_id WHERE "
      "line_sync_trigger_queue.installation_id = EXCLUDED.installation_id RETURNING dispatch_id",
      Param::Uuid(dispatch_id.ToString()), Param::Uuid(installation_id.ToString()),
      TriggerTime(clock_()), TriggerTime(issued_at));
  if (!rows) return rows.error();
  if (rows->empty()) return ErrTriggerDispatchConflict;
  return {};
}

TriggerQueueWorker::TriggerQueueWorker(base::pg::Pool pool,
                                       std::shared_ptr<SyncCoordinator> coordinator,
                                       base::Clock clock)
    : pool_(std::move(pool)), coordinator_(std::move(coordinator)), clock_(std::move(clock)) {}

// Handles at most one trigger: it closes exhausted rows, claims a due one, runs the sync and
// records the outcome. These are separate statements, so no row lock is held during the run; the
// token and lease_until mark ownership instead. Each closing UPDATE names the token, so a worker
// whose lease ran out and whose row was claimed again cannot overwrite the new owner's state.
base::Error TriggerQueueWorker::RunOnce(const base::Context& ctx) {
  const base::uuid::Uuid token = base::uuid::NewV4();
  const base::Time now = clock_();
  // A row whose last allowed attempt never reported back fails the claim's attempt_count test, so
  // without this step it would stay IN_FLIGHT for good.
  auto expired = pool_.Exec(ctx,
                            "UPDATE line_sync_trigger_queue SET state = 'FAILED', lease_token = "
                            "NULL, lease_until = NULL, last_error_code = 'RETRY_EXHAUSTED' WHERE "
                            "state = 'IN_FLIGHT' AND lease_until < $1 AND attempt_count >= $2",
                            TriggerTime(now), kTriggerMaxAttempts);
  if (!expired) return expired.error();
  // A pending row below the limit only: a released trigger gives its attempt back, so none is
  // ever claimed past 5.
  auto claimed = pool_.Query(
      ctx,
      "WITH candidate AS (SELECT dispatch_id FROM line_sync_trigger_queue WHERE "
      "((state = 'PENDING' AND next_attempt_at <= $1) OR (state = 'IN_FLIGHT' AND lease_until < "
      "$1)) AND attempt_count < $4 ORDER BY next_attempt_at, dispatch_id LIMIT 1 "
      "FOR UPDATE SKIP LOCKED) UPDATE line_sync_trigger_queue q SET state = 'IN_FLIGHT', "
      "lease_token = $2, lease_until = $3, attempt_count = q.attempt_count + 1 FROM candidate "
      "WHERE q.dispatch_id = candidate.dispatch_id RETURNING q.dispatch_id::text, "
      "q.attempt_count",
      TriggerTime(now), Param::Uuid(token.ToString()), TriggerTime(now + kTriggerLease),
      kTriggerMaxAttempts);
  // The claim also takes rows whose lease ran out, and SKIP LOCKED lets parallel workers pass over
  // a row being claimed. It counts the attempt up front, so a worker that dies during the run has
  // still used one.
  if (!claimed) return claimed.error();
  if (claimed->empty()) return {};
  base::pg::RowScanner s((*claimed)[0]);
  const std::string dispatch = s.Get<std::string>();
  const int attempts = s.Get<std::int32_t>();
  if (base::Error err = s.Finish("claimed line trigger")) return err;

  // The time limit covers the run only. The updates below use ctx, so an outcome can still be
  // recorded after the run has timed out.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kTriggerRunLimit);
  const SyncCoordinator::AutomaticRun run = coordinator_->TryRunAutomatic(run_ctx);
  cancel();
  const Param id = Param::Uuid(dispatch);
  const Param lease = Param::Uuid(token.ToString());
  base::Result<std::int64_t> updated;
  // No run took place, so the attempt counted by the claim is given back. next_attempt_at stays as
  // it was, which leaves the row due at the next poll.
  if (!run.ran) {
    updated = pool_.Exec(ctx,
                         "UPDATE line_sync_trigger_queue SET state = 'PENDING', lease_token = "
                         "NULL, lease_until = NULL, attempt_count = attempt_count - 1 "
                         "WHERE dispatch_id = $1 AND lease_token = $2",
                         id, lease);
  } else if (run.err) {
    // Read again so that the delay counts from the end of the run. A third attempt that fails goes
    // back to PENDING, due 4 minutes from now; at the limit the row becomes FAILED and is not
    // claimed again.
    const base::Time later = clock_();
    updated = pool_.Exec(
        ctx,
        "UPDATE line_sync_trigger_queue SET state = CASE WHEN attempt_count >= $3 THEN 'FAILED' "
        "ELSE 'PENDING' END, lease_token = NULL, lease_until = NULL, last_error_code = $4, "
        "next_attempt_at = $5 WHERE dispatch_id = $1 AND lease_token = $2",
        id, lease, kTriggerMaxAttempts, safeTriggerErrorCode(run.err),
        TriggerTime(later + triggerRetryDelay(attempts)));
  } else {
    updated = pool_.Exec(ctx,
                         "UPDATE line_sync_trigger_queue SET state = 'COMPLETED', lease_token = "
                         "NULL, lease_until = NULL, completed_at = $3 "
                         "WHERE dispatch_id = $1 AND lease_token = $2",
                         id, lease, TriggerTime(clock_()));
  }
  // Only a failed statement is an error. The count of changed rows is not looked at; zero means
  // that the lease had passed on.
  if (!updated) return updated.error();
  return {};
}

// Runs the first step at once and then one step per tick, so a backlog is worked off one trigger
// at a time. A failed step is logged and the loop goes on; only the end of ctx stops it.
void TriggerQueueWorker::RunScheduler(const base::Context& ctx) {
  auto next_tick = base::Context::Clock::now();
  while (!ctx.Done()) {
    if (base::Error err = RunOnce(ctx)) {
      base::log::Info("line sync trigger worker failed: {}", err.Message());
    }
    // Ticks missed during a long step collapse into one: the next step starts at once.
    next_tick += kTriggerPollPeriod;
    const auto now = base::Context::Clock::now();
    // After a step of three periods next_tick would lie two periods back; moving it to now makes
    // the wait zero and counts the following tick from here.
    if (next_tick < now) next_tick = now;
    // A true result means ctx ended during the wait.
    if (ctx.WaitFor(next_tick - now)) return;
  }
}

}  // namespace lineinquirysync
