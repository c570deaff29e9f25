// The work-catalogue delivery routes below /api/v1/execution-cases/{caseId}/work-catalog.
#include <algorithm>
#include <string>
#include <vector>

#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/strings/strings.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling::sibling::delivery {

using base::json::Value;

namespace {

constexpr size_t kMaxDeliveryRequestBody = 10'485'760;

void DeliveryNotFound(base::http::ResponseWriter& w) {
  base::http::WriteError(w, "404 page not found", 404);
}

void ReplyDelivery(base::http::ResponseWriter& w, const base::Result<Delivery>& d, int status) {
  Reply(w, d ? DeliveryToJson(*d) : Value(), d ? base::Error() : d.error(), status);
}

void ReplyDeliveries(base::http::ResponseWriter& w,
                     const base::Result<std::vector<Delivery>>& list) {
  Value out = Value::Array();
  for (const Delivery& d : list ? *list : std::vector<Delivery>()) out.Push(DeliveryToJson(d));
  Reply(w, out, list ? base::Error() : list.error());
}

void ReplyExport(base::http::ResponseWriter& w, const base::Result<std::string>& b64) {
  Reply(w,
        b64 ? Value::Object()
                  .Set("format", Value::String(kSignedExchangeFormat))
                  .Set("documentBase64", Value::String(*b64))
            : Value(),
        b64 ? base::Error() : b64.error());
}

// {"recipientInstallationId": text}, matched as the case request reader matches members: the
// exact name first, then ignoring ASCII case; any other member is refused.
base::Result<std::string> CatalogRecipient(base::http::Request& req) {
  base::Result<std::string> body = req.ReadBody(kMaxDeliveryRequestBody);
  if (!body) return base::Fail(ledger::ErrInvalid);
  base::Result<Value> v = base::json::Parse(*body, {.max_bytes = kMaxDeliveryRequestBody});
  if (!v || !v->is_object()) return base::Fail(ledger::ErrInvalid);
  std::string recipient;
  for (const auto& m : v->members()) {
    if (!base::strings::EqualFoldAscii(m.key.view(), "recipientInstallationId")) {
      return base::Fail(ledger::ErrInvalid);
    }
    if (m.value.is_null()) continue;
    if (!m.value.is_string()) return base::Fail(ledger::ErrInvalid);
    recipient = std::string(m.value.string_value());
  }
  return recipient;
}

// A JSON object whose only possible member is recipientInstallationId, text, once, not null.
base::Result<std::string> ResultsRecipient(base::http::Request& req) {
  base::Result<std::string> body = req.ReadBody(kMaxDeliveryRequestBody);
  if (!body) return base::Fail(ledger::ErrInvalid);
  base::Result<Value> v = base::json::Parse(
      *body, {.max_bytes = kMaxDeliveryRequestBody, .max_depth = 64, .refuse_nulls = true});
  if (!v || !v->is_object() || v->members().size() > 1) return base::Fail(ledger::ErrInvalid);
  if (v->members().empty()) return std::string();
  const auto& m = v->members()[0];
  if (m.key.view() != "recipientInstallationId" || !m.value.is_string()) {
    return base::Fail(ledger::ErrInvalid);
  }
  return std::string(m.value.string_value());
}

// Exactly an empty JSON object.
bool EmptyObjectBody(base::http::Request& req) {
  base::Result<std::string> body = req.ReadBody(kMaxDeliveryRequestBody);
  if (!body) return false;
  base::Result<Value> v = base::json::Parse(*body, {.max_bytes = kMaxDeliveryRequestBody});
  return v && v->is_object() && v->members().empty();
}

}  // namespace

void serveWorkCatalog(SiblingDeliveries& deliveries, base::http::ResponseWriter& w,
                      base::http::Request& req, const std::vector<std::string_view>& parts,
                      const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  w.header().Set("Cache-Control", "no-store");
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (parts.size() == 3 && get && parts[2] == "recipients") {
    base::Result<std::vector<exchange::PairedTuvo>> list =
        deliveries.PairedTuvoRecipients(req.ctx, actor, case_id);
    Value out = Value::Array();
    for (const exchange::PairedTuvo& p : list ? *list : std::vector<exchange::PairedTuvo>()) {
      out.Push(ToJson(p));
    }
    Reply(w, out, list ? base::Error() : list.error());
    return;
  }
  if (parts.size() == 3 && parts[2] == "deliveries" && get) {
    ReplyDeliveries(w, deliveries.WorkCatalogDeliveries(req.ctx, actor, case_id));
    return;
  }
  if (parts.size() == 3 && parts[2] == "deliveries" && post) {
    base::Result<std::string> recipient = CatalogRecipient(req);
    if (!recipient) {
      Reply(w, {}, recipient.error());
      return;
    }
    base::Result<std::vector<exchange::PairedTuvo>> paired =
        deliveries.PairedTuvoRecipients(req.ctx, actor, case_id);
    if (!paired) {
      Reply(w, {}, paired.error());
      return;
    }
    // The pairing list is compared byte for byte: another spelling of the id is not paired.
    const bool listed = std::ranges::any_of(*paired, [&](const exchange::PairedTuvo& p) {
      return p.installation_id == *recipient && p.status == "PAIRED";
    });
    if (!listed) {
      Reply(w, {}, ledger::ErrForbidden);
      return;
    }
    ReplyDelivery(w, deliveries.PrepareWorkCatalogDelivery(req.ctx, *recipient, actor, case_id),
                  201);
    return;
  }
  if (parts.size() != 5 || parts[2] != "deliveries" || !(get || post)) {
    DeliveryNotFound(w);
    return;
  }
  if (!platform::companyconnection::IsCanonicalUuid(parts[3])) {
    Reply(w, {}, ledger::ErrInvalid);
    return;
  }
  const base::uuid::Uuid attempt = *base::uuid::Parse(parts[3]);
  const std::string_view action = parts[4];
  if (get && action == "export") {
    ReplyExport(w, deliveries.ExportWorkCatalogDelivery(req.ctx, actor, case_id, attempt));
  } else if (post && action == "send") {
    ReplyDelivery(w, deliveries.SendPairedWorkCatalogDelivery(req.ctx, actor, case_id, attempt),
                  200);
  } else if (post && action == "renew") {
    ReplyDelivery(w, deliveries.RenewWorkCatalogDelivery(req.ctx, actor, case_id, attempt), 200);
  } else if (post && action == "receipt") {
    base::Result<std::string> body = readDeliveryReceipt(req);
    if (!body) {
      Reply(w, {}, body.error());
      return;
    }
    ReplyDelivery(
        w, deliveries.ImportWorkCatalogDeliveryReceipt(req.ctx, actor, case_id, attempt, *body),
        200);
  } else {
    DeliveryNotFound(w);
  }
}

void serveReportResults(SiblingDeliveries& deliveries, base::http::ResponseWriter& w,
                        base::http::Request& req, const std::vector<std::string_view>& parts,
                        const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  w.header().Set("Cache-Control", "no-store");
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (parts.size() == 3 && parts[2] == "deliveries" && get) {
    ReplyDeliveries(w, deliveries.ReportResultsDeliveries(req.ctx, actor, case_id));
    return;
  }
  if (parts.size() == 3 && parts[2] == "deliveries" && post) {
    // No pairing test here: creation relies on the authority's outbound check, and the send
    // requires the recipient's confirmed pairing.
    base::Result<std::string> recipient = ResultsRecipient(req);
    if (!recipient) {
      Reply(w, {}, recipient.error());
      return;
    }
    ReplyDelivery(w, deliveries.PrepareReportResultsDelivery(req.ctx, *recipient, actor, case_id),
                  201);
    return;
  }
  if (parts.size() != 5 || parts[2] != "deliveries") {
    DeliveryNotFound(w);
    return;
  }
  const std::string_view action = parts[4];
  const bool known = (get && action == "export") ||
                     (post && (action == "send" || action == "renew" || action == "receipt"));
  if (!known) {
    DeliveryNotFound(w);
    return;
  }
  if ((action == "send" || action == "renew") && !EmptyObjectBody(req)) {
    Reply(w, {}, ledger::ErrInvalid);
    return;
  }
  if (!platform::companyconnection::IsCanonicalUuid(parts[3])) {
    Reply(w, {}, ledger::ErrInvalid);
    return;
  }
  const base::uuid::Uuid attempt = *base::uuid::Parse(parts[3]);
  if (action == "export") {
    ReplyExport(w, deliveries.ExportReportResultsDelivery(req.ctx, actor, case_id, attempt));
  } else if (action == "send") {
    ReplyDelivery(w, deliveries.SendPairedReportResultsDelivery(req.ctx, actor, case_id, attempt),
                  200);
  } else if (action == "renew") {
    ReplyDelivery(w, deliveries.RenewReportResultsDelivery(req.ctx, actor, case_id, attempt), 200);
  } else {
    base::Result<std::string> body = readDeliveryReceipt(req);
    if (!body) {
      Reply(w, {}, body.error());
      return;
    }
    ReplyDelivery(
        w, deliveries.ImportReportResultsDeliveryReceipt(req.ctx, actor, case_id, attempt, *body),
        200);
  }
}

}  // namespace executionbilling::sibling::delivery
