/*
 * Turns a cloudflared binary into a running, stoppable tunnel. Preparing settles the path and
 * makes the folder; Start spawns the child through a processStarter, hands the folder to a
 * managedTunnel and polls until the PID file names that child. Beneath it, execChild runs one
 * thread that drains the error stream and another that waits for the exit. Completion travels
 * upward as contexts: stream drained, process ended, folder removed. Stops travel downward, from
 * stopTunnel through the tunnel's shared sequence to the signals sent to the child.
 */
#include "platform/companyconnection/cloudflared.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/proc/child.h"
#include "base/proc/environment.h"
#include "base/strings/strings.h"
#include "platform/product/product.h"

namespace platform::companyconnection {
namespace {

constexpr size_t kTailBytes = 1024;
// Longer than the default tunnel_stop_limit of 10 seconds, so with default timings stopTunnel gets
// the sequence's own result and not its own timeout.
constexpr std::chrono::seconds kStopTunnelLimit{15};

// Go's %q: quotes, backslashes, control characters and invalid UTF-8 escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 0xc3 means 2, 0xe2 means 3, 0xf0 means 4.
    // Continuation bytes and 0xc0 or 0xc1 give 0. Bytes from 0xf5 up fall into the 3 branch and
    // are turned down by the c < 0xf5 test below.
    const size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool valid = len != 0 && i + len <= s.size() && c < 0xf5;
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      // Just the one bad byte is escaped and the scan resumes at the next, so valid text after a
      // broken sequence is still kept.
      hex(c);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out + "\"";
}

std::string Redact(std::string text, std::string_view token) {
  // An empty token would match at every position and the loop would insert text without end.
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[redacted]");
    // Searching resumes after the inserted text. Otherwise a token that occurs inside "[redacted]"
    // would be found again for ever.
    at += std::string_view("[redacted]").size();
  }
  return text;
}

// A clean exit gives "<nil>", exit code 3 gives "exit status 3" and SIGINT gives "signal:
// Interrupt". The signal is tested before the code, because a process ended by a signal has no
// exit code of its own to show.
std::string ExitText(const base::proc::ExitStatus& st) {
  if (st.Success()) return "<nil>";
  if (st.signal != 0) return "signal: " + std::string(::strsignal(st.signal));
  return "exit status " + std::to_string(st.exit_code);
}

// A signal that fires once: a context that is cancelled.
struct Signal {
  Signal() : Signal(base::WithCancel(base::Context::Background())) {}
  explicit Signal(std::pair<base::Context, base::CancelFunc> p)
      : ctx(std::move(p.first)), fire(std::move(p.second)) {}
  base::Context ctx;
  base::CancelFunc fire;
};

// One spawned process with its reader and waiter threads. It must be owned by a shared_ptr before
// Run is called, because Run takes a weak pointer to itself.
class execChild final : public childProcess, public std::enable_shared_from_this<execChild> {
 public:
  execChild(base::proc::Child child, int tail_fd, std::string token,
            std::chrono::milliseconds stop_limit)
      : child_(std::move(child)),
        pid_(child_.pid()),
        pidfd_(child_.pidfd()),
        tail_fd_(tail_fd),
        token_(std::move(token)),
        stop_limit_(stop_limit) {}
  // Both threads use this object's members, so they must finish first. The joins therefore block
  // until the process has been waited for and the reader has met the end of the stream or a read
  // error.
  ~execChild() override {
    if (waiter_.joinable()) waiter_.join();
    if (reader_.joinable()) reader_.join();
  }

  void Run(const base::Context& lifetime) {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(tail_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that every write end of the pipe is closed; a negative value here is a read
        // error other than an interrupted call. Both end the reader.
        if (n <= 0) break;
        tail_.Write(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(tail_fd_);
      // Fired after the last Write, so a waiter released by it finds the complete tail.
      drained_.fire();
    });
    waiter_ = std::thread([this] {
      base::Result<base::proc::ExitStatus> st = child_.Wait(base::Context::Background());
      // What it wrote before exiting belongs to its exit detail; a descendant that keeps the
      // stream open gets the stop limit, no more.
      (void)drained_.ctx.WaitFor(stop_limit_);
      {
        // The exit text is stored before done_ fires. detail() reads it after seeing done_, so it
        // cannot report "exited: " with the text still empty.
        std::lock_guard lock(mu_);
        wait_text_ = st ? ExitText(*st) : st.error().Message();
      }
      done_.fire();
    });
    // The process is bound to the lifetime: when it ends, the same interrupt-then-kill sequence
    // runs as for a stop.
    std::weak_ptr<execChild> weak = weak_from_this();
    // The callback holds a weak pointer, so a long-lived context does not keep a finished child
    // alive.
    lifetime_reg_ = lifetime.AfterDone([weak] {
      if (auto self = weak.lock()) {
        // Stop can block for the whole stop limit, so it gets its own thread and does not hold up
        // whoever ended the context. The captured self keeps the object alive until Stop returns.
        std::thread([self] { (void)self->Stop(base::Context::Background()); }).detach();
      }
    });
  }

  base::Context Done() const override { return done_.ctx; }
  int PID() const override { return pid_; }

  // Sends SIGINT, waits up to stop_limit_, then sends SIGKILL and waits for the exit. A process
  // that has already ended counts as success, even when ctx has ended too. An interrupt that
  // cannot be sent leads straight to the kill.
  base::Error Stop(const base::Context& ctx) override {
    if (done_.ctx.Done()) return {};
    if (ctx.Done()) return ctx.Err();
    if (!base::proc::SignalPidfd(pidfd_, SIGINT)) {
      if (WaitDone(ctx, stop_limit_)) return {};
      // The caller's time ran out during the grace period: kill at once and return without waiting
      // for the exit, which done_ will still report.
      if (ctx.Done()) {
        (void)base::proc::SignalPidfd(pidfd_, SIGKILL);
        return ctx.Err();
      }
    }
    if (base::Error err = base::proc::SignalPidfd(pidfd_, SIGKILL)) {
      // Sending the kill can fail because the process ended in the meantime, and that is the
      // wanted outcome.
      if (done_.ctx.Done()) return {};
      return base::Wrap(err, "kill cloudflared");
    }
    // The 24 hours stand in for no limit, so in practice ctx bounds this wait. RunStop passes 10
    // seconds by default, which leaves about 5 after a full interrupt period.
    if (!WaitDone(ctx, std::chrono::hours(24))) return ctx.Err();
    return {};
  }

  std::string detail() const override {
    std::string state = "running";
    if (done_.ctx.Done()) {
      std::lock_guard lock(mu_);
      state = "exited: " + wait_text_;
    }
    // The token is replaced before quoting, because Quote may escape characters inside it and the
    // search would then miss it.
    return state + "; cloudflared said: " + Quote(Redact(tail_.String(), token_));
  }

 private:
  // True when the process ended within limit; false when limit or ctx passed first.
  bool WaitDone(const base::Context& ctx, std::chrono::milliseconds limit) const {
    auto [both, cancel] = base::WithTimeout(ctx, limit);
    // When the process ends, this cancels the combined context, so one Wait covers the exit, the
    // limit and the caller's ctx.
    base::Context::Registration reg = done_.ctx.AfterDone(cancel);
    both.Wait();
    cancel();
    // The answer comes from done_ and not from what woke the wait, so an exit that coincides with
    // the limit still counts.
    return done_.ctx.Done();
  }

  base::proc::Child child_;
  // This and pidfd_ are initialised from child_, so child_ must stay declared before them.
  const int pid_;
  const int pidfd_;
  // The reader thread closes this descriptor when it finishes; nothing else in the class may close
  // it.
  const int tail_fd_;
  const std::string token_;
  const std::chrono::milliseconds stop_limit_;
  stderrTail tail_;
  Signal drained_;
  Signal done_;
  // Guards wait_text_; tail_ has its own lock.
  mutable std::mutex mu_;
  std::string wait_text_;
  std::thread waiter_, reader_;
  base::Context::Registration lifetime_reg_;
};

// Joins a child process to its working folder, and gives concurrent callers of Stop one shared
// stop sequence.
class managedTunnel final : public runningTunnel {
 public:
  managedTunnel(std::shared_ptr<childProcess> child, std::string dir,
                std::chrono::milliseconds stop_limit)
      : child_(std::move(child)), stop_limit_(stop_limit) {
    std::shared_ptr<childProcess> c = child_;
    auto fire = done_.fire;
    // The watcher captures copies and not this. It removes the folder before firing, so whoever
    // sees Done can rely on the removal having been attempted; its error is dropped.
    watcher_ = std::thread([c, dir = std::move(dir), fire] {
      c->Done().Wait();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      fire();
    });
  }
  ~managedTunnel() override {
    // This waits for the child to end but does not stop it, so the last owner should call Stop or
    // end the start context first.
    if (watcher_.joinable()) watcher_.join();
    if (stopper_.joinable()) stopper_.join();
  }

  base::Context Done() const override { return done_.ctx; }
  std::string ExitDetail() const override {
    std::string d = child_->detail();
    return d.empty() ? "no detail" : d;
  }

  // The first caller starts the stopper thread and later callers wait on the same signal, so the
  // child gets one sequence. A caller whose ctx ends gets that error while the sequence runs on.
  // Calls after it has finished return the stored result.
  base::Error Stop(const base::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    std::shared_ptr<Signal> stop_done;
    {
      std::lock_guard lock(stop_mu_);
      if (!stop_done_) {
        stop_done_ = std::make_shared<Signal>();
        stopper_ = std::thread([this, s = stop_done_] { RunStop(s); });
      }
      stop_done = stop_done_;
    }
    auto [both, cancel] = base::WithCancel(ctx);
    base::Context::Registration reg = stop_done->ctx.AfterDone(cancel);
    both.Wait();
    cancel();
    // RunStop sets stopped_ before firing, so a fired signal means that stop_err_ is final.
    if (!stop_done->ctx.Done() || !stopped_) return ctx.Err();
    std::lock_guard lock(stop_mu_);
    return stop_err_;
  }

 private:
  void RunStop(std::shared_ptr<Signal> s) {
    // Built on the background context, so one caller giving up cannot cut the stop short for the
    // others.
    auto [limit, cancel] = base::WithTimeout(base::Context::Background(), stop_limit_);
    base::Error err = child_->Stop(limit);
    if (!err) {
      // The child has ended, but the folder may still be there. What remains of the same limit is
      // spent waiting for the watcher.
      auto [both, c2] = base::WithCancel(limit);
      base::Context::Registration reg = done_.ctx.AfterDone(c2);
      both.Wait();
      c2();
      if (!done_.ctx.Done()) err = limit.Err();
    }
    cancel();
    {
      std::lock_guard lock(stop_mu_);
      stop_err_ = err;
    }
    stopped_ = true;
    s->fire();
  }

  std::shared_ptr<childProcess> child_;
  const std::chrono::milliseconds stop_limit_;
  Signal done_;
  std::thread watcher_, stopper_;
  std::mutex stop_mu_;
  std::shared_ptr<Signal> stop_done_;
  base::Error stop_err_;
  std::atomic<bool> stopped_{false};
};

// Returns an empty error once the file holds the expected PID and the process is still alive. A
// missing or empty file is polled again; other content is a mismatch at once.
base::Error waitForPIDFile(const base::Context& ctx, const std::string& pid_file, int expected,
                           const base::Context& done, std::chrono::milliseconds limit,
                           std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(pid_file);
    std::string raw;
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      raw = ss.str();
    }
    // cloudflared creates the file before it writes its number: an empty one is not written yet.
    if (in && !raw.empty()) {
      std::string_view text = base::strings::Trim(raw, base::strings::kAsciiSpace);
      char* end = nullptr;
      const std::string digits(text);
      // "  417 \n" is trimmed to "417" and parsed whole. "41x" leaves end at 'x' and blanks alone
      // leave no digits; both are mismatches. The empty test must come first below, as end is then
      // still null.
      const long got = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0' || got != expected) return errPIDFileMismatch;
      if (done.Done()) return errExitedBeforeReadiness;
      return {};
    }
    std::error_code ec;
    const auto st = std::filesystem::status(pid_file, ec);
    if (!in && st.type() != std::filesystem::file_type::not_found) {
      // Made between the open and the look: only a file that cannot be opened once it is there
      // is unavailable.
      if (!std::ifstream(pid_file)) return errPIDFileUnavailable;
      continue;
    }
    // Ending ctx also stops the child, so done may fire as well. Testing ctx first reports the
    // cancellation as the cause.
    if (ctx.Done()) return errStartupCanceled;
    if (done.Done()) return errExitedBeforeReadiness;
    if (std::chrono::steady_clock::now() >= deadline) return errReadinessTimeout;
    auto [tick, cancel] = base::WithTimeout(ctx, poll);
    // An exit cuts the pause short, so it is reported without waiting out the poll interval.
    base::Context::Registration reg = done.AfterDone(cancel);
    tick.Wait();
    cancel();
  }
}

// Owns the working folder until Start hands it over or Discard removes it. An empty temp_dir_
// means that it has been used up.
class cloudflaredStarter final : public preparedTunnel {
 public:
  cloudflaredStarter(std::string binary, std::string dir, processStarter starter,
                     cloudflaredTimings timings)
      : binary_(std::move(binary)),
        temp_dir_(std::move(dir)),
        pid_file_(temp_dir_ + "/cloudflared.pid"),
        start_process_(std::move(starter)),
        timings_(timings) {}

  base::Result<std::shared_ptr<runningTunnel>> Start(const base::Context& ctx,
                                                     const std::string& token) override {
    std::string dir, pid_file;
    {
      std::lock_guard lock(mu_);
      dir = temp_dir_;
      pid_file = pid_file_;
    }
    if (dir.empty() || pid_file.empty()) return base::Fail(errCloudflaredPreflightUnavailable);
    base::Result<std::shared_ptr<childProcess>> child =
        start_process_(ctx, binary_, pid_file, token);
    if (!child) {
      Discard();
      return base::Fail(child.error());
    }
    // The tunnel's watcher now removes the folder. The fields are cleared so that a later Discard
    // cannot delete it under a live process, and a second Start is refused.
    auto tunnel = std::make_shared<managedTunnel>(*child, dir, timings_.tunnel_stop_limit);
    {
      std::lock_guard lock(mu_);
      temp_dir_.clear();
      pid_file_.clear();
    }
    base::Error ready = waitForPIDFile(ctx, pid_file, (*child)->PID(), tunnel->Done(),
                                       timings_.readiness_timeout, timings_.poll_interval);
    if (!ready) {
      if (::chmod(pid_file.c_str(), 0600) != 0) {
        base::Error err =
            base::Error("chmod cloudflared pidfile: " + std::string(std::strerror(errno)));
        (void)stopTunnel(*tunnel);
        return base::Fail(err);
      }
      return std::shared_ptr<runningTunnel>(tunnel);
    }
    (void)stopTunnel(*tunnel);
    // The detail is read after the stop so that it can name the exit, as in "cloudflared pidfile
    // mismatch (exited: signal: Interrupt; ...)".
    return base::Fail(
        base::WithMessage(ready, ready.Message() + " (" + tunnel->ExitDetail() + ")"));
  }

  void Discard() override {
    std::lock_guard lock(mu_);
    if (temp_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
    pid_file_.clear();
  }

 private:
  const std::string binary_;
  std::mutex mu_;
  std::string temp_dir_, pid_file_;
  processStarter start_process_;
  cloudflaredTimings timings_;
};

}  // namespace

void stderrTail::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
  // Drops from the front: 1,000 bytes held plus 100 new ones make 1,100, so the oldest 76 go.
  if (data_.size() > kTailBytes) data_.erase(0, data_.size() - kTailBytes);
}

std::string stderrTail::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (char c : base::strings::Trim(data_, base::strings::kAsciiSpace)) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

processStarter cloudflaredProcessStarter(std::chrono::milliseconds stop_limit) {
  return [stop_limit](const base::Context& ctx, const std::string& executable,
                      const std::string& pid_file,
                      const std::string& token) -> base::Result<std::shared_ptr<childProcess>> {
    int fds[2];
    // Close-on-exec keeps other programs started by this process from inheriting the pipe. An
    // inherited write end would hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error("cloudflared stderr pipe"));
    base::proc::SpawnOptions options;
    options.path = executable;
    options.args = {"tunnel",    "--no-autoupdate", "--loglevel", "error",
                    "--pidfile", pid_file,          "run"};
    // Nothing of the server's environment, and the token never on the command line.
    options.env = {"TUNNEL_TOKEN=" + token};
    options.stdout_mode = base::proc::Stream::kNull;
    options.stderr_mode = base::proc::Stream::kDescriptor;
    options.stderr_fd = fds[1];
    // The parent's write end is closed right after the spawn, whether or not it worked. While it
    // stayed open, the reader would not see the stream end.
    base::Result<base::proc::Child> child = base::proc::Spawn(options);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      return base::Fail(child.error());
    }
    auto exec = std::make_shared<execChild>(std::move(*child), fds[0], token, stop_limit);
    exec->Run(ctx);
    return std::shared_ptr<childProcess>(exec);
  };
}

base::Result<std::shared_ptr<preparedTunnel>> prepareCloudflared(std::string path,
                                                                 cloudflaredTimings timings) {
  return prepareCloudflaredWith(std::move(path),
                                cloudflaredProcessStarter(timings.child_stop_limit), timings);
}

base::Result<std::shared_ptr<preparedTunnel>> prepareCloudflaredWith(std::string path,
                                                                     processStarter starter,
                                                                     cloudflaredTimings timings) {
  if (path.empty()) {
    const std::string search = base::proc::Getenv("PATH");
    std::string found;
    // The first executable match wins, and empty PATH entries are skipped.
    for (std::string_view dir : base::strings::Split(search, ':')) {
      if (dir.empty()) continue;
      const std::string candidate = std::string(dir) + "/cloudflared";
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) {
      return base::Fail(base::Error("exec: \"cloudflared\": executable file not found in $PATH"));
    }
    std::error_code ec;
    // A relative PATH entry such as "bin" is resolved against the current directory. A relative
    // path passed in by the caller is refused below instead.
    std::filesystem::path abs = std::filesystem::absolute(found, ec);
    if (ec) return base::Fail(errCloudflaredPathNotAbsolute);
    path = abs.string();
  }
  if (path.empty() || path.front() != '/') return base::Fail(errCloudflaredPathNotAbsolute);
  std::string tmpl = (std::filesystem::temp_directory_path() /
                      (platform::product::Current().Slug + "-cloudflared-XXXXXX"))
                         .string();
  // mkdtemp replaces the X's inside tmpl, so from here on tmpl is the real folder name.
  if (!::mkdtemp(tmpl.data())) {
    return base::Fail(
        base::Error("create cloudflared folder: " + std::string(std::strerror(errno))));
  }
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    // Saved first, because removing the folder may change errno.
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return base::Fail(
        base::Error("restrict cloudflared folder: " + std::string(std::strerror(err))));
  }
  // The folder now belongs to the starter, so the caller must go on to Start or Discard.
  return std::shared_ptr<preparedTunnel>(std::make_shared<cloudflaredStarter>(
      std::move(path), std::move(tmpl), std::move(starter), timings));
}

base::Error stopTunnel(runningTunnel& tunnel) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStopTunnelLimit);
  base::Error err = tunnel.Stop(ctx);
  cancel();
  return err;
}

}  // namespace platform::companyconnection
