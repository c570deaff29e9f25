// The product-exchange routes: the device, its listener, the LAN pairing window and its peers.
#include <string_view>

#include "internal/executionbilling/executionbilling.h"

namespace executionbilling {
namespace {

using base::json::Value;

// The product-exchange mount, as the package header declares it.
constexpr std::string_view kExchangePrefix = kRoutes[0];

}  // namespace

void Handler::ServeProductExchange(base::http::ResponseWriter& w, base::http::Request& req,
                                   const base::uuid::Uuid& actor) const {
  const std::string_view rest = std::string_view(req.path).substr(kExchangePrefix.size());
  const std::string_view method = req.method;
  auto device = [&](const base::Result<CompanyDeviceState>& st) {
    Reply(w, st ? ToJson(*st) : Value(), st ? base::Error() : st.error());
  };
  if (rest == "device" && method == "GET") {
    device(store_->CompanyDevice(req.ctx, actor));
  } else if (rest == "pairings" && method == "POST") {
    device(store_->ChangeCompanyDevice(req.ctx, true, actor));
  } else if (rest == "refresh" && method == "POST") {
    device(store_->ChangeCompanyDevice(req.ctx, false, actor));
  } else if (rest.starts_with("lan-pairing/peers/") && method == "DELETE") {
    // The id is everything after the prefix, so an extra segment is an invalid id.
    const base::Error err = store_->RemoveTuvoPair(
        req.ctx, actor, rest.substr(std::string_view("lan-pairing/peers/").size()));
    Reply(w, Value::Object().Set("removed", Value::Bool(true)), err);
  } else {
    standins_(w, req);
  }
}

}  // namespace executionbilling
