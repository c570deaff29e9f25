/*
 * Serves the route that saves a quote draft as a version. Serve checks the request step by step,
 * from the acting user to the body, and the first failure is answered at once, so the service sees
 * only complete commands. Errors of the service pass through WriteSaveError, which picks status
 * and message by code. The route table ties the pattern to Serve and its body cap, and both the
 * exported lists and the handler's dispatch come from it.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/unicode/unicode.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/draft/draft.h"
#include "internal/varnestras/save/save.h"
#include "platform/auth/acting_user.h"

namespace varnestras::save {
namespace {

// The save body is small, but the cap matches the draft routes': a document's cap and a margin.

void WriteError(base::http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  base::http::WriteJsonError(w, status, code, draft::kErrorShape, message);
}

// The message is a view, so it must point at text that outlives the answer, as the literals in
// AnswerFor do.
struct Answer {
  int status;
  std::string_view message;
};

Answer AnswerFor(std::string_view c) {
  if (c == code::kDraftLocked) return {423, "The varnestra draft is locked by another user."};
  if (c == code::kDraftNotFound) return {404, "The varnestra draft was not found."};
  if (c == code::kValidationError) return {422, "The varnestra document is invalid."};
  if (c == code::kRevisionConflict) return {409, "The varnestra draft has changed."};
  if (c == code::kCalculationInvalid) return {422, "The varnestra calculation is invalid."};
  if (c == code::kIdempotencyKeyReused) {
    return {409, "The idempotency key was already used for another request."};
  }
  if (c == code::kInvalidStateTransition) return {409, "The varnestra case is not in progress."};
  // INTERNAL_ERROR and any code not listed above end here, so a new code answers 500 until it gets
  // a line of its own.
  return {500, "The request could not be completed."};
}

// The one place a save's error becomes an answer; its cause is never shown.
void WriteSaveError(base::http::ResponseWriter& w, const base::Error& err) {
  // Tested before the save code, so an unavailable error answers 503 even if it also carries an
  // Error.
  if (base::Is(err, base::kUnavailable)) {
    return draft::WriteError(w, 503, base::http::kServiceUnavailable, draft::kBusyMessage, {});
  }
  const Error* e = ErrorOf(err);
  // An error without a save Error in its chain is answered as INTERNAL_ERROR with status 500.
  // Otherwise c views e->Code, which stays valid because err outlives this call.
  const std::string_view c = e ? std::string_view(e->Code) : code::kInternalError;
  const Answer a = AnswerFor(c);
  if (e == nullptr) return WriteError(w, a.status, c, a.message);
  draft::WriteError(w, a.status, c, a.message, e->FieldErrors);
}

struct Body {
  std::optional<std::int64_t> expected_revision;
  // Tells a body without lineResult, which is fine, from one whose lineResult lacks a usable
  // inquiry id, which Serve refuses.
  bool has_line_result = false;
  std::optional<std::string> source_inquiry_todo_id;
  std::optional<std::string> notification_intent;
};

// Fills out as it goes, so out may be half filled when an error is returned and must then be
// discarded.
base::Error DecodeBody(std::string_view text, Body& out) {
  return base::json::DecodeStrict(
      text, {.max_bytes = kMaxBodyBytes}, [&out](const base::json::Value& v) -> base::Error {
        // A body of null decodes as an empty one; Serve then refuses it for its missing revision
        // rather than as invalid JSON.
        if (v.is_null()) return {};
        base::json::ObjectDecoder d(v, "");
        d.Optional("expectedRevision", out.expected_revision);
        d.OptionalWith("lineResult", [&out](const base::json::Value& line, const std::string& p) {
          out.has_line_result = true;
          base::json::ObjectDecoder l(line, p);
          l.Optional("sourceInquiryTodoId", out.source_inquiry_todo_id);
          l.Optional("notificationIntent", out.notification_intent);
          return l.Finish();
        });
        // The Optional calls above are not checked one by one; what Finish returns is the error
        // this function reports.
        return d.Finish();
      });
}

// Only the canonical spelling of a real id: the client copies it from our own answers.
std::optional<base::uuid::Uuid> CanonicalInquiryID(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = base::uuid::ParseAnyForm(*text);
  // Writing the id back and comparing it with the input refuses any spelling that parses but that
  // ToString would write differently.
  if (!id || id->IsNil() || id->ToString() != *text) return std::nullopt;
  return *id;
}

void Serve(Service& service, base::http::ResponseWriter& w, base::http::Request& req) {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return WriteError(w, 401, "UNAUTHENTICATED", "Authentication is required.");
  auto draft = base::uuid::ParseAnyForm(req.PathValue("draftId"));
  if (!draft) return WriteError(w, 400, "INVALID_REQUEST", "The draft ID is invalid.");
  const std::string key(req.header.Get("Idempotency-Key"));
  // Trimming serves this test only. The key goes on as received, so "a" and " a" are different
  // keys to the store.
  if (base::unicode::TrimSpace(key).empty()) {
    return WriteError(w, 400, "INVALID_REQUEST", "Idempotency-Key is required.");
  }
  auto text = req.ReadBody(kMaxBodyBytes);
  Body body;
  if (!text || DecodeBody(*text, body)) {
    return WriteError(w, 400, "INVALID_REQUEST", "The request body is invalid.");
  }
  // A missing revision counts as 0 and is refused with zero and negative ones, which is what makes
  // the dereference below valid.
  if (body.expected_revision.value_or(0) <= 0) {
    return WriteError(w, 400, "INVALID_REQUEST", "Expected revision must be positive.");
  }
  Command command{.DraftID = *draft,
                  .ActorID = *actor,
                  .IdempotencyKey = key,
                  .ExpectedRevision = *body.expected_revision};
  if (body.has_line_result) {
    const std::optional<base::uuid::Uuid> inquiry = CanonicalInquiryID(body.source_inquiry_todo_id);
    if (!inquiry) {
      return WriteError(w, 400, "INVALID_REQUEST", "The line result source inquiry ID is invalid.");
    }
    command.LineResult =
        LineResultIntent{.SourceInquiryTodoID = *inquiry,
                         .NotificationIntent = body.notification_intent.value_or("")};
  }
  auto saved = service.SaveVersion(req.ctx, std::move(command));
  if (!saved) {
    // The answer is the code alone, so a version snapshot's refusal would leave the office with
    // no reason at all; which project field it wants goes to the log instead.
    if (const auto* refusal = base::As<VersionSnapshotValidation>(saved.error())) {
      base::log::Info("quote save: draft {} refused: {}{}{}", draft->ToString(),
                      saved.error().Message(), refusal->reason.empty() ? "" : ": ",
                      refusal->reason);
    }
    return WriteSaveError(w, saved.error());
  }
  const base::json::Value answer = base::json::Value::Object().Set("data", ToJson(*saved));
  // Status 0 is the Response default and means none was set, so it becomes 201; a status the
  // service did set, such as 200, is sent unchanged.
  base::http::WriteJsonBody(w, saved->HTTPStatus == 0 ? 201 : saved->HTTPStatus,
                            base::json::Write(answer));
}

void WriteMethodNotAllowed(base::http::ResponseWriter& w) {
  WriteError(w, 405, "METHOD_NOT_ALLOWED", "The method is not allowed.");
}

// The one list of this handler's routes: an entry added here also appears in kRoutes and
// kBodyLimits.
constexpr auto kSaveRoutes = base::http::MakeRouteTable<void (*)(
    Service&, base::http::ResponseWriter&, base::http::Request&)>(
    {{"POST /api/v1/quote-drafts/{draftId}/save-version", &Serve, kMaxBodyBytes}},
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>());

}  // namespace

// Both spans view kSaveRoutes, which is a compile-time constant with static storage, so they stay
// valid for the whole run.
const std::span<const std::string_view> kRoutes = kSaveRoutes.Patterns();
const std::span<const base::http::RouteBodyLimit> kBodyLimits = kSaveRoutes.BodyLimits();

base::http::Handler NewHandler(std::shared_ptr<Store> store, Calculate calculate) {
  auto service = std::make_shared<Service>(std::move(store), std::move(calculate));
  // The lambda holds the service by shared pointer, so copies of the handler share one service and
  // keep it alive.
  return [service](base::http::ResponseWriter& w, base::http::Request& req) {
    if (const auto* serve = kSaveRoutes.Find(w, req)) (*serve)(*service, w, req);
  };
}

}  // namespace varnestras::save
