#include "platform/standin/standin.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/http/mux.h"
#include "base/uuid/uuid.h"
#include "platform/auth/acting_user.h"

namespace platform::standin {

void WriteNotImplemented(base::http::ResponseWriter& w, const base::http::ErrorShape& shape) {
  base::http::WriteJsonError(w, 501, "NOT_IMPLEMENTED", shape);
}

base::http::Handler NotImplementedRoutes(std::span<const std::string_view> patterns,
                                         Options options) {
  auto mux = std::make_shared<base::http::ServeMux>();
  const base::http::Handler serve = [options](base::http::ResponseWriter& w,
                                              base::http::Request& req) {
    for (std::string_view name : options.uuid_path_values) {
      const std::string_view value = req.PathValue(name);
      if (!value.empty() && !base::uuid::Parse(value)) {
        return base::http::WriteJsonError(w, 400, "INVALID_REQUEST", options.shape);
      }
    }
    WriteNotImplemented(w, options.shape);
  };
  base::Error err;
  if (options.other_method == OtherMethod::kNotFound) {
    for (std::string_view pattern : patterns) {
      if ((err = mux->Handle(pattern, serve))) break;
    }
  } else {
    err = base::http::HandleMethods(
        *mux, patterns, serve, [options](base::http::ResponseWriter& w, base::http::Request&) {
          if (options.other_method == OtherMethod::kBare405) return w.WriteHeader(405);
          base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED", options.shape);
        });
  }
  if (!err && !options.plain_not_found) {
    err = mux->Handle("/", [options](base::http::ResponseWriter& w, base::http::Request&) {
      base::http::WriteJsonError(w, 404, "NOT_FOUND", options.shape);
    });
  }
  if (err) {
    std::fprintf(stderr, "stand-in routes: %s\n", err.Message().c_str());
    std::abort();
  }
  return [mux, options](base::http::ResponseWriter& w, base::http::Request& req) {
    if (options.require_actor && !platform::auth::ActingUserID(req)) {
      return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED", options.shape);
    }
    mux->ServeHTTP(w, req);
  };
}

}  // namespace platform::standin
