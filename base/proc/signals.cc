/*
 * Turns blocked signals into a context cancellation by way of a watcher thread. Start blocks the
 * signals, opens a signalfd for them and an eventfd for shutdown, derives the context and only
 * then starts Watch, which sleeps in poll on both descriptors. The destructor writes to the
 * eventfd, joins the thread and closes the descriptors after that, so Watch does not poll a closed
 * one.
 */
#include "base/proc/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base::proc {

static_assert(sizeof(sigset_t) <= sizeof(unsigned long long[16]));

Result<std::unique_ptr<SignalContext>> SignalContext::Start(const Context& parent,
                                                            std::initializer_list<int> signals) {
  std::unique_ptr<SignalContext> sc(new SignalContext());
  sigset_t* set = reinterpret_cast<sigset_t*>(sc->mask_);
  sigemptyset(set);
  for (int s : signals) sigaddset(set, s);
  // Without the block a signal would take its default action instead of waiting for signalfd. The
  // error is the return value, not errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, set, nullptr); rc != 0) {
    return Fail(std::string("block signals: ") + std::strerror(rc));
  }
  sc->signal_fd_ = signalfd(-1, set, SFD_CLOEXEC);
  sc->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (sc->signal_fd_ < 0 || sc->wake_fd_ < 0) {
    return Fail(std::string("watch signals: ") + std::strerror(errno));
  }
  auto [ctx, cancel] = WithCancel(parent);
  sc->ctx_ = ctx;
  sc->cancel_ = cancel;
  // The raw pointer stays good when sc moves to the caller, because the object itself stays where
  // it is on the heap.
  sc->watcher_ = std::thread([raw = sc.get()] { raw->Watch(); });
  return sc;
}

void SignalContext::Watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Shutdown is tested first, so it wins over a signal that arrives at the same moment.
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      int expected = 0;
      // The exchange succeeds only from 0: SIGTERM followed by SIGINT leaves SIGTERM recorded.
      received_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
      cancel_();
    }
  }
}

SignalContext::~SignalContext() {
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    watcher_.join();
  }
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  // Empty when Start failed before it derived the context.
  if (cancel_) cancel_();
  pthread_sigmask(SIG_UNBLOCK, reinterpret_cast<sigset_t*>(mask_), nullptr);
}

}  // namespace base::proc
