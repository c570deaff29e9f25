// The product listener against the test PostgreSQL and the fake authority, its LAN side inside a
// network namespace of its own with a veth pair (the host's network is never used): one thread
// of this test lives in that namespace and makes every socket and interface list there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "internal/executionbilling/exchange_testing.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "platform/transfer/transfer.h"

namespace executionbilling {
namespace {

namespace authority = platform::localtransfer::authority;
namespace pairing = platform::localtransfer::pairing;

// A thread inside its own network namespace: vt0 10.203.0.1 and vt1 10.203.0.2 plus
// 192.168.203.2, both up, with the multicast route on vt1.
class NamespaceThread {
 public:
  // Creates the object on first use and leaves it allocated, because the detached thread keeps
  // using the mutex and the queue until the process ends.
  static NamespaceThread& Get() {
    static NamespaceThread* t = new NamespaceThread();
    return *t;
  }
  // Empty once the namespace is ready, otherwise the reason it could not be made. SetUp reads it
  // before anything is queued.
  const std::string& refused() const { return refused_; }

  // Queues fn for the namespace thread and blocks until it has run, handing back its result or
  // rethrowing its exception through the future. A call from the namespace thread itself would
  // wait forever on its own queue, and so would a call after unshare failed, since that thread has
  // ended.
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

  // A shell command run inside the namespace.
  bool Shell(const std::string& command) {
    // The shell is a child of the namespace thread and inherits its network, so ip commands change
    // the test interfaces. True means exit status 0.
    return Run([&] { return std::system(command.c_str()) == 0; });
  }

 private:
  // Returns after the thread has reported how the setup went, so refused_ is settled before Get
  // hands out the object.
  NamespaceThread() {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    std::thread([this, ready = std::move(ready)]() mutable {
      // A thread's unshare moves that thread alone; the other threads of the process stay in the
      // host's network. This is why socket and interface work has to go through Run.
      if (::unshare(CLONE_NEWNET) != 0) {
        ready.set_value(std::string("cannot make a network namespace: ") + std::strerror(errno));
        return;
      }
      // The steps are chained with &&, so the first one that fails gives the whole command a
      // non-zero status. vt1 carries addresses in two subnets, which leaves one in place when a
      // test takes the other away.
      const char* setup =
          "ip link set lo up && ip link add vt0 type veth peer name vt1 && "
          "ip addr add 10.203.0.1/24 dev vt0 && ip addr add 10.203.0.2/24 dev vt1 && "
          "ip addr add 192.168.203.2/24 dev vt1 && ip link set vt0 up && ip link set vt1 up && "
          "ip route add 224.0.0.0/4 dev vt1";
      ready.set_value(std::system(setup) == 0 ? "" : "cannot set up the veth pair (ip)");
      // Runs the queued calls one at a time in the order they came. Each is taken out under the
      // lock but run after its release, so other threads can queue more meanwhile.
      while (true) {
        std::function<void()> next;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          next = std::move(queue_.front());
          queue_.erase(queue_.begin());
        }
        next();
      }
    }).detach();
    refused_ = started.get();
  }

  std::string refused_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
};

// Lists interfaces and opens listeners on the namespace thread. A socket belongs to the namespace
// it was created in, so the listener can later use it from threads outside.
ListenerNetwork NamespaceNetwork() {
  return {.interfaces = [] { return NamespaceThread::Get().Run(pairing::SystemInterfaces); },
          .listen =
              [](const base::Context& ctx, const std::string& preferred) {
                return NamespaceThread::Get().Run([&] {
                  // veth counts as virtual; here every interface is the office network.
                  return pairing::listenLAN(ctx, preferred,
                                            [](int) -> base::Result<bool> { return true; });
                });
              }};
}

// A TCP connection from inside the namespace, or -1.
int Dial(const std::string& endpoint) {
  return NamespaceThread::Get().Run([&] {
    const size_t colon = endpoint.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// Whether the peer closed fd within the wait (end of stream or a reset).
bool ClosedWithin(int fd, int millis) {
  // A timeout or a poll error counts as not closed. Once readable, recv gives 0 at end of stream
  // and -1 after a reset, while a received byte means the peer is still there. With millis 0 it
  // checks the present state without waiting.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, millis) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class Listener : public testing::ExchangeFixture {
 protected:
  void SetUp() override {
    // Comes before the fixture's own setup, so a machine that may not create namespaces skips the
    // test without starting the rest.
    if (!NamespaceThread::Get().refused().empty()) {
      GTEST_SKIP() << NamespaceThread::Get().refused();
    }
    ExchangeFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so it has to be checked here
    // before listener_ is used.
    if (HasFatalFailure()) return;
    listener_->SetNetwork(NamespaceNetwork());
    auto [app, cancel] = base::WithCancel(base::Context::Background());
    app_ = app;
    cancel_app_ = cancel;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no cancel function has been set
    // yet.
    if (cancel_app_) cancel_app_();
    ExchangeFixture::TearDown();
  }
  // Points the store at the helper binary of this build. Its state folder lies under root_, where
  // the connection limit test counts the session folders.
  DeviceSettings Settings() override {
    DeviceSettings d = ExchangeFixture::Settings();
    d.transfer_io_path = TRANSFER_IO_PATH;
    d.transfer_io_state_dir = root_ + "/product-exchange/transfer-io";
    return d;
  }
  // The listener runs under app_ and not under a request's context, so cancelling app_ stands for
  // the server stopping.
  void Restore() { handler_->RestoreProductListener(app_, attachments_); }
  base::http::ResponseRecorder Switch(bool on, std::optional<base::uuid::Uuid> actor = {}) {
    return Do("POST", "/api/v1/product-exchange/listener", actor.value_or(admin_),
              on ? R"({"enabled":true})" : R"({"enabled":false})");
  }
  struct Row {
    bool enabled = false;
    std::string endpoint, updated_by;
  };
  // A missing row reads as disabled with empty strings, as do NULL columns. A false enabled
  // therefore does not prove that a row was written.
  Row Saved() {
    auto rows = db_.pool().Query(
        db_.ctx(), "SELECT enabled, endpoint, updated_by::text FROM execution_exchange_listener");
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return {};
    return {(*rows)[0].Get<bool>(0).value_or(false), (*rows)[0].Get<std::string>(1).value_or(""),
            (*rows)[0].Get<std::string>(2).value_or("")};
  }
  // A phone paired with this installation, so that connections get past the pins.
  void PairPhone() {
    // Tests call Register first, because the pair is saved with the authority's registered key and
    // the current device binding. The phone's private keys are dropped: these tests open
    // connections but never speak as the phone.
    const std::string id = base::uuid::NewV4().ToString();
    const auto signing = base::crypto::Ed25519Generate();
    authority::Key k;
    k.identity = {company_, "tuvo", id, authority::SigningKeyID(signing.public_key), 1};
    k.ActorSubject = "phone:" + id;
    k.SigningPublicKey = testing::B64(signing.public_key);
    k.EncryptionPublicKey = testing::B64(base::crypto::X25519Generate().public_key);
    k.ExpiresAt = db_.clock().Now() + std::chrono::hours(24 * 30);
    authority_->AddKey(k);
    auto b = store_->deviceBinding(db_.ctx(), admin_);
    ASSERT_TRUE(b);
    ASSERT_FALSE(store_->saveTuvoPair(db_.ctx(), admin_, *b,
                                      {std::string(pairing::kVersion),
                                       fake_->origin(),
                                       authority_->RegisteredKey().identity,
                                       {k, "Site phone"},
                                       db_.clock().Now()}));
  }

  base::Context app_ = base::Context::Background();
  base::CancelFunc cancel_app_;
};

TEST_F(Listener, WithoutARow) {
  Restore();
  auto rec = Do("GET", "/api/v1/product-exchange/listener");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  const Value st = Data(rec);
  EXPECT_FALSE(st.Find("enabled")->bool_value());
  EXPECT_EQ(Text(st, "endpoint"), "");
  EXPECT_EQ(Text(st, "status"), "STOPPED");
  // A stopped listener leaves the reason member out instead of sending it empty.
  EXPECT_EQ(st.Find("reason"), nullptr);
  ASSERT_TRUE(st.Find("interfaces")->is_array());
  std::vector<std::string> addresses;
  for (const Value& i : st.Find("interfaces")->elements()) addresses.push_back(Text(i, "address"));
  // In the order the system lists them; the set is fixed.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.203.0.1", "10.203.0.2", "192.168.203.2"}));
  // Without any private address the list is still an array.
  listener_->SetNetwork({.interfaces =
                             [] {
                               return base::Result<std::vector<pairing::InterfaceAddress>>(
                                   std::vector<pairing::InterfaceAddress>{});
                             },
                         .listen = nullptr});
  // Compares the whole body, so an empty list sent as null or left out would fail. The null listen
  // function is enough because a GET opens no listener.
  EXPECT_EQ(Do("GET", "/api/v1/product-exchange/listener").body(),
            "{\"data\":{\"enabled\":false,\"endpoint\":\"\",\"interfaces\":[],"
            "\"status\":\"STOPPED\"}}\n");
  EXPECT_EQ(Do("GET", "/api/v1/product-exchange/listener", db_.AddUser({})).code(), 403);
  // Being a system administrator does not by itself give the right to switch the listener.
  EXPECT_EQ(Switch(true, db_.AddSystemAdministrator()).code(), 403);
}

TEST_F(Listener, SwitchingOnRefusedForAReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // The cases build on each other and must stay in this order: each arrange removes the previous
  // obstacle or adds the next. The device stays unregistered up to the marker case, so the helper
  // and marker reasons also show that those checks win over DEVICE_NOT_ACTIVE.
  const Case kCases[] = {
      {"not restored", [] {}, "SERVICE_UNAVAILABLE"},
      {"device unregistered", [&] { Restore(); }, "DEVICE_NOT_ACTIVE"},
      {"no helper",
       [&] {
         DeviceSettings d = Settings();
         d.transfer_io_path = root_ + "/missing/varnestra-transfer-io";
         store_->SetDeviceSettings(d);
       },
       "ISOLATION_UNAVAILABLE"},
      {"quarantine marker",
       [&] {
         store_->SetDeviceSettings(Settings());
         std::ofstream(root_ + "/.attachments.varnestra-transfer-quarantine") << "";
       },
       "TRANSFER_UNAVAILABLE"},
      {"registered, endpoint refused",
       [&] {
         std::filesystem::remove(root_ + "/.attachments.varnestra-transfer-quarantine");
         Register();
         authority_->refuse_endpoint = true;
       },
       "AUTHORIZATION_UNAVAILABLE"},
      {"no private address",
       [&] {
         authority_->refuse_endpoint = false;
         listener_->SetNetwork({.interfaces = NamespaceNetwork().interfaces,
                                .listen = [](const base::Context&, const std::string&) {
                                  return base::Result<pairing::LANListener>(
                                      base::Fail(pairing::ErrRejected));
                                }});
       },
       "ADDRESS_UNAVAILABLE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto rec = Switch(true);
    // A refused switch is still a 200; the refusal is told by status and reason, and the saved row
    // must not end up enabled.
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(Text(Data(rec), "status"), "UNAVAILABLE");
    EXPECT_EQ(Text(Data(rec), "reason"), c.reason);
    EXPECT_FALSE(Data(rec).Find("enabled")->bool_value());
    EXPECT_FALSE(Saved().enabled);
  }
}

TEST_F(Listener, SwitchingOnTwiceThenOff) {
  Restore();
  Register();
  auto first = Switch(true);
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(Text(Data(first), "status"), "LISTENING");
  const std::string endpoint = Text(Data(first), "endpoint");
  EXPECT_TRUE(authority::ValidDirectEndpoint(endpoint)) << endpoint;
  // The authority must be told exactly the endpoint the administrator is shown.
  EXPECT_EQ(authority_->last_endpoint, "{\"endpoint\":\"" + endpoint + "\"}");

  // Switching on again replaces the listener instead of keeping it: a new endpoint is registered
  // and the row now names the second administrator.
  const base::uuid::Uuid second_admin = db_.AddAdmin();
  auto second = Switch(true, second_admin);
  ASSERT_EQ(second.code(), 200) << second.body();
  EXPECT_EQ(Text(Data(second), "status"), "LISTENING");
  const std::string moved = Text(Data(second), "endpoint");
  EXPECT_NE(moved, endpoint);
  EXPECT_EQ(authority_->endpoints_registered, 2);
  EXPECT_EQ(Saved().updated_by, second_admin.ToString());
  EXPECT_TRUE(Saved().enabled);
  // The first listener is gone, the second accepts.
  EXPECT_EQ(Dial(endpoint), -1);
  const int fd = Dial(moved);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  auto off = Switch(false);
  ASSERT_EQ(off.code(), 200) << off.body();
  EXPECT_EQ(Text(Data(off), "status"), "STOPPED");
  // Switching off keeps the last endpoint in the answer although nothing listens there any more,
  // and registers nothing, so the count below stays 2.
  EXPECT_EQ(Text(Data(off), "endpoint"), moved);
  EXPECT_FALSE(Saved().enabled);
  EXPECT_EQ(Dial(moved), -1);
  EXPECT_EQ(authority_->endpoints_registered, 2);
}

TEST_F(Listener, BadBodiesAndTheLockOfAnotherProcess) {
  Restore();
  for (const char* body :
       {"", "{\"enabled\":1}", "{\"enabled\":true,\"x\":1}", "[]", "{\"enabled\":null}", "{}{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Do("POST", "/api/v1/product-exchange/listener", admin_, body).code(), 422);
  }
  // A missing member is accepted, unlike an explicit null.
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/listener", admin_, "{}").code(), 200);
  base::pg::AllowSeveralLeases other_process;
  auto tx = db_.pool().Begin(db_.ctx());
  ASSERT_TRUE(tx);
  // The advisory lock lasts as long as tx, which stays open to the end of the test. The switch
  // must answer 409 while it is held.
  ASSERT_TRUE(tx->Query(db_.ctx(), "SELECT pg_advisory_xact_lock(88510,1)"));
  auto rec = Switch(true);
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"EXECUTION_REVISION_CONFLICT\"}}\n");
}

TEST_F(Listener, TheNinthConnectionIsClosedAtOnce) {
  Restore();
  Register();
  PairPhone();
  auto on = Switch(true);
  ASSERT_EQ(Text(Data(on), "status"), "LISTENING") << on.body();
  const std::string endpoint = Text(Data(on), "endpoint");
  std::vector<int> held;
  for (int i = 0; i < kListenerConnections; ++i) {
    held.push_back(Dial(endpoint));
    ASSERT_GE(held.back(), 0);
  }
  // The eight are confined, each in a helper of its own, and wait for a preamble.
  const std::string state = root_ + "/product-exchange/transfer-io";
  // The error code keeps a state folder that does not exist yet from throwing; it then counts as 0
  // sessions.
  auto sessions = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state, ec)) {
      n += e.path().filename().string().starts_with("io-session-");
    }
    return n;
  };
  // Waits up to 30 seconds (600 times 50 ms). A completed connect does not mean the listener has
  // taken the connection up, so dialling the ninth earlier could find a slot still free.
  for (int i = 0; i < 600 && sessions() < kListenerConnections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(sessions(), kListenerConnections);
  // The ninth finds no slot and is never confined.
  const int ninth = Dial(endpoint);
  // The kernel completes the handshake before the listener decides, so the dial succeeds and the
  // refusal shows as a close.
  ASSERT_GE(ninth, 0);
  EXPECT_TRUE(ClosedWithin(ninth, 30'000));
  for (int fd : held) EXPECT_FALSE(ClosedWithin(fd, 0));
  EXPECT_EQ(sessions(), kListenerConnections);
  for (int fd : held) ::close(fd);
  ::close(ninth);
}

TEST_F(Listener, ConnectionsFailingTheSavedRowAreClosed) {
  Restore();
  Register();
  PairPhone();
  auto on = Switch(true);
  ASSERT_EQ(Text(Data(on), "status"), "LISTENING") << on.body();
  const std::string endpoint = Text(Data(on), "endpoint");
  // A marker made while listening: new connections end at once, the status stays.
  std::ofstream(root_ + "/.attachments.varnestra-transfer-source-freeze") << "";
  const int fd = Dial(endpoint);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedWithin(fd, 30'000));
  ::close(fd);
  EXPECT_EQ(Text(Data(Do("GET", "/api/v1/product-exchange/listener")), "status"), "LISTENING");
  // Removed first, so that the next close can only come from the deactivated administrator.
  std::filesystem::remove(root_ + "/.attachments.varnestra-transfer-source-freeze");
  // The administrator who switched it on is deactivated.
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "UPDATE local_users SET is_active=false WHERE id=$1",
                              base::pg::Param::Uuid(admin_.ToString())));
  const int after = Dial(endpoint);
  ASSERT_GE(after, 0);
  EXPECT_TRUE(ClosedWithin(after, 30'000));
  ::close(after);
}

TEST_F(Listener, RestoreAtStart) {
  Restore();
  Register();
  ASSERT_EQ(Text(Data(Switch(true)), "status"), "LISTENING");
  // The server stops and starts again.
  cancel_app_();
  listener_->SetNetwork(NamespaceNetwork());
  // A new listener on the same store knows nothing of the old one, so its state has to come from
  // the saved row.
  auto restarted = std::make_shared<productListener>(store_, pairing_);
  restarted->SetNetwork(NamespaceNetwork());
  auto [app, cancel] = base::WithCancel(base::Context::Background());
  // TearDown must now end the restarted listener; the first context is already cancelled.
  cancel_app_ = cancel;
  restarted->RestoreProductListener(app, attachments_);
  auto st = restarted->ProductListener(db_.ctx(), admin_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->status, "LISTENING");
  EXPECT_TRUE(st->enabled);

  // A start under a deactivated administrator switches the row off.
  cancel();
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "UPDATE local_users SET is_active=false WHERE id=$1",
                              base::pg::Param::Uuid(admin_.ToString())));
  auto third = std::make_shared<productListener>(store_, pairing_);
  third->SetNetwork(NamespaceNetwork());
  auto [app3, cancel3] = base::WithCancel(base::Context::Background());
  third->RestoreProductListener(app3, attachments_);
  EXPECT_FALSE(Saved().enabled);
  // Asks as a fresh administrator because admin_ has just been deactivated.
  auto st3 = third->ProductListener(db_.ctx(), db_.AddAdmin());
  ASSERT_TRUE(st3);
  EXPECT_EQ(st3->status, "UNAVAILABLE");
  EXPECT_EQ(st3->reason, "AUTHORIZATION_UNAVAILABLE");
  cancel3();
}

TEST_F(Listener, MovesWhenItsAddressGoes) {
  // Set before the listener starts, so the lost address is noticed within the test's wait.
  listener_->SetWatchInterval(std::chrono::milliseconds(50));
  Restore();
  Register();
  auto on = Switch(true);
  ASSERT_EQ(Text(Data(on), "status"), "LISTENING") << on.body();
  const std::string endpoint = Text(Data(on), "endpoint");
  const std::string host = endpoint.substr(0, endpoint.rfind(':'));
  const std::string dev = host == "10.203.0.1" ? "vt0" : "vt1";
  ASSERT_TRUE(NamespaceThread::Get().Shell("ip addr del " + host + "/24 dev " + dev));
  std::string now = endpoint;
  // Polls for up to 30 seconds. An empty endpoint counts as still moving, not as the new address.
  for (int i = 0; i < 600 && (now == endpoint || now.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = Text(Data(Do("GET", "/api/v1/product-exchange/listener")), "endpoint");
  }
  // Put back before the checks, because the namespace is shared by the tests of this process and
  // WithoutARow expects all three addresses.
  NamespaceThread::Get().Shell("ip addr add " + host + "/24 dev " + dev);
  EXPECT_NE(now, endpoint);
  EXPECT_NE(now.substr(0, now.rfind(':')), host);
  EXPECT_EQ(Text(Data(Do("GET", "/api/v1/product-exchange/listener")), "status"), "LISTENING");
}

}  // namespace
}  // namespace executionbilling
