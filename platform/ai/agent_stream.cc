/*
 * Holds the conversation with an agent process, one JSON event per line over a pair of pipes.
 * ExchangeAGY serves a single prompt and ExchangeAGYSession one call of a longer session; both let
 * a prompt out only after an init event with the expected model, agent and tools and a successful
 * connection check. AGYPipes carries the bytes: Write, ReadLine and Drain wait in Await, which
 * Cancel can interrupt from another thread. Open comes first, then the spawn, then CloseChildEnds.
 */
#include "platform/ai/agent_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "platform/ai/model.h"
#include "platform/product/product.h"

namespace platform::ai {
namespace {

using base::fsutil::UniqueFd;
using base::json::Value;

constexpr size_t kAGYReadChunk = 64 << 10;

base::Error AGYSetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Error("agent pipe: set non-blocking");
  }
  return {};
}

// One event of the agent's output.
struct AGYEvent {
  // Empty when the line names no event; the exchanges pass over such a line as they do over
  // unknown kinds.
  std::string kind;
  std::optional<Value> init;
  std::string result;  // the raw JSON text of `result`, "" when absent
};

bool TextOrNull(const Value* v) { return v == nullptr || v->is_null() || v->is_string(); }

// A line that is a JSON object of the event form, or nothing.
std::optional<AGYEvent> ParseAGYEvent(const std::string& line) {
  auto doc = base::json::Parse(line, {.max_bytes = kAGYMaxLineBytes + 1, .record_spans = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  AGYEvent e;
  const Value* kind = doc->Find("event");
  if (!TextOrNull(kind)) return std::nullopt;
  if (kind != nullptr && kind->is_string()) e.kind = std::string(kind->string_value());
  const Value* init = doc->Find("init");
  // A field of the wrong type makes the whole line invalid, while an absent or null one passes
  // here and is left to ValidAGYInit.
  if (init != nullptr && !init->is_null()) {
    if (!init->is_object() || !TextOrNull(init->Find("model")) ||
        !TextOrNull(init->Find("agent"))) {
      return std::nullopt;
    }
    const Value* tools = init->Find("tools");
    if (tools != nullptr && !tools->is_null()) {
      if (!tools->is_array()) return std::nullopt;
      for (const Value& t : tools->elements()) {
        if (!t.is_string()) return std::nullopt;
      }
    }
    e.init = *init;
  }
  // The text is cut from the line as the agent sent it instead of being written anew, so spacing
  // and number forms stay as they were and a string keeps its quotes.
  if (const Value* result = doc->Find("result"); result != nullptr) {
    const base::json::Span span = result->span();
    e.result = line.substr(span.begin, span.end - span.begin);
  }
  return e;
}

// The connection check passes only on a result object whose status is "SUCCESS".
bool AGYCheckPassed(const std::string& result) {
  auto doc = base::json::Parse(result, {.max_bytes = kAGYMaxLineBytes + 1});
  if (!doc || !doc->is_object()) return false;
  const Value* status = doc->Find("status");
  return status != nullptr && status->is_string() && status->string_value() == "SUCCESS";
}

// Missing and mistyped fields read as empty text and so fail a comparison with any non-empty name.
std::string_view AGYText(const Value* v) {
  return v != nullptr && v->is_string() ? v->string_value() : std::string_view();
}

}  // namespace

base::Result<std::unique_ptr<AGYPipes>> AGYPipes::Open() {
  std::unique_ptr<AGYPipes> p(new AGYPipes());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::Error("agent input pipe"));
  // Each descriptor goes to its owner in p as soon as it exists, so an early return leaves none
  // behind.
  p->child_in_.Reset(in[0]);
  p->in_.Reset(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::Error("agent output pipe"));
  p->out_.Reset(out[0]);
  p->child_out_.Reset(out[1]);
  p->cancel_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->cancel_) return base::Fail(base::Error("agent pipe: cancel event"));
  // A blocking write larger than the pipe's free space would sleep in the kernel, out of Cancel's
  // reach. The flag is set on the parent's ends only; the child's ends stay blocking.
  if (base::Error err = AGYSetNonBlocking(p->in_.get())) return base::Fail(err);
  if (base::Error err = AGYSetNonBlocking(p->out_.get())) return base::Fail(err);
  return p;
}

void AGYPipes::CloseChildEnds() {
  child_in_.Reset();
  child_out_.Reset();
}

// Nothing here reads the event back, so it stays readable: one call ends the current wait and
// makes later ones fail too.
void AGYPipes::Cancel() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(cancel_.get(), &one, sizeof one);
}

base::Error AGYPipes::Await(int fd, short events) {
  for (;;) {
    pollfd fds[2] = {{cancel_.get(), POLLIN, 0}, {fd, events, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error("agent pipe: poll");
    }
    // Checked first, so a cancel wins even when fd is ready as well. Below, a hang-up or error on
    // fd also counts as ready, which leaves it to the following read or write to report it.
    if (fds[0].revents) return kAGYPipeClosed;
    if (fds[1].revents) return {};
  }
}

base::Error AGYPipes::Write(std::string_view bytes) {
  if (!in_) return kAGYPipeClosed;
  // An agent that has gone must give a write error here, never a SIGPIPE for the server: block
  // it on this thread for the write and swallow the one the write raised.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // Standard signals don't queue, so a SIGPIPE that was pending before merges with one raised
  // here. It is remembered so that the caller's own signal is not swallowed.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  base::Error result;
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (base::Error err = Await(in_.get(), POLLOUT)) {
      result = err;
      break;
    }
    const ssize_t n = ::write(in_.get(), bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      if (errno == EPIPE && !was_pending) {
        // The zero timeout takes the signal if it is there and never waits. This must come before
        // the old mask is restored, or the signal would be delivered at that moment.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      result = base::Error("agent input closed");
      break;
    }
    // A pipe may accept only a part: if 65536 of 100000 bytes go out, the next round sends the
    // remaining 34464 from that offset.
    sent += static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

// Serves a line from buffer_ if it holds a whole one and reads only otherwise. consumed_ marks
// where the unserved part begins, so one read that brings several lines feeds several calls.
base::Result<std::string> AGYPipes::ReadLine() {
  for (;;) {
    const size_t nl = buffer_.find('\n', consumed_);
    if (nl != std::string::npos) {
      if (nl - consumed_ > kAGYMaxLineBytes) return base::Fail(base::Error("agent line too long"));
      std::string line = buffer_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      // Erasing moves the rest of the buffer, so served bytes are left in place until there are at
      // least 65536 of them.
      if (consumed_ >= kAGYReadChunk) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
      }
      return line;
    }
    const size_t pending = buffer_.size() - consumed_;
    // Without this check, output that never brings a line feed would grow the buffer without a
    // bound.
    if (pending > kAGYMaxLineBytes) return base::Fail(base::Error("agent line too long"));
    if (eof_) {
      // The last line may go without its line feed.
      if (pending == 0) return base::Fail(base::Error("end of agent output"));
      std::string line = buffer_.substr(consumed_);
      consumed_ = buffer_.size();
      return line;
    }
    size_t want = kAGYReadChunk;
    // Zero means no limit. Otherwise the last read is cut to fit: with a limit of 100000 and 65536
    // read, at most 34464 more are asked for. Lines already buffered are still served once the
    // limit is reached.
    if (read_limit_ != 0) {
      if (read_total_ >= read_limit_) return base::Fail(base::Error("agent output limit reached"));
      want = std::min(want, read_limit_ - read_total_);
    }
    if (base::Error err = Await(out_.get(), POLLIN)) return base::Fail(err);
    const size_t old = buffer_.size();
    buffer_.resize(old + want);
    const ssize_t n = ::read(out_.get(), buffer_.data() + old, want);
    // Shrinks the buffer to what really arrived, also after a failed read; the filler bytes from
    // the resize would otherwise count as output.
    buffer_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::Error("agent output read failed"));
    if (n == 0) eof_ = true;
    read_total_ += static_cast<size_t>(n > 0 ? n : 0);
  }
}

base::Error AGYPipes::Drain(size_t max) {
  char buf[kAGYReadChunk];
  size_t total = 0;
  for (;;) {
    if (base::Error err = Await(out_.get(), POLLIN)) return err;
    // Asks for one byte more than allowed, so that too much output can be told from just enough:
    // with max 10, ten bytes and then end of file pass, while an eleventh fails. As total is at
    // most max here, want is not 0 and a read of 0 means end of file.
    const size_t want = std::min(sizeof buf, max + 1 - total);
    const ssize_t n = ::read(out_.get(), buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Error("agent output read failed");
    if (n == 0) return {};
    total += static_cast<size_t>(n);
    if (total > max) return Detailed(ErrModelOutput, "agent output after the answer too large");
  }
}

std::string AGYAgentName() { return platform::product::Current().Slug + "-response"; }

std::string AGYUserMessage(std::string_view content) {
  const Value message = Value::Object()
                            .Set("event", Value::String("user"))
                            .Set("message", Value::Object().Set("content", Value::String(content)));
  return base::json::Write(message) + "\n";
}

// An empty tool list passes, but a missing one is refused, since it doesn't say what the agent may
// use. Any tool other than finish fails the whole event.
bool ValidAGYInit(const Value* init, std::string_view model) {
  if (init == nullptr || !init->is_object()) return false;
  if (AGYText(init->Find("model")) != model || AGYText(init->Find("agent")) != AGYAgentName()) {
    return false;
  }
  const Value* tools = init->Find("tools");
  if (tools == nullptr || !tools->is_array()) return false;
  for (const Value& t : tools->elements()) {
    if (!t.is_string() || t.string_value() != "finish") return false;
  }
  return true;
}

// The same event kind means two things here: the first result answers the connection check and the
// second the prompt, with checked telling them apart. The answer is returned as raw JSON text, and
// its content is not judged here.
base::Result<std::string> ExchangeAGY(AGYPipes& pipes, const std::string& model,
                                      const std::string& prompt) {
  pipes.SetReadLimit(kAGYOneShotReadLimit);
  if (pipes.Write(AGYUserMessage(kAGYConnectionCheck))) {
    return base::Fail(Detailed(ErrModelUnavailable, "agent input closed"));
  }
  bool initAccepted = false;
  bool checked = false;
  for (;;) {
    auto line = pipes.ReadLine();
    if (!line) return base::Fail(Detailed(ErrModelOutput, line.error().Message()));
    auto event = ParseAGYEvent(*line);
    if (!event) return base::Fail(Detailed(ErrModelOutput, "agent event invalid"));
    if (event->kind == "init") {
      // initAccepted is not cleared again, so a second init is refused even after the check,
      // whatever tools it lists.
      if (initAccepted || !ValidAGYInit(event->init ? &*event->init : nullptr, model)) {
        return base::Fail(ErrAGYToolsUnrestricted);
      }
      initAccepted = true;
    } else if (event->kind == "result") {
      if (!initAccepted) return base::Fail(Detailed(ErrModelUnavailable, "result before init"));
      if (checked) return std::move(event->result);
      if (!AGYCheckPassed(event->result)) {
        return base::Fail(Detailed(ErrModelUnavailable, "connection check failed"));
      }
      checked = true;
      if (pipes.Write(AGYUserMessage(prompt))) {
        return base::Fail(Detailed(ErrModelUnavailable, "agent input closed"));
      }
    }
  }
}

// verified belongs to the caller and outlives the call, so the check is made once per process and
// later calls go straight to the prompt. No read limit is set, as a total over the process's life
// would end a long session; count bounds each call instead.
base::Result<std::string> ExchangeAGYSession(AGYPipes& pipes, bool& verified,
                                             const std::string& model, const std::string& prompt) {
  size_t count = 0;
  auto next = [&]() -> base::Result<AGYEvent> {
    auto line = pipes.ReadLine();
    if (!line) return base::Fail(Detailed(ErrModelOutput, line.error().Message()));
    // The 1 stands for the line feed that ReadLine took off: lines of 99 and 49 bytes count as
    // 150. On the first call the output of the connection check counts too.
    count += line->size() + 1;
    if (count > kAGYMaxLineBytes) {
      return base::Fail(Detailed(ErrModelOutput, "agent output of one call too large"));
    }
    auto event = ParseAGYEvent(*line);
    if (!event) return base::Fail(Detailed(ErrModelOutput, "agent event invalid"));
    return *std::move(event);
  };
  if (!verified) {
    if (pipes.Write(AGYUserMessage(kAGYConnectionCheck))) {
      return base::Fail(Detailed(ErrModelUnavailable, "agent input closed"));
    }
    bool initAccepted = false;
    while (!verified) {
      auto event = next();
      if (!event) return base::Fail(event.error());
      if (event->kind == "init") {
        if (initAccepted || !ValidAGYInit(event->init ? &*event->init : nullptr, model)) {
          return base::Fail(ErrAGYToolsUnrestricted);
        }
        initAccepted = true;
      } else if (event->kind == "result") {
        if (!initAccepted || !AGYCheckPassed(event->result)) {
          return base::Fail(Detailed(ErrModelUnavailable, "connection check failed"));
        }
        verified = true;
      }
    }
  }
  if (pipes.Write(AGYUserMessage(prompt))) {
    return base::Fail(Detailed(ErrModelUnavailable, "agent input closed"));
  }
  for (;;) {
    auto event = next();
    if (!event) return base::Fail(event.error());
    // The tools were accepted from the init before the check, so a new one at this point would put
    // that acceptance in doubt and ends the call.
    if (event->kind == "init") return base::Fail(Detailed(ErrModelOutput, "init after the check"));
    if (event->kind == "result") return std::move(event->result);
  }
}

}  // namespace platform::ai
