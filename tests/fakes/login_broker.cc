/*
 * Plays the code exchange of a login over loopback HTTPS. Expect files a grant under its code, and
 * Serve looks it up, checks the credential and the PKCE verifier, and sends the stored answer. The
 * grants, the recorded exchanges and the redirect target's answer share mu_, which is held for
 * lookups and copies but not while a response is written.
 */
#include "tests/fakes/login_broker.h"

#include <utility>

#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/http/json_response.h"
#include "base/json/reader.h"

namespace vtest {

base::Result<std::unique_ptr<FakeLoginBroker>> FakeLoginBroker::Start(TestCA& ca, std::string host,
                                                                      std::string credential) {
  std::unique_ptr<FakeLoginBroker> broker(new FakeLoginBroker());
  broker->host_ = std::move(host);
  broker->credential_ = std::move(credential);
  broker->ca_file_ = ca.ca_file();
  FakeLoginBroker* self = broker.get();
  auto server = HttpsServer::Start(
      [self](base::http::ResponseWriter& w, base::http::Request& req) { self->Serve(w, req); }, ca,
      {broker->host_});
  if (!server) return base::Fail(server.error());
  broker->server_ = std::move(*server);
  return broker;
}

// Stops the server first; the default order would destroy mu_ and the maps while its handler could
// still use them.
FakeLoginBroker::~FakeLoginBroker() { server_.reset(); }

void FakeLoginBroker::Expect(std::string code, std::string challenge, Answer answer) {
  std::lock_guard lock(mu_);
  // A second Expect for the same code replaces the first. Grants are not used up, so a code can be
  // exchanged repeatedly.
  grants_[std::move(code)] = Grant{std::move(challenge), std::move(answer)};
}

std::vector<FakeLoginBroker::Exchange> FakeLoginBroker::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

base::http::ClientOptions FakeLoginBroker::Transport() const {
  base::http::ClientOptions options;
  options.ca_file = ca_file_;
  options.connect_to = {{host_ + ":443", "127.0.0.1:" + std::to_string(server_->port())}};
  return options;
}

void FakeLoginBroker::AnswerElsewhere(Answer answer) {
  std::lock_guard lock(mu_);
  elsewhere_ = std::move(answer);
}

void FakeLoginBroker::Serve(base::http::ResponseWriter& w, base::http::Request& req) {
  if (req.path == kElsewherePath) {
    std::optional<Answer> answer;
    {
      std::lock_guard lock(mu_);
      answer = elsewhere_;
    }
    // Answers 404 until AnswerElsewhere has been called.
    if (!answer) return w.WriteHeader(404);
    w.WriteHeader(answer->status);
    (void)w.Write(answer->body);
    return;
  }
  if (req.method != "POST" || req.path != "/api/broker/exchange") {
    w.WriteHeader(404);
    return;
  }
  base::Result<std::string> body = req.ReadBody(1 << 16);
  const Exchange seen{std::string(req.header.Get("Authorization")),
                      std::string(req.header.Get("Content-Type")), body ? *body : ""};
  std::optional<Grant> grant;
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so refused exchanges appear in exchanges() as well.
    exchanges_.push_back(seen);
    std::string code, verifier;
    if (auto doc = base::json::Parse(seen.body); doc && doc->is_object()) {
      if (const auto* c = doc->Find("code"); c && c->is_string()) code = c->string_value();
      if (const auto* v = doc->Find("codeVerifier"); v && v->is_string()) {
        verifier = v->string_value();
      }
    }
    auto it = grants_.find(code);
    // The SHA-256 digest is 32 bytes, which is 43 characters in unpadded base64url; a challenge
    // given to Expect with "=" padding would not match.
    if (it != grants_.end() && seen.authorization == "Bearer " + credential_ &&
        base::encoding::Base64RawUrlEncode(base::crypto::Sha256(verifier)) ==
            it->second.challenge) {
      grant = it->second;
    }
  }
  // Wrong code, credential and verifier all end here with the same answer, so a test has to read
  // exchanges() to tell them apart.
  if (!grant) return base::http::WriteJsonError(w, 400, "INVALID_GRANT");
  // Headers have to be set before WriteHeader sends them.
  for (const auto& [name, value] : grant->answer.headers) w.header().Set(name, value);
  w.WriteHeader(grant->answer.status);
  (void)w.Write(grant->answer.body);
}

}  // namespace vtest
