/*
 * Checks the lines a Logger writes by pointing it at a file in a fresh temporary directory,
 * logging through it, and comparing what the file then holds. The fixture sets the time zone and
 * the paths before a test body runs and removes the directory after it. FixedTime stands in for
 * the system clock, so expected stamps can be spelled out in full. SetOutputFile returns an Error
 * that tests true on failure, hence ASSERT_FALSE where the switch must succeed.
 */
#include "base/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace base::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-12-15T11:04:05.987654Z, 19:04:05 in Taipei.
system_clock::time_point FixedTime() {
  // The fraction is close to a full second on purpose: a stamp that rounded would read 19:04:06,
  // while the tests expect 19:04:05.
  return system_clock::from_time_t(1797332645) + std::chrono::microseconds(987654);
}

class LoggerTest : public ::testing::Test {
 protected:
  // Local time depends on TZ, and tzset makes the C library take up the new value; without the two
  // the expected hours would hold only on machines already eight hours ahead of UTC.
  void SetUp() override {
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    std::string tmpl = (fs::temp_directory_path() / "log-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the path is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "varnestra.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LoggerTest, FormatsLocalTimeAndExactlyOneNewline) {
  struct Case {
    system_clock::time_point when;
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {FixedTime(), "server started", "2026/12/15 19:04:05 server started\n"},
      {FixedTime(), "ends with newline\n", "2026/12/15 19:04:05 ends with newline\n"},
      {FixedTime(), "several\n\n\n", "2026/12/15 19:04:05 several\n"},
      {FixedTime(), "two\nlines", "2026/12/15 19:04:05 two\nlines\n"},
      {FixedTime(), "", "2026/12/15 19:04:05 \n"},
      {FixedTime(), "報價單 已儲存", "2026/12/15 19:04:05 報價單 已儲存\n"},
      // 16:30 UTC on New Year's Eve is already the next year in Taipei.
      {system_clock::from_time_t(1798734600), "new year", "2027/01/01 00:30:00 new year\n"},
      // Before the epoch, seconds round down rather than toward zero.
      {system_clock::from_time_t(0) - std::chrono::microseconds(1), "early",
       "1970/01/01 07:59:59 early\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // SetOutputFile appends, so the previous case's file has to go first, or its line would come
    // before the one expected here.
    ASSERT_FALSE(fs::exists(path_) && !fs::remove(path_));
    Logger logger(STDERR_FILENO, [&] { return c.when; });
    ASSERT_FALSE(logger.SetOutputFile(path_));
    logger.Print(c.text);
    EXPECT_EQ(Contents(), c.want);
  }
}

TEST_F(LoggerTest, PrintfUsesFmtAndFileIsAppended) {
  { std::ofstream(path_) << "earlier line\n"; }
  Logger logger(STDERR_FILENO, FixedTime);
  ASSERT_FALSE(logger.SetOutputFile(path_));
  logger.Printf("company connection: {} after {} tries", "ready", 3);
  EXPECT_EQ(Contents(),
            "earlier line\n2026/12/15 19:04:05 company connection: ready after 3 tries\n");
}

TEST_F(LoggerTest, OutputFileRefusesSymlink) {
  const std::string victim = (dir_ / "victim").string();
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, path_);
  Logger logger(STDERR_FILENO, FixedTime);
  EXPECT_TRUE(logger.SetOutputFile(path_));
  logger.SetOutput(-1);  // the failed switch must not have touched the output either
  logger.Print("lost");
  std::ifstream in(victim);
  std::string got;
  // The victim's text has no newline, so anything appended through the link would join this first
  // line and break the comparison.
  std::getline(in, got);
  EXPECT_EQ(got, "keep");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  Logger logger(STDERR_FILENO, FixedTime);
  ASSERT_FALSE(logger.SetOutputFile(path_));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread pads with its own letter, 'a' to 'h', so a piece of another thread's line
      // shows up as a wrong letter.
      const std::string padding(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Printf("worker {} line {} {}", t, i, padding);
    });
  }
  for (auto& th : threads) th.join();

  const std::string stamp = "2026/12/15 19:04:05 ";
  std::set<std::pair<int, int>> seen;
  std::istringstream in(Contents());
  std::string line;
  while (std::getline(in, line)) {
    int t = -1, i = -1, consumed = 0;
    ASSERT_EQ(line.compare(0, stamp.size(), stamp), 0) << line.substr(0, 80);
    ASSERT_EQ(std::sscanf(line.c_str() + stamp.size(), "worker %d line %d %n", &t, &i, &consumed),
              2)
        << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(line.substr(stamp.size() + consumed), std::string(300, static_cast<char>('a' + t)));
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LoggerTest, DefaultLoggerIsSharedAndRedirectable) {
  EXPECT_EQ(&Default(), &Default());
  ASSERT_FALSE(Default().SetOutputFile(path_));
  Default().SetClock(FixedTime);
  Info("listening on {}:{}", "127.0.0.1", 18088);
  // The default logger outlives this test, so its output and clock are put back before the
  // directory is removed.
  Default().SetOutput(STDERR_FILENO);
  Default().SetClock(nullptr);
  EXPECT_EQ(Contents(), "2026/12/15 19:04:05 listening on 127.0.0.1:18088\n");
}

}  // namespace
}  // namespace base::log
