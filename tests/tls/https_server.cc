/*
 * Puts a base::http::Server behind TLS with a certificate issued for the occasion. Start issues
 * the certificate, points the server options at its files, then listens before it starts serving;
 * an error at any step comes back wrapped, and the half-built object is destroyed on the way out.
 */
#include "tests/tls/https_server.h"

#include <chrono>
#include <utility>

namespace vtest {
namespace {

// Long enough for a handler a test has just released to finish writing its answer.
constexpr std::chrono::milliseconds kShutdownGrace{5'000};

}  // namespace

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(base::http::Handler handler,
                                                              TestCA& ca,
                                                              std::vector<std::string> names,
                                                              base::http::ServerOptions options) {
  auto cert = ca.IssueServer(names);
  if (!cert) return base::Fail(base::Wrap(cert.error(), "https server"));
  options.tls_cert_file = cert->cert_file;
  options.tls_key_file = cert->key_file;

  std::unique_ptr<HttpsServer> s(new HttpsServer());
  // The paths were copied into options above, so the certificate can be moved out now.
  s->cert_ = std::move(*cert);
  s->server_ = std::make_unique<base::http::Server>(std::move(handler), std::move(options));
  // Port 0 lets the system choose a free port, which is read back below.
  auto addr = s->server_->Listen("127.0.0.1:0");
  if (!addr) return base::Fail(base::Wrap(addr.error(), "https server"));
  if (base::Error err = s->server_->Start()) return base::Fail(base::Wrap(err, "https server"));
  s->port_ = s->server_->port();
  return s;
}

HttpsServer::~HttpsServer() {
  if (server_) (void)server_->Shutdown(kShutdownGrace);
}

std::string HttpsServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace vtest
