/*
 * Serves HTTP on the loopback address and passes requests through one gate that outlives any
 * single request. startPublicOriginWithRouter makes the gate, binds the listener, wraps both in an
 * httpOrigin and only then starts serving. Configure and MarkReady write the gate's state while
 * requests read it, so that state sits behind a reader-writer lock. Each request works on a copy,
 * which goes to the router or, when there is none, decides the health answer. Shutdown ends the
 * server and then raises the context that Done hands out.
 */
#include "platform/companyconnection/public_origin.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/http/request.h"
#include "base/http/server.h"
#include "platform/product/product.h"

namespace platform::companyconnection {
namespace {

inline const base::Error errOnlyTCP4 = base::Sentinel("public origin listens on tcp4 only");

class originGate {
 public:
  explicit originGate(std::shared_ptr<PublicOriginRouter> router) : router_(std::move(router)) {}

  void Configure(std::string_view hostname) {
    std::unique_lock lock(mu_);
    hostname_ = hostname;
  }
  void MarkReady() {
    std::unique_lock lock(mu_);
    ready_ = true;
  }

  // The three headers are set before any status is written, so the router's answers start with
  // them as well as the gate's own 404, 503 and 204.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) {
    base::http::Header& h = w.header();
    h.Set("Cache-Control", "no-store");
    h.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
    // Host name and readiness are copied under one shared lock, so a request sees a matching pair.
    // The lock is released before the router runs; otherwise a slow request would hold up
    // Configure and MarkReady.
    PublicOriginState state;
    {
      std::shared_lock lock(mu_);
      state = PublicOriginState{.hostname = hostname_, .ready = ready_};
    }
    if (router_) {
      router_->ServePublicHTTP(w, req, state);
      return;
    }
    // Without a router only cloudflared's health probe is answered, and only for the company
    // host exactly: a Host with a port is not the name the tunnel forwards.
    const bool health = req.method == "GET" && req.path == "/health" && req.raw_query.empty() &&
                        req.target == "/health" &&
                        (state.hostname.empty() || req.host == state.hostname);
    // While the host name is still empty any Host passes, so an early probe gets 503 rather than
    // 404. After Configure a wrong Host gets 404 whether or not the origin is ready.
    if (!health) {
      w.WriteHeader(404);
      return;
    }
    w.WriteHeader(state.ready ? 204 : 503);
  }

 private:
  std::shared_mutex mu_;
  std::string hostname_;
  bool ready_ = false;
  const std::shared_ptr<PublicOriginRouter> router_;
};

class httpOrigin final : public runningOrigin {
 public:
  httpOrigin(std::shared_ptr<originGate> gate, std::unique_ptr<base::http::Server> server)
      : gate_(std::move(gate)), server_(std::move(server)) {
    auto [done, raise] = base::WithCancel(base::Context::Background());
    done_ = done;
    raise_done_ = raise;
  }
  ~httpOrigin() override { raise_done_(); }

  void Configure(std::string_view hostname) override { gate_->Configure(hostname); }
  void MarkReady() override { gate_->MarkReady(); }
  base::Context Done() const override { return done_; }

  base::Error Shutdown(const base::Context& ctx) override {
    // Held during the whole server shutdown: a second caller waits here, then gets the first
    // call's stored result without stopping the server again.
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return shutdown_err_;
    shut_down_ = true;
    // The 15 seconds apply only when ctx has no deadline. With 3 s left on ctx the limit becomes
    // 3,000 ms; fractions of a millisecond are cut off.
    auto limit = std::chrono::milliseconds(15'000);
    if (auto left = ctx.Remaining()) {
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    }
    base::Error err = server_->Shutdown(limit);
    // The context's error replaces the server's only when the shutdown failed and ctx has ended; a
    // shutdown that succeeded stays a success.
    if (err && ctx.Done()) err = ctx.Err();
    raise_done_();
    shutdown_err_ = err;
    return err;
  }

  base::Error Start() { return server_->Start(); }

 private:
  std::shared_ptr<originGate> gate_;
  std::unique_ptr<base::http::Server> server_;
  base::Context done_ = base::Context::Background();
  base::CancelFunc raise_done_;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
  base::Error shutdown_err_;
};

}  // namespace

base::Result<std::string> listenTCP(base::http::Server& server, std::string_view network,
                                    std::string_view address) {
  // Only IPv4 literals reach the server's listen, so an IPv6 loopback peer is never served.
  if (network != "tcp4") return base::Fail(errOnlyTCP4);
  return server.Listen(address);
}

base::http::ServerOptions publicServerOptions() {
  base::http::ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(5);
  o.body_read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_header_bytes = 16384;
  // Everything company members send arrives here through the tunnel, as many connections as the
  // loopback listener sees: the same two network threads keep one busy connection's reads and
  // writes from delaying the others'.
  o.network_threads = 2;
  return o;
}

base::Result<std::shared_ptr<runningOrigin>> startPublicOriginWithRouter(
    listenFunc listen, std::shared_ptr<PublicOriginRouter> router) {
  const std::string address =
      "127.0.0.1:" + std::to_string(platform::product::Current().PublicOriginPort);
  auto gate = std::make_shared<originGate>(std::move(router));
  // The handler captures the shared_ptr by value, so the gate lives as long as the server can
  // still call it.
  auto server = std::make_unique<base::http::Server>(
      [gate](base::http::ResponseWriter& w, base::http::Request& req) { gate->ServeHTTP(w, req); },
      publicServerOptions());
  // Binding comes before the origin exists, so a port already in use is reported to the caller
  // with the listener's own error and nothing has been served.
  if (base::Result<std::string> bound = listen(*server, "tcp4", address); !bound) {
    return base::Fail(bound.error());
  }
  auto origin = std::make_shared<httpOrigin>(gate, std::move(server));
  if (base::Error err = origin->Start()) return base::Fail(err);
  return std::shared_ptr<runningOrigin>(std::move(origin));
}

// Each call of the returned starter builds a new gate and server, unconfigured and not ready,
// while the router is shared by them all.
originStarter newPublicOriginStarter(std::shared_ptr<PublicOriginRouter> router) {
  return [router = std::move(router)] { return startPublicOriginWithRouter(listenTCP, router); };
}

}  // namespace platform::companyconnection
