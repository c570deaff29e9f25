// Client makes outgoing HTTP(S) calls, one request and its whole response per Do, in the manner of
// Go's http.Client. It is meant for the fixed endpoints the product talks to: TLS is always
// verified (peer and host name), only http and https are spoken, no proxy is taken from the
// environment, redirects are off unless asked, and every response is capped in size.
//
// Do may be called from many threads at once. A Client keeps the connections, TLS sessions and
// name lookups of its finished calls for its later ones; they are never handed to another Client
// (copies of a Client, having the same options, share them).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/header.h"

namespace base::http {

// The call ran past its time-out or the context's deadline.
inline const Error kClientTimeout = Sentinel("http request: timeout");
// The context was cancelled while the call ran.
inline const Error kClientCanceled = Sentinel("http request: canceled");
// The response body passed ClientOptions::max_response_bytes; the transfer was aborted.
inline const Error kResponseTooLarge = Sentinel("http request: response too large");
// The kind of a call's error when the final response's status and header had come in and its body
// then failed to arrive in full (the connection broke off, say): the answer was there but cannot
// be trusted, which a caller may tell apart from a server it never heard from. The error reads as
// its own reason still. Time-outs, cancellations and kResponseTooLarge keep their own errors.
inline const Error kResponseBodyFailed = Sentinel("http request: response body failed");

struct ClientRequest {
  std::string method = "GET";
  std::string url;     // http:// or https://
  Header header = {};  // sent as given; no Content-Type is added on its own
  std::string body = {};
};

struct ClientResponse {
  int status = 0;  // never 0 on success
  Header header;   // of the last response when redirects were followed
  std::string body;
};

struct ClientOptions {
  // The whole call, redirects included, capped by the context's deadline.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  size_t max_response_bytes = 8 << 20;  // over: kResponseTooLarge
  // Asked with the status of each final response once its header is in; false leaves its body
  // unread: the transfer ends there (the connection is closed, not kept) and the response comes
  // back with its status, its header and an empty body, whatever the body's size. Calls of Do on
  // several threads ask it at once. Unset: every body is read.
  std::function<bool(int status)> read_body = {};
  // When true, 301, 302, 303, 307 and 308 answers are followed, never to another scheme; 303
  // (and 301 or 302 after a POST) goes on as a GET without the body, and Authorization and
  // Cookie are dropped when the host changes.
  bool follow_redirects = false;
  // Asked before each redirect is followed, with its absolute target and the number of requests
  // the call has made so far; an error ends the call and Do returns it as it is. Calls of Do on
  // several threads ask it at once. Unset: at most 5 redirects.
  std::function<Error(const std::string& url, int requests)> check_redirect = {};
  // PEM bundle of the only CAs to trust; empty trusts the system store.
  std::string ca_file = {};
  // {"host:port", "ip:port2"}: connect to the second instead of the first while TLS still
  // verifies the first's name. Lets tests point production names at local fakes.
  std::vector<std::pair<std::string, std::string>> connect_to = {};
  std::string user_agent = {};  // empty: no User-Agent unless the request sets one
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends req and reads the whole response. Any status (404, 500…) is a response, not an error.
  // Errors are short, never carry the URL's query or credentials, and are kClientTimeout,
  // kClientCanceled, kResponseTooLarge or "http request: <reason>".
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) const;

 private:
  ClientOptions options_;
  Error options_error_;  // a malformed connect_to entry, reported by every Do
  std::vector<std::string> connect_to_;
  struct Pool;  // idle transfer handles with their open connections
  std::shared_ptr<Pool> pool_;
};

}  // namespace base::http
