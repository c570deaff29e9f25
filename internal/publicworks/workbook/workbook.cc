#include "internal/publicworks/workbook/workbook.h"

#include <utility>

#include "base/http/json_response.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace publicworks::workbook {

ConfirmationService::ConfirmationService(base::pg::Pool pool,
                                         std::shared_ptr<quoteaccess::AccessResolver> access,
                                         std::shared_ptr<ProjectCreator> projects,
                                         std::shared_ptr<DraftCreator> drafts, base::Clock clock,
                                         base::timeutil::Zone location)
    : pool_(std::move(pool)),
      access_(std::move(access)),
      projects_(std::move(projects)),
      drafts_(std::move(drafts)),
      clock_(std::move(clock)),
      location_(location) {}

base::http::Handler NewConfirmationHandler(std::shared_ptr<ConfirmationService>) {
  return [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    if (req.method != "POST") {
      w.header().Set("Allow", "POST");
      return base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
    }
    if (req.header.Get("Idempotency-Key").empty()) {
      return base::http::WriteJsonError(w, 400, "IDEMPOTENCY_KEY_REQUIRED");
    }
    platform::standin::WriteNotImplemented(w);
  };
}

PostgresPCCESProjectRepository::PostgresPCCESProjectRepository(base::pg::Pool pool)
    : pool_(std::move(pool)) {}

PCCESExportService::PCCESExportService(std::shared_ptr<workbookexport::Service> projector,
                                       std::shared_ptr<PostgresPCCESProjectRepository> projects)
    : projector_(std::move(projector)), projects_(std::move(projects)) {}

base::Result<workbookexport::ExportFile> PCCESExportService::ExportPCCES(
    const base::Context&, const base::uuid::Uuid&, const workbookexport::ExportSource&, bool) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Result<std::string> PCCESExportService::PCCESReadiness(const base::Context&,
                                                             const base::uuid::Uuid&,
                                                             const workbookexport::ExportSource&) {
  return base::Fail(platform::standin::kNotImplemented);
}

}  // namespace publicworks::workbook
