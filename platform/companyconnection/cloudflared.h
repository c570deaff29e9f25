// cloudflared, the outside program that holds the company tunnel open, run as a child process:
// a private working folder, the exact command and environment (the token only in TUNNEL_TOKEN),
// readiness by its PID file, one stop sequence (interrupt, then kill), and the last 1,024 bytes
// of its error stream with every occurrence of the token replaced by "[redacted]".
// The connector reaches it only through the small interfaces below; every type is safe for
// concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::companyconnection {

inline const base::Error errCloudflaredPathNotAbsolute =
    base::Sentinel("cloudflared path is not absolute");
inline const base::Error errCloudflaredPreflightUnavailable =
    base::Sentinel("cloudflared preflight is unavailable");
inline const base::Error errPIDFileMismatch = base::Sentinel("cloudflared pidfile mismatch");
inline const base::Error errExitedBeforeReadiness =
    base::Sentinel("cloudflared exited before readiness");
inline const base::Error errReadinessTimeout = base::Sentinel("cloudflared readiness timeout");
inline const base::Error errStartupCanceled = base::Sentinel("cloudflared startup canceled");
inline const base::Error errPIDFileUnavailable = base::Sentinel("cloudflared pidfile unavailable");

// Keeps the last 1,024 bytes written; String trims them and shows line feeds as " | ".
class stderrTail {
 public:
  void Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string data_;
};

class childProcess {
 public:
  virtual ~childProcess() = default;
  // Done once the process has ended.
  virtual base::Context Done() const = 0;
  virtual int PID() const = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  // "running" or "exited: …", then "; cloudflared said: " and the quoted tail; empty when the
  // child keeps no tail.
  virtual std::string detail() const { return ""; }
};
using processStarter = std::function<base::Result<std::shared_ptr<childProcess>>(
    const base::Context& ctx, const std::string& executable, const std::string& pid_file,
    const std::string& token)>;

class runningTunnel {
 public:
  virtual ~runningTunnel() = default;
  // Done once the process has ended and its working folder is gone.
  virtual base::Context Done() const = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  virtual std::string ExitDetail() const { return ""; }
};

class preparedTunnel {
 public:
  virtual ~preparedTunnel() = default;
  // The process lives until ctx ends or the tunnel is stopped.
  virtual base::Result<std::shared_ptr<runningTunnel>> Start(const base::Context& ctx,
                                                             const std::string& token) = 0;
  virtual void Discard() = 0;
};
using tunnelPreparer = std::function<base::Result<std::shared_ptr<preparedTunnel>>()>;

struct cloudflaredTimings {
  std::chrono::milliseconds readiness_timeout{20'000};
  std::chrono::milliseconds poll_interval{25};
  std::chrono::milliseconds child_stop_limit{5'000};  // interrupt to kill
  std::chrono::milliseconds tunnel_stop_limit{10'000};
};

// Empty path: "cloudflared" from PATH. Makes the private working folder (mode 0700).
base::Result<std::shared_ptr<preparedTunnel>> prepareCloudflared(std::string path,
                                                                 cloudflaredTimings timings = {});
// The same with another process starter (tests).
base::Result<std::shared_ptr<preparedTunnel>> prepareCloudflaredWith(std::string path,
                                                                     processStarter starter,
                                                                     cloudflaredTimings timings);
// The default processStarter, with the given interrupt-to-kill limit.
processStarter cloudflaredProcessStarter(std::chrono::milliseconds stop_limit);
// Stops a running tunnel within a fresh 15 seconds, whatever the caller's context.
base::Error stopTunnel(runningTunnel& tunnel);

}  // namespace platform::companyconnection
