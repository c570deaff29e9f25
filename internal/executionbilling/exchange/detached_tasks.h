// Threads that end on their own, counted so that an owner can wait for the last one before it
// goes away. No handle is kept per thread, so a listener that runs for months and starts one per
// connection does not grow.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace executionbilling::exchange {

class DetachedTasks {
 public:
  DetachedTasks() = default;
  DetachedTasks(const DetachedTasks&) = delete;
  DetachedTasks& operator=(const DetachedTasks&) = delete;

  // Runs task on a thread of its own. This object must outlive it: call Wait first.
  void Spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mu_);
      --running_;
      done_.notify_all();
    }).detach();
  }

  // Returns once every task spawned so far has returned.
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace executionbilling::exchange
