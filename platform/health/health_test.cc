/*
 * Runs the health routes through a real mux and recorder against test databases, an unreachable
 * one and temporary attachment folders. The main table breaks one or two conditions per case and
 * checks which failure is reported, which fixes the order of the checks. The other tests cover a
 * read-only folder, a close that fails and the deadline handed to the database.
 */
#include "platform/health/health.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/http/httptest.h"
#include "platform/health/probe.h"
#include "platform/schema/migrations/migrations.h"
#include "tests/database/test_database.h"

namespace platform::health {
namespace {

namespace fs = std::filesystem;

// Carries no deadline of its own, so a limit seen by the database in the tests below comes from
// Readiness.
const base::Context kCtx = base::Context::Background();

// mkdtemp writes the chosen name over the X characters, hence a local array and not a literal. An
// empty result means failure, which SetUp turns into a fatal one.
std::string MakeTempDir() {
  char tmpl[] = "/tmp/health-test.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  return tmpl;
}

// The prefix must match the one ProbeDirectory uses; otherwise the count stays 0 and the checks
// for leftovers pass without testing anything.
int ProbeFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".health-")) ++n;
  }
  return n;
}

// Takes CAP_DAC_OVERRIDE out of this thread's effective set for its lifetime, so that a 0555
// folder is read-only even when the tests run as root.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    // Version 3 of the interface passes the capability sets as two 32-bit halves, hence the arrays
    // of two. The header's zero pid means the calling thread.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Only the effective bit is cleared. The permitted set keeps the capability, which lets the
    // destructor raise it again.
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutDacOverride() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

base::pg::Pool UnreachablePool() {
  // Port 1 on loopback refuses at once; connect_at_open off so the failure shows at Ping.
  base::pg::PoolOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  options.connect_at_open = false;
  auto pool =
      base::pg::Pool::Open(kCtx, "postgresql://nobody:x@127.0.0.1:1/none?sslmode=disable", options);
  // If opening fails all the same, the caller gets a default-constructed pool.
  return pool ? *pool : base::pg::Pool();
}

struct Answer {
  int status;
  std::string body;
};

// Runs one request in process, without a socket. The recorder is copied to out for callers that
// also look at the headers.
Answer Get(base::http::ServeMux& mux, std::string_view method, std::string_view path,
           base::http::ResponseRecorder* out = nullptr) {
  base::http::ResponseRecorder rec;
  auto req = base::http::NewRequest(method, path);
  mux.AsHandler()(rec, req);
  if (out) *out = rec;
  return {rec.code(), rec.body()};
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    latest_ = platform::schema::migrations::LatestVersion().value();
    attachments_ = MakeTempDir();
    ASSERT_FALSE(attachments_.empty());
  }
  // The read-only test leaves the folder at 0555, in which its entries could not be deleted by an
  // ordinary user, so write permission comes back first.
  void TearDown() override {
    ::chmod(attachments_.c_str(), 0700);
    fs::remove_all(attachments_);
  }
  std::int64_t latest_ = 0;
  std::string attachments_;
};

TEST_F(HealthTest, ReadinessChecksInOrder) {
  struct Case {
    const char* what;
    bool empty_database;
    bool unreachable;
    const char* sql;             // run on the test database first
    std::int64_t latest_offset;  // added to the embedded latest version
    const char* attachment_dir;  // relative to the temporary folder; nullptr: the folder itself
    int want_status;
    const char* want_body;
  };
  // With 97 as the newest version, the inserted row raises the database to 98, the update drops it
  // below 97, and an offset of 1 makes the server expect 98. All three count as a mismatch. The
  // cases with two faults show that the earlier check decides the answer.
  const Case cases[] = {
      {"migrated database", false, false, nullptr, 0, nullptr, 204, ""},
      {"empty database without version table", true, false, nullptr, 0, nullptr, 503,
       "migration version mismatch\n"},
      {"database migrated by a newer tool", false, false,
       "INSERT INTO goose_db_version (version_id, is_applied) VALUES (98, true)", 0, nullptr, 503,
       "migration version mismatch\n"},
      {"newest version not applied", false, false,
       "UPDATE goose_db_version SET is_applied = false WHERE version_id = 97", 0, nullptr, 503,
       "migration version mismatch\n"},
      {"server newer than the database", false, false, nullptr, 1, nullptr, 503,
       "migration version mismatch\n"},
      {"missing attachment directory", false, false, nullptr, 0, "missing", 503,
       "attachment directory unavailable\n"},
      {"attachment directory is a file", false, false, nullptr, 0, "file", 503,
       "attachment directory unavailable\n"},
      {"version mismatch wins over the directory", true, false, nullptr, 0, "missing", 503,
       "migration version mismatch\n"},
      {"unreachable database", false, true, nullptr, 0, nullptr, 503, "database unavailable\n"},
      {"unreachable database wins over the rest", false, true, nullptr, 1, "missing", 503,
       "database unavailable\n"},
  };
  // The SQL above names versions 97 and 98 literally. A new migration stops the test here until
  // those numbers are brought up to date.
  ASSERT_EQ(latest_, 97);
  // Creates the plain file that the case with a file in place of a directory points at.
  std::ofstream(attachments_ + "/file").flush();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the branch and before the pool, so the test database lives through the
    // requests and is destroyed after this pool handle.
    std::unique_ptr<vtest::TestDatabase> db;
    base::pg::Pool pool;
    if (c.unreachable) {
      pool = UnreachablePool();
    } else {
      db = c.empty_database ? vtest::TestDatabase::CreateEmpty() : vtest::TestDatabase::Create();
      ASSERT_TRUE(db);
      pool = db->pool();
      if (c.sql) {
        ASSERT_TRUE(pool.Exec(kCtx, c.sql).has_value());
      }
    }
    const std::string dir = c.attachment_dir ? attachments_ + "/" + c.attachment_dir : attachments_;
    auto readiness = std::make_shared<Readiness>(std::make_shared<PoolDatabase>(pool),
                                                 latest_ + c.latest_offset, dir);
    base::http::ServeMux mux;
    ASSERT_TRUE(Register(mux, readiness).ok());
    for (std::string_view method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      base::http::ResponseRecorder rec;
      Answer got = Get(mux, method, "/health/ready", &rec);
      EXPECT_EQ(got.status, c.want_status);
      // The server drops a HEAD body; the recorder keeps it, so only GET's is compared.
      if (method == "GET") {
        EXPECT_EQ(got.body, c.want_body);
      }
      if (c.want_status == 503) {
        EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
      }
    }
    // Liveness must hold in every case, whatever readiness said.
    EXPECT_EQ(Get(mux, "GET", "/health").status, 204);
    EXPECT_EQ(ProbeFiles(attachments_), 0);
  }
}

TEST_F(HealthTest, ReadOnlyAttachmentDirectoryKeepsLivenessUp) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  auto readiness = std::make_shared<Readiness>(std::make_shared<PoolDatabase>(db->pool()), latest_,
                                               attachments_);
  base::http::ServeMux mux;
  ASSERT_TRUE(Register(mux, readiness).ok());
  // Shows that the folder passes before the change, so the later 503 can be put down to its
  // permissions.
  EXPECT_EQ(Get(mux, "GET", "/health/ready").status, 204);

  ASSERT_EQ(::chmod(attachments_.c_str(), 0555), 0);
  WithoutDacOverride read_only;
  const std::string canary = attachments_ + "/canary";
  // Tries the same kind of creation as the probe. If it succeeded, the permissions would not be in
  // force for this thread.
  int fd = ::open(canary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_LT(fd, 0) << "the folder is still writable; the check below would prove nothing";

  Answer ready = Get(mux, "GET", "/health/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "attachment directory unavailable\n");
  struct Case {
    const char* method;
    const char* path;
  };
  const Case live[] = {
      {"GET", "/health"}, {"HEAD", "/health"}, {"GET", "/health/live"}, {"HEAD", "/health/live"}};
  for (const Case& c : live) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer got = Get(mux, c.method, c.path);
    EXPECT_EQ(got.status, 204);
    EXPECT_EQ(got.body, "");
  }
}

TEST_F(HealthTest, ProbeRemovesItsFileAlsoWhenCloseFails) {
  EXPECT_TRUE(AttachmentDirectoryWritable(attachments_).ok());
  EXPECT_EQ(ProbeFiles(attachments_), 0);

  // Static, because a lambda that captures nothing can still reach it, and only such a lambda
  // converts to the plain function pointer that ProbeDirectory takes. The plus sign forces that
  // conversion.
  static int seen_fd = -1;
  // Closes the descriptor for real before reporting failure, so the test does not leak it.
  auto failing_close = +[](int fd) {
    seen_fd = fd;
    ::close(fd);
    errno = EIO;
    return -1;
  };
  base::Error err = internal::ProbeDirectory(attachments_, failing_close);
  EXPECT_TRUE(base::Is(err, kAttachmentDirectoryUnavailable));
  // Proves that the probe got as far as closing; a failed open would give the same error.
  EXPECT_GE(seen_fd, 0);
  EXPECT_EQ(ProbeFiles(attachments_), 0);
}

// The other side of the interface, to see what the checks hand the database.
class RecordingDatabase : public Database {
 public:
  base::Error Ping(const base::Context& ctx) override {
    // Remaining is an optional, and the test requires it to hold a value, so a context without a
    // deadline fails there.
    ping_remaining = ctx.Remaining();
    return {};
  }
  base::Result<std::int64_t> AppliedVersion(const base::Context& ctx) override {
    version_remaining = ctx.Remaining();
    return 97;
  }
  std::optional<base::Context::Clock::duration> ping_remaining, version_remaining;
};

TEST_F(HealthTest, DatabaseWorkRunsUnderTwoSeconds) {
  auto db = std::make_shared<RecordingDatabase>();
  // The version equals what the recording database returns, so Check can succeed as the next line
  // demands.
  Readiness readiness(db, 97, attachments_);
  ASSERT_TRUE(readiness.Check(kCtx).ok());
  for (auto remaining : {db->ping_remaining, db->version_remaining}) {
    ASSERT_TRUE(remaining.has_value());
    // Only bounds are checked, since some of the two seconds has already passed when the value is
    // read.
    EXPECT_LE(*remaining, std::chrono::seconds(2));
    EXPECT_GT(*remaining, std::chrono::seconds(0));
  }
}

}  // namespace
}  // namespace platform::health
