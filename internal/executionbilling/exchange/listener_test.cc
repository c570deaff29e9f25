// The product listener and the LAN pairing window against the test PostgreSQL and the fake
// authority, their LAN side inside the network namespace of exchange_pairing_testing.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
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
#include <map>
#include <sstream>
#include <thread>

#include "base/http/client.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "platform/localtransfer/mdns/mdns_testing.h"
#include "platform/localtransfer/pairing/offer.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "tests/executionbilling/exchange_pairing_testing.h"
#include "tests/executionbilling/exchange_testing.h"
#include "tests/executionbilling/namespace_thread.h"

namespace executionbilling::exchange {
namespace {

namespace authority = platform::localtransfer::authority;
namespace mdns = platform::localtransfer::mdns::testing;
namespace pairing = platform::localtransfer::pairing;
using NamespaceThread = testing::ExchangeLan;
using testing::ClosedWithin;
using testing::Dial;
using testing::Listener;
using testing::NamespaceNetwork;
using testing::Pairing;

// With no saved row the listener still has a full state to report: off, no endpoint, STOPPED. The
// test then swaps the interface source to pin the empty case byte for byte, and ends with the two
// callers who are turned away, an ordinary user reading and a system administrator switching.
TEST_F(Listener, WithoutARow) {
  Restore();
  auto rec = Do("GET", "/api/v1/product-exchange/listener");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  const Value st = Data(rec);
  EXPECT_FALSE(st.Find("enabled")->bool_value());
  EXPECT_EQ(Text(st, "endpoint"), "");
  EXPECT_EQ(Text(st, "status"), "STOPPED");
  // An empty reason is left out of the reply, so the member must be absent; a check for "" would
  // miss that difference.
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
  // Comparing the whole body pins the member order, the missing reason, the trailing newline and
  // [] in place of null. The network set above has an empty listen function, so this read must get
  // by on the interface list alone.
  EXPECT_EQ(Do("GET", "/api/v1/product-exchange/listener").body(),
            "{\"data\":{\"enabled\":false,\"endpoint\":\"\",\"interfaces\":[],"
            "\"status\":\"STOPPED\"}}\n");
  EXPECT_EQ(Do("GET", "/api/v1/product-exchange/listener", db_.AddUser({})).code(), 403);
  EXPECT_EQ(Switch(true, db_.AddSystemAdministrator()).code(), 403);
}

// The cases build on each other. Each arrange step clears the obstacle of the case before and
// leaves the next one standing, so reordering or dropping a row changes what the later rows meet.
// A refused switch is still a 200: the refusal travels as UNAVAILABLE plus a reason.
TEST_F(Listener, SwitchingOnRefusedForAReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const Case kCases[] = {
      {"not restored", [] {}, "SERVICE_UNAVAILABLE"},
      {"device unregistered", [&] { Restore(); }, "DEVICE_NOT_ACTIVE"},
      {"no helper",
       [&] {
         // The device has not been registered yet, so getting ISOLATION_UNAVAILABLE here rather
         // than DEVICE_NOT_ACTIVE also shows that the helper is checked before the device.
         DeviceSettings d = Settings();
         d.transfer_io_path = root_ + "/missing/varnestra-transfer-io";
         store_->SetDeviceSettings(d);
       },
       "ISOLATION_UNAVAILABLE"},
      {"quarantine marker",
       [&] {
         // Working settings come back first, otherwise the missing helper would still be the
         // answer. The marker is an empty file because its presence alone blocks transfers. It too
         // is reported ahead of the unregistered device.
         store_->SetDeviceSettings(Settings());
         std::ofstream(root_ + "/.attachments.varnestra-transfer-quarantine") << "";
       },
       "TRANSFER_UNAVAILABLE"},
      {"registered, endpoint refused",
       [&] {
         // With the marker gone and the device registered, the switch gets as far as offering its
         // endpoint to the authority, which is told to refuse it.
         std::filesystem::remove(root_ + "/.attachments.varnestra-transfer-quarantine");
         Register();
         authority_->refuse_endpoint = true;
       },
       "AUTHORIZATION_UNAVAILABLE"},
      {"no private address",
       [&] {
         // The authority accepts again, and the interface list stays real. What fails is the
         // listen itself, whose ErrRejected has to surface as ADDRESS_UNAVAILABLE.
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
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(Text(Data(rec), "status"), "UNAVAILABLE");
    EXPECT_EQ(Text(Data(rec), "reason"), c.reason);
    EXPECT_FALSE(Data(rec).Find("enabled")->bool_value());
    // The reply and the saved row are checked separately: a row left on after a refusal would make
    // the next start try to restore a listener that never ran.
    EXPECT_FALSE(Saved().enabled);
  }
}

// Switching on while already on is a real switch, not a no-op: the old endpoint stops, a new one
// is registered and saved, and the row passes to the administrator who asked last.
TEST_F(Listener, SwitchingOnTwiceThenOff) {
  Restore();
  Register();
  auto first = Switch(true);
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(Text(Data(first), "status"), "LISTENING");
  const std::string endpoint = Text(Data(first), "endpoint");
  EXPECT_TRUE(authority::ValidDirectEndpoint(endpoint)) << endpoint;
  // The authority must have received exactly the endpoint shown to the administrator, and nothing
  // besides it.
  EXPECT_EQ(authority_->last_endpoint, "{\"endpoint\":\"" + endpoint + "\"}");

  const base::uuid::Uuid second_admin = db_.AddAdmin();
  auto second = Switch(true, second_admin);
  ASSERT_EQ(second.code(), 200) << second.body();
  EXPECT_EQ(Text(Data(second), "status"), "LISTENING");
  const std::string moved = Text(Data(second), "endpoint");
  EXPECT_NE(moved, endpoint);
  EXPECT_EQ(authority_->endpoints_registered, 2);
  // The saved actor matters beyond bookkeeping: connections are checked against that user, so the
  // row has to name the second administrator from now on.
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
  // Switching off keeps the last endpoint in the state; STOPPED and the failed dial below are what
  // show that it no longer accepts.
  EXPECT_EQ(Text(Data(off), "endpoint"), moved);
  EXPECT_FALSE(Saved().enabled);
  EXPECT_EQ(Dial(moved), -1);
  // Still two registrations, one for each switch on: turning the listener off registers nothing at
  // the authority.
  EXPECT_EQ(authority_->endpoints_registered, 2);
}

// Two kinds of refusal: bodies that do not decode strictly get 422, and a switch that collides
// with one in progress elsewhere gets 409.
TEST_F(Listener, BadBodiesAndTheLockOfAnotherProcess) {
  Restore();
  // In order: no body, a number for a boolean, an unknown member, an array instead of an object,
  // and a second value after the first.
  for (const char* body : {"", "{\"enabled\":1}", "{\"enabled\":true,\"x\":1}", "[]", "{}{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Do("POST", "/api/v1/product-exchange/listener", admin_, body).code(), 422);
  }
  // An empty object is valid and means off, because enabled defaults to false.
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/listener", admin_, "{}").code(), 200);
  base::pg::AllowSeveralLeases other_process;
  auto tx = db_.pool().Begin(db_.ctx());
  ASSERT_TRUE(tx);
  // PostgreSQL keeps a transaction-level advisory lock until the transaction ends, so tx has to
  // stay open across the request below. The switch then answers with a conflict instead of waiting
  // for the lock.
  ASSERT_TRUE(tx->Query(db_.ctx(), "SELECT pg_advisory_xact_lock(88510,1)"));
  auto rec = Switch(true);
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"EXECUTION_REVISION_CONFLICT\"}}\n");
}

// A null enabled is its empty value, off, like an absent one: the body decodes and the caller
// check decides, while a value of another type is refused before that.
TEST_F(Listener, ANullSwitchReadsAsOff) {
  Restore();
  Register();
  // The listener is on before the cases run. Starting from off, a refused request that had
  // switched it off anyway would go unnoticed.
  ASSERT_EQ(Switch(true).code(), 200);
  ASSERT_TRUE(Saved().enabled);
  const base::uuid::Uuid system_administrator = db_.AddSystemAdministrator();
  const base::uuid::Uuid member = db_.AddUser({});
  // The system administrator rows tell the two stages apart: null and false both decode and fail
  // on the caller (403), while "no" fails in decoding (422) although the same caller would have
  // been refused anyway.
  struct Case {
    std::string body;
    base::uuid::Uuid actor;
    int status;
  } const kCases[] = {
      {R"({"enabled":null})", system_administrator, 403},
      {R"({"enabled":false})", system_administrator, 403},
      {R"({"enabled":"no"})", system_administrator, 422},
      {R"({"enabled":null})", member, 403},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    auto rec = Do("POST", "/api/v1/product-exchange/listener", c.actor, c.body);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_TRUE(Saved().enabled);
  }
  // The same null body from an administrator who may switch passes the caller check and really
  // turns the listener off.
  auto off = Do("POST", "/api/v1/product-exchange/listener", admin_, R"({"enabled":null})");
  ASSERT_EQ(off.code(), 200) << off.body();
  EXPECT_EQ(Text(Data(off), "status"), "STOPPED");
  EXPECT_FALSE(Data(off).Find("enabled")->bool_value());
  EXPECT_FALSE(Saved().enabled);
}

TEST_F(Listener, TheNinthConnectionIsClosedAtOnce) {
  Restore();
  Register();
  auto on = Switch(true);
  ASSERT_EQ(Text(Data(on), "status"), "LISTENING") << on.body();
  const std::string endpoint = Text(Data(on), "endpoint");
  // Each handler's first step reads the saved row: while this "other process" locks the table,
  // every served connection waits there holding its slot.
  base::pg::AllowSeveralLeases other_process;
  auto lock = db_.pool().Begin(db_.ctx());
  ASSERT_TRUE(lock);
  // ACCESS EXCLUSIVE is the one table lock mode that conflicts with a plain SELECT; a weaker mode
  // would let the handlers read the row and give up their slots.
  ASSERT_TRUE(
      lock->Exec(db_.ctx(), "LOCK TABLE execution_exchange_listener IN ACCESS EXCLUSIVE MODE"));
  // Counts the lock requests on the table that are not yet granted, which is the number of
  // handlers stuck at their first read. A failed query gives -1, which can never equal the
  // expected count.
  auto waiting = [&] {
    auto row =
        db_.pool().QueryRow(db_.ctx(),
                            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid=l.relation "
                            "WHERE c.relname='execution_exchange_listener' AND NOT l.granted");
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  };
  std::vector<int> held;
  for (int i = 0; i < kListenerConnections; ++i) {
    held.push_back(Dial(endpoint));
    ASSERT_GE(held.back(), 0);
  }
  // A successful dial does not mean that a handler has started, so this polls for up to 30 s (600
  // rounds of 50 ms) until all eight are waiting.
  for (int i = 0; i < 600 && waiting() < kListenerConnections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(waiting(), kListenerConnections);
  // The ninth finds no slot: closed without reaching a handler.
  const int ninth = Dial(endpoint);
  // The dial succeeds because the kernel completes the TCP handshake before the server decides
  // anything; the refusal shows as the close that follows.
  ASSERT_GE(ninth, 0);
  EXPECT_TRUE(ClosedWithin(ninth, 30'000));
  // Still eight waiting: a ninth handler would have queued for the table lock and raised the
  // count.
  EXPECT_EQ(waiting(), kListenerConnections);
  // A zero timeout looks at the sockets as they are now: closing the ninth must not have cost any
  // of the first eight its connection.
  for (int fd : held) EXPECT_FALSE(ClosedWithin(fd, 0));
  // Rollback returns an error value, so false means success. It releases the table lock and lets
  // the waiting handlers go on.
  ASSERT_FALSE(lock->Rollback(db_.ctx()));
  // Their checks now fail (no paired peer), and the slots come free again.
  for (int fd : held) EXPECT_TRUE(ClosedWithin(fd, 30'000));
  for (int fd : held) ::close(fd);
  ::close(ninth);
}

TEST_F(Listener, ConnectionsFailingTheSavedRowAreClosed) {
  Restore();
  Register();
  // With a paired phone in place, the lack of a peer cannot be what closes the connections below.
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
  // The marker is looked at for each connection and does not switch anything: the listener keeps
  // its socket and its status.
  EXPECT_EQ(Text(Data(Do("GET", "/api/v1/product-exchange/listener")), "status"), "LISTENING");
  // The marker has to go before the second half, or it would close the next connection and hide
  // the effect of the deactivated administrator.
  std::filesystem::remove(root_ + "/.attachments.varnestra-transfer-source-freeze");
  // The administrator who switched it on is deactivated.
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "UPDATE local_users SET is_active=false WHERE id=$1",
                              base::pg::Param::Uuid(admin_.ToString())));
  const int after = Dial(endpoint);
  ASSERT_GE(after, 0);
  EXPECT_TRUE(ClosedWithin(after, 30'000));
  ::close(after);
}

// Each new productListener shares just the store and the pairing window with the one before, so
// whatever it knows about having been on must come from the saved row. The first restart finds an
// active administrator and listens again; the second finds a deactivated one.
TEST_F(Listener, RestoreAtStart) {
  Restore();
  Register();
  ASSERT_EQ(Text(Data(Switch(true)), "status"), "LISTENING");
  // The server stops and starts again.
  cancel_app_();
  listener_->SetNetwork(NamespaceNetwork());
  auto restarted = std::make_shared<productListener>(store_, pairing_);
  restarted->SetNetwork(NamespaceNetwork());
  auto [app, cancel] = base::WithCancel(base::Context::Background());
  cancel_app_ = cancel;
  // Ending the old application context left the row on, which is what lets this call bring the
  // listener back without anyone switching it.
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
  // A restore that is refused for its administrator also clears the saved switch, so reactivating
  // the user later does not turn the listener on by itself.
  EXPECT_FALSE(Saved().enabled);
  // admin_ is inactive by now and could not read the state, so a fresh administrator asks.
  auto st3 = third->ProductListener(db_.ctx(), db_.AddAdmin());
  ASSERT_TRUE(st3);
  EXPECT_EQ(st3->status, "UNAVAILABLE");
  EXPECT_EQ(st3->reason, "AUTHORIZATION_UNAVAILABLE");
  cancel3();
}

TEST_F(Listener, MovesWhenItsAddressGoes) {
  // Shortened from the default of 5 s and set before the switch that starts the watch, so that the
  // move is noticed quickly.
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
  // Waits up to 30 s. An empty endpoint does not end the wait, since it would differ from the old
  // one without being a new place to listen.
  for (int i = 0; i < 600 && (now == endpoint || now.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = Text(Data(Do("GET", "/api/v1/product-exchange/listener")), "endpoint");
  }
  // The address goes back before the checks, because the network namespace is shared and later
  // tests count on its fixed set of addresses.
  NamespaceThread::Get().Shell("ip addr add " + host + "/24 dev " + dev);
  EXPECT_NE(now, endpoint);
  // The host itself must differ: a new port on the removed address would satisfy the check above
  // but not this one.
  EXPECT_NE(now.substr(0, now.rfind(':')), host);
  EXPECT_EQ(Text(Data(Do("GET", "/api/v1/product-exchange/listener")), "status"), "LISTENING");
}

// Follows one window through its life: what opening returns, what a later read leaves out, how a
// second window ends the first, and that closing can be repeated.
TEST_F(Pairing, OpeningReplacingAndClosing) {
  const Value st = Open();
  EXPECT_EQ(Text(st, "status"), "PAIRING");
  EXPECT_EQ(Text(st, "offerId").size(), 43u);
  EXPECT_TRUE(st.Find("peers")->is_array());
  EXPECT_EQ(Text(qr_, "protocol"), "tarnvik-phone-enrollment/v1");
  EXPECT_EQ(Text(qr_, "authorityOrigin"), fake_->origin());
  EXPECT_EQ(Text(qr_, "token").size(), 43u);
  EXPECT_EQ(Text(qr_, "certificateSha256").size(), 64u);
  const std::string uri = Text(st, "qrUri");
  std::string host_port = Text(qr_, "bootstrapEndpoint").substr(8);
  host_port.replace(host_port.find(':'), 1, "%3A");
  EXPECT_EQ(uri.substr(0, uri.find('&')),
            "tarnvik-pair://connect/v1?endpoint=https%3A%2F%2F" + host_port);
  // The certificate pin is a query parameter, while the token comes after the '#', in the
  // fragment.
  EXPECT_TRUE(uri.ends_with("&pin=" + Text(qr_, "certificateSha256") + "#" + Text(qr_, "token")));
  // The window turned the listener on.
  EXPECT_EQ(Text(Data(Do("GET", "/api/v1/product-exchange/listener")), "status"), "LISTENING");

  auto again = Do("GET", "/api/v1/product-exchange/lan-pairing");
  ASSERT_EQ(again.code(), 200);
  EXPECT_EQ(Text(Data(again), "status"), "PAIRING");
  // The QR content, and with it the token, belongs to the reply that opened the window; reading
  // the state again must not give it out a second time.
  EXPECT_EQ(Data(again).Find("qr"), nullptr);
  EXPECT_EQ(Data(again).Find("qrUri"), nullptr);

  // A second window replaces the first: its bootstrap server stops answering.
  const std::string old_endpoint = Text(qr_, "bootstrapEndpoint");
  const Value old_qr = qr_;
  const Value second = Open();
  EXPECT_NE(Text(second, "offerId"), Text(st, "offerId"));
  Value fresh = qr_;
  // The phone's requests go to the window described by qr_, so the old one is put back for a
  // single call. Status 0 means that no HTTP answer came at all, unlike a refusal such as 403.
  qr_ = old_qr;
  EXPECT_EQ(
      Phone("/phone-pairing/v1/bootstrap", "{\"token\":\"" + Text(old_qr, "token") + "\"}").status,
      0);
  qr_ = fresh;

  // The second round closes a window that is already closed and must get the same answer.
  for (int i = 0; i < 2; ++i) {
    auto closed = Do("DELETE", "/api/v1/product-exchange/lan-pairing");
    ASSERT_EQ(closed.code(), 200) << closed.body();
    EXPECT_EQ(Text(Data(closed), "status"), "CLOSED");
    EXPECT_EQ(Data(closed).Find("offerId"), nullptr);
  }
  EXPECT_EQ(Do("GET", "/api/v1/product-exchange/lan-pairing", db_.AddSystemAdministrator()).code(),
            403);
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/lan-pairing", db_.AddUser({})).code(), 403);
}

// The gate answers 403 for a request of the wrong shape or with the wrong token, and 422 for a
// body that does not decode. The media type is matched in its exact case, with a charset allowed
// after it. A token one character short is still a string, so it decodes and gets 403, whereas the
// number 1 gets 422.
TEST_F(Pairing, TheBootstrapGate) {
  Open();
  const std::string token = "{\"token\":\"" + Text(qr_, "token") + "\"}";
  struct Case {
    const char* name;
    std::string path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } const kCases[] = {
      {"enrollment",
       "/phone-pairing/v1/bootstrap",
       token,
       {{"Content-Type", "application/json"}},
       200},
      {"with a charset",
       "/phone-pairing/v1/bootstrap",
       token,
       {{"Content-Type", "application/json; charset=utf-8"}},
       200},
      {"media type in capitals",
       "/phone-pairing/v1/bootstrap",
       token,
       {{"Content-Type", "APPLICATION/JSON"}},
       403},
      {"a browser",
       "/phone-pairing/v1/bootstrap",
       token,
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"an origin",
       "/phone-pairing/v1/bootstrap",
       token,
       {{"Content-Type", "application/json"}, {"Origin", "https://x"}},
       403},
      {"a query",
       "/phone-pairing/v1/bootstrap?x=1",
       token,
       {{"Content-Type", "application/json"}},
       403},
      {"42-character token",
       "/phone-pairing/v1/bootstrap",
       "{\"token\":\"" + Text(qr_, "token").substr(1) + "\"}",
       {{"Content-Type", "application/json"}},
       403},
      {"not strict",
       "/phone-pairing/v1/bootstrap",
       "{\"token\":1}",
       {{"Content-Type", "application/json"}},
       422},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Phone(c.path, c.body, c.headers);
    EXPECT_EQ(rec.status, c.status) << rec.body << " " << Text(qr_, "bootstrapEndpoint");
    // Checked for the refusals too: the header does not depend on the outcome.
    EXPECT_EQ(rec.header.Get("X-Content-Type-Options"), "nosniff");
    if (c.status == 200) {
      auto v = base::json::Parse(rec.body);
      ASSERT_TRUE(v);
      // The phone gets the same content as the QR code, compared in canonical form so that member
      // order does not matter. Several cases succeed with one token, so fetching this does not use
      // the token up.
      EXPECT_EQ(base::json::Canonical(*v->Find("data")), base::json::Canonical(qr_));
    }
  }
  // Each round appends one Chinese character of three UTF-8 bytes, so the 43-character label sent
  // below is 129 bytes long.
  std::string cjk42, cjk43;
  for (int i = 0; i < 42; ++i) cjk42 += "\xe5\xb7\xa5";
  cjk43 = cjk42 + "\xe5\xb7\xa5";
  EXPECT_EQ(Phone("/phone-pairing/v1/claim", Claim(cjk43)).status, 422);
  EXPECT_EQ(Phone("/phone-pairing/v1/claim", Claim(" Phone")).status, 422);
  // The label is acceptable and the token has the right length, so what remains is that it is not
  // this window's token: 403, not 422.
  EXPECT_EQ(Phone("/phone-pairing/v1/claim", Claim("Phone", std::string(43, 'A'))).status, 403);
}

// A null member of a phone's claim, of its bootstrap request or of the administrator's
// confirmation reads as absent: the claim and the confirmation go on to their checks, and a token,
// which the phone must send, is missing.
TEST_F(Pairing, NullMembersReadAsAbsent) {
  Open();
  // Well formed but wrong on purpose. A claim that decodes then stops at the token check with 403,
  // so the status shows whether a null member was accepted (403) or refused earlier (422).
  const std::string wrong_token(43, 'A');
  const std::string claim = Claim("Phone", wrong_token);
  struct Case {
    std::string name, path, body;
    int status;
  } const kCases[] = {
      {"no installation id yet", "/phone-pairing/v1/claim",
       claim.substr(0, claim.size() - 1) + R"(,"existingInstallationId":null})", 403},
      {"null label", "/phone-pairing/v1/claim",
       R"({"token":")" + wrong_token + R"(","signingPublicKey":")" + phone_signing_ +
           R"(","encryptionPublicKey":")" + phone_encryption_ + R"(","label":null})",
       422},
      {"null token", "/phone-pairing/v1/bootstrap", R"({"token":null})", 422},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Phone(c.path, c.body);
    EXPECT_EQ(rec.status, c.status) << rec.body;
  }
  // Neither body names the open offer, so 403 means that it decoded and failed the offer check;
  // the number below never gets that far and gives 422.
  for (const char* body : {R"({"offerId":null,"claimId":null})", R"({"offerId":null})"}) {
    SCOPED_TRACE(body);
    auto rec = Do("POST", "/api/v1/product-exchange/lan-pairing/confirm", admin_, body);
    EXPECT_EQ(rec.code(), 403) << rec.body();
  }
  EXPECT_EQ(
      Do("POST", "/api/v1/product-exchange/lan-pairing/confirm", admin_, R"({"offerId":1})").code(),
      422);
}

// A claim request stays open until the administrator decides, and identical claims share one
// pending entry. The test fills the four waiting places, probes the refusals around them, then
// confirms once and expects that one decision to answer all four.
TEST_F(Pairing, ClaimsWaitForTheAdministrator) {
  Open();
  // Four identical claims wait; a fifth finds no room.
  std::vector<base::http::ClientResponse> answers(4);
  std::vector<std::thread> phones;
  // Each claim needs a thread of its own because the call does not return before the confirmation.
  // The index is captured by value, so each thread writes to its own answer.
  for (int i = 0; i < 4; ++i) {
    phones.push_back(
        std::thread([&, i] { answers[i] = Phone("/phone-pairing/v1/claim", Claim("工地手機")); }));
  }
  std::string claim_id;
  for (int i = 0; i < 600; ++i) {
    const Value st = Data(Do("GET", "/api/v1/product-exchange/lan-pairing"));
    if (const Value* pending = st.Find("pending")) claim_id = Text(*pending, "claimId");
    std::lock_guard lock(pairing_->mu);
    // Both conditions are needed: the claim id appears as soon as one request has arrived, while
    // the fifth claim below is turned away only once all four places are taken.
    if (!claim_id.empty() && pairing_->bootstrap && pairing_->bootstrap->waiters == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(claim_id.empty());
  auto fifth = Phone("/phone-pairing/v1/claim", Claim("工地手機"));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, "");
  // Another label is another claim.
  EXPECT_EQ(Phone("/phone-pairing/v1/claim", Claim("Other phone")).status, 409);

  const std::string offer =
      Text(Data(Do("GET", "/api/v1/product-exchange/lan-pairing")), "offerId");
  // The claim id is right but the offer is not, so the confirmation is refused. The claim survives
  // it, as the next call confirms the same one.
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/lan-pairing/confirm", admin_,
               "{\"offerId\":\"stale\",\"claimId\":\"" + claim_id + "\"}")
                .code(),
            403);
  auto confirmed = Do("POST", "/api/v1/product-exchange/lan-pairing/confirm", admin_,
                      "{\"offerId\":\"" + offer + "\",\"claimId\":\"" + claim_id + "\"}");
  ASSERT_EQ(confirmed.code(), 200) << confirmed.body();
  EXPECT_EQ(Text(*Data(confirmed).Find("pending"), "status"), "AWAITING_PROOF");
  // Joining is possible only now, since the confirmation is what releases the waiting requests.
  for (std::thread& t : phones) t.join();
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = base::json::Parse(a.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(Text(*v->Find("data"), "state"), "AWAITING_PROOF");
    EXPECT_FALSE(Text(*v->Find("data"), "deviceId").empty());
  }
  // Repeating the confirmation that just succeeded is a conflict: the claim is no longer waiting
  // for a decision.
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/lan-pairing/confirm", admin_,
               "{\"offerId\":\"" + offer + "\",\"claimId\":\"" + claim_id + "\"}")
                .code(),
            409);
}

// The window depends on the listener it turned on, so switching the listener off must also end the
// pairing, without a DELETE for the window itself.
TEST_F(Pairing, StoppingTheListenerClosesTheWindow) {
  EXPECT_EQ(Text(Open(), "status"), "PAIRING");
  const std::string pair_endpoint = Text(qr_, "pairEndpoint");
  ASSERT_EQ(Text(Data(Switch(false)), "status"), "STOPPED");
  auto st = Do("GET", "/api/v1/product-exchange/lan-pairing");
  ASSERT_EQ(st.code(), 200) << st.body();
  EXPECT_EQ(Text(Data(st), "status"), "CLOSED");
  EXPECT_EQ(Dial(pair_endpoint), -1);
}

TEST_F(Pairing, TheOpenWindowAnswersDnsSd) {
  const Value st = Open();
  ASSERT_EQ(Text(st, "status"), "PAIRING");
  const std::string offer_id = Text(st, "offerId");
  const std::string pair_endpoint = Text(qr_, "pairEndpoint");
  const std::string host = pair_endpoint.substr(0, pair_endpoint.rfind(':'));
  const int pair_port = std::stoi(pair_endpoint.substr(pair_endpoint.rfind(':') + 1));
  // A legacy unicast query (not from port 5353), so the answer comes straight back. It is sent
  // from the window's own address on its interface: the copy that crosses the veth pair carries
  // a local source address and is dropped, the looped-back copy arrives on that interface.
  const std::string interface = host == "10.203.0.1" ? "vt0" : "vt1";
  // A socket belongs to the network namespace of the thread that creates it, so the whole exchange
  // runs on the namespace's thread and just the reply bytes come back.
  const std::string reply = NamespaceThread::Get().Run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &from.sin_addr);
    // The port was left at 0, so the kernel picks a free one; that makes this the legacy query
    // described above. Binding to the window's address sets the source address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      // An empty reply makes the length check after the lambda fail, so a failed bind, send or
      // wait shows up there.
      return std::string();
    }
    // Multicast would otherwise leave by whatever interface the routing table picks; the index
    // ties it to the window's own.
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    // The 12-byte DNS header: id 0x5678, no flags, one question and three empty sections. The
    // length is given explicitly because the literal contains zero bytes, at which a plain C
    // string would end.
    std::string query("\x56\x78\0\0\0\x01\0\0\0\0\0\0", 12);
    for (std::string label : {"_tarnvik-pair", "_tcp", "local"}) {
      // DNS names are written as length-prefixed labels, so "_tcp" becomes the byte 4 followed by
      // its four characters.
      query += static_cast<char>(label.size());
      query += label;
    }
    // A zero byte ends the name, then come type 12 (PTR) and class 1 (IN), two bytes each.
    query += std::string("\0\0\x0c\0\x01", 5);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    std::string got;
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group),
                 sizeof group) > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) == 1) {
        got.resize(9000);
        const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
    ::close(fd);
    return got;
  });
  ASSERT_GE(reply.size(), 12u) << "no DNS-SD answer";

  const mdns::Message m = mdns::Parse(reply);
  // An answer to a legacy query repeats the id of the question, so this ties the reply to the
  // query sent above.
  ASSERT_EQ(m.id, 0x5678);
  std::string instance, target, address;
  std::map<std::string, std::string> txt;
  int port = 0;
  // Collects what a phone needs from the different records: PTR (12) names the instance, SRV (33)
  // gives port and host name, TXT (16) the key=value strings, and A (1) the address. Record order
  // does not matter.
  for (const mdns::Rr& r : mdns::AllOf(m)) {
    if (r.type == 12) instance = r.target;
    if (r.type == 33) {
      port = r.port;
      target = r.target;
    }
    if (r.type == 16) {
      for (const std::string& kv : r.txt)
        txt[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    if (r.type == 1) address = r.address;
  }
  EXPECT_EQ(instance, "Varnestra " + offer_id.substr(0, 8) + "._tarnvik-pair._tcp.local.");
  EXPECT_EQ(target, "varnestra-" + installation_ + ".local.");
  // The advertised port is that of pairEndpoint, not of bootstrapEndpoint.
  EXPECT_EQ(port, pair_port);
  EXPECT_EQ(address, host);
  // The TXT strings carry the window's own offer, still valid now.
  EXPECT_EQ(txt.size(), 7u);
  auto offer = pairing::ParseOfferTXT(txt, db_.clock().Now());
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->ID, offer_id);
  EXPECT_EQ(offer->Identity.InstallationID, installation_);
}

// Nobody closes this window: moving the clock to its end is enough for a read to report it closed.
TEST_F(Pairing, AnExpiredWindowReadsClosed) {
  const Value st = Open();
  ASSERT_EQ(Text(st, "status"), "PAIRING");
  auto expires = base::timeutil::ParseRfc3339(Text(st, "expiresAt"));
  ASSERT_TRUE(expires);
  // The test clock moves a second on every reading, so the GET before the end keeps a margin.
  ASSERT_LT(db_.clock().Peek(), *expires - std::chrono::seconds(60));
  // One minute before the end leaves room for the readings the request makes, each of which moves
  // the clock on by a second.
  db_.clock().Set(*expires - std::chrono::seconds(60));
  EXPECT_EQ(Text(Data(Do("GET", "/api/v1/product-exchange/lan-pairing")), "status"), "PAIRING");
  // At the end of the window nothing of the offer is shown any more.
  db_.clock().Set(*expires);
  auto rec = Do("GET", "/api/v1/product-exchange/lan-pairing");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value closed = Data(rec);
  EXPECT_EQ(Text(closed, "status"), "CLOSED");
  EXPECT_EQ(closed.Find("expiresAt"), nullptr);
  EXPECT_EQ(closed.Find("offerId"), nullptr);
  EXPECT_EQ(closed.Find("pending"), nullptr);
  // The paired peers are not part of the offer, so their list stays in the reply after the window
  // has ended.
  EXPECT_TRUE(closed.Find("peers")->is_array());
}

}  // namespace
}  // namespace executionbilling::exchange
