/*
 * Runs the API server as a child process on a throwaway data directory and talks to it over plain
 * HTTP on 127.0.0.1. A test passes an Installation's Environment and a FreePort to Server::Start,
 * waits with WaitListening, and then gets a signed-in Admin from SetUp or SignIn. Admin's requests
 * go through Call, which turns a response or a transport failure into an Answer. Failed start and
 * sign-in steps are reported to the running test and come back as null or an empty optional. The
 * child's exit is held in a future that WaitListening, Stop and the destructor consult.
 */
#include "tests/office/office.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/http/client.h"
#include "base/json/reader.h"

namespace office {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Installation::Installation() {
  // mkdtemp overwrites the X's in place, so the pattern must be a writable string. canonical then
  // resolves symbolic links, so root_ is the directory's real path.
  std::string pattern = (fs::temp_directory_path() / "varnestra-office-XXXXXX").string();
  root_ = fs::canonical(::mkdtemp(pattern.data())).string();
}

Installation::~Installation() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

std::map<std::string, std::string> Installation::Environment(const std::string& database_url,
                                                             int port) const {
  std::map<std::string, std::string> env = {
      {"DATABASE_URL", database_url},
      {"VARNESTRA_PROGRAM_DATA_DIR", root_},
      {"VARNESTRA_ATTACHMENT_DIR", attachments()},
      {"VARNESTRA_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"VARNESTRA_HEALTH_URL", "http://127.0.0.1:" + std::to_string(port) + "/health/live"},
  };
  // Passed on from the test's own environment where set; no other variable of it is added.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// Binds to port 0, left so by the zeroed address, which makes the kernel pick a free port, and
// reads the choice back. The socket is closed again, so the number is not reserved for the caller.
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

// Follows object keys and array indexes, as in {"data", "lines", "0"}. A step that leads nowhere
// gives a shared null value, so callers need no checks on the way. Otherwise the reference points
// into this Answer and lives no longer than it.
const base::json::Value& Answer::At(std::initializer_list<std::string_view> path) const {
  static const base::json::Value kNull;
  const base::json::Value* v = &json;
  for (std::string_view step : path) {
    if (v->is_object()) {
      v = v->Find(step);
    } else if (v->is_array()) {
      // Text that is not a number becomes 0 and picks the first element; "-1" converts to a huge
      // index and ends as null.
      const std::size_t i = static_cast<std::size_t>(std::atoll(std::string(step).c_str()));
      v = i < v->elements().size() ? &v->elements()[i] : nullptr;
    } else {
      v = nullptr;
    }
    if (v == nullptr) return kNull;
  }
  return *v;
}

// Booleans, nulls, containers and missing paths all give an empty string, so an empty result does
// not tell them apart.
std::string Answer::Text(std::initializer_list<std::string_view> path) const {
  const base::json::Value& v = At(path);
  if (v.is_string()) return std::string(v.string_value());
  if (v.is_number()) return std::string(v.number_text());
  return {};
}

Answer Call(int port, const std::string& method, const std::string& path, base::http::Header header,
            std::string body, std::string_view content_type) {
  if (!body.empty()) header.Set("Content-Type", std::string(content_type));
  base::http::ClientOptions options;
  options.timeout = kEventBound;
  options.max_response_bytes = 64 << 20;
  base::http::Client client(options);
  auto r = client.Do(base::Context::Background(),
                     {.method = method,
                      .url = "http://127.0.0.1:" + std::to_string(port) + path,
                      .header = std::move(header),
                      .body = std::move(body)});
  Answer a;
  // No response at all: status keeps its default and body carries the transport error, so Describe
  // and the status checks work on one type.
  if (!r) {
    a.body = r.error().Message();
    return a;
  }
  a.status = r->status;
  a.header = std::move(r->header);
  a.body = std::move(r->body);
  // The parser's limit equals the client's 64 MiB, so size alone does not stop a received body
  // from being parsed. A body that is not JSON leaves json at its default and is still there as
  // text.
  if (auto parsed = base::json::Parse(a.body, {.max_bytes = 64 << 20})) a.json = std::move(*parsed);
  return a;
}

// Joins the name=value part of each Set-Cookie into one Cookie header and repeats the CSRF
// cookie's value as a header. From "a=1; Path=/" and "varnestra_local_csrf=x; Path=/" come Cookie
// "a=1; varnestra_local_csrf=x" and X-CSRF-Token "x". The session is handed out only after the
// terms are accepted with it.
std::optional<Admin> Admin::FromAnswer(int port, const Answer& signed_in) {
  std::string cookie, csrf;
  for (std::string_view set : signed_in.header.Values("Set-Cookie")) {
    std::string_view pair = set.substr(0, set.find(';'));
    if (!cookie.empty()) cookie += "; ";
    cookie += std::string(pair);
    if (pair.starts_with("varnestra_local_csrf=")) {
      csrf = std::string(pair.substr(pair.find('=') + 1));
    }
  }
  base::http::Header header;
  header.Set("Cookie", cookie);
  header.Set("X-CSRF-Token", csrf);
  Admin admin(port, std::move(header));
  const Answer terms = Call(port, "POST", "/api/auth/local-admin/terms-acceptance", admin.header_,
                            R"({"accepted":true})");
  if (terms.status != 204) {
    ADD_FAILURE() << "terms: " << terms.Describe();
    return std::nullopt;
  }
  return admin;
}

// The password is put into the JSON unescaped, so it must hold no quote, backslash or control
// character.
std::optional<Admin> Admin::SetUp(int port, std::string_view password) {
  const Answer setup = Call(port, "POST", "/api/auth/local-admin/setup", {},
                            R"({"password":")" + std::string(password) + "\"}");
  if (setup.status != 201) {
    ADD_FAILURE() << "setup: " << setup.Describe();
    return std::nullopt;
  }
  return FromAnswer(port, setup);
}

std::optional<Admin> Admin::SignIn(int port, std::string_view password) {
  const Answer session = Call(port, "POST", "/api/auth/local-admin/session", {},
                              R"({"password":")" + std::string(password) + "\"}");
  if (session.status / 100 != 2) {
    ADD_FAILURE() << "sign-in: " << session.Describe();
    return std::nullopt;
  }
  return FromAnswer(port, session);
}

Answer Admin::Get(const std::string& path) const { return Call(port_, "GET", path, header_); }

Answer Admin::Send(const std::string& method, const std::string& path, std::string body,
                   std::string_view content_type) const {
  // One counter for all Admins in the process, atomic so that threads get different keys. With
  // process id 4321 the keys run office-4321-1, office-4321-2, so no two sends look like a retry
  // of each other.
  static std::atomic<int> next{0};
  base::http::Header header = header_;
  header.Set("Idempotency-Key",
             "office-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1) + 1));
  return Call(port_, method, path, std::move(header), std::move(body), content_type);
}

std::unique_ptr<Server> Server::Start(const std::map<std::string, std::string>& env, int port) {
  std::vector<std::string> flat;
  for (const auto& [name, value] : env) flat.push_back(name + "=" + value);
  auto child = base::proc::Spawn({.path = vtest::ProgramPath("varnestra-api"), .env = flat});
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return nullptr;
  }
  std::unique_ptr<Server> server(new Server());
  server->port_ = port;
  server->pid_ = child->pid();
  // The waiting task keeps a raw pointer to the child, which therefore needs an address that does
  // not move with the Server.
  server->child_ = std::make_unique<base::proc::Child>(std::move(*child));
  // The wait pumps the server's standard error, so a talkative server never blocks on a full
  // pipe.
  server->exited_ = std::async(std::launch::async, [c = server->child_.get()] {
    auto status = c->Wait(base::Context::Background());
    return std::pair(status, c->TakeStderr());
  });
  return server;
}

Server::~Server() {
  // A valid future means Stop has not collected the exit. Waiting after the kill lets the task
  // finish before child_, which it uses, is destroyed.
  if (exited_.valid()) {
    ::kill(pid_, SIGKILL);
    exited_.wait();
  }
}

bool Server::WaitListening() {
  const auto deadline = Clock::now() + kEventBound;
  while (Clock::now() < deadline) {
    // Serves both as the pause between polls and as the check for a server that exited early,
    // which ends the wait at once.
    if (exited_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return false;
    if (Call(port_, "GET", "/health/live").status == 204) return true;
  }
  return false;
}

// Asks for an orderly end and kills only after kEventBound. get() uses up the future, so a second
// Stop returns an empty pair and the destructor has nothing left to do.
std::pair<std::optional<base::proc::ExitStatus>, std::string> Server::Stop() {
  if (!exited_.valid()) return {};
  ::kill(pid_, SIGTERM);
  if (exited_.wait_for(kEventBound) != std::future_status::ready) ::kill(pid_, SIGKILL);
  auto [status, err] = exited_.get();
  std::optional<base::proc::ExitStatus> out;
  // When the wait itself failed the status stays empty, but the collected standard error is still
  // returned.
  if (status) out = *status;
  return {out, std::move(err)};
}

vtest::ProgramResult RunProgram(std::string_view name, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  return vtest::RunProgram(vtest::ProgramPath(name), args, env, {},
                           std::chrono::duration_cast<std::chrono::milliseconds>(kEventBound));
}

std::string Logged(const std::string& stderr_data) {
  std::string text;
  std::size_t at = 0;
  while (at < stderr_data.size()) {
    std::size_t end = stderr_data.find('\n', at);
    if (end == std::string::npos) end = stderr_data.size();
    std::string line = stderr_data.substr(at, end - at);
    // "YYYY/MM/DD HH:MM:SS " opens a log line; the further lines of a joined error have none.
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
      // The stamp is 20 characters, 10 of date, 8 of time and a space after each: "2026/01/02
      // 03:04:05 ready" becomes "ready". The length test also keeps the index checks within the
      // line.
      line = line.substr(20);
    }
    text += line + "\n";
    at = end + 1;
  }
  return text;
}

}  // namespace office
