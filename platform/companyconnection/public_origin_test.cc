/*
 * Tests the public origin over real loopback sockets, writing raw HTTP bytes and reading raw
 * answers, so that headers and status lines are checked as a peer receives them. TestListen
 * replaces the product's port with a free one and records what the origin asked for. Tests without
 * a router check the gate's own answers, and RecordingRouter captures the state passed along with
 * each request. Within a test the order of Configure, MarkReady and the exchanges matters, because
 * the gate moves only forward.
 */
#include "platform/companyconnection/public_origin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/http/server.h"
#include "platform/product/identity_testing.h"

namespace platform::companyconnection {
namespace {

// Sends raw bytes to a loopback port and reads the whole answer (the request closes).
std::string Exchange(int port, const std::string& bytes, int family = AF_INET) {
  // A failed socket or connect gives an empty string, the same as a peer that closes without
  // answering. The IPv6 check relies on this to show that nothing answers there.
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return "";
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return "";
  }
  // send may take only part of the bytes, so the loop goes on from the offset. MSG_NOSIGNAL turns
  // a closed peer into an error instead of a SIGPIPE that would kill the test process. After a
  // failed send the answer is still read, which matters when a server refuses a request before
  // taking all of it.
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // Reads until the peer closes, so a request without "Connection: close" would keep this waiting
  // for as long as the server holds the connection open.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer;
}

// extra must be whole header lines, each with its own CRLF, because the CRLF added last is the
// blank line that ends the head.
std::string Request(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view extra = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: close\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

// In "HTTP/1.1 204" the status begins at index 9 and ends at 12, hence the minimum length. A
// shorter answer, such as the empty string of a failed exchange, counts as status 0 and matches no
// expected code.
int StatusOf(const std::string& answer) {
  if (answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string BodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Opens the origin on a free port instead of the product's, keeping the address's host.
struct TestListen {
  // The recorded values are shared pointers because Func copies the whole struct into its lambda.
  // Plain fields would be written in that copy and the test would read the old ones.
  std::shared_ptr<std::string> network = std::make_shared<std::string>();
  std::shared_ptr<std::string> address = std::make_shared<std::string>();
  std::shared_ptr<int> port = std::make_shared<int>(0);
  listenFunc Func() const {
    return [*this](base::http::Server& s, std::string_view net, std::string_view addr) {
      *network = net;
      *address = addr;
      std::string host(addr.substr(0, addr.rfind(':')));
      auto bound = listenTCP(s, net, host + ":0");
      if (bound) *port = s.port();
      return bound;
    };
  }
};

class PublicOrigin : public ::testing::Test {
 protected:
  // The origin takes its port from the product identity, so the identity has to be set before a
  // test starts one.
  void SetUp() override { product::ConfigureTestIdentity(); }
};

// Answers with 500 and a body, neither of which the gate produces itself, so a test can tell who
// answered. The state is stored before the response is written, so it is in seen by the time the
// client has its answer; the mutex is there because handlers run on the server's threads.
class RecordingRouter final : public PublicOriginRouter {
 public:
  void ServePublicHTTP(base::http::ResponseWriter& w, base::http::Request&,
                       const PublicOriginState& state) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(state);
    }
    w.WriteHeader(500);
    w.Write("router");
  }
  std::mutex mu;
  std::vector<PublicOriginState> seen;
};

TEST_F(PublicOrigin, ListensOnIPv4LoopbackAtTheProductPort) {
  TestListen listen;
  auto origin = startPublicOriginWithRouter(listen.Func(), nullptr);
  ASSERT_TRUE(origin) << origin.error().Message();
  EXPECT_EQ(*listen.network, "tcp4");
  EXPECT_EQ(*listen.address, "127.0.0.1:" + std::to_string(product::Current().PublicOriginPort));
  // The IPv6 loopback reaches nothing on that port.
  EXPECT_EQ(Exchange(*listen.port, Request("GET", "/health", "x"), AF_INET6), "");
  EXPECT_FALSE((*origin)->Done().Done());
  // A base::Error tests true when it holds a failure, so this expects a shutdown without error.
  EXPECT_FALSE((*origin)->Shutdown(base::Context::Background()));
  EXPECT_TRUE((*origin)->Done().Done());
}

TEST_F(PublicOrigin, ListenFailureIsReturnedUnchanged) {
  const base::Error taken = base::Sentinel("address already in use");
  auto origin = startPublicOriginWithRouter(
      [&](base::http::Server&, std::string_view, std::string_view) -> base::Result<std::string> {
        return base::Fail(taken);
      },
      nullptr);
  ASSERT_FALSE(origin);
  EXPECT_TRUE(base::Is(origin.error(), taken));
  // Plain "tcp" is refused before the server is asked to listen, so the empty handler is never
  // called.
  EXPECT_FALSE(listenTCP(*std::make_unique<base::http::Server>(base::http::Handler{}), "tcp",
                         "127.0.0.1:0"));
}

TEST_F(PublicOrigin, WithoutARouterOnlyTheHealthProbeAnswers) {
  TestListen listen;
  auto started = startPublicOriginWithRouter(listen.Func(), nullptr);
  ASSERT_TRUE(started);
  std::shared_ptr<runningOrigin> origin = *started;
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string host = "acme.velmaris.com";
  // Every case, whatever its status, must have an empty body and all three headers, which shows
  // that refusals carry them too.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string answer = Exchange(*listen.port, c.request);
      EXPECT_EQ(StatusOf(answer), c.status) << answer;
      EXPECT_EQ(BodyOf(answer), "");
      EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);
      EXPECT_NE(answer.find("Content-Security-Policy: default-src 'none'; frame-ancestors "
                            "'none'\r\n"),
                std::string::npos);
      EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
  };
  // No host name is set yet, so a foreign Host gets past the name check and the 503 comes from
  // readiness alone.
  check({{"any host before configuring", Request("GET", "/health", "other.example"), 503}});
  origin->Configure(host);
  check({
      {"configured, not ready", Request("GET", "/health", host), 503},
      {"another host", Request("GET", "/health", "other.velmaris.com"), 404},
  });
  origin->MarkReady();
  // With the origin ready the exact probe gives 204, so each 404 below comes from the one part of
  // the request that differs.
  check({
      {"ready", Request("GET", "/health", host), 204},
      {"host with a port", Request("GET", "/health", host + ":18090"), 404},
      {"post", Request("POST", "/health", host, "Content-Length: 0\r\n"), 404},
      {"query", Request("GET", "/health?x=1", host), 404},
      {"other path", Request("GET", "/", host), 404},
  });
  EXPECT_FALSE(origin->Shutdown(base::Context::Background()));
}

TEST_F(PublicOrigin, TheRouterSeesTheGateAndKeepsTheSecurityHeaders) {
  TestListen listen;
  auto router = std::make_shared<RecordingRouter>();
  auto started = startPublicOriginWithRouter(listen.Func(), router);
  ASSERT_TRUE(started);
  std::shared_ptr<runningOrigin> origin = *started;

  // Sent before Configure, so the router must see an empty host name although the request names a
  // host.
  std::string answer = Exchange(*listen.port, Request("GET", "/x", "a.velmaris.com"));
  EXPECT_EQ(StatusOf(answer), 500);
  EXPECT_EQ(BodyOf(answer), "router");
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);

  origin->Configure("a.velmaris.com");
  Exchange(*listen.port, Request("GET", "/x", "a.velmaris.com"));
  origin->MarkReady();
  Exchange(*listen.port, Request("GET", "/x", "a.velmaris.com"));

  // A header block past 16,384 bytes is refused before the router.
  answer = Exchange(*listen.port, Request("GET", "/x", "a.velmaris.com",
                                          "X-Pad: " + std::string(17000, 'a') + "\r\n"));
  // The 17,000 padding bytes alone exceed the limit of 16,384, so the server itself answers 431.
  EXPECT_EQ(StatusOf(answer), 431) << answer.substr(0, 100);

  std::lock_guard lock(router->mu);
  // Four requests were sent but only three recorded, since the oversized one stopped at the
  // server. The exchanges ran one after another, so the indexes follow the steps: unconfigured,
  // configured, ready.
  ASSERT_EQ(router->seen.size(), 3u);
  EXPECT_EQ(router->seen[0].hostname, "");
  EXPECT_FALSE(router->seen[0].ready);
  EXPECT_EQ(router->seen[1].hostname, "a.velmaris.com");
  EXPECT_FALSE(router->seen[1].ready);
  EXPECT_TRUE(router->seen[2].ready);
}

// Pins the numbers without starting a server; a change to publicServerOptions has to be repeated
// here.
TEST_F(PublicOrigin, ServerSettings) {
  const base::http::ServerOptions o = publicServerOptions();
  EXPECT_EQ(o.read_header_timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.body_read_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.write_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.max_header_bytes, 16384u);
  EXPECT_EQ(o.network_threads, 2);
}

}  // namespace
}  // namespace platform::companyconnection
