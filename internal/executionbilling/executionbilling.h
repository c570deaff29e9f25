// Execution billing of won quotes: the case ledger and its HTTP interface, together with the
// device, pairing and listener routes of product exchange, the local field link and the signed
// document exchange with sibling products. A stand-in for now: the handler answers 401, 404
// ("404 page not found") for an unknown path, 405 with an empty body for another method and 501
// otherwise; the field link refuses a bad address and is not served; the listener restore
// records that it is unavailable.
// The store, the pairing state, the listener object and the handler are safe for concurrent
// use (the device settings and the listener status sit behind their own locks).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/attachments/attachments.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/localtransfer/authority/authority.h"

namespace executionbilling {

// The loopback mounts: every method and path below the two subtrees and the exact case list
// reach the handler, which dispatches them itself.
inline constexpr std::string_view kRoutes[] = {
    "/api/v1/product-exchange/",
    "GET /api/v1/execution-source-versions",
    "/api/v1/execution-cases",
    "/api/v1/execution-cases/",
};

// The device, listener and LAN pairing routes the handler dispatches below its product-exchange
// mount; the public origin mounts each of them on its own.
inline constexpr std::string_view kProductExchangeRoutes[] = {
    "GET /api/v1/product-exchange/device",
    "POST /api/v1/product-exchange/pairings",
    "POST /api/v1/product-exchange/refresh",
    "GET /api/v1/product-exchange/listener",
    "POST /api/v1/product-exchange/listener",
    "GET /api/v1/product-exchange/lan-pairing",
    "POST /api/v1/product-exchange/lan-pairing",
    "DELETE /api/v1/product-exchange/lan-pairing",
    "POST /api/v1/product-exchange/lan-pairing/confirm",
    "DELETE /api/v1/product-exchange/lan-pairing/peers/{installationId}",
};

// The routes the handler dispatches below its mounts.
inline constexpr std::string_view kDispatchedRoutes[] = {
    "GET /api/v1/execution-source-versions",
    "GET /api/v1/execution-cases",
    "POST /api/v1/execution-cases",
    "GET /api/v1/execution-cases/{caseId}",
    "POST /api/v1/execution-cases/{caseId}/commands",
    "POST /api/v1/execution-cases/{caseId}/pricing-preview",
    "POST /api/v1/execution-cases/{caseId}/segment-preview",
    "GET /api/v1/execution-cases/{caseId}/estimates/export.xlsx",
    "GET /api/v1/execution-cases/{caseId}/costs/export.xlsx",
    "GET /api/v1/execution-cases/{caseId}/source-history",
    "GET /api/v1/execution-cases/{caseId}/source-history/export.xlsx",
    "GET /api/v1/execution-cases/{caseId}/assignments/{assignmentId}/export",
    "GET /api/v1/execution-cases/{caseId}/imports/{batchId}/export",
    "POST /api/v1/execution-cases/{caseId}/signed-import",
    "POST /api/v1/execution-cases/{caseId}/signed-transfer",
    "GET /api/v1/execution-cases/{caseId}/report-results/deliveries",
    "POST /api/v1/execution-cases/{caseId}/report-results/deliveries",
    "POST /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/send",
    "POST /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/renew",
    "GET /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/export",
    "POST /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/receipt",
    "GET /api/v1/execution-cases/{caseId}/work-catalog/deliveries",
    "GET /api/v1/execution-cases/{caseId}/work-catalog/recipients",
    "POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries",
    "POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/send",
    "POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/renew",
    "GET /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/export",
    "POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/receipt",
    "GET /api/v1/execution-cases/{caseId}/field-link/status",
    "POST /api/v1/execution-cases/{caseId}/field-link/offers",
    "GET /api/v1/execution-cases/{caseId}/field-link/pairings",
    "DELETE /api/v1/execution-cases/{caseId}/field-link/pairings/{pairingId}",
};

inline const base::Error kFieldLinkAddress =
    base::Sentinel("field link requires a private IPv4 address, port, and state directory");

// Given once the authority client exists (after the execution-billing store is built).
struct DeviceSettings {
  std::shared_ptr<platform::localtransfer::authority::Client> authority;
  std::string device_dir;     // <parent of the attachment directory>/product-exchange
  std::string device_origin;  // the base URL of the maker's services
  std::string transfer_io_path;
  std::string transfer_io_state_dir;
};

class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::AccessResolver> access,
        std::shared_ptr<attachments::Store> files, std::string attachment_dir);
  void SetDeviceSettings(DeviceSettings settings);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  std::shared_ptr<attachments::Store> files_;
  std::string attachment_dir_;
  std::mutex mu_;
  DeviceSettings device_;
};

// The product-exchange pairing state (built empty).
class PairingState {};

struct ListenerStatus {
  std::string state;   // "STOPPED" until restored, else "UNAVAILABLE" or "LISTENING"
  std::string reason;  // with UNAVAILABLE: "CONFIG_UNAVAILABLE", "TRANSFER_UNAVAILABLE", …
};

// The product-exchange listener object (built empty).
class ProductListener {
 public:
  ListenerStatus Status() const;
  void SetStatus(ListenerStatus status);

 private:
  mutable std::mutex mu_;
  ListenerStatus status_{"STOPPED", ""};
};

class Handler {
 public:
  Handler(std::shared_ptr<Store> store, std::shared_ptr<PairingState> pairing,
          std::shared_ptr<ProductListener> listener);

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;
  base::http::Handler AsHandler() const;  // the Handler must outlive it

  // Serves the local field link until ctx ends. An empty address does nothing; otherwise the
  // address must be a private IPv4 address with a port in 1..65535 and both folders must be
  // given (kFieldLinkAddress).
  base::Error StartLAN(const base::Context& ctx, std::string_view address,
                       std::string_view state_dir, std::string_view attachment_dir,
                       std::string_view advertised_endpoint);
  // Restores the product-exchange listener from its saved settings; failures only show in the
  // listener's status.
  void RestoreProductListener(const base::Context& ctx, std::string_view attachment_dir);

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<PairingState> pairing_;
  std::shared_ptr<ProductListener> listener_;
  base::http::Handler routes_;
};

}  // namespace executionbilling
