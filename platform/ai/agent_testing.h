// The fake agent tool installed for a test: a folder whose bin/agy is the fake, the request root
// beside it, and what every fake process wrote to its log.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "platform/ai/agent_processes.h"

namespace platform::ai::testing {

class FakeAGYInstall {
 public:
  FakeAGYInstall() {
    std::string dir = std::filesystem::temp_directory_path().string() + "/agy-test-XXXXXX";
    if (::mkdtemp(dir.data()) != nullptr) dir_ = dir;
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_symlink(FAKE_AGY_PATH, dir_ + "/bin/agy");
  }
  ~FakeAGYInstall() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& dir() const { return dir_; }
  std::string root() const { return dir_ + "/data/ai-cli"; }
  std::string bin() const { return dir_ + "/bin"; }

  // The agent finds `agy` only through the search path's absolute entry.
  AGYEnvironment Environment() const {
    return AGYEnvironment{.searchPath = "relative-bin::" + bin(),
                          .home = dir_ + "/home",
                          .root = root(),
                          .env = {"PATH=/usr/bin:/bin", "AGY_MARK=1"},
                          .programDataDir = {}};
  }

  // Every record the fake processes logged so far (log: a folder holding agy.log).
  std::vector<base::json::Value> Log(const std::string& folder = "") const {
    std::ifstream in((folder.empty() ? bin() : folder) + "/agy.log");
    std::vector<base::json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::json::Parse(line, {.max_bytes = 64 << 20});
      if (v) out.push_back(*std::move(v));
    }
    return out;
  }
  std::vector<base::json::Value> Records(std::string_view kind) const {
    std::vector<base::json::Value> out;
    for (auto& r : Log()) {
      if (r.Find("kind")->string_value() == kind) out.push_back(r);
    }
    return out;
  }
  // Lines the process pid read.
  std::vector<std::string> Received(std::int64_t pid) const {
    std::vector<std::string> out;
    for (auto& r : Records("recv")) {
      if (*r.Find("pid")->Int64() == pid) out.emplace_back(r.Find("line")->string_value());
    }
    return out;
  }
  // Blocks until n processes have started (at most 30 seconds).
  bool AwaitStarts(size_t n) const {
    for (int i = 0; i < 3000; ++i) {
      if (Records("start").size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The request directories left under the root.
  std::vector<std::string> RequestDirectories() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(root(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  std::string dir_;
};

// True when pid is gone or only a zombie nobody has collected yet.
inline bool ProcessGone(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Waits (at most 30 seconds) for pid to be gone.
inline bool AwaitGone(std::int64_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace platform::ai::testing
