// FakeProductExchangeAuthority stands in for the maker's product-exchange authority in tests: an
// HTTPS server on 127.0.0.1 with a certificate for the production host name from a TestCA, so
// that the client under test keeps its real origin checks while the test maps that name to the
// fake (ClientOptions::connect_to).
//
// The test programs each route ("METHOD /path") with a fixed answer or a function of the request
// it received, so that a test can judge what was sent (a proof's signature, a body's members)
// and answer as the real service would. Every request is recorded; an unprogrammed route
// answers 404. Routes may be programmed while the server runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "tests/tls/https_server.h"
#include "tests/tls/test_ca.h"

namespace vtest {

class FakeProductExchangeAuthority {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  // One request as received.
  struct Seen {
    std::string method;
    std::string path;  // as sent, still escaped
    std::string authorization;
    std::string credential;  // X-Product-Exchange-Credential
    std::string content_type;
    std::string body;
  };
  using Route = std::function<Answer(const Seen&)>;

  // host is the production name the certificate carries.
  static base::Result<std::unique_ptr<FakeProductExchangeAuthority>> Start(
      TestCA& ca, std::string host = "velmaris.example");
  ~FakeProductExchangeAuthority();

  void Handle(std::string method_and_path, Route route);
  void Reply(std::string method_and_path, Answer answer);
  // {"data": data}, the shape of every authority answer.
  static std::string Data(const base::json::Value& data);
  static std::string Data(std::string_view data_json);

  // Each answer waits this long first (for benchmarks of callers that ask on every step).
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<Seen> seen() const;
  void ClearSeen();
  base::http::ClientOptions Transport() const;
  std::string origin() const { return "https://" + host_; }

 private:
  FakeProductExchangeAuthority() = default;
  void Serve(base::http::ResponseWriter& w, base::http::Request& req);

  std::string host_;
  std::string ca_file_;
  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace vtest
