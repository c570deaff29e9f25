// FakeChatCompletions stands in for an OpenAI-compatible chat-completions server in tests: plain
// HTTP on 127.0.0.1, or HTTPS with a certificate from a TestCA for "localhost" and 127.0.0.1.
// Each request takes the next scripted Answer (the last one repeats) and is recorded with its
// method, path, headers and exact body bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "tests/tls/https_server.h"
#include "tests/tls/test_ca.h"

namespace vtest {

class FakeChatCompletions {
 public:
  struct Answer {
    int status = 200;
    // The whole body when set; otherwise an envelope built from the members below.
    std::optional<std::string> body = {};
    std::string content = R"({"ok":true})";
    std::string finish_reason = "stop";  // "" leaves the member out
    std::optional<std::string> refusal = {};  // a text, or "null" for a JSON null
    // The usage object as JSON text; "" leaves the member out.
    std::string usage = R"({"prompt_tokens":11,"completion_tokens":7,"total_tokens":18})";
    int choices = 1;
    std::string id = "chatcmpl-1";
    std::string model = "served-model";
    // Pads the body with blanks to exactly this many bytes (0: as built).
    size_t size = 0;
    // Sent after Content-Type; a name given twice is sent as two header lines.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // The answer waits until Release (or the test's end) before it is written.
    bool hold = false;
  };
  struct Received {
    std::string method;
    std::string path;
    std::string raw_query;
    std::string authorization;
    std::string content_type;
    std::string body;
    base::http::Header header;
  };

  static base::Result<std::unique_ptr<FakeChatCompletions>> StartHTTP();
  static base::Result<std::unique_ptr<FakeChatCompletions>> StartHTTPS(TestCA& ca);
  ~FakeChatCompletions();

  void Script(std::vector<Answer> answers);
  std::vector<Received> received() const;
  // Blocks until n requests have arrived (at most 30 seconds); false otherwise.
  bool AwaitRequests(size_t n) const;
  // Lets every held answer go.
  void Release();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const { return origin_; }
  int port() const { return port_; }
  // The client options that trust the fake's CA (empty for plain HTTP).
  base::http::ClientOptions Transport() const;

  // The envelope an Answer describes, without padding.
  static std::string Envelope(const Answer& answer);

 private:
  FakeChatCompletions() = default;
  void Serve(base::http::ResponseWriter& w, base::http::Request& req);

  std::string origin_;
  int port_ = 0;
  std::string ca_file_;
  std::unique_ptr<base::http::Server> http_;
  std::unique_ptr<HttpsServer> https_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Answer> script_ = {Answer{}};
  size_t next_ = 0;
  bool released_ = false;
  std::vector<Received> received_;
};

}  // namespace vtest
