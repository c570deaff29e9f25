// Inspect of a four-sheet budget workbook holding 1,000,000 non-empty cells (the most Inspect
// accepts), timed and with its peak resident size, beside LibreOffice's headless conversion of
// the same file to CSV in the same run:
//   workbook_bench [--soffice PATH]
// Without --soffice, soffice is looked up on PATH; when there is none the Inspect figures stand
// alone. Each figure comes from a fresh process (this program again, or soffice started by it),
// so that a peak is that process's own and not the generator's.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/xlsx/workbook.h"
#include "base/xlsx/xlsxtest.h"
#include "base/zip/ziptest.h"
#include "internal/publicworks/workbook/budgettest.h"
#include "internal/publicworks/workbook/inspect.h"

extern char** environ;

namespace {

using base::xlsxtest::TestCell;
using Clock = std::chrono::steady_clock;
namespace budgettest = publicworks::workbook::budgettest;

constexpr std::int64_t kCells = 1000000;

TestCell Text(int column, int row, std::string value, bool number = false) {
  TestCell c;
  c.ref = base::xlsx::CellName(column, row);
  c.value = std::move(value);
  c.number = number;
  return c;
}

// The small sheets of the test budget with a detail sheet of 99,000 pay items and a resource
// sheet filled up to exactly kCells non-empty cells.
std::string Workbook() {
  auto sheets = budgettest::Sheets();
  std::int64_t cells = 0;
  for (std::size_t i : {0, 2}) cells += static_cast<std::int64_t>(sheets[i].cells.size());
  auto& detail = sheets[1];
  detail.cells =
      budgettest::Row(1, {"項次", "項目及說明", "單位", "數量", "單價", "複價", "編碼(備註)"});
  for (int r = 2; r <= 99001; ++r) {
    const std::string n = std::to_string(r - 1);
    for (TestCell c : {Text(1, r, n), Text(2, r, "鋼筋混凝土擋土牆 第" + n + "段"),
                       Text(3, r, "M3"), Text(4, r, std::to_string(r % 97 + 1) + ".25", true),
                       Text(5, r, std::to_string(r % 5000 + 100), true),
                       Text(6, r, std::to_string((r % 97 + 1) * (r % 5000 + 100)), true),
                       Text(7, r, "0321" + n)})
      detail.cells.push_back(std::move(c));
  }
  cells += static_cast<std::int64_t>(detail.cells.size());
  auto& resource = sheets[3];
  resource.cells = budgettest::Row(1, {"工項代碼", "工項名稱", "單位", "工程用量", "單價", "複價",
                                       "人工", "機具", "材料", "雜項"});
  cells += 10;
  for (int r = 2; cells < kCells; ++r) {
    for (int c = 1; c <= 10 && cells < kCells; ++c, ++cells)
      resource.cells.push_back(c <= 3 ? Text(c, r, (c == 1 ? "M" : "材料") + std::to_string(r))
                                      : Text(c, r, std::to_string(r * c % 10007), true));
  }
  return budgettest::Build(sheets);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ZIP bombs: a worksheet of ~60 MB of XML (deflated to a fraction of a megabyte) that declares
// 4 KiB, and a part that declares more than an entry may hold. Both must be refused at once: the
// first by the reader's stop at the declared size, the second before anything is inflated.
void Bombs() {
  std::string rows = "<worksheet><sheetData>";
  for (int r = 1; r <= 1500000; ++r) rows += "<row><c><v>1</v></c></row>";
  rows += "</sheetData></worksheet>";
  auto sheets = budgettest::Sheets();
  sheets[3].raw_xml = rows;
  std::string longer = budgettest::Build(sheets);
  base::ziptest::SetDeclaredSize(longer, "xl/worksheets/sheet4.xml", 4096);
  std::string oversized = budgettest::Build(budgettest::Sheets());
  base::ziptest::SetDeclaredSize(oversized, "xl/worksheets/sheet4.xml", 67108865);
  for (const auto& [name, bytes] :
       {std::pair<const char*, const std::string&>{"bomb: sheet longer than declared", longer},
        {"bomb: sheet declaring 64 MiB + 1", oversized}}) {
    double best = 1e300;
    std::string code;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      auto preview = publicworks::workbook::Inspect("budget.xlsx", bytes);
      best = std::min(best, Ms(Clock::now() - start));
      code = preview ? "accepted!" : preview.error().Message().substr(0, 60);
    }
    std::printf("%-34s %10.2f ms  (%zu bytes) %s\n", name, best, bytes.size(), code.c_str());
  }
}

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// --inspect FILE: three runs; the best time and the process's peak.
int InspectMode(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto preview = publicworks::workbook::Inspect("budget.xlsx", bytes);
    best = std::min(best, Ms(Clock::now() - start));
    if (!preview) {
      std::fprintf(stderr, "inspect: %s\n", preview.error().Message().c_str());
      return 1;
    }
    if (i == 0)
      std::printf("  preview: %zu source rows, %zu detail rows, %zu issues\n",
                  preview->source_rows.size(), preview->detail_rows->size(),
                  preview->issues->size());
  }
  std::printf("%-34s %10.1f ms %10ld KiB peak\n", "Inspect (best of 3)", best, PeakKiB());
  return 0;
}

// Runs argv from this small process and gives its wall time and the peak of its process tree.
int MeasureMode(char** argv) {
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = Ms(Clock::now() - start);
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("%-34s %10.1f ms %10ld KiB peak%s\n", "LibreOffice --convert-to csv", ms,
              usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (failed)");
  return 0;
}

int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::filesystem::path p = std::filesystem::path(dirs.substr(at, colon - at)) / name;
    if (access(p.c_str(), X_OK) == 0) return p;
    at = colon + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--inspect") return InspectMode(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--measure") return MeasureMode(argv + 2);
  std::string soffice =
      argc == 3 && std::string(argv[1]) == "--soffice" ? argv[2] : FindOnPath("soffice");

  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("varnestra-workbook-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "budget.xlsx";
  const std::string bytes = Workbook();
  std::ofstream(file, std::ios::binary) << bytes;
  std::printf("workbook: %lld non-empty cells, %zu bytes\n", static_cast<long long>(kCells),
              bytes.size());

  const std::string self = "/proc/self/exe";
  int rc = Run({std::filesystem::read_symlink(self), "--inspect", file});
  Bombs();
  if (soffice.empty()) {
    std::printf("LibreOffice: soffice not found, no comparison (bench/workbook.sh installs it)\n");
  } else {
    // A profile of its own, so that no running LibreOffice and no first-start dialog interferes;
    // the first conversion also creates the profile, so the second is the one to compare.
    const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
    for (const char* run : {"(first, creates its profile)", "(second)"}) {
      std::printf("  %s\n", run);
      Run({std::filesystem::read_symlink(self), "--measure", soffice, profile, "--headless",
           "--convert-to", "csv", "--outdir", dir, file});
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
