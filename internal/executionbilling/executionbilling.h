// Execution billing of won quotes: the case store and its HTTP interface. The folders below hold
// the families the handler serves besides the cases: the device, pairing and listener routes of
// product exchange (exchange/), the local field link (fieldlink/) and the signed document
// exchange with sibling products (sibling/, its outbound deliveries in sibling/delivery/).
// The store and the handler are safe for concurrent use (the device settings sit behind their
// own lock, in exchange::DeviceStore).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/attachments/attachments.h"
#include "internal/executionbilling/exchange/device_store.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/source_history.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/companyconnection/binding.h"
#include "platform/localtransfer/authority/authority.h"

namespace executionbilling {

namespace fieldlink {
class LANLink;
struct LANHandlerState;
}  // namespace fieldlink

// The loopback mounts: every method and path below the two subtrees and the exact case list
// reach the handler, which gives its own answers off its routes.
extern const std::span<const std::string_view> kRoutes;
// The device, listener and LAN pairing routes below the product-exchange mount; the public
// origin mounts each of them on its own.
extern const std::span<const std::string_view> kProductExchangeRoutes;
// The routes below the other mounts, which the public origin mounts each on its own.
extern const std::span<const std::string_view> kDispatchedRoutes;

inline const base::Error kFieldLinkAddress =
    base::Sentinel("field link requires a private IPv4 address, port, and state directory");

// A won quote version a case can be made from.
struct SourceVersion {
  std::string version_id;
  std::string case_id;
  std::string quote_number;
  int64_t version_no = 0;
  std::string customer_name;
  std::string project_name;
  int64_t gross_total = 0;
};

// The body of a creation, checked by ledger::Decode("CreateInput").
struct CreateInput {
  std::string name;
  std::optional<std::string> source_version_id = {};
  std::string acceptance_basis;
  std::vector<std::string> initial_capabilities = {};
};

// One case of List: the caller's own grant list as stored.
struct CaseListEntry {
  std::string id;
  std::string name;
  int64_t revision = 0;
  base::json::Value capabilities;
};

// The sibling exchange verifies a sibling field report again before and after CONFIRM_REPORT
// and ADD_FEEDBACK change the case; until it exists nothing needs verifying.

class ReportReverifier {
 public:
  virtual ~ReportReverifier() = default;
  virtual base::Error ReportConfirmation(const base::Context& ctx, base::pg::Tx& tx,
                                         base::json::Value& c, const base::json::Value& payload,
                                         const base::uuid::Uuid& actor) = 0;
  virtual base::Error ReportFeedback(const base::Context& ctx, base::pg::Tx& tx,
                                     const base::json::Value& c, const base::json::Value& payload,
                                     const base::uuid::Uuid& actor) = 0;
};

namespace exchange {
class productListener;
class productPairing;
struct phoneBootstrap;
}  // namespace exchange
namespace sibling {
class Exchange;
namespace delivery {
class SiblingDeliveries;
}  // namespace delivery
}  // namespace sibling

// The cases in execution_billing_cases. Three writers change a case's row, each through
// cases::LockCase and cases::WriteCase: the commands of this store (Execute, each recorded in
// execution_billing_operations), the batches the local field link receives, and the documents of
// the sibling intake. Every operation first resolves the actor through quote access (its
// unauthenticated error otherwise); errors are the ledger's, quote access's, or the database's
// unchanged.
class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::Store> access,
        std::shared_ptr<attachments::Store> files, std::string attachment_dir);
  // The authority client, the device directory and the transfer I/O helper, once known.
  void SetDeviceSettings(exchange::DeviceSettings settings) {
    devices_.SetDeviceSettings(std::move(settings));
  }
  void SetReportReverifier(std::shared_ptr<ReportReverifier> reverifier);
  // The outbound sibling deliveries; a store without them (tests) answers their routes 501.
  void SetSiblingDeliveries(std::shared_ptr<sibling::delivery::SiblingDeliveries> deliveries);
  const std::shared_ptr<sibling::delivery::SiblingDeliveries>& sibling_deliveries() const {
    return deliveries_;
  }
  // The exchange device and the paired sibling installations.
  exchange::DeviceStore& devices() { return devices_; }

  base::Result<std::vector<SourceVersion>> Sources(const base::Context& ctx,
                                                   const base::uuid::Uuid& actor);
  // The new case document.
  base::Result<base::json::Value> Create(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const CreateInput& input);
  // The whole case; ErrNotFound also when the actor holds no grant in it.
  base::Result<base::json::Value> Get(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& case_id);
  // The actor's cases, the latest changed first.
  base::Result<std::vector<CaseListEntry>> List(const base::Context& ctx,
                                                const base::uuid::Uuid& actor);
  // The case after the command, or the recorded answer of the same request made before.
  base::Result<base::json::Value> Execute(const base::Context& ctx, const base::uuid::Uuid& actor,
                                          const base::uuid::Uuid& case_id,
                                          const ledger::Command& command);
  // The WORK_PACKAGE of an assignment with its evidence files, and the REPORT_RESULTS of an
  // import; both need MANAGE and an active company binding of the actor's organisation.
  base::Result<base::json::Value> Export(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& case_id,
                                         std::string_view assignment_id);
  base::Result<base::json::Value> ExportResults(const base::Context& ctx,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& case_id,
                                                std::string_view batch_id);
  // The source history of the case for any grant holder.
  base::Result<base::json::Value> SourceHistory(const base::Context& ctx,
                                                const ledger::SourceHistoryFilter& filter,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& case_id);
  // The estimate workbook (FINANCE or REVIEW) and the cost workbook (FINANCE) of the case.
  base::Result<std::string> ExportEstimateWorkbook(const base::Context& ctx,
                                                   const base::uuid::Uuid& actor,
                                                   const base::uuid::Uuid& case_id);
  base::Result<std::string> ExportCostWorkbook(const base::Context& ctx,
                                               const base::uuid::Uuid& actor,
                                               const base::uuid::Uuid& case_id);
  // The segment preview of a won quote version for the case, and the pricing preview of
  // allocations (a PricingInput); neither saves anything.
  base::Result<base::json::Value> PreviewSegment(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 const base::uuid::Uuid& case_id,
                                                 const base::json::Value& input);
  base::Result<base::json::Value> PreviewPricing(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 const base::uuid::Uuid& case_id,
                                                 const base::json::Value& input);

  // The peers offered as recipients of a case: MANAGE on the case suffices.
  base::Result<std::vector<exchange::PairedTuvo>> PairedTuvoRecipients(
      const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id);
  // What the field link, the sibling exchange and the routes share with the store: the same
  // pool, clock, quote access and attachment directory, all set once at start.
  base::pg::Pool& pool() { return pool_; }
  const base::Clock& clock() const { return clock_; }
  base::Time Now() const { return clock_(); }
  const std::shared_ptr<quoteaccess::Store>& access() const { return access_; }
  const std::string& attachmentDir() const { return attachment_dir_; }

 private:
  // The document text of a version that may become a contract segment: viewable by the actor,
  // the winning version of a live won quote case, neither voided nor deleted.
  base::Result<std::string> SegmentSource(const base::Context& ctx, const base::uuid::Uuid& actor,
                                          std::string_view version_id);
  // The exporting installation as an exchange source; ErrForbidden without an active binding
  // of the actor's organisation or without a subject of the actor.
  base::Result<base::json::Value> ExportSource(const base::Context& ctx,
                                               const base::uuid::Uuid& actor);
  base::Error ValidateAttachment(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::json::Value& c, std::string_view version_id);
  base::Result<base::json::Value> ExecuteLocked(
      const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& case_id, const ledger::Command& command,
      const std::optional<base::Result<std::string>>& source,
      std::span<const base::Error> attachment_views);

  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::Store> access_;
  std::shared_ptr<attachments::Store> files_;
  std::string attachment_dir_;
  exchange::DeviceStore devices_;
  std::shared_ptr<ReportReverifier> reverifier_;
  std::shared_ptr<sibling::delivery::SiblingDeliveries> deliveries_;
};

// The case as a viewer sees it: the viewer's capabilities, no quote documents, unallocated
// invoice amounts, and only the members the viewer's capabilities show; members in sorted order
// and numbers carried as doubles, as every client of the view has read it.
base::json::Value View(const base::json::Value& c, const base::uuid::Uuid& viewer);
// The success body of a route that answers with the view: {"data": view} and a newline, written
// straight from the case (which stays unchanged, so a parsed case is never copied).
std::string ViewBody(const base::json::Value& c, const base::uuid::Uuid& viewer);

// The package's answer envelope: {"data": …} with status, or {"error":{"code":…}} from the error
// table when err is set; both as application/json, no-store, followed by a newline.
void Reply(base::http::ResponseWriter& w, const base::json::Value& data, const base::Error& err,
           int status = 200);
// The same envelope with the data's members in the order they were set, for the answers whose
// records their clients read in a documented order; the canonical sorted form is Reply's.
void ReplyInOrder(base::http::ResponseWriter& w, const base::json::Value& data,
                  const base::Error& err = {}, int status = 200);

// Sends workbook bytes as an attachment of that file name (token characters only), no-store.
void WriteWorkbookDownload(base::http::ResponseWriter& w, std::string_view filename,
                           std::string_view bytes);

// The body of at most 10 MiB decoded strictly as the named ledger record; ErrInvalid otherwise.
base::Result<base::json::Value> ReadRequest(base::http::Request& req, std::string_view record);

class Handler {
 public:
  // listener holds the same store and pairing window; the handler connects it to the sibling
  // exchange, which receives what paired installations send it.
  Handler(std::shared_ptr<Store> store, std::shared_ptr<exchange::productPairing> pairing,
          std::shared_ptr<exchange::productListener> listener);

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;
  base::http::Handler AsHandler() const;  // the Handler must outlive it

  // Starts the local field link, served until ctx ends. An empty address does nothing; otherwise
  // the address must be a private IPv4 address with a port in 1..65535 and both folders must be
  // given (kFieldLinkAddress); the identity, listener and announcement errors end the start.
  base::Error StartLAN(const base::Context& ctx, std::string_view address,
                       std::string_view state_dir, std::string_view attachment_dir,
                       std::string_view advertised_endpoint);
  // Restores the product-exchange listener from its saved settings; failures only show in the
  // listener's status and the saved row.
  void RestoreProductListener(const base::Context& ctx, std::string_view attachment_dir);

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<exchange::productPairing> pairing_;
  std::shared_ptr<exchange::productListener> listener_;
  std::shared_ptr<fieldlink::LANHandlerState> lan_;
  // Hands what the listener receives to the sibling exchange.
  void ConnectListener();
  // The route functions, each beside its family.
  friend struct HandlerRoutes;

 public:
  // The LAN pairing window (GET, POST and DELETE …/lan-pairing) and the confirmation of a
  // phone's claim (POST …/lan-pairing/confirm).
  base::Result<base::json::Value> LANPairing(const base::Context& ctx,
                                             const base::uuid::Uuid& actor) const;
  base::Result<base::json::Value> ChangeLANPairing(const base::Context& ctx,
                                                   const base::uuid::Uuid& actor, bool start) const;
  base::Result<base::json::Value> ConfirmLANPhone(const base::Context& ctx,
                                                  const base::uuid::Uuid& actor,
                                                  std::string_view offer_id,
                                                  std::string_view claim_id) const;

 private:
  // The window's phone bootstrap server and its enrollment document.
  base::Result<std::shared_ptr<exchange::phoneBootstrap>> newPhoneBootstrap(
      const base::Context& window, const std::string& preferred, const std::string& pair_endpoint,
      const platform::companyconnection::CompanyBinding& b,
      const platform::localtransfer::pairing::Offer& offer) const;
  void servePhoneClaim(base::http::ResponseWriter& w, base::http::Request& req,
                       const std::shared_ptr<exchange::phoneBootstrap>& bootstrap) const;
  void servePhoneMetadata(base::http::ResponseWriter& w, base::http::Request& req,
                          const std::shared_ptr<exchange::phoneBootstrap>& bootstrap) const;
  void servePhoneClaimSteps(base::http::ResponseWriter& w, base::http::Request& req,
                            const std::shared_ptr<exchange::phoneBootstrap>& bootstrap) const;
  // The sub-routes whose owners are not built yet.
  base::http::Handler standins_;
};

}  // namespace executionbilling
