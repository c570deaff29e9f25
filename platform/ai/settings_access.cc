/*
 * Gates the provider settings routes and shapes their JSON answers. AuthorizeProviderSettings
 * takes the actor from the request context, loads that user through the reader and applies
 * CanManageProviderSettings. On a refusal the error answer has already been written, so the caller
 * must return without writing another. Results go out through WriteProviderSettingsData, which
 * wraps them in a data member.
 */
#include "platform/ai/settings_access.h"

#include "base/http/json_response.h"
#include "base/json/writer.h"
#include "platform/auth/acting_user.h"

namespace platform::ai {

using base::json::Value;

Value SchemaCatalogEntryJSON(const SchemaCatalogEntry& e) {
  return Value::Object()
      .Set("functionName", Value::String(e.FunctionName))
      .Set("schemaName", Value::String(e.SchemaName))
      .Set("schemaVersion", Value::String(e.SchemaVersion))
      .Set("requiresImage", Value::Bool(e.RequiresImage))
      .Set("schema", CloneSchema(e.Schema));
}

bool CanManageProviderSettings(const platform::members::CurrentUser& user) {
  const std::string& stage = user.company_access_stage;
  if (stage == "LOCAL" || stage == "COMPANY_PENDING") return user.is_system_administrator;
  // Once the company is ACTIVE the roles exclude each other: a system administrator is refused
  // even with can_manage_company_settings set.
  if (stage == "ACTIVE") {
    return !user.is_system_administrator && user.permissions.can_manage_company_settings;
  }
  // An empty or unlisted stage denies everyone.
  return false;
}

std::optional<AuthorizedSettingsUser> AuthorizeProviderSettings(base::http::ResponseWriter& w,
                                                                const base::http::Request& req,
                                                                ProviderSettingsUserReader& users) {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) {
    WriteProviderSettingsError(w, 401, "UNAUTHENTICATED");
    return std::nullopt;
  }
  auto user = users.CurrentUserOf(req.ctx, *actor);
  if (!user) {
    // Only ErrUnauthenticated becomes 401. Other reader errors give 500, so that a failing store
    // does not look like a lost login.
    if (base::Is(user.error(), platform::members::ErrUnauthenticated)) {
      WriteProviderSettingsError(w, 401, "UNAUTHENTICATED");
    } else {
      WriteProviderSettingsError(w, 500, "INTERNAL_ERROR");
    }
    return std::nullopt;
  }
  if (!CanManageProviderSettings(*user)) {
    WriteProviderSettingsError(w, 403, "FORBIDDEN");
    return std::nullopt;
  }
  return AuthorizedSettingsUser{*std::move(user), *actor};
}

void WriteProviderSettingsData(base::http::ResponseWriter& w, const Value& value) {
  Value body = Value::Object().Set("data", value);
  base::http::WriteJsonBody(
      w, 200,
      base::json::Write(body, {.html_safe = true, .trailing_newline = true, .indent = false}));
}

void WriteProviderSettingsError(base::http::ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

Value CloneSchema(const Value& schema) { return Value(schema); }

}  // namespace platform::ai
