// The outbound delivery routes of a case: its work catalogue and its report results.
#include "internal/executionbilling/routes.h"

#include <algorithm>
#include <optional>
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

// The limit is 10 MiB (10 * 1024 * 1024 bytes) and is given both to the body read and to the JSON
// parser, so the two agree on the largest request.
constexpr size_t kMaxDeliveryRequestBody = 10'485'760;

void DeliveryNotFound(base::http::ResponseWriter& w) {
  base::http::WriteError(w, "404 page not found", 404);
}

// An attempt record's members stand in the order of its fields.
void ReplyDelivery(base::http::ResponseWriter& w, const base::Result<Delivery>& d, int status) {
  // On failure an empty value goes out beside the error; on success the error is a default one,
  // which stands for no error.
  ReplyInOrder(w, d ? DeliveryToJson(*d) : Value(), d ? base::Error() : d.error(), status);
}

// A case without deliveries is answered with an empty array, not null. A failed listing also
// builds an empty array, but passes its error along with it.
void ReplyDeliveries(base::http::ResponseWriter& w,
                     const base::Result<std::vector<Delivery>>& list) {
  Value out = Value::Array();
  // The conditional yields a temporary vector, which the range-for keeps alive until the loop
  // ends.
  for (const Delivery& d : list ? *list : std::vector<Delivery>()) out.Push(DeliveryToJson(d));
  ReplyInOrder(w, out, list ? base::Error() : list.error());
}

// Wraps an exported document, already in base64, together with the name of its format, so that the
// reader of the reply knows how to interpret the text.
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
  // A body that cannot be read, for instance because it is over the limit, is reported as invalid
  // input, just like one that does not parse.
  base::Result<std::string> body = req.ReadBody(kMaxDeliveryRequestBody);
  if (!body) return base::Fail(ledger::ErrInvalid);
  base::Result<Value> v = base::json::Parse(*body, {.max_bytes = kMaxDeliveryRequestBody});
  if (!v || !v->is_object()) return base::Fail(ledger::ErrInvalid);
  std::string recipient;
  for (const auto& m : v->members()) {
    if (!base::strings::EqualFoldAscii(m.key.view(), "recipientInstallationId")) {
      return base::Fail(ledger::ErrInvalid);
    }
    // A null counts as not given: {"recipientInstallationId":null} yields the same empty text as
    // {}. The caller has to deal with an empty recipient.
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
  // Stricter than the catalogue reader: nulls are refused by the parser and nesting is capped at
  // 64 levels, although a valid body has just one level.
  base::Result<Value> v = base::json::Parse(
      *body, {.max_bytes = kMaxDeliveryRequestBody, .max_depth = 64, .refuse_nulls = true});
  if (!v || !v->is_object() || v->members().size() > 1) return base::Fail(ledger::ErrInvalid);
  // {} is accepted and gives an empty recipient, which goes on to the prepare call as it is.
  if (v->members().empty()) return std::string();
  const auto& m = v->members()[0];
  // The member name must match exactly here, including case, while the catalogue reader ignores
  // ASCII case.
  if (m.key.view() != "recipientInstallationId" || !m.value.is_string()) {
    return base::Fail(ledger::ErrInvalid);
  }
  return std::string(m.value.string_value());
}

// Exactly an empty JSON object.
bool EmptyObjectBody(base::http::Request& req) {
  // Failures to read or parse count as not empty, so the caller has one refusal for them all. {}
  // passes; [] and {"a":1} do not.
  base::Result<std::string> body = req.ReadBody(kMaxDeliveryRequestBody);
  if (!body) return false;
  base::Result<Value> v = base::json::Parse(*body, {.max_bytes = kMaxDeliveryRequestBody});
  return v && v->is_object() && v->members().empty();
}

// The attempt of …/deliveries/{attemptId}/…, canonical text only; nullopt once refused.
std::optional<base::uuid::Uuid> Attempt(const RouteCall& c) {
  const std::string_view text = c.req.PathValue("attemptId");
  if (!platform::companyconnection::IsCanonicalUuid(text)) {
    Reply(c.w, {}, ledger::ErrInvalid);
    return std::nullopt;
  }
  // The result is dereferenced without a test because text that passed the canonical check is
  // taken to parse. Keep the check ahead of this line.
  return *base::uuid::Parse(text);
}

// What a route asks of the deliveries for one attempt.
using AttemptChange = base::Result<Delivery> (SiblingDeliveries::*)(const base::Context&,
                                                                    const base::uuid::Uuid&,
                                                                    const base::uuid::Uuid&,
                                                                    const base::uuid::Uuid&);
using AttemptExport = base::Result<std::string> (SiblingDeliveries::*)(const base::Context&,
                                                                       const base::uuid::Uuid&,
                                                                       const base::uuid::Uuid&,
                                                                       const base::uuid::Uuid&);
using AttemptReceipt = base::Result<Delivery> (SiblingDeliveries::*)(const base::Context&,
                                                                     const base::uuid::Uuid&,
                                                                     const base::uuid::Uuid&,
                                                                     const base::uuid::Uuid&,
                                                                     std::string_view);

// Send and renew have the same signature, so a member pointer selects the operation and the id
// check and reply are written once. The actor and case id share a type, so swapping them would
// still compile.
void ServeAttemptChange(const RouteCall& c, SiblingDeliveries& d, AttemptChange change) {
  const std::optional<base::uuid::Uuid> attempt = Attempt(c);
  if (!attempt) return;
  ReplyDelivery(c.w, (d.*change)(c.req.ctx, c.actor, c.case_id, *attempt), 200);
}

// A report-results send or renewal: its body is checked before the attempt's id is.
void ServeEmptyBodyChange(const RouteCall& c, SiblingDeliveries& d, AttemptChange change) {
  // A request with both a bad body and a bad attempt id is refused here, before the id is looked
  // at.
  if (!EmptyObjectBody(c.req)) {
    Reply(c.w, {}, ledger::ErrInvalid);
    return;
  }
  ServeAttemptChange(c, d, change);
}

// Exporting reads no request body; the attempt id in the path is the only input besides the actor
// and the case.
void ServeAttemptExport(const RouteCall& c, SiblingDeliveries& d, AttemptExport read) {
  const std::optional<base::uuid::Uuid> attempt = Attempt(c);
  if (!attempt) return;
  ReplyExport(c.w, (d.*read)(c.req.ctx, c.actor, c.case_id, *attempt));
}

// The attempt id is checked before the receipt body is read, so a malformed id costs no body read.
// An error from reading the receipt is passed on unchanged.
void ServeAttemptReceipt(const RouteCall& c, SiblingDeliveries& d, AttemptReceipt import) {
  const std::optional<base::uuid::Uuid> attempt = Attempt(c);
  if (!attempt) return;
  base::Result<std::string> body = readDeliveryReceipt(c.req);
  if (!body) {
    Reply(c.w, {}, body.error());
    return;
  }
  ReplyDelivery(c.w, (d.*import)(c.req.ctx, c.actor, c.case_id, *attempt, *body), 200);
}

}  // namespace
}  // namespace executionbilling::sibling::delivery

namespace executionbilling {

namespace delivery = sibling::delivery;

delivery::SiblingDeliveries* HandlerRoutes::Deliveries(const RouteCall& c) {
  const Handler& h = c.handler;
  if (h.store_ == nullptr || h.store_->sibling_deliveries() == nullptr) {
    h.standins_(c.w, c.req);
    return nullptr;
  }
  // Set before any route writes its reply, since a header added after the response has begun would
  // come too late. It keeps delivery data out of HTTP caches, and refusals made later carry it
  // too.
  c.w.header().Set("Cache-Control", "no-store");
  // The pointer is borrowed: the store keeps ownership, and callers use it just for the current
  // request.
  return h.store_->sibling_deliveries().get();
}

// Lists the recipients that the work-catalogue prepare route tests against. An empty list is
// answered as an empty array.
void HandlerRoutes::WorkCatalogRecipients(const RouteCall& c) {
  delivery::SiblingDeliveries* d = Deliveries(c);
  if (d == nullptr) return;
  base::Result<std::vector<exchange::PairedTuvo>> list =
      d->PairedTuvoRecipients(c.req.ctx, c.actor, c.case_id);
  base::json::Value out = base::json::Value::Array();
  for (const exchange::PairedTuvo& p : list ? *list : std::vector<exchange::PairedTuvo>()) {
    out.Push(ToJson(p));
  }
  Reply(c.w, out, list ? base::Error() : list.error());
}

void HandlerRoutes::WorkCatalogDeliveries(const RouteCall& c) {
  delivery::SiblingDeliveries* d = Deliveries(c);
  if (d == nullptr) return;
  delivery::ReplyDeliveries(c.w, d->WorkCatalogDeliveries(c.req.ctx, c.actor, c.case_id));
}

// The order is body, pairing list, membership, then creation, so nothing is created for a
// recipient that is not paired. A created attempt is answered with 201.
void HandlerRoutes::PrepareWorkCatalog(const RouteCall& c) {
  delivery::SiblingDeliveries* d = Deliveries(c);
  if (d == nullptr) return;
  base::Result<std::string> recipient = delivery::CatalogRecipient(c.req);
  if (!recipient) {
    Reply(c.w, {}, recipient.error());
    return;
  }
  base::Result<std::vector<exchange::PairedTuvo>> paired =
      d->PairedTuvoRecipients(c.req.ctx, c.actor, c.case_id);
  if (!paired) {
    Reply(c.w, {}, paired.error());
    return;
  }
  // The pairing list is compared byte for byte: another spelling of the id is not paired.
  const bool listed = std::ranges::any_of(*paired, [&](const exchange::PairedTuvo& p) {
    // Being in the list is not enough: an entry for the right installation with any status other
    // than PAIRED does not count. An omitted recipient arrives as empty text and has to pass the
    // same test.
    return p.installation_id == *recipient && p.status == "PAIRED";
  });
  if (!listed) {
    Reply(c.w, {}, ledger::ErrForbidden);
    return;
  }
  // The recipient comes before the actor and the case here, unlike the calls on an existing
  // attempt, where the actor comes first.
  delivery::ReplyDelivery(
      c.w, d->PrepareWorkCatalogDelivery(c.req.ctx, *recipient, c.actor, c.case_id), 201);
}

void HandlerRoutes::ExportWorkCatalog(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeAttemptExport(c, *d, &delivery::SiblingDeliveries::ExportWorkCatalogDelivery);
  }
}

// The request body is not read for a work-catalogue send, whereas a report-results send must bring
// an empty JSON object.
void HandlerRoutes::SendWorkCatalog(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeAttemptChange(c, *d,
                                 &delivery::SiblingDeliveries::SendPairedWorkCatalogDelivery);
  }
}

// Goes through the same helper as the send, so a malformed attempt id is refused in the same way,
// and a successful renewal is answered with 200.
void HandlerRoutes::RenewWorkCatalog(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeAttemptChange(c, *d, &delivery::SiblingDeliveries::RenewWorkCatalogDelivery);
  }
}

void HandlerRoutes::WorkCatalogReceipt(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeAttemptReceipt(c, *d,
                                  &delivery::SiblingDeliveries::ImportWorkCatalogDeliveryReceipt);
  }
}

// Another action of a work-catalogue attempt: its id is checked before the action is.
void HandlerRoutes::WorkCatalogOtherAction(const RouteCall& c) {
  // Both calls answer the request themselves when they fail, and the short circuit keeps the
  // second from running after the first has replied. The 404 is written only if neither has.
  if (Deliveries(c) == nullptr || !delivery::Attempt(c)) return;
  delivery::DeliveryNotFound(c.w);
}

void HandlerRoutes::DeliveryNotFound(const RouteCall& c) {
  if (Deliveries(c) != nullptr) delivery::DeliveryNotFound(c.w);
}

void HandlerRoutes::ReportResultsDeliveries(const RouteCall& c) {
  delivery::SiblingDeliveries* d = Deliveries(c);
  if (d == nullptr) return;
  delivery::ReplyDeliveries(c.w, d->ReportResultsDeliveries(c.req.ctx, c.actor, c.case_id));
}

// The recipient may be empty here, since {} is a valid body; it is handed on unchanged and the
// prepare call decides.
void HandlerRoutes::PrepareReportResults(const RouteCall& c) {
  delivery::SiblingDeliveries* d = Deliveries(c);
  if (d == nullptr) return;
  // No pairing test here: creation relies on the authority's outbound check, and the send
  // requires the recipient's confirmed pairing.
  base::Result<std::string> recipient = delivery::ResultsRecipient(c.req);
  if (!recipient) {
    Reply(c.w, {}, recipient.error());
    return;
  }
  delivery::ReplyDelivery(
      c.w, d->PrepareReportResultsDelivery(c.req.ctx, *recipient, c.actor, c.case_id), 201);
}

// The body must be exactly an empty JSON object, so a caller that sends options gets an error
// instead of having them silently ignored.
void HandlerRoutes::SendReportResults(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeEmptyBodyChange(c, *d,
                                   &delivery::SiblingDeliveries::SendPairedReportResultsDelivery);
  }
}

void HandlerRoutes::RenewReportResults(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeEmptyBodyChange(c, *d, &delivery::SiblingDeliveries::RenewReportResultsDelivery);
  }
}

void HandlerRoutes::ExportReportResults(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeAttemptExport(c, *d, &delivery::SiblingDeliveries::ExportReportResultsDelivery);
  }
}

// Takes a receipt that arrived by hand rather than over the direct link; the reply is the attempt
// as the import leaves it.
void HandlerRoutes::ReportResultsReceipt(const RouteCall& c) {
  if (delivery::SiblingDeliveries* d = Deliveries(c)) {
    delivery::ServeAttemptReceipt(c, *d,
                                  &delivery::SiblingDeliveries::ImportReportResultsDeliveryReceipt);
  }
}

}  // namespace executionbilling
