#include "base/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/url.h"
#include "tests/tls/https_server.h"
#include "tests/tls/raw_https_server.h"
#include "tests/tls/test_ca.h"

namespace base::http {
namespace {

using vtest::HttpsServer;
using vtest::TestCA;

// Holds handlers until the test opens it, so a test can keep a request in flight without sleeps.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A plain-HTTP server on 127.0.0.1 for the cases where TLS is beside the point.
class PlainServer {
 public:
  explicit PlainServer(Handler h) : server_(std::move(h)) {
    auto addr = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().Message();
    Error err = server_.Start();
    EXPECT_FALSE(err) << err.Message();
  }
  ~PlainServer() { (void)server_.Shutdown(std::chrono::seconds(5)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  Server server_;
};

// Relays TCP from a free port of 127.0.0.1 to a server's port and counts the connections it
// accepts, which shows how many connections a client opened. DropAll closes every relayed
// connection at once, as a server does with idle keep-alive connections.
class CountingRelay {
 public:
  explicit CountingRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    bool ok = listen_fd_ >= 0 &&
              ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listen_fd_, 64) == 0 &&
              ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    EXPECT_TRUE(ok) << "relay listen";
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;
  ~CountingRelay() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
    acceptor_.join();
    ::close(listen_fd_);
    DropAll();
    for (auto& t : pumps_) t.join();
    for (auto [a, b] : conns_) {
      ::close(a);
      ::close(b);
    }
  }

  // "https://127.0.0.1:PORT" of the relay.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

  void DropAll() {
    std::lock_guard lock(mu_);
    for (auto [a, b] : conns_) {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
    }
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void AcceptLoop() {
    while (!stopping_) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ++accepted_;
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in target = Loopback(target_port_);
      if (u < 0 || ::connect(u, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ADD_FAILURE() << "relay connect";
        ::close(c);
        if (u >= 0) ::close(u);
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back(c, u);
      pumps_.emplace_back([c, u] { Pump(c, u); });
    }
  }

  // Copies both ways until either side ends; the descriptors stay open until the destructor so
  // DropAll never touches a reused number.
  static void Pump(int a, int b) {
    char buf[16 << 10];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            ::shutdown(a, SHUT_RDWR);
            ::shutdown(b, SHUT_RDWR);
            return;
          }
          off += w;
        }
      }
    }
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::pair<int, int>> conns_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

void Reply(ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Answers with what it received, so a test can see what went over the wire.
void Echo(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody(8 << 20);
  w.header().Set("X-Method", r.method);
  w.header().Set("X-Target", r.target);
  w.header().Set("X-Got-Test", r.header.Get("X-Test"));
  w.header().Set("X-Got-Content-Type", r.header.Get("Content-Type"));
  w.header().Set("X-Got-User-Agent", r.header.Get("User-Agent"));
  w.header().Add("X-Multi", "one");
  w.header().Add("X-Multi", "two");
  Reply(w, 200, body ? *body : "read error");
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = new TestCA(std::move(*ca));
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  std::unique_ptr<HttpsServer> StartHttps(Handler h, std::vector<std::string> names = {
                                                         "localhost", "127.0.0.1"}) {
    auto s = HttpsServer::Start(std::move(h), *ca_, std::move(names));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  ClientOptions Trusting() const {
    ClientOptions o;
    o.ca_file = ca_->ca_file();
    return o;
  }

  static TestCA* ca_;
};

TestCA* ClientTest::ca_ = nullptr;

TEST_F(ClientTest, RoundTripsMethodHeadersAndBody) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  PlainServer plain(Echo);

  struct Case {
    std::string name;
    std::string base;
    std::string method;
    std::string body;
    std::string content_type;
  } const kCases[] = {
      {"https get", https->url(), "GET", "", ""},
      {"https post", https->url(), "POST", "{\"a\":1}", "application/json"},
      {"https post without type", https->url(), "POST", "raw", ""},
      {"https put", https->url(), "PUT", "p", "text/plain"},
      {"https delete", https->url(), "DELETE", "", ""},
      {"http post", plain.url(), "POST", std::string(3 << 20, 'x'), "application/octet-stream"},
      {"http get", plain.url(), "GET", "", ""},
  };
  ClientOptions o = Trusting();
  o.user_agent = "varnestra-test/1";
  Client client(o);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest req{.method = c.method, .url = c.base + "/echo/x?q=1&r=%20", .body = c.body};
    req.header.Set("X-Test", "value with  spaces");
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header.Get("X-Method"), c.method);
    EXPECT_EQ(resp->header.Get("X-Target"), "/echo/x?q=1&r=%20");
    EXPECT_EQ(resp->header.Get("X-Got-Test"), "value with  spaces");
    EXPECT_EQ(resp->header.Get("X-Got-Content-Type"), c.content_type);
    EXPECT_EQ(resp->header.Get("X-Got-User-Agent"), "varnestra-test/1");
    EXPECT_EQ(resp->header.Values("x-multi"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(resp->body.size(), c.body.size());
    EXPECT_TRUE(resp->body == c.body);
  }
}

TEST_F(ClientTest, HeadGetsStatusAndHeaderWithoutBody) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  auto resp = Client(Trusting())
                  .Do(Context::Background(), {.method = "HEAD", .url = https->url() + "/echo"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("X-Method"), "HEAD");
  EXPECT_EQ(resp->body, "");
}

TEST_F(ClientTest, ErrorStatusesAreResponses) {
  auto https = StartHttps([](ResponseWriter& w, Request& r) {
    Reply(w, std::stoi(r.path.substr(1)), "status " + r.path.substr(1));
  });
  ASSERT_TRUE(https);
  Client client(Trusting());
  for (int status : {201, 400, 404, 409, 500, 503}) {
    SCOPED_TRACE(status);
    auto resp =
        client.Do(Context::Background(), {.url = https->url() + "/" + std::to_string(status)});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, "status " + std::to_string(status));
  }
}

TEST_F(ClientTest, RedirectsFollowedOnlyWhenAskedAndOnlyWithinTheScheme) {
  std::atomic<int> plain_hits{0};
  PlainServer plain([&](ResponseWriter& w, Request&) {
    ++plain_hits;
    Reply(w, 200, "clear text");
  });
  std::string plain_url = plain.url();
  auto https = StartHttps([&](ResponseWriter& w, Request& r) {
    if (r.path == "/from") {
      w.header().Set("Location", "/to");
      w.header().Set("X-Hop", "first");
      return Reply(w, 302, "moved");
    }
    if (r.path == "/loop") {
      w.header().Set("Location", "/loop");
      return Reply(w, 302, "again");
    }
    if (r.path == "/downgrade") {
      w.header().Set("Location", plain_url + "/landing");
      return Reply(w, 302, "");
    }
    w.header().Set("X-Final", "yes");
    Reply(w, 200, "arrived");
  });
  ASSERT_TRUE(https);

  auto direct = Client(Trusting()).Do(Context::Background(), {.url = https->url() + "/from"});
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->header.Get("Location"), "/to");
  EXPECT_EQ(direct->body, "moved");

  ClientOptions follow = Trusting();
  follow.follow_redirects = true;
  Client following(follow);
  auto followed = following.Do(Context::Background(), {.url = https->url() + "/from"});
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->header.Get("X-Final"), "yes");
  EXPECT_FALSE(followed->header.Has("X-Hop"));
  EXPECT_FALSE(followed->header.Has("Location"));

  auto loop = following.Do(Context::Background(), {.url = https->url() + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Message().starts_with("http request: "));

  auto downgrade = following.Do(Context::Background(), {.url = https->url() + "/downgrade"});
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().Message(), "http request: redirect to another scheme refused");
  EXPECT_EQ(plain_hits.load(), 0);
}

TEST_F(ClientTest, RedirectCheckSeesEveryHopAndMayStopTheCall) {
  // /hop/N redirects to /hop/N-1 until /hop/0 answers; the status and whether the next hop stays
  // on this host come from the query.
  auto https = StartHttps([](ResponseWriter& w, Request& r) {
    const int n = std::stoi(r.path.substr(5));
    w.header().Set("X-Method", r.method);
    w.header().Set("X-Authorization", r.header.Get("Authorization"));
    w.header().Set("X-Body", std::to_string(r.ReadBody(1 << 20).value_or("").size()));
    if (n == 0) return Reply(w, 200, "landed");
    const std::string status = std::string(*QueryValue(r.raw_query, "status"));
    std::string next = "/hop/" + std::to_string(n - 1) + "?status=" + status;
    if (QueryValue(r.raw_query, "away")) {
      next = "https://localhost:" + std::string(r.host.substr(r.host.rfind(':') + 1)) + next;
    }
    w.header().Set("Location", next);
    Reply(w, std::stoi(status), "");
  });
  ASSERT_TRUE(https);

  struct Case {
    std::string name, method, query;
    int hops;
    int refuse_at;  // 0: never
    std::string want_method;
    bool want_body, want_authorization;
  } const kCases[] = {
      {"307 keeps the method and body", "POST", "status=307", 3, 0, "POST", true, true},
      {"308 keeps the method and body", "PUT", "status=308", 2, 0, "PUT", true, true},
      {"303 goes on as a GET", "PUT", "status=303", 2, 0, "GET", false, true},
      {"302 after a POST goes on as a GET", "POST", "status=302", 1, 0, "GET", false, true},
      {"302 after a DELETE keeps it", "DELETE", "status=302", 1, 0, "DELETE", false, true},
      {"another host gets no credentials", "GET", "status=302&away=1", 1, 0, "GET", false, false},
      {"refused at the third request", "GET", "status=301", 6, 3, "", false, false},
      {"beyond the default five", "GET", "status=302", 6, -1, "", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int>> seen;
    ClientOptions o = Trusting();
    o.follow_redirects = true;
    if (c.refuse_at >= 0) {
      o.check_redirect = [&](const std::string& url, int requests) -> Error {
        seen.emplace_back(url, requests);
        return requests == c.refuse_at ? Error("refused by the caller") : Error();
      };
    }
    ClientRequest req{.method = c.method,
                      .url = https->url() + "/hop/" + std::to_string(c.hops) + "?" + c.query,
                      .body = c.method == "POST" || c.method == "PUT" ? "payload" : ""};
    req.header.Set("Authorization", "Bearer t");
    auto resp = Client(o).Do(Context::Background(), req);
    if (c.refuse_at > 0) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), "refused by the caller");
      EXPECT_EQ(seen.size(), static_cast<size_t>(c.refuse_at));
      continue;
    }
    if (c.refuse_at < 0) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), "http request: too many redirects");
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "landed");
    EXPECT_EQ(resp->header.Get("X-Method"), c.want_method);
    EXPECT_EQ(resp->header.Get("X-Body"), c.want_body ? "7" : "0");
    EXPECT_EQ(resp->header.Get("X-Authorization"), c.want_authorization ? "Bearer t" : "");
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.hops));
    for (int i = 0; i < c.hops; ++i) {
      EXPECT_EQ(seen[i].second, i + 1);
      EXPECT_TRUE(seen[i].first.starts_with("https://")) << seen[i].first;
      EXPECT_NE(seen[i].first.find("/hop/" + std::to_string(c.hops - i - 1) + "?"),
                std::string::npos)
          << seen[i].first;
    }
  }
}

TEST_F(ClientTest, ResponseOverTheCapIsAnError) {
  constexpr size_t kCap = 1000;
  auto https = StartHttps([](ResponseWriter& w, Request& r) {
    size_t n = std::stoul(r.path.substr(r.path.rfind('/') + 1));
    if (r.path.starts_with("/headers/")) {
      for (size_t i = 0; i < n; ++i)
        w.header().Add("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
      return Reply(w, 200, "");
    }
    if (r.path.starts_with("/sized/")) w.header().Set("Content-Length", std::to_string(n));
    w.WriteHeader(200);
    // Several writes, so that an undeclared length arrives in pieces.
    for (size_t done = 0; done < n; done += 100)
      (void)w.Write(std::string(std::min<size_t>(100, n - done), 'b'));
  });
  ASSERT_TRUE(https);
  struct Case {
    std::string path;
    bool ok;
    size_t body = 0;  // when ok
    size_t fields = 0;
  } const kCases[] = {
      {"/sized/1000", true, kCap},    {"/sized/1001", false},    {"/sized/500000", false},
      {"/streamed/1000", true, kCap}, {"/streamed/1001", false}, {"/streamed/500000", false},
      {"/headers/100", true, 0, 100}, {"/headers/300", false},
  };
  ClientOptions o = Trusting();
  o.max_response_bytes = kCap;
  Client client(o);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto resp = client.Do(Context::Background(), {.url = https->url() + c.path});
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body.size(), c.body);
      EXPECT_EQ(
          resp->header.Values("X-Filler-" + std::to_string(c.fields ? c.fields - 1 : 0)).size(),
          c.fields ? 1u : 0u);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), kResponseTooLarge)) << resp.error().Message();
      EXPECT_EQ(resp.error().Message(), "http request: response too large");
    }
  }
}

// A client that reads only the bodies of the statuses it asks for: any other status comes back
// with its header and no body, however large the body was (declared or streamed), while a wanted
// body keeps the cap; the client stays usable for the next call.
TEST_F(ClientTest, BodiesOfUnwantedStatusesAreLeftUnread) {
  constexpr size_t kCap = 1000;
  auto https = StartHttps([](ResponseWriter& w, Request& r) {
    // /<status>/<sized|streamed>/<bytes>
    const size_t second = r.path.find('/', 1);
    const size_t third = r.path.find('/', second + 1);
    const int status = std::stoi(r.path.substr(1, second - 1));
    const size_t n = std::stoul(r.path.substr(third + 1));
    if (r.path.substr(second, third - second) == "/sized") {
      w.header().Set("Content-Length", std::to_string(n));
    }
    w.header().Set("X-Kept", "yes");
    w.WriteHeader(status);
    for (size_t done = 0; done < n; done += 100)
      (void)w.Write(std::string(std::min<size_t>(100, n - done), 'b'));
  });
  ASSERT_TRUE(https);
  struct Case {
    std::string path;
    bool ok;
    size_t body = 0;  // when ok
  } const kCases[] = {
      {"/429/sized/5242880", true, 0}, {"/429/streamed/500000", true, 0},
      {"/500/sized/10", true, 0},      {"/302/sized/10", true, 0},
      {"/200/sized/1000", true, kCap}, {"/200/streamed/1000", true, kCap},
      {"/200/sized/5242880", false},   {"/200/streamed/500000", false},
      {"/204/sized/0", true, 0},
  };
  ClientOptions o = Trusting();
  o.max_response_bytes = kCap;
  o.read_body = [](int status) { return status == 200; };
  Client client(o);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto resp = client.Do(Context::Background(), {.url = https->url() + c.path});
    if (!c.ok) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), kResponseTooLarge)) << resp.error().Message();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, std::stoi(c.path.substr(1, 3)));
    EXPECT_EQ(resp->body.size(), c.body);
    EXPECT_EQ(resp->header.Get("X-Kept"), "yes");
  }
  // HEAD learns of a large body without being refused for it.
  auto head = client.Do(Context::Background(),
                        {.method = "HEAD", .url = https->url() + "/200/sized/5242880"});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
}

// Whether the answer's header had come in when the call failed: a body cut short is of the kind
// kResponseBodyFailed (with or without read_body), a connection that ends before or inside the
// header is not.
TEST_F(ClientTest, ABodyCutShortIsToldFromNoAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    bool body_failed;
  } const kCases[] = {
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":", true},
      {"chunks cut off", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
       true},
      {"nothing", "", false},
      {"a status line cut off", "HTTP/1.1 20", false},
  };
  for (const Case& c : kCases) {
    for (const bool asked : {false, true}) {
      SCOPED_TRACE(c.name + (asked ? " with read_body" : ""));
      auto raw = vtest::RawHttpsServer::Start(c.answer, *ca_);
      ASSERT_TRUE(raw) << raw.error().Message();
      ClientOptions o = Trusting();
      if (asked) o.read_body = [](int) { return true; };
      auto resp = Client(o).Do(Context::Background(),
                               {.url = "https://127.0.0.1:" + std::to_string((*raw)->port())});
      ASSERT_FALSE(resp);
      EXPECT_EQ(Is(resp.error(), kResponseBodyFailed), c.body_failed) << resp.error().Message();
      EXPECT_TRUE(resp.error().Message().starts_with("http request: ")) << resp.error().Message();
    }
  }
}

TEST_F(ClientTest, TimesOutOnTheShorterOfOptionAndDeadline) {
  struct Case {
    std::string name;
    std::chrono::milliseconds option;
    std::chrono::milliseconds deadline;  // 0: none
  } const kCases[] = {
      {"option", std::chrono::milliseconds(200), std::chrono::milliseconds(0)},
      {"deadline", std::chrono::milliseconds(60'000), std::chrono::milliseconds(200)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    auto https = StartHttps([&](ResponseWriter& w, Request&) {
      gate.Enter();
      Reply(w, 200, "late");
    });
    ASSERT_TRUE(https);
    ClientOptions o = Trusting();
    o.timeout = c.option;
    Context ctx = Context::Background();
    CancelFunc cancel = [] {};
    if (c.deadline.count() > 0) std::tie(ctx, cancel) = WithTimeout(ctx, c.deadline);
    auto resp = Client(o).Do(ctx, {.url = https->url() + "/slow"});
    gate.Open();
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), kClientTimeout)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(), "http request: timeout");
  }
}

TEST_F(ClientTest, CancellationAbortsAWaitingCall) {
  Gate gate;
  auto https = StartHttps([&](ResponseWriter& w, Request&) {
    gate.Enter();
    Reply(w, 200, "late");
  });
  ASSERT_TRUE(https);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<ClientResponse> resp = Fail("not run");
  std::thread caller([&, ctx = ctx] {
    ClientOptions o = Trusting();
    o.timeout = std::chrono::minutes(5);
    resp = Client(o).Do(ctx, {.url = https->url() + "/slow"});
  });
  gate.WaitEntered();
  cancel();
  caller.join();
  gate.Open();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kClientCanceled)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "http request: canceled");

  auto again = Client(Trusting()).Do(ctx, {.url = https->url() + "/slow"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kClientCanceled));
}

TEST_F(ClientTest, CertificateMustChainToTheTrustedCaAndNameTheHost) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  auto other = TestCA::Create();
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::string ca_file;
    std::string url;
    bool ok;
  } const kCases[] = {
      {"test ca, ip", ca_->ca_file(), https->url(), true},
      {"test ca, localhost", ca_->ca_file(), "https://localhost:" + std::to_string(https->port()),
       true},
      {"system store", "", https->url(), false},
      {"another ca", other->ca_file(), https->url(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.ca_file = c.ca_file;
    auto resp = Client(o).Do(Context::Background(), {.url = c.url + "/echo"});
    EXPECT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
    if (!resp) {
      EXPECT_TRUE(resp.error().Message().starts_with("http request: "));
    }
  }
}

TEST_F(ClientTest, ConnectToKeepsVerifyingTheProductionName) {
  auto right = StartHttps(Echo, {"api.example.test"});
  auto wrong = StartHttps(Echo, {"localhost", "127.0.0.1"});
  ASSERT_TRUE(right && wrong);
  struct Case {
    std::string name;
    int port;
    bool ok;
  } const kCases[] = {
      {"certificate for the name", right->port(), true},
      {"certificate for another name", wrong->port(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = Trusting();
    o.connect_to = {{"api.example.test:443", "127.0.0.1:" + std::to_string(c.port)}};
    auto resp = Client(o).Do(Context::Background(), {.url = "https://api.example.test/v1/ping"});
    EXPECT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
    if (resp) {
      EXPECT_EQ(resp->header.Get("X-Target"), "/v1/ping");
    }
  }
}

TEST_F(ClientTest, ErrorsNeverCarryTheQueryOrCredentials) {
  Gate gate;
  auto https = StartHttps([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") gate.Enter();
    Reply(w, 200, std::string(5000, 'z'));
  });
  ASSERT_TRUE(https);
  int closed_port = 0;
  {
    PlainServer gone([](ResponseWriter& w, Request&) { Reply(w, 200, ""); });
    closed_port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  const std::string secret = "?token=s3cr3t-Value&sig=abc";
  const std::string base = "https://user:hunter2@127.0.0.1:" + std::to_string(https->port());
  struct Case {
    std::string name;
    ClientOptions options;
    std::string url;
  } const kCases[] = {
      {"untrusted", ClientOptions{}, base + "/x" + secret},
      {"too large", ClientOptions{.max_response_bytes = 10, .ca_file = ca_->ca_file()},
       base + "/x" + secret},
      {"timeout",
       ClientOptions{.timeout = std::chrono::milliseconds(100), .ca_file = ca_->ca_file()},
       base + "/slow" + secret},
      {"refused", ClientOptions{},
       "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port) + "/x" + secret},
      {"unresolvable", ClientOptions{}, "https://user:hunter2@no-such-host.invalid/x" + secret},
      {"bad url", ClientOptions{}, "https://user:hunter2@[bad/x" + secret},
      {"bad scheme", ClientOptions{}, "ftp://user:hunter2@127.0.0.1/x" + secret},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto resp = Client(c.options).Do(Context::Background(), {.url = c.url});
    ASSERT_FALSE(resp);
    std::string msg = resp.error().Message();
    EXPECT_TRUE(msg.starts_with("http request: ")) << msg;
    EXPECT_EQ(msg.find("s3cr3t"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('?'), std::string::npos) << msg;
  }
  gate.Open();
}

TEST_F(ClientTest, RefusesMalformedRequestsBeforeSending) {
  std::atomic<int> hits{0};
  auto https = StartHttps([&](ResponseWriter& w, Request&) {
    ++hits;
    Reply(w, 200, "");
  });
  ASSERT_TRUE(https);
  auto with_header = [&](std::string name, std::string value) {
    ClientRequest req{.url = https->url() + "/"};
    req.header.Add(name, value);
    return req;
  };
  struct Case {
    std::string name;
    ClientOptions options;
    ClientRequest request;
  } const kCases[] = {
      {"header injection", Trusting(), with_header("X-A", "v\r\nX-Injected: 1")},
      {"bad header name", Trusting(), with_header("Bad Name", "v")},
      {"bad method", Trusting(), ClientRequest{.method = "GET /x", .url = https->url() + "/"}},
      {"bad connect_to",
       ClientOptions{.ca_file = ca_->ca_file(), .connect_to = {{"api.example.test", "127.0.0.1"}}},
       ClientRequest{.url = https->url() + "/"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto resp = Client(c.options).Do(Context::Background(), c.request);
    EXPECT_FALSE(resp);
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(ClientTest, OneClientServesManyThreads) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  const Client client(Trusting());
  constexpr int kThreads = 6, kCalls = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto resp = client.Do(Context::Background(),
                              {.method = "POST", .url = https->url() + "/echo", .body = body});
        if (resp && resp->status == 200 && resp->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST_F(ClientTest, SequentialCallsOfOneClientShareOneConnection) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  CountingRelay relay(https->port());
  const Client client(Trusting());
  const ClientRequest kCalls[] = {
      {.url = relay.url() + "/a"},
      {.method = "POST", .url = relay.url() + "/b", .body = "payload"},
      {.method = "HEAD", .url = relay.url() + "/c"},
      {.method = "PUT", .url = relay.url() + "/d", .body = std::string(100 << 10, 'p')},
      {.method = "DELETE", .url = relay.url() + "/e"},
      {.url = relay.url() + "/f?x=1"},
  };
  for (const ClientRequest& req : kCalls) {
    SCOPED_TRACE(req.method + " " + req.url);
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header.Get("X-Method"), req.method);
    EXPECT_EQ(resp->body, req.method == "HEAD" ? "" : req.body);
  }
  EXPECT_EQ(relay.accepted(), 1);
}

TEST_F(ClientTest, ClientsNeverShareConnections) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  CountingRelay relay(https->port());
  auto other_ca = TestCA::Create();
  ASSERT_TRUE(other_ca);
  const Client first(Trusting());
  ASSERT_TRUE(first.Do(Context::Background(), {.url = relay.url() + "/1"}));

  // A live, verified connection to the same address sits idle in the first Client; a Client
  // that trusts another CA must still check the server for itself and refuse it.
  ClientOptions distrusting;
  distrusting.ca_file = other_ca->ca_file();
  auto refused = Client(distrusting).Do(Context::Background(), {.url = relay.url() + "/2"});
  EXPECT_FALSE(refused);

  const Client second(Trusting());
  ASSERT_TRUE(second.Do(Context::Background(), {.url = relay.url() + "/3"}));
  ASSERT_TRUE(first.Do(Context::Background(), {.url = relay.url() + "/4"}));
  ASSERT_TRUE(second.Do(Context::Background(), {.url = relay.url() + "/5"}));
  EXPECT_EQ(relay.accepted(), 3);
}

TEST_F(ClientTest, ConnectionClosedWhileIdleDoesNotFailTheNextCall) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  CountingRelay relay(https->port());
  const Client client(Trusting());
  const ClientRequest kNext[] = {
      {.url = relay.url() + "/get"},
      {.method = "POST", .url = relay.url() + "/post", .body = "resent in full"},
  };
  ASSERT_TRUE(client.Do(Context::Background(), {.url = relay.url() + "/first"}));
  int connections = 1;
  for (const ClientRequest& req : kNext) {
    SCOPED_TRACE(req.method);
    relay.DropAll();
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, req.body);
    EXPECT_EQ(relay.accepted(), ++connections);
  }
}

TEST_F(ClientTest, CallThatTimedOutLeavesTheClientUsable) {
  Gate gate;
  auto https = StartHttps([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") gate.Enter();
    Reply(w, 200, r.path);
  });
  ASSERT_TRUE(https);
  CountingRelay relay(https->port());
  // Only the slow call has a short time: the calls around it each make a TLS handshake, which a
  // loaded two-core machine can take longer than that to finish.
  const Client client(Trusting());
  ASSERT_TRUE(client.Do(Context::Background(), {.url = relay.url() + "/before"}));
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto slow = client.Do(short_ctx, {.url = relay.url() + "/slow"});
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), kClientTimeout)) << slow.error().Message();
  // The timed-out connection still owes the slow answer; the next call must not read it.
  auto after = client.Do(Context::Background(), {.url = relay.url() + "/after"});
  gate.Open();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->body, "/after");
  EXPECT_EQ(relay.accepted(), 2);
}

TEST_F(ClientTest, ParallelCallsOpenNoMoreConnectionsThanThreads) {
  auto https = StartHttps(Echo);
  ASSERT_TRUE(https);
  CountingRelay relay(https->port());
  const Client client(Trusting());
  constexpr int kThreads = 6, kCalls = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto resp = client.Do(Context::Background(),
                              {.method = "POST", .url = relay.url() + "/echo", .body = body});
        if (resp && resp->status == 200 && resp->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_GE(relay.accepted(), 1);
  EXPECT_LE(relay.accepted(), kThreads);
}

}  // namespace
}  // namespace base::http
