// ServeMux routes requests to handlers by pattern with the semantics of Go 1.22's
// net/http.ServeMux, because the product's route tables are written in that pattern language:
//
//   "[METHOD ][HOST]/path", segments literal, "{name}" (one segment), "{name...}" (the rest,
//   last only), "{$}" (exact end, after a trailing slash), a trailing "/" matches a subtree.
//
// The most specific pattern wins (a host beats no host, then the more specific path, then the
// method); two patterns that could match the same request with neither more specific are
// refused at registration. A method-less pattern matches every method and "GET" serves "HEAD".
// Requests other than CONNECT are redirected to their clean path ("/a/../b" to "/b"), so an
// unclean pattern path is refused with any method but CONNECT; without a method it serves
// CONNECT requests only.
// Register everything before serving; ServeHTTP may then run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

inline const Error kInvalidPattern = Sentinel("http: invalid pattern");
inline const Error kPatternConflict = Sentinel("http: pattern conflicts");

// A route's own cap on request bodies, for a route whose bodies may pass the server's cap.
struct RouteBodyLimit {
  std::string_view pattern;
  std::uint64_t max_bytes;
};

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers handler for pattern; kInvalidPattern or kPatternConflict (naming both patterns).
  Error Handle(std::string_view pattern, Handler handler);
  Error HandleFunc(std::string_view pattern, Handler handler) {
    return Handle(pattern, std::move(handler));
  }

  // Dispatches: the matched handler with req.pattern and req.path_values set; 301 to the clean
  // path or to "/dir/"; 405 with Allow; 404.
  void ServeHTTP(ResponseWriter& w, Request& req) const;
  // A Handler that calls ServeHTTP; the mux must outlive it.
  Handler AsHandler() const;

  // The pattern texts in registration order.
  std::vector<std::string> RegisteredPatterns() const;
  // True when a request with this method and escaped path (no host) reaches a registered handler
  // without a redirect.
  bool Matches(std::string_view method, std::string_view path) const;

  // Gives a registered pattern its own cap on request bodies; kInvalidPattern when no pattern of
  // exactly that text is registered.
  Error SetBodyLimit(std::string_view pattern, std::uint64_t max_bytes);
  // The cap of the pattern that a request with this method, Host and escaped path reaches without
  // a redirect; 0 when that pattern has none, or there is no such pattern. It is what
  // ServerOptions::body_limit asks.
  std::uint64_t BodyLimit(std::string_view method, std::string_view host,
                          std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes a plain-text error as Go's http.Error: the message and a newline, with
// text/plain; charset=utf-8 and X-Content-Type-Options: nosniff.
void WriteError(ResponseWriter& w, std::string_view message, int status);
// 301/302/... to location, with Go's short HTML body for GET and HEAD.
void Redirect(ResponseWriter& w, const Request& req, std::string_view location, int status);

}  // namespace base::http
