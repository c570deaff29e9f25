// A step of an import or export run on a thread of its own while the caller does another that
// waits as long (a database read, a hash or a check of megabytes). Not for concurrent use: the
// thread that makes it is the one that waits for it.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace rfqexchange {

class SideTask {
 public:
  // Starts work on a new thread when on_thread holds and a thread can be had; otherwise work
  // waits for Wait(), in the caller's thread.
  explicit SideTask(std::function<void()> work, bool on_thread = true) : work_(std::move(work)) {
    if (!on_thread) return;
    try {
      thread_ = std::thread(work_);
      work_ = nullptr;
    } catch (const std::system_error&) {
      // No thread to be had: the same work, at Wait().
    }
  }
  // Waits for a started thread; work that never started does not run.
  ~SideTask() {
    if (thread_.joinable()) thread_.join();
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Returns once work has run; a second call returns at once.
  void Wait() {
    if (thread_.joinable()) thread_.join();
    if (work_) std::exchange(work_, nullptr)();
  }

 private:
  std::function<void()> work_;  // set while the work has neither started nor run
  std::thread thread_;
};

}  // namespace rfqexchange
