// Server serves HTTP/1.x (optionally over TLS) to a Handler, in the manner of Go's net/http.Server.
// Network threads do all socket work asynchronously; handlers run on a bounded worker pool and
// pull request bodies on demand. The Request and ResponseWriter a handler gets are valid until it
// returns and are meant for that one thread. Responses up to 64 KiB go out with Content-Length,
// longer ones stream (chunked for HTTP/1.1). The Server owns its threads; destroying it stops
// serving at once, waiting only for handlers that are running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"

namespace base::http {

// Shutdown had to close connections whose requests had not finished by the deadline.
inline const Error kShutdownForced = Sentinel("http: shutdown deadline passed, connections closed");

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{120'000};      // keep-alive idle
  std::chrono::milliseconds body_read_timeout{60'000};  // between body bytes
  std::chrono::milliseconds write_timeout{60'000};
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 32 << 20;  // global cap; handlers lower it with ReadBody(max)
  int network_threads = 1;
  int worker_threads = 16;                  // bounded pool that runs handlers
  size_t max_queued_requests = 1024;        // beyond: 503 and close
  std::string tls_cert_file, tls_key_file;  // both set: serve HTTPS (PEM files)
  // Optional, one line per problem; called from any of the server's threads.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops at once if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (IPv4 or [IPv6]; port 0 picks a free one) and returns the bound address,
  // e.g. "127.0.0.1:41234". Loads the TLS certificate when the options name one.
  Result<std::string> Listen(std::string_view addr);
  // Serves on background threads; Listen must have succeeded.
  Error Start();
  // Stops accepting, lets requests in flight finish and closes idle connections; after the
  // deadline closes the rest and returns kShutdownForced.
  Error Shutdown(std::chrono::milliseconds deadline);
  // The bound port, 0 before Listen.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
