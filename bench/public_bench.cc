// A member's GET of a cheap business route through the public-origin router (host check, the
// binding, the member session and its user, the company access gate, the handler), beside the
// loopback pipeline's time for the same route in the same run (write freeze, attribution,
// security headers, the local administrator's session, the terms gate, the maintenance gate,
// the route table). The route is GET /api/v1/current-user, which both sides serve, with a
// handler that writes a fixed body, so that the figures are the two chains' own cost. Both read
// the real database, as they do when serving. Both chains are measured twice: called in the
// process, and through their listeners on real loopback sockets with 64 keep-alive connections
// at once (the public origin's listener with its gate, the loopback listener with the server's
// own options), where the figure is the time per request of all 64 together, so that the ratio
// is that of their latencies at that load. Needs DATABASE_URL of a migrated database;
// bench/public.sh gives it a cluster of its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/pg/pool.h"
#include "base/uuid/uuid.h"
#include "bench/ratios.h"
#include "cmd/varnestra-api/attribution.h"
#include "cmd/varnestra-api/pipeline.h"
#include "cmd/varnestra-api/public_routes.h"
#include "cmd/varnestra-api/serve.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/auth/member_session.h"
#include "platform/auth/oauth.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"
#include "platform/companyconnection/public_origin.h"
#include "platform/localadmin/handler.h"
#include "platform/localadmin/session.h"
#include "platform/localadmin/store.h"
#include "platform/members/store.h"
#include "platform/publicruntime/publicruntime.h"
#include "platform/publicruntime/router.h"

namespace {

const base::Context kCtx = base::Context::Background();
constexpr char kHost[] = "quotes.velmaris.com";
constexpr char kRoute[] = "/api/v1/current-user";
const std::vector<std::uint8_t> kSessionSecret(32, 4);

void CheapRoute(base::http::ResponseWriter& w, base::http::Request&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"data\":{}}\n");
}

// The cookies a browser would send back, and the CSRF token among them.
struct Jar {
  std::map<std::string, std::string> cookies;
  void Take(base::http::ResponseRecorder& rec) {
    for (std::string_view line : rec.header().Values("Set-Cookie")) {
      const std::string pair(line.substr(0, line.find(';')));
      cookies[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
  }
  void Put(base::http::Request& req, std::string_view csrf_suffix) const {
    std::string header;
    for (const auto& [name, value] : cookies) {
      header += (header.empty() ? "" : "; ") + name + "=" + value;
      if (name.ends_with(csrf_suffix)) req.header.Set("X-CSRF-Token", value);
    }
    req.header.Set("Cookie", header);
  }
  // The same as request header lines, for a request written on a socket.
  std::string Lines(std::string_view csrf_suffix) const {
    std::string cookie, lines;
    for (const auto& [name, value] : cookies) {
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
      if (name.ends_with(csrf_suffix)) lines += "X-CSRF-Token: " + value + "\r\n";
    }
    return lines + "Cookie: " + cookie + "\r\n";
  }
};

struct Sides {
  base::http::Handler loopback;
  std::shared_ptr<base::http::ServeMux> loopback_routes;
  std::shared_ptr<platform::publicruntime::Router> public_origin;
  Jar admin, member;
  // The listeners' ports and the bytes of one request to each.
  int loopback_port = 0, public_port = 0;
  std::string loopback_request, public_request;
};

Sides& State() {
  static Sides sides;
  return sides;
}

base::http::TestRequest LoopbackRequest(std::string_view method, std::string_view target,
                                        std::string body = "") {
  base::http::TestRequest req =
      base::http::NewRequest(std::string(method), std::string(target), std::move(body));
  req.host = "localhost:18088";
  req.header.Set("Host", req.host);
  req.remote_addr = "127.0.0.1:50000";
  if (!req.owned_body) return req;
  req.header.Set("Content-Type", "application/json");
  return req;
}

// The administrator set up and past the terms (while nothing is bound, as setup requires), then
// the binding made ACTIVE and one active member of its organisation.
base::Error Prepare(base::pg::Pool& pool) {
  Sides& s = State();
  auto store = std::make_shared<platform::localadmin::Store>(pool, base::Clock());
  auto sessions = platform::localadmin::NewRandomSessionManager(base::Clock());
  if (!sessions) return sessions.error();
  auto admin = std::make_shared<platform::localadmin::Handler>(
      store, *sessions, std::make_shared<platform::localadmin::FailureLimiter>(base::Clock()));
  for (auto [target, body] :
       {std::pair{"/api/auth/local-admin/setup", R"({"password":"a bench password"})"},
        std::pair{"/api/auth/local-admin/terms-acceptance", R"({"accepted":true})"}}) {
    base::http::TestRequest req = LoopbackRequest("POST", target, body);
    s.admin.Put(req, "_local_csrf");
    base::http::ResponseRecorder rec;
    admin->ServeHTTP(rec, req);
    if (rec.code() >= 300) return base::Error(std::string(target) + ": " + rec.body());
    s.admin.Take(rec);
  }

  const std::string organization = base::uuid::NewV4().ToString();
  const base::uuid::Uuid member = base::uuid::NewV4();
  if (auto r = pool.Exec(kCtx,
                         "INSERT INTO company_binding (installation_id, organization_id, "
                         "organization_name, hostname, stage, created_at, updated_at) VALUES "
                         "(gen_random_uuid(), $1, 'Bench Builders', $2, 'ACTIVE', now(), now())",
                         base::pg::Param::Uuid(organization), kHost);
      !r) {
    return r.error();
  }
  if (auto r =
          pool.Exec(kCtx,
                    "INSERT INTO local_users (id, external_subject, display_name, local_role, "
                    "is_active, tarnvik_organization_id, created_at, updated_at) VALUES "
                    "($1, 'tarnvik:bench', 'Bench', 'MEMBER', true, $2, now(), now())",
                    base::pg::Param::Uuid(member.ToString()), base::pg::Param::Uuid(organization));
      !r) {
    return r.error();
  }
  base::http::ResponseRecorder minted;
  if (base::Error err = platform::auth::SessionManager(kSessionSecret, {}).Issue(minted, member)) {
    return err;
  }
  s.member.Take(minted);

  // The loopback side as the start-up assembles it, with the cheap route as its only route.
  auto members = std::make_shared<platform::members::Store>(pool, base::Clock());
  auto routes = std::make_shared<base::http::ServeMux>();
  if (base::Error err = routes->Handle(std::string("GET ") + kRoute, &CheapRoute)) return err;
  s.loopback_routes = routes;
  s.loopback = AssembleLoopbackPipeline({
      .attachment_dir = "/nonexistent/varnestra-public-bench/attachments",
      .source_frozen_at_start = false,
      .local_admin = [admin](base::http::ResponseWriter& w,
                             base::http::Request& req) { admin->ServeHTTP(w, req); },
      .credential_restore = {},
      .routes = routes,
      .gates = {
          .attribution = &withProductAttribution,
          .session =
              [admin](base::http::Handler next) { return admin->Middleware(std::move(next)); },
          .terms =
              [admin](base::http::Handler next) { return admin->TermsMiddleware(std::move(next)); },
          .maintenance =
              [members](base::http::Handler next) {
                return platform::publicruntime::NewSystemMaintenanceGate(
                    [members](const base::Context& c, const base::uuid::Uuid& id)
                        -> base::Result<platform::publicruntime::MaintenanceUser> {
                      auto user = members->CurrentUserOf(c, id);
                      if (!user) return base::Fail(user.error());
                      return platform::publicruntime::MaintenanceUser{user->is_system_administrator,
                                                                      user->company_access_stage};
                    },
                    std::move(next));
              },
          .pairing = {}},
  });

  // The public side as the start-up builds it, with the same route on the same handler.
  routeHandlers handlers;
  handlers.quoteAccess = &CheapRoute;
  auto router = newPublicRuntimeRouter({
      .activationEndpoint = "",
      .connectorSecrets =
          std::make_shared<platform::companyconnection::MemorySecretStore>(R"({"state":"idle"})"),
      .bindings =
          std::make_shared<platform::companyconnection::PostgresBindingStore>(pool, base::Clock()),
      .sessionSecrets =
          std::make_shared<platform::auth::FixedOAuthSessionSecretReader>(kSessionSecret),
      .claimer = std::make_shared<platform::auth::PostgresIdentityClaimer>(pool, base::Clock()),
      .localUsers = std::make_shared<platform::publicruntime::PostgresLocalUserLoader>(pool),
      .currentUsers = members,
      .lineSyncTrigger = {},
      .b2bEnrollment = {},
      .b2bTrigger = {},
      .credentialProof = {},
      .handlers = std::move(handlers),
  });
  if (!router) return router.error();
  s.public_origin = *router;
  return {};
}

void BM_PublicOriginMemberGet(benchmark::State& state) {
  Sides& s = State();
  for (auto _ : state) {
    base::http::TestRequest req = base::http::NewRequest("GET", kRoute);
    req.host = kHost;
    s.member.Put(req, "_csrf");
    base::http::ResponseRecorder rec;
    s.public_origin->ServePublicHTTP(rec, req, {.hostname = kHost, .ready = true});
    if (rec.code() != 200) {
      state.SkipWithError(("public origin answered " + rec.body()).c_str());
      return;
    }
  }
}

void BM_LoopbackPipelineGet(benchmark::State& state) {
  Sides& s = State();
  for (auto _ : state) {
    base::http::TestRequest req = LoopbackRequest("GET", kRoute);
    s.admin.Put(req, "_local_csrf");
    base::http::ResponseRecorder rec;
    s.loopback(rec, req);
    if (rec.code() != 200) {
      state.SkipWithError(("loopback answered " + rec.body()).c_str());
      return;
    }
  }
}

// One keep-alive HTTP/1.1 connection to 127.0.0.1 that sends a fixed request and reads its
// whole answer (Content-Length or chunked), reconnecting when the server closed it.
class SocketClient {
 public:
  explicit SocketClient(int port) : port_(port) {}
  ~SocketClient() { Close(); }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // The answer's status, or -1 when the exchange failed.
  int RoundTrip(const std::string& request) {
    if (fd_ < 0 && !Connect()) return -1;
    if (!SendAll(request)) {
      Close();
      return -1;
    }
    const int status = ReadAnswer();
    if (status < 0 || close_after_) Close();
    return status;
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    buffer_.clear();
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads more bytes into buffer_; false at the end of the stream or on an error.
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Waits until buffer_ holds a line end at or after from; its position.
  size_t FindLine(size_t from) {
    size_t at;
    while ((at = buffer_.find("\r\n", from)) == std::string::npos) {
      if (!Fill()) return std::string::npos;
    }
    return at;
  }
  bool Take(size_t n) {
    while (buffer_.size() < n) {
      if (!Fill()) return false;
    }
    buffer_.erase(0, n);
    return true;
  }
  int ReadAnswer() {
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return -1;
    }
    std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.size() < 12) return -1;
    const int status = std::atoi(head.c_str() + 9);
    close_after_ = head.find("\r\nconnection: close") != std::string::npos;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      while (true) {
        const size_t line = FindLine(0);
        if (line == std::string::npos) return -1;
        const size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        buffer_.erase(0, line + 2);
        if (!Take(size + 2)) return -1;
        if (size == 0) return status;
      }
    }
    const size_t length_at = head.find("\r\ncontent-length:");
    const size_t length = length_at == std::string::npos
                              ? 0
                              : std::strtoul(head.c_str() + length_at + 17, nullptr, 10);
    return Take(length) ? status : -1;
  }

  int port_;
  int fd_ = -1;
  bool close_after_ = false;
  std::string buffer_;
};

// Each of the benchmark's threads keeps its own connection.
void SocketGet(benchmark::State& state, int port, const std::string& request) {
  SocketClient client(port);
  for (auto _ : state) {
    const int status = client.RoundTrip(request);
    if (status != 200) {
      state.SkipWithError(("answered " + std::to_string(status)).c_str());
      return;
    }
  }
}

void BM_PublicOriginListenerGet(benchmark::State& state) {
  SocketGet(state, State().public_port, State().public_request);
}

void BM_LoopbackListenerGet(benchmark::State& state) {
  SocketGet(state, State().loopback_port, State().loopback_request);
}

// The public origin as the connector starts it (the listener on a free port here) and the
// loopback listener as the server's start-up opens it, both serving the prepared chains.
base::Error StartListeners(std::shared_ptr<platform::companyconnection::runningOrigin>& origin,
                           std::unique_ptr<base::http::Server>& loopback) {
  Sides& s = State();
  std::string public_address;
  auto started = platform::companyconnection::startPublicOriginWithRouter(
      [&public_address](base::http::Server& server, std::string_view,
                        std::string_view) -> base::Result<std::string> {
        base::Result<std::string> bound = server.Listen("127.0.0.1:0");
        if (bound) public_address = *bound;
        return bound;
      },
      s.public_origin);
  if (!started) return started.error();
  origin = *started;
  origin->Configure(kHost);
  origin->MarkReady();
  s.public_port = std::atoi(public_address.substr(public_address.rfind(':') + 1).c_str());
  s.public_request = std::string("GET ") + kRoute + " HTTP/1.1\r\nHost: " + kHost + "\r\n" +
                     s.member.Lines("_csrf") + "\r\n";

  loopback =
      std::make_unique<base::http::Server>(s.loopback, LoopbackServerOptions(s.loopback_routes));
  if (base::Result<std::string> bound = loopback->Listen("127.0.0.1:0"); !bound) {
    return bound.error();
  }
  if (base::Error err = loopback->Start()) return err;
  s.loopback_port = loopback->port();
  s.loopback_request = std::string("GET ") + kRoute +
                       " HTTP/1.1\r\nHost: localhost:" + std::to_string(s.loopback_port) + "\r\n" +
                       s.admin.Lines("_local_csrf") + "\r\n";
  return {};
}

BENCHMARK(BM_PublicOriginMemberGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackPipelineGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicOriginListenerGet)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackListenerGet)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::printf("public_bench: needs DATABASE_URL of a migrated database; run bench/public.sh\n");
    return 0;
  }
  base::Result<base::pg::Pool> pool = base::pg::Pool::Open(kCtx, url);
  if (!pool) {
    std::fprintf(stderr, "public_bench: %s\n", pool.error().Message().c_str());
    return 1;
  }
  if (base::Error err = Prepare(*pool)) {
    std::fprintf(stderr, "public_bench: prepare: %s\n", err.Message().c_str());
    return 1;
  }
  std::shared_ptr<platform::companyconnection::runningOrigin> origin;
  std::unique_ptr<base::http::Server> loopback;
  if (base::Error err = StartListeners(origin, loopback)) {
    std::fprintf(stderr, "public_bench: listeners: %s\n", err.Message().c_str());
    return 1;
  }
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("member GET through the public origin / loopback pipeline",
                                    reporter.Seconds("BM_PublicOriginMemberGet"),
                                    reporter.Seconds("BM_LoopbackPipelineGet"), 1.5);
  bench::RatioReporter::PrintAtMost("the same on sockets, 64 connections: public origin / loopback",
                                    reporter.Seconds("BM_PublicOriginListenerGet"),
                                    reporter.Seconds("BM_LoopbackListenerGet"), 1.2);
  (void)origin->Shutdown(base::Context::Background());
  (void)loopback->Shutdown(std::chrono::seconds(5));
  return 0;
}
