// Every route either side of the server registers, met the way an office meets it: the start-up's
// own resources, stores and handlers over the real database, the loopback pipeline on a listener
// of its own and the public-origin router behind a public-origin listener, each asked over HTTP
// by a signed-in user. HEAD and OPTIONS are asked of every pattern, with well-formed ids in place
// of the wildcards: whatever a family makes of them, none may answer with a server error, and no
// HEAD answer may carry a body.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "cmd/varnestra-api/application.h"
#include "cmd/varnestra-api/handlers.h"
#include "cmd/varnestra-api/serve.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/auth/member_session.h"
#include "platform/companyconnection/public_origin.h"
#include "platform/publicruntime/router.h"
#include "tests/database/test_database.h"

namespace {

namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();
constexpr char kHost[] = "quotes.velmaris.com";
constexpr char kOrganization[] = "0a5b3c1d-2e4f-4a6b-8c7d-9e0f1a2b3c4d";
const std::vector<std::uint8_t> kSessionSecret(32, 7);

// The value of a wildcard: a fresh UUID for an id, a value of the right form for the rest.
std::string SampleValue(std::string_view name) {
  if (name == "slot") return "1";
  if (name == "index") return "0";
  if (name == "defaultName") return "left-sidebar";
  return base::uuid::NewV4().ToString();
}

// The request target of a registered pattern: its path with every wildcard filled in ("{$}"
// leaves the trailing slash; a subtree is asked at its root).
std::string TargetOf(std::string_view pattern) {
  std::string_view rest = pattern.substr(pattern.find('/'));
  std::string out;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    out += '/';
    const std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (seg == "{$}") continue;
    if (seg.starts_with('{') && seg.ends_with('}')) {
      seg = seg.substr(1, seg.size() - 2);
      if (seg.ends_with("...")) seg.remove_suffix(3);
      out += SampleValue(seg);
    } else {
      out += seg;
    }
  }
  return out;
}

// One exchange on a connection of its own, read to its close, so that any byte after the head is
// seen as the body it is.
struct RawAnswer {
  int status = 0;  // 0: no answer came
  std::string head, body;
};

RawAnswer Exchange(int port, const std::string& request) {
  RawAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  const timeval bound{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  }
  ::close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  answer.head = got.substr(0, end);
  if (end != std::string::npos) answer.body = got.substr(end + 4);
  if (answer.head.starts_with("HTTP/1.1 ") && answer.head.size() >= 12) {
    answer.status = std::atoi(answer.head.substr(9, 3).c_str());
  }
  return answer;
}

// Who asks, and where: the listener's port, the Host it is asked under, the session's cookies
// and CSRF token.
struct Caller {
  int port = 0;
  std::string host;
  std::string cookie, csrf;
};

// HEAD and OPTIONS of every pattern; one line for each answer that breaks the rule.
std::vector<std::string> AskEveryPattern(const Caller& caller,
                                         const std::vector<std::string>& patterns) {
  std::vector<std::string> faults;
  for (const std::string& pattern : patterns) {
    const std::string target = TargetOf(pattern);
    for (const char* method : {"HEAD", "OPTIONS"}) {
      const RawAnswer a = Exchange(
          caller.port, std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + caller.host +
                           "\r\nCookie: " + caller.cookie + "\r\nX-CSRF-Token: " + caller.csrf +
                           "\r\nConnection: close\r\n\r\n");
      const bool head_with_body = std::string_view(method) == "HEAD" && !a.body.empty();
      // A 401 would be the caller's session not taken, which leaves every route untried.
      if (a.status == 0 || a.status == 401 || a.status >= 500 || head_with_body) {
        faults.push_back(pattern + ": " + method + " " + target + " answered " +
                         (a.status == 0 ? "nothing" : std::to_string(a.status)) +
                         (head_with_body ? " with a body" : "") + "\n  " + a.head + "\n  " +
                         a.body.substr(0, 200));
      }
    }
  }
  return faults;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The Cookie value of every cookie set, and the value of the one whose name holds csrf_name.
std::pair<std::string, std::string> CookiesOf(const base::http::Header& header,
                                              std::string_view csrf_name) {
  std::string cookies, csrf;
  for (std::string_view line : header.Values("Set-Cookie")) {
    const std::string pair(line.substr(0, line.find(';')));
    if (pair.find(csrf_name) != std::string::npos) csrf = pair.substr(pair.find('=') + 1);
    cookies += (cookies.empty() ? "" : "; ") + pair;
  }
  return {cookies, csrf};
}

class EveryRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    varnestraproduct::ConfigureIdentity();
    db = vtest::TestDatabase::Create();
    ASSERT_TRUE(db);
    char tmpl[] = "/tmp/every-route-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/web");
    std::ofstream(root + "/web/index.html") << "<!doctype html><title>Varnestra</title>\n";
    config.database_url = db->url();
    config.attachment_dir = root + "/data/attachments";
    config.web_dir = root + "/web";

    res = std::make_unique<Resources>();
    base::Result<printdesign::builtInDefaultRegistry> presets = printdesign::LoadBuiltInDefaults();
    ASSERT_TRUE(presets) << presets.error().Message();
    res->print_presets =
        std::make_shared<const printdesign::builtInDefaultRegistry>(std::move(*presets));
    ASSERT_FALSE(OpenResources(kCtx, config, *res));
    // Without markers beside the attachments the write freeze and the offline answers stay out.
    ASSERT_FALSE(res->offline);
    stores = std::make_unique<Stores>(BuildStores(*res, config));
    base::Result<Handlers> built = BuildHandlers(*res, *stores, config);
    ASSERT_TRUE(built) << built.error().Message();
    handlers = std::make_unique<Handlers>(std::move(*built));
  }

  void TearDown() override {
    if (origin) {
      EXPECT_FALSE(origin->Shutdown(kCtx));
    }
    if (loopback) {
      EXPECT_FALSE(loopback->Shutdown(std::chrono::seconds(15)));
    }
    handlers.reset();
    stores.reset();
    res.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // The local administrator of the fresh installation, set up and past the terms.
  std::optional<Caller> SetUpAdministrator(int port) {
    base::http::ClientOptions options;
    options.timeout = std::chrono::seconds(120);
    base::http::Client client(options);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    base::http::Header json;
    json.Set("Content-Type", "application/json");
    auto setup = client.Do(kCtx, {.method = "POST",
                                  .url = origin + "/api/auth/local-admin/setup",
                                  .header = json,
                                  .body = R"({"password":"correct horse battery staple"})"});
    if (!setup || setup->status != 201) {
      ADD_FAILURE() << "setup: " << (setup ? setup->body : setup.error().Message());
      return std::nullopt;
    }
    auto [cookie, csrf] = CookiesOf(setup->header, "varnestra_local_csrf=");
    base::http::Header session = json;
    session.Set("Cookie", cookie);
    session.Set("X-CSRF-Token", csrf);
    auto terms = client.Do(kCtx, {.method = "POST",
                                  .url = origin + "/api/auth/local-admin/terms-acceptance",
                                  .header = session,
                                  .body = R"({"accepted":true})"});
    if (!terms || terms->status != 204) {
      ADD_FAILURE() << "terms: " << (terms ? terms->body : terms.error().Message());
      return std::nullopt;
    }
    return Caller{.port = port, .host = "127.0.0.1", .cookie = cookie, .csrf = csrf};
  }

  // An active company with one member, whose session the public origin admits.
  std::optional<Caller> SignInMember(int port) {
    const base::uuid::Uuid member = base::uuid::NewV4();
    auto bound = db->pool().Exec(kCtx,
                                 "INSERT INTO company_binding (installation_id, organization_id, "
                                 "organization_name, hostname, stage, created_at, updated_at) "
                                 "VALUES (gen_random_uuid(), $1, 'Tarnvik Builders', $2, 'ACTIVE', "
                                 "now(), now())",
                                 base::pg::Param::Uuid(kOrganization), kHost);
    auto joined = db->pool().Exec(kCtx,
                                  "INSERT INTO local_users (id, external_subject, display_name, "
                                  "local_role, is_active, tarnvik_organization_id, created_at, "
                                  "updated_at) VALUES ($1, 'tarnvik:m', 'M', 'MEMBER', true, $2, "
                                  "now(), now())",
                                  base::pg::Param::Uuid(member.ToString()),
                                  base::pg::Param::Uuid(kOrganization));
    if (!bound || !joined) {
      ADD_FAILURE() << (bound ? joined.error() : bound.error()).Message();
      return std::nullopt;
    }
    base::http::ResponseRecorder minted;
    if (base::Error err =
            platform::auth::SessionManager(kSessionSecret, {}).Issue(minted, member)) {
      ADD_FAILURE() << err.Message();
      return std::nullopt;
    }
    auto [cookie, csrf] = CookiesOf(minted.header(), "_csrf=");
    return Caller{.port = port, .host = kHost, .cookie = cookie, .csrf = csrf};
  }

  std::unique_ptr<vtest::TestDatabase> db;
  std::string root;
  Configuration config;
  std::unique_ptr<Resources> res;
  std::unique_ptr<Stores> stores;
  std::unique_ptr<Handlers> handlers;
  std::unique_ptr<base::http::Server> loopback;
  std::shared_ptr<platform::companyconnection::runningOrigin> origin;
};

TEST_F(EveryRoute, AnswersHeadAndOptionsWithoutAServerErrorOnBothSides) {
  // The loopback side as the run serves it, while the installation is still LOCAL, so that the
  // system administrator passes every gate.
  base::Result<LoopbackSide> side = AssembleLoopback(*res, config, *handlers);
  ASSERT_TRUE(side) << side.error().Message();
  loopback =
      std::make_unique<base::http::Server>(side->pipeline, LoopbackServerOptions(side->routes));
  ASSERT_TRUE(loopback->Listen("127.0.0.1:0"));
  ASSERT_FALSE(loopback->Start());
  std::optional<Caller> admin = SetUpAdministrator(loopback->port());
  ASSERT_TRUE(admin);
  const std::vector<std::string> loopback_patterns = side->routes->RegisteredPatterns();
  // Every family the start-up builds, the optional ones and the web application included.
  EXPECT_GT(loopback_patterns.size(), 150u);
  EXPECT_EQ(Lines(AskEveryPattern(*admin, loopback_patterns)), "");

  // The public origin as the connector serves it, with a session secret of its own: the
  // development mode this test runs in keeps none, and without one every member is refused
  // with 503 OAUTH_SECRET_UNAVAILABLE before any route is looked at.
  publicRuntimeDependencies deps = handlers->public_origin;
  deps.sessionSecrets =
      std::make_shared<platform::auth::FixedOAuthSessionSecretReader>(kSessionSecret);
  auto router = newPublicRuntimeRouter(std::move(deps));
  ASSERT_TRUE(router) << router.error().Message();
  // On a port of its own rather than the product's fixed one.
  int public_port = 0;
  auto started = platform::companyconnection::startPublicOriginWithRouter(
      [&public_port](base::http::Server& server, std::string_view,
                     std::string_view) -> base::Result<std::string> {
        auto bound = server.Listen("127.0.0.1:0");
        public_port = server.port();
        return bound;
      },
      *router);
  ASSERT_TRUE(started) << started.error().Message();
  origin = *started;
  origin->Configure(kHost);
  origin->MarkReady();
  std::optional<Caller> member = SignInMember(public_port);
  ASSERT_TRUE(member);
  const std::vector<std::string> public_patterns = (*router)->RegisteredPatterns();
  EXPECT_GT(public_patterns.size(), 150u);
  EXPECT_EQ(Lines(AskEveryPattern(*member, public_patterns)), "");
}

}  // namespace
