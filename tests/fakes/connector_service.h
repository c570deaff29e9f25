// FakeConnectorService stands in for the maker's connector service in tests: an HTTPS server on
// 127.0.0.1 with a certificate for the production host name from a TestCA, reached through
// Transport() under that name, so the clients keep their real origin checks.
//
// The test programs one answer per "METHOD /path" (a path the test did not program answers 404
// with no body) and reads back every request as received. Close() stops the server, so the next
// call fails in its transport.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/client.h"
#include "tests/tls/https_server.h"
#include "tests/tls/test_ca.h"

namespace vtest {

class FakeConnectorService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Call {
    std::string method, path, authorization, content_type, body;
  };

  static base::Result<std::unique_ptr<FakeConnectorService>> Start(
      TestCA& ca, std::string host = "connector.velmaris.com");
  ~FakeConnectorService();

  // route is "METHOD /path"; the answer replaces any earlier one.
  void Program(const std::string& route, Answer answer);
  // {"data":data} with status.
  void AnswerData(const std::string& route, int status, const std::string& data);
  // {"error":{"code":code}} with status.
  void AnswerError(const std::string& route, int status, const std::string& code);
  std::vector<Call> calls() const;
  void Close();

  base::http::ClientOptions Transport() const;
  std::string origin() const { return "https://" + host_; }

 private:
  FakeConnectorService() = default;

  std::string host_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace vtest
