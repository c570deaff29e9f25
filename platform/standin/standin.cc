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

namespace {

// The methods a stand-in may have to name in Allow, in the order the mux names them.
constexpr std::string_view kMethods[] = {"DELETE", "GET", "HEAD", "PATCH", "POST", "PUT"};

// The methods the family serves on this path, as the mux's own 405 lists them. Asking the mux per
// method keeps the family's patterns as they are: a method-less pattern per path would conflict
// with a wildcard sibling ("/items/bulk" beside "PATCH /items/{itemId}").
std::string AllowedMethods(const base::http::ServeMux& mux, const base::http::Request& req) {
  const std::string& path = req.raw_path.empty() ? req.path : req.raw_path;
  std::string allow;
  for (std::string_view method : kMethods) {
    if (!mux.Matches(method, path)) continue;
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

}  // namespace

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
  for (std::string_view pattern : patterns) {
    if (base::Error err = mux->Handle(pattern, serve)) {
      std::fprintf(stderr, "stand-in routes: %s\n", err.Message().c_str());
      std::abort();
    }
  }
  return [mux, options](base::http::ResponseWriter& w, base::http::Request& req) {
    if (options.require_actor && !platform::auth::ActingUserID(req)) {
      return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED", options.shape);
    }
    const std::string& path = req.raw_path.empty() ? req.path : req.raw_path;
    if (mux->Matches(req.method, path)) return mux->ServeHTTP(w, req);
    if (options.other_method != OtherMethod::kNotFound) {
      if (std::string allow = AllowedMethods(*mux, req); !allow.empty()) {
        w.header().Set("Allow", allow);
        if (options.other_method == OtherMethod::kBare405) return w.WriteHeader(405);
        return base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED", options.shape);
      }
    } else if (options.plain_not_found && !AllowedMethods(*mux, req).empty()) {
      // The mux itself would name the methods in a 405.
      return base::http::WriteError(w, "404 page not found", 404);
    }
    // The mux's own answer: its plain 404, or the redirect of an unclean path.
    if (options.plain_not_found) return mux->ServeHTTP(w, req);
    base::http::WriteJsonError(w, 404, "NOT_FOUND", options.shape);
  };
}

}  // namespace platform::standin
