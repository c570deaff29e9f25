/*
 * Wires the PCCES export service to its projector and project repository, and the repository to a
 * connection pool.
 */
#include "internal/publicworks/workbook/workbook.h"

#include <utility>

#include "base/http/json_response.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace publicworks::workbook {

// The pool is taken by value and moved into the member, so the repository keeps its own handle.
PostgresPCCESProjectRepository::PostgresPCCESProjectRepository(base::pg::Pool pool)
    : pool_(std::move(pool)) {}

// Both dependencies are held as shared pointers, so they live at least as long as the service,
// even after the caller drops its own references.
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
