#include "cmd/varnestra-api/shutdown.h"

#include <algorithm>
#include <chrono>

#include "base/http/server.h"
#include "base/log/logger.h"
#include "platform/companyconnection/connector.h"

namespace {

constexpr std::chrono::seconds kShutdownTimeout{15};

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
  if (!res.tasks.WaitUntil(deadline)) {
    base::log::Info("shutdown failed: background tasks still running at the deadline");
  }
  // The tasks use the pool and the server-errors queue: none may outlive them.
  res.tasks.JoinAll();
}
