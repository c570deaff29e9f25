// HttpsServer runs a base::http::Server over TLS on 127.0.0.1 with a certificate from a TestCA,
// for client tests and for local fakes of outside HTTPS services. It serves from creation until
// it is destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "tests/tls/test_ca.h"

namespace vtest {

class HttpsServer {
 public:
  // Issues a certificate for names from ca and serves handler on a free port of 127.0.0.1. The
  // TLS files in options are replaced by the issued ones.
  static base::Result<std::unique_ptr<HttpsServer>> Start(
      base::http::Handler handler, TestCA& ca,
      std::vector<std::string> names = {"localhost", "127.0.0.1"},
      base::http::ServerOptions options = {});

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();  // shuts down, closing what is still open after a short grace

  int port() const { return port_; }
  // "https://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;
  const IssuedCert& cert() const { return cert_; }

 private:
  HttpsServer() = default;

  std::unique_ptr<base::http::Server> server_;
  IssuedCert cert_;
  int port_ = 0;
};

}  // namespace vtest
