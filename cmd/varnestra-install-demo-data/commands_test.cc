/*
 * Checks the command logic of the demo data installer, mostly with a recorder in place of the
 * resolver and the operations. Dispatch sends arguments to the removal or the general entry point,
 * and the recorder notes each call with its parameters, so a test can compare the exact sequence
 * or show that it is empty. Other tests compare the removal report byte for byte. The last two use
 * the real URL resolver, and the final one also runs the real install against a test database and
 * a temporary directory.
 */
#include "cmd/varnestra-install-demo-data/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "internal/initialdata/initialdata.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "tests/database/test_database.h"

namespace installdemo {
namespace {

const base::Context kCtx = base::Context::Background();

// Every operation and the resolver record that they were reached; none of them does anything.
struct Recorder {
  // Tests fill this before or between runs; the reader looks names up at call time, so later
  // changes take effect.
  std::map<std::string, std::string> env;
  // One entry per call, in order, with the parameters joined by single blanks. Comparing the whole
  // list checks order, values and the absence of further calls at once.
  std::vector<std::string> calls;
  // Two table counts and no named rows, so by default the report has no headings. Tests that want
  // rows add them.
  initialdata::DemoRemovalReport report = {{}, {{"attachments", 3}, {"items", 31}}};

  // The returned function holds a pointer to this recorder, as do those of Resolver and Ops, so
  // the recorder must outlive them.
  EnvReader Env() {
    return [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  }
  URLResolver Resolver() {
    return [this](const base::Context&, std::string_view mode,
                  std::string_view url) -> base::Result<std::string> {
      // With mode and URL both empty the entry is "resolve" followed by two blanks, which is the
      // text the tables below expect.
      calls.push_back("resolve " + std::string(mode) + " " + std::string(url));
      // Always the same URL, different from those in the environment, so an operation's entry
      // shows that it got the resolved URL and not the raw setting.
      return std::string("postgresql://db");
    };
  }
  Operations Ops() {
    return {
        .install =
            [this](const base::Context&, std::string_view url, std::string_view dir) {
              calls.push_back("install " + std::string(url) + " " + std::string(dir));
              return base::Error();
            },
        .upgrade =
            [this](const base::Context&, std::string_view url) {
              calls.push_back("upgrade " + std::string(url));
              return base::Error();
            },
        .reset =
            [this](const base::Context&, std::string_view url, std::string_view dir) {
              calls.push_back("reset " + std::string(url) + " " + std::string(dir));
              return base::Error();
            },
        .preview = [this](const base::Context&,
                          std::string_view url) -> base::Result<initialdata::DemoRemovalReport> {
          calls.push_back("preview " + std::string(url));
          // Returned by preview and removal alike, so their outputs may differ only in the wording
          // that runRemovalCommand chooses.
          return report;
        },
        .remove = [this](const base::Context&, std::string_view url,
                         std::string_view dir) -> base::Result<initialdata::DemoRemovalReport> {
          calls.push_back("remove " + std::string(url) + " " + std::string(dir));
          return report;
        },
    };
  }
};

// What main does with the arguments, with the recorder's parts.
base::Error Dispatch(Recorder& r, const std::vector<std::string>& args, std::ostream& out) {
  // Anything that is not a single removal argument falls through to runCommand, including a
  // preview with an extra argument.
  if (IsRemovalCommand(args)) {
    return runRemovalCommand(kCtx, args[0], r.Env(), r.Resolver(), r.Ops(), out);
  }
  return runCommand(kCtx, args, r.Env(), r.Resolver(), r.Ops());
}

// A refusal is proved by four things together: the right error, its text, no recorded call and no
// output.
TEST(InstallDemoDataCommand, RefusedCommandsReachNeitherTheResolverNorAnOperation) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    base::Error want;
  };
  const std::string reset_var = "VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION";
  const std::string remove_var = "VARNESTRA_CONFIRM_DEMO_DATA_DELETION";
  // The reset and removal rows break one half of the confirmation at a time: first the argument is
  // wrong with the variable right, then the reverse. The trailing blank must not be trimmed away,
  // since the phrase is compared exactly. The preview with a second argument gets the usage text,
  // because the removal entry point takes exactly one argument.
  const Case cases[] = {
      {"reset without the phrase",
       {"--reset-business-data"},
       {{reset_var, "DELETE-ALL-BUSINESS-DATA"}},
       errResetRefused},
      {"reset with another phrase",
       {"--reset-business-data=DELETE-ALL"},
       {{reset_var, "DELETE-ALL-BUSINESS-DATA"}},
       errResetRefused},
      {"reset with the variable unset",
       {"--reset-business-data=DELETE-ALL-BUSINESS-DATA"},
       {},
       errResetRefused},
      {"reset with the variable empty",
       {"--reset-business-data=DELETE-ALL-BUSINESS-DATA"},
       {{reset_var, ""}},
       errResetRefused},
      {"reset with a trailing blank",
       {"--reset-business-data=DELETE-ALL-BUSINESS-DATA"},
       {{reset_var, "DELETE-ALL-BUSINESS-DATA "}},
       errResetRefused},
      {"removal without the phrase",
       {"--remove-demo-data"},
       {{remove_var, "DELETE-DEMO-DATA"}},
       errRemoveRefused},
      {"removal with another phrase",
       {"--remove-demo-data=DELETE"},
       {{remove_var, "DELETE-DEMO-DATA"}},
       errRemoveRefused},
      {"removal with the variable unset",
       {"--remove-demo-data=DELETE-DEMO-DATA"},
       {},
       errRemoveRefused},
      {"preview with a second argument", {"--remove-demo-data-preview", "extra"}, {}, errUsage},
      {"help", {"--help"}, {}, errUsage},
      {"two arguments",
       {"--upgrade-analysis-fixtures", "--upgrade-analysis-fixtures"},
       {},
       errUsage},
      {"unknown", {"install"}, {}, errUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.env = c.env;
    std::ostringstream out;
    const base::Error got = Dispatch(r, c.args, out);
    EXPECT_TRUE(base::Is(got, c.want)) << got.Message();
    EXPECT_EQ(got.Message(), c.want.Message());
    // The streamed part is evaluated only when the check fails, so calls[0] is not read from an
    // empty list.
    EXPECT_TRUE(r.calls.empty()) << r.calls[0];
    EXPECT_EQ(out.str(), "");
  }
}

// For each accepted command, the resolver must come first and exactly one operation after it, with
// the resolved URL and, where it takes one, the attachment directory.
TEST(InstallDemoDataCommand, EachAcceptedCommandRunsItsOperation) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> calls;
    std::string out;
  };
  // The first row has blanks around all three settings and expects them trimmed; the second has no
  // settings and expects the default directory. The upgrade and the preview entries end after the
  // URL because those operations take no directory.
  const Case cases[] = {
      {{},
       {{"VARNESTRA_RUNTIME_MODE", " development "},
        {"DATABASE_URL", " postgresql://dev "},
        {"VARNESTRA_ATTACHMENT_DIR", " /srv/files "}},
       {"resolve development postgresql://dev", "install postgresql://db /srv/files"},
       ""},
      {{}, {}, {"resolve  ", "install postgresql://db data/attachments"}, ""},
      {{"--upgrade-analysis-fixtures"}, {}, {"resolve  ", "upgrade postgresql://db"}, ""},
      {{"--reset-business-data=DELETE-ALL-BUSINESS-DATA"},
       {{"VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION", "DELETE-ALL-BUSINESS-DATA"}},
       {"resolve  ", "reset postgresql://db data/attachments"},
       ""},
      {{"--remove-demo-data-preview"},
       {},
       {"resolve  ", "preview postgresql://db"},
       "attachments\t3\nitems\t31\ndry run only; no data deleted\n"},
      {{"--remove-demo-data=DELETE-DEMO-DATA"},
       {{"VARNESTRA_CONFIRM_DEMO_DATA_DELETION", "DELETE-DEMO-DATA"}},
       {"resolve  ", "remove postgresql://db data/attachments"},
       "attachments\t3\nitems\t31\ndemo data deleted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    Recorder r;
    r.env = c.env;
    std::ostringstream out;
    // An error converts to true when it holds one, so false here means success.
    EXPECT_FALSE(Dispatch(r, c.args, out));
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(out.str(), c.out);
  }
  // SuccessLine looks only at the arguments, so it is checked without running anything.
  EXPECT_EQ(SuccessLine({}), "demo data installed");
  EXPECT_EQ(SuccessLine({"--upgrade-analysis-fixtures"}), "demo analysis fixtures upgraded");
  EXPECT_EQ(SuccessLine({"--reset-business-data=DELETE-ALL-BUSINESS-DATA"}),
            "business data deleted and demo data installed");
}

// What else goes is named before the counts, each on a line of its own however its user wrote
// it.
TEST(InstallDemoDataCommand, TheReportNamesTheRowsOfOtherOwnersFirst) {
  Recorder r;
  // The rows cover the layout: a detail gives a third column, an empty one leaves it out, and the
  // tab and line break inside one name must become blanks. The Chinese text must come through
  // unchanged, since its bytes lie outside the control range.
  r.report.OtherRows = {{"quote", "Q-20261005-001", "WON"},
                        {"attachment", "工程合約.pdf", ""},
                        {"inquiry", "圍籬\t延伸\n詢價", ""},
                        {"AI job", "77777777-0000-4000-8000-0000000000b1", "INQUIRY_DECOMPOSE"},
                        {"AI usage ledger rows", "2", ""}};
  // Shared by both runs below: the rows read the same in the preview and the removal, and only the
  // heading and the last line change.
  const std::string rows =
      "quote\tQ-20261005-001\tWON\nattachment\t工程合約.pdf\ninquiry\t圍籬 延伸 詢價\nAI "
      "job\t77777777-0000-4000-8000-0000000000b1\tINQUIRY_DECOMPOSE\nAI usage ledger rows\t2\n";
  const std::string counts = "attachments\t3\nitems\t31\n";
  std::ostringstream preview;
  EXPECT_FALSE(Dispatch(r, {"--remove-demo-data-preview"}, preview));
  EXPECT_EQ(preview.str(),
            "rows of other owners that the removal deletes with the demonstration data:\n" + rows +
                counts + "dry run only; no data deleted\n");
  // Set only now, since the preview before it has to work without the confirmation.
  r.env = {{"VARNESTRA_CONFIRM_DEMO_DATA_DELETION", "DELETE-DEMO-DATA"}};
  std::ostringstream removal;
  EXPECT_FALSE(Dispatch(r, {"--remove-demo-data=DELETE-DEMO-DATA"}, removal));
  EXPECT_EQ(removal.str(), "rows of other owners deleted with the demonstration data:\n" + rows +
                               counts + "demo data deleted\n");
}

// The execution cases that stay but lose their source quote version are named on their own,
// after what goes and before the counts, and only when there are some.
TEST(InstallDemoDataCommand, TheReportNamesTheKeptCasesOfDeletedVersionsBeforeTheCounts) {
  Recorder r;
  // The first name holds a tab, expected as a blank. The second row lists two quote versions in
  // its detail, which stay on the one line.
  r.report.KeptRows = {{"execution case", "新工地\t圍籬", "Q-20261005-001"},
                       {"execution case", "示範工地圍籬", "Q-20261005-001, Q-DEMO-20260803-001"}};
  const std::string kept =
      "execution case\t新工地 圍籬\tQ-20261005-001\nexecution case\t示範工地圍籬\tQ-20261005-001, "
      "Q-DEMO-20260803-001\n";
  const std::string counts = "attachments\t3\nitems\t31\n";
  std::ostringstream preview;
  EXPECT_FALSE(Dispatch(r, {"--remove-demo-data-preview"}, preview));
  // No other rows are set yet, so the kept rows come first and the heading for deleted rows must
  // be absent.
  EXPECT_EQ(preview.str(),
            "rows of other owners that the removal keeps but whose source quote version it "
            "deletes:\n" +
                kept + counts + "dry run only; no data deleted\n");
  // With both lists filled, the expected text fixes their order: deleted rows, kept rows, counts,
  // closing line.
  r.report.OtherRows = {{"quote", "Q-20261005-001", "WON"}};
  r.env = {{"VARNESTRA_CONFIRM_DEMO_DATA_DELETION", "DELETE-DEMO-DATA"}};
  std::ostringstream removal;
  EXPECT_FALSE(Dispatch(r, {"--remove-demo-data=DELETE-DEMO-DATA"}, removal));
  EXPECT_EQ(
      removal.str(),
      "rows of other owners deleted with the demonstration data:\nquote\tQ-20261005-001\tWON\n"
      "rows of other owners kept though their source quote version was deleted:\n" +
          kept + counts + "demo data deleted\n");
}

TEST(InstallDemoDataCommand, AFailedReportWriteStopsTheReport) {
  Recorder r;
  std::ostringstream out;
  // Set before the run, so every write fails from the start. The recorder's report has no named
  // rows, and the failure is noticed after the first count.
  out.setstate(std::ios::badbit);
  const base::Error got = Dispatch(r, {"--remove-demo-data-preview"}, out);
  // A result of 0 from rfind with position 0 means that the message starts with this prefix; the
  // reason after it is left open.
  EXPECT_EQ(got.Message().rfind("write demo removal report: ", 0), 0u) << got.Message();
}

// Uses the real resolver instead of the recorder's, so the messages come from the runtime
// configuration itself. Development mode wants a URL and installed mode refuses one.
TEST(InstallDemoDataCommand, TheRuntimeModeDecidesWhetherDatabaseURLIsWanted) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {{{"VARNESTRA_RUNTIME_MODE", "development"}}, "DATABASE_URL is required"},
      {{{"VARNESTRA_RUNTIME_MODE", "installed"}, {"DATABASE_URL", "postgresql://x@y/z"}},
       "DATABASE_URL is not allowed in installed runtime mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Recorder r;
    r.env = c.env;
    const base::Error got =
        runCommand(kCtx, {}, r.Env(), platform::runtimeconfig::DatabaseURL, r.Ops());
    EXPECT_EQ(got.Message(), c.want);
    // Only the operations could add an entry here, so an empty list shows that the install was not
    // reached.
    EXPECT_TRUE(r.calls.empty());
  }
}

// Runs the install three times against one database: without administrator credentials, with them,
// and again once the data is there. Only the middle run may succeed, and the order matters because
// each step builds on what the one before left.
TEST(InstallDemoDataCommand, InstallsIntoTheDatabaseItIsGiven) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  // Adds an active administrator account but no credentials row, so the first run shows that the
  // account alone is not enough.
  ASSERT_TRUE(db->pool().Exec(
      kCtx,
      "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
      "is_system_administrator, created_at, updated_at) VALUES "
      "('11111111-1111-4111-8111-111111111111', 'local:admin', 'admin', 'ADMIN', true, true, "
      "now(), now()); "));
  // Not const, because mkdtemp replaces the XXXXXX in place with a unique suffix and needs a
  // writable buffer.
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "install-demo-XXXXXX").string();
  const std::string dir = ::mkdtemp(dir_template.data());
  Recorder r;
  r.env = {{"VARNESTRA_RUNTIME_MODE", "development"},
           {"DATABASE_URL", db->url()},
           {"VARNESTRA_ATTACHMENT_DIR", dir}};
  Operations ops = r.Ops();
  // Only the install is real; the other operations still come from the recorder.
  ops.install = initialdata::InstallDemoV1;
  // Without a configured administrator nothing goes in.
  base::Error got = runCommand(kCtx, {}, r.Env(), platform::runtimeconfig::DatabaseURL, ops);
  EXPECT_EQ(got.Message(), "configured local system administrator required");
  // The credentials row points to the user inserted above and supplies what the first run lacked.
  ASSERT_TRUE(db->pool().Exec(kCtx,
                              "INSERT INTO local_admin_credentials (singleton, user_id, "
                              "password_hash, session_version, created_at, updated_at) VALUES "
                              "(true, '11111111-1111-4111-8111-111111111111', 'hash', 1, now(), "
                              "now())"));
  EXPECT_FALSE(runCommand(kCtx, {}, r.Env(), platform::runtimeconfig::DatabaseURL, ops));
  // The same call once more, to show that a second install is refused rather than adding the data
  // twice.
  got = runCommand(kCtx, {}, r.Env(), platform::runtimeconfig::DatabaseURL, ops);
  EXPECT_EQ(got.Message(), "demo data is already installed");
  // An attachment file under the temporary directory shows that the setting reached the install as
  // its root, and that files were written as well as rows.
  EXPECT_TRUE(std::filesystem::exists(dir + "/00/00/00000000000040248000000000010201"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace installdemo
