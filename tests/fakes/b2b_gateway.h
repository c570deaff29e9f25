// FakeB2BGateway stands in for the maker's B2B gateway in tests: an HTTPS server on 127.0.0.1
// with a certificate for the production host name, reached through Transport(), so the client
// keeps its real origin checks. It keeps what a gateway keeps: installations known by their
// installation credential, enrolments (each completed by a callback the test delivers),
// a directory, uploaded envelopes routed to their recipient's inbox by the header's
// recipient.installationId, and acknowledgements.
//
// Every call needs a known X-Installation-Credential (401 otherwise); all but the enrolment need
// "Bearer <gateway credential>" of that installation too. A programmed answer for "METHOD /path"
// wins over the fake's own behaviour for as many calls as asked.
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

class FakeB2BGateway {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Call {
    std::string method, path, query, installation_credential, authorization, content_type;
    std::string envelope_header, envelope_signature;  // base64url text as received
    std::string body;
  };
  // An installation as the gateway's directory knows it.
  struct Installation {
    std::string installation_id, organization_id, organization_name, product, tax_id;
    std::string state = "ACTIVE";
    std::string encryption_public_key, signing_public_key;  // base64url text
    std::string enabled_at;                                 // RFC 3339
    std::string gateway_credential;                         // empty until enrolled
  };
  struct Enrollment {
    std::string installation_id, tax_id, nonce, encryption_public_key, signing_public_key;
  };
  struct Delivery {
    std::string delivery_id, document_id, recipient_installation_id;
    std::string header64, signature64, ciphertext;
    bool acknowledged = false;
  };

  static base::Result<std::unique_ptr<FakeB2BGateway>> Start(TestCA& ca,
                                                             std::string host = "www.velmaris.com");
  ~FakeB2BGateway();

  // Makes installation_credential known as this installation (before it enrols). The entry's
  // keys and gateway credential may be empty.
  void AddInstallation(const std::string& installation_credential, Installation entry);
  // Changes a directory entry in place (a re-enrolment with new keys, another state).
  void UpdateInstallation(const std::string& installation_id,
                          const std::function<void(Installation&)>& change);
  std::optional<Installation> installation(const std::string& installation_id) const;
  // The last enrolment request of the installation.
  std::optional<Enrollment> enrollment(const std::string& installation_id) const;
  // The callback body the gateway would post for the installation's last enrolment, with a new
  // gateway credential, which the fake then accepts from that installation. enabled_at is the
  // entry's enrolment time in the directory.
  std::string AcceptEnrollment(const std::string& installation_id, const std::string& enabled_at);

  void Program(const std::string& route, Answer answer, int times = 1 << 30);
  void AnswerError(const std::string& route, int status, const std::string& code,
                   int times = 1 << 30);
  void Clear(const std::string& route);

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& method, const std::string& path_prefix) const;
  std::vector<Delivery> deliveries() const;

  base::http::ClientOptions Transport() const;

 private:
  FakeB2BGateway() = default;
  void Serve(base::http::ResponseWriter& w, base::http::Request& req);

  std::string host_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mu_;
  struct Programmed {
    Answer answer;
    int remaining;
  };
  std::map<std::string, Programmed> answers_;
  std::map<std::string, std::string> credentials_;  // installation credential -> installation id
  std::map<std::string, Installation> installations_;
  std::map<std::string, Enrollment> enrollments_;
  std::vector<Delivery> deliveries_;
  std::vector<Call> calls_;
  int next_id_ = 1;
};

}  // namespace vtest
