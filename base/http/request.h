// Request is one incoming HTTP request as a handler sees it, in the manner of Go's
// net/http.Request. The server fills it; ServeMux adds the matched pattern and path values.
// The server receives the whole body (up to its route's cap, else its global one) before the
// handler runs, so reading `body` never waits; past a route's own cap, reads fail (kBodyTooLarge).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/header.h"

namespace base::http {

inline const Error kBodyTooLarge = Sentinel("http: request body too large");

// Reads the request body, or any other stream of bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;     // "GET", upper case as sent
  std::string target;     // the request-target as on the request line
  std::string path;       // percent-decoded path
  std::string raw_path;   // the path as sent, still escaped, without the query
  std::string raw_query;  // after '?', without it
  int version = 11;       // 10 or 11
  Header header;
  std::string host;                 // the Host header
  std::string remote_addr;          // peer "ip:port"
  std::int64_t content_length = 0;  // -1 when unknown (chunked)
  Context ctx = Context::Background();
  BodyReader* body = nullptr;  // nullptr: no body

  // Set by ServeMux.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;

  // The value of the pattern wildcard {name}, or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // Reads the whole body, refusing more than max bytes with kBodyTooLarge; a declared length over
  // max is refused before anything is read.
  Result<std::string> ReadBody(size_t max);
};

}  // namespace base::http
