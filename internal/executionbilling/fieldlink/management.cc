// The field link's start from the handler and its management routes below
// /api/v1/execution-cases/{caseId}/field-link.
#include "base/json/reader.h"
#include "base/pg/pool.h"
#include "base/pg/row_scanner.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/fieldlink/fieldlink.h"
#include "internal/executionbilling/ledger/field_exchange.h"
#include "internal/executionbilling/routes.h"

namespace executionbilling {
namespace {

using base::json::Value;

// A null link and one that has become unavailable look the same to the client: all five members
// are present, with enabled false, empty strings, an empty list and port 0.
Value LANStatus(const fieldlink::LANLink* link) {
  const bool running = link != nullptr && !link->unavailable();
  Value endpoints = Value::Array();
  if (running) endpoints.Push(Value::String(link->endpoint()));
  return Value::Object()
      .Set("enabled", Value::Bool(running))
      .Set("serverId", Value::String(running ? link->serverID() : ""))
      .Set("certificateSha256", Value::String(running ? link->pin() : ""))
      .Set("endpoints", std::move(endpoints))
      .Set("port", Value::Number(running ? link->port() : 0));
}

// Every pairing of the case, newest first, its members in the order of the pairing's fields
// (the ids the server keeps to itself left out).
base::Result<Value> LANPairings(const base::Context& ctx, base::pg::Pool& pool,
                                const base::uuid::Uuid& case_id) {
  // The id as second sort key keeps the order steady when two pairings share a created_at.
  base::Result<base::pg::Rows> rows =
      pool.Query(ctx,
                 "SELECT id::text, assignment_id::text, assignee_subject, created_at, revoked_at "
                 "FROM execution_field_pairings WHERE case_id = $1 ORDER BY created_at DESC, id",
                 base::pg::Param::Uuid(case_id.ToString()));
  if (!rows) return base::Fail(rows.error());
  Value list = Value::Array();
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    // The scanner reads by position, so these calls must follow the column order of the SELECT; a
    // column added there needs its read at the same place here.
    const std::string id = s.Get<std::string>();
    const std::string assignment = s.Get<std::string>();
    const std::string subject = s.Get<std::string>();
    const base::Time created = s.Time();
    const std::optional<base::Time> revoked = s.OptionalTime();
    // Checked before the values are used. One row that does not scan fails the whole list, so no
    // partial list goes out.
    if (base::Error err = s.Finish("field link pairing")) return base::Fail(err);
    list.Push(
        Value::Object()
            .Set("id", Value::String(id))
            .Set("assignmentId", Value::String(assignment))
            .Set("assigneeSubject", Value::String(subject))
            .Set("createdAt", Value::String(ledger::Timestamp(created)))
            .Set("revokedAt", revoked ? Value::String(ledger::Timestamp(*revoked)) : Value()));
  }
  return Value::Object().Set("pairings", std::move(list));
}

}  // namespace

// An empty address means that no local link is wanted: it succeeds without starting one, and the
// status route then reports it as not enabled. When the start fails, the stored link is left as it
// was.
base::Error Handler::StartLAN(const base::Context& ctx, std::string_view address,
                              std::string_view state_dir, std::string_view attachment_dir,
                              std::string_view advertised_endpoint) {
  if (address.empty()) return {};
  base::Result<std::shared_ptr<fieldlink::LANLink>> link = fieldlink::LANLink::Start(
      ctx, store_, address, state_dir, attachment_dir, advertised_endpoint);
  if (!link) return link.error();
  // Taken only for the handover, after the start has finished, so requests that need the state do
  // not wait for it.
  std::lock_guard lock(lan_->mu);
  lan_->lan = std::move(*link);
  return {};
}

// The gate the routes below share: rate limit, then the case read, then the manage grant. An empty
// result means the reply has already been written, so the caller must return without writing
// another.
std::optional<Value> HandlerRoutes::ManagedCase(const RouteCall& c) {
  const Handler& h = c.handler;
  // Asked before the store is touched, so refused calls cost no database work. The limiter is
  // given only the time, so callers share one budget regardless of user or case.
  if (!h.lan_->lanManagement.allow(h.store_->clock()())) {
    c.w.WriteHeader(429);
    return std::nullopt;
  }
  base::Result<Value> got = h.store_->Get(c.req.ctx, c.actor, c.case_id);
  if (!got) {
    Reply(c.w, {}, got.error());
    return std::nullopt;
  }
  if (!ledger::Has(*got, ledger::kManage, c.actor)) {
    Reply(c.w, {}, ledger::ErrForbidden);
    return std::nullopt;
  }
  return std::move(*got);
}

void HandlerRoutes::FieldLinkStatus(const RouteCall& c) {
  if (!ManagedCase(c)) return;
  const std::shared_ptr<fieldlink::LANLink> link = c.handler.lan_->Link();
  Reply(c.w, LANStatus(link.get()), {});
}

void HandlerRoutes::FieldLinkOffer(const RouteCall& c) {
  const std::optional<Value> managed = ManagedCase(c);
  if (!managed) return;
  const std::shared_ptr<fieldlink::LANLink> link = c.handler.lan_->Link();
  // Unlike the status route, which reports a stopped link as a normal answer, an offer needs a
  // running one and is refused with 403.
  if (link == nullptr || link->unavailable()) {
    Reply(c.w, {}, ledger::ErrForbidden);
    return;
  }
  base::Result<std::string> body = c.req.ReadBody(ledger::kMaxFieldBatchBytes);
  // A failed read is passed on as a failed parse, so both end in the ErrInvalid reply below.
  base::Result<Value> input =
      body ? base::json::Parse(*body, {.max_bytes = ledger::kMaxFieldBatchBytes})
           : base::Fail(body.error());
  // Exactly two members, both found by name, leaves no room for an unknown one: a body with
  // assignmentId, endpoint and one more member is refused. A null at either step leaves endpoint
  // null, which the next test checks before it touches assignment.
  const Value* assignment = input && input->is_object() && input->members().size() == 2
                                ? input->Find("assignmentId")
                                : nullptr;
  const Value* endpoint = assignment != nullptr ? input->Find("endpoint") : nullptr;
  // The client must repeat the endpoint the link has now, so a request based on an outdated status
  // is refused.
  if (endpoint == nullptr || !assignment->is_string() || !endpoint->is_string() ||
      endpoint->string_value() != link->endpoint()) {
    Reply(c.w, {}, ledger::ErrInvalid);
    return;
  }
  base::Result<Value> offer = link->Offer(c.req.ctx, c.actor, *managed, assignment->string_value());
  Reply(c.w, offer ? *offer : Value(), offer ? base::Error() : offer.error());
}

// Reads only the database, so pairings can still be listed while the link is not running.
void HandlerRoutes::FieldLinkPairings(const RouteCall& c) {
  if (!ManagedCase(c)) return;
  base::Result<Value> list = LANPairings(c.req.ctx, c.handler.store_->pool(), c.case_id);
  ReplyInOrder(c.w, list ? *list : Value(), list ? base::Error() : list.error());
}

// Revoking is repeatable: COALESCE keeps the first revocation time, yet the row still counts as
// updated, so a second call also answers revoked true.
void HandlerRoutes::RevokeFieldLinkPairing(const RouteCall& c) {
  if (!ManagedCase(c)) return;
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(c.req.PathValue("pairingId"));
  if (!id || id->IsNil()) {
    Reply(c.w, {}, ledger::ErrInvalid);
    return;
  }
  Store& store = *c.handler.store_;
  base::Result<int64_t> revoked = store.pool().Exec(
      c.req.ctx,
      "UPDATE execution_field_pairings SET revoked_at = COALESCE(revoked_at, $3) "
      "WHERE id = $1 AND case_id = $2",
      base::pg::Param::Uuid(id->ToString()), base::pg::Param::Uuid(c.case_id.ToString()),
      base::pg::Param::Timestamptz(store.clock()().UnixMicros()));
  if (!revoked) {
    Reply(c.w, {}, revoked.error());
    return;
  }
  // The statement matches on the case as well, so a pairing id that belongs to another case counts
  // as not found and is left unchanged.
  if (*revoked == 0) {
    Reply(c.w, {}, ledger::ErrNotFound);
    return;
  }
  Reply(c.w, Value::Object().Set("revoked", Value::Bool(true)), {});
}

// Any other path or method below …/field-link, once the management checks passed: a bare 404.
void HandlerRoutes::FieldLinkNotFound(const RouteCall& c) {
  if (!ManagedCase(c)) return;
  c.w.WriteHeader(404);
}

}  // namespace executionbilling
