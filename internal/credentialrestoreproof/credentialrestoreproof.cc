#include "internal/credentialrestoreproof/credentialrestoreproof.h"

#include <string_view>

#include "base/http/json_response.h"
#include "platform/standin/standin.h"

namespace credentialrestoreproof {
namespace {

// Only a browser on this machine may drive a restore; the peer text is "ip:port".
bool FromLoopback(std::string_view remote_addr) {
  const size_t colon = remote_addr.rfind(':');
  const std::string_view host = remote_addr.substr(0, colon);
  return host == "127.0.0.1" || host == "[::1]";
}

bool MethodAllowed(const base::http::Request& req) {
  if (req.path == kCollectPath) return req.method == "POST";
  if (req.path == kRestorePath) return req.method == "POST" || req.method == "DELETE";
  return false;
}

}  // namespace

base::http::Handler NewHandler(std::shared_ptr<platform::companyconnection::BindingLoader>,
                               std::shared_ptr<platform::companyconnection::ConnectorSecretStore>,
                               ClientFactory) {
  return [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!FromLoopback(req.remote_addr)) {
      return base::http::WriteJsonError(w, 403, "RESTORE_NOT_AVAILABLE");
    }
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
      return base::http::WriteJsonError(w, 400, "RESTORE_NOT_AVAILABLE");
    }
    if (!MethodAllowed(req)) return base::http::WriteJsonError(w, 405, "RESTORE_NOT_AVAILABLE");
    platform::standin::WriteNotImplemented(w);
  };
}

base::http::Handler NewProofHandler(
    std::shared_ptr<platform::companyconnection::BindingLoader>,
    std::shared_ptr<platform::companyconnection::ConnectorSecretStore>) {
  return [](base::http::ResponseWriter& w, base::http::Request& req) {
    // A browser page must never reach the proof, and the service never sends a query.
    if (req.target.find('?') != std::string::npos || req.header.Has("Origin")) {
      w.WriteHeader(404);
      return;
    }
    platform::standin::WriteNotImplemented(w);
  };
}

}  // namespace credentialrestoreproof
