/*
 * Runs one confined helper process and carries its standard streams between the caller's pipe and
 * two sinks. runNative starts four threads: one feeds stdin, two drain stdout and stderr, one
 * waits for the exit. They report through a results struct on the calling thread's stack, so all
 * of them must be joined before the function returns. Shutdown order matters: whatever could block
 * a relay is released by a close, a shutdown or the helper's end before its result is awaited.
 */
#include "platform/localtransfer/isolatedio/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fsutil/unique_fd.h"
#include "base/proc/confined.h"

namespace platform::localtransfer::isolatedio {
namespace {

using base::fsutil::UniqueFd;

base::Error LaunchErrno(const char* stage, int err) {
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

// The four results of a relay, each reported once, and whether the context ended.
struct RelayResults {
  enum Slot { kWritten, kRead, kProcess, kStatus, kSlots };
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> result[kSlots];
  bool context_done = false;

  void Report(Slot slot, base::Error err) {
    std::lock_guard lock(mu);
    result[slot] = std::move(err);
    cv.notify_all();
  }
  base::Error Take(Slot slot) {
    std::unique_lock lock(mu);
    // A thread that ended without reporting would hang this wait for ever, so each one reports on
    // success too, with an empty error.
    cv.wait(lock, [&] { return result[slot].has_value(); });
    return *result[slot];
  }
};

// Copies a descriptor into a sink until its end; a refused chunk ends the copy with the sink's
// error.
base::Error CopyToSink(int fd, const StreamSink& sink) {
  std::array<std::uint8_t, 32 * 1024> buffer;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LaunchErrno("read helper output", errno);
    if (got == 0) return {};
    if (base::Error err = sink(base::encoding::ByteView(buffer.data(), static_cast<size_t>(got)))) {
      return err;
    }
  }
}

// Copies the connection's bytes into the helper's stdin (a socket, so that a helper that is gone
// gives EPIPE rather than a signal to the server).
base::Error CopyFromPipe(PipeEnd& input, int fd) {
  std::array<std::uint8_t, 32 * 1024> buffer;
  for (;;) {
    auto got = input.Read(buffer);
    // runNative closes this end itself to stop the copy, so a closed pipe counts as a normal end.
    if (!got) return base::Is(got.error(), kClosedPipe) ? base::Error() : got.error();
    if (*got == 0) return {};
    // send may take only part of a chunk: if 20000 of 32768 bytes go out, the next round sends
    // 12768 from offset 20000.
    for (size_t done = 0; done < *got;) {
      ssize_t put = ::send(fd, buffer.data() + done, *got - done, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return LaunchErrno("write helper input", errno);
      done += static_cast<size_t>(put);
    }
  }
}

// Waits for the helper; a helper the launcher stopped reads like a job terminated with exit
// code 1.
base::Error WaitHelper(int pidfd) {
  auto status = base::proc::WaitPidfd(pidfd);
  if (!status) return status.error();
  int code = status->signal != 0 ? 1 : status->exit_code;
  if (code != 0) return base::Error("AppContainer child exit " + std::to_string(code));
  return {};
}

}  // namespace

std::vector<std::string> cleanEnvironment() { return {"PATH=/usr/bin:/bin"}; }

// The two sinks are called from different relay threads, possibly at the same moment, so state
// they share needs its own lock. A sink that blocks holds up the return.
base::Error runNative(const base::Context& ctx, const std::string& program, const std::string& mode,
                      const std::vector<std::string>& args, int socket_fd, PipeEnd input,
                      StreamSink output, StreamSink status) {
  int stdin_pair[2], stdout_pipe[2], status_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdin_pair) != 0) {
    return LaunchErrno("helper stdin", errno);
  }
  UniqueFd child_stdin_writer(stdin_pair[0]), child_stdin(stdin_pair[1]);
  if (::pipe2(stdout_pipe, O_CLOEXEC) != 0) return LaunchErrno("helper stdout", errno);
  UniqueFd child_stdout_reader(stdout_pipe[0]), child_stdout(stdout_pipe[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return LaunchErrno("helper status", errno);
  UniqueFd child_status_reader(status_pipe[0]), child_status(status_pipe[1]);
  // The helper reads its stdin only; the server only writes to it.
  ::shutdown(child_stdin.get(), SHUT_WR);

  // With mode --pump, PumpMain accepts exactly four arguments, so args must then supply the last
  // two: the deadline and the byte limit.
  std::vector<std::string> argv = {mode, std::to_string(3)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child =
      base::proc::SpawnConfined({.path = program,
                                 .args = argv,
                                 .env = cleanEnvironment(),
                                 .exec_dir = std::filesystem::path(program).parent_path().string(),
                                 .stdin_fd = child_stdin.get(),
                                 .stdout_fd = child_stdout.get(),
                                 .stderr_fd = child_status.get(),
                                 .fd3 = socket_fd});
  if (!child) return base::Wrap(child.error(), "CreateProcess AppContainer");
  UniqueFd pidfd(child->pidfd);
  // The server must drop its copies of the helper's ends. While it held a write end, an output
  // relay would never see the end of its stream, and an open child_stdin would keep send from
  // failing once the helper is gone.
  child_stdin.Reset();
  child_stdout.Reset();
  child_status.Reset();
  // A pidfd keeps naming the same process after it exits, so a late kill cannot reach another one
  // that was given the same pid.
  auto kill = [pid = pidfd.get()] { (void)base::proc::SignalPidfd(pid, SIGKILL); };

  RelayResults results;
  auto on_done = ctx.AfterDone([&results] {
    std::lock_guard lock(results.mu);
    results.context_done = true;
    results.cv.notify_all();
  });
  std::thread status_relay([&] {
    base::Error err = CopyToSink(child_status_reader.get(), status);
    // After a refusal nobody reads this stream, yet its read end stays open, so the helper could
    // block on a full pipe for ever. The kill lets the waiter finish.
    if (err) kill();
    results.Report(RelayResults::kStatus, err);
  });
  // The shutdown follows a failed copy too, so the helper gets the end of its stdin either way. An
  // error here is only reported; it does not kill the helper.
  std::thread input_relay([&] {
    base::Error err = CopyFromPipe(input, child_stdin_writer.get());
    ::shutdown(child_stdin_writer.get(), SHUT_WR);
    results.Report(RelayResults::kWritten, err);
  });
  std::thread output_relay([&] {
    base::Error err = CopyToSink(child_stdout_reader.get(), output);
    if (err) kill();
    results.Report(RelayResults::kRead, err);
  });
  std::thread waiter([&] { results.Report(RelayResults::kProcess, WaitHelper(pidfd.get())); });

  bool context_ended;
  {
    std::unique_lock lock(results.mu);
    results.cv.wait(lock, [&] {
      return results.result[RelayResults::kProcess].has_value() || results.context_done;
    });
    // If the exit and the context's end have both arrived by now, the exit decides the branch.
    context_ended = !results.result[RelayResults::kProcess].has_value();
  }
  base::Error outcome;
  if (context_ended) {
    input.Close();
    ::shutdown(child_stdin_writer.get(), SHUT_RDWR);
    // Once the helper is gone nobody holds the write ends of its output pipes, so both relays
    // see their end.
    kill();
    for (auto slot : {RelayResults::kWritten, RelayResults::kRead, RelayResults::kProcess,
                      RelayResults::kStatus}) {
      (void)results.Take(slot);
    }
    outcome = ctx.Err();
  } else {
    // The helper has exited, so the output relays can drain what is left in the pipes and then see
    // their end. The input relay may still be waiting for a writer that never comes, so its result
    // is taken only after the close and the shutdown have released it.
    base::Error read_err = results.Take(RelayResults::kRead);
    base::Error status_err = results.Take(RelayResults::kStatus);
    input.Close();
    ::shutdown(child_stdin_writer.get(), SHUT_RDWR);
    base::Error written_err = results.Take(RelayResults::kWritten);
    base::Error process_err = results.Take(RelayResults::kProcess);
    // A context that ended while the results were collected replaces all of them, the exit code
    // included.
    outcome = ctx.Done() ? ctx.Err() : base::Join({process_err, read_err, written_err, status_err});
  }
  status_relay.join();
  input_relay.join();
  output_relay.join();
  waiter.join();
  return outcome;
}

}  // namespace platform::localtransfer::isolatedio
