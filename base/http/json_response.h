// The JSON error answer that every API handler shares, with each family's shape as a parameter.
#pragma once

#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"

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

// Sets the API headers and writes status with the already serialised body (a newline is added
// when the body lacks one).
void WriteJsonBody(ResponseWriter& w, int status, std::string_view body);

// Sets the API headers and writes status, for a handler that then streams its JSON body itself
// (a long list, written a slice at a time).
void WriteJsonHead(ResponseWriter& w, int status);

}  // namespace base::http
