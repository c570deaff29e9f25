// A 5,000-line quote document (50 groups of 100 lines) with 10 discount stages over every line
// and 12 installments, validated, calculated and serialised as the quote save does, beside
// RapidJSON's parse and write of the same text. After the table: the ratios to RapidJSON, the
// peak of memory that one Calculate holds at once against the document's size, and the page
// faults one Calculate takes.
//
// The server meets this document in the body of a request, a buffer of the document's size that
// it frees after answering; glibc's malloc raises its mmap and trim thresholds on such a free,
// so a serving process keeps the heap that Calculate grows and reuses it call after call. A fresh
// process that has freed nothing that large yet hands the heap back to the kernel after every
// Calculate and faults it in again on the next (some 4,000 page faults a call, their cost
// swinging with the machine's load), which the server does not. The program therefore frees one
// such body before measuring.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/large_document.h"
#include "bench/rapidjson_reference.h"
#include "bench/ratios.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/validate.h"

// Live heap bytes, counted only while a measurement asks for it so that the timed runs pay one
// predictable branch per allocation. Single-threaded: the benchmarks run on one thread.
namespace heap {
bool counting = false;
long long live = 0;
long long peak = 0;

void* Allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    live += static_cast<long long>(malloc_usable_size(p));
    peak = std::max(peak, live);
  }
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  if (counting) live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace heap

void* operator new(std::size_t n) { return heap::Allocate(n); }
void* operator new[](std::size_t n) { return heap::Allocate(n); }
void operator delete(void* p) noexcept { heap::Release(p); }
void operator delete[](void* p) noexcept { heap::Release(p); }
void operator delete(void* p, std::size_t) noexcept { heap::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::Release(p); }

namespace {

constexpr int kLines = bench::kLargeDocumentLines;

const std::string& Document() {
  static const std::string text = bench::LargeDocument();
  return text;
}

void BM_ValidateCalculateSerialise(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    auto r = varnestras::calculation::Calculate(text);
    if (!r || !r->FieldErrors.empty()) {
      state.SkipWithError(r ? (r->FieldErrors[0].Path + " " + r->FieldErrors[0].Code).c_str()
                            : r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Result.Document.data());
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ValidateCalculateSerialise)->Unit(benchmark::kMillisecond);

void BM_ValidateOnly(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    auto r = varnestras::document::Validate(text);
    if (!r || !r->empty()) {
      state.SkipWithError("document is not valid");
      break;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond);

void BM_RapidJsonParse(benchmark::State& state) { bench::RapidJsonParse(state, Document()); }
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);

void BM_RapidJsonWrite(benchmark::State& state) { bench::RapidJsonWrite(state, Document()); }
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond);

// The minor page faults of one Calculate of the document, on average over a few.
double CalculatePageFaults() {
  const auto faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  constexpr int kCalls = 5;
  const long before = faults();
  for (int i = 0; i < kCalls; ++i) {
    auto r = varnestras::calculation::Calculate(Document());
    benchmark::DoNotOptimize(r);
  }
  return static_cast<double>(faults() - before) / kCalls;
}

// The most memory one Calculate of the document holds at once, the text it reads excluded.
long long CalculatePeakBytes() {
  const std::string& text = Document();
  heap::live = heap::peak = 0;
  heap::counting = true;
  {
    auto r = varnestras::calculation::Calculate(text);
    benchmark::DoNotOptimize(r);
  }
  heap::counting = false;
  return heap::peak;
}

}  // namespace

int main(int argc, char** argv) {
  {
    // The request body the server reads this document from, freed after the answer.
    std::string body = "{\"document\":" + Document() + "}";
    benchmark::DoNotOptimize(body.data());
  }
  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;

  const double ours = reporter.Seconds("BM_ValidateCalculateSerialise");
  const double validate = reporter.Seconds("BM_ValidateOnly");
  const double parse = reporter.Seconds("BM_RapidJsonParse");
  const double write = reporter.Seconds("BM_RapidJsonWrite");
  bench::RatioReporter::PrintAtMost("Validate+Calculate+serialise / RapidJSON parse+write", ours,
                                    parse + write, 7);
  bench::RatioReporter::PrintAtMost("Validate / RapidJSON parse", validate, parse, 2);
  const long long peak = CalculatePeakBytes();
  const auto size = static_cast<long long>(Document().size());
  const double ratio = static_cast<double>(peak) / static_cast<double>(size);
  std::printf("%-58s %9.2f MB / %9.2f MB = %6.2fx  (aim < 8.0x: %s)\n",
              "Calculate peak heap / document size", static_cast<double>(peak) / 1e6,
              static_cast<double>(size) / 1e6, ratio, ratio < 8 ? "met" : "missed");
  std::printf("%-58s %9.0f\n", "Calculate page faults per call", CalculatePageFaults());
  return 0;
}
