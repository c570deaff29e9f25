// Public-works budget workbooks: import of eTender budget XML with preview and issues
// (imports.h, preview.h), confirmation into a project and a quote draft, the per-version
// public-works snapshot written by the quote save.
// Every store, service, hook and handler here, and every implementation of the creator
// interfaces, is safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "base/uuid/uuid.h"
#include "internal/customers/customers.h"
#include "internal/publicworks/workbook/document_builder.h"
#include "internal/publicworks/workbook/import_slots.h"
#include "internal/publicworks/workbook/imports.h"
#include "internal/publicworks/workbook/preview.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/draft/draft.h"
#include "internal/varnestras/save/save.h"

namespace publicworks::workbook {

// The patterns of the upload handlers and the confirmation, from the route tables beside them.
extern const std::span<const std::string_view> kImportRoutes;
extern const std::span<const std::string_view> kPreviewRoutes;
extern const std::span<const std::string_view> kIssuesRoutes;
extern const std::span<const std::string_view> kConfirmRoutes;

struct UploadOptions {
  // Where each upload makes its private spill folder; "" is $TMPDIR, else /tmp.
  std::string temp_root;
  // The gate every upload passes from reading its file to the end of its answer; none: a gate of
  // kImportSlots of the handler's own.
  std::shared_ptr<ImportSlots> slots = nullptr;
  // How long an upload waits for a slot before it is answered 503 IMPORT_CAPACITY_FULL.
  std::chrono::milliseconds slot_wait = kImportSlotWait;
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

// The confirmation's sentinels; the handler answers each with its own status and code.
inline const base::Error ErrConfirmationNotFound =
    base::Sentinel("confirmation resource not found");
inline const base::Error ErrConfirmationInvalid = base::Sentinel("confirmation request is invalid");
inline const base::Error ErrConfirmationConflict =
    base::Sentinel("confirmation conflicts with existing state");
inline const base::Error ErrConfirmationIdempotencyKeyReused =
    base::Sentinel("confirmation idempotency key reused");

// Creates the confirmed project inside the confirmation's transaction (the customer store); the
// customer store's errors come back unchanged.
class TransactionProjectCreator {
 public:
  virtual ~TransactionProjectCreator() = default;
  virtual base::Result<base::uuid::Uuid> CreateProjectInTransaction(
      const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& customer,
      const base::uuid::Uuid& actor, std::string_view name, const base::uuid::Uuid& contact,
      bool is_active, std::string_view format) = 0;
};

// Creates the quote case and first draft of the confirmed import in the same transaction.
class TransactionDraftCreator {
 public:
  virtual ~TransactionDraftCreator() = default;
  virtual base::Result<varnestras::draft::Response> CreateInTransaction(
      const base::Context& ctx, base::pg::Tx& tx,
      const varnestras::draft::TransactionCreateCommand& cmd) = 0;
};

// The two creators over the customer and draft stores.
std::shared_ptr<TransactionProjectCreator> NewProjectCreator(
    std::shared_ptr<customers::Store> customers);
std::shared_ptr<TransactionDraftCreator> NewDraftCreator(
    std::shared_ptr<varnestras::draft::PostgresStore> drafts);

struct ConfirmationProject {
  std::string mode;  // "NEW" or "EXISTING"
  base::uuid::Uuid project_id;
  std::string name;
  base::uuid::Uuid responsible_contact_id;
};

struct ConfirmationMapping {
  std::vector<NodeSelection> selections;
  varnestras::numbering::Rule item_numbering;
  std::string price_presentation_basis;
};

struct ConfirmationCommand {
  base::uuid::Uuid actor_id;
  base::uuid::Uuid import_id;
  std::string idempotency_key;  // trimmed
  base::uuid::Uuid enterprise_customer_id;
  ConfirmationProject project;
  ConfirmationMapping mapping;
};

struct ConfirmationResponse {
  base::uuid::Uuid import_id;
  base::uuid::Uuid customer_id;
  base::uuid::Uuid project_id;
  base::uuid::Uuid quote_case_id;
  base::uuid::Uuid draft_id;
  std::int64_t revision = 0;
  std::string varnestra_format = "PCCES";
};
std::string ConfirmationResponseJson(const ConfirmationResponse& r);

// Turns a PREVIEW import into a PCCES project (found or created), a quote case with its first
// draft, the confirmation with its node mappings and, for a new project, its extension: all in
// one transaction with an idempotency record, so that a repeated request answers the same.
class ConfirmationService {
 public:
  // clock and location together give the current time in Asia/Taipei.
  ConfirmationService(base::pg::Pool pool, std::shared_ptr<quoteaccess::AccessResolver> access,
                      std::shared_ptr<TransactionProjectCreator> projects,
                      std::shared_ptr<TransactionDraftCreator> drafts, base::Clock clock,
                      base::timeutil::Zone location);
  base::Result<ConfirmationResponse> Confirm(const base::Context& ctx,
                                             const ConfirmationCommand& cmd);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  std::shared_ptr<TransactionProjectCreator> projects_;
  std::shared_ptr<TransactionDraftCreator> drafts_;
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

}  // namespace publicworks::workbook
