/*
 * Sends one JSON request to the origin and turns the response into a status, an error code and a
 * data value, or into one of the caller's errors. A refusal that is set both switches its rule on
 * and is the error handed back. The constructor settles from the refusals which statuses have
 * their body read, and Send tests those same statuses before it looks at the body.
 */
#include "platform/companyconnection/connector_sender.h"

#include <utility>

#include "base/json/reader.h"
#include "platform/companyconnection/pairing_client.h"

namespace platform::companyconnection {

ConnectorSender::ConnectorSender(std::string origin, base::http::ClientOptions transport,
                                 ConnectorRefusals refusals)
    : origin_(std::move(origin)), refusals_(std::move(refusals)) {
  transport.timeout = kConnectorRequestTimeout;
  transport.connect_timeout = kConnectorRequestTimeout;
  // With a refusal of its own, one more byte than allowed, so that an answer just over the cap
  // is told from one at it.
  transport.max_response_bytes = kMaxConnectorAnswerBytes + (refusals_.bad_body ? 1 : 0);
  transport.follow_redirects = false;
  // The statuses that decide an answer alone are looked at before any of its body is read, so
  // that a large "not found" page of a front end is not taken for an oversized answer.
  transport.read_body = {};
  const bool skip_unsupported = static_cast<bool>(refusals_.unsupported);
  const bool skip_redirects = static_cast<bool>(refusals_.malformed);
  if (skip_unsupported || skip_redirects) {
    // The two flags are captured by value, so the hook holds no pointer to the sender. With both
    // rules set it answers false for 404, 405 and 302, and true for 200 or 500.
    transport.read_body = [skip_unsupported, skip_redirects](int status) {
      if (skip_unsupported && (status == 404 || status == 405)) return false;
      return !(skip_redirects && status >= 300 && status <= 399);
    };
  }
  client_ = std::make_unique<base::http::Client>(std::move(transport));
}

base::Result<ConnectorAnswer> ConnectorSender::Send(const base::Context& ctx,
                                                    std::string_view method, std::string_view path,
                                                    std::string_view bearer,
                                                    const std::string* body) const {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = origin_ + std::string(path);
  if (refusals_.accept_json) req.header.Set("Accept", "application/json");
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + std::string(bearer));
  base::Result<base::http::ClientResponse> resp = client_->Do(ctx, req);
  if (!resp) {
    if (refusals_.bad_body && (base::Is(resp.error(), base::http::kResponseTooLarge) ||
                               base::Is(resp.error(), base::http::kResponseBodyFailed))) {
      return base::Fail(refusals_.bad_body);
    }
    return base::Fail(refusals_.unreachable);
  }
  // This comes before the parse, because a 404 may carry a well-formed error member. With the rule
  // unset, that member's code goes into the answer instead.
  if (refusals_.unsupported && (resp->status == 404 || resp->status == 405)) {
    return base::Fail(refusals_.unsupported);
  }
  ConnectorAnswer answer{.status = resp->status};
  const bool strict = static_cast<bool>(refusals_.malformed);
  // Captures answer by reference. It is called only before code or data is filled, so the lenient
  // result is the bare status.
  const auto unreadable = [&]() -> base::Result<ConnectorAnswer> {
    if (strict) return base::Fail(refusals_.malformed);
    return answer;
  };
  if (strict && resp->status >= 300 && resp->status <= 399) return unreadable();
  // A body of 8193 bytes fits the client's raised cap and is refused here, while one of 8192
  // passes.
  if (refusals_.bad_body && resp->body.size() > kMaxConnectorAnswerBytes) {
    return base::Fail(refusals_.bad_body);
  }
  // A prefix match, so a charset parameter after the type is accepted. Strict callers skip this
  // test and judge the body itself.
  if (!strict && !resp->header.Get("Content-Type").starts_with("application/json")) {
    return answer;
  }
  base::Result<base::json::Value> doc = base::json::Parse(resp->body);
  if (!doc || !doc->is_object()) return unreadable();
  if (const base::json::Value* error = doc->Find("error"); error && !error->is_null()) {
    if (!error->is_object()) return unreadable();
    base::Result<std::string> code = wire::Text(*error, "code");
    if (!code) return unreadable();
    answer.code = std::move(*code);
    // Without this flag an answer can carry both a code and data.
    if (refusals_.error_hides_data) return answer;
  }
  if (const base::json::Value* data = doc->Find("data"); data && !data->is_null()) {
    answer.data = *data;
  }
  return answer;
}

}  // namespace platform::companyconnection
