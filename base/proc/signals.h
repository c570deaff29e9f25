// SignalContext turns process signals into cancellation, as Go's signal.NotifyContext: while it
// lives, the listed signals no longer end the process but cancel its context.
//
// Start it in main before any other thread exists: the signals are blocked in the calling
// thread and every thread started later inherits that, so only the watcher receives them.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <thread>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace base::proc {

// ctx() may be read from any thread; Start and the destructor belong to main.
class SignalContext {
 public:
  static Result<std::unique_ptr<SignalContext>> Start(const Context& parent,
                                                      std::initializer_list<int> signals);
  // Stops watching; the signals are unblocked in the thread that destroys it.
  ~SignalContext();

  const Context& ctx() const noexcept { return ctx_; }
  // The first signal received, or 0.
  int received() const noexcept { return received_.load(); }

  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

 private:
  SignalContext() = default;
  void Watch();

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  unsigned long long mask_[16] = {};  // the blocked set, as sigset_t storage
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace base::proc
