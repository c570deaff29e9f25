/*
 * Runs an application as a managed service and keeps the service manager informed of its state.
 * Three threads take part: the caller of Execute dispatches requests and reports, a control thread
 * decides the state, and an application thread runs the program itself. They communicate only
 * through Shared, under one lock and one condition variable. Stop requests travel from the
 * dispatcher to the control thread, which cancels the application's context; states and the final
 * result travel back the same way.
 */
#include "platform/servicehost/service.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/servicehost/service_log.h"

namespace platform::servicehost {

namespace {
constexpr int kWaitHintMs = 30000;
}  // namespace

ServiceStatus StatusFor(ServiceState state) {
  switch (state) {
    case ServiceState::kStarting:
      return {ServiceStatus::Reported::kStartPending, false, kWaitHintMs};
    case ServiceState::kRunning:
      return {ServiceStatus::Reported::kRunning, true, 0};
    case ServiceState::kStopping:
      return {ServiceStatus::Reported::kStopPending, false, kWaitHintMs};
  }
  // Reached only by a value outside the enumeration, which is reported as still starting.
  return {ServiceStatus::Reported::kStartPending, false, kWaitHintMs};
}

std::string NotifyMessage(const ServiceStatus& status) {
  std::string msg;
  switch (status.state) {
    case ServiceStatus::Reported::kStartPending:
      msg = "STATUS=start pending";
      break;
    case ServiceStatus::Reported::kRunning:
      msg = "READY=1\nSTATUS=running";
      break;
    case ServiceStatus::Reported::kStopPending:
      msg = "STOPPING=1\nSTATUS=stop pending";
      break;
  }
  // Only the pending states carry a hint: 30000 ms becomes EXTEND_TIMEOUT_USEC=30000000. Running
  // has 0 and gets no such line.
  if (status.wait_hint_ms > 0) {
    // systemd counts the extension from the moment it receives the datagram, as the wait hint.
    msg += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::int64_t{status.wait_hint_ms} * 1000);
  }
  return msg;
}

// Every queue of one service run shares this lock, so that each waiter can wait on whichever
// of its queues delivers first, as a select over channels would.
struct Dispatcher::Shared {
  // Guards every field below. All waiters share cv with different conditions, so changes use
  // notify_all; notify_one could wake a thread that is waiting for something else.
  std::mutex mu;
  std::condition_variable cv;

  // Manager -> dispatcher.
  std::deque<ChangeRequest> requests;
  // Requests queued before the close are still handled; later ones are dropped.
  bool requests_closed = false;

  // Dispatcher -> control task: the stop command, room for one.
  bool stop_command = false;

  // Control task -> dispatcher, handed over directly: offered is taken before the next one.
  std::optional<ServiceState> offered_state;
  // The optional tells "not finished yet" from "finished without an error", which an empty Error
  // alone could not. The same holds for app_result.
  std::optional<base::Error> control_result;

  // Application task -> control task.
  bool ready = false;
  std::optional<base::Error> app_result;
};

Dispatcher::Dispatcher(Reporter report)
    : shared_(std::make_shared<Shared>()), report_(std::move(report)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::Request(ChangeRequest request) {
  std::lock_guard lock(shared_->mu);
  if (shared_->requests_closed) return;
  shared_->requests.push_back(request);
  shared_->cv.notify_all();
}

void Dispatcher::CloseRequests() {
  std::lock_guard lock(shared_->mu);
  shared_->requests_closed = true;
  shared_->cv.notify_all();
}

namespace {

// Hands one state to the dispatcher: waits until the slot is free, fills it, then waits until it
// is taken. On return the state has been taken but perhaps not yet reported. The caller must not
// hold the lock.
void ReportState(Dispatcher::Shared& s, ServiceState state) {
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.offered_state.has_value(); });
  s.offered_state = state;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return !s.offered_state.has_value(); });
}

base::Error RunServiceControl(Dispatcher::Shared& s, const applicationRunner& run) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The application thread starts only after the dispatcher has taken this state, so start pending
  // comes before anything the application causes.
  ReportState(s, ServiceState::kStarting);

  std::thread app([&s, &run, ctx = ctx] {
    base::Error err = run(ctx, [&s] {
      std::lock_guard lock(s.mu);
      s.ready = true;
      s.cv.notify_all();
    });
    std::lock_guard lock(s.mu);
    s.app_result = std::move(err);
    s.cv.notify_all();
  });
  // A requested stop is announced before the cancel, so the manager hears of it before the
  // application winds down. The join guarantees that app_result is set when it is read.
  auto finish = [&](bool stopping) {
    if (stopping) ReportState(s, ServiceState::kStopping);
    cancel();
    app.join();
    std::lock_guard lock(s.mu);
    return *s.app_result;
  };

  bool running = false;
  for (;;) {
    std::unique_lock lock(s.mu);
    // ready is not reset, so without the running flag this wait would return at once forever after
    // the application became ready.
    s.cv.wait(lock,
              [&] { return s.stop_command || s.app_result.has_value() || (!running && s.ready); });
    // Checked first, so a stop that arrives during startup skips the running state.
    if (s.stop_command) {
      s.stop_command = false;
      lock.unlock();
      return finish(/*stopping=*/true);
    }
    // Comes before the result: an application that gets ready and fails at once is still reported
    // as running first.
    if (!running && s.ready) {
      running = true;
      lock.unlock();
      ReportState(s, ServiceState::kRunning);
      continue;
    }
    lock.unlock();
    return finish(/*stopping=*/false);
  }
}

}  // namespace

ServiceExit Dispatcher::Execute(const applicationRunner& run) {
  Shared& s = *shared_;
  std::thread control([&s, &run] {
    base::Error err = RunServiceControl(s, run);
    std::lock_guard lock(s.mu);
    s.control_result = std::move(err);
    s.cv.notify_all();
  });

  ServiceStatus current = StatusFor(ServiceState::kStarting);
  bool stop_sent = false;
  bool watch_requests = true;
  base::Error manager_error;
  // A failed report does not stop the service. Only the first error is kept, for the caller to see
  // at the end.
  auto report = [&](const ServiceStatus& status) {
    base::Error err = report_(status);
    if (err && !manager_error) manager_error = err;
  };
  // Must be called with the lock held. Repeated stop or shutdown requests have no further effect.
  auto send_stop = [&](std::unique_lock<std::mutex>&) {
    if (stop_sent) return;
    stop_sent = true;
    s.stop_command = true;
    s.cv.notify_all();
  };

  std::unique_lock lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&] {
      return s.offered_state.has_value() || s.control_result.has_value() ||
             (watch_requests && (!s.requests.empty() || s.requests_closed));
    });
    if (s.offered_state) {
      current = StatusFor(*s.offered_state);
      s.offered_state.reset();
      s.cv.notify_all();
      // The reporter runs without the lock, so a slow one does not block Request or the other
      // threads.
      lock.unlock();
      report(current);
      lock.lock();
      continue;
    }
    if (watch_requests && !s.requests.empty()) {
      ChangeRequest request = s.requests.front();
      s.requests.pop_front();
      switch (request) {
        case ChangeRequest::kStop:
        case ChangeRequest::kShutdown:
          send_stop(lock);
          break;
        case ChangeRequest::kInterrogate:
          lock.unlock();
          report(current);
          lock.lock();
          break;
        case ChangeRequest::kOther:
          break;
      }
      continue;
    }
    if (watch_requests && s.requests_closed) {
      // A closed queue would keep the wait condition true, and the loop would spin until the
      // application ended. Closing counts as a stop request, but only after the queue is empty.
      watch_requests = false;
      send_stop(lock);
      continue;
    }
    break;  // the control task's result
  }
  base::Error result = *s.control_result;
  lock.unlock();
  control.join();

  ServiceExit exit;
  exit.manager_error = manager_error;
  // Only the application's own error makes the exit code 1; a manager error is passed on without
  // changing it.
  if (result) {
    LogServiceRuntimeFailure(result);
    exit.service_specific = true;
    exit.exit_code = 1;
  }
  return exit;
}

}  // namespace platform::servicehost
