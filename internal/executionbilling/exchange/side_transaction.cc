/*
 * Keeps one database transaction open on a thread of its own and feeds it work from the caller's
 * thread. Begin starts the thread and waits until the transaction is open or has failed; Run then
 * hands over one step at a time and blocks for its result. A mutex and one condition variable
 * guard the single slot between the two threads. Destruction stops the loop and joins the thread.
 */
#include <utility>

#include "base/pg/row.h"
#include "internal/executionbilling/exchange/internal.h"

namespace executionbilling::exchange {

base::Result<std::unique_ptr<SideTransaction>> SideTransaction::Begin(const base::Context& ctx,
                                                                      base::pg::Pool& pool) {
  std::unique_ptr<SideTransaction> side(new SideTransaction());
  side->thread_ = std::thread(&SideTransaction::Loop, side.get(), ctx, pool);
  std::unique_lock lock(side->mu_);
  side->cv_.wait(lock, [&] { return side->started_; });
  if (side->result_) {
    base::Error err = side->result_;
    lock.unlock();
    return base::Fail(err);
  }
  return side;
}

void SideTransaction::Loop(base::Context ctx, base::pg::Pool pool) {
  base::Result<base::pg::Tx> tx = pool.Begin(ctx);
  std::unique_lock lock(mu_);
  started_ = true;
  if (!tx) {
    result_ = tx.error();
    cv_.notify_all();
    return;
  }
  cv_.notify_all();
  while (true) {
    cv_.wait(lock, [&] { return stop_ || step_ != nullptr; });
    // Waking without a step means stop_ was set; a step already handed over still runs first.
    if (step_ == nullptr) break;
    const auto* step = step_;
    lock.unlock();
    base::Error err = (*step)(*tx);
    lock.lock();
    result_ = err;
    step_ = nullptr;
    done_ = true;
    cv_.notify_all();
  }
  // The transaction ends with tx, on the thread that holds its connection (a rollback unless
  // a step committed it).
}

SideTransaction::~SideTransaction() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Blocking until done_ keeps the step and whatever it captures by reference alive while the other
// thread uses them. There is one slot, so calls must not overlap, and a step that calls Run on the
// same object would wait for itself forever.
base::Error SideTransaction::Run(const std::function<base::Error(base::pg::Tx&)>& step) {
  std::unique_lock lock(mu_);
  if (stop_ || !thread_.joinable()) return kSideTransactionEnded;
  done_ = false;
  step_ = &step;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_; });
  return result_;
}

base::Error SideTransaction::Commit(const base::Context& ctx) {
  return Run([&](base::pg::Tx& tx) { return tx.Commit(ctx); });
}

base::Result<bool> TryXactLock(const base::Context& ctx, SideTransaction& tx, std::string_view sql,
                               const std::string& param) {
  bool got = false;
  base::Error err = tx.Run([&](base::pg::Tx& t) -> base::Error {
    // An empty param means the statement takes no parameter, so an empty string cannot be bound
    // through this function.
    base::Result<base::pg::Row> row =
        param.empty() ? t.QueryRow(ctx, sql) : t.QueryRow(ctx, sql, param);
    if (!row) return row.error();
    got = row->Get<bool>(0).value_or(false);
    return {};
  });
  if (err) return base::Fail(err);
  return got;
}

}  // namespace executionbilling::exchange
