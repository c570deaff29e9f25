#include "cmd/varnestra-api/shutdown.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/http/server.h"
#include "base/log/logger.h"
#include "platform/companyconnection/connector.h"

namespace {

constexpr std::chrono::seconds kShutdownTimeout{15};
// Requests still running at the deadline have their contexts cancelled then, and the background
// tasks theirs since the stop began; this is how long they have past the deadline to return.
constexpr std::chrono::seconds kCancelledWorkGrace{5};
// The exit status of a stop that had to leave work running.
constexpr int kForcedStopExit = 1;

}  // namespace

void Shutdown(Resources& res) {
  res.cancel();
  res.agents->ShutdownAGYProcesses();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  {
    auto [shutdown_ctx, release] = base::WithTimeout(base::Context::Background(), left());
    if (base::Error err = res.connector->Shutdown(shutdown_ctx)) {
      base::log::Info("company connector shutdown failed: {}", err.Message());
    }
    release();
  }
  if (base::Error err = res.server->Shutdown(left())) {
    base::log::Info("shutdown failed: {}", err.Message());
  }
  res.close_server();
  // Whatever a request or a task waits on, the stop ends within the deadline and the grace: one
  // that ignores its cancelled context, or waits where no context reaches, is left to the end of
  // the process, since what it uses cannot be released under it.
  const auto grace_end = std::max(deadline, std::chrono::steady_clock::now()) + kCancelledWorkGrace;
  const bool requests_ended =
      res.server->WaitForHandlers(std::chrono::duration_cast<std::chrono::milliseconds>(
          grace_end - std::chrono::steady_clock::now()));
  const bool tasks_ended = res.tasks.WaitUntil(grace_end);
  if (!requests_ended || !tasks_ended) {
    base::log::Info(
        "shutdown failed: {} still running past the deadline; the process ends without them",
        !requests_ended ? (tasks_ended ? "requests" : "requests and background tasks")
                        : "background tasks");
    std::_Exit(kForcedStopExit);
  }
  // The tasks use the pool and the server-errors queue: none may outlive them.
  res.tasks.JoinAll();
}
