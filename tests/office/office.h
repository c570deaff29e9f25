// What the office's program tests share: an installation's folders, varnestra-api and the
// command-line programs as child processes, and the local administrator's requests over the
// loopback listener with their JSON answers. Not safe for concurrent use: one test drives it.
#pragma once

#include <chrono>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/header.h"
#include "base/json/value.h"
#include "base/proc/child.h"
#include "tests/process/process.h"

namespace office {

// Generous for a sanitizer build on two busy cores; every wait ends at its event long before.
inline constexpr auto kEventBound = std::chrono::seconds(120);

// One installation's folder: program data, and the attachment directory data/attachments in it
// (not made here: the server makes it, a restore wants it absent). Removed at the end.
class Installation {
 public:
  Installation();
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& root() const { return root_; }
  std::string attachments() const { return root_ + "/data/attachments"; }
  // The environment every program of this installation runs with, on database_url; the server
  // listens on port. PATH and the sanitizers' settings pass through.
  std::map<std::string, std::string> Environment(const std::string& database_url, int port) const;

 private:
  std::string root_;
};

// A free loopback port, at the moment of asking.
int FreePort();

// One answer of the server; json is null when the body is not JSON.
struct Answer {
  int status = 0;
  std::string body;
  base::http::Header header;
  base::json::Value json;

  // The member at a path of keys and array indexes ("data", "items", "0", "id"); null when
  // absent.
  const base::json::Value& At(std::initializer_list<std::string_view> path) const;
  std::string Text(std::initializer_list<std::string_view> path) const;
  std::string Describe() const { return std::to_string(status) + " " + body.substr(0, 2000); }
};

// Sends one request to 127.0.0.1:port; a failed exchange is status 0 with the error as body.
Answer Call(int port, const std::string& method, const std::string& path,
            base::http::Header header = {}, std::string body = {},
            std::string_view content_type = "application/json");

// The local administrator's signed-in session: the cookies and the CSRF token of every request.
class Admin {
 public:
  // The first setup (which installs the demonstration data) and the terms acceptance.
  static std::optional<Admin> SetUp(int port, std::string_view password);
  // A sign-in of the administrator of an installation set up earlier, and the terms when asked.
  static std::optional<Admin> SignIn(int port, std::string_view password);

  Answer Get(const std::string& path) const;
  // With a fresh Idempotency-Key, as the web application sends its changes.
  Answer Send(const std::string& method, const std::string& path, std::string body = {},
              std::string_view content_type = "application/json") const;
  int port() const { return port_; }

 private:
  Admin(int port, base::http::Header header) : port_(port), header_(std::move(header)) {}
  static std::optional<Admin> FromAnswer(int port, const Answer& signed_in);
  int port_;
  base::http::Header header_;
};

// varnestra-api as a child process; its standard error is collected until it ends. Killed and
// reaped when destroyed early.
class Server {
 public:
  static std::unique_ptr<Server> Start(const std::map<std::string, std::string>& env, int port);
  ~Server();

  // Until /health/live answers; false when the child ends first or the bound passes.
  bool WaitListening();
  // SIGTERM, then the exit status and the whole standard error.
  std::pair<std::optional<base::proc::ExitStatus>, std::string> Stop();
  int port() const { return port_; }

 private:
  Server() = default;
  int port_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<base::proc::Child> child_;
  std::future<std::pair<base::Result<base::proc::ExitStatus>, std::string>> exited_;
};

// One of our programs run to its end with env.
vtest::ProgramResult RunProgram(std::string_view name, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env);

// The log lines of a program's standard error without their date and time, one per line.
std::string Logged(const std::string& stderr_data);

}  // namespace office
