// A service for the host's tests: argv[1] picks how the hosted application behaves. When fd 3
// is open, the application writes "serving\n" to it once it serves, so a test knows when a
// signal will reach the host rather than end the process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log/logger.h"
#include "platform/product/identity_testing.h"
#include "platform/servicehost/servicehost.h"

namespace {

void TellServing() {
  if (::fcntl(3, F_GETFD) >= 0) (void)!::write(3, "serving\n", 8);
}

}  // namespace

int main(int argc, char** argv) {
  platform::product::ConfigureTestIdentity();
  const std::string verb = argc > 1 ? argv[1] : "";
  return platform::servicehost::Main(
      [&verb](const base::Context& ctx, std::function<void()> ready) -> base::Error {
        base::log::Info("test application: {}", verb);
        // Programs the application starts inherit this environment.
        base::log::Info("notify socket inherited: {}",
                        std::getenv("NOTIFY_SOCKET") != nullptr ? "yes" : "no");
        if (verb == "serve") {
          ready();
          TellServing();
          ctx.Wait();
          return {};
        }
        if (verb == "fail-start") {
          return base::Wrap(base::Error("dial tcp 127.0.0.1:15432: connection refused"),
                            "connect to database");
        }
        if (verb == "fail-after-ready") {
          ready();
          return base::Error("HTTP server stopped unexpectedly");
        }
        return base::Error("unknown verb");
      });
}
