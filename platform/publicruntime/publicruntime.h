// What both listeners' request chains share: the frame's JSON error body and the
// system-maintenance gate that confines the system administrator to a fixed list of routes once
// the company is active. Everything here is safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/uuid/uuid.h"

namespace platform::publicruntime {

// Where the API begins, and where its business routes (behind a session) begin, on both sides.
inline constexpr std::string_view kApiPrefix = "/api/";
inline constexpr std::string_view kBusinessApiPrefix = "/api/v1/";

// Writes status and {"error":{"code":code}} with a trailing newline, as application/json.
void writeError(base::http::ResponseWriter& w, int status, std::string_view code);

// True when "METHOD path" (the decoded path, no query) is exactly one of the fifteen routes the
// system administrator keeps once the company is active. HEAD and a trailing slash do not match.
bool IsSystemMaintenanceRoute(std::string_view method, std::string_view path);

// What the gate needs to know of the acting user.
struct MaintenanceUser {
  bool is_system_administrator = false;
  std::string company_access_stage;  // "LOCAL", "COMPANY_PENDING", "ACTIVE", …
};
// Loads the acting user; members::ErrUnauthenticated (no active user has the id) answers 401, any
// other error 500 (503 for base::kUnavailable). ctx is the request's own context: what the reader
// adds to it reaches the handlers behind the gate. Must be safe for concurrent use.
using MaintenanceUserReader =
    std::function<base::Result<MaintenanceUser>(base::Context& ctx, const base::uuid::Uuid&)>;

// The gate: a missing actor or an unreadable user answers 500 "INTERNAL_ERROR", an actor who is
// not an active user 401 "UNAUTHENTICATED"; the system administrator while the stage is exactly
// "ACTIVE" reaches only the maintenance routes, else 403 "SYSTEM_MAINTENANCE_ONLY"; everyone else
// passes to next.
base::http::Handler NewSystemMaintenanceGate(MaintenanceUserReader users, base::http::Handler next);

}  // namespace platform::publicruntime
