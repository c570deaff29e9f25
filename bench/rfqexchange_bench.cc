// The RFQ exchange's two heavy paths against their neighbours, in the same run:
//  - the import of a 20 MiB RFQ (5,000 lines and one attachment) to its commit, beside
//    base::json's parse of the same bytes (aim <= 4x), and the bare store of those bytes that the
//    import cannot do without;
//  - the reply export of a 5,000-line RFQ quote version, first (built, checked and stored) and
//    stored (read back), beside the history Get of that version (aims <= 3x and <= 1.5x).
// Every import iteration imports a fresh document id; every first export a fresh version. Needs
// DATABASE_URL of a migrated database; bench/rfqexchange.sh gives it a cluster of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/json/reader.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/rfqexchange/compression.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/varnestras/history/history.h"
#include "platform/members/store.h"

namespace {

using base::pg::Param;
using base::uuid::Uuid;

const base::Context kCtx = base::Context::Background();
// Has to stay a multiple of 50: RFQText writes kLines / 50 whole groups, while QuoteDocument
// writes kLines lines, and a remainder would leave quote lines that the RFQ does not have.
constexpr int kLines = 5000;

struct World {
  bench::Database db;
  std::shared_ptr<varnestras::history::Store> history;
  std::shared_ptr<rfqexchange::Store> store;
};

// Returns a reference to the pointer so that main can set it. It is null before that, and the
// benchmarks dereference it without a check.
World*& TheWorld() {
  static World* world = nullptr;
  return world;
}

// The id depends only on the index, so line i of the RFQ and line i of the quote carry the same
// one. Index 7 ends in 000000000007; the 36 characters and the terminator fit the buffer.
std::string LineID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaa-0000-4000-8000-%012d", i);
  return buf;
}

// The RFQ: kLines lines in groups of 50 and one attachment that brings it to about 20 MiB.
std::string RFQText(const std::string& document_id, std::size_t attachment_bytes) {
  // The document id is written near the start, ahead of every other id, and WithDocumentID relies
  // on finding it there.
  std::string out = R"({"specVersion":"velmaris-rfq/1.0","documentId":")" + document_id +
                    R"(","documentNo":"RFQ-BENCH","issuedAt":"2026-12-01T09:00:00Z",)"
                    R"("replyDueAt":"2026-12-10T17:00:00Z","requestedValidDays":30,)"
                    R"("buyer":{"name":"Buyer","taxId":"12345678"},"supplier":{"name":"Us"},)"
                    R"("project":{"name":"Bench site"},"nodes":[)";
  for (int g = 0; g < kLines / 50; ++g) {
    if (g) out += ",";
    // The group number is padded by hand to the 12 digits of a UUID's last part: group 7 gets
    // eleven zeros before it.
    out += R"({"nodeType":"GROUP","id":"bbbbbbbb-0000-4000-8000-)" +
           std::string(12 - std::to_string(g).size(), '0') + std::to_string(g) +
           R"(","name":"Group","children":[)";
    for (int k = 0; k < 50; ++k) {
      const int i = g * 50 + k;
      if (k) out += ",";
      out += R"({"nodeType":"LINE","id":")" + LineID(i) + R"(","itemNo":")" +
             std::to_string(i + 1) +
             R"(","name":"鋼管 SCH40","specification":"4吋 x 6m","unit":"m","quantity":"2.5",)"
             R"("itemKind":"MATERIAL_AND_LABOR","note":"依圖施作"})";
    }
    out += "]}";
  }
  out += R"(],"attachments":[{"name":"plan.pdf","mediaType":"application/pdf","contentBase64":")";
  // attachment_bytes counts base64 characters, not decoded bytes. Rounding down to a multiple of 4
  // keeps the text valid base64 without padding: 10 becomes 8, and the 4 that AddVersion passes
  // decodes to three bytes.
  out += std::string(attachment_bytes / 4 * 4, 'A');
  out += "\"}]}";
  return out;
}

// Built once, on first use. The probe measures everything but the attachment, which then fills the
// rest, so the text is 20 MiB or at most three bytes short of it. The subtraction is unsigned, so
// the RFQ without its attachment must stay smaller than 20 MiB.
const std::string& LargeRFQ() {
  static const std::string text = [] {
    const std::string probe = RFQText(Uuid().ToString(), 0);
    return RFQText(Uuid().ToString(), 20 * 1024 * 1024 - probe.size());
  }();
  return text;
}

// Copies the large text and swaps its placeholder id for the given one. Both are UUID texts of
// equal length, so the size stays that of LargeRFQ, which the throughput figure of the import
// counts on.
std::string WithDocumentID(const std::string& id) {
  std::string text = LargeRFQ();
  const std::string nil = Uuid().ToString();
  text.replace(text.find(nil), nil.size(), id);
  return text;
}

// The quote that prices every RFQ line at 100 a metre.
std::string QuoteDocument() {
  // Each line is 2.5 m at 100, hence the finalLineTotal of 250. All lines sit in one group, unlike
  // the RFQ's groups of 50, and are matched to it by their ids.
  std::string nodes;
  for (int i = 0; i < kLines; ++i) {
    if (i) nodes += ",";
    nodes += R"({"nodeType":"LINE","id":")" + LineID(i) +
             R"(","unit":"m","quantity":"2.5","note":"","basePriceSnapshot":)"
             R"({"originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"100",)"
             R"("normalizedNetUnitPrice":"100"},"finalLineTotal":250})";
  }
  // For 5,000 lines net is 1,250,000, tax a twentieth of it, 62,500, and gross 1,312,500. The
  // division leaves no remainder. AddVersion repeats this arithmetic for its columns, so the two
  // must change together.
  const std::int64_t net = 250LL * kLines, tax = net / 20;
  return R"({"schemaVersion":"varnestra-document-v1","calculationVersion":"varnestra-v1",)"
         R"("header":{"customer":{"customerType":"PERSONAL","name":"Buyer"},)"
         R"("validUntil":"2027-01-31"},"nodes":[{"nodeType":"GROUP","id":"g","children":[)" +
         nodes + R"(]}],"discounts":[],"totals":{"netTotal":)" + std::to_string(net) +
         R"(,"taxTotal":)" + std::to_string(tax) + R"(,"grossTotal":)" + std::to_string(net + tax) +
         R"(},"tax":{"netTotal":)" + std::to_string(net) + R"(,"taxTotal":)" + std::to_string(tax) +
         R"(,"grossTotal":)" + std::to_string(net + tax) + "}}";
}

// A fresh import of the 5,000-line RFQ (without the large attachment) and a case drafted from
// it with one saved version of the quote; the version's id.
Uuid AddVersion(World& w, int n) {
  // A new document id makes each call a separate import, and the tiny attachment keeps this setup
  // quick. AddVersion has no benchmark state to report to, so a failure here prints its reason and
  // aborts the program.
  auto imported =
      w.store->Import(kCtx, w.db.actor, RFQText(base::uuid::NewV4().ToString(), 4), true);
  if (!imported) {
    std::fprintf(stderr, "rfqexchange_bench: import: %s\n", imported.error().Message().c_str());
    std::abort();
  }
  const Uuid inquiry = imported->InquiryID;
  // The text is the same for every version, so it is built once and sent again with each insert.
  static const std::string document = QuoteDocument();
  const std::int64_t net = 250LL * kLines, tax = net / 20;
  const Uuid c = base::uuid::NewV4(), result = base::uuid::NewV4(), v = base::uuid::NewV4();
  const std::string actor = w.db.actor.ToString();
  // Each statement goes to the pool by itself, with no transaction around the three. The case and
  // the result come first because the version row names both of their ids.
  auto run = [&](auto&&... args) {
    auto r = w.db.pool.Exec(kCtx, args...);
    if (!r) {
      std::fprintf(stderr, "rfqexchange_bench: %s\n", r.error().Message().c_str());
      std::abort();
    }
  };
  // The case points back to the imported inquiry, which ties the quote to its RFQ. The number n
  // has to differ on each call to keep the quote numbers apart: StoredVersion passes 0 and
  // BM_ExportFirst counts from 1.
  run("INSERT INTO quote_cases (id, quote_number, customer_type, personal_customer_snapshot, "
      "source_inquiry_todo_id, latest_activity_at, created_at, created_by, updated_at, "
      "updated_by) VALUES ($1, $2, 'PERSONAL', '{\"name\":\"Buyer\"}', $3, now(), now(), $4, "
      "now(), $4)",
      Param::Uuid(c.ToString()), "Q-BENCH-" + std::to_string(n), Param::Uuid(inquiry.ToString()),
      Param::Uuid(actor));
  // jsonb_build_object accepts arguments of any type, so PostgreSQL cannot infer these parameters
  // from it; the casts settle them as bigint.
  run("INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
      "tax_total, gross_total, created_at, created_by) VALUES ($1, 'varnestra-v1', "
      "jsonb_build_object('totals', jsonb_build_object('netTotal', $2::bigint, 'taxTotal', "
      "$3::bigint, 'grossTotal', $2::bigint + $3::bigint), 'installments', '[]'::jsonb), $2, $3, "
      "$2 + $3, now(), $4)",
      Param::Uuid(result.ToString()), net, tax, Param::Uuid(actor));
  run("INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
      "customer_snapshot, header_snapshot, document, document_schema_version, "
      "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
      "customer_name, saved_at, saved_by, varnestra_format) VALUES ($1, $2, 1, $3, '{}', '{}', "
      "$4::jsonb, 'varnestra-document-v1', 'varnestra-v1', $5, $6, $5 + $6, '2027-01-01', "
      "'PERSONAL', 'Buyer', now(), $7, 'STANDARD')",
      Param::Uuid(v.ToString()), Param::Uuid(c.ToString()), Param::Uuid(result.ToString()),
      document, net, tax, Param::Uuid(actor));
  return v;
}

void BM_Import20MiB(benchmark::State& state) {
  World& w = *TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    // Copying 20 MiB to give it a new id is setup, so it happens while the clock is stopped.
    const std::string content = WithDocumentID(base::uuid::NewV4().ToString());
    state.ResumeTiming();
    auto r = w.store->Import(kCtx, w.db.actor, content, true);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LargeRFQ().size()));
}

void BM_JsonParse20MiB(benchmark::State& state) {
  for (auto _ : state) {
    // max_bytes is set to the text's own length so that the parser's size limit admits all of it.
    auto v = base::json::Parse(LargeRFQ(), {.max_bytes = LargeRFQ().size()});
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LargeRFQ().size()));
}

// What the import cannot do without: its transaction writing the same 20 MiB into a bytea row,
// compressed as the import asks. Shown beside the parse to tell the import's own cost from the
// database's part.
void BM_StoreBytes20MiB(benchmark::State& state) {
  World& w = *TheWorld();
  // Taken before the loop, so that building the text on first use is not timed.
  const std::string& content = LargeRFQ();
  for (auto _ : state) {
    auto tx = w.db.pool.Begin(kCtx);
    if (!tx) {
      // Without a transaction there is nothing to execute on, so the loop ends here instead of
      // going on to use tx.
      state.SkipWithError(tx.error().Message().c_str());
      break;
    }
    // Runs in the same transaction as the insert and ahead of it, so that the setting is in force
    // when the row is written.
    auto set = tx->Exec(kCtx, rfqexchange::kPreferLz4Compression);
    auto row =
        tx->Exec(kCtx, "INSERT INTO bench_rfq_bytes (content) VALUES ($1)",
                 Param::Bytea(std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                        content.size())));
    if (!set || !row) state.SkipWithError("store bytes");
    // The commit is inside the timed part, as the import too is measured to its commit.
    if (base::Error err = tx->Commit(kCtx)) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}

void BM_ExportFirst(benchmark::State& state) {
  World& w = *TheWorld();
  // Static because the library calls this function several times, to settle the iteration count
  // and for each repetition. Starting again from 1 would repeat quote numbers already inserted.
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each version is exported just once, so every timed call is a first export. Importing the RFQ
    // and inserting the rows stay off the clock.
    const Uuid version = AddVersion(w, ++n);
    state.ResumeTiming();
    auto r = w.store->ExportReply(kCtx, w.db.actor, version);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}

// One version shared by BM_ExportStored and BM_HistoryGet, so both read the same quote. The export
// made here, once per process, is the first one; those timed later find the reply stored.
Uuid& StoredVersion() {
  static Uuid version = [] {
    World& w = *TheWorld();
    const Uuid v = AddVersion(w, 0);
    if (auto r = w.store->ExportReply(kCtx, w.db.actor, v); !r) {
      std::fprintf(stderr, "rfqexchange_bench: export: %s\n", r.error().Message().c_str());
      std::abort();
    }
    return v;
  }();
  return version;
}

void BM_ExportStored(benchmark::State& state) {
  World& w = *TheWorld();
  const Uuid version = StoredVersion();
  for (auto _ : state) {
    auto r = w.store->ExportReply(kCtx, w.db.actor, version);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}

void BM_HistoryGet(benchmark::State& state) {
  World& w = *TheWorld();
  // Fetched before the loop, because the first call imports, inserts and exports, which must not
  // be timed.
  const Uuid version = StoredVersion();
  for (auto _ : state) {
    auto r = w.history->Get(kCtx, w.db.actor, version);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Without UseRealTime the library counts CPU time towards MinTime, so a benchmark that waits on
// the database can run well past three seconds. The reporter still takes real time per iteration
// for the ratios.
BENCHMARK(BM_Import20MiB)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_JsonParse20MiB)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_StoreBytes20MiB)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ExportFirst)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ExportStored)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_HistoryGet)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  auto db = bench::OpenDatabase("rfqexchange_bench", "bench/rfqexchange.sh", &code);
  // OpenDatabase puts the exit status in code when it returns no database, and main passes it on.
  if (!db) return code;
  // The bench user answers its own quotes: an ADMIN sees every case.
  (void)db->pool.Exec(kCtx, "UPDATE local_users SET local_role = 'ADMIN' WHERE id = $1",
                      Param::Uuid(db->actor.ToString()));
  // The stores are built in order of need: access takes members, history takes access, and the
  // exchange store takes history. All of them work through the one pool.
  auto members =
      std::make_shared<platform::members::Store>(db->pool, base::timeutil::SystemClock());
  auto access =
      std::make_shared<quoteaccess::Store>(db->pool, base::timeutil::SystemClock(), members);
  auto history =
      std::make_shared<varnestras::history::Store>(db->pool, base::timeutil::SystemClock(), access);
  World world{
      *db, history,
      std::make_shared<rfqexchange::Store>(db->pool, history, base::timeutil::SystemClock())};
  // Must come before RunInterleaved, whose benchmarks reach the stores through this pointer. world
  // stays alive in main until they are done.
  TheWorld() = &world;
  // The table is permanent and created without IF NOT EXISTS, so a second run against the same
  // database stops here. It is made before the runs because BM_StoreBytes20MiB inserts into it.
  if (auto t = db->pool.Exec(kCtx, "CREATE TABLE bench_rfq_bytes (content bytea NOT NULL)"); !t) {
    std::fprintf(stderr, "rfqexchange_bench: %s\n", t.error().Message().c_str());
    return 1;
  }
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 3)) return 1;
  // The reference of both export ratios. It is 0 when the benchmark was filtered out, and
  // PrintAtMost then prints neither line.
  const double get = reporter.Seconds("BM_HistoryGet");
  bench::RatioReporter::PrintAtMost("import 20 MiB RFQ / json parse",
                                    reporter.Seconds("BM_Import20MiB"),
                                    reporter.Seconds("BM_JsonParse20MiB"), 4.0);
  // This line is printed directly, without PrintAtMost and its check for missing figures, so both
  // times are tested here before the division.
  if (const double store = reporter.Seconds("BM_StoreBytes20MiB"),
      parse = reporter.Seconds("BM_JsonParse20MiB");
      store > 0 && parse > 0) {
    std::printf("%-58s %9.3f ms / %9.3f ms = %6.2fx  (the import's required write alone)\n",
                "bare store of the 20 MiB bytes / json parse", store * 1e3, parse * 1e3,
                store / parse);
    // With a parse of 100 ms, a store of 200 ms and an import of 390 ms, the ratio above is 3.90x
    // and this one 390 / 300 = 1.30x, both within their aims.
    bench::RatioReporter::PrintAtMost("import 20 MiB RFQ / (json parse + bare store)",
                                      reporter.Seconds("BM_Import20MiB"), parse + store, 1.5);
  }
  // If the history Get takes 20 ms, a first export of 50 ms gives 2.50x and a stored one of 28 ms
  // gives 1.40x, so both aims are met.
  bench::RatioReporter::PrintAtMost("first reply export / history Get",
                                    reporter.Seconds("BM_ExportFirst"), get, 3.0);
  bench::RatioReporter::PrintAtMost("stored reply export / history Get",
                                    reporter.Seconds("BM_ExportStored"), get, 1.5);
  return 0;
}
