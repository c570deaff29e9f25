// A field-report batch of 500 records (a 19.5 KB note each, about 10 MB of JSON) delivered into a
// fresh case two ways, in the same run:
//   - over the local field link: HTTPS to the link on a private address, the pairing's checks, the
//     import, the REPORT_RESULTS receipt written beside the case and answered;
//   - as the IMPORT_REPORTS command on the loopback API (plain HTTP to the execution-billing
//     handler), the same batch inside the command body.
// The ratio shows what TLS and the receipt add (aim at most 1.5x). The link needs a private IPv4
// address, so the program moves into a network namespace of its own with a veth pair before it
// starts any thread (run it as root); the database is reached over its Unix socket, which every
// namespace shares. bench/field_link.sh starts a cluster and gives DATABASE_URL.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/http/client.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/auth/acting_user.h"
#include "platform/members/store.h"

namespace {

namespace eb = executionbilling;
using base::json::Value;
using base::pg::Param;

// Builds one process-wide Fixture, makes new cases through the handler's mux, and times how long a
// batch takes to arrive over each of the two paths. main fills the fixture in a fixed order:
// network, database rows, store and handler, link, link client, loopback server; the benchmarks
// then reach it through F(). Each iteration prepares its case, and for the link its credential,
// with the timer paused, so that only the sending of the finished request and its answer are
// timed.
const base::Context kCtx = base::Context::Background();
// With kNoteBytes this gives 500 * 19,500 = 9,750,000 bytes of note text a batch, the figure both
// benchmarks report as bytes processed.
constexpr int kRecords = 500;
constexpr size_t kNoteBytes = 19'500;
// Must stay the address that EnterNetwork gives to vt1: the listener binds to it, the offer names
// it as its endpoint, and the link client calls it.
constexpr const char* kLinkAddress = "10.205.0.2:9443";
// The same subject stands in the assignment, in the batch's actorSubject and in the authorSubject
// of each record, so change it only here.
constexpr const char* kCrew = "tarnvik:fe000000-0000-4000-8000-00000000c4e3";
// Every case saves its line under this id, and each record points to it as itemId.
constexpr const char* kLine = "fe000000-0000-4000-8000-00000000001e";

// Members are destroyed in reverse order, so the loopback server goes before the mux and the
// handler that its callback uses. Keep api declared after them.
struct Fixture {
  base::pg::Pool pool;
  // One id in two roles: the local_users row that main inserts, and the actor put into the context
  // of each API request.
  base::uuid::Uuid manager;
  std::shared_ptr<eb::Store> store;
  std::unique_ptr<eb::Handler> handler;
  base::http::ServeMux mux;
  std::unique_ptr<base::http::Server> api;
  std::string api_origin;
  std::string state_dir;
  // A pointer because its options are known only at run time: the CA file lies in state_dir, which
  // main chooses.
  std::unique_ptr<base::http::Client> link_client;
  // The same 120 s limit as the link client's, so that neither path gives up sooner than the
  // other.
  base::http::Client api_client{{.timeout = std::chrono::seconds(120)}};
};

// Built on first use, which main reaches only after EnterNetwork, so no member exists before the
// namespace changes.
Fixture& F() {
  static Fixture f;
  return f;
}

// The handler's answer to one request of the manager, straight through the mux.
base::http::ResponseRecorder Call(const std::string& method, const std::string& target,
                                  std::string body = "") {
  base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
  req.ctx = platform::auth::WithActorID(req.ctx, F().manager);
  base::http::ResponseRecorder rec;
  F().mux.ServeHTTP(rec, req);
  return rec;
}

// The parse limit is 64 << 20 = 67,108,864 bytes. An answer that does not parse or has no "data"
// gives a default Value, so callers check the status code first.
Value Data(const base::http::ResponseRecorder& rec) {
  auto v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
  return v && v->Find("data") ? *v->Find("data") : Value();
}

// Type and payload are inserted as they stand, without escaping, so payload must already be valid
// JSON. Each call makes a new operationId, so no two commands share one.
std::string CommandBody(int64_t revision, const std::string& type, const std::string& payload) {
  return R"({"expectedRevision":)" + std::to_string(revision) + R"(,"operationId":")" +
         base::uuid::NewV4().ToString() + R"(","type":")" + type + R"(","payload":)" + payload +
         "}";
}

struct NewCase {
  std::string id, assignment;
  int64_t revision = 0;
};

// A case with one line and one assignment to the crew, made through the handler.
std::optional<NewCase> MakeCase() {
  // The expected revisions follow the order of the steps: the new case is at 1, SAVE_LINE expects
  // 1 and leaves 2, and ASSIGN expects 2. A step added between them shifts the numbers after it.
  auto made = Call("POST", "/api/v1/execution-cases",
                   R"({"name":"Bench","acceptanceBasis":"signed","initialCapabilities":[]})");
  if (made.code() != 201) return std::nullopt;
  NewCase c;
  c.id = std::string(Data(made).Find("id")->string_value());
  const std::string commands = "/api/v1/execution-cases/" + c.id + "/commands";
  if (Call("POST", commands,
           CommandBody(1, "SAVE_LINE",
                       std::string(R"({"id":")") + kLine +
                           R"(","name":"Wall","unit":"m","contractQuantity":"100000"})"))
          .code() != 200) {
    return std::nullopt;
  }
  auto assigned = Call("POST", commands,
                       CommandBody(2, "ASSIGN",
                                   std::string(R"({"subject":")") + kCrew +
                                       R"(","displayName":"Crew","lineIds":[")" + kLine +
                                       R"("],"canViewPrice":false,"attachmentVersionIds":[],)"
                                       R"("revoked":false})"));
  if (assigned.code() != 200) return std::nullopt;
  const Value doc = Data(assigned);
  // The case is new and has had a single ASSIGN, so the first element is the assignment just made.
  c.assignment = std::string(doc.Find("assignments")->elements()[0].Find("id")->string_value());
  // Taken from the answer instead of counted here; IMPORT_REPORTS sends it back as its
  // expectedRevision.
  c.revision = doc.Find("revision")->Int64().value_or(0);
  return c;
}

// New batch and record ids on each call keep one delivery from repeating an earlier one. The note
// is plain 'n' characters, which need no JSON escapes, so its 19,500 bytes are also its size on
// the wire.
std::string Batch(const NewCase& c) {
  const std::string note(kNoteBytes, 'n');
  std::string out = R"({"format":"velmaris-field-exchange/v1","kind":"FIELD_REPORTS","batchId":")" +
                    base::uuid::NewV4().ToString() +
                    R"(","createdAt":"2026-03-01T10:00:00Z","source":{"product":"tuvokestrand",)"
                    R"("installationId":null,"organizationId":null,"actorSubject":")" +
                    kCrew + R"("},"caseId":")" + c.id + R"(","assignmentId":")" + c.assignment +
                    R"(","records":[)";
  // Reserves 500 * (19,500 + 400) = 9,950,000 bytes. The fields around a note take well under 400
  // bytes, so the appends below do not have to regrow the string.
  out.reserve(kRecords * (kNoteBytes + 400));
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":")" + base::uuid::NewV4().ToString() + R"(","revision":1,"itemId":")" + kLine +
           R"(","itemRevision":1,"authorSubject":")" + kCrew +
           R"(","recordDate":"2026-03-01","recordedAt":"2026-03-01T09:00:00Z","location":"",)"
           R"("purpose":"COMPLETION","quantity":"1","unit":"m","note":")" +
           note + R"("})";
  }
  return out + "]}";
}

// A credential of a pairing for the case's assignment: an offer and its claim.
std::optional<std::string> Pair(const NewCase& c) {
  // The offer and the claim are built from the same origin, so the endpoint offered is the one the
  // claim goes to.
  const std::string origin = std::string("https://") + kLinkAddress;
  auto offer = Call("POST", "/api/v1/execution-cases/" + c.id + "/field-link/offers",
                    R"({"assignmentId":")" + c.assignment + R"(","endpoint":")" + origin + R"("})");
  if (offer.code() != 200) return std::nullopt;
  // The offer went through the mux as the manager, but the claim goes over HTTPS to the link
  // itself. It carries the pair code and no Authorization header, since the credential is what it
  // returns.
  base::http::ClientRequest req{"POST", origin + "/field-link/v1/claim", {}, ""};
  req.header.Set("Content-Type", "application/json");
  req.body = std::string(R"({"pairCode":")") +
             std::string(Data(offer).Find("pairCode")->string_value()) + R"("})";
  auto claimed = F().link_client->Do(kCtx, req);
  if (!claimed || claimed->status != 200) return std::nullopt;
  auto v = base::json::Parse(claimed->body);
  return std::string(v->Find("credential")->string_value());
}

void BM_FieldLinkPost(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new case for each iteration, so that a batch never lands among the records of an earlier
    // one.
    std::optional<NewCase> c = MakeCase();
    // Pairs only when the case exists; an empty credential then stands for either failure, and one
    // check covers both.
    std::optional<std::string> credential = c ? Pair(*c) : std::nullopt;
    if (!credential) {
      state.SkipWithError("case or pairing failed");
      return;
    }
    // The request, with about 10 MB of JSON, is put together while the timer is paused, so string
    // building does not count.
    base::http::ClientRequest req{
        "POST", std::string("https://") + kLinkAddress + "/field-link/v1/reports", {}, Batch(*c)};
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + *credential);
    state.ResumeTiming();
    auto res = F().link_client->Do(kCtx, req);
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.c_str() : res.error().Message().c_str());
      return;
    }
  }
  // Counts note text only, not the JSON around it. BM_ImportReportsApi uses the same figure, so
  // the two rates can be compared.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecords * kNoteBytes));
}

void BM_ImportReportsApi(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<NewCase> c = MakeCase();
    if (!c) {
      state.SkipWithError("case failed");
      return;
    }
    // The batch is nested as payload.batch of the command, and the whole body is built before the
    // timer resumes. It needs no pairing: the server's callback sets the manager as the caller.
    base::http::ClientRequest req{
        "POST",
        F().api_origin + "/api/v1/execution-cases/" + c->id + "/commands",
        {},
        CommandBody(c->revision, "IMPORT_REPORTS", R"({"batch":)" + Batch(*c) + "}")};
    req.header.Set("Content-Type", "application/json");
    state.ResumeTiming();
    auto res = F().api_client.Do(kCtx, req);
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.substr(0, 200).c_str() : res.error().Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecords * kNoteBytes));
}

// Three iterations are fixed because each one needs a costly untimed setup. Real time is used
// because much of the work runs in server threads and in the database, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_FieldLinkPost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImportReportsApi)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The namespace, before any thread exists, so that every thread of the program is in it.
bool EnterNetwork() {
  // unshare moves only the calling thread; threads and child processes started later inherit its
  // namespace, among them the shell that runs the ip commands below.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "field_link_bench: cannot make a network namespace (run as root): %s\n",
                 std::strerror(errno));
    return false;
  }
  // A new network namespace starts with its loopback interface down, so lo is brought up first;
  // the loopback API needs it. The && chain stops at the first command that fails, and system then
  // returns non-zero.
  const char* setup =
      "ip link set lo up && ip link add vt0 type veth peer name vt1 && "
      "ip addr add 10.205.0.1/24 dev vt0 && ip addr add 10.205.0.2/24 dev vt1 && "
      "ip link set vt0 up && ip link set vt1 up";
  if (std::system(setup) != 0) {
    std::fprintf(stderr, "field_link_bench: cannot set up the veth pair (ip)\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("DATABASE_URL");
  // Checked before the namespace is made, so this hint also appears without root. A missing URL
  // ends with exit code 0.
  if (url == nullptr || *url == '\0') {
    std::printf(
        "field_link_bench: needs DATABASE_URL of a migrated database; run "
        "bench/field_link.sh\n");
    return 0;
  }
  if (!EnterNetwork()) return 1;
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("field_link_bench", "bench/field_link.sh", &exit_code);
  if (!db) return exit_code;
  Fixture& f = F();
  f.pool = db->pool;
  f.manager = base::uuid::NewV4();
  const base::uuid::Uuid organization = base::uuid::NewV4();
  // Both inserts run, in this order, while the list is being built; the loop then looks at the
  // results and reports the first error. Both rows carry the same organization id, which ties the
  // manager to the bound company.
  for (auto done :
       {f.pool.Exec(kCtx,
                    "INSERT INTO company_binding (installation_id, organization_id, "
                    "organization_name, hostname, stage, created_at, updated_at) VALUES ($1, $2, "
                    "'Bench', 'bench.example.com', 'ACTIVE', now(), now())",
                    Param::Uuid(base::uuid::NewV4().ToString()),
                    Param::Uuid(organization.ToString())),
        f.pool.Exec(kCtx,
                    "INSERT INTO local_users (id, external_subject, display_name, local_role, "
                    "is_active, created_at, updated_at, tarnvik_organization_id) VALUES ($1, $2, "
                    "'Manager', 'MEMBER', true, now(), now(), $3)",
                    Param::Uuid(f.manager.ToString()), "tarnvik:" + f.manager.ToString(),
                    Param::Uuid(organization.ToString()))}) {
    if (!done) {
      std::fprintf(stderr, "field_link_bench: %s\n", done.error().Message().c_str());
      return 1;
    }
  }
  // A new directory name for each run keeps attachments and link state apart from those of other
  // runs.
  const std::string root = std::filesystem::temp_directory_path() /
                           ("field-link-bench-" + base::uuid::NewV4().ToString());
  const std::string attachments = root + "/data/attachments";
  std::filesystem::create_directories(attachments);
  f.state_dir = root + "/link-state";

  const base::Clock clock = base::timeutil::SystemClock();
  auto members = std::make_shared<platform::members::Store>(f.pool, clock);
  auto access = std::make_shared<quoteaccess::Store>(f.pool, clock, members);
  f.store = std::make_shared<eb::Store>(f.pool, clock, access, nullptr, attachments);
  // The handler and the listener share this one pairing object: offers are made through the
  // handler and claimed through the listener.
  auto pairing = std::make_shared<eb::exchange::productPairing>();
  f.handler = std::make_unique<eb::Handler>(
      f.store, pairing, std::make_shared<eb::exchange::productListener>(f.store, pairing));
  for (std::string_view pattern : eb::kRoutes) (void)f.mux.Handle(pattern, f.handler->AsHandler());
  // An Error converts to true when it holds a failure. The link must be started before link_client
  // is made, whose CA file is read from the state directory handed over here.
  if (base::Error err = f.handler->StartLAN(kCtx, kLinkAddress, f.state_dir, attachments, "")) {
    std::fprintf(stderr, "field_link_bench: start link: %s\n", err.Message().c_str());
    return 1;
  }
  f.link_client = std::make_unique<base::http::Client>(base::http::ClientOptions{
      .timeout = std::chrono::seconds(120), .ca_file = f.state_dir + "/certificate.pem"});
  // The loopback API: the same handler behind a plain HTTP server, the manager as the caller.
  f.api = std::make_unique<base::http::Server>(
      [](base::http::ResponseWriter& w, base::http::Request& req) {
        req.ctx = platform::auth::WithActorID(req.ctx, F().manager);
        F().mux.ServeHTTP(w, req);
      });
  // Port 0 lets the system pick a free port; Listen returns the address it bound, which becomes
  // api_origin.
  auto bound = f.api->Listen("127.0.0.1:0");
  if (!bound || f.api->Start()) {
    std::fprintf(stderr, "field_link_bench: loopback API did not start\n");
    return 1;
  }
  f.api_origin = "http://" + *bound;
  // An extra case, used only to print the size of a batch; the notes alone make 9,750,000 /
  // 1,048,576 = 9.30 MiB. If it cannot be made, only this line of output is left out.
  std::optional<NewCase> probe = MakeCase();
  if (probe)
    std::printf("batch: %d records, %.2f MiB of JSON\n\n", kRecords,
                Batch(*probe).size() / 1048576.0);

  // The names passed to Seconds below must match the registered benchmark functions. As an
  // example, 300 ms over the link against 200 ms on the API is a ratio of 1.5, just at the aim.
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("batch over the field link vs IMPORT_REPORTS on the API",
                                    reporter.Seconds("BM_FieldLinkPost"),
                                    reporter.Seconds("BM_ImportReportsApi"), 1.5);
  (void)f.api->Shutdown(std::chrono::seconds(5));
  std::filesystem::remove_all(root);
  return 0;
}
