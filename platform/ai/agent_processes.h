// The local agent processes (the `agy` command-line tool) of the whole server. AGYProcessManager
// is the one admission control every agent process passes: at most four at once, no queue, and
// fail-closed: once a process could not be stopped or a working directory not removed, it
// refuses every further process until the server restarts. It also runs one-shot processes
// (start, converse, drain, stop). AgentProcesses is what the server owns for its whole run: the
// process manager, the session manager over it, and the agent's environment, with the shutdown
// hook that ends them all.
//
// Agent processes run in a process group of their own and get SIGKILL when the thread that
// started them ends, so a stop reaches everything an agent started and nothing outlives the
// server. Everything here is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/proc/child.h"

namespace platform::ai {

class AGYPipes;
class AGYSessionManager;

inline constexpr int kAGYMaxProcesses = 4;
inline constexpr std::chrono::milliseconds kAGYStopPollInterval{10};

// A built agent command; child is set once it runs.
struct AGYCommand {
  base::proc::SpawnOptions spawn;
  std::optional<base::proc::Child> child;
};

// Makes a built, not yet started command stoppable as one unit with everything it starts.
base::Error ConfigureAGYProcess(AGYCommand& command);
// Ends the started agent and its group if it still runs and collects its exit; true when it is
// gone and reaped (a command never started counts as stopped).
std::pair<bool, base::Error> StopAndReapAGY(AGYCommand& command);

// The error for an ended context: ErrProviderTimeout joined with the deadline error, or the
// cancellation itself.
base::Error AGYContextError(const base::Context& ctx);

// One conversation with a started agent over its pipes: the raw output, or an error.
using AGYConversation = std::function<base::Result<std::string>(AGYPipes& pipes)>;

class AGYProcessManager {
 public:
  // max 0 counts as 1.
  explicit AGYProcessManager(int max = kAGYMaxProcesses) : max_(max) {}

  struct Admission {
    base::Context ctx;              // cancelled by release, Close, FailClosed or the caller
    std::function<void()> release;  // works once, however often it is called
  };
  // An admission at once, or ErrModelUnavailable when full or closed; never waits.
  base::Result<Admission> Acquire(const base::Context& ctx);
  bool AdmissionClosed();
  // Refuses every later admission and cancels the held ones.
  void FailClosed();
  // The same, then waits until every held admission is released (or FailClosed is called).
  void Close();

  // The one-shot run of a command under ctx (an admission's): starts the agent, runs
  // conversation, drains what the agent prints afterwards and stops it.
  base::Result<std::string> Exchange(const base::Context& ctx, AGYCommand& command,
                                     const AGYConversation& conversation);
  // Exchange with the one-shot conversation for model and prompt.
  base::Result<std::string> Execute(const base::Context& ctx, AGYCommand& command,
                                    const std::string& model, const std::string& prompt);

 private:
  void Release(std::uint64_t id);

  // Constant after construction.
  int max_;

  std::mutex mu_;
  std::condition_variable released_;  // signalled when an admission ends or admission closes
  // Guarded by mu_.
  bool closed_ = false;
  bool failed_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, base::CancelFunc> active_;
};

// What agent processes see of the server: where `agy` is looked for, the home of the account,
// the root of the request directories and the environment the agent gets.
struct AGYEnvironment {
  std::string searchPath;
  std::string home;
  // Empty: "data/ai-cli" in the installation's folder under programDataDir, which needs the
  // product identity and is therefore found when the first request directory is made.
  std::string root;
  std::vector<std::string> env;
  std::string programDataDir;
};

// The agent's share of an environment: PATH, HOME, LANG, LC_*, TMPDIR and the tool's own AGY_*
// variables. Database addresses, passwords and every other secret of the server stay out of a
// program that talks to a model.
std::vector<std::string> FilterAGYEnvironment(const std::vector<std::string>& environ);
// The process's own, read once at start: its PATH and HOME, the filtered environment and the
// program-data folder ("" when it cannot be determined, which leaves the agent unavailable).
AGYEnvironment AGYEnvironmentFromProcess();

// Idle and age limits of agent sessions.
struct AGYSessionLimits {
  int maxSessions = 4;
  std::chrono::steady_clock::duration idle = std::chrono::minutes(10);
  std::chrono::steady_clock::duration maxAge = std::chrono::hours(12);
};

class AgentProcesses {
 public:
  explicit AgentProcesses(AGYEnvironment environment = AGYEnvironmentFromProcess(),
                          AGYSessionLimits limits = {}, int maxProcesses = kAGYMaxProcesses);
  // Shuts down what is left.
  ~AgentProcesses();
  AgentProcesses(const AgentProcesses&) = delete;
  AgentProcesses& operator=(const AgentProcesses&) = delete;

  AGYProcessManager& processes() { return *processes_; }
  AGYSessionManager& sessions() { return *sessions_; }
  const AGYEnvironment& environment() const { return environment_; }

  // Stops every session and waits for them, then closes the process manager and waits for every
  // admission. Any number of calls from any thread; later calls return promptly.
  void ShutdownAGYProcesses();

 private:
  AGYEnvironment environment_;
  std::unique_ptr<AGYProcessManager> processes_;
  std::unique_ptr<AGYSessionManager> sessions_;
};

}  // namespace platform::ai
