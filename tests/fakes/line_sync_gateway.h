// FakeLineSyncGateway stands in for the maker's LINE sync gateway in tests and benchmarks: HTTPS
// on 127.0.0.1 with a certificate for the production host name from a TestCA, reached through
// Transport() under that name, so the client keeps its real origin and https checks.
//
// By default it pages through the RFQs the test added (the cursor is the offset of the next
// page) and answers ack, result and answer reports by echoing the request as a well-formed
// record. A programmed answer for "METHOD /path" (path without the query) replaces that for every
// later call until cleared: refusal envelopes, wrong content types, oversized bodies. Every
// request is kept as received. Safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/client.h"
#include "tests/tls/https_server.h"
#include "tests/tls/test_ca.h"

namespace vtest {

class FakeLineSyncGateway {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Call {
    std::string method, path, raw_query, authorization, content_type, idempotency_key, body;
  };

  static base::Result<std::unique_ptr<FakeLineSyncGateway>> Start(
      TestCA& ca, std::string host = "api.velmaris.com");
  ~FakeLineSyncGateway();

  // The listing, as RFQ JSON objects in gateway order.
  void SetRFQs(std::vector<std::string> rfqs);
  // A result report is answered with deliveryIntent null when false (default true).
  void SetResultDelivery(bool pending);
  void Program(const std::string& route, Answer answer);
  // {"error":{"code":code}} with status.
  void Refuse(const std::string& route, int status, const std::string& code);
  void Clear(const std::string& route);
  std::vector<Call> calls() const;
  void ClearCalls();

  base::http::ClientOptions Transport() const;
  std::string base_url() const { return "https://" + host_; }

 private:
  FakeLineSyncGateway() = default;
  Answer Serve(const Call& call);

  std::string host_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mu_;
  std::vector<std::string> rfqs_;
  bool result_delivery_ = true;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace vtest
