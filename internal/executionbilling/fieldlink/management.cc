// The field link's start from the handler and its management routes below
// /api/v1/execution-cases/{caseId}/field-link.
#include "base/json/reader.h"
#include "base/pg/pool.h"
#include "base/pg/row_scanner.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/fieldlink/fieldlink.h"

namespace executionbilling {
namespace {

using base::json::Value;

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

base::Result<Value> LANPairings(const base::Context& ctx, base::pg::Pool& pool,
                                const base::uuid::Uuid& case_id) {
  base::Result<base::pg::Rows> rows =
      pool.Query(ctx,
                 "SELECT id::text, assignment_id::text, assignee_subject, created_at, revoked_at "
                 "FROM execution_field_pairings WHERE case_id = $1 ORDER BY created_at DESC, id",
                 base::pg::Param::Uuid(case_id.ToString()));
  if (!rows) return base::Fail(rows.error());
  Value list = Value::Array();
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    const std::string id = s.Get<std::string>();
    const std::string assignment = s.Get<std::string>();
    const std::string subject = s.Get<std::string>();
    const base::Time created = s.Time();
    const std::optional<base::Time> revoked = s.OptionalTime();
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

base::Error Handler::StartLAN(const base::Context& ctx, std::string_view address,
                              std::string_view state_dir, std::string_view attachment_dir,
                              std::string_view advertised_endpoint) {
  if (address.empty()) return {};
  base::Result<std::shared_ptr<fieldlink::LANLink>> link = fieldlink::LANLink::Start(
      ctx, store_, address, state_dir, attachment_dir, advertised_endpoint);
  if (!link) return link.error();
  std::lock_guard lock(lan_->mu);
  lan_->lan = std::move(*link);
  return {};
}

void Handler::ServeLANManagement(base::http::ResponseWriter& w, base::http::Request& req,
                                 const std::vector<std::string_view>& parts,
                                 const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& case_id) const {
  if (!lan_->lanManagement.allow(store_->clock()())) {
    w.WriteHeader(429);
    return;
  }
  base::Result<Value> c = store_->Get(req.ctx, actor, case_id);
  if (!c) {
    Reply(w, {}, c.error());
    return;
  }
  if (!ledger::Has(*c, ledger::kManage, actor)) {
    Reply(w, {}, ledger::ErrForbidden);
    return;
  }
  const std::shared_ptr<fieldlink::LANLink> link = lan_->Link();
  const std::string_view route = parts.size() > 2 ? parts[2] : "";
  if (parts.size() == 3 && route == "status" && req.method == "GET") {
    Reply(w, LANStatus(link.get()), {});
    return;
  }
  if (parts.size() == 3 && route == "offers" && req.method == "POST") {
    if (link == nullptr || link->unavailable()) {
      Reply(w, {}, ledger::ErrForbidden);
      return;
    }
    base::Result<std::string> body = req.ReadBody(ledger::kMaxFieldBatchBytes);
    base::Result<Value> input =
        body ? base::json::Parse(*body, {.max_bytes = ledger::kMaxFieldBatchBytes})
             : base::Fail(body.error());
    const Value* assignment = input && input->is_object() && input->members().size() == 2
                                  ? input->Find("assignmentId")
                                  : nullptr;
    const Value* endpoint = assignment != nullptr ? input->Find("endpoint") : nullptr;
    if (endpoint == nullptr || !assignment->is_string() || !endpoint->is_string() ||
        endpoint->string_value() != link->endpoint()) {
      Reply(w, {}, ledger::ErrInvalid);
      return;
    }
    base::Result<Value> offer = link->Offer(req.ctx, actor, *c, assignment->string_value());
    Reply(w, offer ? *offer : Value(), offer ? base::Error() : offer.error());
    return;
  }
  if (parts.size() == 3 && route == "pairings" && req.method == "GET") {
    base::Result<Value> list = LANPairings(req.ctx, store_->pool(), case_id);
    Reply(w, list ? *list : Value(), list ? base::Error() : list.error());
    return;
  }
  if (parts.size() == 4 && route == "pairings" && req.method == "DELETE") {
    base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(parts[3]);
    if (!id || id->IsNil()) {
      Reply(w, {}, ledger::ErrInvalid);
      return;
    }
    base::Result<int64_t> revoked = store_->pool().Exec(
        req.ctx,
        "UPDATE execution_field_pairings SET revoked_at = COALESCE(revoked_at, $3) "
        "WHERE id = $1 AND case_id = $2",
        base::pg::Param::Uuid(id->ToString()), base::pg::Param::Uuid(case_id.ToString()),
        base::pg::Param::Timestamptz(store_->clock()().UnixMicros()));
    if (!revoked) {
      Reply(w, {}, revoked.error());
      return;
    }
    if (*revoked == 0) {
      Reply(w, {}, ledger::ErrNotFound);
      return;
    }
    Reply(w, Value::Object().Set("revoked", Value::Bool(true)), {});
    return;
  }
  w.WriteHeader(404);
}

}  // namespace executionbilling
