// A 5,000-line quote document (50 groups of 100 lines) with 10 discount stages over every line
// and 12 installments, validated, calculated and serialised as the quote save does, beside
// RapidJSON's parse and write of the same text. After the table: the ratios to RapidJSON and the
// peak of memory that one Calculate holds at once, against the document's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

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

constexpr int kGroups = 50;
constexpr int kLinesPerGroup = 100;
constexpr int kLines = kGroups * kLinesPerGroup;
constexpr int kDiscounts = 10;
constexpr int kInstallments = 12;

std::string ID(int kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-%04x-%012x", kind, n);
  return buf;
}

std::string MakeDocument() {
  std::string lineIDs;
  std::string nodes;
  for (int g = 0; g < kGroups; ++g) {
    if (g) nodes += ',';
    nodes += R"({"nodeType":"GROUP","id":")" + ID(1, g) + R"(","name":"Group","children":[)";
    for (int l = 0; l < kLinesPerGroup; ++l) {
      int n = g * kLinesPerGroup + l;
      if (l) nodes += ',';
      if (n) lineIDs += ',';
      lineIDs += '"' + ID(2, n) + '"';
      nodes += R"({"nodeType":"LINE","id":")" + ID(2, n) +
               R"(","item":{"itemId":null,"code":null,"name":"Work item"},"unit":"m2",)"
               R"("quantity":")" +
               std::to_string(1 + n % 7) + "." + std::to_string(n % 10) +
               R"(","basePriceSnapshot":{"priceSource":"ONE_TIME","unit":"m2",)"
               R"("originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"123.4567",)"
               R"("normalizedNetUnitPrice":"123.4567"},"discountAllocations":[],)"
               R"("manualAllocationAdjustment":0,"priceLineTotal":0,"finalLineTotal":0})";
    }
    nodes += "]}";
  }
  std::string discounts;
  for (int d = 0; d < kDiscounts; ++d) {
    if (d) discounts += ',';
    discounts += R"({"id":")" + ID(3, d) + R"(","percentage":"1.5","eligibleRowIds":[)" + lineIDs +
                 R"(],"eligibleAmountBefore":0,"eligibleAmountAfter":0,"totalAdjustment":0,)"
                 R"("remainderCarrierRowId":null})";
  }
  std::string installments;
  for (int i = 0; i < kInstallments; ++i) {
    if (i) installments += ',';
    installments += R"({"id":")" + ID(4, i) + R"(","inputType":"PERCENTAGE","percentage":")" +
                    (i + 1 < kInstallments ? "8.333333" : "8.333337") +
                    R"(","grossAmount":0,"remainderAdjustment":0})";
  }
  return R"({"schemaVersion":"varnestra-document-v1","calculationVersion":"varnestra-v2",)"
         R"("header":{"quoteDate":"2026-08-03","customer":{"customerType":"PERSONAL",)"
         R"("name":"Lin"},"pricePresentationBasis":"TAX_EXCLUSIVE"},)"
         R"("itemNumbering":{"mode":"GENERATED","levels":[{"style":"CHINESE_FINANCIAL",)"
         R"("separator":"."},{"style":"ARABIC","separator":"."}]},"nodes":[)" +
         nodes + R"(],"discounts":[)" + discounts +
         R"(],"manualAdjustment":{"mode":"NONE"},"tax":{"lockedBasis":"NET","lockedAmount":0,)"
         R"("rate":"0.05","netTotal":0,"taxTotal":0,"grossTotal":0},"installments":[)" +
         installments +
         R"(],"installmentRemainderCarrierId":null,)"
         R"("totals":{"netTotal":0,"taxTotal":0,"grossTotal":0}})";
}

const std::string& Document() {
  static const std::string text = MakeDocument();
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
  return 0;
}
