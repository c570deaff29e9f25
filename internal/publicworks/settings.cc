/*
 * Stores the public-works switch, serves it over HTTP and applies it when a project format is
 * chosen. A request passes through Serve, which identifies the user, picks the route and works out
 * the management right, then through a route method to the repository and back out as JSON.
 * Changes are checked twice, by CanManageSettings before the body is read and by the update
 * statement itself, and the two rules must be kept in step. The format policy reads the same row,
 * but inside its caller's transaction.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "base/timeutil/rfc3339.h"
#include "internal/publicworks/publicworks.h"
#include "platform/auth/acting_user.h"

namespace publicworks {
namespace {

using base::json::Value;

// {"enabled": …} and white space; anything longer is not a change.
constexpr std::size_t kMaxSettingsBodyBytes = 4096;

// The management rule of CanManageSettings again, so that a change is refused when the actor's
// rights changed after the handler looked. No binding row is the stage LOCAL.
constexpr std::string_view kUpdateSql =
    "WITH actor AS ("
    " SELECT u.id, u.display_name FROM local_users u"
    " LEFT JOIN company_binding b ON b.singleton"
    " WHERE u.id = $1 AND u.is_active AND ("
    "  (u.is_system_administrator"
    "   AND COALESCE(b.stage, 'LOCAL') IN ('LOCAL', 'COMPANY_PENDING'))"
    "  OR (NOT u.is_system_administrator AND u.local_role = 'ADMIN' AND b.stage = 'ACTIVE'"
    "   AND b.organization_id = u.tarnvik_organization_id)))"
    " UPDATE public_works_settings s SET enabled = $2, updated_at = $3, updated_by = actor.id"
    " FROM actor WHERE s.singleton"
    " RETURNING s.enabled, s.updated_at, actor.id::text, actor.display_name";

// Both the read and the update select the same four columns in this order, and the scanner takes
// them by position. A column added to one statement has to be added to the other and here.
base::Result<Settings> ScanSettings(const base::pg::Row& row) {
  base::pg::RowScanner s(row);
  Settings out;
  out.enabled = s.Get<bool>();
  out.updated_at = s.OptionalTime();
  const std::optional<base::uuid::Uuid> id = s.OptionalId();
  const auto name = s.Get<std::optional<std::string>>();
  // Errors of the reads above surface here, so none of the values may be relied on before this
  // line.
  if (base::Error err = s.Finish("public-works settings")) return base::Fail(err);
  // Both are null when nobody has changed the switch, or when the LEFT JOIN finds no such user;
  // updated_by then stays unset. can_manage is not a column and is left to the handler.
  if (id && name) out.updated_by = ActorSummary{*id, *name};
  return out;
}

// On the pool, or in the transaction of a caller that holds one.
template <typename Q>
base::Result<Settings> ReadSettings(const base::Context& ctx, Q& q) {
  base::Result<base::pg::Row> row =
      q.QueryRow(ctx,
                 "SELECT s.enabled, s.updated_at, u.id::text, u.display_name "
                 "FROM public_works_settings s LEFT JOIN local_users u ON u.id = s.updated_by "
                 "WHERE s.singleton");
  // A missing settings row lands here as an error too; it is not read as a switch that is off.
  if (!row) return base::Fail(base::Wrap(row.error(), "read public-works settings"));
  return ScanSettings(*row);
}

Value SettingsJson(const Settings& s) {
  Value out = Value::Object();
  out.Set("enabled", Value::Bool(s.enabled));
  out.Set("canManage", Value::Bool(s.can_manage));
  out.Set("updatedAt", s.updated_at
                           ? Value::String(base::timeutil::FormatRfc3339Nano(*s.updated_at))
                           : Value::Null());
  // Starts as JSON null and stays so without a last editor, which keeps the updatedBy field in the
  // answer in either case.
  Value by;
  if (s.updated_by) {
    by = Value::Object()
             .Set("id", Value::String(s.updated_by->id.ToString()))
             .Set("displayName", Value::String(s.updated_by->display_name));
  }
  out.Set("updatedBy", std::move(by));
  return out;
}

// ErrForbidden is the one error with an answer of its own. Others, such as a failed query, come
// out as 500 INTERNAL_ERROR.
void WriteSettingsError(base::http::ResponseWriter& w, const base::Error& err) {
  const base::http::ErrorMapping kMappings[] = {
      {quoteaccess::ErrForbidden, 403, "FORBIDDEN"},
  };
  base::http::WriteMappedError(w, err, kMappings, "publicworks settings");
}

// The body's enabled, or nullopt for anything but one object holding a non-null enabled alone.
std::optional<bool> DecodeSettingsRequest(base::http::Request& req) {
  // A body over the limit fails here and ends as the same nullopt as malformed JSON, so the client
  // gets a 400 either way.
  base::Result<std::string> body = req.ReadBody(kMaxSettingsBodyBytes);
  if (!body) return std::nullopt;
  bool enabled = false;
  // Strict decoding also refuses a second value after the first, as in {"enabled":true}
  // {"enabled":true}.
  const base::Error err =
      base::json::DecodeStrict(*body, kMaxSettingsBodyBytes, [&](const Value& v) {
        base::json::ObjectDecoder d(v, "");
        // Required makes both {} and {"enabled":null} an error; otherwise the initial false would
        // pass for a wish to switch off.
        d.Required("enabled", enabled);
        return d.Finish();
      });
  if (err) return std::nullopt;
  return enabled;
}

// Holds no state of its own between requests, just the repository and the user reader, which is
// why its methods are const and one instance can serve all requests.
class SettingsHandler {
 public:
  SettingsHandler(std::shared_ptr<SettingsRepository> repository,
                  std::shared_ptr<quoteaccess::CurrentUserReader> users)
      : repository_(std::move(repository)), users_(std::move(users)) {}

  // Defined below the route table, because it looks routes up there and the table in turn needs
  // this class complete.
  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // The routes of kSettingsTable, given the actor and whether the actor may change the switch.
  void ShowSettings(base::http::ResponseWriter& w, base::http::Request& req,
                    const base::uuid::Uuid&, bool can_manage) const {
    base::Result<Settings> settings = repository_->Read(req.ctx);
    if (!settings) return WriteSettingsError(w, settings.error());
    // The right belongs to the current user and not to the stored row, so it is filled in after
    // the read.
    settings->can_manage = can_manage;
    WriteSettings(w, *settings);
  }

  void ChangeSettings(base::http::ResponseWriter& w, base::http::Request& req,
                      const base::uuid::Uuid& actor, bool can_manage) const {
    // Refused before the body is read: a member cannot probe the decoder.
    if (!can_manage) return base::http::WriteJsonError(w, 403, "FORBIDDEN");
    const std::optional<bool> enabled = DecodeSettingsRequest(req);
    if (!enabled) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    // Update checks the actor again in SQL, so this can still end in 403 although can_manage was
    // true.
    base::Result<Settings> settings = repository_->Update(req.ctx, actor, *enabled);
    if (!settings) return WriteSettingsError(w, settings.error());
    // Reaching this line means both checks passed, so the flag needs no second lookup.
    settings->can_manage = true;
    WriteSettings(w, *settings);
  }

 private:
  static void WriteSettings(base::http::ResponseWriter& w, const Settings& settings) {
    base::http::WriteJsonBody(
        w, 200, base::json::Write(Value::Object().Set("data", SettingsJson(settings))));
  }

  std::shared_ptr<SettingsRepository> repository_;
  std::shared_ptr<quoteaccess::CurrentUserReader> users_;
};

using SettingsServe = void (SettingsHandler::*)(base::http::ResponseWriter&, base::http::Request&,
                                                const base::uuid::Uuid&, bool) const;

void WriteSettingsMethodNotAllowed(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET pattern, fits no route here.
constexpr auto kSettingsTable = base::http::MakeRouteTable<SettingsServe>(
    {
        {"GET /api/v1/pcces-settings", &SettingsHandler::ShowSettings},
        {"PUT /api/v1/pcces-settings", &SettingsHandler::ChangeSettings},
    },
    base::http::UnroutedAnswer<&WriteSettingsMethodNotAllowed>());

// The order matters: actor, user record, method, then the right inside the route method. The user
// is loaded anew for each request, so a right withdrawn earlier counts at once.
void SettingsHandler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
  // Before the method: an unknown user learns nothing else about the route.
  base::Result<quoteaccess::CurrentUser> user = users_->CurrentUserOf(req.ctx, *actor);
  if (!user) {
    // ErrUnauthenticated says the user is unknown or inactive, which is a 401. Any other error is
    // a failure of the lookup and must not look like a login problem.
    const bool gone = base::Is(user.error(), quoteaccess::ErrUnauthenticated);
    return base::http::WriteJsonError(w, gone ? 401 : 500,
                                      gone ? "UNAUTHENTICATED" : "INTERNAL_ERROR");
  }
  // When nothing matches, Find has already written the 405 itself and returns null, so there is
  // nothing left to do.
  if (const SettingsServe* serve = kSettingsTable.Find(w, req)) {
    (this->**serve)(w, req, *actor, CanManageSettings(*user));
  }
}

}  // namespace

// Taken from the table, so a route added there shows up here without a second list.
const std::span<const std::string_view> kSettingsRoutes = kSettingsTable.Patterns();

SettingsStore::SettingsStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::Result<Settings> SettingsStore::Read(const base::Context& ctx) {
  return ReadSettings(ctx, pool_);
}

base::Result<Settings> SettingsStore::Read(const base::Context& ctx, base::pg::Tx& tx) {
  return ReadSettings(ctx, tx);
}

// Checks the actor, writes and reads back in one statement, which leaves no gap between check and
// change. The stamp is set from the store's clock even when the value stays the same.
base::Result<Settings> SettingsStore::Update(const base::Context& ctx,
                                             const base::uuid::Uuid& actor, bool enabled) {
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx, kUpdateSql, base::pg::Param::Uuid(actor.ToString()), enabled,
                  base::pg::Param::Timestamptz(clock_().UnixMicros()));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "update public-works settings"));
  // No row comes back when the actor does not pass the WITH part; that is a refusal and not a
  // database error.
  if (rows->empty()) return base::Fail(quoteaccess::ErrForbidden);
  return ScanSettings((*rows)[0]);
}

// Before a company is active the system administrator decides; once it is ACTIVE that same user is
// refused and the company's own administrators take over. The organisation is not compared here,
// only in kUpdateSql.
bool CanManageSettings(const quoteaccess::CurrentUser& user) {
  const std::string_view stage = user.company_access_stage;
  if (stage == "LOCAL" || stage == "COMPANY_PENDING") return user.is_system_administrator;
  if (stage == "ACTIVE") {
    return !user.is_system_administrator && user.permissions.can_manage_company_settings;
  }
  // A stage not named above gives nobody the right.
  return false;
}

ProjectFormatPolicy::ProjectFormatPolicy(std::shared_ptr<ProjectFormatSettingsReader> settings)
    : settings_(std::move(settings)) {}

// Returns an empty error when the format may be used. The text is judged before the switch, so
// STANDARD works even when the settings cannot be read, and an unknown text costs no query.
base::Error ProjectFormatPolicy::ValidateCreateProjectFormat(const base::Context& ctx,
                                                             base::pg::Tx& tx,
                                                             std::string_view format) {
  if (format == "STANDARD") return {};
  if (format != "PCCES") return ErrInvalidVarnestraFormat;
  base::Result<Settings> settings = settings_->Read(ctx, tx);
  // The reader's error is passed on unchanged, so a caller can tell an unreadable switch from one
  // that is off.
  if (!settings) return settings.error();
  return settings->enabled ? base::Error() : ErrProjectFormatNotAllowed;
}

base::Error ProjectFormatPolicy::ValidateCreateVarnestraFormat(const base::Context& ctx,
                                                               base::pg::Tx& tx,
                                                               std::string_view format) {
  return ValidateCreateProjectFormat(ctx, tx, format);
}

base::http::Handler NewSettingsHandler(std::shared_ptr<SettingsRepository> repository,
                                       std::shared_ptr<quoteaccess::CurrentUserReader> users) {
  // The returned function holds the handler by shared pointer, so its copies share one instance
  // and keep repository and user reader alive.
  auto handler = std::make_shared<const SettingsHandler>(std::move(repository), std::move(users));
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->Serve(w, req);
  };
}

}  // namespace publicworks
