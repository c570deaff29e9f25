#include "platform/servicehost/servicehost.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/fsutil/unique_fd.h"
#include "base/log/logger.h"
#include "base/proc/signals.h"
#include "platform/servicehost/notify.h"
#include "platform/servicehost/service.h"
#include "platform/servicehost/service_log.h"

namespace platform::servicehost {

namespace {

// systemd names its notification socket here when the unit is Type=notify.
std::optional<std::string> TakeNotifySocket() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string address(value);
  // Programs we start later (cloudflared among them) must not talk to our service manager.
  ::unsetenv("NOTIFY_SOCKET");
  return address;
}

// Points stderr at the service log for the life of the object, and back afterwards.
class StderrRedirect {
 public:
  static base::Result<StderrRedirect> To(int fd) {
    base::fsutil::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved) return base::Fail(std::string("save standard error: ") + std::strerror(errno));
    if (::dup2(fd, STDERR_FILENO) < 0) {
      return base::Fail(std::string("redirect standard error: ") + std::strerror(errno));
    }
    return StderrRedirect(std::move(saved));
  }
  // Restores stderr; the service log's copy on stderr is closed by that.
  base::Error Restore() {
    if (!saved_) return {};
    if (::dup2(saved_.get(), STDERR_FILENO) < 0) {
      return base::Error(std::string("restore standard error: ") + std::strerror(errno));
    }
    saved_.Reset();
    return {};
  }
  ~StderrRedirect() { (void)Restore(); }
  StderrRedirect(StderrRedirect&&) = default;

 private:
  explicit StderrRedirect(base::fsutil::UniqueFd saved) : saved_(std::move(saved)) {}
  base::fsutil::UniqueFd saved_;
};

base::Error CloseLog(base::fsutil::UniqueFd& log) {
  const int fd = log.Release();
  if (::close(fd) != 0)
    return base::Error(std::string("close service log: ") + std::strerror(errno));
  return {};
}

// Tells the service manager the service's states as far as it listens. systemd gives up on a
// Type=notify unit that never reports ready by itself, so a socket that cannot be reached (a
// missing path, a stale or an unbound abstract one) is no reason to fail a service that ran and
// stopped cleanly. Each kind of failure is logged once: every state change would repeat it.
class ManagerReporter {
 public:
  explicit ManagerReporter(const Notifier& notifier) : notifier_(&notifier) {}

  base::Error operator()(const ServiceStatus& status) {
    base::Error err = notifier_->Send(NotifyMessage(status));
    if (err && logged_.insert(err.Message()).second) {
      base::log::Info("{} (later failures like it are not logged)", err.Message());
    }
    return {};
  }

 private:
  const Notifier* notifier_;
  std::set<std::string> logged_;  // the failures' texts, one per errno
};

// Runs under the service manager; the result is the process's exit status.
int RunService(const applicationRunner& run, const std::string& notify_socket) {
  auto log = OpenServiceLog();
  if (!log) {
    base::log::Info("{}", log.error().Message());
    return 1;
  }
  auto redirect = StderrRedirect::To(log->get());
  if (!redirect) {
    base::log::Info("{}", redirect.error().Message());
    return 1;
  }

  base::Error dispatcher_error;
  ServiceExit exit;
  if (auto notifier = Notifier::Connect(notify_socket); !notifier) {
    dispatcher_error = notifier.error();
  } else if (auto signals =
                 base::proc::SignalContext::Start(base::Context::Background(), {SIGTERM});
             !signals) {
    dispatcher_error = signals.error();
  } else {
    Dispatcher dispatcher{ManagerReporter{*notifier}};
    {
      auto stop =
          (*signals)->ctx().AfterDone([&dispatcher] { dispatcher.Request(ChangeRequest::kStop); });
      exit = dispatcher.Execute(run);
    }
    dispatcher_error = exit.manager_error;
  }

  base::Error restore_error = redirect->Restore();
  base::Error close_error = CloseLog(*log);
  if (base::Error err = base::Join({dispatcher_error, restore_error, close_error})) {
    base::log::Info("{}", err.Message());
    return 1;
  }
  return exit.exit_code;
}

}  // namespace

base::Error RunConsole(const applicationRunner& run) {
  auto signals = base::proc::SignalContext::Start(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) return signals.error();
  return run((*signals)->ctx(), [] {});
}

int Main(const applicationRunner& run) {
  if (auto notify_socket = TakeNotifySocket()) return RunService(run, *notify_socket);
  if (base::Error err = RunConsole(run)) {
    base::log::Info("{}", err.Message());
    return 1;
  }
  return 0;
}

}  // namespace platform::servicehost
