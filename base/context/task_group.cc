/*
 * Runs tasks on threads of their own and counts the unfinished ones under a mutex, so waiting with
 * a deadline and joining are separate steps.
 */
#include "base/context/task_group.h"

#include <utility>

namespace base {

TaskGroup::~TaskGroup() { JoinAll(); }

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mu_);
    --running_;
    cv_.notify_all();
  });
}

bool TaskGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void TaskGroup::JoinAll() {
  // Joined outside the lock, because a finishing task needs mu_ to count itself out.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace base
