// varnestra-install-demo-data and varnestra-local-admin-bind as an administrator runs them: the
// built programs as child processes, against a real database, reading their answers from the
// exit status, standard output and the log line on standard error.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/pg/pool.h"
#include "tests/database/test_database.h"
#include "tests/process/process.h"

namespace {

namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();
// Written in lower case because PostgreSQL prints a uuid that way and the tests compare its text
// with this constant.
constexpr char kAdmin[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Nothing listens here: a program that reached for this database would say so.
constexpr char kNowhere[] = "postgresql://u:p@127.0.0.1:1/none?sslmode=disable";

// env is taken by value, so the added ASAN_OPTIONS stays out of the caller's map. The sanitizer
// options of the test process are handed on so that a sanitizer build of the program runs under
// the same ones.
vtest::ProgramResult RunDemoProgram(const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::map<std::string, std::string> env) {
  if (const char* asan = ::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  return vtest::RunProgram(vtest::ProgramPath(program), args, env);
}

// The text of the log lines on standard error, without their date and time.
std::string Logged(const vtest::ProgramResult& r) {
  std::string text;
  std::size_t at = 0;
  bool first = true;
  while (at < r.stderr_data.size()) {
    std::size_t end = r.stderr_data.find('\n', at);
    // The last line may lack its newline; it then runs to the end of the text.
    if (end == std::string::npos) end = r.stderr_data.size();
    std::string line = r.stderr_data.substr(at, end - at);
    // "YYYY/MM/DD HH:MM:SS " opens a log line; the further lines of a joined error have none.
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
      // The prefix has 10 characters of date, a space, 8 of time and a space: 20 in all. Shorter
      // lines and lines without the separators in place are kept whole.
      line = line.substr(20);
    }
    // Lines are joined with a newline between them and none at the end, so a single log line
    // compares equal to its bare message.
    text += (first ? "" : "\n") + line;
    first = false;
    at = end + 1;
  }
  return text;
}

// Gives each test its own database and scratch directory. The programs connect through the
// database's URL, while the test prepares and checks rows through pool(). Between Disconnect and
// Reconnect the test has no open pool, so Exec, Text and BusinessRows may be called only before
// the one or after the other.
class DemoProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    std::string pattern = (fs::temp_directory_path() / "demo-programs-XXXXXX").string();
    scratch_ = ::mkdtemp(pattern.data());
    // Only the path is set here; the directory itself is not created. Its last part has to be
    // "attachments", because the reset refuses a root with another name. The path is canonical, so
    // a symbolic link in the temporary directory does not show up in it.
    root_ = fs::canonical(scratch_).string() + "/attachments";
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Entries of extra replace the defaults. An empty value replaces too: {"DATABASE_URL", ""} hands
  // the program an empty setting, not the test database.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"VARNESTRA_RUNTIME_MODE", "development"},
                                              {"DATABASE_URL", db_->url()},
                                              {"VARNESTRA_ATTACHMENT_DIR", root_}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  vtest::ProgramResult Demo(const std::vector<std::string>& args,
                            std::map<std::string, std::string> extra = {}) {
    return RunDemoProgram("varnestra-install-demo-data", args, Env(std::move(extra)));
  }
  // Runs a script, so one string may hold several statements, as in AddAdmin. The assertions leave
  // only this function; the calling test goes on after a failure.
  void Exec(const std::string& sql) {
    auto conn = pool().Acquire(kCtx);
    ASSERT_TRUE(conn) << conn.error().Message();
    const base::Error err = conn->ExecScript(kCtx, sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  // Gives the first column of the first row. SQL NULL becomes "<null>", which keeps it apart from
  // an empty text; a failed query records a failure and gives an empty string.
  std::string Text(const std::string& sql) {
    auto row = pool().QueryRow(kCtx, sql);
    EXPECT_TRUE(row) << sql << ": " << row.error().Message();
    if (!row) return "";
    auto v = row->Get<std::optional<std::string>>(0);
    return v && *v ? **v : "<null>";
  }
  // Once Reconnect has run, its pool takes the place of the database's own, which Disconnect has
  // closed for good.
  base::pg::Pool& pool() { return pool_ ? *pool_ : db_->pool(); }
  // Lets go of the test's own sessions so that the reset and the removal find none; the server
  // says when their backends are gone.
  void Disconnect() {
    // Before the first Reconnect both lines close the same pool; later the first closes the
    // reopened one.
    pool().Close();
    db_->pool().Close();
    vtest::AwaitNoSessions(*db_);
  }
  // TestDatabase cannot reopen its pool, so a new one on the same URL is kept in pool_.
  void Reconnect() {
    auto opened = base::pg::Pool::Open(kCtx, db_->url());
    ASSERT_TRUE(opened) << opened.error().Message();
    pool_ = *opened;
  }
  // Inserts the user and the credential row that points to it, which together make the configured
  // administrator that an installation requires. The user comes first because the credential
  // refers to its id.
  void AddAdmin() {
    Exec(std::string("INSERT INTO local_users (id, external_subject, display_name, local_role, "
                     "is_active, is_system_administrator, created_at, updated_at) VALUES ('") +
         kAdmin +
         "', 'local:admin', '管理員', 'ADMIN', true, true, now(), now()); INSERT INTO "
         "local_admin_credentials (singleton, user_id, password_hash, session_version, "
         "created_at, updated_at) VALUES (true, '" +
         kAdmin + "', 'hash', 1, now(), now())");
  }
  // Four row counts in one string, in the order items, quote cases, cost analyses, users. It shows
  // rows added or removed, but not a row that was rewritten; the upgrade test checks that
  // separately.
  std::string BusinessRows() {
    return Text(
        "SELECT (SELECT count(*) FROM items) || '/' || (SELECT count(*) FROM quote_cases) || '/' "
        "|| (SELECT count(*) FROM cost_analyses) || '/' || (SELECT count(*) FROM local_users)");
  }

  std::unique_ptr<vtest::TestDatabase> db_;
  // Empty until the first Reconnect.
  std::optional<base::pg::Pool> pool_;
  std::string scratch_;
  std::string root_;
};

// Each command must be turned down on its arguments and settings alone. The database address is
// one where nothing listens, so a program that tried to connect would log something other than the
// exact message expected here.
TEST_F(DemoProgramsTest, RefusedAndMalformedCommandsReachNoDatabase) {
  const std::string usage =
      "usage: varnestra-install-demo-data "
      "[--upgrade-analysis-fixtures|--remove-demo-data-preview|--remove-demo-data=DELETE-DEMO-"
      "DATA|--reset-business-data=DELETE-ALL-BUSINESS-DATA]";
  const std::string reset_refused =
      "refusing to delete business data: use --reset-business-data=DELETE-ALL-BUSINESS-DATA and "
      "set VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION=DELETE-ALL-BUSINESS-DATA";
  const std::string remove_refused =
      "refusing to delete demo data: use --remove-demo-data=DELETE-DEMO-DATA and set "
      "VARNESTRA_CONFIRM_DEMO_DATA_DELETION=DELETE-DEMO-DATA";
  const std::string reset_var = "VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // A deletion needs both the full value in the argument and the same text in the environment
  // variable. The refused cases spoil one of the two at a time: an argument without a value, a
  // missing variable, a variable with a blank at its end, a shortened value.
  const Case cases[] = {
      {{"--reset-business-data"}, {{reset_var, "DELETE-ALL-BUSINESS-DATA"}}, reset_refused},
      {{"--reset-business-data=DELETE-ALL-BUSINESS-DATA"}, {}, reset_refused},
      {{"--reset-business-data=DELETE-ALL-BUSINESS-DATA"},
       {{reset_var, "DELETE-ALL-BUSINESS-DATA "}},
       reset_refused},
      {{"--reset-business-data=DELETE"}, {{reset_var, "DELETE-ALL-BUSINESS-DATA"}}, reset_refused},
      {{"--remove-demo-data"},
       {{"VARNESTRA_CONFIRM_DEMO_DATA_DELETION", "DELETE-DEMO-DATA"}},
       remove_refused},
      {{"--remove-demo-data=DELETE-DEMO"},
       {{"VARNESTRA_CONFIRM_DEMO_DATA_DELETION", "DELETE-DEMO-DATA"}},
       remove_refused},
      {{"--remove-demo-data-preview", "extra"}, {}, usage},
      {{"--help"}, {}, usage},
      {{"--upgrade-analysis-fixtures", "--upgrade-analysis-fixtures"}, {}, usage},
      {{}, {{"DATABASE_URL", ""}}, "DATABASE_URL is required"},
      {{},
       {{"VARNESTRA_RUNTIME_MODE", "installed"}, {"DATABASE_URL", kNowhere}},
       "DATABASE_URL is not allowed in installed runtime mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    auto env = c.env;
    // Tests for the key and not for its value, so the case with an empty DATABASE_URL keeps it and
    // meets the "is required" message.
    if (!env.count("DATABASE_URL")) env["DATABASE_URL"] = kNowhere;
    const vtest::ProgramResult r = Demo(c.args, env);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(Logged(r), c.want);
    EXPECT_EQ(r.stdout_data, "");
  }
}

TEST_F(DemoProgramsTest, PreviewOfAnEmptyDatabaseCountsNothing) {
  const vtest::ProgramResult r = Demo({"--remove-demo-data-preview"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> lines;
  std::string names;
  for (std::size_t at = 0; at < r.stdout_data.size();) {
    const std::size_t end = r.stdout_data.find('\n', at);
    lines.push_back(r.stdout_data.substr(at, end - at));
    at = end + 1;
  }
  // 56 lines with a name and a count, then the closing line. The assertion also guards the call of
  // back() below.
  ASSERT_EQ(lines.size(), 57u) << r.stdout_data;
  EXPECT_EQ(lines.back(), "dry run only; no data deleted");
  // Stops one short of the end, because the closing line has no tab and no count.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::size_t tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << lines[i];
    // The text from the tab onwards is compared whole, so "\t0" passes and "\t01" or a further
    // column does not.
    EXPECT_EQ(lines[i].substr(tab), "\t0") << lines[i];
    names += (names.empty() ? "" : ",") + lines[i].substr(0, tab);
  }
  // PostgreSQL sorts the printed names and joins them again; the result equals the input only if
  // they were already in the database's sort order. For example, "b,a" would come back as "a,b".
  EXPECT_EQ(names, Text("SELECT string_agg(t, ',' ORDER BY t) FROM unnest(string_to_array('" +
                        names + "', ',')) t"));
  EXPECT_EQ(r.stderr_data, "");
}

TEST_F(DemoProgramsTest, InstallRefusesWhatItCannotOwn) {
  struct Case {
    const char* name;
    const char* sql;
    bool admin;
    std::string want;
  };
  // Read from the database of SetUp but valid for the ones created in the loop, since all are
  // clones of the same template.
  const std::string newest = Text("SELECT max(version_id)::text FROM goose_db_version");
  // The highest version below the newest, looked up because version numbers need not follow each
  // other without gaps. It is what remains as the maximum after the first case deletes the newest
  // row.
  const std::string behind =
      Text("SELECT max(version_id)::text FROM goose_db_version WHERE version_id < " + newest);
  // The first and third cases add the administrator, so that its absence cannot be the reason for
  // their refusal.
  const Case cases[] = {
      {"one migration behind",
       "DELETE FROM goose_db_version WHERE version_id = (SELECT max(version_id) FROM "
       "goose_db_version)",
       true, "database migration version is " + behind + ", want " + newest},
      {"no configured administrator", nullptr, false,
       "configured local system administrator required"},
      {"one business row",
       "INSERT INTO classification_trees (id, code, name, is_primary, is_active, created_at, "
       "created_by, updated_at, updated_by) VALUES (gen_random_uuid(), 'OWN', '自有分類', false, "
       "true, now(), 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', now(), "
       "'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee')",
       true, "demo data requires a fresh database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the changes of one out of the next; the assignment
    // destroys the previous TestDatabase, which drops its database.
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    // pool() prefers pool_, so it must be empty for AddAdmin and Exec to reach the new database.
    pool_.reset();
    if (c.admin) AddAdmin();
    if (c.sql) Exec(c.sql);
    const vtest::ProgramResult r = Demo({});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(Logged(r), c.want);
    // A successful installation stores its files below "00", so a refused one must not leave that
    // folder.
    EXPECT_FALSE(fs::exists(root_ + "/00"));
  }
}

// One long sequence on one database, where each step relies on the state left by the step before:
// install, upgrade, reset, remove. rows_before, taken after the installation, is the reference for
// the later steps.
TEST_F(DemoProgramsTest, InstallUpgradeResetAndRemove) {
  AddAdmin();
  vtest::ProgramResult r = Demo({});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Logged(r), "demo data installed");
  // The second run must be recognised as a repeat and refused, not add the data again.
  r = Demo({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Logged(r), "demo data is already installed");
  // Collected as paths relative to the root, so the comparison finds missing files and unexpected
  // ones alike.
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), root_).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"00/00/00000000000040248000000000010201",
                                          "00/00/00000000000040248000000000010202",
                                          "00/00/00000000000040248000000000010203"}));

  // Upgrading a complete installation twice: both succeed, neither changes a row.
  const std::string rows_before = BusinessRows();
  // xmin is the transaction that wrote a row version. Even an UPDATE to the same values gives the
  // row a new one, so the sum shows rewrites that equal row counts would hide. The cast goes
  // through text because xid has no direct cast to bigint.
  const std::string versions_before = Text(
      "SELECT sum(xmin::text::bigint)::text FROM (SELECT xmin FROM cost_analyses UNION ALL "
      "SELECT xmin FROM quote_cases UNION ALL SELECT xmin FROM local_users) x");
  for (int run = 0; run < 2; ++run) {
    r = Demo({"--upgrade-analysis-fixtures"});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Logged(r), "demo analysis fixtures upgraded");
  }
  EXPECT_EQ(BusinessRows(), rows_before);
  EXPECT_EQ(Text("SELECT sum(xmin::text::bigint)::text FROM (SELECT xmin FROM cost_analyses "
                 "UNION ALL SELECT xmin FROM quote_cases UNION ALL SELECT xmin FROM local_users) "
                 "x"),
            versions_before);

  // The reset: refused while the server is connected and for a root not named "attachments".
  const std::map<std::string, std::string> reset_ok = {
      {"VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION", "DELETE-ALL-BUSINESS-DATA"}};
  const std::vector<std::string> reset_arg = {"--reset-business-data=DELETE-ALL-BUSINESS-DATA"};
  // An item that is not demo data raises the first count by one. That tells a refused reset, which
  // keeps it, from a completed one, which deletes it.
  Exec(
      "INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material, "
      "is_floating_price, is_active, created_at, created_by, updated_at, updated_by) VALUES "
      "(gen_random_uuid(), 'OWN-1', '自有品項', 'LABOR', true, false, false, true, now(), '" +
      std::string(kAdmin) + "', now(), '" + kAdmin + "')");
  const std::string with_own_item = BusinessRows();
  // The reset counts the other client sessions on the database, so the test's own must be gone
  // before the one it opens on purpose.
  Disconnect();
  {
    base::pg::PoolOptions one;
    // One connection at most, so that the message can name exactly one other session.
    one.max_conns = 1;
    auto server = base::pg::Pool::Open(kCtx, db_->url(), one);
    ASSERT_TRUE(server);
    r = Demo(reset_arg, reset_ok);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Logged(r),
              "business data reset requires exclusive database access: found 1 other client "
              "session(s)");
    server->Close();
  }
  // The directory exists and differs from the accepted name only in its capital letter, which
  // leaves the name as the reason for the refusal.
  fs::create_directories(scratch_ + "/Attachments");
  r = Demo(reset_arg, {{"VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION", "DELETE-ALL-BUSINESS-DATA"},
                       {"VARNESTRA_ATTACHMENT_DIR", scratch_ + "/Attachments"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Logged(r),
            "unsafe attachment root: reset requires a dedicated directory named attachments below "
            "an existing parent");
  // Connects just to see that neither refusal deleted anything, then disconnects again, because an
  // open session would make the next reset fail too.
  Reconnect();
  EXPECT_EQ(BusinessRows(), with_own_item);
  Disconnect();
  r = Demo(reset_arg, reset_ok);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Logged(r), "business data deleted and demo data installed");
  Reconnect();
  // Back to the counts of the first installation: the test's own item is gone and the demo data
  // has been installed anew.
  EXPECT_EQ(BusinessRows(), rows_before);
  // The reset keeps the administrator's credential, still bound to the same user.
  EXPECT_EQ(Text("SELECT user_id::text FROM local_admin_credentials"), kAdmin);
  EXPECT_EQ(Text("SELECT (count(*) > 0)::text FROM web_print_template_versions"), "true");

  // The removal: refused while LINE sync work is pending, then everything demonstrated goes.
  const std::map<std::string, std::string> remove_ok = {
      {"VARNESTRA_CONFIRM_DEMO_DATA_DELETION", "DELETE-DEMO-DATA"}};
  // A single row in the queue is enough to block the removal, and the message below reports it as
  // 1.
  Exec(
      "INSERT INTO line_sync_trigger_queue (dispatch_id, installation_id, next_attempt_at, "
      "created_at) VALUES (gen_random_uuid(), gen_random_uuid(), now(), now())");
  Disconnect();
  r = Demo({"--remove-demo-data=DELETE-DEMO-DATA"}, remove_ok);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Logged(r), "demo data removal requires an idle LINE sync queue: 1 active rows");
  EXPECT_EQ(r.stdout_data, "");
  Reconnect();
  EXPECT_EQ(BusinessRows(), rows_before);
  // The queue must be empty again before the removal can go through.
  Exec("DELETE FROM line_sync_trigger_queue");
  Disconnect();
  r = Demo({"--remove-demo-data=DELETE-DEMO-DATA"}, remove_ok);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stderr_data, "");
  // The removal prints a name, a tab and a count on each line, like the preview, but here with the
  // rows deleted.
  EXPECT_NE(r.stdout_data.find("items\t31\n"), std::string::npos) << r.stdout_data;
  EXPECT_NE(r.stdout_data.find("local_users\t3\n"), std::string::npos);
  // The closing line has 17 characters and a newline, 18 in all, and has to be the very end of the
  // output.
  EXPECT_EQ(r.stdout_data.substr(r.stdout_data.size() - 18), "demo data deleted\n");
  Reconnect();
  EXPECT_EQ(Text("SELECT (SELECT count(*) FROM items) || '/' || (SELECT count(*) FROM "
                 "quote_cases) || '/' || (SELECT count(*) FROM cost_analyses)"),
            "0/0/0");
  // Users whose subject starts with "system:" are left out of the check; of the others only the
  // administrator from AddAdmin may remain.
  EXPECT_EQ(Text("SELECT string_agg(external_subject, ',') FROM local_users WHERE "
                 "external_subject NOT LIKE 'system:%'"),
            "local:admin");
  // The stored files go together with the rows.
  EXPECT_FALSE(fs::exists(root_ + "/00"));
}

TEST_F(DemoProgramsTest, LocalAdminBindTakesAnExistingCompanyAdministrator) {
  const auto bind = [&](const std::vector<std::string>& args,
                        std::map<std::string, std::string> env = {}) {
    // Built without Env because this program is given no attachment directory; entries of env
    // replace the defaults, as they do there.
    std::map<std::string, std::string> full = {{"VARNESTRA_RUNTIME_MODE", "development"},
                                               {"DATABASE_URL", db_->url()}};
    for (auto& [k, v] : env) full[k] = v;
    return RunDemoProgram("varnestra-local-admin-bind", args, full);
  };
  // Three users that differ in what makes them eligible: an active ADMIN, an inactive ADMIN and an
  // active MEMBER. The id that starts with "dddddddd" is left out on purpose and serves for the
  // "not found" case.
  Exec(
      "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
      "is_system_administrator, created_at, updated_at) VALUES "
      "('aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 'tarnvik:boss', '負責人', 'ADMIN', true, false, "
      "now(), now()), ('bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee', 'tarnvik:gone', '離職者', 'ADMIN', "
      "false, false, now(), now()), ('cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee', 'tarnvik:member', "
      "'同仁', 'MEMBER', true, false, now(), now())");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // These run before the successful binding, because after it the program answers even an
  // ineligible user with "already configured".
  const Case refused[] = {
      {{}, {}, "invalid command arguments"},
      {{"--user-id="}, {}, "invalid command arguments"},
      {{"--user-id=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "extra"},
       {},
       "invalid command arguments"},
      {{"--user-id=bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
       {},
       "local administrator user is ineligible"},
      {{"--user-id=cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
       {},
       "local administrator user is ineligible"},
      {{"--user-id=dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
       {},
       "local administrator user was not found"},
      {{"--user-id=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
       {{"DATABASE_URL", ""}},
       "database configuration is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    const vtest::ProgramResult r = bind(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(Logged(r), c.want);
    EXPECT_EQ(r.stdout_data, "");
  }
  // The same id as the first user's, in capitals and braces, a form that PostgreSQL accepts for a
  // uuid as well. It must find the user stored in lower case.
  vtest::ProgramResult r = bind({"--user-id={AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_data, "local administrator binding completed\n");
  // Binding changes the existing row: the subject was "tarnvik:boss" and the flag false.
  EXPECT_EQ(Text("SELECT external_subject || ' ' || is_system_administrator FROM local_users "
                 "WHERE id = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee'"),
            "local:admin true");
  // A credential without a password: the administrator sets one at the first sign-in.
  EXPECT_EQ(Text("SELECT user_id || ' ' || (COALESCE(password_hash, '') = '') || ' ' || "
                 "session_version FROM local_admin_credentials"),
            "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee true 0");
  // Refused as ineligible before the binding, this user now gets the other answer, which shows
  // that an existing administrator is not replaced.
  r = bind({"--user-id=cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Logged(r), "local administrator is already configured");
}

}  // namespace
