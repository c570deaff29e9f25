// The line-delimited JSON stream between the server and a running `agy` process: one JSON object
// and a line feed per message each way. Every process first gets a connection check and must
// show, in its init event, that it runs the expected model and the server's response agent with
// no tool but "finish"; only then does it get the real prompt, and the result that follows is the
// answer.
//
// AGYPipes owns the server's ends of the agent's standard input and output. One thread at a time
// reads and one writes; Cancel may be called from any thread and wakes both for good, which is
// how a stopped call ends a conversation blocked on the agent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/unique_fd.h"
#include "base/json/value.h"

namespace platform::ai {

inline constexpr size_t kAGYMaxLineBytes = 4 << 20;
// A one-shot conversation reads no more of the output; so much is already more than a line.
inline constexpr size_t kAGYOneShotReadLimit = kAGYMaxLineBytes + 1;

inline constexpr std::string_view kAGYConnectionCheck =
    "Connection check only. Return a sample object matching the schema. Do not use tools.";

// A read or write that Cancel ended.
inline const base::Error kAGYPipeClosed = base::Sentinel("agent pipe closed");

class AGYPipes {
 public:
  // Both pipes and the cancel event; every descriptor close-on-exec.
  static base::Result<std::unique_ptr<AGYPipes>> Open();

  // The agent's ends, for the spawn; closed in the server once the agent has them.
  int child_stdin() const { return child_in_.get(); }
  int child_stdout() const { return child_out_.get(); }
  void CloseChildEnds();

  // All of bytes, or kAGYPipeClosed, or an error when the agent stopped reading.
  base::Error Write(std::string_view bytes);
  // The next line without its line feed. Errors: kAGYPipeClosed; "end of output"; a read error;
  // a line longer than kAGYMaxLineBytes; the read limit reached.
  base::Result<std::string> ReadLine();
  // The most bytes ReadLine takes from the output in all (0: no limit).
  void SetReadLimit(size_t limit) { read_limit_ = limit; }
  // Reads the rest of the output and throws it away: nothing at its end, ErrModelOutput once more
  // than max bytes came, kAGYPipeClosed after Cancel, or the read error.
  base::Error Drain(size_t max);

  // Lets the agent see the end of its input; only while no Write runs.
  void CloseInput() { in_.Reset(); }
  void Cancel();

 private:
  AGYPipes() = default;
  // POLLIN or POLLOUT on fd, or kAGYPipeClosed once cancelled.
  base::Error Await(int fd, short events);

  base::fsutil::UniqueFd in_, out_, child_in_, child_out_, cancel_;
  std::string buffer_;
  size_t consumed_ = 0;  // of buffer_, already handed out
  size_t read_total_ = 0;
  size_t read_limit_ = 0;
  bool eof_ = false;
};

// "<slug>-response", the agent definition the server writes for every call.
std::string AGYAgentName();

// The message line of one user turn, line feed included.
std::string AGYUserMessage(std::string_view content);

// The init check: the init object is there, names exactly model and the response agent, and
// lists its tools, each of them "finish".
bool ValidAGYInit(const base::json::Value* init, std::string_view model);

// The one-shot conversation: the connection check, then the prompt; the raw result object of the
// prompt's answer.
base::Result<std::string> ExchangeAGY(AGYPipes& pipes, const std::string& model,
                                      const std::string& prompt);

// One call of a session: the connection check when verified is false (set once it passed), then
// the prompt; at most kAGYMaxLineBytes of lines (each counted with its line end) per call.
base::Result<std::string> ExchangeAGYSession(AGYPipes& pipes, bool& verified,
                                             const std::string& model, const std::string& prompt);

}  // namespace platform::ai
