// What the provider settings routes, the routing gateway's model list and the availability route
// share: who may manage provider settings, the two answer writers, and the record of one entry
// of the AI schema catalogue with the deep copy through which the catalogue hands out schemas.
// Everything here is stateless and safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/uuid/uuid.h"
#include "platform/members/members.h"

namespace platform::ai {

// The members store: CurrentUserOf answers members::ErrUnauthenticated for no active user.
using ProviderSettingsUserReader = platform::members::CurrentUserReader;

struct SchemaCatalogEntry {
  std::string FunctionName;
  std::string SchemaName;
  std::string SchemaVersion;
  bool RequiresImage = false;
  base::json::Value Schema;
};

base::json::Value SchemaCatalogEntryJSON(const SchemaCatalogEntry& e);

struct AuthorizedSettingsUser {
  platform::members::CurrentUser user;
  base::uuid::Uuid actor;
};

// The acting user when allowed; otherwise the answer (401, 403 or 500) is written and nullopt
// returned.
std::optional<AuthorizedSettingsUser> AuthorizeProviderSettings(base::http::ResponseWriter& w,
                                                                const base::http::Request& req,
                                                                ProviderSettingsUserReader& users);

// The system administrator before the company is active; afterwards a company administrator.
bool CanManageProviderSettings(const platform::members::CurrentUser& user);

// 200 {"data": value} and 4xx/5xx {"error":{"code": code}}, JSON with <, > and & escaped and a
// final line feed.
void WriteProviderSettingsData(base::http::ResponseWriter& w, const base::json::Value& value);
void WriteProviderSettingsError(base::http::ResponseWriter& w, int status, std::string_view code);

// An independent deep copy.
base::json::Value CloneSchema(const base::json::Value& schema);

}  // namespace platform::ai
