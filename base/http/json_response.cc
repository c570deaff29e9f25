/*
 * Builds JSON answers as whole strings, then sends them through one path that sets the headers,
 * the status and the body in that order. Errors are matched against the handler's own mappings
 * first, and what is left becomes a logged 503 or 500. Since a document is finished before
 * anything is sent, a failed one can still turn into an error answer.
 */
#include "base/http/json_response.h"

#include <string>

#include "base/context/context.h"
#include "base/json/writer.h"
#include "base/log/logger.h"

namespace base::http {

namespace {

void SetJsonApiHeaders(ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

void WriteJsonError(ResponseWriter& w, int status, std::string_view code, const ErrorShape& shape,
                    std::string_view message) {
  json::Writer out(json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("error").BeginObject();
  if (shape.status) out.Key("status").Int(status);
  out.Key("code").String(code);
  if (shape.message) out.Key("message").String(message);
  if (shape.draft_members) {
    out.Key("fieldErrors").BeginArray().EndArray();
    out.Key("retryable").Bool(status == 503).Key("traceId").String("");
  }
  out.EndObject().EndObject();
  Result<std::string> body = std::move(out).Finish();
  WriteJsonBody(w, status, body ? *body : std::string());
}

void WriteMappedError(ResponseWriter& w, const Error& err, std::span<const ErrorMapping> mappings,
                      std::string_view log_name, const ErrorShape& shape) {
  for (const ErrorMapping& m : mappings) {
    // No message is passed, so a shape that has the member carries "message":"".
    if (Is(err, m.sentinel)) return WriteJsonError(w, m.status, m.code, shape);
  }
  LogServerError(log_name, err);
  WriteUnmappedError(w, err, shape);
}

void LogServerError(std::string_view log_name, const Error& err) {
  // Skips only the log line; WriteMappedError still goes on to write an answer.
  if (Is(err, kCanceled)) return;
  log::Info("{}: {}", log_name, err.Message());
}

void WriteUnmappedError(ResponseWriter& w, const Error& err, const ErrorShape& shape) {
  if (Is(err, kUnavailable)) {
    // The server is busy for now: the client may come back soon rather than give up.
    w.header().Set("Retry-After", "1");
    return WriteJsonError(w, 503, kServiceUnavailable, shape);
  }
  WriteJsonError(w, 500, "INTERNAL_ERROR", shape);
}

void WriteJsonData(ResponseWriter& w, int status, const std::function<void(json::Writer&)>& data) {
  json::Writer out(json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("data");
  data(out);
  out.EndObject();
  Result<std::string> body = std::move(out).Finish();
  // Nothing has reached w yet, so the status asked for can still give way to 500.
  if (!body) {
    log::Info("write JSON data: {}", body.error().Message());
    return WriteJsonError(w, 500, "INTERNAL_ERROR");
  }
  WriteJsonBody(w, status, *body);
}

void WriteJsonHead(ResponseWriter& w, int status) {
  // The headers must be in place before WriteHeader, since a writer may send them with the status.
  SetJsonApiHeaders(w);
  w.WriteHeader(status);
}

void WriteJsonBody(ResponseWriter& w, int status, std::string_view body) {
  WriteJsonHead(w, status);
  (void)w.Write(body);
  // The empty check comes first because back() needs at least one character. A missing newline
  // goes out as a second Write.
  if (body.empty() || body.back() != '\n') (void)w.Write("\n");
}

}  // namespace base::http
