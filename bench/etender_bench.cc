// Inspection of an uploaded eTender budget: a generated file just under the upload limit of
// 20 MiB with 95,000 pay items (1,000 groups of 94 priced items, each item about 210 bytes, as
// many as the limit leaves room for), read into the import preview, beside
// libxml2's bare parse of the same bytes in the same run: its streaming reader stepping through
// every node (the reader our adapter is built on) and its tree parser. After the table: time as a
// multiple of the bare streaming parse (aim within 4x), and the peak resident memory of each,
// measured in a child process of its own, as a multiple of the file size (aim under 10x).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "bench/ratios.h"
#include "internal/publicworks/etender/inspect.h"

namespace {

constexpr std::size_t kTargetBytes = 20u << 20;
constexpr int kGroups = 1000;
constexpr int kItemsPerGroup = 94;  // with its group, 95 pay items per group
// Keys, numbers and group tags vary in length; this keeps the file under the target.
constexpr std::size_t kSlack = 4;

const std::string& Document() {
  static const std::string doc = [] {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ETenderSheet xmlns=\"http://pcstd.pcc.gov.tw/2003/eTender\" "
        "documentType=\"budget\" applicationName=\"PCCES\">\n"
        "  <TenderInformation contractNo=\"C-2026-001\">\n"
        "    <ProcuringEntity language=\"zh-TW\">交通部公路局</ProcuringEntity>\n"
        "    <ContractTitle language=\"zh-TW\">台九線橋梁耐震補強工程</ContractTitle>\n"
        "    <ContractLocation>花蓮縣</ContractLocation>\n"
        "  </TenderInformation>\n  <DetailList>\n";
    const std::string tail =
        "  </DetailList>\n  <GrandTotalInformation><TotalAmount currency=\"TWD\">123456789"
        "</TotalAmount></GrandTotalInformation>\n</ETenderSheet>\n";
    auto item = [](int key, int no, std::string_view description) {
      return "<PayItem itemKey=\"" + std::to_string(key) + "\" itemNo=\"" + std::to_string(no) +
             "\" refItemCode=\"0321" + std::to_string(100000 + key) +
             "\"><Description language=\"zh-TW\">" + std::string(description) +
             "</Description><Unit language=\"zh-TW\">m3</Unit><Quantity>12.5</Quantity>"
             "<Price>3000.25</Price><Amount>37503</Amount></PayItem>\n";
    };
    // Descriptions are padded so that the whole file comes to about the target size.
    const std::size_t items = static_cast<std::size_t>(kGroups) * (kItemsPerGroup + 1);
    const std::size_t per_item = (kTargetBytes - head.size() - tail.size()) / items;
    const std::size_t bare = item(50000, 50, "").size();
    std::string description;
    while (bare + description.size() + 3 + kSlack <= per_item) description += "混";
    std::string out = head;
    out.reserve(kTargetBytes + 4096);
    int key = 0;
    for (int g = 0; g < kGroups; ++g) {
      std::string group = item(++key, g + 1, description);
      group.erase(group.size() - std::string_view("</PayItem>\n").size());  // children go inside
      out += group + "\n";
      for (int i = 0; i < kItemsPerGroup; ++i) out += item(++key, i + 1, description);
      out += "</PayItem>\n";
    }
    out += tail;
    return out;
  }();
  return doc;
}

bool Inspect() {
  auto preview = publicworks::etender::InspectBudgetXML("budget.xml", Document());
  benchmark::DoNotOptimize(preview);
  return preview && preview->DetailRows.size() == kGroups * (kItemsPerGroup + 1);
}

bool BareStreamingParse() {
  const std::string& doc = Document();
  xmlTextReaderPtr reader = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr,
                                               "UTF-8", XML_PARSE_NONET);
  int r = 0;
  while ((r = xmlTextReaderRead(reader)) == 1) {
  }
  xmlFreeTextReader(reader);
  return r == 0;
}

bool BareTreeParse() {
  const std::string& doc = Document();
  xmlDocPtr tree =
      xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  const bool ok = tree != nullptr;
  xmlFreeDoc(tree);
  return ok;
}

void Run(benchmark::State& state, bool (*step)()) {
  for (auto _ : state) {
    if (!step()) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Document().size()));
}

void BM_Inspect(benchmark::State& state) { Run(state, Inspect); }
void BM_BareStreamingParse(benchmark::State& state) { Run(state, BareStreamingParse); }
void BM_BareTreeParse(benchmark::State& state) { Run(state, BareTreeParse); }
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStreamingParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTreeParse)->Unit(benchmark::kMillisecond);

std::size_t ReadKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtoul(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// The peak resident memory of one step, in bytes: in a child, whose high-water mark is reset
// after the document (shared with the parent) is in memory, so it counts the document once and
// everything the step adds.
std::size_t PeakBytes(bool (*step)()) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const bool ok = step();
    const std::size_t peak = ok ? ReadKiB("VmHWM:") * 1024 : 0;
    if (write(fds[1], &peak, sizeof peak) != sizeof peak) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::size_t peak = 0;
  if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = 0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  xmlInitParser();
  const double size = static_cast<double>(Document().size());
  // Peaks first, while the parent holds little beyond the document.
  const struct {
    const char* what;
    bool (*step)();
    bool aim;
  } kPeaks[] = {{"inspect", Inspect, true},
                {"libxml2 streaming parse", BareStreamingParse, false},
                {"libxml2 tree parse", BareTreeParse, false}};
  double peaks[std::size(kPeaks)];
  for (std::size_t i = 0; i < std::size(kPeaks); ++i) {
    peaks[i] = static_cast<double>(PeakBytes(kPeaks[i].step));
  }
  std::printf("file: %.1f MiB, %d pay items\n", size / (1 << 20), kGroups * (kItemsPerGroup + 1));
  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  const double inspect = reporter.Seconds("BM_Inspect");
  bench::RatioReporter::PrintAtMost("inspect / libxml2 streaming parse", inspect,
                                    reporter.Seconds("BM_BareStreamingParse"), 4.0);
  bench::RatioReporter::PrintAtMost("inspect / libxml2 tree parse", inspect,
                                    reporter.Seconds("BM_BareTreeParse"), 4.0);
  for (std::size_t i = 0; i < std::size(kPeaks); ++i) {
    std::printf("peak RSS, %-32s %8.1f MiB = %5.2fx the file", kPeaks[i].what, peaks[i] / (1 << 20),
                peaks[i] / size);
    if (kPeaks[i].aim) {
      std::printf("  (aim < 10x: %s)", peaks[i] > 0 && peaks[i] < 10 * size ? "met" : "missed");
    }
    std::printf("\n");
  }
  return 0;
}
