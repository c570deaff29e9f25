#include "internal/varnestras/draft/draft.h"

#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/json/writer.h"
#include "platform/auth/acting_user.h"

namespace varnestras::draft {

PostgresStore::PostgresStore(base::pg::Pool pool, base::Clock clock,
                             std::shared_ptr<quoteaccess::AccessResolver> access,
                             std::shared_ptr<VarnestraFormatPolicy> formats)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      access_(std::move(access)),
      formats_(std::move(formats)) {}

void WriteError(base::http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  base::json::Writer out;
  out.BeginObject().Key("error").BeginObject();
  out.Key("status").Int(status).Key("code").String(code).Key("message").String(message);
  out.Key("fieldErrors").BeginArray().EndArray();
  out.Key("retryable").Bool(false).Key("traceId").String("");
  out.EndObject().EndObject();
  base::Result<std::string> body = std::move(out).Finish();
  base::http::WriteJsonBody(w, status, body ? *body : std::string());
}

base::http::Handler NewHandler(std::shared_ptr<PostgresStore>) {
  return [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::ActingUserID(req)) {
      return WriteError(w, 401, "UNAUTHENTICATED", "Authentication is required.");
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "PUT" &&
        req.method != "POST") {
      w.header().Set("Allow", "GET, HEAD, POST, PUT");
      return WriteError(w, 405, "METHOD_NOT_ALLOWED", "The method is not allowed.");
    }
    base::http::WriteJsonError(w, 501, "NOT_IMPLEMENTED");
  };
}

}  // namespace varnestras::draft
