// A member's GET of a cheap business route through the public-origin router (host check, the
// binding, the member session and its user, the company access gate, the handler), beside the
// loopback pipeline's time for the same route in the same run (write freeze, attribution,
// security headers, the local administrator's session, the terms gate, the maintenance gate,
// the route table). The route is GET /api/v1/current-user, which both sides serve, with a
// handler that writes a fixed body, so that the figures are the two chains' own cost. Both read
// the real database, as they do when serving. Needs DATABASE_URL of a migrated database;
// bench/public.sh gives it a cluster of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/pg/pool.h"
#include "base/uuid/uuid.h"
#include "bench/ratios.h"
#include "cmd/varnestra-api/attribution.h"
#include "cmd/varnestra-api/pipeline.h"
#include "cmd/varnestra-api/public_routes.h"
#include "internal/quoteaccess/member_view.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/auth/member_session.h"
#include "platform/auth/oauth.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"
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
};

struct Sides {
  base::http::Handler loopback;
  std::shared_ptr<platform::publicruntime::Router> public_origin;
  Jar admin, member;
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
      .currentUsers = std::make_shared<quoteaccess::memberView>(
          std::make_shared<quoteaccess::Store>(pool, base::Clock(), members)),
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

BENCHMARK(BM_PublicOriginMemberGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackPipelineGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("member GET through the public origin / loopback pipeline",
                                    reporter.Seconds("BM_PublicOriginMemberGet"),
                                    reporter.Seconds("BM_LoopbackPipelineGet"), 1.5);
  return 0;
}
