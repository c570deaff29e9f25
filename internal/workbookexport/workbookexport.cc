#include "internal/workbookexport/workbookexport.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/url.h"
#include "base/uuid/uuid.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace workbookexport {
namespace {

bool ValidIdentifier(const base::http::Request& req) {
  for (std::string_view name : {"draftId", "versionId"}) {
    const std::string_view value = req.PathValue(name);
    if (!value.empty()) return base::uuid::Parse(value).has_value();
  }
  return false;
}

}  // namespace

PostgresRepository::PostgresRepository(base::pg::Pool pool,
                                       std::shared_ptr<quoteaccess::AccessResolver> access)
    : pool_(std::move(pool)), access_(std::move(access)) {}

Service::Service(std::shared_ptr<PostgresRepository> repository, base::Clock clock,
                 base::timeutil::Zone location)
    : repository_(std::move(repository)), clock_(std::move(clock)), location_(location) {}

base::Result<ExportFile> Service::ExportGeneral(const base::Context&, const base::uuid::Uuid&,
                                                const ExportSource&) {
  return base::Fail(platform::standin::kNotImplemented);
}

Handler NewHandler(std::shared_ptr<Service>, std::shared_ptr<PCCESExporter>,
                   std::shared_ptr<ReadinessProvider>) {
  Handler h;
  h.serve = [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    const std::optional<std::string> profile = base::http::QueryValue(req.raw_query, "profile");
    if (!profile || (*profile != "GENERAL" && *profile != "PCCES" && *profile != "PCCES_XML")) {
      return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    }
    if (!ValidIdentifier(req)) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    platform::standin::WriteNotImplemented(w);
  };
  h.readiness = [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    if (!ValidIdentifier(req)) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    platform::standin::WriteNotImplemented(w);
  };
  return h;
}

}  // namespace workbookexport
