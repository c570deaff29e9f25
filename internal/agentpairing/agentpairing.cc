/*
 * Serves the HTTP endpoints that create, list and revoke agent pairings, answering in JSON. A
 * request is first matched against the route table, then authorized, and only then handed to the
 * matched operation, which works on the store shared by all requests. Failures travel back as
 * base::Error values and become a status and code in one place, so an operation returns as soon as
 * it has reported one. A new pairing's token is generated here; the store receives its hash, and
 * the plain text goes out once, in the creation answer.
 */
#include "internal/agentpairing/agentpairing.h"

#include <optional>
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/auth/acting_user.h"

namespace agentpairing {
namespace {

namespace http = base::http;

// Bounds both the read of the body and the decode that follows it.
constexpr size_t kMaxBodyBytes = 4096;
// A user in a stage not listed here is refused, even a system administrator.
constexpr std::string_view kAdministeringStages[] = {"LOCAL", "COMPANY_PENDING", "ACTIVE"};

const base::Error kInvalidRequest = base::Sentinel("agentpairing: invalid request");
const base::Error kForbidden = base::Sentinel("agentpairing: not the system administrator");

// The one mapping of this handler's failures to an answer.
void WriteFailure(http::ResponseWriter& w, const base::Error& err) {
  // Sentinels are matched with base::Is, and an error that matches none of them falls through to
  // WriteUnmappedError. A new kind of failure that needs its own status must be added above that
  // last call.
  if (base::Is(err, quoteaccess::ErrUnauthenticated)) {
    return http::WriteJsonError(w, 401, "UNAUTHENTICATED");
  }
  if (base::Is(err, kForbidden)) return http::WriteJsonError(w, 403, "FORBIDDEN");
  if (base::Is(err, kInvalidRequest) || base::Is(err, kExpiryOutOfRange)) {
    return http::WriteJsonError(w, 400, "INVALID_REQUEST");
  }
  if (base::Is(err, ErrPairingNotFound)) return http::WriteJsonError(w, 404, "NOT_FOUND");
  http::WriteUnmappedError(w, err);
}

// The acting user when they may administer pairings.
base::Result<base::uuid::Uuid> Authorize(const http::Request& req, PairingUserReader* users) {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return base::Fail(quoteaccess::ErrUnauthenticated);
  // A store built without a reader can tell nobody apart, so it lets nobody in.
  if (users == nullptr) return base::Fail("agentpairing: no pairing user reader");
  // A lookup error is passed on unchanged, so it is not turned into a 403; WriteFailure decides
  // its status.
  base::Result<quoteaccess::CurrentUser> user = users->CurrentUserOf(req.ctx, *actor);
  if (!user) return base::Fail(user.error());
  bool stage_known = false;
  for (std::string_view stage : kAdministeringStages) {
    stage_known = stage_known || user->company_access_stage == stage;
  }
  // Both conditions give the same error, so the caller cannot tell whether the stage or the
  // missing administrator flag was the reason.
  if (!stage_known || !user->is_system_administrator) return base::Fail(kForbidden);
  return *actor;
}

struct CreateRequest {
  std::optional<std::string> label;
  std::optional<std::int64_t> expires_in_days;
};

// Every failure here, whether in reading, parsing or a field's type, is reduced to
// kInvalidRequest. A body over the cap is therefore answered with 400, not 413.
base::Result<CreateRequest> DecodeCreateRequest(http::Request& req) {
  base::Result<std::string> body = req.ReadBody(kMaxBodyBytes);
  if (!body) return base::Fail(kInvalidRequest);
  CreateRequest out;
  base::Error err = base::json::DecodeStrict(*body, kMaxBodyBytes, [&](const base::json::Value& v) {
    base::json::ObjectDecoder d(v, "");
    d.Optional("label", out.label);
    d.Optional("expiresInDays", out.expires_in_days);
    return d.Finish();
  });
  if (err) return base::Fail(kInvalidRequest);
  return out;
}

// The key is written even without a time, as null, so clients find the same set of keys in each
// object.
void OptionalTime(base::json::Writer& j, std::string_view key, const std::optional<base::Time>& t) {
  j.Key(key);
  if (t) {
    j.String(base::timeutil::FormatRfc3339Nano(*t));
  } else {
    j.Null();
  }
}

// Takes over the writer and finishes it before any status is sent, so a failed finish can still be
// answered as an error.
void WriteData(http::ResponseWriter& w, int status, base::json::Writer&& j) {
  base::Result<std::string> body = std::move(j).Finish();
  if (!body) return WriteFailure(w, body.error());
  http::WriteJsonBody(w, status, *body);
}

void Create(http::ResponseWriter& w, http::Request& req, Store& store,
            const base::uuid::Uuid& actor) {
  base::Result<CreateRequest> body = DecodeCreateRequest(req);
  if (!body) return WriteFailure(w, body.error());

  const Token token = GenerateToken();
  CreateInput input;
  // Only the system administrator gets here, so the agent always acts as them.
  input.principal_kind = "LOCAL_ADMIN";
  input.principal_id = actor;
  input.label = body->label.value_or("");
  input.created_by = actor;
  // An absent expiry and an explicit 0 reach the store as the same value: {"label":"x"} and
  // {"label":"x","expiresInDays":0} create with equal input.
  input.expires_in_days = body->expires_in_days.value_or(0);
  base::Result<Pairing> pairing = store.Create(req.ctx, token.hash, input);
  if (!pairing) return WriteFailure(w, pairing.error());

  base::json::Writer j;
  j.BeginObject().Key("data").BeginObject();
  j.Key("id").String(pairing->id.ToString());
  // The only place the plain token leaves the process. The store was given just the hash, so a
  // client that loses this answer cannot get the token from the list.
  j.Key("token").String(token.plain);
  j.Key("principalKind").String(pairing->principal_kind);
  j.Key("label").String(pairing->label);
  j.Key("createdAt").String(base::timeutil::FormatRfc3339Nano(pairing->created_at));
  OptionalTime(j, "expiresAt", pairing->expires_at);
  j.EndObject().EndObject();
  WriteData(w, 201, std::move(j));
}

// The principal id and the creator stay private; the token and its hash are never shown.
void List(http::ResponseWriter& w, http::Request& req, Store& store, const base::uuid::Uuid&) {
  base::Result<std::vector<Pairing>> pairings = store.List(req.ctx);
  if (!pairings) return WriteFailure(w, pairings.error());

  base::json::Writer j;
  j.BeginObject().Key("data").BeginObject().Key("pairings").BeginArray();
  for (const Pairing& p : *pairings) {
    j.BeginObject();
    j.Key("id").String(p.id.ToString());
    j.Key("principalKind").String(p.principal_kind);
    j.Key("label").String(p.label);
    j.Key("scope").String(p.scope);
    j.Key("createdAt").String(base::timeutil::FormatRfc3339Nano(p.created_at));
    OptionalTime(j, "expiresAt", p.expires_at);
    OptionalTime(j, "revokedAt", p.revoked_at);
    OptionalTime(j, "lastUsedAt", p.last_used_at);
    j.EndObject();
  }
  j.EndArray().EndObject().EndObject();
  WriteData(w, 200, std::move(j));
}

void Revoke(http::ResponseWriter& w, http::Request& req, Store& store, const base::uuid::Uuid&) {
  // A malformed id is refused with 400 before the store is asked; the 404 is for
  // ErrPairingNotFound from the store.
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(req.PathValue("id"));
  if (!id) return WriteFailure(w, kInvalidRequest);
  if (base::Error err = store.Revoke(req.ctx, *id)) return WriteFailure(w, err);
  w.WriteHeader(204);
}

// The answer off the routes: another method on a path of theirs is 405 without Allow, as the
// handler has always answered it. Only a call that did not come through the mux brings a path
// that none of them has, the pairings' folder with an empty id ("/api/v1/agent-pairings/"),
// which reads as a malformed id.
void WriteMethodNotAllowed(http::ResponseWriter& w, std::string_view) {
  http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
}
void WriteInvalidRequest(http::ResponseWriter& w) { WriteFailure(w, kInvalidRequest); }

using Operation = void (*)(http::ResponseWriter&, http::Request&, Store&, const base::uuid::Uuid&);

constexpr auto kPairingRoutes = http::MakeRouteTable<Operation>(
    {
        {"POST /api/v1/agent-pairings", &Create},
        {"GET /api/v1/agent-pairings", &List},
        {"DELETE /api/v1/agent-pairings/{id}", &Revoke},
    },
    {.method_not_allowed = &WriteMethodNotAllowed, .not_found = &WriteInvalidRequest});

}  // namespace

// Taken from the table that dispatches, so the published patterns cannot drift from the routes
// served.
const std::span<const std::string_view> kRoutes = kPairingRoutes.Patterns();

// The handler shares ownership of the store, keeping it alive as long as any copy of the handler
// exists. The pointer must not be null, since each matched request dereferences it.
base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  return [store = std::move(store)](http::ResponseWriter& w, http::Request& req) {
    const Operation* op = kPairingRoutes.Find(w, req);
    // Without a match the table's fallbacks give the answer, so nothing more may be written. This
    // comes before authorization: an unauthenticated PUT on a pairing path gets 405, not 401.
    if (op == nullptr) return;
    base::Result<base::uuid::Uuid> actor = Authorize(req, store->users());
    if (!actor) return WriteFailure(w, actor.error());
    (*op)(w, req, *store, *actor);
  };
}

}  // namespace agentpairing
