// What the AI job handlers and starts share inside this package: the answer writers, the strict
// request decoder, and the parameter and hash forms of the job rows.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/param.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace ai {

// {"data": value} or {"error": {"code": code}}, as application/json with a final line feed.
void writeAIData(base::http::ResponseWriter& w, int status, const base::json::Value& value);
void writeAIError(base::http::ResponseWriter& w, int status, std::string_view code);

// Exactly one JSON value of at most max_bytes, white space around it allowed, handed to decode
// (which refuses members it does not define); false on any failure.
bool decodeAIRequest(base::http::Request& req, size_t max_bytes,
                     const std::function<base::Error(const base::json::Value&)>& decode);

base::pg::Param JobIdParam(const base::uuid::Uuid& id);
base::pg::Param JobTimeParam(base::Time t);
// "sha256:" and the lower-case hex digest of the bytes.
std::string SnapshotHash(std::string_view bytes);

}  // namespace ai
