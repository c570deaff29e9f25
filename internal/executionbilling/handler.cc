/*
 * Serves the execution case routes over HTTP. ServeHTTP demands an acting user, looks for a route
 * in the product exchange, the case table and then the table of unrouted paths, parses the case id
 * and calls the route function with a RouteCall. The route functions decode the body where there
 * is one, call the store and hand the result to one of the reply functions, which share one table
 * from errors to statuses. The constructor also wires the optional listener to the sibling
 * exchange. The store is shared with the listener's callbacks, so it can outlive the handler.
 */
#include <string>
#include <utility>
#include <vector>

#include "base/http/mux.h"
#include "base/http/route_table.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/fieldlink/fieldlink.h"
#include "internal/executionbilling/routes.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace executionbilling {
namespace {

using base::json::Value;

using R = HandlerRoutes;

// 10 * 1024 * 1024 bytes, or 10 MiB. ReadRequest turns a body over this limit into ErrInvalid, so
// the client sees 422 and not 413.
constexpr size_t kMaxRequestBody = 10'485'760;

// Pairs a sentinel error with what the client is told. It keeps the sentinel's address, so err
// must point to an object that lives as long as the table.
struct Mapping {
  const base::Error* err;
  int status;
  std::string_view code;
};

// The headers must be set before WriteHeader sends them. A failed body write is ignored because
// the status has already gone out by then. no-store keeps case data, which differs by user, out of
// caches.
void WriteJson(base::http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// SourceVersions replies in order, so the sequence of these calls is the member order the client
// receives.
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

// Sent through Reply, which writes the canonical form, so unlike SourceJson the order of the calls
// here does not decide the output. The capabilities are taken over as the store gave them.
Value ListJson(const CaseListEntry& e) {
  return Value::Object()
      .Set("id", Value::String(e.id))
      .Set("name", Value::String(e.name))
      .Set("revision", Value::Number(e.revision))
      .Set("capabilities", e.capabilities);
}

// Works out what this one viewer may see of the case. Two users can therefore get different bodies
// for the same case, and a rendered view must not be reused for another viewer.
ledger::ViewShape ShapeFor(const Value& c, const base::uuid::Uuid& viewer) {
  return {.capabilities = ledger::GrantsOf(c, viewer),
          .manage = ledger::Has(c, ledger::kManage, viewer),
          .finance = ledger::Has(c, ledger::kFinance, viewer),
          .review = ledger::Has(c, ledger::kReview, viewer)};
}

}  // namespace

// Writes the success envelope by hand around the view, so a large case is serialised once straight
// into the reply buffer.
std::string ViewBody(const Value& c, const base::uuid::Uuid& viewer) {
  std::string body = "{\"data\":";
  // Sized from the text the case was parsed from plus 4096 bytes of slack, to avoid repeated
  // growth; it is an estimate and not a limit.
  body.reserve(c.parsed_size() + 4096);
  ledger::AppendView(body, c, ShapeFor(c, viewer));
  body += "}\n";
  return body;
}

// Gives the same content as ViewBody without the envelope, as a value: the view is written as text
// and parsed back.
Value View(const Value& c, const base::uuid::Uuid& viewer) {
  std::string text;
  text.reserve(c.parsed_size() + 4096);
  ledger::AppendView(text, c, ShapeFor(c, viewer));
  // The size limit is the text's own length, so it cannot be the reason for a refusal. A parse
  // that fails for another reason, such as nesting deeper than 512, gives an empty object and no
  // error.
  base::Result<Value> v = base::json::Parse(text, {.max_bytes = text.size(), .max_depth = 512});
  return v ? std::move(*v) : Value::Object();
}

namespace {

// CreateCase passes 201; the other callers keep the default of 200.
void ReplyView(base::http::ResponseWriter& w, const Value& c, const base::uuid::Uuid& viewer,
               int status = 200) {
  WriteJson(w, status, ViewBody(c, viewer));
}

}  // namespace

// Keeps the members in the order the value was built, where Reply uses the canonical form. Errors
// are handed to Reply, so both share one mapping.
void ReplyInOrder(base::http::ResponseWriter& w, const Value& data, const base::Error& err,
                  int status) {
  if (err) {
    Reply(w, {}, err, status);
    return;
  }
  // Written around the data rather than through an envelope value, which would copy it.
  std::string body = "{\"data\":";
  body += base::json::Write(data);
  body += "}\n";
  WriteJson(w, status, body);
}

// The status argument counts only on success; with an error set, data is ignored too and the error
// alone decides the answer.
void Reply(base::http::ResponseWriter& w, const Value& data, const base::Error& err, int status) {
  if (!err) {
    WriteJson(w, status, base::json::Canonical(Value::Object().Set("data", data)) + "\n");
    return;
  }
  // Tested before the table because this answer has its own writer and body.
  if (base::Is(err, platform::standin::kNotImplemented)) {
    platform::standin::WriteNotImplemented(w);
    return;
  }
  // Searched from the top and the first match wins. The ledger and quoteaccess variants of
  // forbidden and not found share a code, so a client cannot tell which layer refused.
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
  // What an error outside the table becomes. Its message is not sent, so a database failure, for
  // example, reaches the client only as INTERNAL_ERROR.
  int code_status = 500;
  std::string_view code = "INTERNAL_ERROR";
  for (const Mapping& m : kTable) {
    if (base::Is(err, *m.err)) {
      code_status = m.status;
      code = m.code;
      break;
    }
  }
  // Only the code goes out: a revision conflict is status 409 with
  // {"error":{"code":"EXECUTION_REVISION_CONFLICT"}} and a newline.
  std::string body = R"({"error":{"code":)";
  base::json::AppendQuoted(body, code);
  body += "}}\n";
  WriteJson(w, code_status, body);
}

// record names the shape that ledger::Decode holds the body to. A body that cannot be read,
// whatever the cause, becomes ErrInvalid, while decode errors are passed on as they are.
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
  standins_ = platform::standin::NotImplementedRoutes(
      kDispatchedRoutes,
      {.other_method = platform::standin::OtherMethod::kNotFound, .plain_not_found = true});
  // The listener is optional; without one, no receiver is connected and the HTTP routes work the
  // same.
  if (listener_ != nullptr) ConnectListener();
}

void Handler::ConnectListener() {
  // Documents arriving over the listener go to the sibling exchange's inbound path, and its
  // direct receiver asks that path whether a transfer was accepted before.
  namespace stream = platform::localtransfer::stream;
  namespace direct = platform::localtransfer::direct;
  // Both callbacks capture their own shared pointer to the store and not the handler, so they stay
  // valid if the handler is destroyed before the listener.
  listener_->SetReceiver(
      [store = store_](const base::Context& c, std::string_view installation,
                       std::string_view endpoint, std::string_view payload_type,
                       const stream::Received& received, const base::uuid::Uuid& actor) {
        // The order of the arguments differs from the callback's own. Three of them are string
        // views of the same type, so swapping two would still compile.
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

// Captures this without owning it, so the handler must outlive the returned function and stay at
// the same address.
base::http::Handler Handler::AsHandler() const {
  return [this](base::http::ResponseWriter& w, base::http::Request& req) { ServeHTTP(w, req); };
}

namespace {

// The creation body as decoded strictly; members of another type read as empty.
CreateInput CreateInputFrom(const Value& body) {
  CreateInput input;
  // A missing member and one of the wrong type both give an empty string, so later code cannot
  // tell them apart.
  auto text = [&](std::string_view key) -> std::string {
    const Value* v = body.is_object() ? body.Find(key) : nullptr;
    return v != nullptr && v->is_string() ? std::string(v->string_value()) : "";
  };
  input.name = text("name");
  input.acceptance_basis = text("acceptanceBasis");
  // Unlike the text members, this one is assigned only when a string was sent and otherwise keeps
  // its default.
  if (const Value* s = body.is_object() ? body.Find("sourceVersionId") : nullptr;
      s != nullptr && s->is_string()) {
    input.source_version_id = std::string(s->string_value());
  }
  if (const Value* caps = body.is_object() ? body.Find("initialCapabilities") : nullptr;
      caps != nullptr && caps->is_array()) {
    for (const Value& e : caps->elements()) {
      // An element that is not a string is kept as an empty one and not dropped, so ["a", 5]
      // becomes "a" and "", and the list keeps its length.
      input.initial_capabilities.emplace_back(e.is_string() ? e.string_value() : "");
    }
  }
  return input;
}

// GET …/costs/export.xlsx and …/estimates/export.xlsx.
void ServeCaseWorkbook(const RouteCall& c, const std::shared_ptr<Store>& store, bool costs) {
  // The workbook is complete in memory before any header is sent, so a failure here can still be
  // answered with a JSON error.
  base::Result<std::string> bytes =
      costs ? store->ExportCostWorkbook(c.req.ctx, c.actor, c.case_id)
            : store->ExportEstimateWorkbook(c.req.ctx, c.actor, c.case_id);
  if (!bytes) {
    Reply(c.w, {}, bytes.error());
    return;
  }
  WriteWorkbookDownload(
      c.w,
      "execution-" + std::string(costs ? "costs-" : "estimates-") + c.case_id.ToString() + ".xlsx",
      *bytes);
}

// POST …/pricing-preview and …/segment-preview.
void ServeCasePreview(const RouteCall& c, const std::shared_ptr<Store>& store, bool pricing) {
  // The flag picks the record the body is checked against and, below, the store call; the two must
  // stay paired, or a body checked as one record would reach the other preview.
  base::Result<Value> body = ReadRequest(c.req, pricing ? "PricingInput" : "SegmentInput");
  if (!body) {
    Reply(c.w, {}, body.error());
    return;
  }
  base::Result<Value> preview = pricing
                                    ? store->PreviewPricing(c.req.ctx, c.actor, c.case_id, *body)
                                    : store->PreviewSegment(c.req.ctx, c.actor, c.case_id, *body);
  ReplyInOrder(c.w, preview ? *preview : Value(), preview ? base::Error() : preview.error());
}

// The command body as decoded strictly; ErrInvalid for an operation id that is not UUID text.
base::Result<ledger::Command> CommandFrom(Value& body) {
  ledger::Command command;
  const Value* revision = body.is_object() ? body.Find("expectedRevision") : nullptr;
  if (revision != nullptr && revision->is_number()) {
    // A number that does not fit an int64 counts as revision 0. A missing or non-numeric member
    // leaves the command's default.
    command.expected_revision = revision->Int64().value_or(0);
  }
  const Value* op = body.is_object() ? body.Find("operationId") : nullptr;
  if (op != nullptr && op->is_string()) {
    // Only text that is present and does not parse is refused here. Without an operationId string
    // the command keeps its default id, and the decision is left to the store.
    base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(op->string_value());
    if (!id) return base::Fail(ledger::ErrInvalid);
    command.operation_id = *id;
  }
  const Value* type = body.is_object() ? body.Find("type") : nullptr;
  if (type != nullptr && type->is_string()) command.type = type->string_value();
  // has_payload tells a payload that was sent from one that was left out, even when its value is
  // null.
  if (Value* payload = body.is_object() ? body.Find("payload") : nullptr) {
    // Moved and not copied, which is why the body is taken by non-const reference; its payload
    // must not be read after this call.
    command.payload = std::move(*payload);
    command.has_payload = true;
  }
  return command;
}

// A path outside the mounts, reached only by a call that did not come through them.
void WritePlainNotFound(base::http::ResponseWriter& w) {
  // Plain text and not the JSON error envelope that Reply writes.
  base::http::WriteError(w, "404 page not found", 404);
}

// The field product's documents are built in their member order: sorted by key, but for the
// records that keep their own.
void ReplyCaseExport(const RouteCall& c, const base::Result<Value>& doc) {
  ReplyInOrder(c.w, doc ? *doc : Value(), doc ? base::Error() : doc.error());
}

// The case routes: the path is the decoded one on both sides and may end in "/", as the
// loopback subtrees have always been read. A route whose pattern names {caseId} refuses any
// other text there before it runs.
constexpr auto kCaseTable = base::http::MakeRouteTable<R::Serve>(
    {
        {"GET /api/v1/execution-source-versions", &R::SourceVersions},
        {"GET /api/v1/execution-cases", &R::ListCases},
        {"POST /api/v1/execution-cases", &R::CreateCase},
        {"GET /api/v1/execution-cases/{caseId}", &R::CaseView},
        {"POST /api/v1/execution-cases/{caseId}/commands", &R::CaseCommand},
        {"POST /api/v1/execution-cases/{caseId}/pricing-preview", &R::PricingPreview},
        {"POST /api/v1/execution-cases/{caseId}/segment-preview", &R::SegmentPreview},
        {"GET /api/v1/execution-cases/{caseId}/estimates/export.xlsx", &R::EstimateWorkbook},
        {"GET /api/v1/execution-cases/{caseId}/costs/export.xlsx", &R::CostWorkbook},
        {"GET /api/v1/execution-cases/{caseId}/source-history", &R::SourceHistory},
        {"GET /api/v1/execution-cases/{caseId}/source-history/export.xlsx",
         &R::SourceHistoryWorkbook},
        {"GET /api/v1/execution-cases/{caseId}/assignments/{assignmentId}/export",
         &R::AssignmentExport},
        {"GET /api/v1/execution-cases/{caseId}/imports/{batchId}/export", &R::ImportExport},
        {"POST /api/v1/execution-cases/{caseId}/signed-import", &R::SignedImport},
        {"POST /api/v1/execution-cases/{caseId}/signed-transfer", &R::SignedTransfer},
        {"GET /api/v1/execution-cases/{caseId}/report-results/deliveries",
         &R::ReportResultsDeliveries},
        {"POST /api/v1/execution-cases/{caseId}/report-results/deliveries",
         &R::PrepareReportResults},
        {"POST /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/send",
         &R::SendReportResults},
        {"POST /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/renew",
         &R::RenewReportResults},
        {"GET /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/export",
         &R::ExportReportResults},
        {"POST /api/v1/execution-cases/{caseId}/report-results/deliveries/{attemptId}/receipt",
         &R::ReportResultsReceipt},
        {"GET /api/v1/execution-cases/{caseId}/work-catalog/deliveries", &R::WorkCatalogDeliveries},
        {"GET /api/v1/execution-cases/{caseId}/work-catalog/recipients", &R::WorkCatalogRecipients},
        {"POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries", &R::PrepareWorkCatalog},
        {"POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/send",
         &R::SendWorkCatalog},
        {"POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/renew",
         &R::RenewWorkCatalog},
        {"GET /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/export",
         &R::ExportWorkCatalog},
        {"POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/receipt",
         &R::WorkCatalogReceipt},
        {"GET /api/v1/execution-cases/{caseId}/field-link/status", &R::FieldLinkStatus},
        {"POST /api/v1/execution-cases/{caseId}/field-link/offers", &R::FieldLinkOffer},
        {"GET /api/v1/execution-cases/{caseId}/field-link/pairings", &R::FieldLinkPairings},
        {"DELETE /api/v1/execution-cases/{caseId}/field-link/pairings/{pairingId}",
         &R::RevokeFieldLinkPairing},
    },
    {.match_decoded_path = true, .ignore_trailing_slash = true});

// What the loopback mounts answer off the routes (and what the public origin's HEAD of a
// GET route reaches). A folder's own answer comes after the checks its routes make first: the
// field link's management checks, the deliveries' presence; every case path refuses an id that
// does not parse before anything else.
constexpr auto kUnroutedPaths = base::http::MakeRouteTable<R::Serve>(
    {
        // The stand-ins' plain 404, HEAD of the GET routes included: the product exchange does
        // not reveal its methods.
        {"/api/v1/product-exchange/", &R::StandIn},
        // Another method on the source versions (HEAD, which the mux sends here as GET's, or one
        // that reaches the handler directly) is a case route the family does not have.
        {"/api/v1/execution-source-versions", &R::CaseNotFound},
        {"/api/v1/execution-cases", &R::CaseListMethodNotAllowed},
        {"/api/v1/execution-cases/{caseId}/source-history", &R::SourceHistoryNotFound},
        {"/api/v1/execution-cases/{caseId}/source-history/", &R::SourceHistoryNotFound},
        {"/api/v1/execution-cases/{caseId}/field-link", &R::FieldLinkNotFound},
        {"/api/v1/execution-cases/{caseId}/field-link/", &R::FieldLinkNotFound},
        // An attempt id that is not canonical is refused before the action is looked at.
        {"GET /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/{action}",
         &R::WorkCatalogOtherAction},
        {"POST /api/v1/execution-cases/{caseId}/work-catalog/deliveries/{attemptId}/{action}",
         &R::WorkCatalogOtherAction},
        {"/api/v1/execution-cases/{caseId}/work-catalog", &R::DeliveryNotFound},
        {"/api/v1/execution-cases/{caseId}/work-catalog/", &R::DeliveryNotFound},
        {"/api/v1/execution-cases/{caseId}/report-results", &R::DeliveryNotFound},
        {"/api/v1/execution-cases/{caseId}/report-results/", &R::DeliveryNotFound},
        {"/api/v1/execution-cases/{caseId}", &R::CaseNotFound},
        {"/api/v1/execution-cases/{caseId}/", &R::CaseNotFound},
    },
    {.match_decoded_path = true,
     .ignore_trailing_slash = true,
     .method_not_allowed = [](base::http::ResponseWriter& w,
                              std::string_view) { WritePlainNotFound(w); },
     .not_found = &WritePlainNotFound});

// Both subtrees whatever the method, so that the family answers every path below them itself;
// the source versions by their one route, whose other methods the mux answers.
constexpr std::string_view kLoopbackMounts[] = {
    "/api/v1/product-exchange/",
    kCaseTable.Patterns()[0],  // GET /api/v1/execution-source-versions
    "/api/v1/execution-cases",
    "/api/v1/execution-cases/",
};

}  // namespace

// What the surrounding mux has to mount. Three of the four entries take any method, so unknown
// methods and paths below them still reach ServeHTTP and get their answer from kUnroutedPaths.
const std::span<const std::string_view> kRoutes = kLoopbackMounts;
const std::span<const std::string_view> kDispatchedRoutes = kCaseTable.Patterns();

// The order of the steps decides which error a bad request gets: no user gives 401 before the path
// is looked at, and a malformed case id gives 422 before the route function runs.
void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActorID(req.ctx);
  // A nil id counts as no user, so route functions can rely on a real actor.
  if (!actor || actor->IsNil()) {
    Reply(w, {}, quoteaccess::ErrUnauthenticated);
    return;
  }
  // The product exchange comes first because kUnroutedPaths holds a catch-all for its subtree. The
  // case table goes before that fallback for the same reason: its last entries match any path
  // below a case.
  const R::Serve* serve = R::ProductExchangeRoute(req);
  if (serve == nullptr) serve = kCaseTable.Match(req);
  if (serve == nullptr) serve = kUnroutedPaths.Find(w, req);
  // Find is given the writer and has already answered when it returns null, so nothing more may be
  // written.
  if (serve == nullptr) return;
  // Stays at its default value for routes without {caseId}, such as the case list; their functions
  // must not use it.
  base::uuid::Uuid case_id;
  // The path value is there only once a table has matched the request, so this cannot move above
  // the lookups.
  if (const std::string_view text = req.PathValue("caseId"); !text.empty()) {
    base::Result<base::uuid::Uuid> parsed = base::uuid::ParseAnyForm(text);
    if (!parsed) {
      Reply(w, {}, ledger::ErrInvalid);
      return;
    }
    case_id = *parsed;
  }
  (*serve)({.handler = *this, .w = w, .req = req, .actor = *actor, .case_id = case_id});
}

// One failed read answers the whole request; the array is built only after the store has
// succeeded.
void HandlerRoutes::SourceVersions(const RouteCall& c) {
  base::Result<std::vector<SourceVersion>> sources = c.handler.store_->Sources(c.req.ctx, c.actor);
  if (!sources) {
    Reply(c.w, {}, sources.error());
    return;
  }
  Value out = Value::Array();
  for (const SourceVersion& s : *sources) out.Push(SourceJson(s));
  ReplyInOrder(c.w, out);
}

void HandlerRoutes::ListCases(const RouteCall& c) {
  base::Result<std::vector<CaseListEntry>> list = c.handler.store_->List(c.req.ctx, c.actor);
  Value out = Value::Array();
  if (list) {
    for (const CaseListEntry& e : *list) out.Push(ListJson(e));
  }
  // On failure the empty array is passed along as well, but Reply ignores the data when an error
  // is set.
  Reply(c.w, out, list ? base::Error() : list.error());
}

// Answers 201 with the new case as its creator sees it, so the client needs no second request to
// show it.
void HandlerRoutes::CreateCase(const RouteCall& c) {
  base::Result<Value> body = ReadRequest(c.req, "CreateInput");
  if (!body) {
    Reply(c.w, {}, body.error());
    return;
  }
  base::Result<Value> created =
      c.handler.store_->Create(c.req.ctx, c.actor, CreateInputFrom(*body));
  if (!created) {
    Reply(c.w, {}, created.error());
    return;
  }
  ReplyView(c.w, *created, c.actor, 201);
}

void HandlerRoutes::CaseView(const RouteCall& c) {
  base::Result<Value> got = c.handler.store_->Get(c.req.ctx, c.actor, c.case_id);
  if (!got) {
    Reply(c.w, {}, got.error());
    return;
  }
  ReplyView(c.w, *got, c.actor);
}

// Decodes strictly, turns the body into a command, executes it and answers with the case as it
// stands afterwards. An ErrConflict from the store reaches the client as 409.
void HandlerRoutes::CaseCommand(const RouteCall& c) {
  base::Result<Value> body = ReadRequest(c.req, "Command");
  if (!body) {
    Reply(c.w, {}, body.error());
    return;
  }
  // Takes the payload out of body, so from here on only command holds it.
  base::Result<ledger::Command> command = CommandFrom(*body);
  if (!command) {
    Reply(c.w, {}, command.error());
    return;
  }
  base::Result<Value> after = c.handler.store_->Execute(c.req.ctx, c.actor, c.case_id, *command);
  if (!after) {
    Reply(c.w, {}, after.error());
    return;
  }
  ReplyView(c.w, *after, c.actor);
}

// The last argument chooses pricing (true) or segment (false); the two preview routes differ in
// nothing else here.
void HandlerRoutes::PricingPreview(const RouteCall& c) {
  ServeCasePreview(c, c.handler.store_, true);
}
void HandlerRoutes::SegmentPreview(const RouteCall& c) {
  ServeCasePreview(c, c.handler.store_, false);
}
// False selects the estimates workbook, true in the next function the costs one; the flag also
// decides the download's file name.
void HandlerRoutes::EstimateWorkbook(const RouteCall& c) {
  ServeCaseWorkbook(c, c.handler.store_, false);
}
void HandlerRoutes::CostWorkbook(const RouteCall& c) {
  ServeCaseWorkbook(c, c.handler.store_, true);
}

// Only caseId was parsed by ServeHTTP. The assignment id goes to the store as the raw path text,
// so a malformed one is for the store to refuse.
void HandlerRoutes::AssignmentExport(const RouteCall& c) {
  ReplyCaseExport(
      c, c.handler.store_->Export(c.req.ctx, c.actor, c.case_id, c.req.PathValue("assignmentId")));
}

// As with the assignment export, the batch id is handed on unparsed.
void HandlerRoutes::ImportExport(const RouteCall& c) {
  ReplyCaseExport(c, c.handler.store_->ExportResults(c.req.ctx, c.actor, c.case_id,
                                                     c.req.PathValue("batchId")));
}

// The sibling function gets the writer and request and writes the reply itself, errors included,
// so nothing may be added after it; the signed transfer works the same way.
void HandlerRoutes::SignedImport(const RouteCall& c) {
  sibling::serveSignedImport(*c.handler.store_, c.w, c.req, c.actor, c.case_id);
}

void HandlerRoutes::SignedTransfer(const RouteCall& c) {
  sibling::serveSignedTransfer(*c.handler.store_, c.w, c.req, c.actor, c.case_id);
}

// Hands the request to the routes built in the constructor, which answer it themselves. The
// fallback entry for the product exchange subtree leads here.
void HandlerRoutes::StandIn(const RouteCall& c) { c.handler.standins_(c.w, c.req); }

// The case list answers every other method with a bare 405, without Allow.
void HandlerRoutes::CaseListMethodNotAllowed(const RouteCall& c) { c.w.WriteHeader(405); }

// Goes through Reply, so the client gets the JSON code EXECUTION_NOT_FOUND, unlike the bare 404
// below the field link. The catch-all entries for a case path end here once the case id has
// parsed.
void HandlerRoutes::CaseNotFound(const RouteCall& c) { Reply(c.w, {}, ledger::ErrNotFound); }

}  // namespace executionbilling
