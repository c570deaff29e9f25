#include "base/http/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace base::http {

WorkerPool::WorkerPool(int core_threads, int max_threads, size_t max_queued,
                       std::chrono::milliseconds idle_exit)
    : core_(std::max(core_threads, 1)),
      max_(std::max(max_threads, std::max(core_threads, 1))),
      max_queued_(max_queued),
      idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  for (int i = 0; i < core_; ++i) SpawnLocked();
}

// Threads are detached and counted rather than joined, since a thread that retires for idleness
// cannot join itself; Stop waits for the count to reach zero.
void WorkerPool::SpawnLocked() {
  ++threads_;
  ++starting_;
  try {
    std::thread([this] { Loop(); }).detach();
  } catch (const std::system_error&) {
    --threads_;  // out of threads: the job waits in the queue for a busy one
    --starting_;
  }
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !started_) return false;
    bool someone_free = static_cast<size_t>(idle_ + starting_) > queue_.size();
    if (!someone_free) {
      if (threads_ < max_) {
        SpawnLocked();
      } else if (queue_.size() >= max_queued_) {
        return false;
      }
    }
    queue_.push_back(std::move(job));
  }
  work_cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mu_);
  stopping_ = true;
  dropped.swap(queue_);
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

int WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    bool woke = work_cv_.wait_for(lock, idle_exit_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || (!woke && threads_ > core_)) break;
    if (queue_.empty()) continue;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A job is expected to catch its own failures; one that does not must not end the process.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.lock();
  }
  --threads_;
  exit_cv_.notify_all();
}

}  // namespace base::http
