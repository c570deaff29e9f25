// A group of background tasks, each on a thread of its own, that a shutdown waits for within a
// deadline and then joins. Tasks end on their own, usually when the context they were handed
// ends; the group never interrupts one. Go, WaitUntil and JoinAll are safe for concurrent use;
// a task must not call JoinAll or destroy its own group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task, so the resources the tasks use may be released after it.
  ~TaskGroup();

  // Runs fn on a new thread.
  void Go(std::function<void()> fn);
  // True once every task started so far has returned; false when some still run at deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Waits for every task started so far, however long they take.
  void JoinAll();

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a task returns
  // Guarded by mu_.
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace base
