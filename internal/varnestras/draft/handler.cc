// The draft routes: thin, each parses its request, calls the store with the acting user and
// writes the answer, or maps the store's error code to a status and a fixed message. The cause
// of a failure never reaches the client.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "internal/varnestras/draft/draft.h"
#include "platform/auth/acting_user.h"

namespace varnestras::draft {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::json::ObjectDecoder;
using base::json::Value;

// The routes set no cap of their own; a document beyond the document cap is refused anyway, and
// the rest of a body is a few ids.

constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
constexpr std::string_view kBodyInvalid = "The request body is invalid.";

struct Answer {
  int status;
  std::string_view message;
};

Answer AnswerFor(std::string_view code) {
  if (code == kDraftLocked) return {423, "The varnestra draft is locked by another user."};
  if (code == kDraftNotFound) return {404, "The varnestra draft was not found."};
  if (code == kValidationError) return {422, "The varnestra document is invalid."};
  if (code == kRevisionConflict) return {409, "The varnestra draft has changed."};
  if (code == kIdempotencyKeyReused) {
    return {409, "The idempotency key was already used for another request."};
  }
  if (code == kInquiryAlreadyQuoted) return {409, "The inquiry already has a varnestra."};
  if (code == kInvalidStateTransition) return {409, "The varnestra case is not in progress."};
  return {500, "The request could not be completed."};
}

void writeDraftError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, base::kUnavailable)) {
    return WriteError(w, 503, base::http::kServiceUnavailable, kBusyMessage, {});
  }
  const Error* e = AsError(err);
  const std::string_view code = e != nullptr ? std::string_view(e->Code) : kInternalError;
  const Answer answer = AnswerFor(code);
  // An unknown code still answers as an internal error, whatever it said.
  const std::string_view written = answer.status == 500 ? kInternalError : code;
  WriteError(w, answer.status, written, answer.message,
             e != nullptr && answer.status != 500 ? e->FieldErrors : std::vector<FieldError>{});
}

void writeResponse(ResponseWriter& w, const base::Result<Response>& r, int status) {
  if (!r) return writeDraftError(w, r.error());
  std::string body = "{\"data\":" + ResponseJson(*r) + "}\n";
  base::http::WriteJsonBody(w, status, body);
}

void InvalidRequest(ResponseWriter& w, std::string_view message) {
  WriteError(w, 400, kInvalidRequest, message, {});
}

std::optional<base::uuid::Uuid> parseDraftID(ResponseWriter& w, const Request& req) {
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(req.PathValue("draftId"));
  if (!id) {
    InvalidRequest(w, "The draft ID is invalid.");
    return std::nullopt;
  }
  return *id;
}

// The raw text of a decoded member: its bytes in the body.
std::string RawText(std::string_view body, const Value& v) {
  const base::json::Span span = v.span();
  return std::string(body.substr(span.begin, span.end - span.begin));
}

base::Error DecodeOptionalId(const Value& v, const std::string& path,
                             std::optional<base::uuid::Uuid>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Error("json: expected uuid at " + path);
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(v.string_value());
  if (!id) return base::Wrap(id.error(), path);
  out = *id;
  return {};
}

// The document member, kept as the bytes the client sent.
void DeclareDocument(ObjectDecoder& d, const std::string& body, std::string& document,
                     bool& present) {
  d.RequiredWith("document", [&](const Value& v, const std::string&) {
    document = RawText(body, v);
    present = true;
    return base::Error();
  });
}

// Exactly one JSON value, members the request does not have refused. A repeated key is left
// alone: in the request a repeated member's last value counts, and in the document, which is
// passed on as sent, it is the calculation's to refuse, with the document's own field error.
base::Error decodeBody(Request& req, const std::function<base::Error(const Value&)>& decode,
                       std::string& body) {
  base::Result<std::string> read = req.ReadBody(kMaxBodyBytes);
  if (!read) return read.error();
  body = std::move(*read);
  return base::json::DecodeStrict(body,
                                  {.max_bytes = kMaxBodyBytes,
                                   .max_depth = base::json::kMaxDepthLimit,
                                   .record_spans = true,
                                   .keep_repeated_keys = true},
                                  decode);
}

void handleCreate(ResponseWriter& w, Request& req, Store& store, const base::uuid::Uuid& actor) {
  const std::string key(req.header.Get("Idempotency-Key"));
  if (base::strings::Trim(key, " \t\r\n\v\f").empty()) {
    return InvalidRequest(w, "Idempotency-Key is required.");
  }
  CreateCommand cmd{.ActorID = actor, .IdempotencyKey = key};
  std::string body;
  bool has_document = false;
  base::Error err = decodeBody(
      req,
      [&](const Value& v) {
        ObjectDecoder d(v, "", base::json::Repeats::kLastCounts);
        DeclareDocument(d, body, cmd.Document, has_document);
        d.OptionalWith("historicalPriceSourceVersionId", [&](const Value& m, const std::string& p) {
          return DecodeOptionalId(m, p, cmd.HistoricalPriceSourceVersionID);
        });
        d.OptionalWith("sourceInquiryTodoId", [&](const Value& m, const std::string& p) {
          return DecodeOptionalId(m, p, cmd.SourceInquiryTodoID);
        });
        return d.Finish();
      },
      body);
  if (err || !has_document) return InvalidRequest(w, kBodyInvalid);
  writeResponse(w, store.Create(req.ctx, cmd), 201);
}

void handleGet(ResponseWriter& w, Request& req, Store& store, const base::uuid::Uuid& actor) {
  const std::optional<base::uuid::Uuid> id = parseDraftID(w, req);
  if (!id) return;
  writeResponse(w, store.Get(req.ctx, *id, actor), 200);
}

void handleUpdate(ResponseWriter& w, Request& req, Store& store, const base::uuid::Uuid& actor) {
  const std::optional<base::uuid::Uuid> id = parseDraftID(w, req);
  if (!id) return;
  UpdateCommand cmd{.DraftID = *id, .ActorID = actor};
  std::string body;
  bool has_document = false;
  base::Error err = decodeBody(
      req,
      [&](const Value& v) {
        ObjectDecoder d(v, "", base::json::Repeats::kLastCounts);
        d.Required("expectedRevision", cmd.ExpectedRevision);
        DeclareDocument(d, body, cmd.Document, has_document);
        d.Optional("refreshCatalogRowIds", cmd.RefreshCatalogRowIDs,
                   [](const Value& e, const std::string& p, std::string& out) {
                     return base::json::DecodeInto(e, p, out);
                   });
        return d.Finish();
      },
      body);
  if (err || !has_document || cmd.ExpectedRevision < 1) return InvalidRequest(w, kBodyInvalid);
  writeResponse(w, store.Update(req.ctx, cmd), 200);
}

using DraftServe = void (*)(ResponseWriter&, Request&, Store&, const base::uuid::Uuid&);

void WriteMethodNotAllowed(ResponseWriter& w) {
  w.header().Set("Allow", "GET, HEAD, POST, PUT");
  WriteError(w, 405, "METHOD_NOT_ALLOWED", "The method is not allowed.", {});
}

// The mux serves HEAD through the GET pattern, which answers it as GET does.
constexpr auto kDraftRoutes = base::http::MakeRouteTable<DraftServe>(
    {
        {"POST /api/v1/quote-drafts", &handleCreate, kMaxBodyBytes},
        {"GET /api/v1/quote-drafts/{draftId}", &handleGet},
        {"PUT /api/v1/quote-drafts/{draftId}", &handleUpdate, kMaxBodyBytes},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>(true));
constexpr auto kCreatePatterns = kDraftRoutes.PatternsServedBy({&handleCreate});
constexpr auto kDetailPatterns = kDraftRoutes.PatternsServedBy({&handleGet});
constexpr auto kUpdatePatterns = kDraftRoutes.PatternsServedBy({&handleUpdate});
// The caps in the table's order, the create's and the update's, each for the route field the
// wiring registers it under.
constexpr std::span<const base::http::RouteBodyLimit> kCreateLimits =
    kDraftRoutes.BodyLimits().first(1);
constexpr std::span<const base::http::RouteBodyLimit> kUpdateLimits =
    kDraftRoutes.BodyLimits().last(1);

}  // namespace

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                const std::vector<FieldError>& field_errors) {
  base::json::Writer out(base::json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("error").BeginObject();
  out.Key("status").Int(status).Key("code").String(code).Key("message").String(message);
  out.Key("fieldErrors").BeginArray();
  for (const FieldError& e : field_errors) {
    out.BeginObject()
        .Key("path")
        .String(e.Path)
        .Key("code")
        .String(e.Code)
        .Key("message")
        .String(e.Message)
        .EndObject();
  }
  out.EndArray().Key("retryable").Bool(status == 503).Key("traceId").String("");
  out.EndObject().EndObject();
  base::Result<std::string> body = std::move(out).Finish();
  base::http::WriteJsonBody(w, status, body ? *body : std::string());
}

const std::span<const std::string_view> kCreateRoutes = kCreatePatterns;
const std::span<const std::string_view> kDetailRoutes = kDetailPatterns;
const std::span<const std::string_view> kUpdateRoutes = kUpdatePatterns;
const std::span<const base::http::RouteBodyLimit> kCreateBodyLimits = kCreateLimits;
const std::span<const base::http::RouteBodyLimit> kUpdateBodyLimits = kUpdateLimits;

base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  return [store = std::move(store)](ResponseWriter& w, Request& req) {
    const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
    if (!actor) {
      return WriteError(w, 401, "UNAUTHENTICATED", "Authentication is required.", {});
    }
    if (const DraftServe* serve = kDraftRoutes.Find(w, req)) (*serve)(w, req, *store, *actor);
  };
}

}  // namespace varnestras::draft
