/*
 * Admits, runs and stops the agent processes of the server. A caller first takes an admission,
 * whose context then bounds the run: Exchange spawns the child, talks to it on a helper thread,
 * drains its output on another, and kills and reaps it before returning. The manager's mutex
 * guards the table of held admissions and the closed and failed flags, and spawning happens under
 * it too, so closing and starting cannot interleave. A stop that cannot be confirmed closes
 * admission for good. Shutdown ends the sessions first, then the manager beneath them.
 */
#include "platform/ai/agent_processes.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "base/proc/environment.h"
#include "platform/ai/agent_sessions.h"
#include "platform/ai/agent_stream.h"
#include "platform/ai/agent_wait.h"
#include "platform/ai/model.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace platform::ai {
namespace {

// How long a stop waits for a killed agent to be reaped. SIGKILL ends a process within
// milliseconds unless the kernel holds it; a stop that gives up here fails the manager closed,
// so the bound is generous next to the polling interval.
constexpr std::chrono::seconds kAGYReapWait{1};

constexpr std::string_view kAGYVariables[] = {"PATH", "HOME", "LANG", "TMPDIR"};
constexpr std::string_view kAGYVariablePrefixes[] = {"LC_", "AGY_"};

}  // namespace

base::Error ConfigureAGYProcess(AGYCommand& command) {
  command.spawn.new_process_group = true;
  command.spawn.parent_death_signal = SIGKILL;
  return {};
}

// The pair has three outcomes: true means gone and reaped, false with an error means a call
// failed, and false without one means the reap deadline passed. Repeated calls are fine, because a
// reaped child returns at once.
std::pair<bool, base::Error> StopAndReapAGY(AGYCommand& command) {
  // Must come before the kill: once the child is reaped its process id can be reused, and a group
  // signal could then hit unrelated processes.
  if (!command.child || command.child->reaped()) return {true, {}};
  base::proc::Child& child = *command.child;
  // The group outlives a leader that has exited but is not reaped, so this reaches what the
  // agent started even then; an empty group is no failure.
  (void)child.KillGroup(SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kAGYReapWait;
  for (;;) {
    auto status = child.TryReap();
    if (!status) return {false, status.error()};
    if (status->has_value()) return {true, {}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {false, {}};
    pollfd p = {child.pidfd(), POLLIN, 0};
    // The cast to milliseconds drops fractions, so one is added to keep the poll from waking just
    // short of the deadline: 250.7 ms left becomes 250 and polls for 251. An interrupted poll goes
    // round again with the remaining time recomputed.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      return {false, base::Error("wait for agent")};
    }
  }
}

base::Error AGYContextError(const base::Context& ctx) {
  const base::Error err = ctx.Err();
  if (base::Is(err, base::kDeadlineExceeded)) return JoinSentinels(ErrProviderTimeout, err);
  return err;
}

base::Result<AGYProcessManager::Admission> AGYProcessManager::Acquire(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (ctx.Done()) return base::Fail(AGYContextError(ctx));
  // Zero and negative maxima both become 1, which also keeps a negative value from turning into a
  // huge size_t.
  const size_t limit = max_ > 0 ? static_cast<size_t>(max_) : 1;
  if (closed_ || active_.size() >= limit) {
    return base::Fail(Detailed(ErrModelUnavailable, "agent process limit reached"));
  }
  auto [child, cancel] = base::WithCancel(ctx);
  const std::uint64_t id = next_++;
  active_.emplace(id, cancel);
  // std::function needs a copyable target and once_flag is not copyable, so copies of the release
  // function share one flag and the slot is given back once.
  auto once = std::make_shared<std::once_flag>();
  return Admission{child, [this, id, cancel, once] {
                     std::call_once(*once, [&] {
                       // Cancels before Release takes the lock, so callbacks of the context run
                       // without mu_ held.
                       cancel();
                       Release(id);
                     });
                   }};
}

void AGYProcessManager::Release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  active_.erase(id);
  released_.notify_all();
}

bool AGYProcessManager::AdmissionClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// Does not wait: cancelled admissions stay in active_ until their holders release them. Setting
// failed_ also wakes a Close that would otherwise wait on a process that may never end.
void AGYProcessManager::FailClosed() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    failed_ = true;
    for (auto& [id, cancel] : active_) cancels.push_back(cancel);
    released_.notify_all();
  }
  // Cancelling runs the contexts' callbacks, which must not find this lock held.
  for (auto& cancel : cancels) cancel();
}

// Must not be called by a thread that still has to release an admission itself, as it would wait
// for its own release. All holders are cancelled before the first wait, so they wind down in
// parallel.
void AGYProcessManager::Close() {
  std::vector<base::CancelFunc> cancels;
  std::vector<std::uint64_t> held;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, cancel] : active_) {
      cancels.push_back(cancel);
      held.push_back(id);
    }
  }
  for (auto& cancel : cancels) cancel();
  std::unique_lock lock(mu_);
  for (std::uint64_t id : held) {
    released_.wait(lock, [&] { return failed_ || !active_.contains(id); });
    if (failed_) return;
  }
}

base::Result<std::string> AGYProcessManager::Exchange(const base::Context& ctx, AGYCommand& command,
                                                      const AGYConversation& conversation) {
  if (base::Error err = ConfigureAGYProcess(command)) return base::Fail(err);
  auto opened = AGYPipes::Open();
  if (!opened) return base::Fail(Detailed(ErrModelUnavailable, opened.error().Message()));
  AGYPipes& pipes = **opened;
  command.spawn.stdin_data.reset();
  command.spawn.stdin_fd = pipes.child_stdin();
  command.spawn.stdout_mode = base::proc::Stream::kDescriptor;
  command.spawn.stdout_fd = pipes.child_stdout();
  command.spawn.stderr_mode = base::proc::Stream::kNull;
  {
    // Started under the lock, so that Close and FailClosed cannot miss a process being started.
    std::lock_guard lock(mu_);
    // Checked under the same lock that sets closed_, so no process is spawned once closing has
    // begun.
    if (closed_ || ctx.Done()) {
      if (ctx.Done()) return base::Fail(AGYContextError(ctx));
      return base::Fail(Detailed(ErrModelUnavailable, "agent processes closed"));
    }
    auto child = base::proc::Spawn(command.spawn);
    if (!child) {
      if (ctx.Done()) return base::Fail(AGYContextError(ctx));
      return base::Fail(Detailed(ErrModelUnavailable, "agent not started"));
    }
    command.child.emplace(std::move(*child));
  }
  // While this process still held the child's end of the output pipe, reading would not reach end
  // of file after the agent exits.
  pipes.CloseChildEnds();

  // Declared before the thread that fills it by reference; talk must be joined before this
  // function returns.
  AGYMailbox<base::Result<std::string>> answer;
  std::thread talk([&] { answer.Put(conversation(pipes)); });
  const bool completed = answer.Wait(ctx);
  base::Error err;
  std::string output;
  if (completed) {
    auto result = answer.Take();
    if (result) {
      output = *std::move(result);
    } else {
      err = result.error();
    }
    pipes.CloseInput();
  } else {
    // Ends a conversation blocked on the agent; it is collected once the agent is stopped.
    pipes.Cancel();
  }

  AGYMailbox<base::Error> drained;
  std::thread drain;
  if (completed && !err) {
    drain = std::thread([&] { drained.Put(pipes.Drain(kAGYMaxLineBytes)); });
    // Ends when the agent is reaped, a stop fails, the context ends or draining reports an error.
    // Draining runs alongside, so output left in the pipe is read while the stop is under way.
    for (;;) {
      auto [stopped, stopErr] = StopAndReapAGY(command);
      if (stopErr) {
        err = Detailed(ErrModelUnavailable, "stop agent");
        break;
      }
      if (stopped) break;
      if (ctx.Done()) break;
      if (drained.Wait(ctx, kAGYStopPollInterval)) {
        // The agent closed its output; the next poll collects it.
        if (base::Error drainErr = drained.Take()) {
          err = base::Is(drainErr, ErrModelOutput) ? drainErr : Detailed(ErrModelOutput, "drain");
          break;
        }
      }
    }
  }
  // Covers the paths that skipped or left the loop early, such as a failed conversation or an
  // ended context. After a successful stop above it returns true immediately.
  auto [stopped, stopErr] = StopAndReapAGY(command);
  if (!stopped) FailClosed();
  // Comes before the joins, since it unblocks a drain or conversation still waiting on the pipes.
  // The kAGYPipeClosed this can cause is therefore not counted as an error below.
  pipes.Cancel();
  if (drain.joinable()) {
    drain.join();
    if (drained.Has()) {
      const base::Error drainErr = drained.Take();
      if (drainErr && !base::Is(drainErr, kAGYPipeClosed) && !err) {
        err = base::Is(drainErr, ErrModelOutput) ? drainErr : Detailed(ErrModelOutput, "drain");
      }
    }
  }
  talk.join();
  if (!completed) {
    auto result = answer.Take();
    if (result) {
      output = *std::move(result);
    } else {
      err = result.error();
    }
  }
  // An ended context outranks everything else, so even a complete answer is dropped if the context
  // ended during the stop. Next comes the first error kept in err, then a failed stop.
  if (ctx.Done()) return base::Fail(AGYContextError(ctx));
  if (err) return base::Fail(err);
  if (!stopped) return base::Fail(Detailed(ErrModelUnavailable, "agent not stopped"));
  return output;
}

base::Result<std::string> AGYProcessManager::Execute(const base::Context& ctx, AGYCommand& command,
                                                     const std::string& model,
                                                     const std::string& prompt) {
  // The lambda may hold references because Exchange joins the thread running it before returning.
  return Exchange(ctx, command, [&](AGYPipes& pipes) { return ExchangeAGY(pipes, model, prompt); });
}

std::vector<std::string> FilterAGYEnvironment(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const std::string& entry : environ) {
    // Without '=' the whole entry is taken as the name, so a bare "PATH" matches here but is
    // dropped by the check below. Plain names must match exactly, prefixes need not: "LC_ALL=C"
    // stays, "PATHX=1" goes.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool keep = false;
    for (std::string_view v : kAGYVariables) keep = keep || name == v;
    for (std::string_view p : kAGYVariablePrefixes) keep = keep || name.starts_with(p);
    if (keep && entry.find('=') != std::string::npos) out.push_back(entry);
  }
  return out;
}

AGYEnvironment AGYEnvironmentFromProcess() {
  AGYEnvironment e{.searchPath = base::proc::Getenv("PATH"),
                   .home = base::proc::Getenv("HOME"),
                   .root = {},
                   .env = FilterAGYEnvironment(base::proc::Environ()),
                   .programDataDir = {}};
  if (auto dataDir = platform::runtimeconfig::ProgramDataDir()) e.programDataDir = *dataDir;
  return e;
}

AgentProcesses::AgentProcesses(AGYEnvironment environment, AGYSessionLimits limits,
                               int maxProcesses)
    : environment_(std::move(environment)),
      processes_(std::make_unique<AGYProcessManager>(maxProcesses)),
      sessions_(std::make_unique<AGYSessionManager>(*processes_, limits)) {}

// After an explicit shutdown this is a repeat call; with no admissions held, the manager's Close
// has nothing to wait for.
AgentProcesses::~AgentProcesses() { ShutdownAGYProcesses(); }

void AgentProcesses::ShutdownAGYProcesses() {
  sessions_->Close();
  processes_->Close();
}

}  // namespace platform::ai
