#include "platform/auth/stand_in.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/http/json_response.h"
#include "base/http/mux.h"
#include "platform/auth/acting_user.h"

namespace platform::auth {

base::http::Handler NotImplementedRoutes(std::initializer_list<std::string_view> patterns,
                                         StandInOptions options) {
  auto mux = std::make_shared<base::http::ServeMux>();
  const std::vector<std::string_view> list(patterns);
  base::Error err = base::http::HandleMethods(
      *mux, list,
      [](base::http::ResponseWriter& w, base::http::Request&) {
        base::http::WriteJsonError(w, 501, "NOT_IMPLEMENTED");
      },
      [](base::http::ResponseWriter& w, base::http::Request&) {
        base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
      });
  if (!err) {
    err = mux->Handle("/", [](base::http::ResponseWriter& w, base::http::Request&) {
      base::http::WriteJsonError(w, 404, "NOT_FOUND");
    });
  }
  if (err) {
    std::fprintf(stderr, "stand-in routes: %s\n", err.Message().c_str());
    std::abort();
  }
  return [mux, options](base::http::ResponseWriter& w, base::http::Request& req) {
    if (options.require_actor && !RequireActingUser(w, req)) return;
    mux->ServeHTTP(w, req);
  };
}

}  // namespace platform::auth
