/*
 * Builds a placeholder handler from a list of route patterns. The patterns go into one mux with a
 * handler for matching requests and one for wrong methods, and a catch-all on "/" answers the
 * rest. The returned handler checks the actor before it passes a request to that mux, so 401 comes
 * ahead of 404, 405 and 400.
 */
#include "platform/auth/stand_in.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/http/json_response.h"
#include "base/http/mux.h"
#include "base/uuid/uuid.h"
#include "platform/auth/acting_user.h"

namespace platform::auth {
namespace {

void WriteError(base::http::ResponseWriter& w, int status, std::string_view code,
                bool status_member) {
  // The flag changes only whether the JSON body repeats the status; the response status is the
  // same either way.
  base::http::WriteJsonError(w, status, code, {.status = status_member});
}

}  // namespace

base::http::Handler NotImplementedRoutes(std::initializer_list<std::string_view> patterns,
                                         StandInOptions options) {
  return NotImplementedRoutes(std::span<const std::string_view>(patterns.begin(), patterns.size()),
                              options);
}

base::http::Handler NotImplementedRoutes(std::span<const std::string_view> patterns,
                                         StandInOptions options) {
  auto mux = std::make_shared<base::http::ServeMux>();
  const std::vector<std::string_view> list(patterns.begin(), patterns.end());
  base::Error err = base::http::HandleMethods(
      *mux, list,
      [options](base::http::ResponseWriter& w, base::http::Request& req) {
        // The names are views read again on each request, so the text they point to must outlive
        // the handler.
        for (std::string_view name : options.uuid_path_values) {
          const std::string_view value = req.PathValue(name);
          // An empty value is let through, so a listed name that yields nothing for the matched
          // route does not cause a 400.
          if (!value.empty() && !base::uuid::Parse(value)) {
            return WriteError(w, 400, "INVALID_REQUEST", options.status_member);
          }
        }
        WriteError(w, 501, "NOT_IMPLEMENTED", options.status_member);
      },
      [options](base::http::ResponseWriter& w, base::http::Request&) {
        WriteError(w, 405, "METHOD_NOT_ALLOWED", options.status_member);
      });
  if (!err) {
    err = mux->Handle("/", [options](base::http::ResponseWriter& w, base::http::Request&) {
      WriteError(w, 404, "NOT_FOUND", options.status_member);
    });
  }
  if (err) {
    std::fprintf(stderr, "stand-in routes: %s\n", err.Message().c_str());
    std::abort();
  }
  // The handler outlives this function, so it shares ownership of the mux, and copies of the
  // handler use the same one.
  return [mux, options](base::http::ResponseWriter& w, base::http::Request& req) {
    if (options.require_actor && !ActingUserID(req)) {
      return WriteError(w, 401, "UNAUTHENTICATED", options.status_member);
    }
    mux->ServeHTTP(w, req);
  };
}

}  // namespace platform::auth
