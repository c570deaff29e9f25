// The loopback face of the connector: the status beside the B2B gateway's stage, and the
// pairing start. The route table registers GET for the status, which also lets HEAD through;
// HEAD and any query string answer 404 here.
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/timeutil/rfc3339.h"
#include "platform/auth/acting_user.h"
#include "platform/companyconnection/connector.h"

namespace platform::companyconnection {
namespace {

// The paths of the route table's patterns, so that each is written once.
constexpr std::string_view kStatusPath = kRoutes[0].substr(kRoutes[0].find(' ') + 1);
constexpr std::string_view kPairingsPath = kRoutes[1].substr(kRoutes[1].find(' ') + 1);

void TextOrNull(base::json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  if (value.empty()) {
    w.Null();
  } else {
    w.String(value);
  }
}

std::string body(const ConnectorStatus& s, const B2BConnectionStatus* b2b) {
  base::json::Writer w;
  w.BeginObject().Key("data").BeginObject();
  w.Key("mode").String(s.mode);
  w.Key("connectorState").String(s.connector_state);
  TextOrNull(w, "hostname", s.hostname);
  TextOrNull(w, "lastErrorCode", s.last_error_code);
  TextOrNull(w, "cloudState", s.cloud_state);
  w.Key("pairing");
  if (!s.pairing) {
    w.Null();
  } else {
    w.BeginObject();
    TextOrNull(w, "userCode", s.pairing->UserCode);
    w.Key("verificationUrl").String(s.pairing->VerificationURL);
    w.Key("expiresAt").String(base::timeutil::FormatRfc3339Nano(s.pairing->ExpiresAt));
    TextOrNull(w, "applicationState", s.pairing->ApplicationState);
    w.Key("provisioningDelayed").Bool(s.pairing->ProvisioningDelayed);
    w.EndObject();
  }
  w.Key("b2b");
  if (!b2b) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("stage").String(b2b->stage);
    TextOrNull(w, "stopReason", b2b->stop_reason);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return std::move(w).Finish().value_or("{}");
}

void writePairingError(base::http::ResponseWriter& w, const base::Error& err) {
  static const base::http::ErrorMapping kMappings[] = {
      {ErrPairingInProgress, 409, "PAIRING_IN_PROGRESS"},
      {ErrActivationUnavailable, 503, "PAIRING_UNAVAILABLE"},
      {ErrConnectorStartFailed, 502, "CONNECTOR_START_FAILED"},
  };
  base::http::WriteMappedError(w, err, kMappings, "company connection");
}

}  // namespace

base::http::Handler NewHandler(std::shared_ptr<Connector> connector,
                               B2BConnectionStatusFunc b2b_status) {
  return [connector = std::move(connector), b2b_status = std::move(b2b_status)](
             base::http::ResponseWriter& w, base::http::Request& req) {
    w.header().Set("Cache-Control", "no-store");
    if (!platform::auth::ActorID(req.ctx)) {
      base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
      return;
    }
    auto answer = [&](const ConnectorStatus& status) {
      std::optional<B2BConnectionStatus> b2b;
      if (b2b_status) b2b = b2b_status(req.ctx);
      base::http::WriteJsonBody(w, 200, body(status, b2b ? &*b2b : nullptr));
    };
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
      base::http::WriteJsonError(w, 404, "NOT_FOUND");
    } else if (req.method == "GET" && req.path == kStatusPath) {
      answer(connector->Status());
    } else if (req.method == "POST" && req.path == kPairingsPath) {
      base::Result<ConnectorStatus> started = connector->StartPairing(req.ctx);
      if (!started) {
        writePairingError(w, started.error());
        return;
      }
      answer(*started);
    } else {
      base::http::WriteJsonError(w, 404, "NOT_FOUND");
    }
  };
}

}  // namespace platform::companyconnection
