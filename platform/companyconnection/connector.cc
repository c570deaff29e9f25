/*
 * Keeps one public origin and one cloudflared tunnel running for a stored company binding, and
 * obtains that binding through a polled pairing when there is none. A restore reads the binding
 * and the secret, and from the pair decides whether to resume a pairing, start the connection or
 * record a failure that may be retried. A completed pairing writes the binding, then the secret,
 * and goes through the same start path as a restore. Longer work runs in counted background tasks
 * that share one state object, stop through contexts derived from lifecycle, and mostly recheck
 * their context or the current origin and tunnel under mu before they change the status.
 */
#include "platform/companyconnection/connector.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/logger.h"

namespace platform::companyconnection {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

constexpr milliseconds restoreRetryInitialWait = 1s;
constexpr milliseconds restoreRetryMaxWait = 30s;
// Does not end the retries. Past this limit a transient failure is shown as FAILED instead of
// STARTING, while the attempts go on.
constexpr std::chrono::minutes restoreRetryLimit{10};
constexpr milliseconds pairingPollInitialDelay = 2s;
constexpr milliseconds pairingPollMaxDelay = 10s;
constexpr milliseconds provisioningPollDelay = 5s;
constexpr std::chrono::minutes provisioningSlowAfter{10};
constexpr milliseconds provisioningSlowPollDelay = 60s;
// Used only for the expiry shown while provisioning; the poll loop does not stop when it passes.
constexpr std::chrono::hours boundPairingLimit{25};
constexpr milliseconds activationCheckInitialWait = 2s;
constexpr milliseconds activationCheckMaxWait = 60s;
constexpr seconds kShutdownLimit{15};
constexpr seconds kOriginStopLimit{5};

const char* kLocal = "LOCAL";
const char* kPending = "COMPANY_PENDING";

// The second look at ctx covers a wait that ran its full time just as the context ended, so that
// the caller still gets false and stops.
bool realWait(const base::Context& ctx, milliseconds d) { return !ctx.WaitFor(d) && !ctx.Done(); }

// The poll delay after delay: by half again up to the cap, in whole nanoseconds.
milliseconds grownPollDelay(milliseconds delay) {
  // Starting from 2000 ms the delays are 3000, 4500 and 6750 ms; the next would be 10125 ms and is
  // cut to 10000 ms.
  auto next = std::chrono::nanoseconds(delay) * 3 / 2;
  return std::min(std::chrono::duration_cast<milliseconds>(next), pairingPollMaxDelay);
}

PairingPrompt promptOf(const PairingStart& p) {
  PairingPrompt prompt;
  prompt.UserCode = p.UserCode;
  prompt.VerificationURL = p.VerificationURL;
  prompt.ExpiresAt = p.ExpiresAt;
  return prompt;
}

}  // namespace

// Tasks hold a shared pointer to this state, so it stays valid until the last of them has
// returned, whatever happens to the Connector that owns it.
struct Connector::State : std::enable_shared_from_this<Connector::State> {
  base::Context lifecycle = base::Context::Background();
  base::CancelFunc end_lifecycle;
  connectorDeps d;

  // Guards the fields from status down to cancelPairing. The lifecycle and the dependencies above
  // are filled in by newConnector before any task exists and are read without the lock.
  mutable std::mutex mu;
  ConnectorStatus status{.mode = kLocal, .connector_state = "NOT_CONFIGURED"};
  // Set together with tunnel in startBound. Code that takes over a connection moves both out, and
  // monitor compares them with its own pair to learn whether it is still responsible for a
  // restart.
  std::shared_ptr<runningOrigin> origin;
  std::shared_ptr<runningTunnel> tunnel;
  // Ends the activation check of the current connection. It does not stop the tunnel, which was
  // started with lifecycle; that is the work of shutdownResources.
  base::CancelFunc cancelConnection;
  // Stays true from the claim in startPairing or resumePending until the pairing finishes, also
  // while complete writes the stores and starts the connection, so no second pairing can begin in
  // between.
  bool pairingInProgress = false;
  bool closed = false;
  bool shutdownBegun = false;
  base::Context shutdownDone = base::Context::Background();
  base::CancelFunc signalShutdownDone;
  base::Error shutdownErr;
  bool startingPairing = false;
  base::CancelFunc cancelPairing;

  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;
  base::Context::Registration watcher;

  base::Time Now() const { return d.now(); }
  bool Wait(const base::Context& ctx, milliseconds dur) const { return d.wait(ctx, dur); }

  // Counts the task before its thread exists, so WaitForTasks cannot see zero while a thread is
  // about to start. A task that starts another raises the count before its own is taken off, which
  // keeps chains of tasks covered too.
  void Go(std::function<void()> fn) {
    {
      std::lock_guard lock(tasks_mu);
      ++tasks;
    }
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      std::lock_guard lock(self->tasks_mu);
      --self->tasks;
      self->tasks_cv.notify_all();
    }).detach();
  }

  void WaitForTasks() {
    std::unique_lock lock(tasks_mu);
    tasks_cv.wait(lock, [&] { return tasks == 0; });
  }

  // Under mu.
  void setStatus(std::string mode, std::string state, std::string hostname) {
    // Replaces the whole status, so the error code, cloud state and pairing prompt are cleared.
    // Callers that want one of these must set it afterwards.
    status = ConnectorStatus{.mode = std::move(mode),
                             .connector_state = std::move(state),
                             .hostname = std::move(hostname)};
  }

  // Records a failed restore and returns whether to try again. A transient failure within the
  // limit shows STARTING without a code; a transient one past it shows FAILED with the code but
  // still returns true; a permanent one shows FAILED and returns false.
  bool restoreFailed(std::string_view code, const base::Error& err, bool transient, bool overdue,
                     const CompanyBinding* binding) {
    std::lock_guard lock(mu);
    // A restore can lose the race against a pairing that has already brought up a connection. Its
    // failure must then neither overwrite RUNNING nor cause another attempt.
    if (closed || status.connector_state == "RUNNING") return false;
    base::log::Info("company connection: restore failed ({}, retry {}): {}", code,
                    transient ? "true" : "false", err.Message());
    const std::string host = binding ? binding->hostname : "";
    const std::string mode = host.empty() ? kLocal : kPending;
    if (transient && !overdue) {
      setStatus(mode, "STARTING", host);
      return true;
    }
    setStatus(mode, "FAILED", host);
    status.last_error_code = code;
    return transient;
  }

  // Returns true when the caller should retry. The binding is read first, because the meaning of
  // the secret depends on it: a stored pairing is resumed with or without a binding, but
  // credentials can be used only with one.
  bool restore(const base::Context& ctx, bool overdue) {
    base::Result<CompanyBinding> binding = d.binding->Load(ctx);
    if (!binding) {
      const base::Error& err = binding.error();
      if (base::Is(err, errCompanyBindingInvalid)) {
        return restoreFailed("CONNECTOR_RECOVERY_FAILED", err, false, overdue, nullptr);
      }
      if (!base::Is(err, kBindingNotFound)) {
        // Failing to read the store says nothing about whether a binding exists, so this is
        // retried and not treated as unconfigured.
        return restoreFailed("CONNECTOR_RECOVERY_FAILED", err, true, overdue, nullptr);
      }
      base::Result<std::string> secret = d.secret->Read(ctx);
      if (!secret) {
        return restoreFailed("CONNECTOR_SECRET_UNAVAILABLE", secret.error(), true, overdue,
                             nullptr);
      }
      if (base::Result<PairingStart> pending = decodePendingPairing(*secret)) {
        resumePending(*pending, nullptr);
        return false;
      }
      // Since complete writes the binding before the credentials, an interrupted pairing does not
      // leave credentials alone. This state is therefore reported as a mismatch and not retried.
      if (decodeConnectorSecret(*secret)) {
        return restoreFailed("CONNECTOR_RECOVERY_FAILED", ErrCompanyBindingMismatch, false, overdue,
                             nullptr);
      }
      if (isIdleConnectorSecret(*secret)) {
        std::lock_guard lock(mu);
        // A pairing that began while the stores were being read keeps its own status and prompt.
        if (!closed && !pairingInProgress) setStatus(kLocal, "NOT_CONFIGURED", "");
        return false;
      }
      return restoreFailed("CONNECTOR_SECRET_UNAVAILABLE", ErrConnectorSecretUnavailable, false,
                           overdue, nullptr);
    }
    {
      std::lock_guard lock(mu);
      if (closed || status.connector_state == "RUNNING") return false;
      // Past the retry limit the status stays FAILED during the attempt instead of switching back
      // to STARTING each time.
      if (!overdue) setStatus(kPending, "STARTING", binding->hostname);
    }
    base::Result<std::string> secret = d.secret->Read(ctx);
    if (!secret) {
      return restoreFailed("CONNECTOR_SECRET_UNAVAILABLE", secret.error(), true, overdue,
                           &*binding);
    }
    // A binding beside a secret that still holds the pairing is what remains when complete stopped
    // between its two writes. Polling the same pairing again lets it fetch the activation and
    // finish.
    if (base::Result<PairingStart> pending = decodePendingPairing(*secret)) {
      resumePending(*pending, &*binding);
      return false;
    }
    base::Result<ConnectorCredentials> credentials = decodeConnectorSecret(*secret);
    if (!credentials) {
      return restoreFailed("CONNECTOR_SECRET_UNAVAILABLE", ErrConnectorSecretUnavailable, false,
                           overdue, &*binding);
    }
    if (base::Error err = startBound(ctx, credentials->tunnel_token,
                                     credentials->installation_credential, *binding)) {
      // Only a failure to prepare cloudflared carries errCloudflaredUnavailable, and that one is
      // not retried. Other start failures are taken as transient.
      return restoreFailed("CONNECTOR_START_FAILED", err, !base::Is(err, errCloudflaredUnavailable),
                           overdue, &*binding);
    }
    return false;
  }

  // Tries again after 1, 2, 4, 8 and 16 s, then every 30 s, as 32 s is over the cap. Leaving out
  // the time of the attempts themselves, the first one past the ten-minute limit comes at 601 s.
  // The loop ends when restore asks for no retry or lifecycle ends.
  void retryRestore() {
    const base::Time deadline = Now() + restoreRetryLimit;
    milliseconds wait = restoreRetryInitialWait;
    for (;;) {
      if (!Wait(lifecycle, wait)) return;
      if (!restore(lifecycle, !(Now() < deadline))) return;
      wait = std::min(2 * wait, restoreRetryMaxWait);
    }
  }

  void resumePending(const PairingStart& pairing, const CompanyBinding* binding) {
    base::Context pairing_ctx = base::Context::Background();
    {
      std::lock_guard lock(mu);
      // Does nothing when a pairing already runs, so startPairing has to give up its own claim
      // before it calls this.
      if (closed || pairingInProgress) return;
      auto [ctx, cancel] = base::WithCancel(lifecycle);
      pairing_ctx = ctx;
      cancelPairing = cancel;
      pairingInProgress = true;
      const std::string host = binding ? binding->hostname : "";
      setStatus(host.empty() ? kLocal : kPending, "NOT_CONFIGURED", host);
      status.pairing = promptOf(pairing);
    }
    // Passing true makes the first poll happen at once, since the pairing may have been approved
    // while nothing was polling.
    Go([self = shared_from_this(), pairing_ctx, pairing] {
      self->waitForPairing(pairing_ctx, true, pairing);
    });
  }

  // Prepares the tunnel before opening the origin, so a missing cloudflared is found before
  // anything is running. Each later failure undoes the steps before it: Discard for the prepared
  // tunnel, stopOrigin for the origin. On success two tasks take over, one watching for an end and
  // one checking activation.
  base::Error startBound(const base::Context& ctx, const std::string& token,
                         const std::string& credential, const CompanyBinding& binding) {
    base::Result<std::shared_ptr<preparedTunnel>> prepared = d.prepareTunnel();
    if (!prepared) {
      base::Error cause = prepared.error();
      return base::WithMessage(
          base::Join({ErrConnectorStartFailed, errCloudflaredUnavailable, cause}),
          "connector start failed: cloudflared unavailable: " + cause.Message());
    }
    base::Result<std::shared_ptr<runningOrigin>> started = d.startOrigin();
    if (!started) {
      (*prepared)->Discard();
      base::Error cause = started.error();
      return base::WithMessage(base::Join({ErrConnectorStartFailed, cause}),
                               "connector start failed: public origin: " + cause.Message());
    }
    std::shared_ptr<runningOrigin> origin_now = *started;
    origin_now->Configure(binding.hostname);
    // Gets lifecycle and not ctx, because ctx may belong to the one call that asked for the
    // restore while the tunnel has to outlast it.
    base::Result<std::shared_ptr<runningTunnel>> running = (*prepared)->Start(lifecycle, token);
    if (!running) {
      stopOrigin(*origin_now);
      base::Error cause = running.error();
      return base::WithMessage(base::Join({ErrConnectorStartFailed, cause}),
                               "connector start failed: cloudflared: " + cause.Message());
    }
    std::shared_ptr<runningTunnel> tunnel_now = *running;
    base::Context connection = base::Context::Background();
    {
      std::unique_lock lock(mu);
      // A shutdown that began during the start saw neither of these two in the shared fields and
      // will not stop them, so they are stopped here. The lock is released first because stopping
      // can take seconds.
      if (closed || lifecycle.Done() || ctx.Done()) {
        lock.unlock();
        stopTunnel(*tunnel_now);
        stopOrigin(*origin_now);
        return base::Wrap(ErrConnectorStartFailed, "stopping");
      }
      auto [cctx, cancel] = base::WithCancel(lifecycle);
      connection = cctx;
      cancelConnection = cancel;
      origin = origin_now;
      tunnel = tunnel_now;
      setStatus(kPending, "RUNNING", binding.hostname);
      origin_now->MarkReady();
    }
    Go([self = shared_from_this(), origin_now, tunnel_now] {
      self->monitor(origin_now, tunnel_now);
    });
    Go([self = shared_from_this(), connection, id = binding.installation_id, credential] {
      self->activateInCloud(connection, id, credential);
    });
    return {};
  }

  static void stopOrigin(runningOrigin& o) {
    // Uses a fresh context so that the origin still gets its time to stop after lifecycle has
    // ended.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kOriginStopLimit);
    (void)o.Shutdown(ctx);
    cancel();
  }

  // Waits until the origin or the tunnel ends, stops the other one, and then restores from the
  // stores. The retry runs in this same task; a successful start brings its own new monitor.
  void monitor(std::shared_ptr<runningOrigin> o, std::shared_ptr<runningTunnel> t) {
    auto [either, raise] = base::WithCancel(base::Context::Background());
    {
      auto r1 = o->Done().AfterDone(raise);
      auto r2 = t->Done().AfterDone(raise);
      either.Wait();
    }
    raise();
    {
      std::lock_guard lock(mu);
      // Shutdown, a disabled installation and a new pairing each set closed or take the pair away
      // before stopping it. Its end is then expected and must not lead to a restart.
      if (closed || origin != o || tunnel != t) return;
      // True only if the origin alone has ended. When both are down by now, the log names
      // cloudflared.
      const bool origin_first = o->Done().Done() && !t->Done().Done();
      base::log::Info("company connection: {}, restarting (CONNECTOR_START_FAILED): {}",
                      origin_first ? "public origin stopped" : "cloudflared exited",
                      t->ExitDetail());
      // Changes single fields instead of calling setStatus, so that the mode, the hostname and a
      // pairing prompt survive the restart.
      status.connector_state = "STARTING";
      status.last_error_code.clear();
      status.cloud_state.clear();
      if (cancelConnection) cancelConnection();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    (void)shutdownResources(ctx, o, t);
    cancel();
    {
      std::lock_guard lock(mu);
      // The lock was free during the stop, so another task may have put a new pair here; only the
      // pair that was stopped is cleared.
      if (origin == o) origin.reset();
      if (tunnel == t) tunnel.reset();
    }
    retryRestore();
  }

  // Asks for the cloud state after waits of 2, 4, 8, 16, 32 and then 60 s until it is ACTIVE. A
  // rejected credential ends the checks but leaves the connection up, a disabled installation
  // stops the connection, and other errors are just tried again.
  void activateInCloud(const base::Context& connection, const std::string& installation_id,
                       const std::string& credential) {
    milliseconds wait = activationCheckInitialWait;
    for (;;) {
      base::Result<std::string> state =
          d.client->CheckActivation(connection, installation_id, credential);
      // The connection may have been replaced during the call. Its answer must then not reach the
      // status of the new one, which is why Done is looked at again under mu before each write.
      if (connection.Done()) return;
      if (!state) {
        if (base::Is(state.error(), ErrInstallationCredentialRejected)) {
          std::lock_guard lock(mu);
          if (connection.Done()) return;
          status.cloud_state.clear();
          status.last_error_code = "INSTALLATION_CREDENTIAL_REJECTED";
          return;
        }
        if (base::Is(state.error(), ErrInstallationDisabled)) {
          stopDisabled(connection);
          return;
        }
      } else {
        std::lock_guard lock(mu);
        if (connection.Done()) return;
        status.cloud_state = *state;
        // Leaving the loop also releases mu, so onCloudActive runs without the lock and may read
        // the connector's status.
        if (*state == "ACTIVE") break;
      }
      if (!Wait(connection, wait)) return;
      wait = std::min(2 * wait, activationCheckMaxWait);
    }
    if (d.onCloudActive) d.onCloudActive(connection);
  }

  void stopDisabled(const base::Context& connection) {
    std::shared_ptr<runningOrigin> o;
    std::shared_ptr<runningTunnel> t;
    {
      std::lock_guard lock(mu);
      if (connection.Done()) return;
      // Taking the pair out before stopping it makes monitor see that it is no longer responsible;
      // otherwise it would restart the connection that is being disabled.
      o = std::move(origin);
      t = std::move(tunnel);
      origin.reset();
      tunnel.reset();
      if (cancelConnection) cancelConnection();
      status.connector_state = "FAILED";
      status.cloud_state.clear();
      status.last_error_code = "INSTALLATION_DISABLED";
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    (void)shutdownResources(ctx, o, t);
    cancel();
  }

  // Stops tunnel and origin at once; the context's end returns at once with its error joined.
  base::Error shutdownResources(const base::Context& ctx, std::shared_ptr<runningOrigin> o,
                                std::shared_ptr<runningTunnel> t) {
    // Held through a shared pointer because a stop task may report after this call has already
    // returned on the end of ctx.
    struct Results {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<base::Error> errors;
      int reported = 0;
    };
    auto results = std::make_shared<Results>();
    int started = 0;
    auto report = [results](base::Error err) {
      std::lock_guard lock(results->mu);
      results->errors.push_back(std::move(err));
      ++results->reported;
      results->cv.notify_all();
    };
    if (t) {
      ++started;
      Go([t, ctx, report] { report(t->Stop(ctx)); });
    }
    if (o) {
      ++started;
      Go([o, ctx, report] { report(o->Shutdown(ctx)); });
    }
    // Takes the lock before notifying, so the end of ctx cannot fall unnoticed between the check
    // of the condition and the sleep.
    auto wake = ctx.AfterDone([results] {
      std::lock_guard lock(results->mu);
      results->cv.notify_all();
    });
    std::unique_lock lock(results->mu);
    // With neither a tunnel nor an origin, started is 0 and this returns at once without an error.
    // With two started and one reported when ctx ends, the result joins that one report with the
    // context's error.
    results->cv.wait(lock, [&] { return results->reported == started || ctx.Done(); });
    std::vector<base::Error> errors = results->errors;
    if (results->reported < started) errors.push_back(ctx.Err());
    return base::Join(std::move(errors));
  }

  base::Result<ConnectorStatus> startPairing(const base::Context& ctx) {
    {
      std::lock_guard lock(mu);
      if (closed) return base::Fail(ErrConnectorStartFailed);
      // STARTING is refused as well, because a restore or restart is then under way and may bring
      // up a connection of its own.
      if (startingPairing || pairingInProgress || status.connector_state == "STARTING") {
        return base::Fail(ErrPairingInProgress);
      }
      // Claimed under the same lock as the check, so of two simultaneous calls only one goes on to
      // the stores.
      pairingInProgress = true;
      startingPairing = true;
    }
    auto fail = [&](const base::Error& err) -> base::Result<ConnectorStatus> {
      std::lock_guard lock(mu);
      pairingInProgress = false;
      startingPairing = false;
      return base::Fail(err);
    };
    base::Result<CompanyBinding> binding = d.binding->Load(ctx);
    if (binding) return fail(ErrPairingInProgress);
    if (!base::Is(binding.error(), kBindingNotFound)) return fail(ErrActivationUnavailable);
    base::Result<std::string> secret = d.secret->Read(ctx);
    if (!secret) return fail(ErrActivationUnavailable);
    if (decodeConnectorSecret(*secret)) return fail(ErrPairingInProgress);
    if (base::Result<PairingStart> pending = decodePendingPairing(*secret)) {
      bool ended_by_service = false;
      {
        std::lock_guard lock(mu);
        // An ended pairing stays in the secret store, so the last error code is what tells it from
        // one that can still be polled. After PAIRING_EXPIRED a new pairing replaces it; with no
        // such code the stored one is resumed.
        const std::string& code = status.last_error_code;
        ended_by_service = code == "PAIRING_EXPIRED" || code == "PAIRING_REJECTED" ||
                           code == "PAIRING_INVALID" || code == "PAIRING_CONSUMED";
        if (!ended_by_service) {
          pairingInProgress = false;
          startingPairing = false;
        }
      }
      if (!ended_by_service) {
        resumePending(*pending, nullptr);
        std::lock_guard lock(mu);
        return status;
      }
    } else if (!isIdleConnectorSecret(*secret)) {
      return fail(ErrActivationUnavailable);
    }

    auto [call_ctx, cancel_call] = base::WithCancel(ctx);
    // Lets the service call end with either the caller's context or the connector's lifecycle,
    // whichever comes first.
    auto stop_with_lifecycle = lifecycle.AfterDone(cancel_call);
    // The pairing is stored and read back before its code is shown, so a code that the user sees
    // belongs to a pairing that can be resumed after a restart. The first step that fails skips
    // the rest.
    base::Result<PairingStart> started = d.client->StartPairing(call_ctx);
    base::Error err;
    if (!started) {
      err = started.error();
    } else if (base::Result<std::string> text = encodePendingPairing(*started); !text) {
      err = text.error();
    } else if (base::Error replaced = d.secret->Replace(ctx, *text)) {
      err = replaced;
    } else if (base::Result<std::string> back = d.secret->Read(ctx); !back || *back != *text) {
      err = ErrConnectorSecretUnavailable;
    }
    cancel_call();

    base::Context pairing_ctx = base::Context::Background();
    ConnectorStatus copy;
    {
      std::lock_guard lock(mu);
      startingPairing = false;
      if (err) {
        pairingInProgress = false;
        status.pairing.reset();
        status.last_error_code = "PAIRING_UNAVAILABLE";
        return base::Fail(ErrActivationUnavailable);
      }
      auto [pctx, cancel] = base::WithCancel(lifecycle);
      pairing_ctx = pctx;
      cancelPairing = cancel;
      status.pairing = promptOf(*started);
      status.last_error_code.clear();
      copy = status;
    }
    Go([self = shared_from_this(), pairing_ctx, pairing = *started] {
      self->waitForPairing(pairing_ctx, false, pairing);
    });
    return copy;
  }

  // Leaving out the time of the calls, a new pairing is polled at 2, 5, 9.5, 16.25 and 26.25 s,
  // then every 10 s. A resumed one is polled at once and next after 3 s. Errors not named below,
  // such as a failed call, only lead to the next poll.
  void waitForPairing(const base::Context& pairing_ctx, bool resumed, const PairingStart& pairing) {
    milliseconds delay = pairingPollInitialDelay;
    std::optional<base::Time> provisioning_since;
    bool delayed = false;
    for (bool first = true;; first = false) {
      if (!(first && resumed) && !Wait(pairing_ctx, delay)) return;
      if (pairing_ctx.Done()) return;
      base::Result<Activation> polled = d.client->PollPairing(pairing_ctx, pairing);
      if (polled) {
        complete(pairing_ctx, *polled);
        return;
      }
      const base::Error& err = polled.error();
      if (base::Is(err, errPairingProvisioning)) {
        const base::Time now = Now();
        if (!provisioning_since) {
          provisioning_since = now;
          showProvisioning(pairing_ctx, now + boundPairingLimit, false);
        } else if (!delayed && now - *provisioning_since >= provisioningSlowAfter) {
          // The flag limits this to one update. It also moves the shown expiry to 25 hours from
          // now, at least ten minutes later than the one set at the start of provisioning.
          delayed = true;
          showProvisioning(pairing_ctx, now + boundPairingLimit, true);
        }
      } else if (base::Is(err, ErrPairingExpired)) {
        return finishPairing(pairing_ctx, "PAIRING_EXPIRED");
      } else if (base::Is(err, ErrPairingConsumed)) {
        return finishPairing(pairing_ctx, "PAIRING_CONSUMED");
      } else if (base::Is(err, ErrPairingRejected)) {
        return finishPairing(pairing_ctx, "PAIRING_REJECTED");
      } else if (base::Is(err, ErrPairingInvalid)) {
        return finishPairing(pairing_ctx, "PAIRING_INVALID");
      }
      if (provisioning_since) {
        // Once provisioning was seen, this schedule stays in force even if a later poll fails in
        // another way: every 5 s for the first ten minutes, then every 60 s.
        delay = Now() - *provisioning_since < provisioningSlowAfter ? provisioningPollDelay
                                                                    : provisioningSlowPollDelay;
      } else {
        delay = grownPollDelay(delay);
      }
    }
  }

  void showProvisioning(const base::Context& pairing_ctx, base::Time expires, bool delayed) {
    std::lock_guard lock(mu);
    if (pairing_ctx.Done() || !status.pairing) return;
    // Built anew so that the user code, which has done its work once provisioning begins, is
    // dropped while the verification URL is kept.
    PairingPrompt prompt;
    prompt.VerificationURL = status.pairing->VerificationURL;
    prompt.ExpiresAt = expires;
    prompt.ApplicationState = "PROVISIONING";
    prompt.ProvisioningDelayed = delayed;
    status.pairing = prompt;
  }

  // Ends a pairing with an error code, unless its context has already ended. The stored pairing is
  // not erased, which is why startPairing looks at the code left here.
  void finishPairing(const base::Context& pairing_ctx, std::string_view code) {
    std::lock_guard lock(mu);
    if (pairing_ctx.Done()) return;
    pairingInProgress = false;
    if (cancelPairing) cancelPairing();
    cancelPairing = nullptr;
    status.pairing.reset();
    status.last_error_code = code;
  }

  // Turns an approved pairing into a running connection: binding, credentials, end of the old
  // connection, start of the new one. The binding goes first, since restore can continue from a
  // binding with a stored pairing but not from credentials alone.
  void complete(const base::Context& pairing_ctx, const Activation& activation) {
    {
      std::lock_guard lock(mu);
      if (pairing_ctx.Done()) return;
      status.pairing.reset();
    }
    if (base::Error err = d.binding->Bind(lifecycle, activation)) {
      return finishPairing(pairing_ctx, base::Is(err, ErrCompanyBindingMismatch)
                                            ? "COMPANY_BINDING_MISMATCH"
                                            : "CONNECTOR_START_FAILED");
    }
    base::Result<std::string> text =
        encodeConnectorSecret(activation.TunnelToken, activation.InstallationCredential);
    bool stored = false;
    // The credentials take the place of the stored pairing. Reading them back catches a store that
    // reported success but returns something else.
    if (text && !d.secret->Replace(lifecycle, *text)) {
      base::Result<std::string> back = d.secret->Read(lifecycle);
      stored = back && *back == *text;
    }
    if (!stored) return finishPairing(pairing_ctx, "CONNECTOR_SECRET_UNAVAILABLE");

    std::shared_ptr<runningOrigin> old_origin;
    std::shared_ptr<runningTunnel> old_tunnel;
    {
      std::lock_guard lock(mu);
      if (closed) {
        endPairing();
        return;
      }
      // Emptying the fields tells the old connection's monitor not to restart it. The old pair is
      // then stopped, for at most 15 s, before the new start.
      old_origin = std::move(origin);
      old_tunnel = std::move(tunnel);
      origin.reset();
      tunnel.reset();
      if (cancelConnection) cancelConnection();
      setStatus(kPending, "STARTING", activation.Hostname);
    }
    if (old_origin || old_tunnel) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
      (void)shutdownResources(ctx, old_origin, old_tunnel);
      cancel();
    }
    CompanyBinding bound{.installation_id = activation.InstallationID,
                         .organization_id = activation.OrganizationID,
                         .organization_name = activation.OrganizationName,
                         .hostname = activation.Hostname,
                         .stage = "COMPANY_PENDING",
                         .tax_id = std::nullopt};
    if (base::Error err = startBound(lifecycle, activation.TunnelToken,
                                     activation.InstallationCredential, bound)) {
      base::log::Info("company connection: start after pairing failed (CONNECTOR_START_FAILED): {}",
                      err.Message());
      std::lock_guard lock(mu);
      setStatus(kPending, "FAILED", activation.Hostname);
      // Must follow setStatus, which clears the code. This lock ends with the block, so mu can be
      // taken again just below.
      status.last_error_code = "CONNECTOR_START_FAILED";
    }
    std::lock_guard lock(mu);
    endPairing();
  }

  // Under mu.
  void endPairing() {
    pairingInProgress = false;
    if (cancelPairing) cancelPairing();
    cancelPairing = nullptr;
  }

  // The first call does the stopping and publishes its result; a later one waits for that result
  // or for the end of its own context. Setting closed first keeps a start in progress from being
  // published and monitor from restarting.
  base::Error shutdown(const base::Context& ctx) {
    std::shared_ptr<runningOrigin> o;
    std::shared_ptr<runningTunnel> t;
    {
      std::unique_lock lock(mu);
      closed = true;
      if (shutdownBegun) {
        base::Context done = shutdownDone;
        lock.unlock();
        auto [either, raise] = base::WithCancel(base::Context::Background());
        {
          auto r1 = done.AfterDone(raise);
          auto r2 = ctx.AfterDone(raise);
          either.Wait();
        }
        raise();
        if (done.Done()) {
          std::lock_guard again(mu);
          return shutdownErr;
        }
        return ctx.Err();
      }
      shutdownBegun = true;
      auto [done, signal] = base::WithCancel(base::Context::Background());
      shutdownDone = done;
      signalShutdownDone = signal;
      // Copied and not moved, so the fields still name the pair during the stop. They are cleared
      // afterwards only if they are unchanged.
      o = origin;
      t = tunnel;
      if (cancelConnection) cancelConnection();
    }
    base::Error err = shutdownResources(ctx, o, t);
    std::lock_guard lock(mu);
    if (origin == o) origin.reset();
    if (tunnel == t) tunnel.reset();
    // Written under mu before the signal, so a waiting call that wakes and takes the lock finds
    // the final error.
    shutdownErr = err;
    signalShutdownDone();
    return err;
  }
};

Connector::~Connector() {
  if (!state_) return;
  // The order matters. Dropping the watcher avoids one more shutdown task, ending lifecycle wakes
  // the polling and retry waits, and the shutdown ends the origin and tunnel that monitor waits
  // on, as it does not watch lifecycle. Only then can the wait for the tasks finish.
  state_->watcher = {};
  state_->end_lifecycle();
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    (void)state_->shutdown(ctx);
    cancel();
  }
  state_->WaitForTasks();
}

void Connector::Restore(const base::Context& ctx) {
  // ctx covers the first attempt only. Retries run under the connector's lifecycle and go on after
  // the caller's context has ended.
  if (state_->restore(ctx, false)) state_->Go([s = state_] { s->retryRestore(); });
}

base::Result<ConnectorStatus> Connector::StartPairing(const base::Context& ctx) {
  return state_->startPairing(ctx);
}

base::Error Connector::Shutdown(const base::Context& ctx) { return state_->shutdown(ctx); }

ConnectorStatus Connector::Status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

base::Result<std::shared_ptr<Connector>> newConnector(const base::Context& lifecycle,
                                                      connectorDeps deps) {
  // Only the secret store is checked. The client, the binding store and the two start functions
  // are called later without a check, so the caller has to supply them.
  if (!deps.secret) return base::Fail(kConnectorSecretStoreRequired);
  if (!deps.now) deps.now = base::timeutil::SystemClock();
  if (!deps.wait) deps.wait = realWait;
  std::shared_ptr<Connector> connector(new Connector());
  auto state = std::make_shared<Connector::State>();
  // A derived context lets the destructor end this connector's tasks without ending the caller's
  // lifecycle.
  auto [ctx, cancel] = base::WithCancel(lifecycle);
  state->lifecycle = ctx;
  state->end_lifecycle = cancel;
  state->d = std::move(deps);
  connector->state_ = state;
  // The watcher must not block the canceller, so the shutdown runs in a task of its own.
  std::weak_ptr<Connector::State> weak = state;
  // Holds the state weakly, because the state owns this registration and a shared pointer would
  // keep it alive through itself. It is attached to the caller's lifecycle, so the destructor's
  // own cancel does not set it off.
  state->watcher = lifecycle.AfterDone([weak] {
    if (auto s = weak.lock()) {
      s->Go([s] {
        auto [c, cancel_shutdown] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
        (void)s->shutdown(c);
        cancel_shutdown();
      });
    }
  });
  return connector;
}

base::Result<std::shared_ptr<Connector>> NewConnectorWithPublicOriginRouter(
    const base::Context& ctx, std::shared_ptr<bindingStore> bindings,
    std::string_view activation_endpoint, std::string cloudflared_path,
    std::function<void(const base::Context&)> on_cloud_active,
    std::shared_ptr<PublicOriginRouter> router, std::shared_ptr<ConnectorSecretStore> secrets) {
  base::Result<std::unique_ptr<HTTPPairingClient>> client =
      NewHTTPPairingClient(activation_endpoint);
  if (!client) return base::Fail(client.error());
  if (!secrets) return base::Fail(kConnectorSecretStoreRequired);
  connectorDeps deps{
      .client = std::shared_ptr<pairingClient>(std::move(*client)),
      .binding = std::move(bindings),
      .prepareTunnel = [path = std::move(cloudflared_path)] { return prepareCloudflared(path); },
      .startOrigin = newPublicOriginStarter(std::move(router)),
      .secret = std::move(secrets),
      .onCloudActive = std::move(on_cloud_active),
  };
  return newConnector(ctx, std::move(deps));
}

}  // namespace platform::companyconnection
