// TestCA is a throwaway certificate authority for tests that speak TLS: a fresh EC P-256 root
// made in memory, and server certificates it issues for DNS names and IP addresses, all written
// as PEM files into a temporary folder that the object removes when it goes away.
#pragma once

#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace vtest {

// The files of one issued server certificate, inside the TestCA's folder.
struct IssuedCert {
  std::string cert_file;  // PEM chain: the leaf, then the root
  std::string key_file;   // PEM private key, mode 0600
};

class TestCA {
 public:
  // Makes the root key and self-signed certificate and writes ca.pem.
  static base::Result<TestCA> Create();

  TestCA(TestCA&& other) noexcept;
  TestCA& operator=(TestCA&& other) noexcept;
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  ~TestCA();  // removes the folder and every file in it

  // Issues a server certificate whose subject alternative names are names: each an IPv4 or IPv6
  // address (an IP entry) or else a DNS name. Writes <leaf>.pem and <leaf>-key.pem; an empty
  // leaf picks "server-<n>".
  base::Result<IssuedCert> IssueServer(const std::vector<std::string>& names,
                                       const std::string& leaf = "");

  const std::string& dir() const { return dir_; }
  // The root certificate (PEM), to hand to clients as their only trusted CA.
  const std::string& ca_file() const { return ca_file_; }

 private:
  TestCA() = default;

  std::string dir_;
  std::string ca_file_;
  std::string ca_cert_pem_;
  std::string ca_key_pem_;  // kept as PEM so the object stays free of OpenSSL types
  int issued_ = 0;
};

}  // namespace vtest
