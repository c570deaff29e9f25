/*
 * Wraps handlers in other handlers, and writers in a writer that counts. Each wrapper passes the
 * call inward and adds its own step before or after it.
 */
#include "base/http/middleware.h"

#include "base/http/mux.h"

namespace base::http {

Handler Chain(Handler handler, const std::vector<Middleware>& middlewares) {
  // Goes backwards because each step wraps the result so far: {A, B} around h gives B(h), then
  // A(B(h)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

Handler Chain(Handler handler, std::initializer_list<Middleware> middlewares) {
  return Chain(std::move(handler), std::vector<Middleware>(middlewares));
}

void StatusRecorder::WriteHeader(int status) { w_.WriteHeader(status); }

Error StatusRecorder::Write(std::string_view data) {
  Error err = w_.Write(data);
  // A write that failed adds nothing, even if part of it went out.
  if (!err) bytes_ += data.size();
  return err;
}

Error StatusRecorder::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  Error err = w_.WriteFile(fd, offset, length);
  if (!err) bytes_ += length;
  return err;
}

int StatusRecorder::status() const {
  int s = w_.status();
  return s == 0 ? 200 : s;
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& req) {
    const std::string& raw = req.raw_path.empty() ? req.path : req.raw_path;
    // Both forms must carry the prefix literally before either is cut: with prefix "/a b", a raw
    // path of "/a%20b/c" gets 404.
    if (!req.path.starts_with(prefix) || !raw.starts_with(prefix)) {
      WriteError(w, "404 page not found", 404);
      return;
    }
    req.path.erase(0, prefix.size());
    // An empty raw_path stays empty, so path goes on standing for it.
    if (!req.raw_path.empty()) req.raw_path.erase(0, prefix.size());
    h(w, req);
  };
}

}  // namespace base::http
