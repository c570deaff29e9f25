/*
 * Checks the business-data reset, from the rule for the attachment root up to whole runs against a
 * database. The first three tests need only a scratch directory: they call the root check, the
 * handling of a failed commit and the restore directly, and compare the messages. The database
 * tests each populate an installation, give up their own connection so that the reset can be alone
 * on the database, run it and look at what is left in the root; where rows matter they reconnect
 * first. Failures halfway come from a rename function that refuses a chosen move.
 */
#include "internal/initialdata/reset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/initialdata/initialdata_testing.h"
#include "internal/initialdata/operations.h"

namespace initialdata {
namespace {

namespace fs = std::filesystem;
using testing::kAdminID;
using testing::PutFile;
using testing::ScratchDir;

// An absent directory gives an empty set, because the error code keeps the iterator's constructor
// from throwing. The set also makes comparisons independent of the order in which the file system
// lists names.
std::set<std::string> ResetNamesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

TEST(ValidateResetAttachmentRoot, OnlyADedicatedAttachmentsDirectoryBelowARealParent) {
  ScratchDir scratch;
  // The validator returns a path with the parent's links resolved. Without canonical here, a
  // temporary directory that is itself reached through a link would make the expected paths differ
  // from the answers.
  const std::string base = fs::canonical(scratch.path()).string();
  fs::create_directories(base + "/real/attachments");
  fs::create_directories(base + "/viaLink");
  // One link stands above the root and one, below, is the root itself. The first is followed to
  // the real parent, the second is refused even though it leads to a proper attachments directory.
  fs::create_directory_symlink(base + "/real", base + "/viaLink/parent");
  fs::create_directories(base + "/linked");
  fs::create_directory_symlink(base + "/real/attachments", base + "/linked/attachments");
  fs::create_directories(base + "/file");
  PutFile(base + "/file/attachments", "x");
  const std::string dedicated =
      "unsafe attachment root: reset requires a dedicated directory named attachments below an "
      "existing parent";
  const std::string not_a_directory =
      "unsafe attachment root: attachment root must be a directory and must not be a symlink";
  struct Case {
    std::string root;
    std::string want_root;   // when accepted
    std::string want_error;  // when refused
  };
  // The name must match in case too, and blanks and a trailing slash around the path are dropped.
  // In "/real/./x/../attachments" no x was ever created, yet the path is accepted, so the dots are
  // taken out of the text before the parent is looked up on disk.
  const Case cases[] = {
      {"   ", "", "unsafe attachment root: path is required"},
      {"/attachments", "", dedicated},
      {base + "/real/Attachments", "", dedicated},
      {base + "/real/files", "", dedicated},
      {" " + base + "/real/attachments/ ", base + "/real/attachments", ""},
      {base + "/real/./x/../attachments", base + "/real/attachments", ""},
      {base + "/absent-parent/attachments", "",
       "unsafe attachment root: resolve attachment parent: realpath " + base +
           "/absent-parent: file does not exist"},
      {base + "/viaLink/parent/attachments", base + "/real/attachments", ""},
      {base + "/real/new/../attachments", base + "/real/attachments", ""},
      {base + "/linked/attachments", "", not_a_directory},
      {base + "/file/attachments", "", not_a_directory},
  };
  // The table above holds only strings, so this directory is in time as long as it exists before
  // the loop.
  fs::create_directories(base + "/real/new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto got = validateResetAttachmentRoot(c.root);
    // An empty want_error marks a case that must be accepted; want_root is compared only then.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want_root);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrUnsafeAttachmentRoot));
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  // An absent attachments directory below a real parent is fine: the reset creates it.
  auto absent = validateResetAttachmentRoot(base + "/viaLink/attachments");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(*absent, base + "/viaLink/attachments");
}

TEST(FinalizeDemoV1ResetCommit, AnUnknownOutcomeTouchesNothingAndSaysWhereTheStageIs) {
  ScratchDir scratch;
  const std::string root = scratch.path() + "/attachments";
  // The stage lies inside the root it was taken from, which is why the message below warns against
  // deleting the root.
  const std::string stage = root + "/.reset-stage-abc";
  PutFile(stage + "/old", "old");
  PutFile(root + "/00/00/new", "new");
  int cleanups = 0;
  // A plain error stands for a commit that got no answer from the server: the new rows may or may
  // not be there. Removing the new files would be wrong if they are, and dropping the old ones
  // would be wrong if they are not.
  const base::Error got = finalizeDemoV1ResetCommit(
      base::Error("connection reset"), root, stage, true,
      [&] {
        ++cleanups;
        return base::Error();
      },
      renamePath);
  EXPECT_TRUE(base::Is(got, ErrCommitOutcomeUnknown));
  EXPECT_EQ(got.Message(),
            "demo data commit outcome is unknown\n"
            "commit demo data reset: connection reset\n"
            "manual attachment reconciliation required; the staged original attachment files are "
            "inside the attachment root \"" +
                root + "\" at \"" + stage +
                "\"; move that stage directory out of the attachment root before changing the "
                "root, because deleting the root also deletes them");
  // The cleanup callback was not called, and both the staged old file and the new one are where
  // they were.
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(fs::exists(stage + "/old"));
  EXPECT_TRUE(fs::exists(root + "/00/00/new"));
  // With an empty stage path the message names no directory, since there is nothing to move out of
  // the root.
  EXPECT_EQ(stagedInsideRootReconciliationError(root, "").Message(),
            "manual attachment reconciliation required; no original attachment files were staged");
}

// Three restores run on the same root and stage. The first two are refused and must leave the
// stage complete, or the third could not put the old entries back.
TEST(RestoreAttachmentRoot, AFileTheResetDidNotWriteKeepsTheStage) {
  ScratchDir scratch;
  const std::string root = scratch.path() + "/attachments";
  const std::string stage = root + "/.reset-stage-abc";
  PutFile(stage + "/old/file", "old");
  fs::create_directories(root + "/00/00");
  PutFile(root + "/zz-intruder", "someone else's upload");
  const base::Error got = restoreAttachmentRoot(root, stage, true, renamePath);
  EXPECT_TRUE(base::Is(got, ErrConcurrentAttachmentWrite));
  EXPECT_EQ(got.Message(), "attachment root changed during reset: preserve new file \"" + root +
                               "/zz-intruder\" and staged old attachments \"" + stage +
                               "\" for reconciliation");
  EXPECT_TRUE(fs::exists(stage + "/old/file"));

  // A file deep inside a new directory keeps that directory too.
  fs::remove(root + "/zz-intruder");
  // The intruder is now below a directory rather than beside it. The message then names the
  // directory that could not be emptied, 00/00, and not the file.
  PutFile(root + "/00/00/late", "late");
  const base::Error deep = restoreAttachmentRoot(root, stage, true, renamePath);
  EXPECT_TRUE(base::Is(deep, ErrConcurrentAttachmentWrite));
  EXPECT_NE(deep.Message().find("preserve new root \"" + root + "/00/00\""), std::string::npos)
      << deep.Message();
  EXPECT_NE(deep.Message().find("staged old attachments remain at \"" + stage + "\""),
            std::string::npos);

  // Once only empty directories are left, the old entries go back and the stage goes.
  fs::remove(root + "/00/00/late");
  // A base::Error tests true when it holds an error, so ASSERT_FALSE means success here and in the
  // tests below.
  ASSERT_FALSE(restoreAttachmentRoot(root, stage, true, renamePath));
  EXPECT_EQ(ResetNamesIn(root), std::set<std::string>{"old"});
}

class ResetTest : public testing::DemoDatabaseTest {
 protected:
  void SetUp() override {
    DemoDatabaseTest::SetUp();
    // Made canonical for the same reason as above: paths the reset reports or works on then begin
    // with root_ as written.
    root_ = fs::canonical(scratch_.path()).string() + "/attachments";
  }
  // A new database and an empty attachment root, for one case of a table.
  void Fresh() {
    FreshDatabase();
    // Deleting the whole root also clears a stage directory that the previous case planted; it
    // would otherwise stop the next reset.
    fs::remove_all(root_);
  }

  // An installation in use: the administrator, the demonstration, a member with an item of the
  // company's own, a print template an AI job made, the public-works switch turned on, and an
  // uploaded file.
  void Populate() {
    // The administrator comes first because the demonstration's installation looks for one, as the
    // case without credentials further down shows.
    AddAdmin();
    ASSERT_FALSE(InstallDemoV1(ctx_, db_->url(), root_));
    Exec(testing::kCompanyDataSQL);
    // Off again after the demonstration's project turned it on: the reset keeps the company's
    // choice, not the demonstration's.
    Exec(
        "UPDATE public_works_settings SET enabled = false, updated_at = "
        "'2026-10-01T00:00:00Z', updated_by = '" +
        std::string(kAdminID) + "'");
    // This row tells the outcomes apart: a completed reset leaves the table empty, while a failed
    // one must still have the row.
    Exec("INSERT INTO quote_number_counters (number_date, last_sequence) VALUES ('2026-10-01', 7)");
    // Stored outside 00, the directory the demonstration's files use, so that its absence or
    // presence shows whether the old files went.
    PutFile(root_ + "/ab/cd/abcd0000000000000000000000000000", "an uploaded file");
  }

  // The server's connection, counted by the exclusivity proof.
  base::pg::Pool ServerConnection() {
    base::pg::PoolOptions options;
    // One connection at most, so that the reset counts exactly one other session.
    options.max_conns = 1;
    auto pool = base::pg::Pool::Open(ctx_, db_->url(), options);
    // ASSERT macros cannot be used in a function that returns a value, so a failed open is
    // recorded here and an empty pool is returned.
    EXPECT_TRUE(pool) << pool.error().Message();
    return pool ? *pool : base::pg::Pool();
  }

  // Four row counts joined by slashes. It needs the fixture's connection, so it is taken before
  // Disconnect and again after Reconnect.
  std::string Snapshot() {
    return Text(
        "SELECT (SELECT count(*) FROM items) || '/' || (SELECT count(*) FROM quote_cases) || '/' "
        "|| (SELECT count(*) FROM local_users) || '/' || (SELECT count(*) FROM ai_jobs)");
  }

  ScratchDir scratch_;
  std::string root_;
};

TEST_F(ResetTest, ResetsTheBusinessDataAndInstallsTheDemonstrationAgain) {
  Populate();
  // Asking for the next value uses it up. If this gives 41, the reset must leave the sequence so
  // that the next call gives 42: not restarted, and not advanced by the reinstallation.
  const std::int64_t item_code_before =
      std::stoll(Text("SELECT nextval('item_code_sequence')::text"));
  // The test's own session would count as another client of this database and stop the reset.
  Disconnect();
  // A client of another database on the same server is not in the way.
  const char* admin_url = ::getenv("VARNESTRA_TEST_DATABASE_URL");
  auto other_database = base::pg::Pool::Open(ctx_, vtest::WithDatabase(admin_url, "postgres"));
  ASSERT_TRUE(other_database) << other_database.error().Message();

  ASSERT_FALSE(ResetAndInstallDemoV1(ctx_, db_->url(), root_)) << "reset";
  other_database->Close();
  Reconnect();

  // The administrator and the company's member are kept, and each of the three demonstration
  // layers has its marker user again.
  EXPECT_EQ(Text("SELECT string_agg(external_subject, ',' ORDER BY external_subject) FROM "
                 "local_users WHERE external_subject NOT LIKE 'system:%'"),
            "local:admin,tarnvik:member,varnestra-demo-analysis-fixture-v2,"
            "varnestra-demo-fixture-v1,varnestra-demo-smart-varnestra-fixture-v3");
  EXPECT_EQ(Text("SELECT user_id::text FROM local_admin_credentials"), kAdminID);
  EXPECT_EQ(Count("items"), 31);
  // Equal counts mean that no quote case without a demonstration number is left, whatever the
  // number of demonstration cases.
  EXPECT_EQ(Count("quote_cases WHERE quote_number LIKE 'Q-DEMO-%'"), Count("quote_cases"));
  // The company's print template outlives the reset, and so does the AI job that made it, although
  // other business data is emptied.
  EXPECT_EQ(Count("web_print_template_versions WHERE id = '66666666-6666-4666-8666-666666666666'"),
            1);
  EXPECT_EQ(Text("SELECT count(*)::text FROM ai_jobs WHERE id = '" +
                 std::string(testing::kTemplateJobID) + "'"),
            "1");
  // Value, time and user are all those set in Populate. Had the reinstalled project's own write
  // stayed, enabled would be true.
  EXPECT_EQ(Text("SELECT enabled || ' ' || updated_at || ' ' || updated_by FROM "
                 "public_works_settings"),
            "false 2026-10-01 00:00:00+00 " + std::string(kAdminID));
  EXPECT_EQ(Count("quote_number_counters"), 0);
  // Sequences go on from where they were: codes handed out before are never handed out again.
  EXPECT_EQ(std::stoll(Text("SELECT nextval('item_code_sequence')::text")), item_code_before + 1);
  // The old files went with the old data; only the demonstration's are left.
  EXPECT_EQ(ResetNamesIn(root_), std::set<std::string>{"00"});
  EXPECT_EQ(ResetNamesIn(root_ + "/00/00").size(), 3u);
}

TEST_F(ResetTest, AnotherConnectedClientStopsTheResetBeforeAnythingChanges) {
  Populate();
  const std::string before = Snapshot();
  Disconnect();
  base::pg::Pool server = ServerConnection();
  // The ping makes sure that the session is really open before the reset counts clients.
  ASSERT_FALSE(server.Ping(ctx_));
  const base::Error got = ResetAndInstallDemoV1(ctx_, db_->url(), root_);
  EXPECT_TRUE(base::Is(got, ErrResetRequiresExclusiveDatabase));
  EXPECT_EQ(got.Message(),
            "business data reset requires exclusive database access: found 1 other client "
            "session(s)");
  server.Close();
  Reconnect();
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(fs::exists(root_ + "/ab/cd/abcd0000000000000000000000000000"));
}

// Each case breaks the run at a different point and then makes the same checks: counts, counter
// row, directory names and files are as they were before.
TEST_F(ResetTest, FailuresAfterTheTruncationPutRowsAndFilesBack) {
  struct Case {
    const char* name;
    const char* sql;       // run before the reset, on a populated installation
    const char* leftover;  // a stage an earlier run left in the root
    int failing_rename;    // 0: every move succeeds
    std::string want_prefix;
  };
  const Case cases[] = {
      {"an earlier stage is left in the root", nullptr, ".demo-removal-stage-1", 0,
       "attachment root contains an earlier staging directory \""},
      {"a move fails halfway through staging", nullptr, nullptr, 2,
       "stage attachment root: disk says no"},
      {"the reinstall finds no administrator", "DELETE FROM local_admin_credentials", nullptr, 0,
       "configured local system administrator required"},
      {"the database is behind the migrations",
       "DELETE FROM goose_db_version WHERE version_id = (SELECT max(version_id) FROM "
       "goose_db_version)",
       nullptr, 0, "database migration version is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Populate();
    // A further top-level entry beside 00 and ab, so that refusing the second move leaves some
    // entries staged and others still in place.
    PutFile(root_ + "/zz/top-level-file", "z");
    if (c.sql) Exec(c.sql);
    if (c.leftover) fs::create_directories(root_ + "/" + c.leftover);
    const std::string before = Snapshot();
    // The names include a planted leftover stage, so the first case also proves that the reset
    // does not remove it.
    const std::set<std::string> names = ResetNamesIn(root_);
    Disconnect();
    int renames = 0;
    const base::Error got = resetAndInstallDemoV1(
        ctx_, db_->url(), root_, [&](const std::string& from, const std::string& to) {
          // The counter also covers the moves that put entries back, so only the chosen one fails
          // and the undoing succeeds. It starts at 1, so a failing_rename of 0 never matches.
          if (++renames == c.failing_rename) return base::Error("disk says no");
          return renamePath(from, to);
        });
    // rfind from position 0 tests for a prefix; the rest of the message may hold paths or version
    // numbers that differ between runs.
    EXPECT_EQ(got.Message().rfind(c.want_prefix, 0), 0u) << got.Message();
    Reconnect();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Count("quote_number_counters"), 1);
    EXPECT_EQ(ResetNamesIn(root_), names);
    EXPECT_TRUE(fs::exists(root_ + "/ab/cd/abcd0000000000000000000000000000"));
    EXPECT_TRUE(fs::exists(root_ + "/zz/top-level-file"));
    EXPECT_EQ(ResetNamesIn(root_ + "/00/00").size(), 3u);
  }
}

TEST_F(ResetTest, AnAbsentRootEndsWithOnlyTheDemonstrationFiles) {
  Populate();
  Disconnect();
  // The rows stay while the files are gone, so there is nothing to stage. The root must be created
  // anew and must hold no stage directory at the end.
  fs::remove_all(root_);
  ASSERT_FALSE(ResetAndInstallDemoV1(ctx_, db_->url(), root_));
  EXPECT_EQ(ResetNamesIn(root_), std::set<std::string>{"00"});
  EXPECT_EQ(ResetNamesIn(root_ + "/00"), std::set<std::string>{"00"});
  EXPECT_EQ(ResetNamesIn(root_ + "/00/00").size(), 3u);
}

}  // namespace
}  // namespace initialdata
