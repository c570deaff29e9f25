// Select over 2,000 published item references: every chunk's vector is already stored, so one
// selection is the stale delete, the load of 2,000 vectors, the query embedding (answered at
// once), scoring, merging and sealing. The floor is the bare SELECT that Load runs, reading the
// same rows and bytes through the same pool.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/ratios.h"
#include "internal/retrieval/retrieval.h"

namespace {

const base::Context kCtx = base::Context::Background();
// The text is a literal that must parse, since the result is dereferenced unchecked. kTenant
// repeats the same UUID after its prefix, so the two change together.
const auto kOrg = *base::uuid::Parse("8f9a6b80-1648-4f67-9a16-2d28e69e1a21");
const std::string kTenant = "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21";
// Both the number of references published and the exact row count the floor query must return,
// which holds while each reference text is stored as a single chunk.
constexpr int kItems = 2000;

// Answers without any network call, so the embedding step adds almost nothing to the measured
// selection. Vectors depend only on a text's length and its place in the batch, so they repeat
// from run to run.
class InstantEmbedder : public platform::embedding::Client {
 public:
  base::Result<std::vector<std::vector<float>>> Embed(
      const base::Context&, platform::embedding::Mode,
      const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The length has to agree with the embedding_dimension of 512 that the floor query filters
      // on.
      std::vector<float> v(512, 0.0f);
      // One component is 1 and the rest are 0, so each vector has unit length. size() counts UTF-8
      // bytes: a 600-byte text at place 3 sets component 603 % 512 = 91.
      v[(texts[i].size() + i) % 512] = 1;
      out.push_back(std::move(v));
    }
    return out;
  }
  base::Error Close() override { return {}; }
};

struct Fixture {
  base::pg::Pool pool;
  std::shared_ptr<retrieval::Retriever> retriever;
  smartvarnestra::AIContext context;
  llmharness::QueryIntent intent;
};
// Null until main has finished its setup. Benchmarks are registered at static initialization but
// run only from RunInterleaved, after the pointer is set.
Fixture* f = nullptr;

void BM_Select(benchmark::State& state) {
  for (auto _ : state) {
    auto r = f->retriever->Select(kCtx, kTenant, f->intent, f->context);
    // The reporter drops a run marked with an error. If no run succeeds, Seconds gives 0 and the
    // ratio line is left out.
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// Wall time is what counts here, because much of a selection is spent waiting on the database,
// which CPU time would not show.
BENCHMARK(BM_Select)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSelectFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = f->pool.Query(kCtx,
                              "SELECT citation_id, chunk_index, source_hash, embedding_vector "
                              "FROM smart_varnestra_source_embeddings WHERE tenant_key = $1 AND "
                              "embedding_model_id = $2 AND embedding_model_revision = $3 AND "
                              "embedding_dimension = $4",
                              kTenant, "BAAI/bge-small-zh-v1.5", "7999e1d3", 512);
    // A different row count would make the floor read other data than Select does, so it is
    // reported as an error instead of a time.
    if (!rows || rows->size() != kItems) state.SkipWithError("floor select");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LoadSelectFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("DATABASE_URL");
  // An unset or empty variable ends the program with 0, so running it without a database does not
  // count as a failure.
  if (url == nullptr || *url == '\0') {
    std::printf(
        "retrieval_select_bench: needs DATABASE_URL of a migrated database; run "
        "bench/retrieval_select.sh\n");
    return 0;
  }
  auto pool = base::pg::Pool::Open(kCtx, url);
  if (!pool) {
    std::fprintf(stderr, "retrieval_select_bench: %s\n", pool.error().Message().c_str());
    return 1;
  }
  Fixture fixture;
  fixture.pool = *pool;
  // The model id and revision are repeated as literals in the floor query. Changing them in one
  // place only would leave that query without its 2,000 rows.
  auto r = retrieval::New(retrieval::NewPostgresIndex(*pool), std::make_shared<InstantEmbedder>(),
                          {.model_id = "BAAI/bge-small-zh-v1.5",
                           .model_revision = "7999e1d3",
                           .job_id = "8f9a6b80-1648-4f67-9a16-2d28e69e1a21"});
  if (!r) return 1;
  fixture.retriever = *r;
  fixture.context.company_organization_id = kOrg;
  const auto published = base::timeutil::Time::FromUnixSeconds(1767225600);
  for (int i = 0; i < kItems; ++i) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    char code[16];
    // For 0 to 1999 the code takes 8 characters and a terminator, well within the buffer. Item 42
    // becomes PVC-0042, the one the query below asks about, and its text gives 42 % 50 = 42 mm.
    std::snprintf(code, sizeof code, "PVC-%04d", i);
    fixture.context.item_references.push_back(
        {.item_id = id,
         .item_code = code,
         .item_name = "PVC 管",
         .item_kind = "",
         .reference_text = "防水工程用 PVC 管，規格 " + std::to_string(i % 50) +
                           " mm，適用於地下室與屋頂排水。施工前請確認管徑與接頭型式。",
         .published_at = published,
         .updated_at = published,
         .citation_id = "item:" + id.ToString()});
  }
  llmharness::TaskDefinition definition;
  definition.task_type = "LINE_INQUIRY_ANSWER";
  auto intent = llmharness::FinalizeQueryIntent(
      {.contract_version = "query-intent-v1",
       .task_type = "LINE_INQUIRY_ANSWER",
       .locale = "",
       .conversation_hash = "sha256:" + std::string(64, 'a'),
       .need = "地下室排水用 PVC-0042 管的規格",
       .explicit_terms = std::nullopt,
       .constraints = base::json::Value()},
      {"LINE_INQUIRY_ANSWER", "zh_hant_tw", "sha256:" + std::string(64, 'a')}, definition);
  if (!intent) return 1;
  fixture.intent = *intent;
  // The fixture lives in main's frame, which outlasts the benchmark runs below.
  f = &fixture;
  // The first selection embeds and stores every chunk; the measured ones find them stored.
  auto first = fixture.retriever->Select(kCtx, kTenant, fixture.intent, fixture.context);
  if (!first) {
    std::fprintf(stderr, "retrieval_select_bench: %s\n", first.error().Message().c_str());
    return 1;
  }
  std::printf("mode %s, %d sources selected\n\n", first->Mode.c_str(),
              static_cast<int>(first->Snapshot.sources->size()));

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  // With Select at 30 ms and the floor at 12 ms the ratio is 2.50x and the aim is met; at 40 ms it
  // would be 3.33x and missed.
  bench::RatioReporter::PrintAtMost("Select of 2,000 references / bare SELECT of their vectors",
                                    reporter.Seconds("BM_Select"),
                                    reporter.Seconds("BM_LoadSelectFloor"), 3.0);
  return 0;
}
