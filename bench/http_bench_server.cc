// Serves one tiny JSON answer on 127.0.0.1:<port> until SIGINT or SIGTERM, for bench/http.sh.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/http/server.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string_view arg = argc > 1 ? argv[1] : "";
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), port);
  if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size()) {
    std::fprintf(stderr, "usage: http_bench_server <port>\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads start, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::http::ServerOptions opts;
  opts.network_threads = 2;
  opts.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  base::http::Server server(
      [](base::http::ResponseWriter& w, base::http::Request&) {
        w.header().Set("Content-Type", "application/json");
        w.Write("{\"data\":{\"ok\":true}}\n");
      },
      opts);
  auto addr = server.Listen("127.0.0.1:" + std::string(arg));
  if (!addr) {
    std::fprintf(stderr, "%s\n", addr.error().Message().c_str());
    return 1;
  }
  if (base::Error err = server.Start()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", addr->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown(std::chrono::seconds(5));
  return 0;
}
