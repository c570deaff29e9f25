// A worker thread inside a network namespace of its own, for tests and benches that run network
// code against a veth pair without touching the host's network. Everything a caller hands to Run
// executes on that one thread, so sockets it opens, and threads it starts, are in the namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/proc/exec_lock.h"

namespace executionbilling::testing {

class NamespaceThread {
 public:
  // setup: the shell commands that build the namespace's links and addresses.
  explicit NamespaceThread(std::string setup) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    std::thread([this, setup = std::move(setup), ready = std::move(ready)]() mutable {
      if (::unshare(CLONE_NEWNET) != 0) {
        ready.set_value(std::string("cannot make a network namespace: ") + std::strerror(errno));
        return;
      }
      bool built;
      {
        std::shared_lock spawning = base::proc::SpawnLock();
        built = std::system(setup.c_str()) == 0;
      }
      ready.set_value(built ? "" : "cannot set up the veth pair (ip)");
      while (true) {
        std::function<void()> next;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          next = std::move(queue_.front());
          queue_.erase(queue_.begin());
        }
        next();
      }
    }).detach();
    refused_ = started.get();
  }
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;

  // Why the namespace could not be made (no privilege, no ip), or empty.
  const std::string& refused() const { return refused_; }

  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

  // A thread of its own inside the namespace (made by this one, so it is in it too).
  std::thread Spawn(std::function<void()> fn) {
    return Run([&] { return std::thread(std::move(fn)); });
  }

  // A TCP connection to "ip:port" (IPv4) made from inside the namespace, or -1.
  int Connect(const std::string& endpoint) {
    return Run([&] {
      const size_t colon = endpoint.rfind(':');
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
      ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }

  // A shell command run inside the namespace; it forks, so it keeps to the spawners' lock.
  bool Shell(const std::string& command) {
    return Run([&] {
      std::shared_lock spawning = base::proc::SpawnLock();
      return std::system(command.c_str()) == 0;
    });
  }

 private:
  std::string refused_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
};

}  // namespace executionbilling::testing
