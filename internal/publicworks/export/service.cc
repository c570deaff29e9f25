#include <functional>
#include <string>
#include <utility>

#include "base/strings/quote.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/invalid_export.h"

namespace publicworks::exports {
namespace {

using SnapshotLoader =
    std::function<base::Result<PCCESProjectSnapshot>(const base::uuid::Uuid& quote_case_id)>;
using Renderer = base::Result<std::string> (*)(const ExportProjection&);

// What the two export roads and the readiness road share: the quote case, its project, and the
// format check. The snapshot loader is given the case the projection names, so that a project is
// never read for a quote other than the one projected.
base::Result<PCCESProjectSnapshot> LoadPCCESSnapshot(const VarnestraExportProjection& projection,
                                                     const SnapshotLoader& load) {
  auto quote_case = base::uuid::ParseAnyForm(projection.Source.QuoteID);
  if (!quote_case) return base::Fail(InvalidExport("invalid quote case identity"));
  auto snapshot = load(*quote_case);
  if (!snapshot) return base::Fail(snapshot.error());
  if (snapshot->VarnestraFormat != "PCCES") {
    return base::Fail(
        InvalidExport("varnestra format is " + base::strings::Quote(snapshot->VarnestraFormat)));
  }
  return snapshot;
}

base::Result<std::string> Write(base::Result<VarnestraExportProjection> projection,
                                const SnapshotLoader& load, Renderer render) {
  if (!projection) return base::Fail(projection.error());
  auto snapshot = LoadPCCESSnapshot(*projection, load);
  if (!snapshot) return base::Fail(snapshot.error());
  workbookexport::ReadinessResult readiness = ReadinessResultOf(*snapshot, *projection);
  if (!readiness.Ready) return base::Fail(NewReadinessError(std::move(*readiness.Issues)));
  return render(NewExportProjection(*snapshot, *projection));
}

base::Result<workbookexport::ReadinessResult> Readiness(
    base::Result<VarnestraExportProjection> projection, const SnapshotLoader& load) {
  if (!projection) return base::Fail(projection.error());
  auto snapshot = LoadPCCESSnapshot(*projection, load);
  if (!snapshot) return base::Fail(snapshot.error());
  return ReadinessResultOf(*snapshot, *projection);
}

// A workbook leaves only once the recogniser has read back exactly what was written.
base::Result<std::string> RenderWorkbook(const ExportProjection& projection) {
  auto bytes = WritePCCESWorkbook(projection);
  if (!bytes) return base::Fail(InvalidExport(bytes.error().Message()));
  if (base::Error err = ValidatePCCESRoundTrip(*bytes, projection)) return base::Fail(err);
  return bytes;
}

}  // namespace

PCCESExportService::PCCESExportService(std::shared_ptr<workbookexport::Projector> projector,
                                       std::shared_ptr<PCCESProjectRepository> projects)
    : projector_(std::move(projector)), projects_(std::move(projects)) {}

base::Result<std::string> PCCESExportService::ExportDraft(const base::Context& ctx,
                                                          const base::uuid::Uuid& actor,
                                                          const base::uuid::Uuid& draft_id) {
  return Write(
      projector_->ProjectDraft(ctx, actor, draft_id),
      [&](const base::uuid::Uuid& quote) { return projects_->LoadForDraft(ctx, draft_id, quote); },
      RenderWorkbook);
}

base::Result<std::string> PCCESExportService::ExportFormal(const base::Context& ctx,
                                                           const base::uuid::Uuid& actor,
                                                           const base::uuid::Uuid& version_id) {
  return Write(
      projector_->ProjectFormal(ctx, actor, version_id),
      [&](const base::uuid::Uuid& quote) {
        return projects_->LoadForFormal(ctx, version_id, quote);
      },
      RenderWorkbook);
}

base::Result<std::string> PCCESExportService::ExportDraftXML(const base::Context& ctx,
                                                             const base::uuid::Uuid& actor,
                                                             const base::uuid::Uuid& draft_id) {
  return Write(
      projector_->ProjectDraft(ctx, actor, draft_id),
      [&](const base::uuid::Uuid& quote) { return projects_->LoadForDraft(ctx, draft_id, quote); },
      RenderSubmitXML);
}

base::Result<std::string> PCCESExportService::ExportFormalXML(const base::Context& ctx,
                                                              const base::uuid::Uuid& actor,
                                                              const base::uuid::Uuid& version_id) {
  return Write(
      projector_->ProjectFormal(ctx, actor, version_id),
      [&](const base::uuid::Uuid& quote) {
        return projects_->LoadForFormal(ctx, version_id, quote);
      },
      RenderSubmitXML);
}

base::Result<workbookexport::ReadinessResult> PCCESExportService::ReadinessDraft(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& draft_id) {
  return Readiness(
      projector_->ProjectDraft(ctx, actor, draft_id),
      [&](const base::uuid::Uuid& quote) { return projects_->LoadForDraft(ctx, draft_id, quote); });
}

base::Result<workbookexport::ReadinessResult> PCCESExportService::ReadinessFormal(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& version_id) {
  return Readiness(projector_->ProjectFormal(ctx, actor, version_id),
                   [&](const base::uuid::Uuid& quote) {
                     return projects_->LoadForFormal(ctx, version_id, quote);
                   });
}

}  // namespace publicworks::exports
