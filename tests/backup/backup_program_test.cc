// varnestra-backup as an operator runs it: a child process against the test PostgreSQL, with
// the real database tools or with stand-ins for them that the test writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil/unique_fd.h"
#include "base/pg/pool.h"
#include "base/proc/child.h"
#include "tests/database/test_database.h"
#include "tests/office/office.h"
#include "tests/process/process.h"

// glibc 2.36's <sys/pidfd.h> declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Generous for a sanitizer build on two busy cores; every wait ends at its event long before.
constexpr std::chrono::milliseconds kEventBound = seconds(60);
// Nothing listens here, so the program takes the server for stopped.
constexpr char kStoppedHealth[] = "http://127.0.0.1:1/health/live";

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "backup-program-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(pattern.data())).string();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::map<std::string, std::string> ProgramEnv(const std::string& db_url,
                                              const std::string& attachments) {
  std::map<std::string, std::string> env = {
      {"DATABASE_URL", db_url},
      {"VARNESTRA_ATTACHMENT_DIR", attachments},
      {"VARNESTRA_HEALTH_URL", kStoppedHealth},
  };
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// A stand-in for pg_dump or pg_restore: it says on standard error (which it shares with the
// backup program) that it runs and under which pid, then stays until it is killed.
std::string WriteWaitingTool(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\necho \"stand-in " << name
                      << " running as $$\" >&2\nexec sleep 600\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The backup program with its standard error on a pipe that the test reads while it runs. The
// pipe ends only when every process holding it (the program and what it started) is gone.
class RunningBackup {
 public:
  static std::optional<RunningBackup> Start(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return std::nullopt;
    }
    base::fsutil::UniqueFd read_end(fds[0]);
    base::fsutil::UniqueFd write_end(fds[1]);
    base::proc::SpawnOptions options;
    options.path = vtest::ProgramPath("varnestra-backup");
    options.args = args;
    for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
    options.stdout_mode = base::proc::Stream::kNull;
    options.stderr_mode = base::proc::Stream::kDescriptor;
    options.stderr_fd = write_end.get();
    auto child = base::proc::Spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return std::nullopt;
    }
    return RunningBackup(std::move(*child), std::move(read_end));
  }

  // Reads standard error until it holds want (true), or until it ends or the bound passes.
  bool AwaitText(std::string_view want) {
    const auto deadline = Clock::now() + kEventBound;
    while (seen_.find(want) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // Reads standard error until its last writer has closed it (true) or the bound passes.
  bool AwaitEnd() {
    const auto deadline = Clock::now() + kEventBound;
    while (stderr_) {
      if (!ReadSome(deadline) && stderr_) return false;
    }
    return true;
  }

  base::proc::Child& child() { return child_; }
  const std::string& seen() const { return seen_; }

 private:
  RunningBackup(base::proc::Child child, base::fsutil::UniqueFd stderr_fd)
      : child_(std::move(child)), stderr_(std::move(stderr_fd)) {}

  // One read; false at the end of the stream or when the deadline passes first.
  bool ReadSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = stderr_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stderr_.get(), buf, sizeof buf);
    if (n <= 0) {
      stderr_.Reset();
      return false;
    }
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  base::proc::Child child_;
  base::fsutil::UniqueFd stderr_;
  std::string seen_;
};

// The pid in "stand-in NAME running as PID".
pid_t StandInPid(const std::string& text, const std::string& name) {
  const std::string lead = "stand-in " + name + " running as ";
  const std::size_t at = text.find(lead);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(text.c_str() + at + lead.size()));
}

// "backup created at PATH with …": PATH.
std::string CreatedBackup(const std::string& text) {
  const std::string lead = "backup created at ";
  const std::size_t at = text.find(lead);
  if (at == std::string::npos) return {};
  const std::size_t end = text.find(" with ", at);
  return text.substr(at + lead.size(), end - at - lead.size());
}

class BackupProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(source_);
    attachments_ = scratch_.path() + "/live/attachments";
    fs::create_directories(attachments_);
    fs::create_directories(scratch_.path() + "/backups");
  }

  // A complete backup of the source made with the real pg_dump: its folder.
  std::string CreateBackup() {
    auto r = vtest::RunProgram(vtest::ProgramPath("varnestra-backup"),
                               {"create", scratch_.path() + "/backups"},
                               ProgramEnv(source_->url(), attachments_), {}, seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    return CreatedBackup(r.stderr_data);
  }

  Scratch scratch_;
  std::unique_ptr<vtest::TestDatabase> source_;
  std::string attachments_;
};

// Killed outright while its database tool works, the program takes the tool with it: no dump
// goes on writing into the abandoned folder, no restore goes on filling the target.
TEST_F(BackupProgramTest, DatabaseToolsEndWithAKilledBackupProgram) {
  const std::string backup = CreateBackup();
  ASSERT_FALSE(backup.empty());
  auto target = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(target);
  struct Case {
    const char* tool;
    const char* setting;
    std::vector<std::string> args;
    std::string db_url;
    std::string attachments;
  };
  const Case kCases[] = {
      {"pg_dump",
       "VARNESTRA_PG_DUMP",
       {"create", scratch_.path() + "/backups"},
       source_->url(),
       attachments_},
      {"pg_restore",
       "VARNESTRA_PG_RESTORE",
       {"restore", backup},
       target->url(),
       scratch_.path() + "/restored/attachments"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    auto env = ProgramEnv(c.db_url, c.attachments);
    env[c.setting] = WriteWaitingTool(scratch_.path(), c.tool);
    auto program = RunningBackup::Start(c.args, env);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->AwaitText(std::string("stand-in ") + c.tool + " running as "))
        << program->seen();
    const pid_t tool = StandInPid(program->seen(), c.tool);
    base::fsutil::UniqueFd tool_fd(::pidfd_open(tool, 0));
    ASSERT_TRUE(tool_fd) << "pidfd_open " << tool << ": " << std::strerror(errno);

    ASSERT_FALSE(program->child().Kill(SIGKILL));
    // The stream ends when its last writer, the tool, is gone too.
    EXPECT_TRUE(program->AwaitEnd()) << program->seen();
    // A process that is killed lets go of its files a moment before it counts as ended.
    pollfd p{.fd = tool_fd.get(), .events = POLLIN, .revents = 0};
    const bool tool_ended = ::poll(&p, 1, static_cast<int>(kEventBound.count())) == 1;
    EXPECT_TRUE(tool_ended) << c.tool << " " << tool << " outlived the backup program";
    if (!tool_ended) (void)base::proc::SignalPidfd(tool_fd.get(), SIGKILL);
    auto status = program->child().Wait(base::Context::Background());
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

// Killed outright while the server works for it, the program leaves nothing working there: its
// own session and its dump's, both waiting for a lock that the test never lets go, end within a
// few seconds instead of waiting on for a program that is gone.
TEST_F(BackupProgramTest, DatabaseSessionsEndWithAKilledBackupProgram) {
  const base::Context ctx = base::Context::Background();
  auto holder_pool = base::pg::Pool::Open(ctx, source_->url(), {.max_conns = 1});
  ASSERT_TRUE(holder_pool) << holder_pool.error().Message();
  auto holder = holder_pool->Begin(ctx);
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec(ctx, "LOCK TABLE local_users IN ACCESS EXCLUSIVE MODE"));

  auto program = RunningBackup::Start({"create", scratch_.path() + "/backups"},
                                      ProgramEnv(source_->url(), attachments_));
  ASSERT_TRUE(program);
  // The pids of the sessions that wait for the lock, once the program's and the dump's both do.
  const std::string waiting =
      "SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), ''), "
      "count(*) FILTER (WHERE application_name = 'varnestra-backup'), "
      "count(*) FILTER (WHERE application_name = 'pg_dump') "
      "FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  std::string pids;
  for (const auto deadline = Clock::now() + kEventBound; pids.empty();) {
    auto row = source_->pool().QueryRow(ctx, waiting);
    ASSERT_TRUE(row) << row.error().Message();
    if (row->Get<std::int64_t>(1).value() > 0 && row->Get<std::int64_t>(2).value() > 0) {
      pids = row->Get<std::string>(0).value();
      break;
    }
    ASSERT_LT(Clock::now(), deadline) << "the sessions never waited for the lock; the program "
                                         "said: "
                                      << program->seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  ASSERT_FALSE(program->child().Kill(SIGKILL));
  auto status = program->child().Wait(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  const std::string left =
      "SELECT count(*) FROM pg_stat_activity WHERE pid = ANY(string_to_array("
      "$1, ',')::int[])";
  std::int64_t alive = -1;
  for (const auto deadline = Clock::now() + seconds(20); alive != 0 && Clock::now() < deadline;) {
    auto row = source_->pool().QueryRow(ctx, left, pids);
    ASSERT_TRUE(row) << row.error().Message();
    alive = row->Get<std::int64_t>(0).value();
    if (alive != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(alive, 0) << "sessions " << pids << " outlived the backup program by 20 s";
  (void)holder->Rollback(ctx);
  holder_pool->Close();
}

// The restore says, after its success line, which file keeps the restored installation
// offline and how that ends; the server started on the restored copy says the same until the
// operator has removed the file.
TEST_F(BackupProgramTest, TheQuarantineIsNamedByTheRestoreAndByTheServer) {
  const std::string backup = CreateBackup();
  ASSERT_FALSE(backup.empty());
  auto target = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(target);
  office::Installation restored;
  const int port = office::FreePort();
  auto env = restored.Environment(target->url(), port);
  const auto r = office::RunProgram("varnestra-backup", {"restore", backup}, env);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::string marker = restored.root() + "/data/.attachments.varnestra-transfer-quarantine";
  EXPECT_TRUE(fs::is_regular_file(marker));
  const std::string notice = "the transfer quarantine marker " + marker +
                             " keeps execution billing, the company connection and the LINE and "
                             "B2B work offline: remove that file once the restored data has been "
                             "checked, then restart the server\n";
  const std::string logged = office::Logged(r.stderr_data);
  EXPECT_TRUE(logged.starts_with("backup restored and verified with 0 attachment files")) << logged;
  EXPECT_TRUE(logged.ends_with("\n" + notice)) << logged;

  struct Start {
    const char* name;
    bool marker;
  };
  for (const Start& start : {Start{"quarantined", true}, Start{"lifted", false}}) {
    SCOPED_TRACE(start.name);
    if (!start.marker) fs::remove(marker);
    auto server = office::Server::Start(env, port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitListening()) << server->Stop().second;
    auto [status, log] = server->Stop();
    ASSERT_TRUE(status) << log;
    EXPECT_EQ(status->exit_code, 0) << log;
    EXPECT_EQ(office::Logged(log).find(notice) != std::string::npos, start.marker) << log;
  }
}

}  // namespace
