/*
 * Builds the export service from a projector and a project repository and answers its six calls.
 * The constructor stores both collaborators by shared pointer. Each call returns the same
 * not-implemented failure whatever its arguments, without touching either collaborator, so calls
 * may come in any order and leave the service unchanged.
 */
#include "internal/publicworks/export/export.h"

#include <utility>

#include "platform/standin/standin.h"

namespace publicworks::exports {

// The pointers come in by value and are moved into the members, so a caller may keep its own copy
// and share ownership. Neither is checked for null here.
PCCESExportService::PCCESExportService(std::shared_ptr<workbookexport::Projector> projector,
                                       std::shared_ptr<PCCESProjectRepository> projects)
    : projector_(std::move(projector)), projects_(std::move(projects)) {}

base::Result<std::string> PCCESExportService::ExportDraft(const base::Context&,
                                                          const base::uuid::Uuid&,
                                                          const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
base::Result<std::string> PCCESExportService::ExportFormal(const base::Context&,
                                                           const base::uuid::Uuid&,
                                                           const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
base::Result<std::string> PCCESExportService::ExportDraftXML(const base::Context&,
                                                             const base::uuid::Uuid&,
                                                             const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
base::Result<std::string> PCCESExportService::ExportFormalXML(const base::Context&,
                                                              const base::uuid::Uuid&,
                                                              const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
// A failed Result is not the same as a quote that is not ready: it carries no ReadinessResult, so
// callers must test for the error first.
base::Result<workbookexport::ReadinessResult> PCCESExportService::ReadinessDraft(
    const base::Context&, const base::uuid::Uuid&, const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
base::Result<workbookexport::ReadinessResult> PCCESExportService::ReadinessFormal(
    const base::Context&, const base::uuid::Uuid&, const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}

}  // namespace publicworks::exports
