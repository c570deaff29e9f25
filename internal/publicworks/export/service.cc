// The public-works exports of a draft or a saved version: every one is refused before anything is
// rendered unless the quote is a PCCES quote without a single readiness issue.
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

// The projection of the draft or version and the loader of its project, which is asked with the
// same id; both are used within the call that made them.
struct Source {
  base::Result<VarnestraExportProjection> projection;
  SnapshotLoader load;
};

enum class Road { kDraft, kFormal };

Source SourceOf(workbookexport::Projector& projector, PCCESProjectRepository& projects,
                const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& id,
                Road road) {
  if (road == Road::kDraft) {
    return {projector.ProjectDraft(ctx, actor, id),
            [p = &projects, c = &ctx, id](const base::uuid::Uuid& quote_case) {
              return p->LoadForDraft(*c, id, quote_case);
            }};
  }
  return {projector.ProjectFormal(ctx, actor, id),
          [p = &projects, c = &ctx, id](const base::uuid::Uuid& quote_case) {
            return p->LoadForFormal(*c, id, quote_case);
          }};
}

base::Result<std::string> Write(const Source& source, Renderer render) {
  if (!source.projection) return base::Fail(source.projection.error());
  const VarnestraExportProjection& projection = *source.projection;
  auto snapshot = LoadPCCESSnapshot(projection, source.load);
  if (!snapshot) return base::Fail(snapshot.error());
  workbookexport::ReadinessResult readiness = ReadinessResultOf(*snapshot, projection);
  if (!readiness.Ready) return base::Fail(NewReadinessError(std::move(*readiness.Issues)));
  return render(NewExportProjection(*snapshot, projection));
}

base::Result<workbookexport::ReadinessResult> Readiness(const Source& source) {
  if (!source.projection) return base::Fail(source.projection.error());
  auto snapshot = LoadPCCESSnapshot(*source.projection, source.load);
  if (!snapshot) return base::Fail(snapshot.error());
  return ReadinessResultOf(*snapshot, *source.projection);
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
  return Write(SourceOf(*projector_, *projects_, ctx, actor, draft_id, Road::kDraft),
               RenderWorkbook);
}

base::Result<std::string> PCCESExportService::ExportFormal(const base::Context& ctx,
                                                           const base::uuid::Uuid& actor,
                                                           const base::uuid::Uuid& version_id) {
  return Write(SourceOf(*projector_, *projects_, ctx, actor, version_id, Road::kFormal),
               RenderWorkbook);
}

base::Result<std::string> PCCESExportService::ExportDraftXML(const base::Context& ctx,
                                                             const base::uuid::Uuid& actor,
                                                             const base::uuid::Uuid& draft_id) {
  return Write(SourceOf(*projector_, *projects_, ctx, actor, draft_id, Road::kDraft),
               RenderSubmitXML);
}

base::Result<std::string> PCCESExportService::ExportFormalXML(const base::Context& ctx,
                                                              const base::uuid::Uuid& actor,
                                                              const base::uuid::Uuid& version_id) {
  return Write(SourceOf(*projector_, *projects_, ctx, actor, version_id, Road::kFormal),
               RenderSubmitXML);
}

base::Result<workbookexport::ReadinessResult> PCCESExportService::ReadinessDraft(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& draft_id) {
  return Readiness(SourceOf(*projector_, *projects_, ctx, actor, draft_id, Road::kDraft));
}

base::Result<workbookexport::ReadinessResult> PCCESExportService::ReadinessFormal(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& version_id) {
  return Readiness(SourceOf(*projector_, *projects_, ctx, actor, version_id, Road::kFormal));
}

}  // namespace publicworks::exports
