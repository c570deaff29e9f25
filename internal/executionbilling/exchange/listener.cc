/*
 * Runs the TCP listener that takes product transfers from paired peers, and keeps its setting in
 * the one row of execution_exchange_listener. A switch or a restore goes through
 * changeProductListener, which saves "off", stops the old listener and lets startLocked open a new
 * one, save "on" and spawn an accept loop and a network watcher. A connection is checked against
 * the saved row again in handle before its data reaches the receiver. mu_ guards the running
 * listener and its status, root_mu_ the network functions and attachment root; root_mu_ may be
 * taken under mu_, not the other way round. RestoreProductListener must have supplied the
 * application context before a start can succeed.
 */
#include "internal/executionbilling/exchange/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/pg/row.h"
#include "base/timeutil/clock.h"
#include "internal/executionbilling/exchange/internal.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "platform/localtransfer/isolatedio/isolatedio.h"
#include "platform/localtransfer/mdns/mdns.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "platform/localtransfer/verification/verification.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "platform/standin/standin.h"

namespace executionbilling::exchange {

using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
using platform::companyconnection::CompanyBinding;
namespace authority = platform::localtransfer::authority;
namespace direct = platform::localtransfer::direct;
namespace pairing = platform::localtransfer::pairing;
namespace stream = platform::localtransfer::stream;

// The running TCP listener; its accept loop owns the socket.
struct productListener::Running : AcceptSocket {
  // The bound "host:port". A restart compares it with the saved endpoint to see that the row still
  // describes this listener.
  std::string address;
  // Replaced in startLocked by a child of the application's context before the tasks are spawned,
  // so they read it without a lock.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // Connections being handled now; accept takes a slot before it spawns the task, and the task
  // gives it back at its end.
  std::atomic<int> slots{0};
};

// Leaves fd set, because the accept loop still has to close it through Release. After Release fd
// is -1 and the call does nothing.
void AcceptSocket::Close() {
  std::lock_guard lock(mu);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The close and the -1 happen under one lock, so Close sees either the open socket or none, not a
// number the system has given to another file. startLocked calls this too when a start fails
// before there is a loop to do it.
void AcceptSocket::Release() {
  std::lock_guard lock(mu);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void AcceptUntilClosed(AcceptSocket& s, const std::function<void(int)>& serve) {
  while (true) {
    int fd;
    {
      // The number is copied under the lock but accept4 runs without it; holding mu through the
      // blocking call would keep Close from ever waking the loop.
      std::lock_guard lock(s.mu);
      fd = s.fd;
    }
    if (fd < 0) break;
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // An interrupted call or a peer that gave up before being accepted says nothing about the
      // listening socket, so the loop goes on. Other errors end it, including the one accept4
      // gives after a shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    serve(conn);
  }
  s.Release();
}

namespace {

// "host:port" split, or nothing.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view endpoint) {
  // The last colon divides host from port: "host:4000" gives "host" and "4000". Text without a
  // colon, with an empty side, or with a port that is not all digits gives nothing.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size()) {
    return std::nullopt;
  }
  for (char c : endpoint.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::pair{std::string(endpoint.substr(0, colon)), std::string(endpoint.substr(colon + 1))};
}

}  // namespace

// The reason is left out when empty, while the interfaces are written even as an empty array. An
// empty status is shown as "STOPPED".
Value ToJson(const ProductListenerState& s) {
  Value interfaces = Value::Array();
  for (const ProductInterface& i : s.interfaces) {
    interfaces.Push(Value::Object()
                        .Set("name", Value::String(i.name))
                        .Set("address", Value::String(i.address)));
  }
  Value v = Value::Object()
                .Set("enabled", Value::Bool(s.enabled))
                .Set("endpoint", Value::String(s.endpoint))
                .Set("status", Value::String(s.status.empty() ? "STOPPED" : s.status));
  if (!s.reason.empty()) v.Set("reason", Value::String(s.reason));
  v.Set("interfaces", std::move(interfaces));
  return v;
}

ListenerNetwork SystemListenerNetwork() {
  return {.interfaces = pairing::SystemInterfaces,
          .listen = [](const base::Context& ctx,
                       const std::string& preferred) { return pairing::ListenLAN(ctx, preferred); },
          .run = {}};
}

// Until SetReceiver is called, a received transfer is refused with an error, and the lookup of
// accepted transfers answers with an empty record.
productListener::productListener(std::shared_ptr<Store> store,
                                 std::shared_ptr<productPairing> pairing)
    : store_(std::move(store)), pairing_(std::move(pairing)), network_(SystemListenerNetwork()) {
  receive_ = [](const base::Context&, std::string_view, std::string_view, std::string_view,
                const stream::Received&, const base::uuid::Uuid&) -> base::Result<std::string> {
    return base::Fail(platform::standin::kNotImplemented);
  };
  accepted_ = [](const base::Context&, const stream::Received&) -> base::Result<direct::Accepted> {
    return direct::Accepted{};
  };
}

// The registration is taken out under mu_ but dropped after it, and before the wait, since its
// callback spawns into tasks_. The wait needs mu_ free because accept locks it at its end, and it
// must come before the members go because the tasks use this object.
productListener::~productListener() {
  std::optional<base::Context::Registration> registration;
  {
    std::lock_guard lock(mu_);
    registration = std::move(stop_context_);
    // Moving out of an optional leaves it engaged with a moved-from value, so it is reset
    // explicitly.
    stop_context_.reset();
    stopLocked();
  }
  registration.reset();
  tasks_.Wait();
}

// A running listener keeps its socket; the new listen function counts from the next start. The
// interface list is read afresh on each use, so the network watcher sees the change at its next
// tick.
void productListener::SetNetwork(ListenerNetwork network) {
  std::lock_guard lock(root_mu_);
  network_ = std::move(network);
}

// A watcher reads the interval once when it begins, so one already running keeps its old pace.
void productListener::SetWatchInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  watch_interval_ = interval;
}

void productListener::SetWrappedObserver(std::function<void()> observer) {
  std::lock_guard lock(mu_);
  wrapped_observer_ = std::move(observer);
}

// Both are swapped under one lock and handle copies them under the same lock, so a connection sees
// a matching pair. Connections that have already copied them go on with the old ones.
void productListener::SetReceiver(ListenerReceiver receive, direct::Lookup accepted) {
  std::lock_guard lock(mu_);
  receive_ = std::move(receive);
  accepted_ = std::move(accepted);
}

void productListener::spawn(std::function<void()> task) { tasks_.Spawn(std::move(task)); }

// Fills in a run that simply calls the step when none was set, so callers can use it without a
// test.
ListenerNetwork productListener::Network() {
  std::lock_guard lock(root_mu_);
  ListenerNetwork n = network_;
  if (!n.run) n.run = [](const std::function<void()>& step) { step(); };
  return n;
}

std::optional<base::Context> productListener::App() {
  std::lock_guard lock(mu_);
  return app_;
}

// Returns an error when transfers are blocked, so "if (transferAllowed())" reads as "if not
// allowed". An empty root, as before RestoreProductListener has run, also refuses.
base::Error productListener::transferAllowed() {
  std::string root;
  {
    std::lock_guard lock(root_mu_);
    root = attachment_root_;
  }
  if (root.empty()) return ErrForbidden;
  const base::Context ctx = base::Context::Background();
  return platform::machinetransfer::markers::ExchangeBlocked(ctx, root) ? ErrForbidden
                                                                        : base::Error();
}

// Both paths must be absolute, and the helper must itself be a regular file: its kind is read
// without following links, so a symbolic link to a good helper is refused. The state directory is
// not looked up here.
base::Result<std::pair<std::string, std::string>> productListener::productIOPaths() {
  const DeviceSettings d = store_->devices().deviceSettings();
  const std::string& helper = d.transfer_io_path;
  const std::string& state = d.transfer_io_state_dir;
  if (helper.empty() || state.empty() || helper.front() != '/' || state.front() != '/') {
    return base::Fail(ledger::ErrProductIsolation);
  }
  base::Result<base::fsutil::FileKind> kind = base::fsutil::LstatKind(helper);
  if (!kind || *kind != base::fsutil::FileKind::kRegular) {
    return base::Fail(ledger::ErrProductIsolation);
  }
  return std::pair{helper, state};
}

base::Result<std::vector<ProductInterface>> productListener::productInterfaces() {
  // The function is copied and then called without root_mu_, so a slow interface query does not
  // hold up the others who need that lock.
  decltype(network_.interfaces) list;
  {
    std::lock_guard lock(root_mu_);
    list = network_.interfaces;
  }
  base::Result<std::vector<pairing::InterfaceAddress>> all = list();
  if (!all) return base::Fail(all.error());
  std::vector<ProductInterface> out;
  for (const pairing::InterfaceAddress& a : *all) {
    if (!a.up || a.loopback || a.ipv4.empty() ||
        !platform::localtransfer::mdns::PrivateIPv4(a.ipv4))
      continue;
    out.push_back({a.name, a.ipv4});
  }
  return out;
}

// No row is no error: it gives a default listenerConfig. Null columns become empty strings or
// false, so a missing actor shows up as an empty Actor.
base::Result<listenerConfig> productListener::saved(const base::Context& ctx) {
  base::Result<base::pg::Rows> rows =
      store_->pool().Query(ctx,
                           "SELECT installation_id, endpoint, enabled, updated_by::text FROM "
                           "execution_exchange_listener WHERE singleton");
  if (!rows) return base::Fail(rows.error());
  listenerConfig c;
  if (rows->empty()) return c;
  const base::pg::Row& r = (*rows)[0];
  c.Installation = r.Get<std::string>(0).value_or("");
  c.Endpoint = r.Get<std::string>(1).value_or("");
  c.Enabled = r.Get<bool>(2).value_or(false);
  c.Actor = r.Get<std::string>(3).value_or("");
  return c;
}

// The caller holds mu_. Enabled and endpoint come from the saved row, status and reason from
// memory, so they can differ: after a failed start the answer is enabled false, the previous
// endpoint and "UNAVAILABLE".
base::Result<ProductListenerState> productListener::stateLocked(const base::Context& ctx) {
  base::Result<listenerConfig> row = saved(ctx);
  if (!row) return base::Fail(row.error());
  base::Result<std::vector<ProductInterface>> interfaces = productInterfaces();
  if (!interfaces) return base::Fail(interfaces.error());
  return ProductListenerState{row->Enabled, row->Endpoint, status_.empty() ? "STOPPED" : status_,
                              reason_, std::move(*interfaces)};
}

// Saves the switch in a transaction that first locks the administrator and the binding, so neither
// can change before the commit. An early return leaves the row as it was, since the transaction
// rolls back when it is destroyed uncommitted. The binding must be ACTIVE just for switching on.
base::Error productListener::persist(const base::Context& ctx, const std::string& endpoint,
                                     bool enabled, const base::uuid::Uuid& actor,
                                     const CompanyBinding& b) {
  // The share locks hold while the caller is checked again on the pool beside them.
  base::Result<std::unique_ptr<SideTransaction>> tx = SideTransaction::Begin(ctx, store_->pool());
  if (!tx) return tx.error();
  if (base::Error err = (*tx)->Run(
          [&](base::pg::Tx& t) { return LockAdminAndBinding(ctx, t, actor, b, false, enabled); })) {
    return err;
  }
  // Switching off stays possible for an administrator whose binding check would now fail.
  if (enabled && store_->devices().checkDeviceBinding(ctx, actor, b)) return ErrForbidden;
  if (base::Error err = (*tx)->Run([&](base::pg::Tx& t) -> base::Error {
        base::Result<std::int64_t> n = t.Exec(
            ctx,
            "INSERT INTO execution_exchange_listener(singleton,installation_id,endpoint,enabled,"
            "updated_by,updated_at) VALUES(true,$1,$2,$3,$4,$5) ON CONFLICT(singleton) DO UPDATE "
            "SET installation_id=EXCLUDED.installation_id,endpoint=EXCLUDED.endpoint,enabled="
            "EXCLUDED.enabled,updated_by=EXCLUDED.updated_by,updated_at=EXCLUDED.updated_at",
            b.installation_id, endpoint, enabled, base::pg::Param::Uuid(actor.ToString()),
            base::pg::Param::Timestamptz(store_->Now().UnixMicros()));
        return n ? base::Error() : n.error();
      })) {
    return err;
  }
  return (*tx)->Commit(ctx);
}

// Switches the row off without the administrator check of persist, for cases where that
// administrator may have lost the right. The installation and actor in the condition protect a row
// that someone else has saved since; matching no row still counts as success.
base::Error productListener::disableSaved(const base::Context& ctx, const listenerConfig& row) {
  if (!base::uuid::Parse(row.Actor)) return {};
  base::Result<std::int64_t> n = store_->pool().Exec(
      ctx,
      "UPDATE execution_exchange_listener SET enabled=false,updated_at=$3 WHERE singleton AND "
      "installation_id=$1 AND updated_by=$2",
      row.Installation, base::pg::Param::Uuid(row.Actor),
      base::pg::Param::Timestamptz(store_->Now().UnixMicros()));
  return n ? base::Error() : n.error();
}

// The caller holds mu_, and pairing_->mu is taken inside it, so code holding pairing_->mu must not
// wait for mu_. It does not wait for the tasks, which keep the Running alive through their own
// pointers; that lets a restart call it from the watcher's task. It clears the reason, so
// unavailableLocked has to come after it.
void productListener::stopLocked() {
  if (pairing_ != nullptr) {
    std::lock_guard lock(pairing_->mu);
    pairing_->closeLocked();
  }
  if (listener_ != nullptr) {
    if (listener_->cancel) listener_->cancel();
    listener_->Close();
  }
  listener_.reset();
  status_ = "STOPPED";
  reason_.clear();
}

void productListener::unavailableLocked(std::string reason) {
  status_ = "UNAVAILABLE";
  reason_ = std::move(reason);
}

// The actor's binding is checked again after the state was read, because the wait for mu_ and the
// queries take time; if the right was lost meanwhile, the state is withheld.
base::Result<ProductListenerState> productListener::ProductListener(const base::Context& ctx,
                                                                    const base::uuid::Uuid& actor) {
  base::Result<CompanyBinding> b = store_->devices().deviceBinding(ctx, actor);
  if (!b) return base::Fail(b.error());
  base::Result<ProductListenerState> st;
  {
    std::lock_guard lock(mu_);
    st = stateLocked(ctx);
  }
  if (base::Result<CompanyBinding> again = store_->devices().deviceBinding(ctx, actor); !again) {
    return base::Fail(again.error());
  }
  return st;
}

base::Result<ProductListenerState> productListener::ChangeProductListener(
    const base::Context& ctx, bool enabled, const base::uuid::Uuid& actor) {
  return changeProductListener(ctx, enabled, std::nullopt, actor);
}

// Switching on is also a restart: the old listener is stopped and a new one started. With restart
// set, the change holds just for the listener the watcher saw, and ErrConflict tells it that
// someone else was faster.
base::Result<ProductListenerState> productListener::changeProductListener(
    const base::Context& ctx, bool enabled, const std::optional<Restart>& restart,
    const base::uuid::Uuid& actor) {
  base::Result<CompanyBinding> b = store_->devices().deviceBinding(ctx, actor);
  if (!b) return base::Fail(b.error());
  std::lock_guard lock(mu_);
  if (restart && (listener_ != restart->listener || restart->watch.Done())) {
    return base::Fail(ErrConflict);
  }
  base::Result<listenerConfig> row = saved(ctx);
  if (!row) return base::Fail(row.error());
  // The endpoint stays in the row while the listener is off, so the next start can ask for the
  // same host again.
  const std::string previous = row->Endpoint;
  // Tested before anything is saved or stopped, so a refused start leaves a running listener as it
  // was.
  if (enabled && b->stage != "ACTIVE") return base::Fail(ErrInvalid);
  // Other processes' switches are refused at once; this process's wait for mu_.
  base::Result<std::unique_ptr<SideTransaction>> side = SideTransaction::Begin(ctx, store_->pool());
  if (!side) return base::Fail(side.error());
  // The lock lasts as long as side, which covers the whole switch including startLocked. side is
  // not committed: it wrote nothing, and the rollback at return frees the lock.
  base::Result<bool> locked =
      TryXactLock(ctx, **side, "SELECT pg_try_advisory_xact_lock(88510,1)", "");
  if (!locked) return base::Fail(locked.error());
  if (!*locked) return base::Fail(ErrConflict);
  if (restart) {
    // The first read came before the advisory lock, so another process may have switched the
    // listener off or moved it in between. Read under the lock, the row settles whether this
    // restart still applies.
    base::Result<listenerConfig> again = saved(ctx);
    if (!again) return base::Fail(again.error());
    if (!again->Enabled || again->Endpoint != restart->listener->address) {
      return base::Fail(ErrConflict);
    }
  }
  // "Off" is saved before the stop: if saving fails, the old listener runs on untouched, and once
  // it succeeds, current refuses connections that the old socket still takes.
  if (base::Error err = persist(ctx, previous, false, actor, *b)) return base::Fail(err);
  stopLocked();
  if (!enabled) return stateLocked(ctx);
  return startLocked(ctx, *b, previous, actor);
}

base::Result<ProductListenerState> productListener::startLocked(const base::Context& ctx,
                                                                const CompanyBinding& b,
                                                                const std::string& previous,
                                                                const base::uuid::Uuid& actor) {
  // A failed precondition is returned as a normal state with status "UNAVAILABLE", not as an
  // error. The saved row stays off, as changeProductListener left it.
  auto unavailable = [&](std::string reason) {
    unavailableLocked(std::move(reason));
    return stateLocked(ctx);
  };
  if (!app_ || app_->Done()) return unavailable("SERVICE_UNAVAILABLE");
  if (transferAllowed()) return unavailable("TRANSFER_UNAVAILABLE");
  base::Result<std::pair<std::string, std::string>> paths = productIOPaths();
  if (!paths) return unavailable("ISOLATION_UNAVAILABLE");

  // work ends with the request or with the application, whichever is first, so the remote calls
  // below cannot outlast either. CancelOnExit ends it on all returns.
  auto [work, cancel_work] = base::WithCancel(ctx);
  base::Context::Registration app_end = app_->AfterDone(cancel_work);
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel_work};

  const DeviceSettings d = store_->devices().deviceSettings();
  base::Result<CompanyDeviceState> device = store_->devices().companyDevice(work, false, actor, b);
  if (!device || device->status != "ACTIVE") return unavailable("DEVICE_NOT_ACTIVE");
  const std::string root = deviceRoot(d.device_dir, b.installation_id);
  if (!base::fsutil::LstatKind(base::fsutil::JoinPath({root, kDeviceKeysFile}))) {
    return unavailable("DEVICE_NOT_ACTIVE");
  }
  base::Result<exchangeDeviceKeys> keys = loadExchangeDeviceKeys(root);
  if (!keys) return unavailable("DEVICE_NOT_ACTIVE");
  base::Result<authority::Key> own =
      CheckRegisteredKey(work, *d.authority, b, *keys, store_->Now(), false);
  if (!own) return unavailable("AUTHORIZATION_UNAVAILABLE");
  base::Result<direct::Client> client =
      direct::Client::New(d.authority, own->identity, keys->noise);
  // Closed before the outcome is looked at, so the keys are not left open when the client could
  // not be made.
  keys->close();
  if (!client) return unavailable("DEVICE_NOT_ACTIVE");
  client->SetClock([store = store_] { return store->Now(); });

  std::string preferred;
  // Just the host is asked for again, not the port: "host:4000" asks for "host". On a first start
  // the endpoint is empty and there is no preference.
  if (auto hp = SplitHostPort(previous)) preferred = hp->first;
  decltype(network_.listen) listen;
  {
    std::lock_guard root_lock(root_mu_);
    listen = network_.listen;
  }
  base::Result<pairing::LANListener> lan = listen(work, preferred);
  if (!lan) return unavailable("ADDRESS_UNAVAILABLE");
  // From here the socket belongs to run, but no accept loop exists yet to close it, so the failing
  // returns below call Release themselves.
  auto run = std::make_shared<Running>();
  run->fd = lan->fd;
  run->address = lan->address;
  if (d.authority->RegisterDirectEndpoint(work, lan->address)) {
    run->Release();
    return unavailable("AUTHORIZATION_UNAVAILABLE");
  }
  // Asked a second time because a transfer marker may have appeared while the device, key and
  // address calls were under way.
  if (transferAllowed()) {
    run->Release();
    return unavailable("TRANSFER_UNAVAILABLE");
  }
  // Saved after the socket is open and registered, and before the accept loop starts: current
  // demands an enabled row with exactly this endpoint and would refuse connections handled
  // earlier.
  if (base::Error err = persist(ctx, lan->address, true, actor, b)) {
    run->Release();
    return base::Fail(err);
  }
  // A child of the application's context, not of the request's, since the listener has to outlive
  // the request that started it.
  auto [listen_ctx, cancel_listen] = base::WithCancel(*app_);
  run->ctx = listen_ctx;
  run->cancel = cancel_listen;
  listener_ = run;
  status_ = "LISTENING";
  reason_.clear();
  const std::string organization = OrganizationText(b);
  spawn([this, run, client = std::move(*client), endpoint = lan->address,
         installation = b.installation_id, organization, actor]() mutable {
    accept(run, std::move(client), endpoint, installation, organization, actor);
  });
  spawn([this, run, endpoint = lan->address, actor] { watchProductNetwork(run, endpoint, actor); });
  return stateLocked(ctx);
}

// Takes up the saved setting when the application starts. The context and the attachment directory
// are stored first, even if the row is off, because a later switch needs both. The first block
// ends before changeProductListener is called, as that takes mu_ itself.
void productListener::RestoreProductListener(const base::Context& app,
                                             std::string_view attachment_dir) {
  listenerConfig row;
  {
    // Declared before the lock, so an earlier registration is destroyed after mu_ has been
    // released.
    std::optional<base::Context::Registration> earlier;
    std::lock_guard lock(mu_);
    earlier = std::move(stop_context_);
    stop_context_.reset();
    app_ = app;
    {
      std::lock_guard root_lock(root_mu_);
      attachment_root_ = std::string(attachment_dir);
    }
    // The end of the application only starts the stop: the function must not block.
    stop_context_ = app.AfterDone([this] {
      spawn([this] {
        std::lock_guard stop_lock(mu_);
        stopLocked();
      });
    });
    base::Result<listenerConfig> got = saved(app);
    if (!got) {
      unavailableLocked("CONFIG_UNAVAILABLE");
      return;
    }
    row = *got;
    if (!row.Enabled) return;
    // The row is left enabled here, so a later restore tries again once the block is gone.
    if (transferAllowed()) {
      unavailableLocked("TRANSFER_UNAVAILABLE");
      return;
    }
  }
  auto give_up = [&] {
    const base::Error off = disableSaved(app, row);
    std::lock_guard lock(mu_);
    stopLocked();
    unavailableLocked(off ? "CONFIG_UNAVAILABLE" : "AUTHORIZATION_UNAVAILABLE");
  };
  base::Result<base::uuid::Uuid> actor = base::uuid::Parse(row.Actor);
  base::Result<CompanyBinding> b = actor ? store_->devices().deviceBinding(app, *actor)
                                         : base::Result<CompanyBinding>(base::Fail(ErrForbidden));
  // A row saved under another installation is not taken over, even when its administrator still
  // has a valid binding.
  if (!b || b->installation_id != row.Installation) {
    give_up();
    return;
  }
  // Just errors lead to give_up. A start that ended as "UNAVAILABLE" comes back as a value and
  // keeps its more exact reason.
  if (!changeProductListener(app, true, std::nullopt, *actor)) give_up();
}

void productListener::accept(std::shared_ptr<Running> run, direct::Client client,
                             std::string endpoint, std::string installation,
                             std::string organization, base::uuid::Uuid actor) {
  {
    // The end of the context shuts the socket down and so wakes the blocked accept. The
    // registration is dropped with this block, before mu_ is taken.
    base::Context::Registration closing = run->ctx.AfterDone([run] { run->Close(); });
    AcceptUntilClosed(*run, [&](int conn) {
      // fetch_add gives the count before this connection: with a limit of 4, the fifth would see
      // 4, return its slot and be closed at once.
      if (run->slots.fetch_add(1) >= kListenerConnections) {
        run->slots.fetch_sub(1);
        ::close(conn);
        return;
      }
      spawn([this, run, conn, client, endpoint, installation, organization, actor] {
        handle(run, conn, client, endpoint, installation, organization, actor);
        run->slots.fetch_sub(1);
      });
    });
  }
  std::lock_guard lock(mu_);
  // After a stop or restart, listener_ is empty or another Running, and this late end must not
  // disturb its status.
  if (listener_ == run) {
    stopLocked();
    if (!run->ctx.Done()) unavailableLocked("LISTENER_UNAVAILABLE");
  }
}

// One query asks whether the row is still on for this endpoint and actor, the binding ACTIVE for
// the same installation and organisation, and the actor an active administrator. A change made by
// another process thus takes effect without the socket being closed.
base::Error productListener::current(const base::Context& ctx, const std::string& endpoint,
                                     const std::string& installation,
                                     const std::string& organization,
                                     const base::uuid::Uuid& actor) {
  if (base::Error err = transferAllowed()) return err;
  base::Result<base::pg::Row> row = store_->pool().QueryRow(
      ctx,
      "SELECT EXISTS(SELECT 1 FROM execution_exchange_listener c JOIN company_binding b ON "
      "b.singleton JOIN local_users u ON u.id=c.updated_by WHERE c.singleton AND c.enabled AND "
      "c.installation_id=$1 AND c.endpoint=$2 AND c.updated_by=$4 AND "
      "b.installation_id::text=c.installation_id AND b.organization_id=$3 AND b.stage='ACTIVE' "
      "AND u.is_active AND u.local_role='ADMIN' AND NOT u.is_system_administrator)",
      installation, endpoint, base::pg::Param::Uuid(organization),
      base::pg::Param::Uuid(actor.ToString()));
  if (!row) return row.error();
  return row->Get<bool>(0).value_or(false) ? base::Error() : ErrForbidden;
}

void productListener::handle(std::shared_ptr<Running> run, int fd, const direct::Client& client,
                             const std::string& endpoint, const std::string& installation,
                             const std::string& organization, const base::uuid::Uuid& actor) {
  // Every failure closes the connection without an answer.
  base::fsutil::UniqueFd owned(fd);
  const base::Context& ctx = run->ctx;
  // Under a transfer marker, or without a usable helper, nothing is started at all.
  if (transferAllowed()) return;
  base::Result<std::pair<std::string, std::string>> paths = productIOPaths();
  if (!paths) return;
  ListenerReceiver receive;
  direct::Lookup accepted;
  std::function<void()> wrapped_observer;
  {
    std::lock_guard lock(mu_);
    receive = receive_;
    accepted = accepted_;
    wrapped_observer = wrapped_observer_;
  }
  // The helper's confined start is the longest step and needs nothing from the checks, so the
  // saved row and the pins are read beside it. The helper only relays bytes: the peer hears
  // nothing before both checks have passed, and a refused connection is closed as before. The
  // launch stays on this thread, whose end the helper's parent-death signal is tied to.
  std::future<std::optional<direct::Client>> checking = std::async(std::launch::async, [&] {
    // Left empty for a refusal, whether by the saved row, the reading of the pins or the building
    // of the pinned client.
    std::optional<direct::Client> pinned;
    if (current(ctx, endpoint, installation, organization, actor)) return pinned;
    base::Result<std::vector<authority::Key>> pins =
        store_->devices().confirmedTuvoPins(ctx, actor, installation);
    if (!pins) return pinned;
    if (base::Result<direct::Client> c = client.WithPeerPins(*pins)) pinned = std::move(*c);
    return pinned;
  });
  // The helper judges its deadline by the machine's clock, so the confinement uses it too.
  const base::Clock io_clock = base::timeutil::SystemClock();
  base::Result<std::unique_ptr<platform::localtransfer::isolatedio::Conn>> wrapped =
      platform::localtransfer::isolatedio::Wrap(
          ctx, owned.Release(),
          {.Helper = paths->first,
           .StateDir = paths->second,
           .ExpiresAt = io_clock() + platform::localtransfer::isolatedio::kMaxLifetime,
           .MaxBytes = kListenerMaxBytes,
           .Now = io_clock});
  // Waits for the checks before either result is judged, because that task refers to locals of
  // this function.
  std::optional<direct::Client> pinned = checking.get();
  if (!pinned || !wrapped) return;
  if (wrapped_observer) wrapped_observer();
  auto commit = [&](const base::Context& c,
                    const stream::Received& received) -> base::Result<std::string> {
    // Asked again at the end of the transfer, because the listener may have been switched off or
    // the actor deactivated while the data was coming in.
    if (base::Error err = current(c, endpoint, installation, organization, actor)) {
      return base::Fail(err);
    }
    base::Result<platform::localtransfer::verification::Envelope> envelope =
        platform::localtransfer::receipt::DecodeDocument(received.Transfer.Payload);
    if (!envelope) return base::Fail(ErrInvalid);
    base::Result<platform::localtransfer::verification::Header> header =
        platform::localtransfer::verification::DecodeHeader(envelope->Header);
    if (!header) return base::Fail(ErrInvalid);
    // The type is read from the transfer's own header; anything but these two is refused before
    // the receiver is called.
    if (header->PayloadType != "DAILY_JOURNAL" && header->PayloadType != "FIELD_REPORTS") {
      return base::Fail(ErrForbidden);
    }
    return receive(c, installation, endpoint, header->PayloadType, received, actor);
  };
  (void)pinned->ReceiveStored(ctx, direct::IsolatedConnection(std::move(*wrapped)), accepted,
                              commit);
}

void productListener::watchProductNetwork(std::shared_ptr<Running> run, std::string endpoint,
                                          base::uuid::Uuid actor) {
  std::chrono::milliseconds interval;
  {
    std::lock_guard lock(mu_);
    interval = watch_interval_;
  }
  // The wait comes first, so the first look at the network is one interval after the start; the
  // loop ends as soon as the context does.
  while (!run->ctx.WaitFor(interval)) {
    refreshProductNetwork(run, endpoint, actor);
  }
}

void productListener::refreshProductNetwork(const std::shared_ptr<Running>& run,
                                            const std::string& endpoint,
                                            const base::uuid::Uuid& actor) {
  if (run->ctx.Done()) return;
  const auto hp = SplitHostPort(endpoint);
  if (!hp) return;
  base::Result<std::vector<ProductInterface>> interfaces = productInterfaces();
  if (!interfaces) return;  // skip the tick
  for (const ProductInterface& i : *interfaces) {
    // The bound host is still on a usable interface, so there is nothing to do. The port plays no
    // part.
    if (i.address == hp->first) return;
  }
  base::Context app = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (listener_ != run || run->address != endpoint || !app_ || app_->Done()) return;
    // The restart runs under the application's context, because it stops run and so cancels
    // run->ctx halfway through.
    app = *app_;
  }
  auto [ctx, cancel] = base::WithTimeout(app, kNetworkRestartLimit);
  base::Result<ProductListenerState> res =
      changeProductListener(ctx, true, Restart{run, run->ctx}, actor);
  // A conflict means someone else changed the listener, and their result stands. A finished
  // run->ctx means the old listener has already been stopped. What remains is a failure before the
  // stop, where the old listener still holds an address the machine no longer has.
  if (!res && !base::Is(res.error(), ErrConflict) && !run->ctx.Done()) {
    std::lock_guard lock(mu_);
    // mu_ was free after the failed restart, so it is checked again that run is still the current
    // listener before its row is switched off.
    if (listener_ == run) {
      if (base::Result<listenerConfig> row = saved(ctx)) (void)disableSaved(ctx, *row);
      stopLocked();
      unavailableLocked("AUTHORIZATION_UNAVAILABLE");
    }
  }
  cancel();
}

}  // namespace executionbilling::exchange
