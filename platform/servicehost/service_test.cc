/*
 * Drives the dispatcher without a real service manager and checks the statuses it reports, how it
 * exits and what it logs. A ServiceRun starts Execute on a second thread with a small runner in
 * place of the application, while the test thread sends requests. Recorder collects the reported
 * statuses under a mutex, and waiting for a number of them is how a test knows which state the
 * service has reached before it goes on. Latch holds a runner at a chosen point. Most tests let
 * the runner wait on its context, ask for a stop and then compare the whole list of statuses.
 */
#include "platform/servicehost/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/capture_testing.h"
#include "platform/servicehost/service_log.h"

namespace platform::servicehost {
namespace {

using Reported = ServiceStatus::Reported;
// An upper limit for a stuck run; waits end as soon as their condition holds, so passing tests do
// not spend it.
constexpr auto kPatience = std::chrono::seconds(30);

const ServiceStatus kStartPending{Reported::kStartPending, false, 30000};
const ServiceStatus kRunning{Reported::kRunning, true, 0};
const ServiceStatus kStopPending{Reported::kStopPending, false, 30000};

std::string Name(const ServiceStatus& s) {
  switch (s.state) {
    case Reported::kStartPending:
      return "start pending";
    case Reported::kRunning:
      return "running";
    case Reported::kStopPending:
      return "stop pending";
  }
  return "?";
}

// Statuses as the service manager would see them.
class Recorder {
 public:
  // The status is stored before a failure is returned, so a report that fails still appears in the
  // list. The failure applies to one report, and the next ones succeed.
  base::Error Report(const ServiceStatus& s) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    cv_.notify_all();
    if (!fail_next_) return {};
    fail_next_ = false;
    return base::Error("manager gone");
  }
  // The statuses once there are n of them.
  std::vector<ServiceStatus> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // EXPECT rather than ASSERT, because the function returns a value; after a timeout the caller
    // gets the shorter list and its comparison shows what is missing. The list may also be longer
    // than n if more reports have already come.
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return seen_.size() >= n; }))
        << "only " << seen_.size() << " statuses";
    return seen_;
  }
  std::vector<ServiceStatus> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void FailNext() { fail_next_ = true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> seen_;
  bool fail_next_ = false;
};

// A one-shot gate the test opens for a runner.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Members are destroyed in reverse order, and the future of std::async waits for its thread when
// destroyed, so Execute has returned before the dispatcher and recorder go. Keep exit last. The
// reporter captures this, so a ServiceRun has to stay where it was built.
struct ServiceRun {
  Recorder recorder;
  Dispatcher dispatcher{[this](const ServiceStatus& s) { return recorder.Report(s); }};
  std::future<ServiceExit> exit;

  void Start(applicationRunner run) {
    exit = std::async(std::launch::async,
                      [this, run = std::move(run)] { return dispatcher.Execute(run); });
  }
  // Call once per run, as get empties the future. After it no report is under way, so All gives
  // the final list.
  ServiceExit Finish() {
    EXPECT_EQ(exit.wait_for(kPatience), std::future_status::ready) << "service did not stop";
    return exit.get();
  }
};

// Names are compared first because they print readably in a failure; the second comparison also
// covers the accepted controls and the wait hint.
void ExpectStatuses(const std::vector<ServiceStatus>& got, const std::vector<ServiceStatus>& want) {
  std::vector<std::string> g, w;
  for (const auto& s : got) g.push_back(Name(s));
  for (const auto& s : want) w.push_back(Name(s));
  EXPECT_EQ(g, w);
  EXPECT_EQ(got, want);
}

TEST(StatusTest, StatesAndNotifications) {
  struct Case {
    ServiceState state;
    ServiceStatus status;
    std::string message;
  };
  // The hint is in milliseconds and the datagram in microseconds: 30000 ms becomes 30000000.
  // Running has a hint of 0 and so no EXTEND_TIMEOUT_USEC line.
  const Case kCases[] = {
      {ServiceState::kStarting, kStartPending,
       "STATUS=start pending\nEXTEND_TIMEOUT_USEC=30000000"},
      {ServiceState::kRunning, kRunning, "READY=1\nSTATUS=running"},
      {ServiceState::kStopping, kStopPending,
       "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=30000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(StatusFor(c.state), c.status);
    EXPECT_EQ(NotifyMessage(c.status), c.message);
  }
}

TEST(DispatcherTest, StopRequestsEndTheRunningApplication) {
  struct Case {
    std::string name;
    std::function<void(Dispatcher&)> ask;
  };
  const Case kCases[] = {
      {"stop", [](Dispatcher& d) { d.Request(ChangeRequest::kStop); }},
      {"shutdown", [](Dispatcher& d) { d.Request(ChangeRequest::kShutdown); }},
      {"requests closed", [](Dispatcher& d) { d.CloseRequests(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServiceRun run;
    // Atomic because the runner writes it on the application's task and the test reads it from its
    // own thread.
    std::atomic<bool> saw_cancel{false};
    run.Start([&](const base::Context& ctx, std::function<void()> ready) {
      ready();
      ctx.Wait();
      saw_cancel = base::Is(ctx.Err(), base::kCanceled);
      return base::Error();
    });
    // Waits for start pending and running. A stop sent earlier could overtake ready, and the
    // expected running status might then be absent.
    run.recorder.WaitFor(2);
    c.ask(run.dispatcher);
    ServiceExit exit = run.Finish();
    ExpectStatuses(run.recorder.All(), {kStartPending, kRunning, kStopPending});
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(exit.service_specific);
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_FALSE(exit.manager_error);
  }
}

// The latch keeps the application in its starting state, so the first interrogate must be answered
// with start pending and the second, after ready, with running.
TEST(DispatcherTest, RunningOnlyAfterReadyAndInterrogateRepeatsTheCurrentStatus) {
  ServiceRun run;
  Latch may_be_ready;
  run.Start([&](const base::Context& ctx, std::function<void()> ready) {
    may_be_ready.Wait();
    ready();
    ctx.Wait();
    return base::Error();
  });
  run.recorder.WaitFor(1);
  run.dispatcher.Request(ChangeRequest::kOther);  // ignored: no status follows it
  run.dispatcher.Request(ChangeRequest::kInterrogate);
  ExpectStatuses(run.recorder.WaitFor(2), {kStartPending, kStartPending});

  may_be_ready.Open();
  run.recorder.WaitFor(3);
  run.dispatcher.Request(ChangeRequest::kInterrogate);
  // A status sent for kOther would show here as a third start pending ahead of running.
  ExpectStatuses(run.recorder.WaitFor(4), {kStartPending, kStartPending, kRunning, kRunning});

  run.dispatcher.Request(ChangeRequest::kStop);
  EXPECT_EQ(run.Finish().exit_code, 0);
}

// The application has seen its cancelled context but is held by the latch, so the service stays in
// stop pending while six more stop requests arrive.
TEST(DispatcherTest, RepeatedStopsWhileStoppingAreHarmless) {
  ServiceRun run;
  Latch may_return;
  run.Start([&](const base::Context& ctx, std::function<void()> ready) {
    ready();
    ctx.Wait();
    may_return.Wait();
    return base::Error();
  });
  run.recorder.WaitFor(2);
  run.dispatcher.Request(ChangeRequest::kStop);
  // The third status is stop pending, so the requests that follow reach a service that is already
  // stopping.
  run.recorder.WaitFor(3);
  for (int i = 0; i < 3; ++i) {
    run.dispatcher.Request(ChangeRequest::kStop);
    run.dispatcher.Request(ChangeRequest::kShutdown);
  }
  run.dispatcher.Request(ChangeRequest::kInterrogate);
  // The fourth status answers the interrogate; the repeated stops must add none of their own.
  ExpectStatuses(run.recorder.WaitFor(4), {kStartPending, kRunning, kStopPending, kStopPending});
  may_return.Open();
  EXPECT_EQ(run.Finish().exit_code, 0);
}

// The runner ignores its ready callback, so the statuses go from start pending straight to stop
// pending. Ending on request before being ready still counts as a normal exit with code 0.
TEST(DispatcherTest, StopBeforeReady) {
  ServiceRun run;
  run.Start([](const base::Context& ctx, std::function<void()>) {
    ctx.Wait();
    return base::Error();
  });
  run.recorder.WaitFor(1);
  run.dispatcher.Request(ChangeRequest::kStop);
  ServiceExit exit = run.Finish();
  ExpectStatuses(run.recorder.All(), {kStartPending, kStopPending});
  EXPECT_EQ(exit.exit_code, 0);
}

TEST(DispatcherTest, FailuresStopTheServiceWithAServiceSpecificCodeAndOnlyTheStage) {
  struct Case {
    std::string name;
    bool call_ready;
    base::Error failure;
    std::vector<ServiceStatus> statuses;
    std::string logged;
  };
  const Case kCases[] = {
      {"database unreachable",
       false,
       base::Wrap(base::Error("dial tcp 127.0.0.1:15432: connection refused"),
                  "connect to database"),
       {kStartPending},
       "varnestra service stopped with an error: connect to database\n"},
      {"listen",
       false,
       base::Wrap(base::Error("address already in use"), "listen on 127.0.0.1:18088"),
       {kStartPending},
       "varnestra service stopped with an error: application runtime failed\n"},
      {"after start",
       true,
       base::Error("HTTP server stopped unexpectedly"),
       {kStartPending, kRunning},
       "varnestra service stopped with an error: application runtime failed\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before run so that it is destroyed after it and captures whatever Execute logs
    // until its thread has ended.
    base::log::Capture log;
    ServiceRun run;
    std::atomic<bool> cancelled{false};
    run.Start([&](const base::Context& ctx, std::function<void()> ready) {
      // In the last case the return follows ready at once, and running must still be reported
      // before the service ends.
      if (c.call_ready) ready();
      // The application's own end comes before the host cancels its context.
      cancelled = ctx.Done();
      return c.failure;
    });
    ServiceExit exit = run.Finish();
    ExpectStatuses(run.recorder.All(), c.statuses);
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(exit.service_specific);
    EXPECT_EQ(exit.exit_code, 1);
    const std::string text = log.Text();
    // substr throws when its start lies past the end, so a short or empty log fails here first.
    // The time stamp takes 10 + 1 + 8 + 1 = 20 characters.
    ASSERT_GT(text.size(), 20u);
    EXPECT_EQ(text.substr(20), c.logged);  // after "YYYY/MM/DD HH:MM:SS "
  }
}

TEST(DispatcherTest, AFailedReportIsKeptAndTheServiceStillRuns) {
  ServiceRun run;
  // Set before the start, so the report that fails is the first one, start pending.
  run.recorder.FailNext();
  run.Start([](const base::Context& ctx, std::function<void()> ready) {
    ready();
    ctx.Wait();
    return base::Error();
  });
  run.recorder.WaitFor(2);
  run.dispatcher.Request(ChangeRequest::kStop);
  ServiceExit exit = run.Finish();
  // Running and stop pending were reported successfully afterwards, and the first error must
  // survive them. It does not change the exit code, which stays 0 because the application returned
  // no error.
  EXPECT_EQ(exit.manager_error.Message(), "manager gone");
  EXPECT_EQ(exit.exit_code, 0);
  ExpectStatuses(run.recorder.All(), {kStartPending, kRunning, kStopPending});
}

TEST(FailureSummaryTest, OnlyKnownStagesAreNamed) {
  struct Case {
    base::Error err;
    std::string summary;
  };
  // Wrapping puts the stage before a colon and the cause after it, so a summary that let any of
  // the cause through would differ from the expected text.
  auto wrapped = [](std::string stage) {
    return base::Wrap(base::Error("secret cause at /var/lib/x"), std::move(stage));
  };
  // The rows after the known stages test the matching: blanks around the stage are trimmed, a
  // different capital or a longer text such as "connect to database pool" does not match, and a
  // stage without a colon is not accepted even when its text is in the list. An empty error gives
  // the generic line too.
  const Case kCases[] = {
      {wrapped("connect to database"), "connect to database"},
      {wrapped("create database pool"), "create database pool"},
      {wrapped("load web application"), "load web application"},
      {wrapped("load application timezone"), "load application timezone"},
      {wrapped("load database configuration"), "load database configuration"},
      {wrapped("recover interrupted AI jobs"), "recover interrupted AI jobs"},
      {wrapped("configure company connector"), "configure company connector"},
      {wrapped("create attachment directory"), "create attachment directory"},
      {wrapped("load latest migration version"), "load latest migration version"},
      {wrapped("resolve cloudflared executable"), "resolve cloudflared executable"},
      {wrapped("create local administrator session manager"),
       "create local administrator session manager"},
      {base::Error("  connect to database \t: refused"), "connect to database"},
      {wrapped("start local field link"), "application runtime failed"},
      {wrapped("listen on 127.0.0.1:18088"), "application runtime failed"},
      {wrapped("read transfer quarantine"), "application runtime failed"},
      {wrapped("Connect to database"), "application runtime failed"},
      {wrapped("connect to database pool"), "application runtime failed"},
      {base::Error("connect to database"), "application runtime failed"},
      {base::Error("HTTP server stopped unexpectedly"), "application runtime failed"},
      {base::Error(), "application runtime failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(ServiceRuntimeFailureSummary(c.err), c.summary);
  }
}

}  // namespace
}  // namespace platform::servicehost
