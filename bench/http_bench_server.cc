// Serves one tiny JSON answer on 127.0.0.1:<port> until SIGINT or SIGTERM, for bench/http.sh.
// The second argument sets the network threads, so that the load run can give them exactly the
// cores it gives nginx's workers.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/http/server.h"

namespace {

std::optional<int> ParsePositive(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view port = argc > 1 ? argv[1] : "";
  std::optional<int> threads = argc > 2 ? ParsePositive(argv[2]) : 2;
  if (argc < 2 || argc > 3 || !ParsePositive(port) || !threads) {
    std::fprintf(stderr, "usage: http_bench_server <port> [network_threads]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads start, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::http::ServerOptions opts;
  opts.network_threads = *threads;
  // Its one handler never waits; the layer's path for such handlers is the one measured.
  opts.never_blocks = [](std::string_view, std::string_view, std::string_view) { return true; };
  opts.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  base::http::Server server(
      [](base::http::ResponseWriter& w, base::http::Request&) {
        w.header().Set("Content-Type", "application/json");
        w.Write("{\"data\":{\"ok\":true}}\n");
      },
      opts);
  auto addr = server.Listen("127.0.0.1:" + std::string(port));
  if (!addr) {
    std::fprintf(stderr, "%s\n", addr.error().Message().c_str());
    return 1;
  }
  if (base::Error err = server.Start()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on %s with %d network threads\n", addr->c_str(), *threads);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown(std::chrono::seconds(5));
  return 0;
}
