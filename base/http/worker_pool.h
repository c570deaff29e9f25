// WorkerPool runs the server's handlers. It keeps a core of threads and grows, up to a maximum,
// whenever a job arrives while every thread is busy, so that handlers which wait (on the
// database, or on a client that reads its response slowly) never starve the others; threads
// beyond the core leave again after a spell of idleness. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace base::http {

class WorkerPool {
 public:
  WorkerPool(int core_threads, int max_threads, size_t max_queued,
             std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  // Queues job; false when the pool is stopping or every thread is busy and the queue is full.
  bool TrySubmit(std::function<void()> job);
  // Lets running jobs end, drops queued ones, and waits for every thread to leave.
  void Stop();
  int threads() const;
  int max_threads() const { return max_; }

 private:
  void SpawnLocked();
  void Loop();

  const int core_;
  const int max_;
  const size_t max_queued_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
  int starting_ = 0;  // spawned, not yet waiting for work
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace base::http
