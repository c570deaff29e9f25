// The one exchange of the maker's connector service that its clients (the pairing client, the
// credential restore) make: a request to the service's origin, answered in the envelope
// {"data": …} or {"error": {"code": …}}. The clients differ in what they refuse of an answer, so
// those rules are options of the sender. A sender holds no mutable state after construction and
// is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/json/value.h"

namespace platform::companyconnection {

inline constexpr std::chrono::seconds kConnectorRequestTimeout{10};
inline constexpr size_t kMaxConnectorAnswerBytes = 8192;

// An opened answer: its status, the error member's code (empty without one) and the data member
// (nullopt when absent or null).
struct ConnectorAnswer {
  int status = 0;
  std::string code{};
  std::optional<base::json::Value> data{};
};

// What a client refuses, and with which error. An answer no rule refuses is opened as far as it
// reads.
struct ConnectorRefusals {
  // The request got no answer (nor, unless bad_body is set, an answer read in full within the
  // cap).
  base::Error unreachable{};
  // Set: an answer whose status came in but whose body then failed to read or passed
  // kMaxConnectorAnswerBytes.
  base::Error bad_body{};
  // Set: a 404 or 405, a service that does not have the route, whatever its body.
  base::Error unsupported{};
  // Set: a redirect (its body unread), a body that is not one JSON object, or an error member that
  // is not an object with a text code. Unset: such an answer, and one whose Content-Type is not
  // JSON, is its status alone.
  base::Error malformed{};
  // The data member is left unread beside an error member.
  bool error_hides_data = false;
  // The request says "Accept: application/json".
  bool accept_json = false;
};

class ConnectorSender {
 public:
  // Requests go to origin over transport's trusted CAs and host mapping; the time-outs, the cap
  // and the refusal of redirects are the sender's own.
  ConnectorSender(std::string origin, base::http::ClientOptions transport,
                  ConnectorRefusals refusals);

  // method on origin + path, with bearer as the Authorization token when not empty and body as
  // JSON when given.
  base::Result<ConnectorAnswer> Send(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view bearer,
                                     const std::string* body) const;

  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
  ConnectorRefusals refusals_;
  std::unique_ptr<base::http::Client> client_;
};

}  // namespace platform::companyconnection
