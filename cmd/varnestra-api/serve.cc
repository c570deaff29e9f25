#include "cmd/varnestra-api/serve.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/log/logger.h"
#include "base/proc/rlimit.h"
#include "cmd/varnestra-api/routes.h"
#include "internal/attachments/attachments.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/b2b/gateway/b2bgateway.h"
#include "platform/companyconnection/connector.h"
#include "platform/softwareupdate/softwareupdate.h"

namespace {

constexpr std::chrono::seconds kReadHeaderTimeout{5};
// Two, so that a connection whose bytes keep one network thread busy leaves the other to answer.
constexpr int kNetworkThreads = 2;

const base::Error kServerStopped = base::Sentinel("HTTP server stopped unexpectedly");

// Every connection costs a descriptor; the connection cap is taken from the limit, so it is
// raised first. A failure leaves the lower limit, and the cap follows it.
void RaiseDescriptorLimit() {
  base::Result<base::proc::FileLimit> limit = base::proc::RaiseFileLimit();
  if (!limit) base::log::Info("raise open-file limit: {}", limit.error().Message());
}

// A run stopped while an upload was being written leaves its temporary file, which nothing else
// removes and which would stop every later backup. Done once the port is this run's, so that a
// second server started on the same installation by mistake stops before it can take a running
// one's files. A failure costs only the backups, which name the file; the run goes on.
void RemoveUploadLeftovers(const std::string& attachment_dir) {
  base::Result<std::size_t> removed = attachments::RemoveTemporaryFiles(attachment_dir);
  if (!removed) {
    base::log::Info("remove temporary upload files: {}", removed.error().Message());
  } else if (*removed > 0) {
    base::log::Info("removed {} temporary upload files left by an earlier run", *removed);
  }
}

}  // namespace

// The read-header time-out and the network threads differ from the server's defaults; the routes'
// own body caps, and which of them never block, come from the route table; its problems go to the
// process log, which is the service log under systemd.
base::http::ServerOptions LoopbackServerOptions(
    std::shared_ptr<const base::http::ServeMux> routes) {
  base::http::ServerOptions options;
  options.read_header_timeout = kReadHeaderTimeout;
  options.network_threads = kNetworkThreads;
  options.body_limit = [routes = std::move(routes)](std::string_view method, std::string_view host,
                                                    std::string_view path) {
    return routes->BodyLimit(method, host, path);
  };
  options.never_blocks = [](std::string_view method, std::string_view, std::string_view path) {
    return NeverBlocks(method, path);
  };
  options.error_log = [](std::string_view line) { base::log::Info("{}", line); };
  return options;
}

base::Error serveHTTP(base::http::Server& server, const base::Context& closed) {
  if (base::Error err = server.Start()) return err;
  closed.Wait();
  return {};
}

base::Error Serve(Resources& res, const Configuration& config, const Handlers& handlers,
                  base::http::Handler pipeline,
                  std::shared_ptr<const base::http::ServeMux> routes) {
  const base::Context ctx = res.ctx;
  if (!res.offline) {
    res.tasks.Go([worker = handlers.trigger_worker, ctx] { worker->RunScheduler(ctx); });
  }

  auto addr = configuredVarnestraServerAddress(config.http_addr);
  if (!addr) return addr.error();
  RaiseDescriptorLimit();
  res.server = std::make_unique<base::http::Server>(std::move(pipeline),
                                                    LoopbackServerOptions(std::move(routes)));
  auto bound = res.server->Listen(*addr);
  if (!bound) return base::Wrap(bound.error(), "listen on " + *addr);
  RemoveUploadLeftovers(config.attachment_dir);

  auto [closed, close_server] = base::WithCancel(base::Context::Background());
  res.close_server = close_server;
  res.tasks.Go([&res, server = res.server.get(), closed = closed, listen_addr = *addr] {
    base::log::Info("varnestra API listening on {}", listen_addr);
    res.server_errors.Put(serveHTTP(*server, closed));
  });
  res.wake_on_stop = ctx.AfterDone([&res] { res.server_errors.Wake(); });

  if (!res.offline) {
    res.tasks.Go([software_update = handlers.software_update, ctx] {
      software_update->RunScheduler(ctx, [](const base::Error& err) {
        base::log::Info("software update scheduler failed: {}", err.Message());
      });
    });
    res.connector->Restore(ctx);
    res.tasks.Go([b2b = handlers.b2b, ctx] { b2b->Run(ctx); });
  }
  return {};
}

base::Error WaitForEnd(Resources& res) {
  std::optional<base::Error> served = res.server_errors.Wait(res.ctx);
  if (!served) return {};
  return served->ok() ? kServerStopped : *served;
}
