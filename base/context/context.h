// Context carries cancellation, a deadline and request-scoped values down a call chain, as Go's
// context.Context does. Every function that does I/O or may wait takes one first.
//
// A Context is a cheap, copyable, thread-safe handle. Cancelling a context cancels every context
// derived from it; values and deadlines are inherited. Background() is never cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors/errors.h"

namespace base {

inline const Error kCanceled = Sentinel("context canceled");
inline const Error kDeadlineExceeded = Sentinel("context deadline exceeded");

// The key of a typed value; its address is its identity. Declare one per value kind:
//   inline const base::ContextKey<ActingUser> kActingUserKey;
template <typename T>
struct ContextKey {};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // kCanceled or kDeadlineExceeded once done, success before.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when past), or nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until done or until `timeout` has passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until done. Only for contexts that will be cancelled.
  void Wait() const;

  // Runs fn once when the context becomes done (at once, on this thread, when it already is);
  // otherwise on the thread that cancels it, or for a deadline on the timer thread or the first
  // thread that sees it pass. fn must not block. The
  // returned handle unregisters fn when destroyed, and waits for a running fn to finish.
  class Registration;
  [[nodiscard]] Registration AfterDone(std::function<void()> fn) const;

  // The value stored under key by WithValue here or in an ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  friend Context WithValueAny(const Context& parent, const void* key,
                              std::shared_ptr<const void> v);

  std::shared_ptr<Node> node_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

 private:
  friend class Context;
  std::shared_ptr<Node> node_;
  std::uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;

// A child that is done when cancel() is called or the parent is done. Calling cancel() more than
// once is harmless; call it when the work is over so the child is released.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

Context WithValueAny(const Context& parent, const void* key, std::shared_ptr<const void> v);
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueAny(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace base
