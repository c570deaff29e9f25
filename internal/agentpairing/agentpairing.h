// Paired agents: outside programs that act for the local system administrator with a bearer
// token, confined to a fixed list of business routes. This header holds the administration
// routes (create, list, revoke) and their handler; store.h the tokens and table agent_pairing;
// pairing_middleware.h the token check of the loopback pipeline and its scope gate.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/http/response.h"
#include "internal/agentpairing/store.h"

namespace agentpairing {

// The patterns of the handler, from the route table beside it.
extern const std::span<const std::string_view> kRoutes;

// kRoutes: POST creates (the token is in that answer and nowhere else), GET lists, DELETE revokes
// the pairing {id}; any other method answers 405 METHOD_NOT_ALLOWED. Only the system
// administrator, while the company access stage is LOCAL, COMPANY_PENDING or ACTIVE, may use
// them (403 FORBIDDEN otherwise), as read through store->users(). Errors are
// {"error":{"code":…}}; malformed input is 400 INVALID_REQUEST. Safe for concurrent use.
base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace agentpairing
