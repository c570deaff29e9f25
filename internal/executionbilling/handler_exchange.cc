// The product-exchange routes: the device, its listener, the LAN pairing window and its peers.
#include <string_view>

#include "internal/executionbilling/executionbilling.h"

namespace executionbilling {
namespace {

using base::json::Value;

constexpr std::string_view kExchangePrefix = "/api/v1/product-exchange/";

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
  } else {
    standins_(w, req);
  }
}

}  // namespace executionbilling
