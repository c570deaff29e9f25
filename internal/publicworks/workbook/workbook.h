// Public-works budget workbooks: import of budget workbooks and eTender XML with preview and
// issues, confirmation into a project and a quote draft, the per-version public-works snapshot
// written by the quote save, and the public-works exports. A stand-in for now: the handlers
// answer 401, 405, the confirmation's 400 IDEMPOTENCY_KEY_REQUIRED and otherwise 501; the hooks
// and services answer kNotImplemented.
//
// Every store, service and hook here is safe for concurrent use, and implementations of
// ProjectCreator and DraftCreator must be: saves and imports run on many threads.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/save/save.h"
#include "internal/workbookexport/workbookexport.h"

namespace publicworks::workbook {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class Store {
 public:
  Store(base::pg::Pool pool, std::shared_ptr<quoteaccess::AccessResolver> access,
        base::Clock clock);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  base::Clock clock_;
};

struct UploadHandler {
  base::http::Handler serve;    // import and import detail
  base::http::Handler preview;  // ".../preview"
  base::http::Handler issues;   // ".../issues"
};
UploadHandler NewUploadHandler(std::shared_ptr<Store> store);

struct NewProject {
  std::string customer_id;
  std::string name;
  std::string format;  // "PCCES"
};

// Creates the confirmed project inside the confirmation's transaction (the customer store).
class ProjectCreator {
 public:
  virtual ~ProjectCreator() = default;
  virtual base::Result<std::string> CreateProjectInTransaction(const base::Context& ctx,
                                                               base::pg::Tx& tx,
                                                               const base::uuid::Uuid& actor,
                                                               const NewProject& project) = 0;
};

// Creates the quote draft of the confirmed import inside the same transaction (the draft store).
class DraftCreator {
 public:
  virtual ~DraftCreator() = default;
  virtual base::Result<std::string> CreateDraftInTransaction(const base::Context& ctx,
                                                             base::pg::Tx& tx,
                                                             const base::uuid::Uuid& actor,
                                                             const std::string& project_id,
                                                             const std::string& document) = 0;
};

class ConfirmationService {
 public:
  // clock and location together give the current time in Asia/Taipei.
  ConfirmationService(base::pg::Pool pool, std::shared_ptr<quoteaccess::AccessResolver> access,
                      std::shared_ptr<ProjectCreator> projects,
                      std::shared_ptr<DraftCreator> drafts, base::Clock clock,
                      base::timeutil::Zone location);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  std::shared_ptr<ProjectCreator> projects_;
  std::shared_ptr<DraftCreator> drafts_;
  base::Clock clock_;
  base::timeutil::Zone location_;
};

// "POST /api/v1/pcces-workbook-imports/{importId}/confirm" with an Idempotency-Key.
base::http::Handler NewConfirmationHandler(std::shared_ptr<ConfirmationService> service);

// The save hook that writes the public-works snapshot of a PCCES-format version.
class VersionSnapshotWriter : public varnestras::save::VersionSnapshotHook {
 public:
  base::Error WriteVersionSnapshot(const base::Context& ctx, base::pg::Tx& tx,
                                   const varnestras::save::SavedVersion& version) override;
};

class PostgresPCCESProjectRepository {
 public:
  explicit PostgresPCCESProjectRepository(base::pg::Pool pool);

 private:
  base::pg::Pool pool_;
};

// The public-works export service: the export projection comes from the general service.
class PCCESExportService : public workbookexport::PCCESExporter,
                           public workbookexport::ReadinessProvider {
 public:
  PCCESExportService(std::shared_ptr<workbookexport::Service> projector,
                     std::shared_ptr<PostgresPCCESProjectRepository> projects);
  base::Result<workbookexport::ExportFile> ExportPCCES(const base::Context& ctx,
                                                       const base::uuid::Uuid& actor,
                                                       const workbookexport::ExportSource& source,
                                                       bool xml) override;
  base::Result<std::string> PCCESReadiness(const base::Context& ctx, const base::uuid::Uuid& actor,
                                           const workbookexport::ExportSource& source) override;

 private:
  std::shared_ptr<workbookexport::Service> projector_;
  std::shared_ptr<PostgresPCCESProjectRepository> projects_;
};

}  // namespace publicworks::workbook
