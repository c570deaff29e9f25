// A one-slot hand-over between an agent task and the thread that waits for it, where the waiting
// also ends with a context. Internal to the agent processes and sessions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"

namespace platform::ai {

template <typename T>
class AGYMailbox {
 public:
  void Put(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    cv_.notify_all();
  }
  bool Has() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  // Blocks until the value is there (true), ctx is done or timeout passed (false).
  bool Wait(const base::Context& ctx,
            std::chrono::steady_clock::duration timeout = std::chrono::hours(24 * 365)) {
    base::Context::Registration wake = ctx.AfterDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return value_.has_value() || ctx.Done(); }) &&
           value_.has_value();
  }
  // The value, which leaves the slot empty; only after Wait or Has answered true.
  T Take() {
    std::lock_guard lock(mu_);
    T value = std::move(*value_);
    value_.reset();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // signalled by Put
  // Guarded by mu_.
  std::optional<T> value_;
};

}  // namespace platform::ai
