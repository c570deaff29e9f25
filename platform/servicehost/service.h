// The service control loop: the application runs on a task of its own while the dispatcher
// reports its states to the service manager (start pending until the application calls ready,
// running, stop pending once a stop was asked) and turns the manager's stop and shutdown requests
// into one stop command, which ends the application's context.
//
// On Linux the manager is systemd: the reporter sends notification datagrams and SIGTERM is the
// stop request; the loop itself does not depend on either, so tests drive it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "platform/servicehost/servicehost.h"

namespace platform::servicehost {

// What the application is doing, as the control task sees it.
enum class ServiceState : std::uint8_t { kStarting = 0, kRunning = 1, kStopping = 2 };

// The status reported to the service manager.
struct ServiceStatus {
  enum class Reported { kStartPending, kRunning, kStopPending };
  Reported state = Reported::kStartPending;
  bool accepts_stop_and_shutdown = false;
  int wait_hint_ms = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The status for a state: start pending and stop pending with a 30000 ms wait hint and no
// accepted controls, running accepting stop and shutdown.
ServiceStatus StatusFor(ServiceState state);

// The notification datagram for a status: STATUS= always, READY=1 when running, STOPPING=1 when
// stop pending, EXTEND_TIMEOUT_USEC= for a wait hint.
std::string NotifyMessage(const ServiceStatus& status);

// A change request from the service manager.
enum class ChangeRequest { kStop, kShutdown, kInterrogate, kOther };

// How the service ended: a failure is a service-specific exit code 1; manager_error is a failed
// report to the service manager.
struct ServiceExit {
  bool service_specific = false;
  int exit_code = 0;
  base::Error manager_error;
};

class Dispatcher {
 public:
  // report is called from the thread running Execute, one status at a time, in order.
  using Reporter = std::function<base::Error(const ServiceStatus&)>;

  explicit Dispatcher(Reporter report);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Thread-safe; may come before, during or after Execute.
  void Request(ChangeRequest request);
  // No more requests will come; counts as a stop request.
  void CloseRequests();

  // Runs the application under service control until it has returned; call once. A failure is
  // logged with LogServiceRuntimeFailure.
  ServiceExit Execute(const applicationRunner& run);

  // The queues of one run; private to service.cc.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Reporter report_;
};

}  // namespace platform::servicehost
