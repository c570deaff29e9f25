/*
 * Answers GET and PUT for the LINE reply mode and keeps that mode in the singleton row of
 * line_sync_settings. The handler settles the route first, then the actor, then the actor's
 * permissions, and only then calls the routed function with the store. A write is judged twice:
 * from the user view in the handler and again inside the store's UPDATE. The store reports
 * refusals as sentinel errors, which UpdateSettings maps to a status and a code.
 */
#include "internal/lineinquirysync/settings.h"

#include <utility>

#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/pg/param.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"

namespace lineinquirysync {
namespace {

// Inclusive and counted over the whole body, trailing blanks too: 512 bytes pass, 513 answer 400.
constexpr size_t kMaxSettingsBody = 512;

void WriteLineSyncSettingsError(base::http::ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

void WriteLineSyncSettingsData(base::http::ResponseWriter& w, const AutoReplySettings& s) {
  base::json::Writer out;
  out.BeginObject().Key("data").BeginObject();
  out.Key("replyMode").String(s.ReplyMode);
  out.Key("automaticDeliveryAvailable").Bool(s.AutomaticDeliveryAvailable);
  out.EndObject().EndObject();
  base::http::WriteJsonBody(w, 200, out.str());
}

// Makes no check of its own on the actor, so the handler's permission check is the only guard on
// reads. The unnamed parameter keeps the signature equal to SettingsServe.
void ReadSettings(base::http::ResponseWriter& w, base::http::Request& req,
                  AutoReplySettingsStore& store, const base::uuid::Uuid&) {
  auto settings = store.Read(req.ctx);
  if (!settings) {
    WriteLineSyncSettingsError(w, 500, "INTERNAL_ERROR");
    return;
  }
  WriteLineSyncSettingsData(w, *settings);
}

void UpdateSettings(base::http::ResponseWriter& w, base::http::Request& req,
                    AutoReplySettingsStore& store, const base::uuid::Uuid& actor) {
  // An exact match: "application/json; charset=utf-8" is refused, and before the body is read.
  if (req.header.Get("Content-Type") != "application/json") {
    WriteLineSyncSettingsError(w, 400, "INVALID_REQUEST");
    return;
  }
  auto body = req.ReadBody(kMaxSettingsBody);
  std::string mode;
  // A body that cannot be read and one that does not decode share one error and one answer. The
  // object must hold replyMode as text and nothing else, so {}, a null mode and an extra member
  // all fail; which modes are allowed is left to the store.
  base::Error err = body ? base::json::DecodeStrict(*body, kMaxSettingsBody,
                                                    [&mode](const base::json::Value& v) {
                                                      base::json::ObjectDecoder d(v, "");
                                                      d.Required("replyMode", mode);
                                                      return d.Finish();
                                                    })
                         : body.error();
  if (err) {
    WriteLineSyncSettingsError(w, 400, "INVALID_REQUEST");
    return;
  }
  auto updated = store.Update(req.ctx, mode, actor);
  if (updated) {
    WriteLineSyncSettingsData(w, *updated);
  } else if (base::Is(updated.error(), quoteaccess::ErrForbidden)) {
    WriteLineSyncSettingsError(w, 403, "FORBIDDEN");
  } else if (base::Is(updated.error(), ErrAutomaticReplyUnavailable)) {
    WriteLineSyncSettingsError(w, 422, "AUTOMATIC_REPLY_UNAVAILABLE");
  } else if (base::Is(updated.error(), ErrReviewRequiredReplyUnavailable)) {
    WriteLineSyncSettingsError(w, 422, "REVIEW_REQUIRED_REPLY_UNAVAILABLE");
  } else if (base::Is(updated.error(), ErrAutoReplySettingsInvalid)) {
    WriteLineSyncSettingsError(w, 400, "INVALID_REQUEST");
  } else {
    // A failed readiness check and a database error both land here; their messages stay out of the
    // answer.
    WriteLineSyncSettingsError(w, 500, "INTERNAL_ERROR");
  }
}

using SettingsServe = void (*)(base::http::ResponseWriter&, base::http::Request&,
                               AutoReplySettingsStore&, const base::uuid::Uuid&);

void WriteSettingsNotFound(base::http::ResponseWriter& w) {
  WriteLineSyncSettingsError(w, 404, "NOT_FOUND");
}

// HEAD is another method here: it is not GET.
constexpr auto kSettingsTable = base::http::MakeRouteTable<SettingsServe>(
    {
        {"GET /api/v1/line-sync/settings", &ReadSettings},
        {"PUT /api/v1/line-sync/settings", &UpdateSettings},
    },
    base::http::UnroutedAnswer<&WriteSettingsNotFound>());

}  // namespace

const std::span<const std::string_view> kSettingsRoutes = kSettingsTable.Patterns();

PostgresAutoReplySettingsStore::PostgresAutoReplySettingsStore(base::pg::Pool pool, base::Clock now,
                                                               ReplyModeReadiness review_required)
    : pool_(std::move(pool)),
      now_(std::move(now)),
      review_required_available_(std::move(review_required)) {}

// Where reply_mode is null, auto_reply_enabled decides: true reads as REVIEW_REQUIRED, otherwise
// DISABLED. A stored mode is returned unchecked, even AUTOMATIC.
base::Result<AutoReplySettings> PostgresAutoReplySettingsStore::Read(const base::Context& ctx) {
  auto row = pool_.QueryRow(ctx,
                            "SELECT COALESCE(reply_mode, CASE WHEN auto_reply_enabled THEN "
                            "'REVIEW_REQUIRED' ELSE 'DISABLED' END) "
                            "FROM line_sync_settings WHERE singleton");
  if (!row) return base::Fail(base::Wrap(row.error(), "read line sync settings"));
  auto mode = row->Get<std::string>(0);
  if (!mode) return base::Fail(mode.error());
  return AutoReplySettings{.ReplyMode = *mode, .AutomaticDeliveryAvailable = false};
}

// Judges the mode, then readiness, then the actor, so a bad mode from an unqualified actor reports
// the mode. The statement sets auto_reply_enabled together with reply_mode, which keeps the two
// columns in agreement.
base::Result<AutoReplySettings> PostgresAutoReplySettingsStore::Update(
    const base::Context& ctx, std::string_view mode, const base::uuid::Uuid& actor) {
  if (mode == "AUTOMATIC") return base::Fail(ErrAutomaticReplyUnavailable);
  if (mode != "DISABLED" && mode != "REVIEW_REQUIRED") {
    return base::Fail(ErrAutoReplySettingsInvalid);
  }
  // DISABLED skips readiness, so replies can be turned off while the provider is down.
  if (mode == "REVIEW_REQUIRED") {
    // Calling an empty std::function throws, hence the test before the call.
    if (!review_required_available_) return base::Fail(ErrReviewRequiredReplyUnavailable);
    auto ready = review_required_available_(ctx);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(ErrReviewRequiredReplyUnavailable);
  }
  // The actor is judged again against the rows as they stand now, in the same statement, so that
  // a role or binding change since the handler looked still refuses.
  auto rows = pool_.Query(
      ctx,
      "UPDATE line_sync_settings SET reply_mode = $1, "
      "auto_reply_enabled = ($1 = 'REVIEW_REQUIRED'), updated_by = $2, updated_at = $3 "
      "WHERE singleton AND EXISTS (SELECT 1 FROM local_users u JOIN company_binding b "
      "ON b.organization_id = u.tarnvik_organization_id WHERE u.id = $2 AND u.is_active "
      "AND NOT u.is_system_administrator AND u.local_role = 'ADMIN' AND b.stage = 'ACTIVE') "
      "RETURNING reply_mode",
      std::string(mode), base::pg::Param::Uuid(actor.ToString()),
      base::pg::Param::Timestamptz(now_().UnixMicros()));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "update line sync settings"));
  // The statement refuses an actor by matching no row, so an empty result means nothing was
  // written.
  if (rows->empty()) return base::Fail(quoteaccess::ErrForbidden);
  auto stored = (*rows)[0].Get<std::string>(0);
  if (!stored) return base::Fail(stored.error());
  return AutoReplySettings{.ReplyMode = *stored, .AutomaticDeliveryAvailable = false};
}

base::http::Handler NewAutoReplySettingsHandler(
    std::shared_ptr<AutoReplySettingsStore> store,
    std::shared_ptr<quoteaccess::CurrentUserReader> users) {
  return [store = std::move(store), users = std::move(users)](base::http::ResponseWriter& w,
                                                              base::http::Request& req) {
    // Set before the first return so that refusals carry it too.
    w.header().Set("Cache-Control", "no-store");
    // The target is searched as well, so a bare "?" with nothing after it is refused like "?x".
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
      WriteSettingsNotFound(w);
      return;
    }
    const SettingsServe* serve = kSettingsTable.Find(w, req);
    // Find has already written the 404 through w when it returns null.
    if (!serve) return;
    const std::optional<base::uuid::Uuid> actor = platform::auth::ActorID(req.ctx);
    if (!actor || actor->IsNil()) {
      WriteLineSyncSettingsError(w, 401, "UNAUTHENTICATED");
      return;
    }
    auto user = users->CurrentUserOf(req.ctx, *actor);
    if (!user) {
      // Only an unknown user is a 401; a failure to look one up is a 500, so an outage does not
      // read as a lost login.
      const bool gone = base::Is(user.error(), quoteaccess::ErrUnauthenticated);
      WriteLineSyncSettingsError(w, gone ? 401 : 500, gone ? "UNAUTHENTICATED" : "INTERNAL_ERROR");
      return;
    }
    // Applies to GET as well as PUT. It does not compare organisations; for writes the store's
    // UPDATE does.
    if (user->is_system_administrator || user->company_access_stage != "ACTIVE" ||
        !user->permissions.can_manage_company_settings) {
      WriteLineSyncSettingsError(w, 403, "FORBIDDEN");
      return;
    }
    (*serve)(w, req, *store, *actor);
  };
}

}  // namespace lineinquirysync
