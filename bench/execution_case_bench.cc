// The execution-billing case store on large cases: 2,000 contract lines, 200 estimates and 30
// daily journals without photos, and a number of field reports (about the size a long project
// reaches). Each figure is measured beside its floor in the same run:
//   - a command (SAVE_STAGE replacing one stage: lock, decode, apply, encode, write the case and
//     the operation record) on a case of 20,000 reports, beside SELECT … FOR UPDATE and UPDATE of
//     the same document bytes;
//   - the view (Get and the answer's body as the handler writes it) of cases of 500, 5,000 and
//     50,000 reports (the benchmark's argument), beside the bare SELECT of the document. The
//     SELECT leaves out work the view cannot skip: the document has to be read as JSON and
//     written again with its members in sorted order. That work, done by the generic reader and
//     canonical writer on the same bytes in memory, is printed beside the floor, and the view is
//     also set against the sum of both;
//   - List of 200 cases of a second user beside the bare SELECT of those documents.
// The database is the migrated one in DATABASE_URL; bench/execution_case.sh gives it a cluster of
// its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/members/store.h"

namespace {

using base::json::Value;
using base::pg::Param;
using base::uuid::Uuid;
namespace eb = executionbilling;

const base::Context kCtx = base::Context::Background();
// The stage every command replaces.
constexpr std::string_view kStageId = "5b1e3c2a-7d4f-4e8a-9b6c-1f2e3d4c5b6a";

struct Fixture {
  base::pg::Pool pool;
  std::shared_ptr<eb::Store> store;
  Uuid actor;    // holds every capability in the large case
  Uuid lister;   // holds a grant in the 200 listed cases
  Uuid case_id;  // the case the commands change
  int64_t revision = 1;
  // The viewed cases by their number of reports, and each one's document as its column gives it.
  std::map<int64_t, Uuid> view_cases;
  std::map<int64_t, std::string> view_texts;
};

// The numbers of reports of the viewed cases.
constexpr int64_t kViewReports[] = {500, 5'000, 50'000};

Fixture& F() {
  static Fixture f;
  return f;
}

std::string N(int64_t n) { return std::to_string(n); }
std::string Q(const std::string& s) { return "\"" + s + "\""; }

// The text of a case with the given numbers of records, owned by owner with every capability.
std::string CaseText(const Uuid& id, const Uuid& owner, int lines, int reports, int estimates,
                     int journals) {
  const std::string at = Q("2027-03-01T08:00:00Z");
  std::string t = "{\"id\":" + Q(id.ToString()) + ",\"revision\":1,\"name\":\"Harbour tower\"," +
                  "\"ownerId\":" + Q(owner.ToString()) + ",\"acceptanceBasis\":\"signed order\"," +
                  "\"grants\":{" + Q(owner.ToString()) + ":[\"MANAGE\",\"FINANCE\",\"REVIEW\"]},";
  t += "\"lines\":[";
  for (int i = 0; i < lines; ++i) {
    if (i) t += ",";
    t += "{\"revision\":0,\"id\":\"line-" + N(i) + "\",\"name\":\"Wall tiling, level " + N(i) +
         "\",\"unit\":\"m2\",\"contractQuantity\":\"125.5\",\"contractAmount\":" + N(10'000 + i) +
         "}";
  }
  t += "],\"stages\":[{\"id\":\"" + std::string(kStageId) +
       "\",\"name\":\"Stage\",\"grossAmount\":0,\"revision\":1,"
       "\"conditions\":[]}],\"reports\":[";
  for (int i = 0; i < reports; ++i) {
    if (i) t += ",";
    t += "{\"id\":\"report-" + N(i) + "\",\"sourceRecordId\":\"record-" + N(i) +
         "\",\"revision\":1,\"assignmentId\":\"assignment-1\",\"lineId\":\"line-" +
         N(i % (lines > 0 ? lines : 1)) +
         "\",\"claimedSubject\":\"tarnvik:6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f\","
         "\"quantity\":\"1.25\",\"unit\":\"m2\",\"occurredAt\":" +
         at + ",\"progress\":\"IN_PROGRESS\",\"note\":\"north face done\",\"contentHash\":\"" +
         std::string(64, 'a') +
         "\",\"source\":{\"product\":\"field\"},\"verification\":\"VERIFIED\","
         "\"purpose\":\"COMPLETION\"}";
  }
  t += "],\"estimates\":[";
  for (int i = 0; i < estimates; ++i) {
    if (i) t += ",";
    t += "{\"id\":\"estimate-" + N(i) + "\",\"stageId\":\"" + std::string(kStageId) +
         "\",\"stageRevision\":1,\"stageSnapshot\":{\"id\":\"" + std::string(kStageId) +
         "\",\"name\":"
         "\"Stage\",\"grossAmount\":0,\"revision\":1,\"conditions\":[]},\"period\":\"2027-03\","
         "\"mode\":\"QUANTITY\",\"allocations\":[";
    for (int a = 0; a < 10; ++a) {
      if (a) t += ",";
      t += "{\"reportId\":\"report-" + N((i * 10 + a) % (reports > 0 ? reports : 1)) +
           "\",\"reportRevision\":1,\"quantity\":\"1.25\"}";
    }
    t += "],\"acceptedAllocations\":[],\"grossAmount\":120000,\"deduction\":0,\"retention\":"
         "6000,\"advanceRecovery\":0,\"approvedAmount\":114000,\"status\":\"APPROVED\","
         "\"reason\":\"\"}";
  }
  t += "],\"dailyJournals\":[";
  for (int i = 0; i < journals; ++i) {
    if (i) t += ",";
    t += "{\"id\":\"journal-" + N(i) + "\",\"importedAt\":" + at +
         ",\"importedBy\":" + Q(owner.ToString()) + ",\"contentHash\":\"" + std::string(64, 'b') +
         "\",\"verification\":\"VERIFIED\",\"document\":{\"format\":"
         "\"velmaris-daily-journal/v1\",\"kind\":\"DAILY\",\"siteName\":\"Harbour tower\","
         "\"date\":\"2027-03-01\",\"weather\":\"sunny\",\"labor\":[{\"vendorText\":\"Chen tiling\","
         "\"workUnits\":4.5,\"unitText\":\"crew-days\"}],\"materialsUsed\":[{\"materialText\":"
         "\"tile adhesive\",\"quantityText\":\"12 bags\"}],\"materialsArrived\":[],\"todayWorks\":"
         "[\"north face tiling\"],\"purchaseItems\":[],\"upcomingWorks\":[\"grouting\"],"
         "\"quantities\":[{\"itemName\":\"Wall tiling\",\"purpose\":\"COMPLETION\",\"quantity\":"
         "\"12.5\",\"unit\":\"m2\",\"revision\":1,\"status\":\"DONE\",\"note\":\"\"}],\"photos\":"
         "[]}}";
  }
  t += "],\"capabilities\":[],\"assignments\":[],\"payments\":[],\"invoices\":[],\"imports\":[],"
       "\"events\":[]}";
  return t;
}

// The case stored as the store writes it.
bool InsertCase(const Uuid& id, const Uuid& owner, int lines, int reports, int estimates,
                int journals) {
  base::Result<Value> c =
      eb::ledger::DecodeCase(CaseText(id, owner, lines, reports, estimates, journals));
  if (!c) {
    std::fprintf(stderr, "execution_case_bench: case: %s\n", c.error().Message().c_str());
    return false;
  }
  base::Result<int64_t> done = F().pool.Exec(
      kCtx,
      "INSERT INTO execution_billing_cases (id, owner_id, revision, document, created_at, "
      "updated_at) VALUES ($1, $2, 1, $3::jsonb, now(), now())",
      Param::Uuid(id.ToString()), Param::Uuid(owner.ToString()), eb::ledger::EncodeCase(*c));
  if (!done) {
    std::fprintf(stderr, "execution_case_bench: insert: %s\n", done.error().Message().c_str());
  }
  return static_cast<bool>(done);
}

void BM_Command(benchmark::State& state) {
  base::Result<Value> payload =
      base::json::Parse(R"({"id":")" + std::string(kStageId) +
                        R"(","name":"Stage","grossAmount":0,"conditions":[]})");
  for (auto _ : state) {
    eb::ledger::Command command{.expected_revision = F().revision,
                                .operation_id = base::uuid::NewV4(),
                                .type = "SAVE_STAGE",
                                .payload = *payload,
                                .has_payload = true};
    base::Result<Value> c = F().store->Execute(kCtx, F().actor, F().case_id, command);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    ++F().revision;
  }
}

void BM_CommandFloor(benchmark::State& state) {
  for (auto _ : state) {
    const base::Error err = base::pg::InTx(kCtx, F().pool, {}, [](base::pg::Tx& tx) -> base::Error {
      base::Result<base::pg::Rows> rows = tx.Query(
          kCtx, "SELECT document::text FROM execution_billing_cases WHERE id = $1 FOR UPDATE",
          Param::Uuid(F().case_id.ToString()));
      if (!rows) return rows.error();
      base::Result<int64_t> done =
          tx.Exec(kCtx,
                  "UPDATE execution_billing_cases SET document = $2::jsonb, updated_at = now() "
                  "WHERE id = $1",
                  Param::Uuid(F().case_id.ToString()), (*rows)[0].Get<std::string>(0).value_or(""));
      return done ? base::Error() : done.error();
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}

void BM_View(benchmark::State& state) {
  const Uuid& id = F().view_cases[state.range(0)];
  for (auto _ : state) {
    base::Result<Value> c = F().store->Get(kCtx, F().actor, id);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    std::string body = eb::ViewBody(*c, F().actor);
    benchmark::DoNotOptimize(body);
  }
}

void BM_ViewFloor(benchmark::State& state) {
  const Param id = Param::Uuid(F().view_cases[state.range(0)].ToString());
  for (auto _ : state) {
    base::Result<base::pg::Rows> rows = F().pool.Query(
        kCtx, "SELECT document::text FROM execution_billing_cases WHERE id = $1", id);
    if (!rows || rows->empty()) {
      state.SkipWithError("select failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}

// What the SELECT leaves out and the view needs: the document read as JSON and written with its
// members in sorted order, by the generic reader and canonical writer.
void BM_ViewJsonWork(benchmark::State& state) {
  const std::string& text = F().view_texts[state.range(0)];
  for (auto _ : state) {
    base::Result<Value> v = base::json::Parse(text, {.max_bytes = text.size(), .max_depth = 512});
    if (!v) {
      state.SkipWithError(v.error().Message().c_str());
      break;
    }
    std::string canonical = base::json::Canonical(*v);
    benchmark::DoNotOptimize(canonical);
  }
}

void BM_List(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<std::vector<eb::CaseListEntry>> list = F().store->List(kCtx, F().lister);
    if (!list || list->size() != 200) {
      state.SkipWithError(list ? "not 200 cases" : list.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}

void BM_ListFloor(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<base::pg::Rows> rows =
        F().pool.Query(kCtx,
                       "SELECT document::text FROM execution_billing_cases "
                       "WHERE document->'grants' ? $1 ORDER BY updated_at DESC",
                       F().lister.ToString());
    if (!rows || rows->size() != 200) {
      state.SkipWithError("select failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_Command)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_View)->Arg(500)->Arg(5'000)->Arg(50'000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewFloor)
    ->Arg(500)
    ->Arg(5'000)
    ->Arg(50'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewJsonWork)
    ->Arg(500)
    ->Arg(5'000)
    ->Arg(50'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("execution_case_bench", "bench/execution_case.sh", &exit_code);
  if (!db) return exit_code;
  Fixture& f = F();
  f.pool = db->pool;
  f.actor = db->actor;
  f.lister = base::uuid::NewV4();
  if (auto user = f.pool.Exec(
          kCtx,
          "INSERT INTO local_users (id, external_subject, display_name, local_role, created_at, "
          "updated_at) VALUES ($1, $2, 'Lister', 'MEMBER', now(), now())",
          Param::Uuid(f.lister.ToString()), "bench:" + f.lister.ToString());
      !user) {
    std::fprintf(stderr, "execution_case_bench: add user: %s\n", user.error().Message().c_str());
    return 1;
  }
  const base::Clock clock = base::timeutil::SystemClock();
  auto members = std::make_shared<platform::members::Store>(f.pool, clock);
  auto access = std::make_shared<quoteaccess::Store>(f.pool, clock, members);
  f.store = std::make_shared<eb::Store>(f.pool, clock, access, nullptr, "data/attachments");

  f.case_id = base::uuid::NewV4();
  if (!InsertCase(f.case_id, f.actor, 2'000, 20'000, 200, 30)) return 1;
  for (int64_t reports : kViewReports) {
    f.view_cases[reports] = base::uuid::NewV4();
    if (!InsertCase(f.view_cases[reports], f.actor, 2'000, static_cast<int>(reports), 200, 30)) {
      return 1;
    }
    base::Result<base::pg::Row> text =
        f.pool.QueryRow(kCtx, "SELECT document::text FROM execution_billing_cases WHERE id = $1",
                        Param::Uuid(f.view_cases[reports].ToString()));
    if (!text) {
      std::fprintf(stderr, "execution_case_bench: read: %s\n", text.error().Message().c_str());
      return 1;
    }
    f.view_texts[reports] = text->Get<std::string>(0).value_or("");
    std::printf("viewed case of %lld reports: %.1f MB of JSON\n", static_cast<long long>(reports),
                f.view_texts[reports].size() / 1e6);
  }
  // The listed cases are a hundredth of the commanded one each.
  for (int i = 0; i < 200; ++i) {
    if (!InsertCase(base::uuid::NewV4(), f.lister, 20, 200, 2, 1)) return 1;
  }
  if (base::Result<base::pg::Row> size = f.pool.QueryRow(
          kCtx,
          "SELECT length(document::text), (SELECT sum(length(document::text)) FROM "
          "execution_billing_cases WHERE owner_id = $2) FROM execution_billing_cases "
          "WHERE id = $1",
          Param::Uuid(f.case_id.ToString()), Param::Uuid(f.lister.ToString()))) {
    std::printf("commanded case: %.1f MB of JSON; the 200 listed cases: %.1f MB together\n\n",
                size->Get<int64_t>(0).value_or(0) / 1e6, size->Get<int64_t>(1).value_or(0) / 1e6);
  }

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("command (SAVE_STAGE) / SELECT FOR UPDATE + UPDATE",
                                    reporter.Seconds("BM_Command"),
                                    reporter.Seconds("BM_CommandFloor"), 2.0);
  for (int64_t reports : kViewReports) {
    const std::string n = std::to_string(reports);
    const double view = reporter.Seconds("BM_View/" + n);
    const double select = reporter.Seconds("BM_ViewFloor/" + n);
    const double json = reporter.Seconds("BM_ViewJsonWork/" + n);
    std::printf("view of the case of %s reports\n", n.c_str());
    bench::RatioReporter::PrintAtMost("  view (Get and the answer body) / SELECT of the document",
                                      view, select, 2.0);
    // The SELECT alone leaves out the JSON work that the view requires; it is printed here so
    // that the ratio above is read with it.
    bench::RatioReporter::PrintAtMost("  required work it leaves out (parse + canonical) / SELECT",
                                      json, select, 2.0);
    bench::RatioReporter::PrintAtMost("  view / (SELECT + parse + canonical write)", view,
                                      select + json, 1.0);
  }
  bench::RatioReporter::PrintAtMost("List of 200 cases / SELECT of their documents",
                                    reporter.Seconds("BM_List"), reporter.Seconds("BM_ListFloor"),
                                    3.0);
  return 0;
}
