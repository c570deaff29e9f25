// The product-exchange routes: the device, its listener, the LAN pairing window and its peers.
#include <string_view>

#include "base/http/route_table.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/routes.h"

namespace executionbilling {
namespace {

using base::json::Value;
using R = HandlerRoutes;

// Answers the HTTP requests of the product exchange by passing them to the device store, the
// listener or the pairing calls of the handler. ProductExchangeRoute picks a function from two
// route tables; that function calls on with the request's context and actor, and the outcome goes
// out through Reply as JSON or as an error. Switching the listener and confirming a phone also
// read a JSON body, of at most 10,485,760 bytes (10 MiB), and check its fields before anything is
// called.
constexpr size_t kExchangeBodyLimit = 10'485'760;

// On failure the value is left empty and the error handed on; on success the error is a default
// one. st is dereferenced just when it holds a state.
void ReplyDevice(const RouteCall& c, const base::Result<exchange::CompanyDeviceState>& st) {
  Reply(c.w, st ? ToJson(*st) : Value(), st ? base::Error() : st.error());
}

void ReplyListener(const RouteCall& c, const base::Result<exchange::ProductListenerState>& st) {
  Reply(c.w, st ? ToJson(*st) : Value(), st ? base::Error() : st.error());
}

void ReplyValue(const RouteCall& c, const base::Result<Value>& st) {
  Reply(c.w, st ? *st : Value(), st ? base::Error() : st.error());
}

// The path is read as it came, so a trailing "/" makes another path.
constexpr auto kProductExchangeTable = base::http::MakeRouteTable<R::Serve>(
    {
        {"GET /api/v1/product-exchange/device", &R::CompanyDevice},
        {"POST /api/v1/product-exchange/pairings", &R::PairCompanyDevice},
        {"POST /api/v1/product-exchange/refresh", &R::RefreshCompanyDevice},
        {"GET /api/v1/product-exchange/listener", &R::ProductListener},
        {"POST /api/v1/product-exchange/listener", &R::ChangeProductListener},
        {"GET /api/v1/product-exchange/lan-pairing", &R::LANPairingWindow},
        {"POST /api/v1/product-exchange/lan-pairing", &R::OpenLANPairingWindow},
        {"DELETE /api/v1/product-exchange/lan-pairing", &R::CloseLANPairingWindow},
        {"POST /api/v1/product-exchange/lan-pairing/confirm", &R::ConfirmLANPhone},
        {"DELETE /api/v1/product-exchange/lan-pairing/peers/{installationId}", &R::RemovePeer},
    },
    {.match_decoded_path = true});

// A peer's id is all that follows …/peers/ behind the loopback subtree, so an empty one or one of
// more segments is refused as an id rather than as a path.
constexpr auto kPeerIdTails = base::http::MakeRouteTable<R::Serve>(
    {
        {"DELETE /api/v1/product-exchange/lan-pairing/peers/{installationId...}", &R::RemovePeer},
    },
    {.match_decoded_path = true});

}  // namespace

// Lists the patterns of the main table alone; the catch-all pattern of kPeerIdTails is not among
// them.
const std::span<const std::string_view> kProductExchangeRoutes = kProductExchangeTable.Patterns();

// The order matters: a plain peer id is taken by the main table, and what that table leaves goes
// to the tail table. So DELETE on …/peers/a/b still reaches RemovePeer, with "a/b" as the id.
const HandlerRoutes::Serve* HandlerRoutes::ProductExchangeRoute(base::http::Request& req) {
  if (const Serve* serve = kProductExchangeTable.Match(req)) return serve;
  return kPeerIdTails.Match(req);
}

void HandlerRoutes::CompanyDevice(const RouteCall& c) {
  ReplyDevice(c, c.handler.store_->devices().CompanyDevice(c.req.ctx, c.actor));
}

// Shares ChangeCompanyDevice with RefreshCompanyDevice; the flag tells them apart, true for
// pairing and false for a refresh.
void HandlerRoutes::PairCompanyDevice(const RouteCall& c) {
  ReplyDevice(c, c.handler.store_->devices().ChangeCompanyDevice(c.req.ctx, true, c.actor));
}

void HandlerRoutes::RefreshCompanyDevice(const RouteCall& c) {
  ReplyDevice(c, c.handler.store_->devices().ChangeCompanyDevice(c.req.ctx, false, c.actor));
}

void HandlerRoutes::ProductListener(const RouteCall& c) {
  ReplyListener(c, c.handler.listener_->ProductListener(c.req.ctx, c.actor));
}

void HandlerRoutes::ChangeProductListener(const RouteCall& c) {
  base::Result<std::string> body = c.req.ReadBody(kExchangeBodyLimit);
  // A body that could not be read is answered as ErrInvalid, whatever the read error was, while an
  // error of strictInput is passed on unchanged.
  base::Result<Value> input = body ? exchange::strictInput(*body, {"enabled"})
                                   : base::Result<Value>(base::Fail(ledger::ErrInvalid));
  if (!input) {
    Reply(c.w, {}, input.error());
    return;
  }
  const Value* enabled = input->Find("enabled");
  // A value of another type, such as the string "true", is refused instead of being read as false.
  // Without the key the call goes on with enabled false, which switches the listener off.
  if (enabled != nullptr && !enabled->is_bool()) {
    Reply(c.w, {}, ledger::ErrInvalid);
    return;
  }
  ReplyListener(c, c.handler.listener_->ChangeProductListener(
                       c.req.ctx, enabled != nullptr && enabled->bool_value(), c.actor));
}

void HandlerRoutes::LANPairingWindow(const RouteCall& c) {
  ReplyValue(c, c.handler.LANPairing(c.req.ctx, c.actor));
}

void HandlerRoutes::OpenLANPairingWindow(const RouteCall& c) {
  ReplyValue(c, c.handler.ChangeLANPairing(c.req.ctx, c.actor, true));
}

void HandlerRoutes::CloseLANPairingWindow(const RouteCall& c) {
  ReplyValue(c, c.handler.ChangeLANPairing(c.req.ctx, c.actor, false));
}

void HandlerRoutes::ConfirmLANPhone(const RouteCall& c) {
  base::Result<std::string> body = c.req.ReadBody(kExchangeBodyLimit);
  base::Result<Value> input = body ? exchange::strictInput(*body, {"offerId", "claimId"})
                                   : base::Result<Value>(base::Fail(ledger::ErrInvalid));
  // Both pointers stay null when the input failed, so the check below can look at them before it
  // tests input itself. A missing id is passed on as an empty string for ConfirmLANPhone to judge.
  const Value* offer = input ? input->Find("offerId") : nullptr;
  const Value* claim = input ? input->Find("claimId") : nullptr;
  if ((offer != nullptr && !offer->is_string()) || (claim != nullptr && !claim->is_string()) ||
      !input) {
    Reply(c.w, {}, ledger::ErrInvalid);
    return;
  }
  ReplyValue(c, c.handler.ConfirmLANPhone(c.req.ctx, c.actor, offer ? offer->string_value() : "",
                                          claim ? claim->string_value() : ""));
}

void HandlerRoutes::RemovePeer(const RouteCall& c) {
  const base::Error err = c.handler.store_->devices().RemoveTuvoPair(
      c.req.ctx, c.actor, c.req.PathValue("installationId"));
  Reply(c.w, Value::Object().Set("removed", Value::Bool(true)), err);
}

}  // namespace executionbilling
