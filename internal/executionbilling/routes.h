// The functions behind execution billing's route tables, private to the package. The tables sit
// beside the dispatch that reads them: the product-exchange routes in exchange/handler.cc, the
// case routes and what the loopback subtrees answer off them in handler.cc. Each function is
// defined in the file of its family (named below) and receives the request as the handler's
// ServeHTTP resolved it; a route whose pattern names {caseId} runs only once that id parsed.
#pragma once

#include <optional>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/executionbilling.h"

namespace executionbilling {

namespace sibling::delivery {
class SiblingDeliveries;
}  // namespace sibling::delivery

// One request on its way to its route function.
struct RouteCall {
  const Handler& handler;
  base::http::ResponseWriter& w;
  base::http::Request& req;
  const base::uuid::Uuid& actor;
  base::uuid::Uuid case_id;  // nil on the routes without {caseId}
};

struct HandlerRoutes {
  using Serve = void (*)(const RouteCall&);

  // exchange/handler.cc: the product-exchange route of req, or nullptr.
  static const Serve* ProductExchangeRoute(base::http::Request& req);
  static void CompanyDevice(const RouteCall& c);
  static void PairCompanyDevice(const RouteCall& c);
  static void RefreshCompanyDevice(const RouteCall& c);
  static void ProductListener(const RouteCall& c);
  static void ChangeProductListener(const RouteCall& c);
  static void LANPairingWindow(const RouteCall& c);
  static void OpenLANPairingWindow(const RouteCall& c);
  static void CloseLANPairingWindow(const RouteCall& c);
  static void ConfirmLANPhone(const RouteCall& c);
  static void RemovePeer(const RouteCall& c);

  // handler.cc
  static void SourceVersions(const RouteCall& c);
  static void ListCases(const RouteCall& c);
  static void CreateCase(const RouteCall& c);
  static void CaseView(const RouteCall& c);
  static void CaseCommand(const RouteCall& c);
  static void PricingPreview(const RouteCall& c);
  static void SegmentPreview(const RouteCall& c);
  static void EstimateWorkbook(const RouteCall& c);
  static void CostWorkbook(const RouteCall& c);
  static void AssignmentExport(const RouteCall& c);
  static void ImportExport(const RouteCall& c);
  static void SignedImport(const RouteCall& c);
  static void SignedTransfer(const RouteCall& c);
  static void StandIn(const RouteCall& c);
  static void CaseListMethodNotAllowed(const RouteCall& c);
  static void CaseNotFound(const RouteCall& c);

  // handler_downloads.cc
  static void SourceHistory(const RouteCall& c);
  static void SourceHistoryWorkbook(const RouteCall& c);
  static void SourceHistoryNotFound(const RouteCall& c);

  // fieldlink/management.cc; every route first passes the management checks.
  static void FieldLinkStatus(const RouteCall& c);
  static void FieldLinkOffer(const RouteCall& c);
  static void FieldLinkPairings(const RouteCall& c);
  static void RevokeFieldLinkPairing(const RouteCall& c);
  static void FieldLinkNotFound(const RouteCall& c);
  // The case once the management window allows another request and the actor manages it;
  // nullopt once the refusal is written.
  static std::optional<base::json::Value> ManagedCase(const RouteCall& c);

  // sibling/delivery/routes.cc; every route first finds the store's outbound deliveries.
  static void ReportResultsDeliveries(const RouteCall& c);
  static void PrepareReportResults(const RouteCall& c);
  static void SendReportResults(const RouteCall& c);
  static void RenewReportResults(const RouteCall& c);
  static void ExportReportResults(const RouteCall& c);
  static void ReportResultsReceipt(const RouteCall& c);
  static void WorkCatalogDeliveries(const RouteCall& c);
  static void WorkCatalogRecipients(const RouteCall& c);
  static void PrepareWorkCatalog(const RouteCall& c);
  static void SendWorkCatalog(const RouteCall& c);
  static void RenewWorkCatalog(const RouteCall& c);
  static void ExportWorkCatalog(const RouteCall& c);
  static void WorkCatalogReceipt(const RouteCall& c);
  static void WorkCatalogOtherAction(const RouteCall& c);
  static void DeliveryNotFound(const RouteCall& c);
  // The deliveries with no-store set on the answer; nullptr once the stand-ins answered (a
  // store built without them).
  static sibling::delivery::SiblingDeliveries* Deliveries(const RouteCall& c);
};

}  // namespace executionbilling
