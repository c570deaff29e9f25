/*
 * Runs the backup command logic against in-memory substitutes, without a real environment,
 * database or backup. Calls supplies the five functions that Run takes, answers them from its env
 * map and a fixed manifest, and keeps counters and copies of what it was given. Outcome flattens a
 * result into one string, so a table row can state success or failure as plain text. The tests
 * cover the messages, the refusal of transfer commands before any work, and the way settings end
 * up in the options.
 */
#include "cmd/varnestra-backup/run.h"

#include <gtest/gtest.h>

#include <map>

namespace varnestrabackup {
namespace {

const base::Context kRunCtx = base::Context::Background();

// Substitutes that record what the command logic asked of them.
struct Calls {
  // What the substituted environment holds; a name not in it reads as an empty string.
  std::map<std::string, std::string> env;
  // Every name looked up, in order, found or not, so that a test can show that nothing was read.
  std::vector<std::string> env_reads;
  int resolves = 0, creates = 0, verifies = 0, restores = 0;
  platform::backup::CreateOptions create_options;
  platform::backup::RestoreOptions restore_options;
  std::string verified;

  // Calls Run with lambdas that capture this, so the counters and copied options can be read after
  // it returns. The manifest is captured by value; its version 91 and two attachments are the
  // numbers in the expected success lines.
  base::Result<std::vector<std::string>> RunWith(const std::vector<std::string>& args) {
    platform::backup::Manifest manifest;
    manifest.MigrationVersion = 91;
    manifest.Attachments.resize(2);
    return Run(
        kRunCtx, args,
        [this](std::string_view name) {
          env_reads.emplace_back(name);
          auto it = env.find(std::string(name));
          return it == env.end() ? std::string() : it->second;
        },
        [this](const base::Context&, std::string_view mode,
               std::string_view url) -> base::Result<std::string> {
          // Counted before the outcome is chosen, so a failed resolution counts as well.
          ++resolves;
          // Imitates the resolver's rules: installed mode refuses a URL and supplies its own,
          // while another mode needs one. The comparison with "installed" holds only for a mode
          // that arrives trimmed, which the case with " installed " relies on.
          if (mode == "installed" && !url.empty()) {
            return base::Fail("DATABASE_URL is not allowed in installed runtime mode");
          }
          if (mode == "installed") return std::string("postgresql://installed");
          if (url.empty()) return base::Fail(platform::runtimeconfig::kDatabaseURLRequired);
          return std::string(url);
        },
        [this, manifest](const base::Context&, const platform::backup::CreateOptions& o)
            -> base::Result<platform::backup::Created> {
          ++creates;
          // Kept so that a test can compare each field after the run.
          create_options = o;
          return platform::backup::Created{"/backups/varnestra-backup-x", manifest};
        },
        [this, manifest](std::string_view dir) -> base::Result<platform::backup::Manifest> {
          ++verifies;
          verified = std::string(dir);
          return manifest;
        },
        [this, manifest](const base::Context&, const platform::backup::RestoreOptions& o)
            -> base::Result<platform::backup::Manifest> {
          ++restores;
          restore_options = o;
          return manifest;
        });
  }
};

// The lines to log, one per line of the text.
std::string Outcome(const base::Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out = "ok:";
  // The comparison is true only before the first line is added, so that line follows a blank and
  // later ones a line break: {"a", "b"} gives "ok: a\nb".
  for (const std::string& line : *r) out += (out == "ok:" ? " " : "\n") + line;
  return out;
}

// Each row gives arguments and settings and the whole text expected back, so a changed word in a
// message fails here.
TEST(BackupCommandTest, ArgumentsAndSettings) {
  const std::string usage = "error: " + std::string(kUsage);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The rows fix the order of the checks as well as the wording. Five arguments give the usage
  // text even for a known command. Restore with neither setting names both, while restore with
  // only the directory passes on the resolver's own error. The expected quarantine path shows the
  // marker lying beside the directory: for /new it is a dot file in the parent, not a file inside
  // /new.
  const std::vector<Case> cases = {
      {"no argument", {}, {}, usage},
      {"five arguments", {"verify", "a", "b", "c", "d"}, {}, usage},
      {"transfer command with four arguments", {"freeze-source", "a", "b", "c", "d"}, {}, usage},
      {"print request with another argument",
       {"--print-release-environment", "x"},
       {},
       "error: unknown backup command"},
      {"unknown", {"backup"}, {}, "error: unknown backup command"},
      {"create alone", {"create"}, {}, "error: create requires DESTINATION"},
      {"create two", {"create", "a", "b"}, {}, "error: create requires DESTINATION"},
      {"verify alone", {"verify"}, {}, "error: verify requires BACKUP_DIRECTORY"},
      {"restore alone", {"restore"}, {}, "error: restore requires BACKUP_DIRECTORY"},
      {"restore with neither setting",
       {"restore", "b"},
       {},
       "error: DATABASE_URL and VARNESTRA_ATTACHMENT_DIR are required"},
      {"restore with only the attachment directory",
       {"restore", "b"},
       {{"VARNESTRA_ATTACHMENT_DIR", "/new"}},
       "error: DATABASE_URL is required"},
      {"restore with only the URL",
       {"restore", "b"},
       {{"DATABASE_URL", "postgres://x"}},
       "error: DATABASE_URL and VARNESTRA_ATTACHMENT_DIR are required"},
      {"restore installed with a URL",
       {"restore", "b"},
       {{"VARNESTRA_RUNTIME_MODE", "installed"},
        {"DATABASE_URL", "postgres://x"},
        {"VARNESTRA_ATTACHMENT_DIR", "/new"}},
       "error: DATABASE_URL is not allowed in installed runtime mode"},
      {"create installed with a URL",
       {"create", "d"},
       {{"VARNESTRA_RUNTIME_MODE", " installed "}, {"DATABASE_URL", "postgres://x"}},
       "error: DATABASE_URL is not allowed in installed runtime mode"},
      {"create without URL", {"create", "d"}, {}, "error: DATABASE_URL is required"},
      {"create",
       {"create", "d"},
       {{"DATABASE_URL", "postgres://x"}},
       "ok: backup created at /backups/varnestra-backup-x with 2 attachment files, migration "
       "version 91"},
      {"verify",
       {"verify", "b"},
       {},
       "ok: backup verified with 2 attachment files, migration "
       "version 91"},
      {"restore",
       {"restore", "b"},
       {{"DATABASE_URL", "postgres://x"}, {"VARNESTRA_ATTACHMENT_DIR", "/new"}},
       "ok: backup restored and verified with 2 attachment files, migration version 91\nthe "
       "transfer quarantine marker /.new.varnestra-transfer-quarantine keeps execution billing, "
       "the company connection and the LINE and B2B work offline: remove that file once the "
       "restored data has been checked, then restart the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each row, so no setting or count carries over.
    Calls calls;
    calls.env = c.env;
    EXPECT_EQ(Outcome(calls.RunWith(c.args)), c.want);
  }
}

TEST(BackupCommandTest, TransferCommandsAreRefusedBeforeAnyWork) {
  for (std::string command :
       {"freeze-source", "abort-source", "bind-source", "source-ai-export", "finish-source",
        "target-keys", "target-proof", "target-ai-import", "target-import"}) {
    // Zero to three operands make one to four arguments, the whole range that passes Run's count
    // check; a fourth operand would give the usage text instead.
    for (std::size_t extra = 0; extra <= 3; ++extra) {
      SCOPED_TRACE(command + " with " + std::to_string(extra));
      std::vector<std::string> args{command};
      for (std::size_t i = 0; i < extra; ++i) args.push_back("arg");
      Calls calls;
      EXPECT_EQ(Outcome(calls.RunWith(args)), "error: machine transfer is supported on macOS only");
      // The error text alone would not show that the refusal came first; the empty list and the
      // zero sum do.
      EXPECT_TRUE(calls.env_reads.empty());
      EXPECT_EQ(calls.resolves + calls.creates + calls.verifies + calls.restores, 0);
    }
  }
}

TEST(BackupCommandTest, SettingsReachTheOperations) {
  Calls create;
  // The blanks around the URL must be gone by the time it reaches the options, while those around
  // the destination below must survive.
  create.env = {{"DATABASE_URL", " postgres://x "}};
  ASSERT_TRUE(create.RunWith({"create", " dest "}));
  EXPECT_EQ(create.create_options.DatabaseURL, "postgres://x");
  EXPECT_EQ(create.create_options.Destination, " dest ");  // arguments are used as typed
  // With only the URL set, the other three settings take their defaults.
  EXPECT_EQ(create.create_options.AttachmentDir, "data/attachments");
  EXPECT_EQ(create.create_options.HealthURL, "http://127.0.0.1:18088/health/live");
  EXPECT_EQ(create.create_options.PGDumpPath, "pg_dump");

  // The reverse of the case above: each setting is given, so a default that wrongly won would
  // show.
  Calls restore;
  restore.env = {{"DATABASE_URL", "postgres://x"},
                 {"VARNESTRA_ATTACHMENT_DIR", "/new"},
                 {"VARNESTRA_HEALTH_URL", "http://h/live"},
                 {"VARNESTRA_PG_RESTORE", "/opt/pg_restore"}};
  ASSERT_TRUE(restore.RunWith({"restore", "b"}));
  EXPECT_EQ(restore.restore_options.AttachmentDir, "/new");
  EXPECT_EQ(restore.restore_options.BackupDir, "b");
  EXPECT_EQ(restore.restore_options.HealthURL, "http://h/live");
  EXPECT_EQ(restore.restore_options.PGRestorePath, "/opt/pg_restore");

  Calls verify;
  ASSERT_TRUE(verify.RunWith({"verify", "some dir"}));
  EXPECT_EQ(verify.verified, "some dir");
  // Verify must not depend on configuration, so not even one lookup is allowed.
  EXPECT_TRUE(verify.env_reads.empty());
}

}  // namespace
}  // namespace varnestrabackup
