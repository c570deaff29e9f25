// FakeLoginBroker stands in for the maker's login broker in tests: an HTTPS server on 127.0.0.1
// with a certificate for the production host name from a TestCA, so that the code under test
// keeps its real origin while the test maps that name to the fake (ClientOptions::connect_to).
//
// The test tells the broker which code it will accept for which PKCE challenge and what to
// answer; the exchange route then checks the bearer credential and that the verifier hashes to
// the challenge (S256) before it answers as programmed. Any other request answers 404.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/client.h"
#include "tests/tls/https_server.h"
#include "tests/tls/test_ca.h"

namespace vtest {

class FakeLoginBroker {
 public:
  // What the exchange answers for a code.
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  // One exchange as received.
  struct Exchange {
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  // host is the production name the certificate carries ("connector.velmaris.com").
  static base::Result<std::unique_ptr<FakeLoginBroker>> Start(TestCA& ca, std::string host,
                                                              std::string credential);
  ~FakeLoginBroker();

  // The exchange of code with a verifier whose S256 challenge is challenge answers answer; a
  // wrong credential, verifier or code answers 400 {"error":{"code":"INVALID_GRANT"}}.
  void Expect(std::string code, std::string challenge, Answer answer);
  std::vector<Exchange> exchanges() const;
  // What any GET of kElsewherePath answers: a place to send redirects to, so that a client
  // that followed one would be seen to.
  static constexpr std::string_view kElsewherePath = "/api/broker/elsewhere";
  void AnswerElsewhere(Answer answer);

  // The transport that reaches the fake under its production name.
  base::http::ClientOptions Transport() const;
  // "https://" + host.
  std::string origin() const { return "https://" + host_; }

 private:
  FakeLoginBroker() = default;
  struct Grant {
    std::string challenge;
    Answer answer;
  };
  void Serve(base::http::ResponseWriter& w, base::http::Request& req);

  std::string host_;
  std::string credential_;
  std::string ca_file_;
  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Grant> grants_;
  std::vector<Exchange> exchanges_;
  std::optional<Answer> elsewhere_;
};

}  // namespace vtest
