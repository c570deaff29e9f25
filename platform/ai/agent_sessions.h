// Long-lived agent sessions: when a call carries a conversation key, one `agy` process per key
// serves that conversation's calls one after another while model and schema stay the same. At
// most four sessions exist; one ends after its idle time, at its maximum age, on any error in a
// request, or when it is replaced (another signature under its key) or evicted (the longest idle
// one makes room for a new conversation). A later call of its conversation then gets a fresh
// process with a fresh connection check.
//
// Safe for concurrent use. Each session has a task of its own that alone touches its process and
// pipes; callers of one session wait their turn, bounded only by their own contexts. The lock
// order is this manager first, then the process manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/ai/agent_processes.h"

namespace platform::ai {

// A built agent command and the cleanup that removes its request directory.
struct PreparedAGYCommand {
  AGYCommand command;
  std::function<base::Error()> cleanup;
};
using AGYCommandFactory = std::function<base::Result<PreparedAGYCommand>()>;

struct AGYSession;

class AGYSessionManager {
 public:
  AGYSessionManager(AGYProcessManager& processes, AGYSessionLimits limits);
  // Closes what is left.
  ~AGYSessionManager();
  AGYSessionManager(const AGYSessionManager&) = delete;
  AGYSessionManager& operator=(const AGYSessionManager&) = delete;

  // One call of conversation key: served by the key's session when its signature (model, a zero
  // byte, the schema text) matches, else by a new one built with factory. ErrModelUnavailable
  // when closed or when four sessions are all in use; the error of the factory or the exchange;
  // AGYContextError when ctx ends first, which also stops the session.
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& key,
                                     const std::string& signature, const AGYCommandFactory& factory,
                                     const std::string& model, const std::string& prompt);

  // Stops every session and returns once all their tasks have ended; refuses calls for good.
  void Close();

  // How a session's process is stopped at its end; replaceable by tests.
  std::function<std::pair<bool, base::Error>(AGYCommand&)> stopAGYSessionProcess = StopAndReapAGY;

 private:
  friend struct AGYSession;
  struct Lookup {
    std::shared_ptr<AGYSession> session;
    bool retired = false;
  };
  base::Result<Lookup> Session(const std::string& key, const std::string& signature,
                               const AGYCommandFactory& factory, const std::string& model);
  base::Result<std::string> Use(const base::Context& ctx, const std::shared_ptr<AGYSession>& s,
                                const std::string& prompt);
  void Remove(const std::shared_ptr<AGYSession>& s);
  void FailClosed();

  // Constant after construction.
  AGYProcessManager& processes_;
  AGYSessionLimits limits_;

  std::mutex mu_;
  std::condition_variable tasksEnded_;  // signalled when a session's task ends
  // Guarded by mu_.
  int tasks_ = 0;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<AGYSession>> sessions_;
};

}  // namespace platform::ai
