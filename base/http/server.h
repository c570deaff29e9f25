// Server serves HTTP/1.x (optionally over TLS) to a Handler, in the manner of Go's net/http.Server.
// Network threads do all socket work asynchronously: they read a request's head and its whole
// body (in memory, or past a limit in a temporary file) before the handler runs, and they send
// the response from what the handler has written, which waits for the client in memory up to a
// window and beyond it in a temporary file, while a file the handler answers with
// (ResponseWriter::WriteFile) goes out from the file itself. A handler never waits for its
// client, so a client that sends or reads slowly holds a connection but never a handler's thread.
// Handlers run on threads of their own, more of them started while every one waits, so that a
// handler which blocks never stops the network or the other handlers from being served; a handler
// that the options say never blocks runs at once on the network thread, inside the read that
// completed its request, and counts as no running handler.
// The Request and ResponseWriter a handler gets are valid until it returns and are meant for that
// one thread. Responses up to 64 KiB go out with Content-Length, longer ones stream (chunked for
// HTTP/1.1). The number of connections and the memory held by unfinished request heads, by
// bodies and by responses that wait are capped. Whenever it goes quiet after work the server
// hands the memory that work freed back to the system. The Server owns its threads;
// destroying it stops serving at once, waiting only for handlers that are running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  size_t max_body_bytes = 32 << 20;  // cap of a route without its own; beyond: 413 in plain text
  // A route's own body cap, above or below max_body_bytes, for a request with this method, Host
  // and path as sent (still escaped); 0 for none. It is asked once the head is in, before any of
  // the body is read. A body over a route's own cap still reaches the handler, but every read of
  // it fails with kBodyTooLarge, so that the route answers in its own words; the connection then
  // closes, since the rest of the body is never read. Called on the network threads.
  std::function<std::uint64_t(std::string_view method, std::string_view host,
                              std::string_view path)>
      body_limit;
  // Whether the handler that a request with this method, Host and path (still escaped) reaches
  // answers without ever waiting (no database, no file, no lock held long, a short answer): such
  // a handler runs on the network thread at once, its whole response buffered, so that it is
  // never queued behind handlers that wait. Asked once the head is in; called on the network
  // threads. A handler that does wait there stalls every connection of its thread.
  std::function<bool(std::string_view method, std::string_view host, std::string_view path)>
      never_blocks;
  int network_threads = 1;
  // Handler threads started as soon as requests find none idle, and kept once started; beyond
  // them, up to max_worker_threads, one is started only when queued requests have waited a few
  // milliseconds without any being taken (every handler waits for something), and it leaves
  // again after 30 s without work.
  int worker_threads = 16;
  int max_worker_threads = 1024;      // handlers running at once
  size_t max_queued_requests = 1024;  // beyond, with max_worker_threads running: 503 and close
  // Open connections; 0 takes the descriptor limit less a reserve for the rest of the process,
  // at most 10,000. Past the cap the oldest idle connection is closed, or the new one if none is.
  size_t max_connections = 0;
  size_t max_header_memory = 64 << 20;  // unfinished request heads together; beyond: 503
  size_t body_memory = 1 << 20;         // of one request body; the rest goes to a temporary file
  size_t max_body_memory = 128 << 20;   // request bodies in memory together; beyond: to files
  // Request bodies in temporary files together; a body that finds no room left answers 503, so
  // that clients cannot fill the disk with bodies no handler has looked at yet.
  std::uint64_t max_body_files = std::uint64_t{1} << 30;
  // Response bytes that wait for clients slower than their handlers: in memory, each response's
  // at most 256 KiB and all of them together max_response_memory; beyond, in temporary files,
  // together at most max_response_files. A response that finds no room left is cut and its
  // connection closed, so that clients which stop reading cannot make the server grow.
  size_t max_response_memory = 64 << 20;
  std::uint64_t max_response_files = std::uint64_t{2} << 30;
  std::string temp_dir;  // for spilled bodies and responses; "" is $TMPDIR, else /tmp
  // The kernel's send buffer of each connection. A fixed size bounds what a client that stops
  // reading makes the kernel hold for it (autotuning grows it to megabytes); 0 leaves it to the
  // kernel.
  int socket_send_buffer = 256 << 10;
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
  // True once no handler runs or waits to, false when some still do after timeout: after a
  // forced Shutdown their requests' contexts are cancelled, and a handler that ignores that
  // would keep the destructor waiting.
  bool WaitForHandlers(std::chrono::milliseconds timeout);
  // The bound port, 0 before Listen.
  int port() const;
  // The connection cap in force, known once Start has run.
  size_t max_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
