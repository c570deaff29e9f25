// The LINE result outbox: the quote save queues a quote-ready result in its own transaction
// (EnqueueResult), and each sync run lets a ResultOutboxWorker report at most one due result to
// the gateway under a 300-second lease. Outcomes: delivered, retried after a growing delay
// (1, 2, 4 … 32 minutes, then hourly), or failed for good. Both types are safe for concurrent
// use; workers of concurrent runs never take the same row.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/lineinquirysync/gateway_client.h"
#include "internal/varnestras/save/save.h"

namespace lineinquirysync {

// The save's own refusals, so that the save recognises what the outbox returns.
inline const base::Error& ErrInvalidResultIntent = varnestras::save::ErrInvalidResultIntent;
inline const base::Error& ErrResultSourceNotAcked = varnestras::save::ErrResultSourceNotAcked;
inline const base::Error ErrResultOutboxLeaseLost =
    base::Sentinel("line sync result outbox lease lost");

// The save hook that queues the result of a save answering a LINE inquiry.
class ResultOutboxStore : public varnestras::save::ResultOutboxWriter {
 public:
  // Inserts one PENDING line_gateway_result_outbox row in tx, numbered after the import's
  // earlier results. ErrInvalidResultIntent for a nil to-do id, an empty quote number or an
  // intent other than "NONE", "EMAIL", "MANUAL" and "LINE_PUSH"; ErrResultSourceNotAcked when
  // the inquiry's LINE import has no acknowledged attempt for its current content.
  base::Error EnqueueResult(const base::Context& ctx, base::pg::Tx& tx,
                            const base::uuid::Uuid& source_inquiry_todo_id,
                            std::string_view quote_number, std::string_view notification_intent,
                            base::Time saved_at) override;
};

// One step of an outbox that a sync run advances.
class RunOnceWorker {
 public:
  virtual ~RunOnceWorker() = default;
  virtual base::Error RunOnce(const base::Context& ctx) = 0;
};

// The wait before the next try after attempt n (counted after the claim): one minute doubled for
// each attempt after the first while at most 30 minutes, else an hour.
std::chrono::seconds resultRetryDelay(int attempt);

// Whether a report error is worth another try, and the code kept for it.
struct ResultErrorClass {
  bool Retry = false;
  std::string Code;
};
ResultErrorClass classifyResultError(const base::Error& err);

class ResultOutboxWorker : public RunOnceWorker {
 public:
  ResultOutboxWorker(base::pg::Pool pool, std::shared_ptr<const ResultReporter> reporter,
                     base::Clock clock);
  // Reports at most one due result; nothing due is success. Database failures and
  // ErrResultOutboxLeaseLost are returned; a refused report is an outcome, not an error.
  base::Error RunOnce(const base::Context& ctx) override;

 private:
  base::pg::Pool pool_;
  std::shared_ptr<const ResultReporter> reporter_;
  base::Clock clock_;
};

}  // namespace lineinquirysync
