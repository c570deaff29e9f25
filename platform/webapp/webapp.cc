#include "platform/webapp/webapp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fsutil/safe_path.h"
#include "base/http/file_server.h"
#include "base/http/mux.h"
#include "base/http/url.h"

namespace platform::webapp {
namespace {

// A start page is a few kilobytes; the cap only keeps a wrong file from being read whole.
constexpr size_t kMaxIndexBytes = 16 << 20;

base::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read index.html: ") + std::strerror(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxIndexBytes) {
      return base::Fail("read index.html: file too large");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::string> ReadIndex(const std::string& dir) {
  auto fd = base::fsutil::OpenBeneath(dir, "index.html", O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "open index.html"));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(std::string("stat index.html: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("index.html is not a regular file");
  return ReadAll(fd->get());
}

bool HasExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

// The folders themselves count as under them, so that GET /assets/ is a 404 and not the start page.
bool IsServerOnly(std::string_view name) {
  return name == "api" || name == "assets" || name.starts_with("api/") ||
         name.starts_with("assets/") || name.starts_with("health");
}

}  // namespace

base::Result<WebApp> WebApp::New(std::string web_dir) {
  auto index = ReadIndex(web_dir);
  if (!index) return base::Fail(base::Wrap(index.error(), "read web index"));
  base::http::Handler files = base::http::FileServer(web_dir);
  return WebApp(std::move(web_dir), std::move(*index), std::move(files));
}

bool WebApp::IsRegularFile(const std::string& name) const {
  auto fd = base::fsutil::OpenBeneath(dir_, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  struct stat st;
  return ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
}

void WebApp::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  const std::string cleaned = base::http::CleanPath(req.path);
  const std::string name = cleaned.starts_with('/') ? cleaned.substr(1) : cleaned;
  if (!name.empty() && name != "." && IsRegularFile(name)) {
    // As Go's file server: a request for the index file itself goes to its folder, relative so
    // that it stays right under any mount prefix.
    if (req.path.ends_with("/index.html")) {
      w.header().Set("Location", req.raw_query.empty() ? "./" : "./?" + req.raw_query);
      w.WriteHeader(301);
      return;
    }
    // The file server refuses ".." outright; the name is already cleaned and known to exist.
    base::http::Request file_req = req;
    file_req.path = "/" + name + (req.path.size() > 1 && req.path.ends_with('/') ? "/" : "");
    files_(w, file_req);
    return;
  }
  if (IsServerOnly(name) || HasExtension(name)) {
    base::http::WriteError(w, "404 page not found", 404);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(index_.size()));
  w.WriteHeader(200);
  if (req.method == "GET") (void)w.Write(index_);
}

base::http::Handler WebApp::AsHandler() const {
  return [app = *this](base::http::ResponseWriter& w, base::http::Request& req) {
    app.ServeHTTP(w, req);
  };
}

base::Result<std::optional<WebApp>> LoadFromEnvironment() {
  const char* dir = std::getenv(kWebDirVariable);
  if (dir == nullptr || *dir == '\0') return std::optional<WebApp>();
  auto app = WebApp::New(dir);
  if (!app) return base::Fail(base::Wrap(app.error(), "load web application"));
  return std::optional<WebApp>(std::move(*app));
}

}  // namespace platform::webapp
