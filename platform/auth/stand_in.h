// A handler for a route family whose business is not built yet, so that the server's route tables
// and wiring keep their final shape meanwhile. It answers as the finished handlers do at the
// edges (401 without an acting user, 405 for a known path with another method, 404 for a path
// outside the family) and 501 NOT_IMPLEMENTED for every request it would have to serve.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/http/response.h"

namespace platform::auth {

struct StandInOptions {
  // The credential-restore routes and the signed pre-authentication routes read no actor.
  bool require_actor = true;
  // Path values that must be UUIDs; any other text answers 400 INVALID_REQUEST.
  std::vector<std::string_view> uuid_path_values = {};
  // The inquiry and customer routes write {"error":{"status":N,"code":…}}.
  bool status_member = false;
};

// patterns are "METHOD /path" mux patterns (or method-less subtrees); a pattern the mux refuses
// is a programming error and aborts at construction.
base::http::Handler NotImplementedRoutes(std::span<const std::string_view> patterns,
                                         StandInOptions options = {});
base::http::Handler NotImplementedRoutes(std::initializer_list<std::string_view> patterns,
                                         StandInOptions options = {});

}  // namespace platform::auth
