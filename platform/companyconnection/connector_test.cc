/*
 * Tests the connector from the check of its settings up to its HTTP handler. The first two tests
 * call the public entry points, and the later ones build a Rig, which wires a Connector to
 * in-memory fakes and a clock moved by hand. A test scripts the fakes, calls Restore, StartPairing
 * or the handler, and then grants waits with FakeWaiter::Allow. Once the granted waits are used
 * up, background work blocks at its next wait, so wait lists and call counts can be compared
 * exactly. Results that come from other threads are polled for with Eventually.
 */
#include "platform/companyconnection/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/httptest.h"
#include "base/uuid/uuid.h"
#include "platform/auth/acting_user.h"
#include "platform/product/identity_testing.h"

namespace platform::companyconnection {
namespace {

// Both functions get the same endpoint and must accept or refuse it together. The match is exact:
// a trailing slash, a leading space or a missing path is enough to be refused, while an empty
// endpoint stands for the default.
TEST(VelmarisBaseURL, OnlyTheDefaultEndpointInThisBuild) {
  const std::string default_endpoint =
      std::string(kDefaultConnectorOrigin) + std::string(kActivationPath);
  struct Case {
    std::string endpoint;
    bool ok;
  };
  const Case kCases[] = {
      {"", true},
      {default_endpoint, true},
      {default_endpoint + "/", false},
      {std::string(kDefaultConnectorOrigin), false},
      {"https://evil.example/api/connector/activate", false},
      {" " + default_endpoint, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    base::Result<std::string> base_url = VelmarisBaseURL(c.endpoint);
    base::Result<std::string> origin = VelmarisConnectorOrigin(c.endpoint);
    ASSERT_EQ(base_url.has_value(), c.ok);
    ASSERT_EQ(origin.has_value(), c.ok);
    if (c.ok) {
      // The results are two fixed constants, the same whether the endpoint was left empty or
      // spelled out.
      EXPECT_EQ(*base_url, kWebsiteOrigin);
      EXPECT_EQ(*origin, kDefaultConnectorOrigin);
    } else {
      EXPECT_EQ(base_url.error().Message(), "invalid activation endpoint");
    }
  }
}

// Each refused call has one fault only: the bad endpoint comes with a good store, and the absent
// store comes with a good endpoint. The error therefore shows which check refused it.
TEST(NewConnectorWithPublicOriginRouter, RefusesBadSettingsElseStartsLocal) {
  product::ConfigureTestIdentity();
  const base::Context ctx = base::Context::Background();
  auto secrets = std::make_shared<MemorySecretStore>(R"({"state":"idle"})");

  auto bad_endpoint =
      NewConnectorWithPublicOriginRouter(ctx, nullptr, "https://x/", "", {}, nullptr, secrets);
  ASSERT_FALSE(bad_endpoint);
  EXPECT_TRUE(base::Is(bad_endpoint.error(), kInvalidActivationEndpoint));

  auto no_secrets = NewConnectorWithPublicOriginRouter(ctx, nullptr, "", "", {}, nullptr, nullptr);
  ASSERT_FALSE(no_secrets);
  EXPECT_EQ(no_secrets.error().Message(), "connector secret store is required");

  auto connector = NewConnectorWithPublicOriginRouter(ctx, nullptr, "", "", {}, nullptr, secrets);
  ASSERT_TRUE(connector) << connector.error().Message();
  const ConnectorStatus status = (*connector)->Status();
  EXPECT_EQ(status.mode, "LOCAL");
  EXPECT_EQ(status.connector_state, "NOT_CONFIGURED");
  EXPECT_EQ(status.cloud_state, "");

  // Both return at once: nothing was started that would need stopping.
  auto [deadline, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  // A base::Error tests true when it holds an error, so EXPECT_FALSE is the check for success,
  // here and at the later Shutdown calls.
  EXPECT_FALSE((*connector)->Shutdown(deadline));
  EXPECT_FALSE((*connector)->Shutdown(deadline));
  cancel();
}

}  // namespace
}  // namespace platform::companyconnection

// The state machine against fakes of everything it drives, a stepping clock and a waiter that
// never sleeps: each wait is recorded and moves the clock on; past its budget a wait blocks
// until its context ends.
namespace platform::companyconnection {
namespace {

using namespace std::chrono_literals;

// CredentialsSecret stores this credential and the scripted approvals hand it over. The resumed
// pairing test compares it again after it has gone through the secret store.
const std::string kCred = "vmic" + std::string(43, 'C');
const std::string kHost = "acme.velmaris.com";

// Tests the condition before the time limit, so one that already holds returns without sleeping.
// The condition may run many times and should only read. The limit is in real time and has nothing
// to do with the rig's clock.
bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Gentle on a two-core machine running the sanitizer build; the bound is only a backstop.
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// After Allow(1), a wait of 1 s is recorded and moves the clock by 1 s, and a following wait of 2
// s blocks until the next Allow. The connector reads its time from the rig's clock, so the tests
// rely on an Advance made through this member showing there too.
struct FakeWaiter {
  explicit FakeWaiter(base::timeutil::SteppingClock c) : clock(c) {}
  base::timeutil::SteppingClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int budget = 0;
  std::vector<std::chrono::milliseconds> waits;

  bool Wait(const base::Context& ctx, std::chrono::milliseconds d) {
    // Registered before the lock is taken and released after it, so that a cancel running the
    // callback never waits on a lock this thread holds.
    auto wake = ctx.AfterDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return budget > 0 || ctx.Done(); });
    // Cancellation wins even when budget is left. A cancelled wait spends nothing, is not recorded
    // and leaves the clock where it was.
    if (ctx.Done()) return false;
    --budget;
    waits.push_back(d);
    clock.Advance(d);
    return true;
  }
  // The budget is shared by all threads that wait, so everyone is woken and whoever takes the lock
  // first spends it.
  void Allow(int n) {
    std::lock_guard lock(mu);
    budget += n;
    cv.notify_all();
  }
  // Returns a copy taken under the lock, so a test can compare it while the connector goes on
  // waiting.
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
};

// Polls and checks are scripts: each call takes one answer from the front, and an empty script
// falls back to the standing answer. start is not used up, so every StartPairing gets the same
// result until the test changes it.
struct FakeClient final : pairingClient {
  std::mutex mu;
  base::Result<PairingStart> start = base::Fail(ErrActivationUnavailable);
  std::deque<base::Result<Activation>> polls;    // empty: pending
  std::deque<base::Result<std::string>> checks;  // empty: AWAITING_CONNECTION
  int starts = 0, poll_calls = 0, check_calls = 0;
  std::function<void()> on_start;

  base::Result<PairingStart> StartPairing(const base::Context&) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      ++starts;
      hook = on_start;
    }
    // The hook runs with mu released. One test makes it spin while the test thread locks mu to
    // read starts, which would never succeed if the lock were held here.
    if (hook) hook();
    std::lock_guard lock(mu);
    return start;
  }
  base::Result<Activation> PollPairing(const base::Context&, const PairingStart&) override {
    std::lock_guard lock(mu);
    ++poll_calls;
    if (polls.empty()) return base::Fail(errPairingPending);
    auto r = polls.front();
    polls.pop_front();
    return r;
  }
  base::Result<std::string> CheckActivation(const base::Context&, std::string_view,
                                            std::string_view) override {
    std::lock_guard lock(mu);
    ++check_calls;
    if (checks.empty()) return std::string("AWAITING_CONNECTION");
    auto r = checks.front();
    checks.pop_front();
    return r;
  }
};

// Stands in for the stored company. A successful Bind replaces what Load returns, so the connector
// finds the new company afterwards. With bind_error set the attempt is still counted, but loaded
// stays as it was.
struct FakeBindings final : bindingStore {
  std::mutex mu;
  base::Result<CompanyBinding> loaded = base::Fail(kBindingNotFound);
  base::Error bind_error;
  int binds = 0;
  base::Result<CompanyBinding> Load(const base::Context&) override {
    std::lock_guard lock(mu);
    return loaded;
  }
  base::Error Bind(const base::Context&, const Activation& a) override {
    std::lock_guard lock(mu);
    ++binds;
    if (bind_error) return bind_error;
    loaded = CompanyBinding{.installation_id = a.InstallationID,
                            .organization_id = a.OrganizationID,
                            .organization_name = a.OrganizationName,
                            .hostname = a.Hostname,
                            .stage = "COMPANY_PENDING",
                            .tax_id = std::nullopt};
    return {};
  }
};

// A context together with the function that ends it. std::tie assigns to members that already
// exist, which is why ctx first gets a background context from its initializer.
struct Signal {
  Signal() { std::tie(ctx, raise) = base::WithCancel(base::Context::Background()); }
  base::Context ctx = base::Context::Background();
  base::CancelFunc raise;
};

// Records what the connector tells the origin. Shutdown raises done, so a test can see that an
// origin was stopped by looking at done.ctx.
struct FakeOrigin final : runningOrigin {
  std::mutex mu;
  std::string host;
  bool ready = false;
  Signal done;
  void Configure(std::string_view h) override {
    std::lock_guard lock(mu);
    host = h;
  }
  void MarkReady() override {
    std::lock_guard lock(mu);
    ready = true;
  }
  base::Context Done() const override { return done.ctx; }
  base::Error Shutdown(const base::Context&) override {
    done.raise();
    return {};
  }
};

// done can be raised from two sides: Stop raises it when the connector ends the tunnel, and a test
// raises it directly to play a process that exits by itself.
struct FakeTunnel final : runningTunnel {
  Signal done;
  std::string token;
  base::Context Done() const override { return done.ctx; }
  base::Error Stop(const base::Context&) override {
    done.raise();
    return {};
  }
  std::string ExitDetail() const override { return "exited: exit status 1"; }
};

// Shared by the rig and the hooks it hands to the connector. The lists grow by one with each
// successful start, so index 1 is the first restart. An index not reached yet gives nullptr, which
// lets Eventually poll for a start or a test assert that there was none.
struct Resources {
  std::mutex mu;
  base::Error prepare_error, origin_error, start_error;
  std::vector<std::shared_ptr<FakeOrigin>> origins;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  std::shared_ptr<FakeTunnel> Tunnel(size_t i) {
    std::lock_guard lock(mu);
    return i < tunnels.size() ? tunnels[i] : nullptr;
  }
  std::shared_ptr<FakeOrigin> Origin(size_t i) {
    std::lock_guard lock(mu);
    return i < origins.size() ? origins[i] : nullptr;
  }
};

// The hook that makes this object has released r->mu before Start is called, so Start can take the
// lock again. The token is kept on the fake tunnel to show which credentials a start used.
struct Prepared final : preparedTunnel {
  std::shared_ptr<Resources> r;
  base::Result<std::shared_ptr<runningTunnel>> Start(const base::Context&,
                                                     const std::string& token) override {
    std::lock_guard lock(r->mu);
    if (r->start_error) return base::Fail(r->start_error);
    auto t = std::make_shared<FakeTunnel>();
    t->token = token;
    r->tunnels.push_back(t);
    return std::shared_ptr<runningTunnel>(t);
  }
  void Discard() override {}
};

// Encodes the state of an installation that has already been paired. The literal token is the one
// a test later expects to find on the started tunnel.
std::string CredentialsSecret() { return *encodeConnectorSecret("tunnel-token", kCred); }

CompanyBinding Bound(std::string host = kHost) {
  return CompanyBinding{.installation_id = "6f1c2e3a-1b2c-4d5e-8f90-0123456789ab",
                        .organization_id = "7f1c2e3a-1b2c-4d5e-8f90-0123456789ab",
                        .organization_name = "Acme",
                        .hostname = std::move(host),
                        .stage = "COMPANY_PENDING",
                        .tax_id = std::nullopt};
}

// Declaration order matters: waiter is built from clock, so clock has to come first. The defaults
// describe a fresh installation with no binding, an idle secret and a pairing service that is
// unavailable.
struct Rig {
  base::timeutil::SteppingClock clock{base::Time::FromUnixMicros(1'767'225'600'000'000)};
  FakeWaiter waiter{clock};
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<FakeBindings> bindings = std::make_shared<FakeBindings>();
  std::shared_ptr<MemorySecretStore> secret =
      std::make_shared<MemorySecretStore>(std::string(kIdleConnectorSecret));
  std::shared_ptr<Resources> res = std::make_shared<Resources>();
  std::atomic<int> cloud_active{0};
  std::shared_ptr<Connector> connector;

  // The resource hooks share ownership of res, but the wait and cloud hooks keep this rig's
  // address, so the rig must stay in place while the connector lives. The fakes are read at call
  // time, so answers set after Make count as well. The returned reference lets a test chain its
  // first call.
  std::shared_ptr<Connector>& Make() {
    connectorDeps d{
        .client = client,
        .binding = bindings,
        .prepareTunnel = [r = res]() -> base::Result<std::shared_ptr<preparedTunnel>> {
          std::lock_guard lock(r->mu);
          if (r->prepare_error) return base::Fail(r->prepare_error);
          auto p = std::make_shared<Prepared>();
          p->r = r;
          return std::shared_ptr<preparedTunnel>(p);
        },
        .startOrigin = [r = res]() -> base::Result<std::shared_ptr<runningOrigin>> {
          std::lock_guard lock(r->mu);
          if (r->origin_error) return base::Fail(r->origin_error);
          auto o = std::make_shared<FakeOrigin>();
          r->origins.push_back(o);
          return std::shared_ptr<runningOrigin>(o);
        },
        .secret = secret,
        .onCloudActive = [this](const base::Context&) { ++cloud_active; },
        .now = clock.AsClock(),
        .wait = [this](const base::Context& c,
                       std::chrono::milliseconds dur) { return waiter.Wait(c, dur); },
    };
    connector = *newConnector(base::Context::Background(), std::move(d));
    return connector;
  }
  // Lets go of the connector before waiter and cloud_active, which its hooks reach through this
  // rig, are destroyed.
  ~Rig() { connector.reset(); }
};

// The rows fall into three groups: a state to report as it is, a failure that is final at once,
// and a failure that is retried. Mode and hostname follow the binding, not the outcome: once a
// binding is loaded they read COMPANY_PENDING and its host, even when the start fails.
TEST(Connector, RestoreTable) {
  const base::Error down = base::Sentinel("connection refused");
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string mode, state, hostname, code;
    bool retries;
  };
  const Case kCases[] = {
      {"idle, no binding", [](Rig&) {}, "LOCAL", "NOT_CONFIGURED", "", "", false},
      {"binding, idle secret (development restart)", [](Rig& r) { r.bindings->loaded = Bound(); },
       "COMPANY_PENDING", "FAILED", kHost, "CONNECTOR_SECRET_UNAVAILABLE", false},
      {"invalid binding (a trailing space in the name)",
       [](Rig& r) { r.bindings->loaded = base::Fail(errCompanyBindingInvalid); }, "LOCAL", "FAILED",
       "", "CONNECTOR_RECOVERY_FAILED", false},
      {"binding unreadable", [&](Rig& r) { r.bindings->loaded = base::Fail(down); }, "LOCAL",
       "STARTING", "", "", true},
      {"credentials without a binding",
       [](Rig& r) { (void)r.secret->Replace(base::Context::Background(), CredentialsSecret()); },
       "LOCAL", "FAILED", "", "CONNECTOR_RECOVERY_FAILED", false},
      {"cloudflared not found on the search path",
       [&](Rig& r) {
         r.bindings->loaded = Bound();
         (void)r.secret->Replace(base::Context::Background(), CredentialsSecret());
         // A failure to prepare the tunnel is final: the state is FAILED at once and no retry is
         // expected. The origin failure in the next row differs in just this.
         r.res->prepare_error = down;
       },
       "COMPANY_PENDING", "FAILED", kHost, "CONNECTOR_START_FAILED", false},
      {"public origin port taken",
       [&](Rig& r) {
         r.bindings->loaded = Bound();
         (void)r.secret->Replace(base::Context::Background(), CredentialsSecret());
         // A port can become free again, so this failure keeps the state at STARTING with no error
         // code and is retried.
         r.res->origin_error = down;
       },
       "COMPANY_PENDING", "STARTING", kHost, "", true},
      {"bound with credentials",
       [](Rig& r) {
         r.bindings->loaded = Bound();
         (void)r.secret->Replace(base::Context::Background(), CredentialsSecret());
       },
       "COMPANY_PENDING", "RUNNING", kHost, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    rig.Make()->Restore(base::Context::Background());
    // Read without Eventually: the first attempt has to be finished by the time Restore returns.
    const ConnectorStatus s = rig.connector->Status();
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.connector_state, c.state);
    EXPECT_EQ(s.hostname, c.hostname);
    EXPECT_EQ(s.last_error_code, c.code);
    // A retry shows as a first wait of one second.
    if (c.retries) {
      // With a single wait granted the next retry blocks, so the list stays at one entry and the
      // comparison with 1 cannot be overtaken.
      rig.waiter.Allow(1);
      EXPECT_TRUE(Eventually([&] { return rig.waiter.Waits().size() == 1; }));
      EXPECT_EQ(rig.waiter.Waits()[0], 1s);
    } else {
      EXPECT_TRUE(rig.waiter.Waits().empty());
    }
  }
}

// The retry delay doubles from one second and is capped at 30 s, so 16 s is followed by 30 s and
// not 32 s. The ten minutes are measured on the fake clock, so the test takes no such time.
TEST(Connector, TransientFailuresShowFailedAfterTenMinutesAndGoOnRetrying) {
  Rig rig;
  rig.bindings->loaded = Bound();
  (void)rig.secret->Replace(base::Context::Background(), CredentialsSecret());
  rig.res->origin_error = base::Sentinel("address in use");
  rig.Make()->Restore(base::Context::Background());
  rig.waiter.Allow(10);
  ASSERT_TRUE(Eventually([&] { return rig.waiter.Waits().size() == 10; }));
  // 1+2+4+8+16+30+30+30+30 s = 151 s: still before the deadline, so STARTING.
  ASSERT_TRUE(Eventually([&] { return rig.connector->Status().connector_state == "STARTING"; }));
  const std::vector<std::chrono::milliseconds> want = {1s,  2s,  4s,  8s,  16s,
                                                       30s, 30s, 30s, 30s, 30s};
  EXPECT_EQ(rig.waiter.Waits(), want);
  // The waits so far add up to about three minutes. This step carries the clock past the
  // ten-minute mark, and the one wait granted next leads to an attempt that fails beyond it.
  rig.clock.Advance(10min);
  rig.waiter.Allow(1);
  ASSERT_TRUE(Eventually([&] { return rig.connector->Status().connector_state == "FAILED"; }));
  EXPECT_EQ(rig.connector->Status().last_error_code, "CONNECTOR_START_FAILED");
  // A twelfth wait can only come from another retry, which shows that FAILED is a report here and
  // not the end of the attempts.
  rig.waiter.Allow(1);
  EXPECT_TRUE(Eventually([&] { return rig.waiter.Waits().size() == 12; }));
}

// The script puts a failed check between two good answers. That failure must neither end the
// checks nor stop the connection, and onCloudActive must run only when ACTIVE arrives.
TEST(Connector, RunningConnectionChecksActivationUntilActive) {
  Rig rig;
  rig.bindings->loaded = Bound();
  (void)rig.secret->Replace(base::Context::Background(), CredentialsSecret());
  rig.client->checks = {std::string("AWAITING_CONNECTION"), base::Fail(base::Sentinel("x")),
                        std::string("ACTIVE")};
  rig.Make()->Restore(base::Context::Background());
  auto origin = rig.res->Origin(0);
  auto tunnel = rig.res->Tunnel(0);
  ASSERT_TRUE(origin && tunnel);
  EXPECT_EQ(origin->host, kHost);
  EXPECT_TRUE(origin->ready);
  EXPECT_EQ(tunnel->token, "tunnel-token");
  // No wait has been granted yet, so this answer must come from a check made before the first
  // wait.
  ASSERT_TRUE(
      Eventually([&] { return rig.connector->Status().cloud_state == "AWAITING_CONNECTION"; }));
  EXPECT_EQ(rig.cloud_active, 0);
  rig.waiter.Allow(5);
  ASSERT_TRUE(Eventually([&] { return rig.cloud_active == 1; }));
  EXPECT_EQ(rig.connector->Status().cloud_state, "ACTIVE");
  EXPECT_EQ(rig.connector->Status().mode, "COMPANY_PENDING");  // never says ACTIVE
  // Three checks need two waits, 2 s and then 4 s. Five were granted, so the three left over show
  // that checking ended with ACTIVE.
  const std::vector<std::chrono::milliseconds> want = {2s, 4s};
  EXPECT_EQ(rig.waiter.Waits(), want);
  EXPECT_EQ(rig.client->check_calls, 3);
}

// ACTIVE is the first check's answer, which ends the checks before they wait at all. The first
// recorded wait therefore belongs to the restart.
TEST(Connector, CloudflaredExitRestartsAfterOneSecond) {
  Rig rig;
  rig.bindings->loaded = Bound();
  (void)rig.secret->Replace(base::Context::Background(), CredentialsSecret());
  rig.client->checks = {std::string("ACTIVE")};
  rig.Make()->Restore(base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return rig.cloud_active == 1; }));
  rig.res->Tunnel(0)->done.raise();
  // The budget is still zero, so the connector is held in the wait before its restart and STARTING
  // can be observed reliably.
  ASSERT_TRUE(Eventually([&] { return rig.connector->Status().connector_state == "STARTING"; }));
  // The origin is stopped along with the tunnel that exited, and the restart brings up a new pair.
  EXPECT_TRUE(Eventually([&] { return rig.res->Origin(0)->done.ctx.Done(); }));
  rig.waiter.Allow(1);
  ASSERT_TRUE(Eventually([&] { return rig.res->Tunnel(1) != nullptr; }));
  EXPECT_EQ(rig.waiter.Waits()[0], 1s);
  EXPECT_TRUE(Eventually([&] { return rig.connector->Status().connector_state == "RUNNING"; }));
}

// Both answers end the checks but differ in what happens to the connection. A rejected credential
// leaves the tunnel running and only reports the code, while a disabled installation takes down
// tunnel and origin.
TEST(Connector, ActivationAnswersThatEndTheChecks) {
  struct Case {
    std::string name;
    base::Error answer;
    std::string state, code;
    bool stopped;
  };
  const Case kCases[] = {
      {"credential rejected", ErrInstallationCredentialRejected, "RUNNING",
       "INSTALLATION_CREDENTIAL_REJECTED", false},
      {"installation disabled", ErrInstallationDisabled, "FAILED", "INSTALLATION_DISABLED", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.bindings->loaded = Bound();
    (void)rig.secret->Replace(base::Context::Background(), CredentialsSecret());
    rig.client->checks = {base::Fail(c.answer)};
    rig.Make()->Restore(base::Context::Background());
    ASSERT_TRUE(Eventually([&] { return rig.connector->Status().last_error_code == c.code; }));
    EXPECT_EQ(rig.connector->Status().connector_state, c.state);
    EXPECT_EQ(rig.connector->Status().cloud_state, "");
    if (c.stopped) {
      EXPECT_TRUE(Eventually([&] { return rig.res->Tunnel(0)->done.ctx.Done(); }));
      EXPECT_TRUE(Eventually([&] { return rig.res->Origin(0)->done.ctx.Done(); }));
    } else {
      EXPECT_FALSE(rig.res->Tunnel(0)->done.ctx.Done());
    }
    // Nothing restarts a disabled connection.
    rig.waiter.Allow(3);
    EXPECT_EQ(rig.res->Tunnel(1), nullptr);
    EXPECT_EQ(rig.cloud_active, 0);
  }
}

// Expires 600 s after the rig clock's starting time, which the handler test sees as ten minutes
// past midnight.
PairingStart APairing() {
  return PairingStart{.ID = "p-1",
                      .DeviceSecret = "vmds" + std::string(43, 'D'),
                      .UserCode = "ABCD-EFGH",
                      .VerificationURL = "https://www.velmaris.com/connect",
                      .ExpiresAt = base::Time::FromUnixMicros(1'767'226'200'000'000)};
}

// Every block builds its own rig, since a refusal depends on the state the connector is in and one
// case would spoil the next.
TEST(Connector, PairingStartRefusals) {
  {
    SCOPED_TRACE("binding present");
    Rig rig;
    rig.bindings->loaded = Bound();
    // Restore has not run, so the binding must be noticed by the pairing start itself.
    auto r = rig.Make()->StartPairing(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrPairingInProgress));
  }
  {
    SCOPED_TRACE("while STARTING");
    Rig rig;
    // An unreadable binding is retried, which keeps the connector in STARTING. With the budget at
    // zero it cannot leave that state before the pairing start is tried.
    rig.bindings->loaded = base::Fail(base::Sentinel("db down"));
    rig.Make()->Restore(base::Context::Background());
    ASSERT_EQ(rig.connector->Status().connector_state, "STARTING");
    auto r = rig.connector->StartPairing(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrPairingInProgress));
  }
  {
    SCOPED_TRACE("service down");
    Rig rig;
    // Needs no setup, because the fake client's standing answer is ErrActivationUnavailable.
    auto r = rig.Make()->StartPairing(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrActivationUnavailable));
    EXPECT_EQ(rig.connector->Status().last_error_code, "PAIRING_UNAVAILABLE");
    // A start that fails must leave nothing for a later Restore to resume.
    EXPECT_EQ(*rig.secret->Read(base::Context::Background()), kIdleConnectorSecret);
  }
  {
    SCOPED_TRACE("after shutdown");
    Rig rig;
    rig.Make();
    EXPECT_FALSE(rig.connector->Shutdown(base::Context::Background()));
    auto r = rig.connector->StartPairing(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConnectorStartFailed));
  }
}

// The first start is held inside the client call while the second is made. This shows that the
// connector claims the pairing before it asks the service, and not after the answer.
TEST(Connector, TwoPairingStartsAtOnceOneWins) {
  Rig rig;
  rig.client->start = APairing();
  std::atomic<bool> release{false};
  rig.client->on_start = [&] {
    while (!release) std::this_thread::yield();
  };
  rig.Make();
  base::Result<ConnectorStatus> first = base::Fail(base::Error("unset"));
  std::thread t([&] { first = rig.connector->StartPairing(base::Context::Background()); });
  // Without this the second call could get in first and become the winner.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(rig.client->mu);
    return rig.client->starts == 1;
  }));
  // Runs on the test thread while the first start is still held, so it has to be refused at once.
  // If it waited for the first one, release would never be set and the test would hang.
  auto second = rig.connector->StartPairing(base::Context::Background());
  release = true;
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrPairingInProgress));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->pairing);
  EXPECT_EQ(first->pairing->UserCode, "ABCD-EFGH");
  EXPECT_EQ(first->mode, "LOCAL");
  // The pending pairing is what a restart resumes.
  EXPECT_TRUE(decodePendingPairing(*rig.secret->Read(base::Context::Background())));
}

// Each of these answers ends the pairing for good: the prompt disappears, the code is reported and
// the polls stop. The pending answer before it shows that an ordinary poll does not end anything.
TEST(Connector, PairingEndedByTheService) {
  struct Case {
    base::Error answer;
    std::string code;
  };
  const Case kCases[] = {{ErrPairingExpired, "PAIRING_EXPIRED"},
                         {ErrPairingConsumed, "PAIRING_CONSUMED"},
                         {ErrPairingRejected, "PAIRING_REJECTED"},
                         {ErrPairingInvalid, "PAIRING_INVALID"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    rig.client->start = APairing();
    rig.client->polls = {base::Fail(errPairingPending), base::Fail(c.answer)};
    ASSERT_TRUE(rig.Make()->StartPairing(base::Context::Background()));
    rig.waiter.Allow(2);
    ASSERT_TRUE(Eventually([&] { return rig.connector->Status().last_error_code == c.code; }));
    EXPECT_FALSE(rig.connector->Status().pairing);
    // A new pairing waits 2 s before its first poll, since nobody can have approved it yet, and 3
    // s before the second.
    const std::vector<std::chrono::milliseconds> want = {2s, 3s};
    EXPECT_EQ(rig.waiter.Waits(), want);
    // A new pairing may start, and replaces the stored one.
    auto again = rig.connector->StartPairing(base::Context::Background());
    ASSERT_TRUE(again) << again.error().Message();
    // The second start has to reach the service again and not reuse the ended pairing.
    EXPECT_EQ(rig.client->starts, 2);
  }
}

// Plays a restart in the middle of a pairing: the secret store already holds the pending pairing,
// and approval is the first answer. Restore then has to go through polling, binding, storing the
// credentials and starting the tunnel.
TEST(Connector, ResumedPairingPollsAtOnceAndApprovalStartsTheConnection) {
  Rig rig;
  (void)rig.secret->Replace(base::Context::Background(), *encodePendingPairing(APairing()));
  Activation a{.InstallationID = "6f1c2e3a-1b2c-4d5e-8f90-0123456789ab",
               .Product = "SAMPLE",
               .OrganizationID = "7f1c2e3a-1b2c-4d5e-8f90-0123456789ab",
               .OrganizationName = "Acme",
               .Hostname = kHost,
               .TunnelToken = "fresh-token",
               .TaxID = "",
               .InstallationCredential = kCred,
               .Admin = {}};
  rig.client->polls = {a};
  rig.Make()->Restore(base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return rig.connector->Status().connector_state == "RUNNING"; }));
  // The budget was zero throughout, so RUNNING could only be reached if a resumed pairing polls
  // without waiting first.
  EXPECT_TRUE(rig.waiter.Waits().empty());
  EXPECT_EQ(rig.connector->Status().hostname, kHost);
  EXPECT_EQ(rig.res->Tunnel(0)->token, "fresh-token");
  // The pending pairing has been replaced by credentials, which is what the next Restore would
  // read.
  auto creds = decodeConnectorSecret(*rig.secret->Read(base::Context::Background()));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->installation_credential, kCred);
}

// The service approves, but the binding store refuses the company. The refusal must stop the
// sequence before the secret is replaced or a tunnel is started.
TEST(Connector, ApprovedCompanyThatDoesNotFitWritesNothing) {
  Rig rig;
  rig.client->start = APairing();
  Activation a;
  a.Hostname = kHost;
  a.TunnelToken = "t";
  a.InstallationCredential = kCred;
  rig.client->polls = {a};
  rig.bindings->bind_error = ErrCompanyBindingMismatch;
  ASSERT_TRUE(rig.Make()->StartPairing(base::Context::Background()));
  rig.waiter.Allow(1);
  ASSERT_TRUE(Eventually(
      [&] { return rig.connector->Status().last_error_code == "COMPANY_BINDING_MISMATCH"; }));
  // The secret still decodes as the pending pairing, so the approved credentials were not written
  // over it.
  EXPECT_TRUE(decodePendingPairing(*rig.secret->Read(base::Context::Background())));
  EXPECT_EQ(rig.res->Tunnel(0), nullptr);
}

// Covers the time between approval and a usable tunnel. The user code has served its purpose and
// is cleared, and the prompt gets a new expiry 25 hours after provisioning was first seen.
TEST(Connector, ProvisioningPrompt) {
  Rig rig;
  rig.client->start = APairing();
  rig.client->polls = {base::Fail(errPairingProvisioning)};
  ASSERT_TRUE(rig.Make()->StartPairing(base::Context::Background()));
  // Lets the 2 s wait before the first poll pass. The next wait blocks, so the clock stands still
  // while the expiry is compared with it.
  rig.waiter.Allow(1);
  ASSERT_TRUE(Eventually([&] {
    auto p = rig.connector->Status().pairing;
    return p && p->ApplicationState == "PROVISIONING";
  }));
  auto p = *rig.connector->Status().pairing;
  EXPECT_EQ(p.UserCode, "");
  EXPECT_FALSE(p.ProvisioningDelayed);
  EXPECT_EQ(p.ExpiresAt, rig.clock.Peek() + std::chrono::hours(25));
  // Five-second polls while provisioning, then once ten minutes have passed every minute.
  {
    std::lock_guard lock(rig.client->mu);
    for (int i = 0; i < 130; ++i) rig.client->polls.push_back(base::Fail(errPairingProvisioning));
  }
  // At 5 s each, about 120 waits fill the ten minutes, and the rest are a minute long. The 130
  // queued answers outnumber these 125 polls, so the fake does not fall back to pending on the
  // way.
  rig.waiter.Allow(125);
  ASSERT_TRUE(Eventually([&] { return rig.waiter.Waits().size() == 126; }));
  ASSERT_TRUE(Eventually([&] { return rig.connector->Status().pairing->ProvisioningDelayed; }));
  auto waits = rig.waiter.Waits();
  // Index 0 is the 2 s wait from before provisioning, so the five-second waits begin at index 1.
  EXPECT_EQ(waits[1], 5s);
  EXPECT_EQ(waits.back(), 60s);
}

TEST(Connector, SecondShutdownGetsTheFirstResultOrItsOwnDeadline) {
  Rig rig;
  rig.Make();
  EXPECT_FALSE(rig.connector->Shutdown(base::Context::Background()));
  EXPECT_FALSE(rig.connector->Shutdown(base::Context::Background()));
  // A Restore after shutdown must change nothing, so the state stays that of a fresh connector.
  rig.connector->Restore(base::Context::Background());
  EXPECT_EQ(rig.connector->Status().connector_state, "NOT_CONFIGURED");
}

struct Answer {
  int status;
  std::string body;
  std::string cache_control;
};

// Runs one request through the handler in memory, with no socket. With actor false the context
// carries no actor id, which is how a request that is not signed in looks to the handler.
Answer Serve(const base::http::Handler& h, std::string_view method, std::string_view target,
             bool actor = true) {
  base::http::TestRequest req = base::http::NewRequest(method, target);
  if (actor) {
    req.ctx = platform::auth::WithActorID(
        req.ctx, *base::uuid::Parse("11111111-2222-4333-8444-555555555555"));
  }
  base::http::ResponseRecorder w;
  h(w, req);
  return Answer{w.code(), w.body(), std::string(w.header().Get("Cache-Control"))};
}

// Values that are empty strings in ConnectorStatus appear as null in the JSON. The bodies are
// compared whole, so member order and the final newline count too.
const std::string kFresh =
    R"({"data":{"mode":"LOCAL","connectorState":"NOT_CONFIGURED","hostname":null,)"
    R"("lastErrorCode":null,"cloudState":null,"pairing":null,)"
    R"("b2b":{"stage":"NOT_ENROLLED","stopReason":null}}})"
    "\n";

// The actor is checked before the route: without one even an unknown path gives 401 and not 404.
// The match on method and target is strict, so HEAD and a bare question mark are both not found.
TEST(Handler, Routes) {
  Rig rig;
  rig.Make();
  const base::http::Handler h = NewHandler(rig.connector, [](const base::Context&) {
    return B2BConnectionStatus{.stage = "NOT_ENROLLED", .stop_reason = ""};
  });
  const std::string not_found = R"({"error":{"code":"NOT_FOUND"}})"
                                "\n";
  struct Case {
    std::string name, method, target;
    bool actor;
    int status;
    std::string body;
  };
  // The rows share one connector, so their order matters. The pairing attempt leaves an error code
  // in the status and must stay after the row that expects a fresh one.
  const Case kCases[] = {
      {"fresh status", "GET", "/api/v1/company-connection", true, 200, kFresh},
      {"query string", "GET", "/api/v1/company-connection?x=1", true, 404, not_found},
      {"empty query string", "GET", "/api/v1/company-connection?", true, 404, not_found},
      {"head", "HEAD", "/api/v1/company-connection", true, 404, not_found},
      {"other path", "GET", "/api/v1/company-connection/x", true, 404, not_found},
      {"no actor", "GET", "/api/v1/company-connection", false, 401,
       R"({"error":{"code":"UNAUTHENTICATED"}})"
       "\n"},
      {"no actor, unknown path", "GET", "/x", false, 401,
       R"({"error":{"code":"UNAUTHENTICATED"}})"
       "\n"},
      {"pairing while the service is down", "POST", "/api/v1/company-connection/pairings", true,
       503,
       R"({"error":{"code":"PAIRING_UNAVAILABLE"}})"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Answer a = Serve(h, c.method, c.target, c.actor);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.cache_control, "no-store");
  }
  // The failed pairing above is remembered and shows in the next status read, not only in its own
  // response.
  const Answer after = Serve(h, "GET", "/api/v1/company-connection");
  EXPECT_NE(after.body.find(R"("lastErrorCode":"PAIRING_UNAVAILABLE")"), std::string::npos)
      << after.body;
}

// Follows one pairing through the JSON: first the prompt with its code, then the refusal of a
// second start, then provisioning. The empty B2B callback shows up as a null b2b member.
TEST(Handler, PairingPromptAndRefusals) {
  Rig rig;
  rig.client->start = APairing();
  rig.client->polls = {base::Fail(errPairingProvisioning)};
  rig.Make();
  const base::http::Handler h = NewHandler(rig.connector, {});
  const Answer started = Serve(h, "POST", "/api/v1/company-connection/pairings");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body,
            R"({"data":{"mode":"LOCAL","connectorState":"NOT_CONFIGURED","hostname":null,)"
            R"("lastErrorCode":null,"cloudState":null,"pairing":{"userCode":"ABCD-EFGH",)"
            R"("verificationUrl":"https://www.velmaris.com/connect",)"
            R"("expiresAt":"2026-01-01T00:10:00Z","applicationState":null,)"
            R"("provisioningDelayed":false},"b2b":null}})"
            "\n");
  // No wait has been granted, so the first pairing is certain to be still open when this request
  // arrives.
  const Answer twice = Serve(h, "POST", "/api/v1/company-connection/pairings");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, R"({"error":{"code":"PAIRING_IN_PROGRESS"}})"
                        "\n");
  rig.waiter.Allow(1);
  ASSERT_TRUE(Eventually([&] {
    return Serve(h, "GET", "/api/v1/company-connection").body.find("PROVISIONING") !=
           std::string::npos;
  }));
  // Once provisioning has begun the cleared user code is sent as null, not as an empty string.
  EXPECT_NE(Serve(h, "GET", "/api/v1/company-connection").body.find(R"("userCode":null)"),
            std::string::npos);
}

// Shutdown gives 502 with its own code, which keeps it apart from the 503 of a pairing service
// that is down.
TEST(Handler, PairingAfterShutdownBegan) {
  Rig rig;
  rig.Make();
  EXPECT_FALSE(rig.connector->Shutdown(base::Context::Background()));
  const Answer a =
      Serve(NewHandler(rig.connector, {}), "POST", "/api/v1/company-connection/pairings");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"error":{"code":"CONNECTOR_START_FAILED"}})"
                    "\n");
}

}  // namespace
}  // namespace platform::companyconnection
