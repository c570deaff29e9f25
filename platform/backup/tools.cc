// The database tools (pg_dump, pg_restore) as children: the password travels only in their
// PGPASSWORD entry, never on a command line or in a message.
#include "platform/backup/tools.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/encoding/hex.h"
#include "base/fsutil/path.h"
#include "base/proc/environment.h"
#include "platform/backup/backup.h"
#include "platform/backup/private_files.h"

extern char** environ;

namespace platform::backup {
namespace {

// Returned for each way the URL can be refused, so the error never carries the URL text, which may
// hold a password.
const base::Error kNotPostgresURL = base::Sentinel("DATABASE_URL must be a PostgreSQL URL");

// Undoes %XX escapes: in "p%40ss" the digits 4 and 0 give 4 * 16 + 0 = 64, an "@", so the result
// is "p@ss". Bytes without a "%" pass unchanged, a "+" included. A cut-off or non-hex escape
// yields nullopt, which the caller must tell apart from an empty text.
std::optional<std::string> PercentDecodeText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" at the end is refused rather than read past its
    // end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = base::encoding::HexDigitValue(static_cast<unsigned char>(s[i + 1]));
    const int lo = base::encoding::HexDigitValue(static_cast<unsigned char>(s[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step skips the "%".
    i += 2;
  }
  return out;
}

// Userinfo as Go's url.User writes it back.
std::string EscapeUser(std::string_view user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : user) {
    // An "@", ":" or "/" in the name falls outside this set and is escaped. Left bare, it would
    // move the point where the rebuilt URL splits: "a@b" becomes "a%40b".
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> DatabaseToolURL(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return base::Fail(kNotPostgresURL);
  std::string scheme(url.substr(0, scheme_end));
  // Only this copy is lowered for the comparison; the result keeps the scheme as it was written.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "postgres" && scheme != "postgresql") return base::Fail(kNotPostgresURL);
  const std::size_t authority = scheme_end + 3;
  // The authority ends at the first of these, so an "@" in the path or the query is not taken for
  // the end of the userinfo.
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view auth = url.substr(authority, authority_end - authority);
  // The last "@" counts, so an unescaped one inside the password still belongs to the password and
  // not to the host.
  const std::size_t at = auth.rfind('@');
  // Without userinfo the URL goes back as given, with an empty password.
  if (at == std::string_view::npos) {
    return std::pair<std::string, std::string>(std::string(url), std::string());
  }
  const std::string_view info = auth.substr(0, at);
  const std::size_t colon = info.find(':');
  // With no colon the count is npos, which takes the whole userinfo as the user.
  auto user = PercentDecodeText(info.substr(0, colon));
  auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                  : PercentDecodeText(info.substr(colon + 1));
  if (!user || !password) return base::Fail(kNotPostgresURL);
  std::string out(url.substr(0, authority));
  if (!user->empty()) out += EscapeUser(*user) + "@";
  out += url.substr(authority + at + 1);
  return std::pair<std::string, std::string>(std::move(out), std::move(*password));
}

// Inherited PGPASSWORD entries are dropped before the new one is added, so exactly one remains.
// With an empty password the entry is still written, and the operator's own value does not reach
// the tool.
std::vector<std::string> EnvironmentWithPassword(const std::vector<std::string>& environment,
                                                 std::string_view password) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    if (!entry.starts_with("PGPASSWORD=")) out.push_back(entry);
  }
  out.push_back("PGPASSWORD=" + std::string(password));
  return out;
}

base::pg::PoolOptions SessionPoolOptions() {
  base::pg::PoolOptions options;
  options.max_conns = 1;
  options.client_connection_check_interval = kVanishedClientCheck;
  options.application_name = "varnestra-backup";
  return options;
}

// Copies the entries, so that the caller can change or wipe its list without touching this
// process's environment.
std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The result is absolute in either case. A name with a "/" is not tested for existence here, so
// success does not mean that the program can be started.
base::Result<std::string> LookPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return base::fsutil::AbsolutePath(program);
  const std::string path = base::proc::Getenv("PATH");
  std::size_t start = 0;
  // The bound includes path.size() so that an empty last entry is tried too: for "/bin:" the
  // second round starts at 5, the length, and finds an empty directory. An empty PATH gets one
  // round in the same way.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // By Unix convention an empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = base::fsutil::JoinPath({dir, program});
    if (::access(candidate.c_str(), X_OK) == 0) return base::fsutil::AbsolutePath(candidate);
    start = end + 1;
  }
  return base::Fail("executable file not found in $PATH: " + std::string(program));
}

base::Result<base::proc::Child> StartDatabaseTool(std::string_view program,
                                                  std::vector<std::string> args,
                                                  std::string_view password, int stdin_fd,
                                                  int stdout_fd) {
  auto resolved = LookPath(program);
  if (!resolved) return base::Fail(resolved.error());
  base::proc::SpawnOptions spawn;
  spawn.path = *resolved;
  spawn.args = std::move(args);
  spawn.env = EnvironmentWithPassword(ProcessEnvironment(), password);
  // Killed with this program, the tool leaves its session behind on the server, which would
  // finish the statement under way (an index build, a wait for a lock) for nobody. The setting
  // goes after the operator's own PGOPTIONS; a URL with an options parameter of its own replaces
  // them all, as libpq prefers the URL.
  const std::string check =
      "-c client_connection_check_interval=" + std::to_string(kVanishedClientCheck.count());
  auto given = std::find_if(spawn.env.begin(), spawn.env.end(),
                            [](const std::string& e) { return e.starts_with("PGOPTIONS="); });
  // The prefix is 10 characters long, so a longer entry already has options and needs a space
  // before the new one. "PGOPTIONS=-c a=1" becomes "PGOPTIONS=-c a=1 -c
  // client_connection_check_interval=1000"; the server reads the bare number as milliseconds.
  if (given == spawn.env.end()) {
    spawn.env.push_back("PGOPTIONS=" + check);
  } else {
    *given += (given->size() > std::string_view("PGOPTIONS=").size() ? " " : "") + check;
  }
  spawn.stdin_fd = stdin_fd;
  spawn.stdout_mode = stdout_fd >= 0 ? base::proc::Stream::kDescriptor : base::proc::Stream::kNull;
  spawn.stdout_fd = stdout_fd;
  spawn.stderr_mode = base::proc::Stream::kInherit;
  // A backup program killed outright must not leave a dump writing into its abandoned folder, or
  // a restore filling a target that nobody will verify.
  spawn.parent_death_signal = SIGKILL;
  auto child = base::proc::Spawn(spawn);
  // The password entry is wiped before the result is looked at, so this happens after a failed
  // start too.
  for (std::string& entry : spawn.env) {
    if (entry.starts_with("PGPASSWORD=")) Wipe(entry);
  }
  if (!child) return base::Fail(child.error());
  return std::move(*child);
}

base::Error WaitDatabaseTool(const base::Context& ctx, base::proc::Child& child) {
  auto status = child.Wait(ctx);
  if (!status) {
    // Cancelled: the tool must not outlive the run that started it.
    (void)child.Kill(SIGKILL);
    (void)child.Wait(base::Context::Background());
    return status.error();
  }
  // The signal is tested first: a killed process has no exit code of its own, and a zero there
  // would pass for success.
  if (status->signal != 0) return base::Error("signal: " + std::to_string(status->signal));
  if (status->exit_code != 0)
    return base::Error("exit status " + std::to_string(status->exit_code));
  return {};
}

// Starts and waits on the calling thread, as the parent death signal requires.
base::Error RunDatabaseTool(const base::Context& ctx, std::string_view program,
                            std::vector<std::string> args, std::string_view password, int stdin_fd,
                            int stdout_fd) {
  auto child = StartDatabaseTool(program, std::move(args), password, stdin_fd, stdout_fd);
  if (!child) return child.error();
  return WaitDatabaseTool(ctx, *child);
}

}  // namespace platform::backup
