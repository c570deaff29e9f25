// The JSON error answer that every API handler shares, with each family's shape as a parameter.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"

namespace base::json {
class Writer;
}  // namespace base::json

namespace base::http {

// The members an API family's error object carries beside "code". Each family keeps the shape its
// clients already read, so the shape is a parameter of the one writer rather than a writer each.
struct ErrorShape {
  bool status = false;   // "status": the HTTP status as a number, before "code"
  bool message = false;  // "message" after "code"
  // "fieldErrors": [], "retryable": false and "traceId": "" after "message" (the quote drafts)
  bool draft_members = false;
};

// Sets the API headers (application/json, Cache-Control no-store, nosniff), writes status and
// {"error":{…"code":code…}} in shape, followed by a newline. message is written only when the
// shape has it.
void WriteJsonError(ResponseWriter& w, int status, std::string_view code,
                    const ErrorShape& shape = {}, std::string_view message = {});

// One store error's answer.
struct ErrorMapping {
  const Error& sentinel;
  int status;
  std::string_view code;
};

// Logs err under log_name as a failure of the server, unless a cancelled context ended it: that
// is a request whose client went away before its answer, which says nothing about the server,
// and a line for each would let any client fill the log.
void LogServerError(std::string_view log_name, const Error& err);

// Answers err with the first of mappings that it matches, so their order decides for an error
// that wraps several sentinels. Any other error is logged under log_name (LogServerError) and
// answered as WriteUnmappedError does.
void WriteMappedError(ResponseWriter& w, const Error& err, std::span<const ErrorMapping> mappings,
                      std::string_view log_name, const ErrorShape& shape = {});

// The code of a server that cannot serve the request now (kUnavailable: every database
// connection stayed busy, say) and might a moment later.
inline constexpr std::string_view kServiceUnavailable = "SERVICE_UNAVAILABLE";

// The answer to an error that no mapping of a handler names: 503 kServiceUnavailable for
// kUnavailable, which is the server busy rather than at fault, with Retry-After: 1; 500
// "INTERNAL_ERROR" otherwise.
void WriteUnmappedError(ResponseWriter& w, const Error& err, const ErrorShape& shape = {});

// Sets the API headers and writes status with the already serialised body (a newline is added
// when the body lacks one).
void WriteJsonBody(ResponseWriter& w, int status, std::string_view body);

// Sets the API headers and writes status with {"data":…} and a newline, the one value of "data"
// written by data into the writer it is handed. A document that data leaves unbalanced is a
// fault of the caller and answers 500 "INTERNAL_ERROR".
void WriteJsonData(ResponseWriter& w, int status, const std::function<void(json::Writer&)>& data);

// Sets the API headers and writes status, for a handler that then streams its JSON body itself.
void WriteJsonHead(ResponseWriter& w, int status);

}  // namespace base::http
