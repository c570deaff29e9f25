/*
 * Serves programmed answers by method and path over HTTPS and records every request. The test
 * programs routes, points its client at the server through Transport, and then reads calls(). A
 * mutex guards the routes and the record, which the server's handler shares with the test.
 */
#include "tests/fakes/connector_service.h"

#include <utility>

namespace vtest {

base::Result<std::unique_ptr<FakeConnectorService>> FakeConnectorService::Start(TestCA& ca,
                                                                                std::string host) {
  std::unique_ptr<FakeConnectorService> service(new FakeConnectorService());
  service->host_ = std::move(host);
  service->ca_file_ = ca.ca_file();
  FakeConnectorService* self = service.get();
  auto server = HttpsServer::Start(
      [self](base::http::ResponseWriter& w, base::http::Request& req) {
        base::Result<std::string> body = req.ReadBody(1 << 16);
        // What a route nobody programmed gets: a bare 404 without a body or Content-Type.
        Answer answer{.status = 404, .body = "", .content_type = ""};
        {
          // The block ends the lock before the reply is written. The answer is copied inside it,
          // so Program may replace the route meanwhile.
          std::lock_guard lock(self->mu_);
          self->calls_.push_back(
              Call{req.method, req.path, std::string(req.header.Get("Authorization")),
                   std::string(req.header.Get("Content-Type")), body ? *body : ""});
          if (auto it = self->answers_.find(req.method + " " + req.path);
              it != self->answers_.end()) {
            answer = it->second;
          }
        }
        if (!answer.content_type.empty()) w.header().Set("Content-Type", answer.content_type);
        w.WriteHeader(answer.status);
        (void)w.Write(answer.body);
      },
      ca, {service->host_});
  if (!server) return base::Fail(server.error());
  service->port_ = (*server)->port();
  service->server_ = std::move(*server);
  return service;
}

FakeConnectorService::~FakeConnectorService() { server_.reset(); }

void FakeConnectorService::Program(const std::string& route, Answer answer) {
  std::lock_guard lock(mu_);
  // Stays in place for any number of requests until the route is programmed again.
  answers_[route] = std::move(answer);
}

// The data is pasted in as it is, so it must already be JSON text: a string needs its own quotes.
void FakeConnectorService::AnswerData(const std::string& route, int status,
                                      const std::string& data) {
  Program(route, {.status = status, .body = "{\"data\":" + data + "}"});
}

void FakeConnectorService::AnswerError(const std::string& route, int status,
                                       const std::string& code) {
  Program(route, {.status = status, .body = "{\"error\":{\"code\":\"" + code + "\"}}"});
}

std::vector<FakeConnectorService::Call> FakeConnectorService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The record and the programmed routes outlive the server, so calls() still works afterwards. The
// destructor's second reset then does nothing.
void FakeConnectorService::Close() { server_.reset(); }

base::http::ClientOptions FakeConnectorService::Transport() const {
  base::http::ClientOptions options;
  options.ca_file = ca_file_;
  // Keeps the host name in the client's URLs while pairing its port 443 with the local port that
  // Start stored.
  options.connect_to = {{host_ + ":443", "127.0.0.1:" + std::to_string(port_)}};
  return options;
}

}  // namespace vtest
