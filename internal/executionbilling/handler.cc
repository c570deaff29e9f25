#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/fieldlink/fieldlink.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace executionbilling {
namespace {

using base::json::Value;

constexpr size_t kMaxRequestBody = 10'485'760;
// The mounts of the case collection and of the product-exchange subtree.
constexpr std::string_view kCases = kRoutes[2];
constexpr std::string_view kProductExchange = kRoutes[0];

struct Mapping {
  const base::Error* err;
  int status;
  std::string_view code;
};

void WriteJson(base::http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::vector<std::string_view> SplitPath(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  if (rest.empty()) return parts;
  size_t start = 0;
  while (true) {
    const size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

Value SourceJson(const SourceVersion& s) {
  return Value::Object()
      .Set("versionId", Value::String(s.version_id))
      .Set("caseId", Value::String(s.case_id))
      .Set("quoteNumber", Value::String(s.quote_number))
      .Set("versionNo", Value::Number(s.version_no))
      .Set("customerName", Value::String(s.customer_name))
      .Set("projectName", Value::String(s.project_name))
      .Set("grossTotal", Value::Number(s.gross_total));
}

Value ListJson(const CaseListEntry& e) {
  return Value::Object()
      .Set("id", Value::String(e.id))
      .Set("name", Value::String(e.name))
      .Set("revision", Value::Number(e.revision))
      .Set("capabilities", e.capabilities);
}

ledger::ViewShape ShapeFor(const Value& c, const base::uuid::Uuid& viewer) {
  return {.capabilities = ledger::GrantsOf(c, viewer),
          .manage = ledger::Has(c, ledger::kManage, viewer),
          .finance = ledger::Has(c, ledger::kFinance, viewer),
          .review = ledger::Has(c, ledger::kReview, viewer)};
}

}  // namespace

std::string ViewBody(const Value& c, const base::uuid::Uuid& viewer) {
  std::string body = "{\"data\":";
  body.reserve(c.parsed_size() + 4096);
  ledger::AppendView(body, c, ShapeFor(c, viewer));
  body += "}\n";
  return body;
}

Value View(const Value& c, const base::uuid::Uuid& viewer) {
  std::string text;
  text.reserve(c.parsed_size() + 4096);
  ledger::AppendView(text, c, ShapeFor(c, viewer));
  base::Result<Value> v = base::json::Parse(text, {.max_bytes = text.size(), .max_depth = 512});
  return v ? std::move(*v) : Value::Object();
}

namespace {

void ReplyView(base::http::ResponseWriter& w, const Value& c, const base::uuid::Uuid& viewer,
               int status = 200) {
  WriteJson(w, status, ViewBody(c, viewer));
}

// A success envelope whose members stand in the order they were set, for the answers whose
// clients read them in the documented order rather than the canonical one.
void ReplyInOrder(base::http::ResponseWriter& w, const Value& data) {
  WriteJson(w, 200,
            base::json::Write(Value::Object().Set("data", data), {.trailing_newline = true}));
}

}  // namespace

void Reply(base::http::ResponseWriter& w, const Value& data, const base::Error& err, int status) {
  if (!err) {
    WriteJson(w, status, base::json::Canonical(Value::Object().Set("data", data)) + "\n");
    return;
  }
  if (base::Is(err, platform::standin::kNotImplemented)) {
    platform::standin::WriteNotImplemented(w);
    return;
  }
  static const Mapping kTable[] = {
      {&ledger::ErrProductIsolation, 503, "ISOLATION_UNAVAILABLE"},
      {&quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {&ledger::ErrForbidden, 403, "EXECUTION_FORBIDDEN"},
      {&quoteaccess::ErrForbidden, 403, "EXECUTION_FORBIDDEN"},
      {&ledger::ErrNotFound, 404, "EXECUTION_NOT_FOUND"},
      {&quoteaccess::ErrNotFound, 404, "EXECUTION_NOT_FOUND"},
      {&ledger::ErrInvalid, 422, "EXECUTION_INVALID_INPUT"},
      {&ledger::ErrAutomaticPricingUnavailable, 422, "AUTOMATIC_PRICING_UNAVAILABLE"},
      {&ledger::ErrConflict, 409, "EXECUTION_REVISION_CONFLICT"},
      {&ledger::ErrOperation, 409, "EXECUTION_OPERATION_REUSED"},
  };
  int code_status = 500;
  std::string_view code = "INTERNAL_ERROR";
  for (const Mapping& m : kTable) {
    if (base::Is(err, *m.err)) {
      code_status = m.status;
      code = m.code;
      break;
    }
  }
  std::string body = R"({"error":{"code":)";
  base::json::AppendQuoted(body, code);
  body += "}}\n";
  WriteJson(w, code_status, body);
}

base::Result<Value> ReadRequest(base::http::Request& req, std::string_view record) {
  base::Result<std::string> body = req.ReadBody(kMaxRequestBody);
  if (!body) return base::Fail(ledger::ErrInvalid);
  return ledger::Decode(*body, record);
}

Handler::Handler(std::shared_ptr<Store> store, std::shared_ptr<exchange::productPairing> pairing,
                 std::shared_ptr<exchange::productListener> listener)
    : store_(std::move(store)),
      pairing_(std::move(pairing)),
      listener_(std::move(listener)),
      lan_(std::make_shared<fieldlink::LANHandlerState>()) {
  // What the owners of these sub-routes will serve; until then they answer 501. The product-
  // exchange routes are served in full, so a path or method there that none of them takes gets
  // the mux's plain 404.
  const std::vector<std::string_view> patterns(std::begin(kDispatchedRoutes),
                                               std::end(kDispatchedRoutes));
  standins_ = platform::standin::NotImplementedRoutes(
      patterns,
      {.other_method = platform::standin::OtherMethod::kNotFound, .plain_not_found = true});
  if (listener_ != nullptr) ConnectListener();
}

void Handler::ConnectListener() {
  // Documents arriving over the listener go to the sibling exchange's inbound path, and its
  // direct receiver asks that path whether a transfer was accepted before.
  namespace stream = platform::localtransfer::stream;
  namespace direct = platform::localtransfer::direct;
  listener_->SetReceiver(
      [store = store_](const base::Context& c, std::string_view installation,
                       std::string_view endpoint, std::string_view payload_type,
                       const stream::Received& received, const base::uuid::Uuid& actor) {
        return sibling::receiveTuvoForListener(*store, c, received, installation, endpoint, actor,
                                               payload_type);
      },
      [store = store_](const base::Context& c,
                       const stream::Received& received) -> base::Result<direct::Accepted> {
        auto at = sibling::ProductTransferAcceptedAt(*store, c, received);
        if (!at) return base::Fail(at.error());
        return direct::Accepted{at->first, at->second};
      });
}

base::http::Handler Handler::AsHandler() const {
  return [this](base::http::ResponseWriter& w, base::http::Request& req) { ServeHTTP(w, req); };
}

namespace {

// GET /api/v1/execution-source-versions.
void ServeSourceVersions(const std::shared_ptr<Store>& store, base::http::ResponseWriter& w,
                         base::http::Request& req, const base::uuid::Uuid& actor) {
  base::Result<std::vector<SourceVersion>> sources = store->Sources(req.ctx, actor);
  if (!sources) {
    Reply(w, {}, sources.error());
    return;
  }
  Value out = Value::Array();
  for (const SourceVersion& s : *sources) out.Push(SourceJson(s));
  ReplyInOrder(w, out);
}

// The creation body as decoded strictly; members of another type read as empty.
CreateInput CreateInputFrom(const Value& body) {
  CreateInput input;
  auto text = [&](std::string_view key) -> std::string {
    const Value* v = body.is_object() ? body.Find(key) : nullptr;
    return v != nullptr && v->is_string() ? std::string(v->string_value()) : "";
  };
  input.name = text("name");
  input.acceptance_basis = text("acceptanceBasis");
  if (const Value* s = body.is_object() ? body.Find("sourceVersionId") : nullptr;
      s != nullptr && s->is_string()) {
    input.source_version_id = std::string(s->string_value());
  }
  if (const Value* caps = body.is_object() ? body.Find("initialCapabilities") : nullptr;
      caps != nullptr && caps->is_array()) {
    for (const Value& e : caps->elements()) {
      input.initial_capabilities.emplace_back(e.is_string() ? e.string_value() : "");
    }
  }
  return input;
}

// GET and POST /api/v1/execution-cases (with or without a trailing slash); 405 for the rest.
void ServeCaseCollection(const std::shared_ptr<Store>& store, base::http::ResponseWriter& w,
                         base::http::Request& req, const base::uuid::Uuid& actor) {
  if (req.method == "GET") {
    base::Result<std::vector<CaseListEntry>> list = store->List(req.ctx, actor);
    Value out = Value::Array();
    if (list) {
      for (const CaseListEntry& e : *list) out.Push(ListJson(e));
    }
    Reply(w, out, list ? base::Error() : list.error());
    return;
  }
  if (req.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  base::Result<Value> body = ReadRequest(req, "CreateInput");
  if (!body) {
    Reply(w, {}, body.error());
    return;
  }
  base::Result<Value> c = store->Create(req.ctx, actor, CreateInputFrom(*body));
  if (!c) {
    Reply(w, {}, c.error());
    return;
  }
  ReplyView(w, *c, actor, 201);
}

// GET …/costs/export.xlsx and …/estimates/export.xlsx.
void ServeCaseWorkbook(const std::shared_ptr<Store>& store, base::http::ResponseWriter& w,
                       base::http::Request& req, const base::uuid::Uuid& actor,
                       const base::uuid::Uuid& case_id, bool costs) {
  base::Result<std::string> bytes = costs ? store->ExportCostWorkbook(req.ctx, actor, case_id)
                                          : store->ExportEstimateWorkbook(req.ctx, actor, case_id);
  if (!bytes) {
    Reply(w, {}, bytes.error());
    return;
  }
  WriteWorkbookDownload(
      w, "execution-" + std::string(costs ? "costs-" : "estimates-") + case_id.ToString() + ".xlsx",
      *bytes);
}

// GET …/{caseId}: the case view.
void ServeCaseView(const std::shared_ptr<Store>& store, base::http::ResponseWriter& w,
                   base::http::Request& req, const base::uuid::Uuid& actor,
                   const base::uuid::Uuid& case_id) {
  base::Result<Value> c = store->Get(req.ctx, actor, case_id);
  if (!c) {
    Reply(w, {}, c.error());
    return;
  }
  ReplyView(w, *c, actor);
}

// POST …/pricing-preview and …/segment-preview.
void ServeCasePreview(const std::shared_ptr<Store>& store, base::http::ResponseWriter& w,
                      base::http::Request& req, const base::uuid::Uuid& actor,
                      const base::uuid::Uuid& case_id, bool pricing) {
  base::Result<Value> body = ReadRequest(req, pricing ? "PricingInput" : "SegmentInput");
  if (!body) {
    Reply(w, {}, body.error());
    return;
  }
  base::Result<Value> preview = pricing ? store->PreviewPricing(req.ctx, actor, case_id, *body)
                                        : store->PreviewSegment(req.ctx, actor, case_id, *body);
  Reply(w, preview ? *preview : Value(), preview ? base::Error() : preview.error());
}

// The command body as decoded strictly; ErrInvalid for an operation id that is not UUID text.
base::Result<ledger::Command> CommandFrom(Value& body) {
  ledger::Command command;
  const Value* revision = body.is_object() ? body.Find("expectedRevision") : nullptr;
  if (revision != nullptr && revision->is_number()) {
    command.expected_revision = revision->Int64().value_or(0);
  }
  const Value* op = body.is_object() ? body.Find("operationId") : nullptr;
  if (op != nullptr && op->is_string()) {
    base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(op->string_value());
    if (!id) return base::Fail(ledger::ErrInvalid);
    command.operation_id = *id;
  }
  const Value* type = body.is_object() ? body.Find("type") : nullptr;
  if (type != nullptr && type->is_string()) command.type = type->string_value();
  if (Value* payload = body.is_object() ? body.Find("payload") : nullptr) {
    command.payload = std::move(*payload);
    command.has_payload = true;
  }
  return command;
}

// POST …/commands: the case view after the command.
void ServeCaseCommand(const std::shared_ptr<Store>& store, base::http::ResponseWriter& w,
                      base::http::Request& req, const base::uuid::Uuid& actor,
                      const base::uuid::Uuid& case_id) {
  base::Result<Value> body = ReadRequest(req, "Command");
  if (!body) {
    Reply(w, {}, body.error());
    return;
  }
  base::Result<ledger::Command> command = CommandFrom(*body);
  if (!command) {
    Reply(w, {}, command.error());
    return;
  }
  base::Result<Value> c = store->Execute(req.ctx, actor, case_id, *command);
  if (!c) {
    Reply(w, {}, c.error());
    return;
  }
  ReplyView(w, *c, actor);
}

// Everything below …/{caseId}/work-catalog and …/{caseId}/report-results; stand-ins while the
// store has no outbound deliveries (a store built without them).
void ServeCaseDeliveries(const std::shared_ptr<Store>& store, const base::http::Handler& standins,
                         base::http::ResponseWriter& w, base::http::Request& req,
                         const std::vector<std::string_view>& parts, const base::uuid::Uuid& actor,
                         const base::uuid::Uuid& case_id) {
  if (store == nullptr || store->sibling_deliveries() == nullptr) {
    standins(w, req);
  } else if (parts[1] == "work-catalog") {
    sibling::delivery::serveWorkCatalog(*store->sibling_deliveries(), w, req, parts, actor,
                                        case_id);
  } else {
    sibling::delivery::serveReportResults(*store->sibling_deliveries(), w, req, parts, actor,
                                          case_id);
  }
}

}  // namespace

void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActorID(req.ctx);
  if (!actor || actor->IsNil()) {
    Reply(w, {}, quoteaccess::ErrUnauthenticated);
    return;
  }
  const std::string_view path = req.path;
  if (path.starts_with(kProductExchange)) {
    ServeProductExchange(w, req, *actor);
    return;
  }
  if (path == "/api/v1/execution-source-versions") {
    if (req.method != "GET") {
      standins_(w, req);
      return;
    }
    ServeSourceVersions(store_, w, req, *actor);
    return;
  }
  if (!path.starts_with(kCases)) {
    standins_(w, req);
    return;
  }
  const std::vector<std::string_view> parts = SplitPath(path.substr(kCases.size()));
  if (parts.empty()) {
    ServeCaseCollection(store_, w, req, *actor);
    return;
  }
  base::Result<base::uuid::Uuid> case_id = base::uuid::ParseAnyForm(parts[0]);
  if (!case_id) {
    Reply(w, {}, ledger::ErrInvalid);
    return;
  }
  ServeCase(w, req, parts, *actor, *case_id);
}

void Handler::ServeCase(base::http::ResponseWriter& w, base::http::Request& req,
                        const std::vector<std::string_view>& parts, const base::uuid::Uuid& actor,
                        const base::uuid::Uuid& case_id) const {
  const std::string_view sub = parts.size() > 1 ? parts[1] : "";
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (sub == "source-history") {
    ServeSourceHistory(w, req, parts, actor, case_id);
  } else if (sub == "field-link") {
    ServeLANManagement(w, req, parts, actor, case_id);
  } else if (parts.size() == 3 && get && (sub == "costs" || sub == "estimates") &&
             parts[2] == "export.xlsx") {
    ServeCaseWorkbook(store_, w, req, actor, case_id, sub == "costs");
  } else if (parts.size() == 4 && get && (sub == "assignments" || sub == "imports") &&
             parts[3] == "export") {
    base::Result<Value> doc = sub == "assignments"
                                  ? store_->Export(req.ctx, actor, case_id, parts[2])
                                  : store_->ExportResults(req.ctx, actor, case_id, parts[2]);
    Reply(w, doc ? *doc : Value(), doc ? base::Error() : doc.error());
  } else if (sub == "work-catalog" || sub == "report-results") {
    ServeCaseDeliveries(store_, standins_, w, req, parts, actor, case_id);
  } else if (parts.size() == 2 && post && (sub == "signed-transfer" || sub == "signed-import")) {
    (sub == "signed-transfer" ? sibling::serveSignedTransfer : sibling::serveSignedImport)(
        *store_, w, req, actor, case_id);
  } else if (parts.size() == 1 && get) {
    ServeCaseView(store_, w, req, actor, case_id);
  } else if (parts.size() == 2 && post && (sub == "pricing-preview" || sub == "segment-preview")) {
    ServeCasePreview(store_, w, req, actor, case_id, sub == "pricing-preview");
  } else if (parts.size() == 2 && post && sub == "commands") {
    ServeCaseCommand(store_, w, req, actor, case_id);
  } else {
    Reply(w, {}, ledger::ErrNotFound);
  }
}

}  // namespace executionbilling
