// Composing handlers: Chain wraps a handler in middlewares, StatusRecorder lets a middleware see
// what the handler answered (for access logs and metrics), StripPrefix mounts a handler under a
// path prefix as Go's http.StripPrefix.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/response.h"

namespace base::http {

// handler wrapped so that the first middleware listed is the outermost (runs first).
Handler Chain(Handler handler, std::initializer_list<Middleware> middlewares);
Handler Chain(Handler handler, const std::vector<Middleware>& middlewares);

// Forwards to another writer and remembers the status and how many body bytes went through.
// The wrapped writer must outlive it.
// Used on the handler's thread only, like the writer it wraps.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}

  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  void Abandon() override { w_.Abandon(); }
  bool wrote_header() const override { return w_.wrote_header(); }
  // The status sent, 200 when the handler wrote nothing (the server's default), never 0.
  int status() const override;

  std::uint64_t bytes_written() const { return bytes_; }

 private:
  ResponseWriter& w_;
  std::uint64_t bytes_ = 0;
};

// Serves requests whose path starts with prefix by removing it from path and raw_path before
// calling h; others get 404.
Handler StripPrefix(std::string prefix, Handler h);

}  // namespace base::http
