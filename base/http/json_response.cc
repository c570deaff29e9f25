#include "base/http/json_response.h"

#include <map>
#include <string>
#include <vector>

#include "base/json/writer.h"

namespace base::http {
namespace {

void SetApiHeaders(ResponseWriter& w) {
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
    out.Key("retryable").Bool(false).Key("traceId").String("");
  }
  out.EndObject().EndObject();
  Result<std::string> body = std::move(out).Finish();
  WriteJsonBody(w, status, body ? *body : std::string());
}

void WriteJsonBody(ResponseWriter& w, int status, std::string_view body) {
  SetApiHeaders(w);
  w.WriteHeader(status);
  (void)w.Write(body);
  if (body.empty() || body.back() != '\n') (void)w.Write("\n");
}

Error HandleMethods(ServeMux& mux, std::span<const std::string_view> patterns,
                    const Handler& handler, const Handler& not_allowed) {
  std::map<std::string, std::vector<std::string>> methods_by_path;
  std::vector<std::string> path_order;
  for (std::string_view pattern : patterns) {
    if (Error err = mux.Handle(pattern, handler)) return err;
    const size_t space = pattern.find(' ');
    if (space == std::string_view::npos) continue;
    std::string path(pattern.substr(space + 1));
    auto [it, inserted] = methods_by_path.try_emplace(path);
    if (inserted) path_order.push_back(path);
    it->second.emplace_back(pattern.substr(0, space));
  }
  for (const std::string& path : path_order) {
    std::string allow;
    for (const std::string& m : methods_by_path[path]) {
      if (!allow.empty()) allow += ", ";
      allow += m;
      if (m == "GET") allow += ", HEAD";
    }
    Error err = mux.Handle(path, [allow, not_allowed](ResponseWriter& w, Request& req) {
      w.header().Set("Allow", allow);
      not_allowed(w, req);
    });
    if (err) return err;
  }
  return {};
}

}  // namespace base::http
