// The loopback face of the connector: the status beside the B2B gateway's stage, and the
// pairing start. The route table registers GET for the status, which also lets HEAD through;
// HEAD and any query string answer 404 here.
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/timeutil/rfc3339.h"
#include "platform/auth/acting_user.h"
#include "platform/companyconnection/connector.h"

namespace platform::companyconnection {
namespace {

// An empty value becomes a JSON null under its key, not "", so the key is present either way.
void TextOrNull(base::json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  if (value.empty()) {
    w.Null();
  } else {
    w.String(value);
  }
}

// Keys do not come and go with the state: without a pairing, or with b2b a null pointer, the key
// stays and holds null. A hostname of "" likewise gives "hostname":null.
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
  // Finish consumes the writer, hence the move; should it fail, the text is an object without
  // "data".
  return std::move(w).Finish().value_or("{}");
}

// Gives the three listed start failures their own status and code; WriteMappedError deals with an
// error outside the table. The table is a local static, built once on the first call.
void writePairingError(base::http::ResponseWriter& w, const base::Error& err) {
  static const base::http::ErrorMapping kMappings[] = {
      {ErrPairingInProgress, 409, "PAIRING_IN_PROGRESS"},
      {ErrActivationUnavailable, 503, "PAIRING_UNAVAILABLE"},
      {ErrConnectorStartFailed, 502, "CONNECTOR_START_FAILED"},
  };
  base::http::WriteMappedError(w, err, kMappings, "company connection");
}

// The connector and the B2B stage beside it, as NewHandler received them.
struct Connection {
  // Must not be null: both routes dereference it unchecked.
  std::shared_ptr<Connector> connector;
  // May be empty; the answer then has a null "b2b".
  B2BConnectionStatusFunc b2b_status;

  // Both routes end here, so a started pairing is answered in the same shape as a status query,
  // with 200.
  void Answer(base::http::ResponseWriter& w, base::http::Request& req,
              const ConnectorStatus& status) const {
    std::optional<B2BConnectionStatus> b2b;
    // Asked anew for each answer, with the request's own context.
    if (b2b_status) b2b = b2b_status(req.ctx);
    base::http::WriteJsonBody(w, 200, body(status, b2b ? &*b2b : nullptr));
  }
};

void ShowStatus(const Connection& c, base::http::ResponseWriter& w, base::http::Request& req) {
  c.Answer(w, req, c.connector->Status());
}

// A failed start returns before Answer, so the B2B status is not asked for. On success the status
// that the start returned is shown, without a second call to Status.
void StartPairing(const Connection& c, base::http::ResponseWriter& w, base::http::Request& req) {
  base::Result<ConnectorStatus> started = c.connector->StartPairing(req.ctx);
  if (!started) return writePairingError(w, started.error());
  c.Answer(w, req, *started);
}

using ConnectionServe = void (*)(const Connection&, base::http::ResponseWriter&,
                                 base::http::Request&);

// Shared by the query check and the route table, so both refusals look the same.
void WriteNotFound(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 404, "NOT_FOUND");
}

// HEAD, which the mux hands to the GET pattern, answers 404 like anything else unrouted.
constexpr auto kConnectionRoutes = base::http::MakeRouteTable<ConnectionServe>(
    {
        {"GET /api/v1/company-connection", &ShowStatus},
        {"POST /api/v1/company-connection/pairings", &StartPairing},
    },
    base::http::UnroutedAnswer<&WriteNotFound>());

}  // namespace

// Taken from the table that dispatches, so the patterns given out and those served come from one
// list.
const std::span<const std::string_view> kRoutes = kConnectionRoutes.Patterns();

base::http::Handler NewHandler(std::shared_ptr<Connector> connector,
                               B2BConnectionStatusFunc b2b_status) {
  // Held by shared pointer so that copies of the returned handler share one Connection, which
  // lives as long as the last of them.
  auto connection =
      std::make_shared<const Connection>(Connection{std::move(connector), std::move(b2b_status)});
  return [connection](base::http::ResponseWriter& w, base::http::Request& req) {
    // Set before the first possible return, so the 401 and 404 answers carry it too.
    w.header().Set("Cache-Control", "no-store");
    // Comes before routing: without an acting user even an unknown path or a query string gets
    // 401, not 404.
    if (!platform::auth::ActorID(req.ctx)) {
      base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
      return;
    }
    // A target ending in a bare "?" has an empty query, so the target itself is searched as well.
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
      return WriteNotFound(w);
    }
    // For an unrouted request the table answers through w itself, so a null result leaves nothing
    // to do.
    if (const ConnectionServe* serve = kConnectionRoutes.Find(w, req)) {
      (*serve)(*connection, w, req);
    }
  };
}

}  // namespace platform::companyconnection
