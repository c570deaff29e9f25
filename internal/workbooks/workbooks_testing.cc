#include "internal/workbooks/workbooks_testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/context/context.h"
#include "base/proc/environment.h"
#include "base/proc/run.h"

namespace workbooks::testing {
namespace {

constexpr auto kTimeout = std::chrono::seconds(120);

std::string FindSoffice() {
  std::string path = base::proc::Getenv("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/soffice";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// A folder of its own under TMPDIR, removed with everything in it however the test leaves.
class TempFolder {
 public:
  TempFolder() {
    std::string base = base::proc::Getenv("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/varnestra-soffice-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

base::Error ConvertsWithLibreOffice(std::string_view bytes, std::string_view extension) {
  const std::string soffice = FindSoffice();
  if (soffice.empty()) return base::Error("soffice not found on PATH");
  TempFolder folder;
  if (folder.path().empty()) return base::Error("cannot create a temporary folder");
  const std::string input = folder.path() + "/workbook." + std::string(extension);
  {
    std::ofstream out(input, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return base::Error("cannot write " + input);
  }
  base::proc::SpawnOptions options;
  options.path = soffice;
  // A private profile: a shared one would make concurrent runs wait on each other's lock, and a
  // first-start wizard or recovery prompt of the user's profile could hold the conversion.
  options.args = {"-env:UserInstallation=file://" + folder.path() + "/profile",
                  "--headless",
                  "--norestore",
                  "--convert-to",
                  "pdf",
                  "--outdir",
                  folder.path() + "/out",
                  input};
  // soffice is a shell script that needs PATH; HOME keeps it out of the user's folders.
  options.env = {"PATH=" + base::proc::Getenv("PATH"), "HOME=" + folder.path(),
                 "TMPDIR=" + folder.path(), "LANG=C.UTF-8"};
  options.working_dir = folder.path();
  options.new_process_group = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTimeout);
  auto result = base::proc::Run(ctx, options);
  cancel();
  if (!result) return base::Wrap(result.error(), "soffice");
  const std::string output = result->stdout_data + result->stderr_data;
  if (result->exit_code != 0)
    return base::Error("soffice exited with " + std::to_string(result->exit_code) + " (signal " +
                       std::to_string(result->signal) + "): " + output);
  std::error_code ec;
  const std::string pdf = folder.path() + "/out/workbook.pdf";
  if (!std::filesystem::is_regular_file(pdf, ec) || std::filesystem::file_size(pdf, ec) == 0)
    return base::Error("soffice wrote no PDF: " + output);
  return {};
}

}  // namespace workbooks::testing
