// What the server answers where a subsystem is not built yet, so that the route tables and the
// wiring keep their final shape meanwhile: one sentinel for every stand-in store operation and the
// answers of stand-in handlers. Every stand-in left goes through this header, so
// `grep -rn standin:: --include=*.cc --include=*.h` lists them all.
//
// The handlers answer as the finished ones will at the edges (401 without an acting user, 405 for
// a known path with another method, 404 for a path outside the family, 400 for a malformed
// identifier) and 501 NOT_IMPLEMENTED for every request they would have to serve. Everything here
// is safe for concurrent use.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/json_response.h"
#include "base/http/response.h"

namespace platform::standin {

// What every stand-in store, service or client operation returns.
inline const base::Error kNotImplemented = base::Sentinel("not implemented");

// 501 {"error":{…"code":"NOT_IMPLEMENTED"}} in the family's error shape.
void WriteNotImplemented(base::http::ResponseWriter& w, const base::http::ErrorShape& shape = {});

// How a known path answers a method the family does not serve there.
enum class OtherMethod {
  kMethodNotAllowed,  // 405 METHOD_NOT_ALLOWED in the family's shape, with Allow
  kBare405,           // 405 with Allow and an empty body
  kNotFound,          // as a path outside the family: the family does not reveal its methods
};

struct Options {
  // The credential-restore routes, the signed pre-authentication routes and the routes behind
  // the pipeline's own session check read no actor.
  bool require_actor = true;
  // Path values that must be UUIDs; any other text answers 400 INVALID_REQUEST.
  std::vector<std::string_view> uuid_path_values = {};
  // The customer, item and inquiry routes write {"error":{"status":N,"code":…}}.
  base::http::ErrorShape shape = {};
  OtherMethod other_method = OtherMethod::kMethodNotAllowed;
  // A path outside the family: the mux's plain "404 page not found" instead of 404 NOT_FOUND in
  // the family's shape.
  bool plain_not_found = false;
};

// patterns are "METHOD /path" mux patterns (or method-less subtrees); a pattern the mux refuses
// is a programming error and aborts at construction.
base::http::Handler NotImplementedRoutes(std::span<const std::string_view> patterns,
                                         Options options = {});

}  // namespace platform::standin
