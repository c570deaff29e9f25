/*
 * Keeps an agent process alive between the calls of a conversation and feeds it their prompts in
 * turn. Complete gets a session from Session, waiting out any that had to be retired, and Use then
 * puts a request into the session's offered slot. The detached task in Run takes it, lets Process
 * talk to the agent and stores the response for the waiting caller. The manager's mu_ guards the
 * map and the use marks, a session's own mu the slot, signals and responses; where both are held,
 * mu_ is taken first.
 */
#include "platform/ai/agent_sessions.h"

#include <optional>
#include <thread>

#include "platform/ai/agent_stream.h"
#include "platform/ai/model.h"

namespace platform::ai {

using SteadyClock = std::chrono::steady_clock;

struct AGYSessionRequest {
  base::Context ctx;
  std::string prompt;
  std::optional<base::Result<std::string>> response;  // under the session's mu
};

struct AGYSession {
  AGYSessionManager* manager = nullptr;
  std::string key, signature, model;
  SteadyClock::time_point created;

  // Only the session task touches these.
  AGYCommand command;
  std::function<base::Error()> cleanup;
  std::unique_ptr<AGYPipes> pipes;
  bool verified = false;
  std::function<void()> release;
  bool finished = false;

  // Under mu: the hand-over slot, the stop and end signals, the conversation's answer.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<AGYSessionRequest> offered;
  bool stop = false;
  bool done = false;
  std::optional<base::Result<std::string>> talk;

  // Under the manager's mu.
  bool busy = false;
  // Raised in Session and lowered when Use returns, so a session that was looked up but has no
  // request yet can't be evicted.
  int users = 0;
  SteadyClock::time_point lastUsed;

  void StopSession() {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }

  // Must not run on the session's own task, which alone sets done, nor with the manager's mu_
  // held, since Run needs that lock on its way there. Either would wait forever.
  void StopAndWait() {
    StopSession();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  void Run(const std::shared_ptr<AGYSession>& self);
  base::Result<std::string> Process(AGYSessionRequest& req);
  base::Error Start();
  void Finish();
};

void AGYSession::Run(const std::shared_ptr<AGYSession>& self) {
  const AGYSessionLimits limits = manager->limits_;
  const SteadyClock::time_point ageDeadline = created + limits.maxAge;
  SteadyClock::time_point idleDeadline = SteadyClock::now() + limits.idle;
  for (;;) {
    std::shared_ptr<AGYSessionRequest> req;
    bool stopped = false;
    {
      std::unique_lock lock(mu);
      // The earlier deadline wins: with an idle limit of 5 minutes and a maximum age of 60, a
      // session last used at minute 58 ends at 60, not 63. Deadlines count only between requests,
      // and a request already in the slot when one passes is still served.
      cv.wait_until(lock, std::min(idleDeadline, ageDeadline), [&] { return stop || offered; });
      stopped = stop;
      if (!stopped && offered) {
        req = std::move(offered);
        offered = nullptr;
        cv.notify_all();
      }
    }
    if (stopped) {
      Finish();
      break;
    }
    if (!req) {
      // Idle or too old: gone before anyone asks again.
      manager->Remove(self);
      Finish();
      break;
    }
    {
      std::lock_guard lock(manager->mu_);
      busy = true;
    }
    base::Result<std::string> response = Process(*req);
    const bool failed = !response;
    {
      std::lock_guard lock(manager->mu_);
      busy = false;
      lastUsed = SteadyClock::now();
    }
    {
      std::lock_guard lock(mu);
      // Stored before done can be set, so a caller whose request was taken finds its response even
      // if the session ends right after.
      req->response = std::move(response);
      cv.notify_all();
    }
    if (failed) {
      // Nothing of a process that failed a request is used again.
      manager->Remove(self);
      Finish();
      break;
    }
    idleDeadline = SteadyClock::now() + limits.idle;
  }
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // The notify happens under mu_, so Close can't wake, return and let the manager be destroyed
  // while its condition variable is still in use here.
  AGYSessionManager* m = manager;
  std::lock_guard lock(m->mu_);
  --m->tasks_;
  m->tasksEnded_.notify_all();
}

// Runs the blocking exchange on a thread of its own, so that this task can also react to a stop or
// to the end of the request's context. An answer that is already there wins over both. Any failure
// returned from here makes Run drop the session.
base::Result<std::string> AGYSession::Process(AGYSessionRequest& req) {
  if (req.ctx.Done()) return base::Fail(AGYContextError(req.ctx));
  if (!pipes) {
    if (base::Error err = Start()) return base::Fail(err);
  }
  std::thread conversation([this, &req] {
    auto result = ExchangeAGYSession(*pipes, verified, model, req.prompt);
    std::lock_guard lock(mu);
    talk = std::move(result);
    cv.notify_all();
  });
  // Takes mu before notifying; otherwise the wake could fall between the wait's check of Done and
  // its sleep, and be lost.
  base::Context::Registration wake = req.ctx.AfterDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return talk.has_value() || stop || req.ctx.Done(); });
  if (talk) {
    base::Result<std::string> result = std::move(*talk);
    talk.reset();
    lock.unlock();
    conversation.join();
    return result;
  }
  const bool stopped = stop;
  lock.unlock();
  // Closing the pipes and stopping the agent ends the conversation.
  Finish();
  // The thread uses pipes, verified and req by reference, so it must end before this returns.
  // Whatever it still left in talk is dropped.
  conversation.join();
  {
    std::lock_guard relock(mu);
    talk.reset();
  }
  if (stopped) return base::Fail(base::kCanceled);
  return base::Fail(AGYContextError(req.ctx));
}

// Runs on the first request, as pipes is empty until then, and sets pipes only once the child
// exists. A failure after admission gives the place back and clears release, so that Finish
// doesn't give it back again.
base::Error AGYSession::Start() {
  // The process outlives the request that starts it, so its admission has no deadline.
  auto admission = manager->processes_.Acquire(base::Context::Background());
  if (!admission) return admission.error();
  release = admission->release;
  auto giveBack = [&](base::Error err) {
    release();
    release = nullptr;
    return err;
  };
  if (base::Error err = ConfigureAGYProcess(command)) return giveBack(err);
  auto opened = AGYPipes::Open();
  if (!opened) return giveBack(Detailed(ErrModelUnavailable, opened.error().Message()));
  command.spawn.stdin_data.reset();
  command.spawn.stdin_fd = (*opened)->child_stdin();
  command.spawn.stdout_mode = base::proc::Stream::kDescriptor;
  command.spawn.stdout_fd = (*opened)->child_stdout();
  command.spawn.stderr_mode = base::proc::Stream::kNull;
  auto child = base::proc::Spawn(command.spawn);
  if (!child) return giveBack(Detailed(ErrModelUnavailable, "agent not started"));
  command.child.emplace(std::move(*child));
  pipes = *std::move(opened);
  // While the parent kept its copy of the output pipe's write end, the agent's exit would not show
  // up as end of file.
  pipes->CloseChildEnds();
  return {};
}

// Process calls this on a stop and Run calls it again for the same session, so finished makes the
// second call do nothing. Cancelling the pipes first frees a blocked exchange. The cleanup runs
// even when no process was ever started.
void AGYSession::Finish() {
  if (finished) return;
  finished = true;
  if (pipes) pipes->Cancel();
  bool keepAdmission = false;
  if (command.child && !command.child->reaped()) {
    auto [stopped, err] = manager->stopAGYSessionProcess(command);
    if (!stopped) {
      // A process that may still run keeps its admission for good.
      manager->FailClosed();
      keepAdmission = true;
    }
  }
  if (cleanup) {
    if (cleanup()) manager->FailClosed();
    cleanup = nullptr;
  }
  if (release && !keepAdmission) release();
  release = nullptr;
}

AGYSessionManager::AGYSessionManager(AGYProcessManager& processes, AGYSessionLimits limits)
    : processes_(processes), limits_(limits) {}

AGYSessionManager::~AGYSessionManager() { Close(); }

// Turns away later lookups only; sessions still in the map run on until they end by themselves or
// Close stops them.
void AGYSessionManager::FailClosed() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  processes_.FailClosed();
}

void AGYSessionManager::Remove(const std::shared_ptr<AGYSession>& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->key);
  // A newer session may already stand under the same key, so the entry goes only if it still
  // points to s.
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

// Returns either a session to use, with its user count already raised, or one just taken off the
// map with retired set. The caller must wait for a retired one to end and ask again; its count was
// not raised, so it must not go to Use.
base::Result<AGYSessionManager::Lookup> AGYSessionManager::Session(const std::string& key,
                                                                   const std::string& signature,
                                                                   const AGYCommandFactory& factory,
                                                                   const std::string& model) {
  std::lock_guard lock(mu_);
  if (closed_ || processes_.AdmissionClosed()) {
    return base::Fail(Detailed(ErrModelUnavailable, "agent sessions closed"));
  }
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    std::shared_ptr<AGYSession> s = it->second;
    if (s->signature == signature) {
      ++s->users;
      return Lookup{s, false};
    }
    sessions_.erase(it);
    s->StopSession();
    return Lookup{s, true};
  }
  if (sessions_.size() < static_cast<size_t>(limits_.maxSessions)) {
    // Runs with mu_ held, so two calls with the same new key can't both build a session. The
    // factory must therefore not call back into this manager.
    auto prepared = factory();
    if (!prepared) return base::Fail(prepared.error());
    auto s = std::make_shared<AGYSession>();
    s->manager = this;
    s->key = key;
    s->signature = signature;
    s->model = model;
    s->created = s->lastUsed = SteadyClock::now();
    s->command = std::move(prepared->command);
    s->cleanup = std::move(prepared->cleanup);
    s->users = 1;
    sessions_.emplace(key, s);
    ++tasks_;
    std::thread([s] { s->Run(s); }).detach();
    return Lookup{s, false};
  }
  std::shared_ptr<AGYSession> pick;
  // Of free sessions last used at seconds 10, 30 and 20, this picks the one from 10. On a tie the
  // first in key order stays.
  for (auto& [k, s] : sessions_) {
    if (s->busy || s->users != 0) continue;
    if (!pick || s->lastUsed < pick->lastUsed) pick = s;
  }
  if (!pick) return base::Fail(Detailed(ErrModelUnavailable, "agent sessions all in use"));
  sessions_.erase(pick->key);
  pick->StopSession();
  return Lookup{pick, true};
}

base::Result<std::string> AGYSessionManager::Complete(
    const base::Context& ctx, const std::string& key, const std::string& signature,
    const AGYCommandFactory& factory, const std::string& model, const std::string& prompt) {
  if (ctx.Done()) return base::Fail(AGYContextError(ctx));
  for (;;) {
    auto found = Session(key, signature, factory, model);
    if (!found) return base::Fail(found.error());
    if (found->retired) {
      // The place this frees is not reserved. If another call fills it during the wait, the next
      // round has to find one again.
      found->session->StopAndWait();
      continue;
    }
    return Use(ctx, found->session, prompt);
  }
}

base::Result<std::string> AGYSessionManager::Use(const base::Context& ctx,
                                                 const std::shared_ptr<AGYSession>& s,
                                                 const std::string& prompt) {
  // Declared before lock and so destroyed after it: s->mu is already free when mu_ is taken, which
  // keeps the lock order.
  struct Leave {
    AGYSessionManager* m;
    AGYSession* s;
    ~Leave() {
      std::lock_guard lock(m->mu_);
      --s->users;
    }
  } leave{this, s.get()};
  auto req = std::make_shared<AGYSessionRequest>(
      AGYSessionRequest{.ctx = ctx, .prompt = prompt, .response = std::nullopt});
  base::Context::Registration wake = ctx.AfterDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  const base::Error unavailable = Detailed(ErrModelUnavailable, "agent session ended");
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return !s->offered || ctx.Done() || s->done; });
  if (ctx.Done()) return base::Fail(AGYContextError(ctx));
  if (s->done) return base::Fail(unavailable);
  s->offered = req;
  s->cv.notify_all();
  // The slot may already hold another caller's request when this one wakes, so pointers are
  // compared: anything but req means the task has taken it.
  s->cv.wait(lock, [&] { return s->offered != req || ctx.Done() || s->done; });
  if (s->offered == req) {
    // The agent has not seen this request, so it is withdrawn and the session stays usable for the
    // next caller.
    s->offered = nullptr;
    s->cv.notify_all();
    if (ctx.Done()) return base::Fail(AGYContextError(ctx));
    return base::Fail(unavailable);
  }
  s->cv.wait(lock, [&] { return req->response.has_value() || ctx.Done() || s->done; });
  if (req->response) return std::move(*req->response);
  if (ctx.Done()) {
    lock.unlock();
    // The agent is already working on this prompt, and its late answer could be taken for that of
    // the next call, so the session has to go. Removing it first keeps new callers from finding it
    // during the wait.
    Remove(s);
    s->StopAndWait();
    return base::Fail(AGYContextError(ctx));
  }
  return base::Fail(unavailable);
}

void AGYSessionManager::Close() {
  std::vector<std::shared_ptr<AGYSession>> stopping;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, s] : sessions_) {
      s->StopSession();
      stopping.push_back(s);
    }
    sessions_.clear();
  }
  for (auto& s : stopping) {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->done; });
  }
  std::unique_lock lock(mu_);
  // Sessions that were retired or removed earlier are no longer in the map, so only this count
  // covers their tasks.
  tasksEnded_.wait(lock, [&] { return tasks_ == 0; });
}

}  // namespace platform::ai
