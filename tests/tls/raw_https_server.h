// RawHttpsServer answers every request it gets on 127.0.0.1 over TLS with the same bytes, written
// exactly as given and followed by the end of the connection: the answers no well-behaved server
// sends (a body shorter than its Content-Length, a header cut off), for the clients that must
// judge them. One connection at a time, from creation until it is destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "tests/tls/test_ca.h"

namespace vtest {

class RawHttpsServer {
 public:
  // Issues a certificate for names from ca and listens on a free port of 127.0.0.1.
  static base::Result<std::unique_ptr<RawHttpsServer>> Start(std::string answer, TestCA& ca,
                                                             std::vector<std::string> names = {
                                                                 "localhost", "127.0.0.1"});

  RawHttpsServer(const RawHttpsServer&) = delete;
  RawHttpsServer& operator=(const RawHttpsServer&) = delete;
  ~RawHttpsServer();

  int port() const { return port_; }

 private:
  RawHttpsServer() = default;
  void Serve();

  std::string answer_;
  IssuedCert cert_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

}  // namespace vtest
