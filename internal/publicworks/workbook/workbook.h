// Public-works budget workbooks: import of eTender budget XML with preview and issues
// (imports.h, preview.h), confirmation into a project and a quote draft, the per-version
// public-works snapshot written by the quote save, and the public-works exports. The confirmation
// and the exports are stand-ins for now: the confirmation handler answers 401, 405, its 400
// IDEMPOTENCY_KEY_REQUIRED and otherwise 501; the export services answer the stand-in sentinel.
// Every store, service, hook and handler here, and every implementation of the creator
// interfaces, is safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "base/uuid/uuid.h"
#include "internal/publicworks/workbook/imports.h"
#include "internal/publicworks/workbook/preview.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/save/save.h"
#include "internal/workbookexport/workbookexport.h"

namespace publicworks::workbook {

inline constexpr std::string_view kImportRoutes[] = {
    "POST /api/v1/pcces-workbook-imports", "GET /api/v1/pcces-workbook-imports/{importId}"};
inline constexpr std::string_view kPreviewRoutes[] = {
    "GET /api/v1/pcces-workbook-imports/{importId}/preview"};
inline constexpr std::string_view kIssuesRoutes[] = {
    "GET /api/v1/pcces-workbook-imports/{importId}/issues"};
inline constexpr std::string_view kConfirmRoutes[] = {
    "POST /api/v1/pcces-workbook-imports/{importId}/confirm"};

struct UploadOptions {
  // Where each upload makes its private spill folder; "" is $TMPDIR, else /tmp.
  std::string temp_root;
};

struct UploadHandler {
  base::http::Handler serve;    // kImportRoutes: upload and summary
  base::http::Handler preview;  // kPreviewRoutes: source-row pages
  base::http::Handler issues;   // kIssuesRoutes: issue pages
};
// The eTender reading of an upload as the import keeps it: the eTender package's preview in this
// package's types, its refusals as Errors of the same code.
base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view bytes);

// Uploads go through inspect; every signed-in user may upload while the switch is on.
UploadHandler NewUploadHandler(std::shared_ptr<UploadRepository> repository,
                               BudgetXMLInspector inspect, UploadOptions options = {});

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

// kConfirmRoutes, with an Idempotency-Key.
base::http::Handler NewConfirmationHandler(std::shared_ptr<ConfirmationService> service);

// A PCCES version needs a PCCES project (these carry the save's snapshot-validation mark).
inline const base::Error ErrPCCESProjectRequired =
    base::Sentinel("PCCES export requires a PCCES project");
inline const base::Error ErrPCCESExtensionRequired =
    base::Sentinel("PCCES export requires project extension fields");

// The save hook that keeps, with each PCCES-format version, the project's public-works fields as
// they were at the save, so that later exports of the version do not follow later project edits.
class VersionSnapshotWriter : public varnestras::save::VersionSnapshotWriter {
 public:
  // Inserts one public_works_quote_version_snapshots row in tx. A missing project id is
  // ErrPCCESProjectRequired; a project without its extension row, or one lacking its code,
  // accounting subject or work location, ErrPCCESExtensionRequired.
  base::Error SaveVersionSnapshot(const base::Context& ctx, base::pg::Tx& tx,
                                  const base::uuid::Uuid& quote_version_id,
                                  const std::optional<base::uuid::Uuid>& project_id) override;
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
