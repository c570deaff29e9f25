// Quote workbook export: a signed-in user downloads a quote draft or a saved version as the
// general quote workbook (profile GENERAL), or, through the public-works exporter, as the
// four-sheet budget workbook (PCCES) or the eTender submit XML (PCCES_XML), and asks for the
// public-works readiness. The service builds the export projection (projection.h) of the quote
// and writes the general workbook; the public-works exporter takes its projections from it.
// The repository, the service, the handlers and every implementation of the interfaces below
// are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "base/uuid/uuid.h"
#include "internal/varnestras/document/result.h"
#include "internal/varnestras/numbering/numbering.h"
#include "internal/workbookexport/projection.h"

namespace quoteaccess {
class Store;
}  // namespace quoteaccess

namespace workbookexport {

// The patterns of Handler's two handlers, from the route tables beside them.
extern const std::span<const std::string_view> kRoutes;
extern const std::span<const std::string_view> kReadinessRoutes;

// The file of one export.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual base::Result<std::string> ExportDraft(const base::Context& ctx,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& draft_id) = 0;
  virtual base::Result<std::string> ExportFormal(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 const base::uuid::Uuid& version_id) = 0;
};

class XMLExporter {
 public:
  virtual ~XMLExporter() = default;
  virtual base::Result<std::string> ExportDraftXML(const base::Context& ctx,
                                                   const base::uuid::Uuid& actor,
                                                   const base::uuid::Uuid& draft_id) = 0;
  virtual base::Result<std::string> ExportFormalXML(const base::Context& ctx,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& version_id) = 0;
};

class ReadinessProvider {
 public:
  virtual ~ReadinessProvider() = default;
  virtual base::Result<ReadinessResult> ReadinessDraft(const base::Context& ctx,
                                                       const base::uuid::Uuid& actor,
                                                       const base::uuid::Uuid& draft_id) = 0;
  virtual base::Result<ReadinessResult> ReadinessFormal(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& version_id) = 0;
};

// Where the public-works exporter gets its projections.
class Projector {
 public:
  virtual ~Projector() = default;
  virtual base::Result<VarnestraExportProjection> ProjectDraft(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& draft_id) = 0;
  virtual base::Result<VarnestraExportProjection> ProjectFormal(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& version_id) = 0;
};

struct DraftSource {
  base::uuid::Uuid QuoteCaseID;
  std::int64_t Revision = 0;
  std::string Document;
};

struct FormalSource {
  base::uuid::Uuid QuoteCaseID;
  std::int64_t Version = 0;
  std::string Document;
  std::string ResultDocument;
  std::string CalculationVersion;
  std::int64_t NetTotal = 0, TaxTotal = 0, GrossTotal = 0;
};

// Loads a quote the actor may view, its documents normalised; quoteaccess's ErrUnauthenticated
// and ErrNotFound come back unchanged.
class SourceRepository {
 public:
  virtual ~SourceRepository() = default;
  virtual base::Result<DraftSource> LoadDraft(const base::Context& ctx,
                                              const base::uuid::Uuid& actor,
                                              const base::uuid::Uuid& draft_id) = 0;
  virtual base::Result<FormalSource> LoadFormal(const base::Context& ctx,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& version_id) = 0;
};

class ViewAuthorizer {
 public:
  virtual ~ViewAuthorizer() = default;
  virtual base::Error RequireDraftView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& draft_id) = 0;
  virtual base::Error RequireVersionView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& version_id) = 0;
};
// The quote-access store's view checks.
std::shared_ptr<ViewAuthorizer> NewViewAuthorizer(std::shared_ptr<quoteaccess::Store> store);

class PostgresRepository : public SourceRepository {
 public:
  PostgresRepository(base::pg::Pool pool, std::shared_ptr<ViewAuthorizer> access);
  base::Result<DraftSource> LoadDraft(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& draft_id) override;
  base::Result<FormalSource> LoadFormal(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        const base::uuid::Uuid& version_id) override;

 private:
  base::pg::Pool pool_;
  std::shared_ptr<ViewAuthorizer> access_;
};

// The general export service.
class Service : public Exporter, public Projector {
 public:
  // clock and location together give the current time in Asia/Taipei.
  Service(std::shared_ptr<SourceRepository> repository, base::Clock clock,
          base::timeutil::Zone location);
  base::Result<std::string> ExportDraft(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        const base::uuid::Uuid& draft_id) override;
  base::Result<std::string> ExportFormal(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& version_id) override;
  base::Result<VarnestraExportProjection> ProjectDraft(const base::Context& ctx,
                                                       const base::uuid::Uuid& actor,
                                                       const base::uuid::Uuid& draft_id) override;
  base::Result<VarnestraExportProjection> ProjectFormal(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& version_id) override;

 private:
  std::shared_ptr<SourceRepository> repository_;
  base::Clock clock_;
  base::timeutil::Zone location_;
};

struct Handler {
  base::http::Handler serve;      // kRoutes; query profile=GENERAL|PCCES|PCCES_XML
  base::http::Handler readiness;  // kReadinessRoutes; query profile=PCCES
};

// pcces may be null; it serves PCCES_XML when it is also an XMLExporter and the readiness
// routes when it is also a ReadinessProvider.
Handler NewHandlerWithPCCES(std::shared_ptr<Exporter> exporter, std::shared_ptr<Exporter> pcces);

// The two-sheet general quote workbook of a projection.
base::Result<std::string> WriteGeneralWorkbook(const VarnestraExportProjection& projection);

struct ResourceStatistics {
  std::vector<ResourceStatistic> Rows;
  Decimal TotalAmount;
};
// Expands the lines through their unit price analyses into merged resource rows that add up to
// the lines' whole-dollar amounts; errors wrap ErrInvalidProjectionValue. Analyses are expanded
// afresh at every use (their 16-place rounding depends on it), so one build stops past 1,000,000
// rows reached ("analysis expansion limit") rather than follow a crafted doubling chain.
base::Result<ResourceStatistics> BuildResourceStatistics(
    std::span<const std::shared_ptr<const ProjectionLine>> lines,
    std::span<const ProjectionUnitPriceAnalysis> analyses);

// What the caller knows of the quote being projected.
struct BuildSource {
  std::string QuoteID;
  std::string State;  // "DRAFT" or "FORMAL"
  std::int64_t Revision = 0;
  std::int64_t Version = 0;
  base::Time GeneratedAt;
  base::timeutil::Zone GeneratedZone;
  std::vector<varnestras::numbering::Number> ResolvedItemNumbers;
};

struct FormalProjectionEvidence {
  std::string Document;
  std::string ResultDocument;
  std::string CalculationVersion;
  ProjectionTotals Totals;
};

// The display number of every node of a quote document, from its "itemNumbering" rule and its
// "nodes"; "saved varnestra requires item numbering" when the rule is missing or null.
base::Result<std::vector<varnestras::numbering::Number>> DeriveItemNumbers(
    std::string_view document);

// A draft, from its calculation result, which must reproduce itself when calculated again.
base::Result<VarnestraExportProjection> BuildProjection(
    const BuildSource& source, const varnestras::document::Result& calculated);
// A saved version, from what was stored with it; nothing is calculated.
base::Result<VarnestraExportProjection> BuildFormalProjection(
    const BuildSource& source, const FormalProjectionEvidence& evidence);

}  // namespace workbookexport
