/*
 * Runs a scripted HTTPS server that records what a client sends and answers from a table of routes
 * keyed by method and path. Start binds the server's handler to Serve, which records the request
 * and looks up its route under one mutex, then computes and writes the answer with the mutex
 * released. The test's own calls reach the same guarded state, so routes, delay and records can
 * change between or during requests. Transport gives a client the options that lead the host name
 * to this server.
 */
#include "tests/fakes/product_exchange_authority.h"

#include <thread>
#include <utility>

#include "base/json/writer.h"

namespace vtest {

base::Result<std::unique_ptr<FakeProductExchangeAuthority>> FakeProductExchangeAuthority::Start(
    TestCA& ca, std::string host) {
  std::unique_ptr<FakeProductExchangeAuthority> fake(new FakeProductExchangeAuthority());
  fake->host_ = std::move(host);
  fake->ca_file_ = ca.ca_file();
  // The handler keeps the object's heap address, which stays the same when the unique_ptr moves
  // out to the caller.
  FakeProductExchangeAuthority* self = fake.get();
  auto server = HttpsServer::Start(
      [self](base::http::ResponseWriter& w, base::http::Request& req) { self->Serve(w, req); }, ca,
      {fake->host_});
  if (!server) return base::Fail(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

// Ends the server first: mu_, routes_, seen_ and delay_ are declared after server_, so the default
// order would destroy them while a handler could still use them.
FakeProductExchangeAuthority::~FakeProductExchangeAuthority() { server_.reset(); }

void FakeProductExchangeAuthority::Handle(std::string method_and_path, Route route) {
  std::lock_guard lock(mu_);
  routes_[std::move(method_and_path)] = std::move(route);
}

void FakeProductExchangeAuthority::Reply(std::string method_and_path, Answer answer) {
  // The lambda owns the answer and returns a copy on each call, so one Reply serves repeated
  // requests.
  Handle(std::move(method_and_path), [answer = std::move(answer)](const Seen&) { return answer; });
}

std::string FakeProductExchangeAuthority::Data(const base::json::Value& data) {
  return Data(base::json::Write(data));
}

std::string FakeProductExchangeAuthority::Data(std::string_view data_json) {
  return "{\"data\":" + std::string(data_json) + "}";
}

void FakeProductExchangeAuthority::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<FakeProductExchangeAuthority::Seen> FakeProductExchangeAuthority::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeProductExchangeAuthority::ClearSeen() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

base::http::ClientOptions FakeProductExchangeAuthority::Transport() const {
  base::http::ClientOptions options;
  options.ca_file = ca_file_;
  options.connect_to = {{host_ + ":443", "127.0.0.1:" + std::to_string(server_->port())}};
  return options;
}

void FakeProductExchangeAuthority::Serve(base::http::ResponseWriter& w, base::http::Request& req) {
  // Reads at most 1 MiB; a failed read is recorded as an empty body and the request is still
  // routed.
  base::Result<std::string> body = req.ReadBody(1 << 20);
  Seen seen{req.method,
            req.raw_path,
            std::string(req.header.Get("Authorization")),
            std::string(req.header.Get("X-Product-Exchange-Credential")),
            std::string(req.header.Get("Content-Type")),
            body ? *body : ""};
  Route route;
  std::chrono::milliseconds delay;
  {
    // Route and delay are copied out so that the sleep and the route run unlocked. A route may
    // therefore call Handle or seen() itself, which would deadlock on this non-recursive mutex
    // otherwise.
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    auto it = routes_.find(seen.method + " " + seen.path);
    if (it != routes_.end()) route = it->second;
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (!route) {
    w.WriteHeader(404);
    return;
  }
  const Answer answer = route(seen);
  for (const auto& [name, value] : answer.headers) w.header().Set(name, value);
  w.WriteHeader(answer.status);
  (void)w.Write(answer.body);
}

}  // namespace vtest
