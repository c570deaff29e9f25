// RequestParser reads HTTP/1.x requests from a byte stream, one at a time, without touching a
// socket: the server feeds it whatever arrived, and the fuzz target feeds it arbitrary bytes.
// It decides everything about framing (the rules of RFC 9112 that keep a request's body from
// being read as the next request) and the request-target, so that a request which reaches a
// handler is well formed. Not safe for concurrent use; one parser per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors/errors.h"
#include "base/http/header.h"

namespace base::http {

// What the parser learned from a request's head.
struct RequestHead {
  std::string method;
  std::string target;     // as on the request line
  std::string path;       // percent-decoded
  std::string raw_path;   // as sent, without the query
  std::string raw_query;  // after '?', without it
  int version = 11;       // 10 or 11
  Header header;
  std::string host;  // from an absolute-form target, else the Host field
  // -1 for chunked; 0 when there is no body.
  std::int64_t content_length = 0;
  bool chunked = false;
  bool keep_alive = true;
  bool expect_continue = false;
  bool asterisk = false;  // "OPTIONS *"
  // The framing is suspect (Transfer-Encoding beside Content-Length): answer, then close.
  bool close_after = false;
  // The body passes the cap that its route chose: the request is done without it (keep_alive is
  // off), so that the route can answer in its own words before the connection closes.
  bool body_too_large = false;
};

class RequestParser {
 public:
  enum class State {
    kHead,  // more head bytes needed
    kBody,  // head() is valid; more body bytes needed
    kDone,  // head() is valid and the body (if any) is complete
    kFailed,
  };

  // The body cap of one request, chosen from its complete head; 0 keeps max_body_bytes. A body
  // over a cap chosen so ends the request with body_too_large instead of failing it.
  using BodyLimit = std::function<std::uint64_t(const RequestHead&)>;

  RequestParser(size_t max_header_bytes, std::uint64_t max_body_bytes,
                BodyLimit body_limit = nullptr);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Consumes bytes of the current request and returns how many were used; bytes beyond the end
  // of the request are left for the next one. Body bytes go to `body` (called zero or more
  // times). A head is only parsed once it is complete, so the caller keeps the unused bytes and
  // offers them again with more appended.
  template <typename BodySink>
  size_t Put(std::string_view data, BodySink&& body) {
    return PutImpl(
        data,
        [](void* f, std::string_view b) {
          (*static_cast<std::remove_reference_t<BodySink>*>(f))(b);
        },
        &body);
  }
  size_t Put(std::string_view data) {
    return Put(data, [](std::string_view) {});
  }

  State state() const { return state_; }
  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }
  // After kFailed: the status to answer (400, 413, 431, 501, 505) and why, for the log.
  int error_status() const { return error_status_; }
  const std::string& error() const { return error_; }

  // Starts over for the next request on the same connection.
  void Reset();

 private:
  using SinkFn = void (*)(void*, std::string_view);
  size_t PutImpl(std::string_view data, SinkFn sink, void* ctx);
  void Fail(int status, std::string why);
  // The body broke max_body_bytes (status 413) or the cap its route chose.
  void BodyOverCap();
  void OnHeadDone();
  bool HeadComplete(std::string_view data);
  bool ChunkLineFits(std::string_view data);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t max_header_bytes_;
  std::uint64_t max_body_bytes_;
  BodyLimit body_limit_;
  State state_ = State::kHead;
  size_t scanned_ = 0;     // bytes of the unfinished head already searched for its end
  size_t line_start_ = 0;  // where the line in progress began
  RequestHead head_;
  int error_status_ = 0;
  std::string error_;
};

// The reason phrase of a status code, "status code" when it has none.
std::string_view ReasonPhrase(int status);

}  // namespace base::http
