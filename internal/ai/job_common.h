// What the AI job handlers and starts share inside this package: the answer writers, the strict
// request decoder, the frame of the job routes, and the parameter and hash forms of the job rows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/route_table.h"
#include "base/json/value.h"
#include "base/pg/param.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "platform/auth/acting_user.h"

namespace ai {

// {"data": value} or {"error": {"code": code}}, as application/json with a final line feed.
void writeAIData(base::http::ResponseWriter& w, int status, const base::json::Value& value);
void writeAIError(base::http::ResponseWriter& w, int status, std::string_view code);

// Exactly one JSON value of at most max_bytes, white space around it allowed, handed to decode
// (which refuses members it does not define); false on any failure.
bool decodeAIRequest(base::http::Request& req, size_t max_bytes,
                     const std::function<base::Error(const base::json::Value&)>& decode);

class InquiryService;

// A job route, given the service and the acting user; and what the job routes answer where none
// of theirs serves a request: 405 METHOD_NOT_ALLOWED, HEAD included.
using JobServe = void (*)(InquiryService& service, const base::uuid::Uuid& actor,
                          base::http::ResponseWriter& w, base::http::Request& req);
void writeAIMethodNotAllowed(base::http::ResponseWriter& w);
inline constexpr base::http::RouteTableOptions kJobRouteOptions =
    base::http::UnroutedAnswer<&writeAIMethodNotAllowed>();
// The handler of a job route table over service: the acting user first (401 without one), then
// the route.
template <typename Table>
base::http::Handler jobRouteHandler(std::shared_ptr<InquiryService> service, const Table& table) {
  return [service = std::move(service), &table](base::http::ResponseWriter& w,
                                                base::http::Request& req) {
    const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
    if (!actor || actor->IsNil()) return writeAIError(w, 401, "UNAUTHENTICATED");
    if (const JobServe* serve = table.Find(w, req)) (*serve)(*service, *actor, w, req);
  };
}

base::pg::Param JobTimeParam(base::Time t);
// "sha256:" and the lower-case hex digest of the bytes.
std::string SnapshotHash(std::string_view bytes);

}  // namespace ai
