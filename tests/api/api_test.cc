// varnestra-api as its hosts run it: a child process against a real database, reached over its
// loopback listener, stopped with SIGTERM, in the console and under a systemd notification socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/pg/pool.h"
#include "base/proc/child.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/pcces/pcces.h"
#include "platform/servicehost/service_log.h"
#include "tests/database/test_database.h"
#include "tests/process/process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Has no deadline of its own; the waits for a child to end wrap it in WithTimeout.
const base::Context kCtx = base::Context::Background();
// Bounds the wait for a listener and for a notification. Both loops return as soon as they see the
// event, so the full time is spent only on a failure.
constexpr auto kStartBound = seconds(30);

std::string ApiPath() { return vtest::ProgramPath("varnestra-api"); }

// Binds port 0, for which the kernel picks an unused port, reads the choice back and closes the
// socket. The port is unused on return but not reserved, so it is meant for a child started soon
// after. Some tests also use it to get a port where nothing listens. sin_port is in network byte
// order, hence ntohs.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A temporary folder holding the program-data, attachment and web folders of one run.
class Workspace {
 public:
  Workspace() {
    char tmpl[] = "/tmp/varnestra-api-test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  // The error_code form keeps remove_all from throwing out of a destructor. Tests declare the
  // workspace before the server; locals are destroyed in reverse order, so the child is gone
  // before its folders are removed.
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  // Two levels below the root, because the transfer markers are siblings of this folder: they lie
  // in "data" and are named ".attachments" plus a suffix.
  std::string attachments() const { return root_ + "/data/attachments"; }

 private:
  std::string root_;
};

std::map<std::string, std::string> BaseEnv(const Workspace& ws, const std::string& db_url,
                                           int port) {
  // The settings of an ordinary start. Tests add entries to the returned map or overwrite them; a
  // map holds one value per name, so an overwritten setting reaches the child once.
  std::map<std::string, std::string> env = {
      {"DATABASE_URL", db_url},
      {"VARNESTRA_PROGRAM_DATA_DIR", ws.root()},
      {"VARNESTRA_ATTACHMENT_DIR", ws.attachments()},
      {"VARNESTRA_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
  };
  // Passed on by name, so that a sanitizer build of the program runs with the options given to the
  // test. Without the variable no entry is made.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  return env;
}

base::Result<base::http::ClientResponse> Request(int port, const std::string& method,
                                                 const std::string& path) {
  // Sends no session, which suits the health routes, the web pages and the checks made before
  // sign-in. The result is an error only when no answer came; a 401 or 503 is a value, so callers
  // check the result first and the status second.
  base::http::ClientOptions options;
  options.timeout = seconds(10);
  base::http::Client client(options);
  return client.Do(kCtx, {.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(port) + path,
                          .header = {},
                          .body = {}});
}

// The local administrator of a fresh database, set up and past the terms: the cookies and the
// CSRF token every request of theirs carries.
struct AdminSession {
  std::string cookie;
  std::string csrf;
};

// Carries the CSRF token for reads too, so one header serves all methods. The token matters for
// unsafe ones: a DELETE without it is refused with CSRF_REJECTED.
base::http::Header SessionHeader(const AdminSession& admin) {
  base::http::Header h;
  h.Set("Cookie", admin.cookie);
  h.Set("X-CSRF-Token", admin.csrf);
  return h;
}

base::Result<base::http::ClientResponse> Send(int port, const std::string& method,
                                              const std::string& path, base::http::Header header,
                                              std::string body = {}) {
  // Set for a body only, so a POST without one arrives with no Content-Type. The header is this
  // function's own copy, so a session header can be used again by the caller.
  if (!body.empty()) header.Set("Content-Type", "application/json");
  base::http::ClientOptions options;
  options.timeout = seconds(10);
  base::http::Client client(options);
  return client.Do(kCtx, {.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(port) + path,
                          .header = std::move(header),
                          .body = std::move(body)});
}

// The cookies a sign-in or setup answer sets, and the CSRF token among them.
AdminSession SessionOf(const base::http::ClientResponse& signed_in) {
  AdminSession admin;
  for (std::string_view set : signed_in.header.Values("Set-Cookie")) {
    // The part before the first ';' is the name and value that go back to the server; what follows
    // are attributes for the browser. Without a ';' the whole string is kept. From "a=1; Path=/"
    // and "varnestra_local_csrf=t; Path=/" come the cookie line "a=1; varnestra_local_csrf=t" and
    // the token "t".
    std::string_view pair = set.substr(0, set.find(';'));
    if (!admin.cookie.empty()) admin.cookie += "; ";
    admin.cookie += std::string(pair);
    if (pair.starts_with("varnestra_local_csrf=")) {
      // Cuts at the first '=', so a value that itself contains '=' stays whole.
      admin.csrf = std::string(pair.substr(pair.find('=') + 1));
    }
  }
  return admin;
}

// Works once per database: the first setup needs no session and its answer sets one, which then
// accepts the terms. Until they are accepted, business routes answer TERMS_ACCEPTANCE_REQUIRED.
// The setup also installs the demonstration data that later lists show. A failed step is recorded
// as a test failure and gives nullopt, so callers stop with an ASSERT on the result.
std::optional<AdminSession> SetUpAdmin(int port) {
  auto setup = Send(port, "POST", "/api/auth/local-admin/setup", {},
                    R"({"password":"correct horse battery staple"})");
  if (!setup || setup->status != 201) {
    ADD_FAILURE() << "setup: " << (setup ? setup->body : setup.error().Message());
    return std::nullopt;
  }
  AdminSession admin = SessionOf(*setup);
  auto terms = Send(port, "POST", "/api/auth/local-admin/terms-acceptance", SessionHeader(admin),
                    R"({"accepted":true})");
  if (!terms || terms->status != 204) {
    ADD_FAILURE() << "terms: " << (terms ? terms->body : terms.error().Message());
    return std::nullopt;
  }
  return admin;
}

// A long-running server child; killed and reaped by the destructor when a test fails early.
class Server {
 public:
  // Starts the process and returns without waiting for its listener. Before the first request a
  // caller has to see WaitListening succeed or receive the READY notification.
  static std::optional<Server> Start(const std::map<std::string, std::string>& env) {
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    auto child = base::proc::Spawn({.path = ApiPath(), .env = flat});
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return std::nullopt;
    }
    return Server(std::move(*child));
  }

  // Polls the port until the listener answers, the child ends, or the bound passes.
  bool WaitListening(int port) {
    // Measured on the steady clock, so a change of the system time neither shortens nor extends
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      // Looked at before each try, so a child that failed during start-up ends the wait at once
      // instead of using up the bound.
      if (Exited()) return false;
      // Asks for liveness, not readiness: a server whose database is behind the migrations answers
      // 503 on /health/ready, yet counts as listening here. A refused connection is an error
      // result and leads to the next try.
      if (auto r = Request(port, "GET", "/health/live"); r && r->status == 204) return true;
      // A pidfd becomes readable when its process ends, so this poll is also the pause of up to 20
      // ms between two tries.
      pollfd p{.fd = child_.pidfd(), .events = POLLIN, .revents = 0};
      ::poll(&p, 1, 20);  // wakes at once when the child ends
    }
    return false;
  }

  pid_t pid() const { return child_.pid(); }

  // The zero timeout makes this a look without waiting. It does not reap the child, so Wait can
  // still collect the exit status afterwards.
  bool Exited() {
    pollfd p{.fd = child_.pidfd(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // SIGKILL: the process ends where it stands, with no chance to finish anything.
  void KillNow() {
    EXPECT_FALSE(child_.Kill(SIGKILL));
    // Returning after the process is gone lets the caller inspect the database and start another
    // server on the same port.
    auto [ctx, cancel] = base::WithTimeout(kCtx, seconds(30));
    EXPECT_TRUE(child_.Wait(ctx));
    cancel();
  }

  // SIGTERM, then the exit status and the whole stderr.
  std::pair<base::proc::ExitStatus, std::string> Stop() {
    // The order matters: the signal, then the wait, then the log, which is complete only once the
    // process has ended. The 30-second bound turns a server that does not react to SIGTERM into a
    // failure instead of a hang. If the wait fails, a default status is returned beside the
    // recorded failure, so callers should look at the log as well.
    EXPECT_FALSE(child_.Kill(SIGTERM));
    auto [ctx, cancel] = base::WithTimeout(kCtx, seconds(30));
    auto status = child_.Wait(ctx);
    cancel();
    EXPECT_TRUE(status) << status.error().Message();
    return {status.value_or(base::proc::ExitStatus{}), child_.TakeStderr()};
  }

 private:
  explicit Server(base::proc::Child child) : child_(std::move(child)) {}
  base::proc::Child child_;
};

vtest::ProgramResult RunToEnd(const std::map<std::string, std::string>& env) {
  // For starts that are expected to fail: the program has to end by itself, and the 60 seconds
  // bound one that stays up and serves instead.
  return vtest::RunProgram(ApiPath(), {}, env, {}, seconds(60));
}

TEST(ApiProgramTest, RefusesListenAddressesOtherThanLoopbackPort) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  // Each row breaks the form in one way: a host name, another interface, port 0, a port above
  // 65535, no port, and a letter after the digits.
  const char* kAddresses[] = {"localhost:18088", "0.0.0.0:18088", "127.0.0.1:0",
                              "127.0.0.1:65536", "127.0.0.1",     "127.0.0.1:80x"};
  for (const char* addr : kAddresses) {
    SCOPED_TRACE(addr);
    // The port 0 is only a filler; the address built from it is replaced on the next line.
    auto env = BaseEnv(ws, db->url(), 0);
    env["VARNESTRA_HTTP_ADDR"] = addr;
    auto r = RunToEnd(env);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stderr_data.find("varnestra HTTP listener must use 127.0.0.1:port"),
              std::string::npos)
        << r.Describe();
  }
}

TEST(ApiProgramTest, StartUpStagesNameTheirFailure) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // {ROOT} stands for the workspace folder
    const char* error;
  };
  // One setting is broken per row and the rest stay valid, so the start gets as far as the named
  // stage. Among the prefixes, "vmlsx" has five characters where four are wanted and "vmi" has
  // three; "vm/s" has the right length but a character outside the set; "tvkx" has four where that
  // prefix takes three.
  const Case kCases[] = {
      {"database URL that does not parse",
       {{"DATABASE_URL", "postgres://u:hunter2-do-not-log@/db?host=%zz"}},
       "create database pool: "},
      {"no database URL", {{"DATABASE_URL", ""}}, "load database configuration: "},
      {"attachment folder below a file",
       {{"VARNESTRA_ATTACHMENT_DIR", "{ROOT}/plain-file/attachments"}},
       "create attachment directory: "},
      {"web folder without index",
       {{"VARNESTRA_WEB_DIR", "{ROOT}/no-web"}},
       "load web application: read web index: "},
      {"field link on a public address",
       {{"VARNESTRA_FIELD_LINK_ADDR", "8.8.8.8:7443"}},
       "start local field link: field link requires a private IPv4 address"},
      {"activation endpoint not a URL",
       {{"VARNESTRA_CONNECTOR_ACTIVATION_ENDPOINT", "connector.example"}},
       "configure product exchange authority: "},
      {"LINE sync credential prefix too long",
       {{"VARNESTRA_LINE_SYNC_CREDENTIAL_PREFIX", "vmlsx"}},
       "configure issued token prefixes: VARNESTRA_LINE_SYNC_CREDENTIAL_PREFIX must be 4 "
       "characters of A-Z, a-z, 0-9, \"-\" and \"_\""},
      {"device secret prefix with a slash",
       {{"VARNESTRA_CONNECTOR_DEVICE_SECRET_PREFIX", "vm/s"}},
       "configure issued token prefixes: VARNESTRA_CONNECTOR_DEVICE_SECRET_PREFIX must be 4 "
       "characters"},
      {"installation credential prefix too short",
       {{"VARNESTRA_CONNECTOR_INSTALLATION_CREDENTIAL_PREFIX", "vmi"}},
       "configure issued token prefixes: VARNESTRA_CONNECTOR_INSTALLATION_CREDENTIAL_PREFIX "
       "must be 4 characters"},
      {"device credential prefix of four characters",
       {{"VARNESTRA_EXCHANGE_DEVICE_CREDENTIAL_PREFIX", "tvkx"}},
       "configure issued token prefixes: VARNESTRA_EXCHANGE_DEVICE_CREDENTIAL_PREFIX must be 3 "
       "characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    // A regular file in the place of a parent folder, so that creating "plain-file/attachments"
    // has to fail. The folder "no-web" is left uncreated.
    std::ofstream(ws.root() + "/plain-file") << "x";
    auto env = BaseEnv(ws, db->url(), FreePort());
    // The pair is copied because the value is rewritten; 6 is the length of "{ROOT}".
    for (auto [k, v] : c.env) {
      if (auto at = v.find("{ROOT}"); at != std::string::npos) v.replace(at, 6, ws.root());
      env[k] = v;
    }
    auto r = RunToEnd(env);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stderr_data.find(c.error), std::string::npos) << r.Describe();
    // The word is part of the URL that does not parse, so this shows that the parse error does not
    // quote the URL.
    EXPECT_EQ(r.stderr_data.find("hunter2"), std::string::npos) << r.Describe();
  }
}

#ifdef VARNESTRA_PRINTDESIGN_TEST_HOOKS
// A built-in print preset that fails its checks stops the program before it opens anything.
TEST(ApiProgramTest, ABrokenPrintPresetStopsStartUp) {
  Workspace ws;
  auto env = BaseEnv(ws, "postgres://nobody@127.0.0.1:1/none", FreePort());
  env["VARNESTRA_TEST_INVALID_PRINT_PRESET"] = "left-sidebar";
  auto r = RunToEnd(env);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_data.find("built-in default left-sidebar failed ValidateSpec: invalid print "
                               "spec: page.marginMm \"4mm\" is out of range (5–30 mm per side)"),
            std::string::npos)
      << r.Describe();
  // Before the database: the unreachable URL is never tried.
  EXPECT_EQ(r.stderr_data.find("database"), std::string::npos) << r.Describe();
}
#endif

TEST(ApiProgramTest, OccupiedPortStopsStartUp) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  // FreePort would not do here, because it closes its socket. This one listens and stays open
  // until the child has ended, so the port is taken for the whole run.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto r = RunToEnd(BaseEnv(ws, db->url(), port));
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_data.find("listen on 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos)
      << r.Describe();
}

TEST(ApiProgramTest, ServesHealthOnTrimmedAddressAndStopsOnSigterm) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto env = BaseEnv(ws, db->url(), port);
  // Blanks around the address are accepted and cut off: the log line checked at the end shows the
  // address without them.
  env["VARNESTRA_HTTP_ADDR"] = " 127.0.0.1:" + std::to_string(port) + " ";
  auto server = Server::Start(env);
  ASSERT_TRUE(server);
  // The message is evaluated only when the assertion fails. Stop then ends the child to bring out
  // its stderr; on success the server keeps running. The other tests use the same form.
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;

  struct Case {
    const char* method;
    const char* path;
  };
  // GET and HEAD have to agree in status and headers on each path, and neither carries a body.
  const Case kCases[] = {{"GET", "/health"},       {"HEAD", "/health"},
                         {"GET", "/health/live"},  {"HEAD", "/health/live"},
                         {"GET", "/health/ready"}, {"HEAD", "/health/ready"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Request(port, c.method, c.path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r->header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header.Get("Content-Security-Policy"),
              "default-src 'none'; frame-ancestors 'none'");
  }
  // Nothing in the test created this folder: the server makes it together with its parent "data".
  EXPECT_TRUE(fs::is_directory(ws.attachments()));
  // The mode is rwxr-x---, 0750 in octal: all rights for the owner, reading and entering for the
  // group, nothing for others. The mask perms::all is 0777 and leaves the set-id and sticky bits
  // out of the comparison.
  EXPECT_EQ(fs::status(ws.attachments()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  auto [status, err] = server->Stop();
  // Signal 0 together with exit code 0 shows that the program handled SIGTERM and ended by itself;
  // a process killed by the signal would report the signal here.
  EXPECT_EQ(status.signal, 0) << err;
  EXPECT_EQ(status.exit_code, 0) << err;
  EXPECT_NE(err.find("varnestra API listening on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << err;
}

// Nothing else shows a misplaced companion program before the first LAN transfer or retrieval
// fails, so the start log says where the server will start each from and whether it is there.
TEST(ApiProgramTest, StartLogSaysWhereTheCompanionProgramsAre) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto env = BaseEnv(ws, db->url(), port);
  // A helper root whose tokenizer loads but whose bin folder is empty.
  const std::string helper_root = ws.root() + "/embedding-helper";
  fs::create_directories(helper_root + "/tokenizer");
  std::ofstream(helper_root + "/tokenizer/vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  env["VARNESTRA_EMBEDDING_HELPER_DIR"] = helper_root;
  auto server = Server::Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  auto [status, err] = server->Stop();
  EXPECT_EQ(status.exit_code, 0) << err;

  // The transfer helper is expected beside the program. canonical resolves symlinks, so the path
  // compared is that of the program's real folder.
  const std::string bin = fs::canonical(ApiPath()).parent_path().string();
  // The newline right after the path is part of the match, so nothing may follow it on the line; a
  // helper that is not there is logged in the other form, "not found at", as in the next check.
  EXPECT_NE(err.find(" transfer I/O helper " + bin + "/varnestra-transfer-io\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find(" embedding helper not found at " + helper_root +
                     "/bin/varnestra-embedding-helper\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("REVIEW_REQUIRED"), std::string::npos) << err;
}

TEST(ApiProgramTest, ReadinessRefusesADatabaseBehindTheEmbeddedMigrations) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  // Removing the newest row makes the database look one migration behind while its tables stay
  // complete. The start therefore succeeds, and the gap shows in readiness (503) while liveness
  // stays at 204.
  auto deleted = db->pool().Exec(
      kCtx,
      "DELETE FROM goose_db_version WHERE version_id = (SELECT max(version_id) FROM "
      "goose_db_version)");
  ASSERT_TRUE(deleted) << deleted.error().Message();
  Workspace ws;
  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  auto ready = Request(port, "GET", "/health/ready");
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "migration version mismatch\n");
  auto live = Request(port, "GET", "/health");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 204);
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

// The interrupted AI work is marked in tables that only a migrated database has, and a failure
// to mark it stops start-up.
TEST(ApiProgramTest, EmptyDatabaseStopsStartUpAtAIRecovery) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(db);
  Workspace ws;
  // The database can be reached here, so the connection stage passes and the first statement on a
  // missing table is what fails.
  auto r = RunToEnd(BaseEnv(ws, db->url(), FreePort()));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_data.find("recover interrupted AI jobs: "), std::string::npos) << r.Describe();
}

TEST(ApiProgramTest, UnreachableDatabaseStopsStartUpWithoutThePassword) {
  Workspace ws;
  const std::string secret = "hunter2-do-not-log";
  // The URL is well formed and points at a port where nothing listens, so the failure comes from
  // connecting and not from parsing. The message has to name that stage without quoting the URL,
  // and both output streams are searched for the password.
  const std::string url = "postgresql://varnestra:" + secret +
                          "@127.0.0.1:" + std::to_string(FreePort()) + "/varnestra?sslmode=disable";
  auto r = RunToEnd(BaseEnv(ws, url, FreePort()));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_data.find("connect to database: "), std::string::npos) << r.Describe();
  EXPECT_EQ(r.stderr_data.find(secret), std::string::npos) << r.Describe();
  EXPECT_EQ(r.stdout_data.find(secret), std::string::npos) << r.Describe();
}

// Any marker makes the run offline; the source gate in front of the quarantine answer names a
// source marker before the quarantine does.
TEST(ApiProgramTest, TransferMarkersTakeNetworkRoutesOffline) {
  struct Marker {
    const char* suffix;
    std::string answer;
    bool at_start;
  };
  const Marker kMarkers[] = {
      {".varnestra-transfer-quarantine", "TRANSFER_QUARANTINED\n", true},
      {".varnestra-transfer-source-freeze", "TRANSFER_FROZEN\n", false},
      {".varnestra-transfer-source-retired", "TRANSFER_RETIRED\n", false},
  };
  for (const auto& m : kMarkers) {
    SCOPED_TRACE(m.suffix);
    auto db = vtest::TestDatabase::Create();  // each with its own first setup
    ASSERT_TRUE(db);
    Workspace ws;
    // The marker lies beside the attachment folder, in "data", which does not exist until somebody
    // makes it; a quarantine marker has to be there before the server starts.
    fs::create_directories(ws.attachments());
    const std::string marker = ws.root() + "/data/.attachments" + m.suffix;
    // A quarantine is read at start and takes the routes offline; the source markers are read
    // per request, so they go in once the administrator is signed in (a frozen source refuses
    // the sign-in itself).
    if (m.at_start) std::ofstream(marker) << "moving\n";
    const int port = FreePort();
    auto server = Server::Start(BaseEnv(ws, db->url(), port));
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
    std::optional<AdminSession> admin = SetUpAdmin(port);
    ASSERT_TRUE(admin);
    if (!m.at_start) std::ofstream(marker) << "moving\n";

    struct Case {
      const char* method;
      const char* path;
      int status;
      std::string body;
      // The first setup installed the demonstration data: a list answers with its first record.
      bool body_is_prefix = false;
    };
    // The same requests run under each marker. The routes that work over the network are refused
    // in the marker's own words, while the quote list and /health go on answering. The POST
    // requests have no body, so a 503 shows that the gate comes before the handler, which would
    // otherwise complain about the request.
    const Case kCases[] = {
        {"GET", "/api/v1/execution-cases", 503, m.answer},
        {"POST", "/api/v1/execution-cases/abc/commands", 503, m.answer},
        {"GET", "/api/v1/company-connection", 503, m.answer},
        {"POST", "/api/v1/company-connection/credential-restore", 503, m.answer},
        {"POST", "/api/v1/line-sync/run", 503, m.answer},
        {"GET", "/api/v1/quote-cases", 200,
         "{\"data\":[{\"id\":\"00000000-0000-4024-8000-000000600003\",", true},
        {"GET", "/health", 204, ""},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      auto r = Send(port, c.method, c.path, SessionHeader(*admin));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, c.status);
      if (c.body_is_prefix) {
        EXPECT_EQ(r->body.substr(0, c.body.size()), c.body);
      } else {
        EXPECT_EQ(r->body, c.body);
      }
    }
    EXPECT_EQ(server->Stop().first.exit_code, 0);
  }
}

// The write freeze reads the markers on every unsafe API request, so markers that appear or go
// while the server runs take effect at once, and its answer sits outside the header stages.
TEST(ApiProgramTest, WriteFreezeFollowsMarkersPerRequest) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  std::optional<AdminSession> admin = SetUpAdmin(port);
  ASSERT_TRUE(admin);
  const std::string markers = ws.root() + "/data/.attachments.varnestra-transfer-";
  // Brings a marker to the wanted state whatever the previous row left: writing replaces an
  // existing file, and removing one that is absent is no error.
  const auto set = [&](const char* kind, bool present) {
    if (present) {
      std::ofstream(markers + kind) << "x";
    } else {
      fs::remove(markers + kind);
    }
  };
  struct Case {
    const char* name;
    bool quarantine, target_binding, source_freeze;
    const char* method;
    const char* path;
    int status;
  };
  // The rows share one server and each sets all three markers anew. A source freeze refuses writes
  // by itself. A quarantine refuses them only together with a target binding, except for the
  // update check, which it refuses alone. A 503 is the freeze; a 400 or 405 means that the request
  // got past it to a handler or to the route table. Reads and OPTIONS pass, and so does a POST
  // outside the API.
  const Case kCases[] = {
      // Reaching the inquiry handler, which refuses the empty body.
      {"no markers", false, false, false, "POST", "/api/v1/inquiry-todos", 400},
      {"quarantine alone", true, false, false, "POST", "/api/v1/inquiry-todos", 400},
      {"quarantine and the update check", true, false, false, "POST",
       "/api/v1/software-update/check", 503},
      {"bound quarantined target", true, true, false, "POST", "/api/v1/inquiry-todos", 503},
      {"bound target signs in", true, true, false, "POST", "/api/auth/local-admin/session", 503},
      {"bound target reads", true, true, false, "GET", "/api/v1/inquiry-todos", 200},
      // Not frozen: it reaches the route table, which has no OPTIONS pattern there.
      {"bound target options", true, true, false, "OPTIONS", "/api/v1/inquiry-todos", 405},
      {"source freeze", false, false, true, "DELETE", "/api/v1/quote-cases/c1", 503},
      {"source freeze outside the API", false, false, true, "POST", "/health", 405},
      // Lifted, the request reaches the case routes, which refuse the malformed id.
      {"freeze lifted", false, false, false, "DELETE", "/api/v1/quote-cases/c1", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    set("quarantine", c.quarantine);
    set("target-binding", c.target_binding);
    set("source-freeze", c.source_freeze);
    auto r = Send(port, c.method, c.path, SessionHeader(*admin));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(r->body, "TRANSFER_FROZEN\n");
      EXPECT_EQ(r->header.Get("Cache-Control"), "");
      EXPECT_EQ(r->header.Get("X-Product-Attribution"), "");
    }
  }
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

// Without a session the session check answers every /api/v1/ path; signed in, every business
// family answers in its own words (the families not built yet 501), a path no family claims is
// the mux's 404 and a method no pattern takes its 405, so each row shows that its family is
// mounted where it belongs.
TEST(ApiProgramTest, RouteFamiliesAnswerOnTheirOwnPaths) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  // One of these families does not exist and still gets 401: the session check runs before the
  // routing, so without a session an unknown path looks the same as a real one.
  const char* kBeforeSignIn[] = {"/api/v1/inquiry-todos", "/api/v1/quote-drafts",
                                 "/api/v1/no-such-family", "/api/v1/agent-pairings"};
  for (const char* path : kBeforeSignIn) {
    SCOPED_TRACE(path);
    auto r = Request(port, "GET", path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n");
  }
  std::optional<AdminSession> admin = SetUpAdmin(port);
  ASSERT_TRUE(admin);

  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    // The first setup installed the demonstration data: a list answers with its first record.
    bool body_is_prefix = false;
  };
  // A refusal in a family's own words proves the mounting as well as a 200 does, so many rows send
  // an empty request or a malformed id on purpose. Whole bodies are compared, including the
  // closing newline, because the error shapes differ: quote-drafts adds message, fieldErrors and
  // traceId, rfq-exchange adds status. The last row is a 404 because no web folder is set; with
  // one, the same path gives the start page.
  const Case kCases[] = {
      {"GET", "/api/v1/inquiry-todos", 200,
       "{\"data\":[{\"id\":\"00000000-0000-4024-8000-000000004006\",", true},
      {"GET", "/api/v1/quote-cases", 200,
       "{\"data\":[{\"id\":\"00000000-0000-4024-8000-000000600003\",", true},
      // The loopback actor is the system administrator, whom the company setting refuses.
      {"GET", "/api/v1/company-quote-visibility", 403, "{\"error\":{\"code\":\"FORBIDDEN\"}}\n"},
      {"GET", "/api/v1/inquiry-todos/a/ai-analysis", 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\"}}\n"},
      {"POST", "/api/v1/discount-ai-jobs", 422, "{\"error\":{\"code\":\"VALIDATION_ERROR\"}}\n"},
      {"GET", "/api/v1/print-spec-defaults/a4", 404, "{\"error\":{\"code\":\"NOT_FOUND\"}}\n"},
      {"GET", "/api/v1/pcces-diagnostics", 200, "{\"data\":[]}\n"},
      {"GET", "/api/v1/smart-varnestra/knowledge-articles", 200,
       "{\"data\":[{\"id\":\"00000000-0000-4024-8000-000000800001\",", true},
      {"POST", "/api/v1/rfq-exchange/imports", 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n"},
      // Only a company administrator reads it; the system administrator never does.
      {"GET", "/api/v1/line-sync/credential", 403, "{\"error\":{\"code\":\"FORBIDDEN\"}}\n"},
      {"POST", "/api/v1/line-sync/run", 403, "{\"error\":{\"code\":\"FORBIDDEN\"}}\n"},
      {"GET", "/api/v1/inquiry-todos/a/line-answer-candidate", 403,
       "{\"error\":{\"code\":\"FORBIDDEN\"}}\n"},
      {"GET", "/api/v1/execution-cases", 200, "{\"data\":[]}\n"},
      {"GET", "/api/v1/company-connection", 200,
       "{\"data\":{\"mode\":\"LOCAL\",\"connectorState\":\"NOT_CONFIGURED\",\"hostname\":null,"
       "\"lastErrorCode\":null,\"cloudState\":null,\"pairing\":null,"
       "\"b2b\":{\"stage\":\"\",\"stopReason\":null}}}\n"},
      {"POST", "/api/v1/quote-drafts", 400,
       "{\"error\":{\"status\":400,\"code\":\"INVALID_REQUEST\",\"message\":\"Idempotency-Key "
       "is required.\",\"fieldErrors\":[],\"retryable\":false,\"traceId\":\"\"}}\n"},
      {"GET", "/api/v1/quotes", 200,
       "{\"data\":[{\"quoteCaseId\":\"00000000-0000-4024-8000-000000600003\",", true},
      {"GET", "/api/v1/items", 200, "{\"data\":[{\"id\":\"00000000-0000-4024-8000-000000001021\",",
       true},
      {"GET", "/api/v1/enterprise-customers", 200,
       "{\"data\":[{\"id\":\"00000000-0000-4024-8000-000000000101\",", true},
      {"GET", "/api/v1/bom-items", 200,
       "{\"data\":[{\"id\":\"00000000-0000-4024-8000-000000001021\",", true},
      {"GET", "/api/v1/ai-provider-configuration", 200,
       "{\"data\":{\"enabled\":false,\"adapter\":\"OPENAI_COMPATIBLE\",\"endpoint\":\"\","
       "\"model\":\"\",\"authenticationMode\":\"NONE\",\"disableThinking\":true,"
       "\"hasApiKey\":false,\"structuredTextVerifiedAt\":null,"
       "\"structuredImageVerifiedAt\":null,\"updatedAt\":null,\"updatedBy\":null}}\n"},
      {"GET", "/api/v1/ai-availability", 200,
       "{\"data\":{\"structuredText\":false,\"structuredImage\":false,"
       "\"lineAnswerRetrievalAvailable\":false}}\n"},
      // No routing gateway runs beside the test server.
      {"GET", "/api/v1/ai-provider-models", 502,
       "{\"error\":{\"code\":\"AI_PROVIDER_GATEWAY_UNAVAILABLE\"}}\n"},
      // The system administrator manages the switch before the company is bound.
      // The demonstration's public-works project turned the feature on.
      {"GET", "/api/v1/pcces-settings", 200,
       "{\"data\":{\"enabled\":true,\"canManage\":true,\"updatedAt\":\"2026-09-10T01:00:00Z\",",
       true},
      {"GET", "/api/v1/pcces-workbook-imports/00000000-0000-4000-8000-000000000001/issues", 404,
       "{\"error\":{\"code\":\"NOT_FOUND\"}}\n"},
      {"POST", "/api/v1/pcces-workbook-imports/00000000-0000-4000-8000-000000000001/confirm", 400,
       "{\"error\":{\"code\":\"IDEMPOTENCY_KEY_REQUIRED\"}}\n"},
      {"GET", "/api/v1/quote-versions/v1/workbook-readiness", 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\"}}\n"},
      {"GET", "/api/v1/agent-pairings", 200, "{\"data\":{\"pairings\":[]}}\n"},
      {"DELETE", "/api/v1/quote-drafts", 405, "Method Not Allowed\n"},
      // The test server runs in development mode: no feed, no schedule.
      {"GET", "/api/v1/software-update", 200,
       "{\"data\":{\"installedVersion\":\"development\",\"installedCommit\":\"working-tree\","
       "\"target\":\"development\",\"releaseState\":\"NOT_CONFIGURED\",\"latestVersion\":null,"
       "\"downloadUrl\":null,\"packageSha256\":null,\"packageBytes\":null,\"publishedAt\":null,"
       "\"signatureVerified\":false,\"installationAnchor\":null,\"lastAutomaticCheckAt\":null,"
       "\"nextAutomaticCheckAt\":null}}\n"},
      {"GET", "/api/auth/unknown", 404, "{\"error\":{\"code\":\"NOT_FOUND\"}}\n"},
      {"GET", "/api/v1/no-such-family", 404, "404 page not found\n"},
      {"GET", "/quotes/123", 404, "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Send(port, c.method, c.path, SessionHeader(*admin));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    if (c.body_is_prefix) {
      // substr cuts the body to the length of the expected beginning. A shorter body is returned
      // whole, so it shows up as a plain mismatch.
      EXPECT_EQ(r->body.substr(0, c.body.size()), c.body);
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

// A POST as the signed-in administrator with a body of its own type; expect_continue asks for
// "100 Continue" first, so that a body the server refuses at its head is never sent.
base::Result<base::http::ClientResponse> Post(int port, const AdminSession& admin,
                                              const std::string& path, std::string content_type,
                                              std::string body, bool expect_continue = false) {
  base::http::Header header = SessionHeader(admin);
  header.Set("Content-Type", content_type);
  if (expect_continue) header.Set("Expect", "100-continue");
  base::http::ClientOptions options;
  // Longer than the 10 seconds of Send, because one caller transfers more than 32 MiB.
  options.timeout = seconds(120);
  base::http::Client client(options);
  return client.Do(kCtx, {.method = "POST",
                          .url = "http://127.0.0.1:" + std::to_string(port) + path,
                          .header = std::move(header),
                          .body = std::move(body)});
}

TEST(ApiProgramTest, TheDiagnosticsUploadTakesBodiesPastTheServersCap) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  std::optional<AdminSession> admin = SetUpAdmin(port);
  ASSERT_TRUE(admin);

  // Two valid documents of 17 MiB each, padded with comments between their elements (in pieces,
  // since the XML reader takes no single node of 10 MB): 34 MiB together, over the 32 MiB that the
  // server allows a route without a cap of its own.
  std::string padding;
  // Each comment node is exactly 1 MiB: its marks "<!--" and "-->" take 7 bytes and the filling
  // the rest. Seventeen of them make 17 MiB, with no single node near the reader's limit.
  for (int i = 0; i < 17; ++i) padding += "<!--" + std::string((1 << 20) - 7, 'p') + "-->";
  const std::string source = "<ETenderSheet xmlns=\"" +
                             std::string(platform::pcces::kETenderNamespace) +
                             "\" documentType=\"budget\">" + padding +
                             "<DetailList><PayItem refItemCode=\"A\"><Description>a</Description>"
                             "<Unit>m</Unit></PayItem></DetailList></ETenderSheet>";
  // Has the same code, name and unit as the pay item in the source, so the two small records match
  // each other inside the padding.
  const std::string dictionary = "<NewDataSet>" + padding +
                                 "<mrsbaseA><pccesCode>A</pccesCode><cName>a</cName>"
                                 "<unitName>m</unitName></mrsbaseA></NewDataSet>";
  const std::string boundary = "api-test-boundary";
  // Builds one part: the delimiter line, its header, an empty line, the content and a line break
  // that belongs to the next delimiter. An empty file name leaves the attribute out, which makes
  // the part a plain field, as for dictionaryVersion.
  const auto part = [&](const std::string& name, const std::string& filename,
                        const std::string& content) {
    std::string out = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"";
    return out + "\r\n\r\n" + content + "\r\n";
  };
  const std::string form = part("file", "budget.xml", source) +
                           part("dictionary", "dict.xml", dictionary) +
                           part("dictionaryVersion", "", "2024-01") + "--" + boundary + "--\r\n";
  // Guards the premise of the test: twice 17 MiB is 35,651,584 bytes, over the 33,554,432 of 32
  // MiB. With less padding the upload would succeed without showing anything about the cap.
  ASSERT_GT(form.size(), std::size_t{32} << 20);
  const std::string form_type = "multipart/form-data; boundary=" + boundary;

  auto stored = Post(port, *admin, "/api/v1/pcces-diagnostics", form_type, form);
  ASSERT_TRUE(stored) << stored.error().Message();
  // The body is cut to 300 characters to keep a failure message readable.
  EXPECT_EQ(stored->status, 201) << stored->body.substr(0, 300);
  EXPECT_NE(stored->body.find("\"sourceName\":\"budget.xml\""), std::string::npos)
      << stored->body.substr(0, 300);

  // Past the route's own cap the route still answers, in its own words; past the server's cap a
  // route without one gets the server's plain refusal. Neither body is sent.
  struct Case {
    std::string name, path, content_type;
    std::size_t size;
    int status;
    std::string type, body;
  };
  // The second size is one byte over 32 MiB, 33,554,433. The type of the answer tells who refused:
  // JSON comes from the route, plain text from the server in front of it.
  const Case kCases[] = {
      {"over the diagnostics cap", "/api/v1/pcces-diagnostics", form_type, 42'008'577, 422,
       "application/json", "{\"error\":{\"code\":\"VALIDATION_ERROR\"}}\n"},
      {"another route over the server's cap", "/api/v1/items", "application/json",
       (std::size_t{32} << 20) + 1, 413, "text/plain; charset=utf-8", "413 Payload Too Large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The last argument asks for "100 Continue", so the refusal arrives as the answer to the head
    // and the client keeps the body back.
    auto r = Post(port, *admin, c.path, c.content_type, std::string(c.size, 'x'), true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header.Get("Content-Type"), c.type);
    EXPECT_EQ(r->body, c.body);
  }
  // Only the first upload may be listed: the refused one must not leave a job behind.
  auto listed = Send(port, "GET", "/api/v1/pcces-diagnostics", SessionHeader(*admin));
  ASSERT_TRUE(listed) << listed.error().Message();
  std::size_t jobs = 0;
  // Counts how often the member name occurs, which is once per listed job. Searching on from one
  // past the last hit keeps the loop moving.
  for (std::size_t at = listed->body.find("\"sourceName\""); at != std::string::npos;
       at = listed->body.find("\"sourceName\"", at + 1)) {
    ++jobs;
  }
  EXPECT_EQ(jobs, 1u) << listed->body;
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

TEST(ApiProgramTest, StartRemovesTheTemporaryUploadFilesOfAStoppedRun) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  // What a run killed while writing an upload leaves, beside a stored file.
  const fs::path folder = fs::path(ws.attachments()) / "5e/0c";
  fs::create_directories(folder);
  const fs::path leftover = folder / ".upload-3f9a1c";
  // A stored file lies below two folders named after the first two pairs of digits in its own
  // name, so "5e0c..." is in "5e/0c". The leftover differs by its ".upload-" name, and the start
  // has to remove it and keep its neighbour.
  const fs::path stored = folder / "5e0c91d7a4b243f8b6d21c0e9f3a7b54";
  std::ofstream(leftover) << "half an upload";
  std::ofstream(stored) << "a stored version";

  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  // Checked as soon as the listener answers, so the removal has to be done by the time the server
  // takes requests.
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(stored));
  auto [status, log] = server->Stop();
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(log.find("removed 1 temporary upload files left by an earlier run"), std::string::npos)
      << log;
}

// The local administrator's way in and the gates behind it, as a browser on this machine and a
// paired agent meet them.
TEST(ApiProgramTest, LocalAdministratorAndPairedAgentPassTheGates) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  const std::string code = "{\"error\":{\"code\":\"";
  // Wraps a code in the short error shape: error("LOCAL_ONLY") gives
  // {"error":{"code":"LOCAL_ONLY"}} and a newline.
  const auto error = [&](std::string_view c) { return code + std::string(c) + "\"}}\n"; };

  auto status = Send(port, "GET", "/api/auth/local-admin/status", {});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->status, 200);
  // rfind from position 0 can match only at the very start, so this compares the beginning of the
  // body and leaves the rest open.
  EXPECT_EQ(status->body.rfind("{\"data\":{\"state\":\"SETUP_REQUIRED\","
                               "\"companyAccessStage\":\"LOCAL\",",
                               0),
            0u)
      << status->body;
  EXPECT_NE(status->body.find("\"termsVersion\":\"2026-11-01\""), std::string::npos);
  auto setup_get = Send(port, "GET", "/api/auth/local-admin/setup", {});
  ASSERT_TRUE(setup_get);
  EXPECT_EQ(setup_get->status, 405);
  EXPECT_EQ(setup_get->header.Get("Allow"), "POST");

  // Set up, but the terms not yet accepted: business routes wait for them.
  auto setup = Send(port, "POST", "/api/auth/local-admin/setup", {},
                    R"({"password":"correct horse battery staple"})");
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 201) << setup->body;
  // The steps of SetUpAdmin are done by hand here, because the test has to make a request between
  // the setup and the acceptance of the terms.
  AdminSession admin = SessionOf(*setup);
  auto before_terms = Send(port, "GET", "/api/v1/agent-pairings", SessionHeader(admin));
  ASSERT_TRUE(before_terms);
  EXPECT_EQ(before_terms->status, 403);
  EXPECT_EQ(before_terms->body, error("TERMS_ACCEPTANCE_REQUIRED"));
  auto terms = Send(port, "POST", "/api/auth/local-admin/terms-acceptance", SessionHeader(admin),
                    R"({"accepted":true})");
  ASSERT_TRUE(terms);
  ASSERT_EQ(terms->status, 204) << terms->body;

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    base::http::Header header;
    std::string body;
    int status;
    std::string answer;  // "" when only the status is checked
  };
  // Copies of a working session with one header changed or removed, so that a different answer can
  // only come from that change.
  base::http::Header no_csrf = SessionHeader(admin);
  no_csrf.Del("X-CSRF-Token");
  base::http::Header upper_host = SessionHeader(admin);
  upper_host.Set("Host", "LOCALHOST:" + std::to_string(port));
  base::http::Header other_host = SessionHeader(admin);
  other_host.Set("Host", "example.com");
  // cloudflared forwards Internet requests from 127.0.0.1 with the company host name.
  base::http::Header company_host = SessionHeader(admin);
  company_host.Set("Host", "acme.velmaris.com");
  // Carries no cookies. The scheme is matched with its capital letter, so "bearer" is not taken
  // for an agent's token and the request fails as one without a session: UNAUTHENTICATED, where a
  // bad agent token gives INVALID_PAIRING.
  base::http::Header lower_bearer;
  lower_bearer.Set("Authorization", "bearer x");
  // The host is checked even when cookies and token are right, and its upper or lower case makes
  // no difference. Rows with an empty answer check the status alone, because the list's content is
  // not the point there.
  const Case kCases[] = {
      {"signed in", "GET", "/api/v1/agent-pairings", SessionHeader(admin), "", 200, ""},
      {"upper-case localhost", "GET", "/api/v1/agent-pairings", upper_host, "", 200, ""},
      {"another host", "GET", "/api/v1/agent-pairings", other_host, "", 403, error("LOCAL_ONLY")},
      {"the company host never reaches the restore", "POST",
       "/api/v1/company-connection/credential-restore", company_host, "", 403, error("LOCAL_ONLY")},
      {"unsafe without the CSRF header", "DELETE", "/api/v1/agent-pairings/x", no_csrf, "", 403,
       error("CSRF_REJECTED")},
      {"lower-case bearer takes the session path", "GET", "/api/v1/agent-pairings", lower_bearer,
       "", 401, error("UNAUTHENTICATED")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Send(port, c.method, c.path, c.header, c.body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
  }

  // A paired agent: its token admits it to its allow-list only, until it is revoked.
  auto paired = Send(port, "POST", "/api/v1/agent-pairings", SessionHeader(admin),
                     R"({"label":"build agent","expiresInDays":30})");
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 201) << paired->body;
  auto doc = base::json::Parse(paired->body);
  ASSERT_TRUE(doc) << paired->body;
  // The pairing answer is where the test gets the token from; the id is needed later to revoke the
  // pairing.
  const std::string token(doc->Find("data")->Find("token")->string_value());
  const std::string id(doc->Find("data")->Find("id")->string_value());
  EXPECT_EQ(token.size(), 48u);
  base::http::Header agent;
  agent.Set("Authorization", "Bearer " + token);
  auto allowed = Send(port, "GET", "/api/v1/current-user", agent);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200) << "the route's own answer: " << allowed->body;
  // The administrator reads this same path with a 200, so the 403 comes from the agent's
  // allow-list. The code differs from that of an unknown token, which is a 401.
  auto off_list = Send(port, "GET", "/api/v1/agent-pairings", agent);
  ASSERT_TRUE(off_list);
  EXPECT_EQ(off_list->status, 403);
  EXPECT_EQ(off_list->body, error("PAIRED_AGENT_FORBIDDEN"));
  auto listed = Send(port, "GET", "/api/v1/agent-pairings", SessionHeader(admin));
  ASSERT_TRUE(listed);
  // The list of pairings must not repeat the token that the pairing answer gave out.
  EXPECT_EQ(listed->body.find(token), std::string::npos);
  auto revoked = Send(port, "DELETE", "/api/v1/agent-pairings/" + id, SessionHeader(admin));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 204) << revoked->body;
  // The same header that was admitted before the revocation: it has to fail on the very next
  // request.
  auto after = Send(port, "GET", "/api/v1/current-user", agent);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(after->body, error("INVALID_PAIRING"));

  // Once the company is active the system administrator keeps the maintenance routes only.
  ASSERT_TRUE(
      db->pool()
          .Exec(kCtx,
                "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
                "hostname, stage, created_at, updated_at) VALUES (gen_random_uuid(), "
                "gen_random_uuid(), "
                "'Example Co', 'example.velmaris.com', 'ACTIVE', now(), now())")
          .has_value());
  struct Gate {
    const char* method;
    const char* path;
    int status;
  };
  // The binding was written straight into the database while the server was running, and the next
  // requests already follow it, so the stage is not fixed at start. The method is part of the
  // rule: GET on current-user is kept, HEAD on the same path is refused.
  const Gate kGates[] = {
      {"GET", "/api/v1/current-user", 200},
      {"HEAD", "/api/v1/current-user", 403},
      {"GET", "/api/v1/items", 403},
      {"GET", "/api/v1/software-update", 200},
  };
  for (const Gate& g : kGates) {
    SCOPED_TRACE(std::string(g.method) + " " + g.path);
    auto r = Send(port, g.method, g.path, SessionHeader(admin));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, g.status) << r->body;
    // The answer to a HEAD has no body, so the status is all there is to check. The string_view
    // makes this a comparison of text and not of pointers.
    if (g.status == 403 && g.method != std::string_view("HEAD")) {
      EXPECT_EQ(r->body, error("SYSTEM_MAINTENANCE_ONLY"));
    }
  }
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

// Wrong passwords are counted before any hash is computed; the fifth in a row is turned away.
TEST(ApiProgramTest, SignInFailuresAreLimited) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  ASSERT_TRUE(SetUpAdmin(port));
  // Four wrong passwords get the ordinary refusal and the fifth gets 429. All attempts have to
  // fall within the limiter's window, so nothing slow belongs between them.
  const int kStatuses[] = {401, 401, 401, 401, 429};
  for (int want : kStatuses) {
    auto r = Send(port, "POST", "/api/auth/local-admin/session", {},
                  R"({"password":"not the right one at all"})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, want) << r->body;
  }
  // Even the right password is turned away now, which shows that the limiter decides before the
  // password is looked at.
  auto right = Send(port, "POST", "/api/auth/local-admin/session", {},
                    R"({"password":"correct horse battery staple"})");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 429) << "the limiter holds for 300 s after the oldest failure";
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

TEST(ApiProgramTest, MarkerThatIsAFolderStopsStartUp) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  struct Case {
    const char* suffix;
    const char* error;
  };
  const Case kCases[] = {
      {".varnestra-transfer-quarantine",
       "read transfer quarantine: invalid transfer quarantine marker"},
      {".varnestra-transfer-source-freeze", "read source freeze: invalid source freeze marker"},
      {".varnestra-transfer-source-retired",
       "read source retired state: invalid source retired marker"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suffix);
    Workspace ws;
    // Makes a folder with the marker's name. Such a thing is neither a marker nor the absence of
    // one, and for each of the three the start has to stop instead of choosing a reading.
    fs::create_directories(ws.root() + "/data/.attachments" + c.suffix);
    auto r = RunToEnd(BaseEnv(ws, db->url(), FreePort()));
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stderr_data.find(c.error), std::string::npos) << r.Describe();
  }
}

TEST(ApiProgramTest, ServesTheWebApplicationStartPageForClientRoutes) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const std::string web = ws.root() + "/web";
  fs::create_directories(web);
  const std::string index = "<!doctype html><title>varnestra</title>\n";
  // Written before the start, because the start page is read once when the program loads the web
  // application.
  std::ofstream(web + "/index.html") << index;
  const int port = FreePort();
  auto env = BaseEnv(ws, db->url(), port);
  env["VARNESTRA_WEB_DIR"] = web;
  auto server = Server::Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  // No file has this name, so the start page answers. Without VARNESTRA_WEB_DIR the same path is a
  // 404.
  auto r = Request(port, "GET", "/quotes/123");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, index);
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

// A datagram socket in the role of systemd's notification socket.
class NotifySocket {
 public:
  // Binds the datagram socket to the path. This has to happen before the child starts, so that its
  // first notification finds a receiver. The socket file itself is left for the workspace to
  // remove.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one character less than the field holds. The structure was zeroed, so the
    // path stays terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }

  // Reads datagrams until one holds line, within the bound.
  bool WaitFor(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      // Worked out anew in each round, so datagrams that do not match cannot stretch the wait
      // beyond the bound.
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The cast drops fractions of a millisecond, so 0.4 ms left would become 0 and the loop
      // would spin; adding 1 makes it wait.
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string msg(buf, static_cast<size_t>(n));
      // One datagram may hold several lines. Line breaks around both texts make this a match of a
      // whole line: "READY=1" is found in "READY=1" followed by a status line, but not in
      // "READY=10". Datagrams that do not match are dropped, so lines sent separately have to be
      // awaited in the order in which they are sent.
      if (("\n" + msg + "\n").find("\n" + line + "\n") != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ApiProgramTest, ReportsReadyAfterListeningAndStoppingOnSigtermUnderSystemd) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const std::string socket_path = ws.root() + "/notify.sock";
  NotifySocket notify(socket_path);
  const int port = FreePort();
  auto env = BaseEnv(ws, db->url(), port);
  env["NOTIFY_SOCKET"] = socket_path;
  // Done in the test process ahead of ServiceLogPath, which is called here to find the file that
  // the child writes its log to.
  varnestraproduct::ConfigureIdentity();
  const std::string log_path = platform::servicehost::ServiceLogPath(ws.root());
  fs::create_directories(fs::path(log_path).parent_path());
  auto server = Server::Start(env);
  ASSERT_TRUE(server);
  // Takes the place of WaitListening. The request that follows is not repeated, so it also shows
  // that the listener was open before READY=1 was sent.
  ASSERT_TRUE(notify.WaitFor("READY=1")) << server->Stop().second;
  auto r = Request(port, "GET", "/health");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 204);

  auto [status, err] = server->Stop();
  // Can be read after the child has ended, because the datagram waits in this socket's queue.
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  std::ifstream log(log_path);
  // The extra parentheses around the first argument keep the compiler from reading this line as
  // the declaration of a function.
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("varnestra API listening on 127.0.0.1:"), std::string::npos) << logged;
  EXPECT_EQ(status.signal, 0) << err;
  EXPECT_EQ(status.exit_code, 0) << err;
}

// Under systemd the service log gets the stage only, so the URL in the cause stays out of it.
TEST(ApiProgramTest, ServiceStartUpFailureLogsOnlyTheStage) {
  Workspace ws;
  const std::string secret = "hunter2-do-not-log";
  const std::string url = "postgresql://varnestra:" + secret +
                          "@127.0.0.1:" + std::to_string(FreePort()) + "/varnestra?sslmode=disable";
  auto env = BaseEnv(ws, url, FreePort());
  const std::string socket_path = ws.root() + "/notify.sock";
  // Nothing is awaited on it; the socket is there so that the program runs as it does under
  // systemd and writes the service log.
  NotifySocket notify(socket_path);
  env["NOTIFY_SOCKET"] = socket_path;
  varnestraproduct::ConfigureIdentity();
  const std::string log_path = platform::servicehost::ServiceLogPath(ws.root());
  fs::create_directories(fs::path(log_path).parent_path());

  auto r = RunToEnd(env);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::ifstream log(log_path);
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The newline right after the stage is part of the match, so no cause can follow it on that
  // line.
  EXPECT_NE(logged.find("varnestra service stopped with an error: connect to database\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  // Beyond the password, the database's address has to stay out of the log too.
  EXPECT_EQ(logged.find("127.0.0.1"), std::string::npos) << logged;
}

// ---- hostile clients against the real program ----

// A small quote of one one-time line for a personal customer: all a draft needs without
// catalogue rows.
constexpr std::string_view kOneLineQuote = R"({
  "schemaVersion": "varnestra-document-v1", "calculationVersion": "varnestra-v1",
  "header": {"quoteDate": "2026-08-03", "pricePresentationBasis": "TAX_EXCLUSIVE",
             "customer": {"customerType": "PERSONAL", "name": "Lin", "phone": "0912"}},
  "itemNumbering": {"mode": "GENERATED", "levels": [{"style": "ARABIC", "separator": "."}]},
  "nodes": [{"nodeType": "LINE", "id": "00000000-0000-4000-8000-000000000011",
             "item": {"itemId": null, "code": null, "name": "Wall paint"}, "unit": "m2",
             "quantity": "3",
             "basePriceSnapshot": {"priceSource": "ONE_TIME", "unit": "m2",
                                   "originalTaxBasis": "TAX_EXCLUSIVE", "originalUnitPrice": "100",
                                   "normalizedNetUnitPrice": "100"},
             "discountAllocations": [], "manualAllocationAdjustment": 0, "priceLineTotal": 0,
             "finalLineTotal": 0}],
  "discounts": [], "manualAdjustment": {"mode": "NONE"},
  "tax": {"lockedBasis": "NET", "lockedAmount": 0, "rate": "0.05", "netTotal": 0, "taxTotal": 0,
          "grossTotal": 0},
  "installments": [], "installmentRemainderCarrierId": null,
  "totals": {"netTotal": 0, "taxTotal": 0, "grossTotal": 0}})";

// Reads a string at data.<member> of a JSON answer. A body that does not parse or lacks the member
// gives an empty string, which the caller has to treat as a failure.
std::string DataMember(const std::string& body, std::string_view member) {
  auto v = base::json::Parse(body, {.max_bytes = 1 << 20, .max_depth = 64});
  if (!v || v->Find("data") == nullptr || v->Find("data")->Find(member) == nullptr) return {};
  return std::string(v->Find("data")->Find(member)->string_value());
}

std::int64_t Count(base::pg::Pool& pool, const std::string& sql, const std::string& id = {}) {
  // An empty id means a statement without parameters; otherwise the id is bound to $1. A failed
  // query is recorded and gives -1, which no count can be.
  auto row = id.empty() ? pool.QueryRow(kCtx, sql) : pool.QueryRow(kCtx, sql, id);
  EXPECT_TRUE(row) << sql << ": " << row.error().Message();
  if (!row) return -1;
  return row->Get<std::int64_t>(0).value_or(-1);
}

// The rows the first setup's demonstration data brings, all with ids of one fixed form.
constexpr char kNotDemonstration[] = " WHERE id::text NOT LIKE '00000000-0000-4024-8000-%'";

// Each save is one transaction: the version, its result, the case's number, the counter and the
// deleted draft commit together or not at all.
void ExpectEverySaveWholeOrUndone(base::pg::Pool& pool, const std::vector<std::string>& drafts,
                                  const std::vector<std::string>& cases) {
  // drafts[i] and cases[i] come from the same create answer, so the two lists have to stay in
  // step.
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE(drafts[i]);
    // Asking for revision 1 also shows that a draft which is still there was not changed by the
    // interrupted save.
    const std::int64_t draft_left =
        Count(pool, "SELECT count(*) FROM quote_drafts WHERE id = $1 AND revision = 1", drafts[i]);
    const std::int64_t versions =
        Count(pool, "SELECT count(*) FROM quote_versions WHERE quote_case_id = $1", cases[i]);
    const std::int64_t numbered =
        Count(pool, "SELECT count(*) FROM quote_cases WHERE id = $1 AND quote_number IS NOT NULL",
              cases[i]);
    // Two outcomes are allowed: the draft is there with no version and no number, or the draft is
    // gone with one version and a number. A mixture such as 0, 1, 0 would be half of a
    // transaction.
    EXPECT_TRUE((draft_left == 1 && versions == 0 && numbered == 0) ||
                (draft_left == 0 && versions == 1 && numbered == 1))
        << "draft " << draft_left << ", versions " << versions << ", numbered " << numbered;
  }
  // The demonstration quotes of the first setup are not saves and carry no number of the counter.
  const std::int64_t versions =
      Count(pool, std::string("SELECT count(*) FROM quote_versions") + kNotDemonstration);
  EXPECT_EQ(
      Count(pool, std::string("SELECT count(*) FROM calculation_results") + kNotDemonstration),
      versions);
  // One increment per number that stands: no gap, no number twice.
  EXPECT_EQ(
      Count(pool, "SELECT COALESCE(sum(last_sequence), 0)::bigint FROM quote_number_counters"),
      versions);
  // Together with the counter's sum this rules out gaps and repeats: after five saves the sum is 5
  // and there are five different numbers. count(DISTINCT) passes over nulls, so cases whose draft
  // is not yet saved do not count.
  EXPECT_EQ(Count(pool, std::string("SELECT count(DISTINCT quote_number) FROM quote_cases") +
                            kNotDemonstration),
            versions);
  // The audit event belongs to the same transaction, so there is exactly one per saved version.
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM audit_events WHERE action = 'QUOTE_VERSION_SAVED'"),
            versions);
}

// The first setup of a fresh installation brings the demonstration data in its own transaction,
// rows and attachment files alike, owned by the administrator it creates.
TEST(ApiProgramTest, FirstSetupInstallsTheDemonstration) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto server = Server::Start(BaseEnv(ws, db->url(), port));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  std::optional<AdminSession> admin = SetUpAdmin(port);
  ASSERT_TRUE(admin);
  EXPECT_EQ(Count(db->pool(),
                  "SELECT count(*) FROM quote_cases c JOIN local_users u ON u.id = c.created_by "
                  "WHERE u.external_subject = 'local:admin' AND c.quote_number LIKE 'Q-DEMO-%'"),
            5);
  // Each quote of every layer with its totals and state, as the setup committed them.
  struct Quote {
    const char* number;
    std::int64_t net, tax, gross;
    const char* outcome;
  };
  // Tax is 5 percent of the net total, rounded to a whole amount, and gross is the sum of both:
  // 40252 gives 2012.6, so 2013, and 42265.
  const Quote quotes[] = {
      {"Q-DEMO-20260803-001", 320000, 16000, 336000, "WON EXECUTING"},
      {"Q-DEMO-20260803-002", 166500, 8325, 174825, "IN_PROGRESS -"},
      {"Q-DEMO-20260803-003", 45000, 2250, 47250, "IN_PROGRESS -"},
      {"Q-DEMO-20260909-ANALYSIS", 40252, 2013, 42265, "IN_PROGRESS -"},
      {"Q-DEMO-PCCES-001", 4000, 200, 4200, "IN_PROGRESS -"},
  };
  for (const Quote& q : quotes) {
    SCOPED_TRACE(q.number);
    // Joins the outcome and the status after winning into one text, with "-" for a null, so one
    // column covers both: "WON EXECUTING" or "IN_PROGRESS -".
    auto row = db->pool().QueryRow(
        kCtx,
        "SELECT v.net_total, v.tax_total, v.gross_total, c.outcome || ' ' || "
        "COALESCE(c.post_win_status, '-') FROM quote_cases c JOIN quote_versions v ON v.id = "
        "c.latest_version_id WHERE c.quote_number = $1",
        std::string(q.number));
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Get<std::int64_t>(0).value(), q.net);
    EXPECT_EQ(row->Get<std::int64_t>(1).value(), q.tax);
    EXPECT_EQ(row->Get<std::int64_t>(2).value(), q.gross);
    EXPECT_EQ(row->Get<std::string>(3).value(), q.outcome);
  }
  EXPECT_EQ(Count(db->pool(),
                  "SELECT count(*) FROM local_users WHERE local_role = 'SYSTEM' AND NOT "
                  "is_active AND external_subject IN ('varnestra-demo-fixture-v1', "
                  "'varnestra-demo-analysis-fixture-v2', "
                  "'varnestra-demo-smart-varnestra-fixture-v3')"),
            3);
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM cost_analyses"), 25);
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM cost_analysis_results"), 87);
  // A set, because a folder is listed in no particular order. Comparing it whole also catches a
  // file too many, such as a temporary upload left over.
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(ws.attachments())) {
    if (e.is_regular_file()) {
      files.insert(fs::relative(e.path(), ws.attachments()).string());
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{"00/00/00000000000040248000000000010201",
                                          "00/00/00000000000040248000000000010202",
                                          "00/00/00000000000040248000000000010203"}));
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

TEST(ApiProgramTest, SavesCutShortBySigkillLeaveWholeVersionsOrIntactDrafts) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  // Kept for the second start, which has to find the same database, folders and port.
  const auto env = BaseEnv(ws, db->url(), port);
  auto server = Server::Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  const std::optional<AdminSession> admin = SetUpAdmin(port);
  ASSERT_TRUE(admin);

  constexpr int kDrafts = 24;
  std::vector<std::string> drafts, cases;
  for (int i = 0; i < kDrafts; ++i) {
    base::http::Header h = SessionHeader(*admin);
    // The route refuses a request without this header, and a key of its own keeps each draft's
    // request apart from the others.
    h.Set("Idempotency-Key", "create-" + std::to_string(i));
    auto created = Send(port, "POST", "/api/v1/quote-drafts", h,
                        R"({"document":)" + std::string(kOneLineQuote) + "}");
    ASSERT_TRUE(created) << created.error().Message();
    ASSERT_EQ(created->status, 201) << created->body;
    drafts.push_back(DataMember(created->body, "draftId"));
    cases.push_back(DataMember(created->body, "quoteCaseId"));
    ASSERT_FALSE(drafts.back().empty() || cases.back().empty()) << created->body;
  }

  // A copy, because the session is replaced after the restart. The lambda below refers to this
  // variable, so its later calls use the new cookies without being changed.
  AdminSession session = *admin;
  auto save = [&](int i) {
    base::http::Header h = SessionHeader(session);
    h.Set("Idempotency-Key", "save-" + std::to_string(i));
    // The drafts were created and never edited, so each is still at revision 1.
    return Send(port, "POST", "/api/v1/quote-drafts/" + drafts[i] + "/save-version", h,
                R"({"expectedRevision":1})");
  };
  // Six clients save their drafts one after the other; the server dies once a few have been
  // answered, so others are caught between their first statement and their commit.
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      // Steps by the number of clients, so no draft is saved twice: client 2 takes 2, 8, 14 and
      // 20.
      for (int i = c; i < kDrafts; i += 6) {
        auto r = save(i);
        // No answer means that the server is gone. The save may have been committed all the same,
        // so the counter is a lower bound and the database has to tell what happened.
        if (!r) return;
        if (r->status == 201) ++answered;
      }
    });
  }
  while (answered < 4) std::this_thread::sleep_for(milliseconds(1));
  server->KillNow();
  // All clients have stopped before the database is examined, and the references they hold stay
  // valid until here.
  for (std::thread& t : clients) t.join();
  // Guards the premise: if all 24 saves had been answered, none could have been cut short and the
  // check below would show nothing.
  ASSERT_LT(answered.load(), kDrafts) << "every save ended before the kill";
  ExpectEverySaveWholeOrUndone(db->pool(), drafts, cases);

  // What was left intact saves after a restart, and the numbers go on without a gap.
  server = Server::Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;
  // The administrator already exists, so this is a sign-in and not a setup. It answers 204 and
  // sets its cookies in the headers.
  auto signed_in = Send(port, "POST", "/api/auth/local-admin/session", {},
                        R"({"password":"correct horse battery staple"})");
  ASSERT_TRUE(signed_in) << signed_in.error().Message();
  ASSERT_EQ(signed_in->status, 204) << signed_in->body;
  session = SessionOf(*signed_in);
  for (int i = 0; i < kDrafts; ++i) {
    // A draft that is gone was saved, even if its answer never arrived, so only the ones still
    // there are tried again. They use the same idempotency keys as before the kill.
    if (Count(db->pool(), "SELECT count(*) FROM quote_drafts WHERE id = $1", drafts[i]) == 0) {
      continue;
    }
    auto r = save(i);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 201) << r->body;
  }
  // Saved before the kill or after the restart, each of the 24 drafts has one version in the end.
  EXPECT_EQ(
      Count(db->pool(), std::string("SELECT count(*) FROM quote_versions") + kNotDemonstration),
      kDrafts);
  ExpectEverySaveWholeOrUndone(db->pool(), drafts, cases);
  EXPECT_EQ(server->Stop().first.exit_code, 0);
}

// A plain TCP connection to the listener, for bytes no HTTP client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection leaves fd_ at -1, which ok() reports and the destructor passes over.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor twice, so the tests keep these objects behind
  // unique_ptr when they need many.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns writing to a connection that the server has closed into an error;
      // otherwise SIGPIPE would end the test process. send may take only a part, so the loop goes
      // on with the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes, or until nothing comes for `quiet`.
  std::string ReadUntilClosed(milliseconds quiet = milliseconds(5000)) {
    std::string out;
    for (;;) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The quiet time starts again with each piece received, so it bounds a pause and not the
      // whole read. After it the text so far is returned; a reset connection ends the read in the
      // same way as a closed one.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) return out;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// GET /health must keep being answered whatever else goes on. The bound is no speed figure
// (bench/hostile_clients.sh holds the release server to its one-second aim beside the idle
// answer): it is more than ten times what a sanitizer build on two busy cores takes under these
// clients, so that only a server which stalls /health misses it.
constexpr auto kHealthBound = seconds(3);

int ProbeHealth(int port) {
  // Each probe uses a client of its own, and its timeout is the bound, so an answer that comes too
  // late counts as none. The function then records the failure and returns 0, which is no HTTP
  // status.
  base::http::ClientOptions options;
  options.timeout = kHealthBound;
  base::http::Client client(options);
  auto r = client.Do(kCtx, {.method = "GET",
                            .url = "http://127.0.0.1:" + std::to_string(port) + "/health",
                            .header = {},
                            .body = {}});
  if (!r) ADD_FAILURE() << "GET /health: " << r.error().Message();
  return r ? r->status : 0;
}

// Kilobytes of the child's resident set: "VmRSS" now, "VmHWM" the peak.
long ResidentKiB(pid_t pid, const std::string& field) {
  // A line there looks like "VmRSS:     1234 kB". The offset skips the name and the colon; atol
  // passes over the blanks and stops at the unit. The result is -1 when the process or the field
  // is not there.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

size_t Count(const std::string& s, std::string_view what) {
  // Chosen over the SQL function of the same name by its argument types. The search goes on one
  // past each hit; the text looked for must not be empty.
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ApiProgramTest, HostileClientsLeaveTheServerServing) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Raised before the server starts, because a child inherits the limit, and both sides hold
  // thousands of sockets at once. The soft limit may be raised as far as the hard one without
  // privileges; where that is too low, the test is skipped and not failed.
  rlimit raised = rl;
  raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  if (raised.rlim_cur < 4500) GTEST_SKIP() << "descriptor limit " << raised.rlim_cur;
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  Workspace ws;
  const int port = FreePort();
  auto env = BaseEnv(ws, db->url(), port);
  // The sanitizer's quarantine would hold freed buffers and hide whether memory stays bounded.
  env["ASAN_OPTIONS"] = env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":quarantine_size_mb=4"
                                                  : "quarantine_size_mb=4";
  auto server = Server::Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening(port)) << server->Stop().second;

  {
    SCOPED_TRACE("a 70 KB header field");
    RawConnection c(port);
    // 70 << 10 is 71,680 bytes in a single field. The server has to answer 431 instead of dropping
    // the connection without a word.
    ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                       std::string(70 << 10, 'v') + "\r\n\r\n"));
    EXPECT_EQ(c.ReadUntilClosed().rfind("HTTP/1.1 431 ", 0), 0u);
    EXPECT_EQ(ProbeHealth(port), 204);
  }
  // Each of these leaves it unclear where the body ends: an unknown coding, chunked that is not
  // the last coding, identity, and chunked beside a Content-Length.
  const char* kFramings[] = {
      "Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: identity\r\n", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n"};
  for (const char* framing : kFramings) {
    SCOPED_TRACE(framing);
    RawConnection c(port);
    // What follows the empty line is a body in one reading and a second request in another. The
    // server has to refuse the first request and close, so that these bytes are never answered as
    // a request.
    ASSERT_TRUE(c.Send(std::string("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") + framing +
                       "\r\nGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string answer = c.ReadUntilClosed();
    EXPECT_TRUE(answer.rfind("HTTP/1.1 400 ", 0) == 0 || answer.rfind("HTTP/1.1 501 ", 0) == 0)
        << answer;
    // Each response starts with this text, so one hit means one response.
    EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << "the body was answered as a request";
  }
  {
    SCOPED_TRACE("2,000 idle connections");
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 2000; ++i) {
      // Kept in the vector, so each connection stays open and silent while /health is probed; they
      // close together when the block ends, and the probe after it checks the server again.
      idle.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(idle.back()->ok()) << i;
    }
    EXPECT_EQ(ProbeHealth(port), 204);
  }
  EXPECT_EQ(ProbeHealth(port), 204);
  {
    SCOPED_TRACE("2,000 unfinished 900 KB heads");
    std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; head.size() < (900 << 10); ++i) {
      // The head has no closing empty line, so the server has to go on waiting for the rest. Each
      // field holds 8 KiB, far below the one refused above, so it is the total size that is tested
      // here; about 113 fields reach 900 KiB.
      head += "X-Pad-" + std::to_string(i) + ": " + std::string(8 << 10, 'p') + "\r\n";
    }
    // Taken before the first head is sent. VmHWM below is the highest value since the process
    // started, so it also catches a peak that has already passed.
    const long before = ResidentKiB(server->pid(), "VmRSS");
    // Sized beforehand: each thread fills slots of its own, t, t + 8 and so on, and the vector
    // never moves, so no lock is needed.
    std::vector<std::unique_ptr<RawConnection>> holders(2000);
    std::vector<std::thread> senders;
    for (size_t t = 0; t < 8; ++t) {
      senders.emplace_back([&, t] {
        for (size_t i = t; i < holders.size(); i += 8) {
          holders[i] = std::make_unique<RawConnection>(port);
          holders[i]->Send(head);  // a refused one may be closed halfway
        }
      });
    }
    // After the join every head has been sent as far as the server took it, and the connections
    // are still open, so the probe meets the full load.
    for (auto& s : senders) s.join();
    EXPECT_EQ(ProbeHealth(port), 204);
    const long peak = ResidentKiB(server->pid(), "VmHWM");
    // The heads share a 64 MiB cap; without it they would take 1.8 GB.
    EXPECT_LT(peak - before, 256 << 10) << "before " << before << " KiB, peak " << peak << " KiB";
  }
  EXPECT_EQ(ProbeHealth(port), 204);

  auto [status, err] = server->Stop();
  EXPECT_EQ(status.exit_code, 0) << err;
  // The log has to tell of the refusals, so that an operator can see why connections were closed.
  // It may be long, hence the cut in the message.
  EXPECT_NE(err.find("http: at most "), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(err.find("http: refused request from 127.0.0.1:"), std::string::npos)
      << err.substr(0, 4000);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
