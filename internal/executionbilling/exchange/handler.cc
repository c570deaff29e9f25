// The product-exchange routes: the device, its listener, the LAN pairing window and its peers.
#include <string_view>

#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/executionbilling.h"

namespace executionbilling {
namespace {

using base::json::Value;

// The product-exchange mount.
constexpr std::string_view kExchangePrefix = kRoutes[0];
constexpr size_t kExchangeBodyLimit = 10'485'760;

}  // namespace

void Handler::ServeProductExchange(base::http::ResponseWriter& w, base::http::Request& req,
                                   const base::uuid::Uuid& actor) const {
  const std::string_view rest = std::string_view(req.path).substr(kExchangePrefix.size());
  const std::string_view method = req.method;
  auto device = [&](const base::Result<exchange::CompanyDeviceState>& st) {
    Reply(w, st ? ToJson(*st) : Value(), st ? base::Error() : st.error());
  };
  if (rest == "device" && method == "GET") {
    device(store_->devices().CompanyDevice(req.ctx, actor));
  } else if (rest == "pairings" && method == "POST") {
    device(store_->devices().ChangeCompanyDevice(req.ctx, true, actor));
  } else if (rest == "refresh" && method == "POST") {
    device(store_->devices().ChangeCompanyDevice(req.ctx, false, actor));
  } else if (rest == "listener" && (method == "GET" || method == "POST")) {
    base::Result<exchange::ProductListenerState> st;
    if (method == "GET") {
      st = listener_->ProductListener(req.ctx, actor);
    } else {
      base::Result<std::string> body = req.ReadBody(kExchangeBodyLimit);
      base::Result<Value> input = body ? exchange::strictObject(*body, {"enabled"})
                                       : base::Result<Value>(base::Fail(ledger::ErrInvalid));
      if (!input) {
        Reply(w, {}, input.error());
        return;
      }
      const Value* enabled = input->Find("enabled");
      if (enabled != nullptr && !enabled->is_bool()) {
        Reply(w, {}, ledger::ErrInvalid);
        return;
      }
      st = listener_->ChangeProductListener(req.ctx, enabled != nullptr && enabled->bool_value(),
                                            actor);
    }
    Reply(w, st ? ToJson(*st) : Value(), st ? base::Error() : st.error());
  } else if (rest == "lan-pairing" && (method == "GET" || method == "POST" || method == "DELETE")) {
    base::Result<Value> st = method == "GET" ? LANPairing(req.ctx, actor)
                                             : ChangeLANPairing(req.ctx, actor, method == "POST");
    Reply(w, st ? *st : Value(), st ? base::Error() : st.error());
  } else if (rest == "lan-pairing/confirm" && method == "POST") {
    base::Result<std::string> body = req.ReadBody(kExchangeBodyLimit);
    base::Result<Value> input = body ? exchange::strictObject(*body, {"offerId", "claimId"})
                                     : base::Result<Value>(base::Fail(ledger::ErrInvalid));
    const Value* offer = input ? input->Find("offerId") : nullptr;
    const Value* claim = input ? input->Find("claimId") : nullptr;
    if ((offer != nullptr && !offer->is_string()) || (claim != nullptr && !claim->is_string()) ||
        !input) {
      Reply(w, {}, ledger::ErrInvalid);
      return;
    }
    base::Result<Value> st = ConfirmLANPhone(req.ctx, actor, offer ? offer->string_value() : "",
                                             claim ? claim->string_value() : "");
    Reply(w, st ? *st : Value(), st ? base::Error() : st.error());
  } else if (rest.starts_with("lan-pairing/peers/") && method == "DELETE") {
    // The id is everything after the prefix, so an extra segment is an invalid id.
    const base::Error err = store_->devices().RemoveTuvoPair(
        req.ctx, actor, rest.substr(std::string_view("lan-pairing/peers/").size()));
    Reply(w, Value::Object().Set("removed", Value::Bool(true)), err);
  } else {
    standins_(w, req);
  }
}

}  // namespace executionbilling
