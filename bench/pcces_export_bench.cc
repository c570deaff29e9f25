// The budget export of the largest item tree its summary sheet takes (99,993 nodes: 49,996 groups
// of one line each and one more line, every line priced by the same unit price analysis), end to
// end as the public-works export runs it: the projection of the calculated draft, readiness with
// its preview, the four-sheet workbook, and its read-back. Beside it, in the same run, the
// recogniser's bare inspection of the same bytes, the floor under any read-back.
//   pcces_export_bench [--runs N]
// Prints each phase's median time and share, the total beside the floor with their ratio, and the
// process's peak resident size (getrusage) after each phase of the first run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/workbook/inspect.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/workbookexport/workbookexport.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace exports = publicworks::exports;

// Each group holds one line and one more line stands alone, so the tree has 2 × 49,996 + 1 =
// 99,993 nodes. Document builds exactly this shape, and kNodes is only printed, so the two must be
// changed together.
constexpr int kGroups = 49996;
constexpr int kNodes = 2 * kGroups + 1;

// A UUID-shaped id: kind fills the fourth field and n the last, both in hex, so ID(2, 255) ends in
// -0002-0000000000ff. Kinds keep the ids apart: 1 for groups, 2 for lines, 3 for the analysis, 4
// for its rows. The text is 36 characters, which leaves room in buf for the terminator.
std::string ID(int kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-%04x-%012x", kind, n);
  return buf;
}

// n makes the line's id, code and name its own, while ID(3, 0) ties every line to the one analysis
// in Document. The line totals go in as 0; main passes the text through Calculate before anything
// is exported.
std::string LineJson(int n) {
  const std::string number = std::to_string(n);
  return R"({"nodeType":"LINE","id":")" + ID(2, n) + R"(","unitPriceAnalysisId":")" + ID(3, 0) +
         R"(","item":{"itemId":null,"code":"0321)" + number + R"(","name":"擋土牆)" + number +
         R"("},"unit":"M","quantity":"1.5",)"
         R"("basePriceSnapshot":{"priceSource":"ONE_TIME","unit":"M","originalTaxBasis":)"
         R"("TAX_EXCLUSIVE","originalUnitPrice":"760","normalizedNetUnitPrice":"760"},)"
         R"("discountAllocations":[],"manualAllocationAdjustment":0,"priceLineTotal":0,)"
         R"("finalLineTotal":0})";
}

std::string Document() {
  std::string nodes;
  // Reserving 30 MiB up front spares the repeated regrowing and copying that appending some 50,000
  // groups would cause.
  nodes.reserve(30u << 20);
  for (int g = 0; g < kGroups; ++g) {
    nodes += R"({"nodeType":"GROUP","id":")" + ID(1, g) + R"(","name":"第)" + std::to_string(g) +
             R"(段","children":[)" + LineJson(g) + "]},";
  }
  // Every group above ends in a comma, so this ungrouped line also closes the array as valid JSON.
  // The groups used 0 to kGroups - 1, which leaves kGroups free as its number.
  nodes += LineJson(kGroups);
  // The analysis adds up to the price the lines carry: 0.1 × 2800 = 280 for labour and 0.16 × 3000
  // = 480 for material, 760 together for an output quantity of 1.
  return R"({"schemaVersion":"varnestra-document-v1","calculationVersion":"varnestra-v2",)"
         R"("header":{"quoteDate":"2026-08-03","customer":{"customerType":"PERSONAL",)"
         R"("name":"Lin"},"pricePresentationBasis":"TAX_EXCLUSIVE","projectName":"道路改善工程"},)"
         R"("itemNumbering":{"mode":"GENERATED","levels":[{"style":"ARABIC","separator":"."},)"
         R"({"style":"ARABIC","separator":"."}]},"nodes":[)" +
         nodes + R"(],"unitPriceAnalyses":[{"id":")" + ID(3, 0) +
         R"(","analysisNo":"U0001","name":"擋土牆","outputUnit":"M","outputQuantity":"1",)"
         R"("rows":[{"id":")" +
         ID(4, 0) +
         R"(","rowKind":"RESOURCE","category":"LABOR","name":"技術工","code":"L0101",)"
         R"("unit":"工","quantity":"0.1","priceSource":"DIRECT","unitPrice":"2800","amount":"280"},)"
         R"({"id":")" +
         ID(4, 1) +
         R"(","rowKind":"RESOURCE","category":"MATERIAL","name":"混凝土","code":"M0301",)"
         R"("unit":"M3","quantity":"0.16","priceSource":"DIRECT","unitPrice":"3000",)"
         R"("amount":"480"}],"categoryTotals":{"labor":"0","material":"0","equipment":"0",)"
         R"("miscellaneous":"0"},"calculatedUnitPrice":"760","adoptedUnitPrice":"760"}],)"
         R"("discounts":[],"manualAdjustment":{"mode":"NONE"},"tax":{"lockedBasis":"NET",)"
         R"("lockedAmount":0,"rate":"0.05","netTotal":0,"taxTotal":0,"grossTotal":0},)"
         R"("installments":[],"installmentRemainderCarrierId":null,)"
         R"("totals":{"netTotal":0,"taxTotal":0,"grossTotal":0}})";
}

// Being noreturn, it lets main use a result right after the check that calls it.
[[noreturn]] void Die(const char* what, const std::string& message) {
  std::fprintf(stderr, "pcces_export_bench: %s: %s\n", what, message.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// This is a high-water mark that never falls: a phase raises it only by needing more than
// everything before it did.
double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Takes a copy, so the caller's samples stay in run order. With an even count it picks the upper
// middle: of four samples, the third smallest. v must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The order matters: the report loops run from kProjection to kReadBack, so kFloor has to stay
// outside that range, and kPhaseNames follows the same order. kPhases is the count that sizes the
// arrays.
enum Phase { kProjection, kReadiness, kWrite, kReadBack, kFloor, kPhases };
const char* const kPhaseNames[kPhases] = {"projection", "readiness", "write", "read-back",
                                          "floor: bare inspection of the same bytes"};

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    // A --runs without a value falls through to the usage message, while options starting with
    // --benchmark are ignored.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is no number; raising it to 1 ensures Median has a sample.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
      std::fprintf(stderr, "usage: pcces_export_bench [--runs N]\n");
      return 2;
    }
  }

  const std::string text = Document();
  auto calculated = varnestras::calculation::Calculate(text);
  if (!calculated) Die("calculate", calculated.error().Message());
  // A calculation can return a result and still carry field errors, so both are checked; only the
  // first field error is reported.
  if (!calculated->FieldErrors.empty()) {
    const auto& e = calculated->FieldErrors.front();
    Die("calculate", e.Path + " " + e.Code + " " + e.Message);
  }
  // A reference into calculated, which therefore has to outlive every run.
  const varnestras::document::Result& result = calculated->Result;
  const exports::PCCESProjectSnapshot snapshot{
      "PCCES", true, {"PW-2026-001", "公共建設", "花蓮市", "花蓮縣政府"}};
  std::printf("document %.1f MiB, %d nodes; peak after calculating it: %.0f MiB\n",
              static_cast<double>(text.size()) / (1 << 20), kNodes, PeakMiB());

  std::vector<double> times[kPhases];
  std::size_t bytes_size = 0;
  for (int run = 0; run < runs; ++run) {
    Clock::time_point t0 = Clock::now();
    // Numbering is derived afresh in each run and counts towards the projection time.
    auto numbers = workbookexport::DeriveItemNumbers(result.Document);
    if (!numbers) Die("item numbers", numbers.error().Message());
    workbookexport::BuildSource source;
    source.QuoteID = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
    source.State = "DRAFT";
    source.Revision = 1;
    source.GeneratedAt = base::Time::FromUnixSeconds(1'740'809'109);
    source.ResolvedItemNumbers = std::move(*numbers);
    auto projection = workbookexport::BuildProjection(source, result);
    if (!projection) Die("projection", projection.error().Message());
    Clock::time_point t1 = Clock::now();
    const double peak_projection = PeakMiB();

    const workbookexport::ReadinessResult readiness =
        exports::ReadinessResultOf(snapshot, *projection);
    Clock::time_point t2 = Clock::now();
    const double peak_readiness = PeakMiB();

    // Converting the projection counts as part of the write; the same input is then what the
    // read-back checks the bytes against.
    const exports::ExportProjection input = exports::NewExportProjection(snapshot, *projection);
    auto bytes = exports::WritePCCESWorkbook(input);
    if (!bytes) Die("write", bytes.error().Message());
    Clock::time_point t3 = Clock::now();
    const double peak_write = PeakMiB();

    if (base::Error err = exports::ValidatePCCESRoundTrip(*bytes, input)) {
      Die("read-back", err.Message());
    }
    Clock::time_point t4 = Clock::now();
    const double peak_read_back = PeakMiB();

    auto floor = publicworks::workbook::Inspect("export.xlsx", *bytes);
    if (!floor) Die("inspect", floor.error().Message());
    Clock::time_point t5 = Clock::now();

    times[kProjection].push_back(Ms(t1 - t0));
    times[kReadiness].push_back(Ms(t2 - t1));
    times[kWrite].push_back(Ms(t3 - t2));
    times[kReadBack].push_back(Ms(t4 - t3));
    times[kFloor].push_back(Ms(t5 - t4));
    bytes_size = bytes->size();
    // Only the first run can show growth by phase, since later ones start from the peak it left.
    if (run == 0) {
      std::printf("readiness: ready %s", readiness.Ready ? "true" : "false");
      if (readiness.Issues) {
        for (const auto& issue : *readiness.Issues) std::printf(", %s", issue.Code.c_str());
      }
      std::printf(
          " (the cell bound counts every cell a row may hold; the workbook is written and\n"
          "  read back regardless, as the largest tree the row limit allows)\n");
      std::printf(
          "peak resident size after projection %.0f MiB, readiness %.0f MiB, write %.0f "
          "MiB, read-back %.0f MiB\n",
          peak_projection, peak_readiness, peak_write, peak_read_back);
    }
  }

  // The total is the sum of the phase medians, which may come from different runs, so the shares
  // below add up to 100%. Medians of 100, 50, 700 and 150 ms would give 1000 ms, with the write at
  // 70%. The floor is left out.
  double total = 0;
  for (int p = kProjection; p <= kReadBack; ++p) total += Median(times[p]);
  std::printf("workbook %.1f MiB; medians of %d runs:\n",
              static_cast<double>(bytes_size) / (1 << 20), runs);
  for (int p = kProjection; p <= kReadBack; ++p) {
    const double ms = Median(times[p]);
    std::printf("  %-12s %10.1f ms  %5.1f%%\n", kPhaseNames[p], ms, 100.0 * ms / total);
  }
  const double floor = Median(times[kFloor]);
  std::printf("  %-12s %10.1f ms\n", "end to end", total);
  std::printf("%s: %.1f ms; end to end / floor = %.2fx, read-back / floor = %.2fx\n",
              kPhaseNames[kFloor], floor, total / floor, Median(times[kReadBack]) / floor);
  // Unlike the figures by phase, this one also covers the bare inspection and the later runs.
  std::printf("peak resident size of the process: %.0f MiB\n", PeakMiB());
  return 0;
}
