/*
 * Serves scripted chat-completion answers over HTTP or HTTPS and records what was asked. Both
 * start functions lead to the same Serve, which stores the request, picks the next answer, waits
 * if that answer is held, and then writes it. The script, the record and the release flag share
 * one mutex, and one condition variable wakes both the test waiting for requests and the handlers
 * waiting for Release.
 */
#include "tests/fakes/chat_completions.h"

#include <algorithm>
#include <chrono>

#include "base/json/writer.h"

namespace vtest {
namespace {

// Bounds both waits, so a test that forgets Release, or a request that never comes, cannot hang
// the run.
constexpr std::chrono::seconds kLongestHold{30};

}  // namespace

base::Result<std::unique_ptr<FakeChatCompletions>> FakeChatCompletions::StartHTTP() {
  std::unique_ptr<FakeChatCompletions> fake(new FakeChatCompletions());
  FakeChatCompletions* self = fake.get();
  fake->http_ = std::make_unique<base::http::Server>(
      [self](base::http::ResponseWriter& w, base::http::Request& req) { self->Serve(w, req); });
  // Port 0 lets the system choose a free port, so the real one is read back once the server has
  // started.
  auto addr = fake->http_->Listen("127.0.0.1:0");
  if (!addr) return base::Fail(addr.error());
  if (base::Error err = fake->http_->Start()) return base::Fail(err);
  fake->port_ = fake->http_->port();
  fake->origin_ = "http://127.0.0.1:" + std::to_string(fake->port_);
  return fake;
}

base::Result<std::unique_ptr<FakeChatCompletions>> FakeChatCompletions::StartHTTPS(TestCA& ca) {
  std::unique_ptr<FakeChatCompletions> fake(new FakeChatCompletions());
  FakeChatCompletions* self = fake.get();
  auto server = HttpsServer::Start(
      [self](base::http::ResponseWriter& w, base::http::Request& req) { self->Serve(w, req); }, ca);
  if (!server) return base::Fail(server.error());
  fake->https_ = std::move(*server);
  fake->port_ = fake->https_->port();
  fake->origin_ = fake->https_->url();
  fake->ca_file_ = ca.ca_file();
  return fake;
}

FakeChatCompletions::~FakeChatCompletions() {
  // Has to come first: a held handler could otherwise wait up to 30 seconds, longer than the 5
  // given to Shutdown.
  Release();
  if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
  https_.reset();
}

// Needs at least one answer, since Serve indexes the last one. Requests recorded so far and an
// earlier Release stay in force.
void FakeChatCompletions::Script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  script_ = std::move(answers);
  next_ = 0;
}

std::vector<FakeChatCompletions::Received> FakeChatCompletions::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Counts requests since the fake started, not since the last Script.
bool FakeChatCompletions::AwaitRequests(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kLongestHold, [&] { return received_.size() >= n; });
}

void FakeChatCompletions::Release() {
  std::lock_guard lock(mu_);
  // Never set back, so answers marked hold no longer wait after the first Release.
  released_ = true;
  cv_.notify_all();
}

base::http::ClientOptions FakeChatCompletions::Transport() const {
  base::http::ClientOptions options;
  options.ca_file = ca_file_;
  return options;
}

std::string FakeChatCompletions::Envelope(const Answer& a) {
  std::string choice = R"({"index":0,"message":{"role":"assistant","content":)";
  base::json::AppendQuoted(choice, a.content);
  if (a.refusal) {
    choice += R"(,"refusal":)";
    // The word null is reserved for a JSON null, so a refusal with exactly that text cannot be
    // sent as a string.
    if (*a.refusal == "null") {
      choice += "null";
    } else {
      base::json::AppendQuoted(choice, *a.refusal);
    }
  }
  choice += "}";
  if (!a.finish_reason.empty()) {
    choice += R"(,"finish_reason":)";
    base::json::AppendQuoted(choice, a.finish_reason);
  }
  choice += "}";
  std::string body = R"({"id":)";
  base::json::AppendQuoted(body, a.id);
  body += R"(,"object":"chat.completion","model":)";
  base::json::AppendQuoted(body, a.model);
  body += R"(,"choices":[)";
  // The same choice is repeated, so with choices = 2 both carry index 0; with 0 the array is
  // empty.
  for (int i = 0; i < a.choices; ++i) body += (i ? "," : "") + choice;
  body += "]";
  if (!a.usage.empty()) body += R"(,"usage":)" + a.usage;
  return body + "}";
}

void FakeChatCompletions::Serve(base::http::ResponseWriter& w, base::http::Request& req) {
  auto body = req.ReadBody(64 << 20);
  Answer answer;
  {
    std::unique_lock lock(mu_);
    // Stored before any hold, so AwaitRequests can see a request whose answer is still waiting.
    received_.push_back(
        {req.method, req.path, req.raw_query, std::string(req.header.Get("Authorization")),
         std::string(req.header.Get("Content-Type")), body ? *body : "", req.header});
    // With two answers scripted, requests get index 0, 1, 1 and so on. Being a copy, the answer
    // survives a Script call during the hold.
    answer = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    cv_.notify_all();
    // Waiting gives up mu_, so other requests and Release can go on meanwhile.
    if (answer.hold) cv_.wait_for(lock, kLongestHold, [&] { return released_; });
  }
  std::string out = answer.body ? *answer.body : Envelope(answer);
  // Only ever grows the body; one already longer than size is sent whole. Trailing blanks leave
  // JSON valid.
  if (answer.size > out.size()) out.append(answer.size - out.size(), ' ');
  w.header().Set("Content-Type", "application/json");
  std::vector<std::string> sent;
  for (const auto& [name, value] : answer.headers) {
    // Names are compared exactly, case included. The first use of a name goes through Set, so a
    // scripted Content-Type replaces the default above.
    const bool again = std::find(sent.begin(), sent.end(), name) != sent.end();
    if (again) {
      w.header().Add(name, value);
    } else {
      w.header().Set(name, value);
      sent.push_back(name);
    }
  }
  w.WriteHeader(answer.status);
  (void)w.Write(out);
}

}  // namespace vtest
