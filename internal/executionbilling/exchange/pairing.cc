/*
 * Runs a time-limited pairing window on the local network, through which a phone enrolls and is
 * then paired directly. Handler::ChangeLANPairing creates an offer, binds a socket, announces it
 * over DNS-SD and starts an HTTPS bootstrap server whose address, certificate hash and token go
 * back to the caller as QR data. A phone posts its keys with that token, and its request waits
 * until Handler::ConfirmLANPhone has checked the claim with the authority and left an answer. The
 * confirmed keys then decide which peer the accept loop may save, and a saved peer closes the
 * window. The window's state lives in productPairing under mu, except for the confirmed phone,
 * which has its own mutex.
 */
#include "internal/executionbilling/exchange/pairing.h"

#include <string.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "base/crypto/hmac.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/encoding/percent.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/executionbilling/exchange/internal.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/fieldlink/localstate.h"
#include "platform/localtransfer/direct/connection.h"
#include "platform/localtransfer/mdns/mdns.h"

namespace executionbilling {
using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
using platform::companyconnection::CompanyBinding;
namespace authority = platform::localtransfer::authority;
namespace pairing = platform::localtransfer::pairing;
namespace mdns = platform::localtransfer::mdns;
}  // namespace executionbilling

namespace executionbilling::exchange {

// The pairing endpoint's socket, owned by its accept loop.
struct productPairing::Socket : AcceptSocket {};

namespace {

constexpr std::string_view kBootstrapPath = "/phone-pairing/v1/bootstrap";
constexpr std::string_view kClaimPath = "/phone-pairing/v1/claim";

class MdnsAdvertisement : public pairingAdvertisement {
 public:
  explicit MdnsAdvertisement(std::unique_ptr<mdns::Responder> r) : responder_(std::move(r)) {}
  void Shutdown() override {
    if (responder_) responder_->Close();
  }

 private:
  std::unique_ptr<mdns::Responder> responder_;
};

// Accepts a single spelling for a 32-byte key. 32 bytes are 256 bits, while 43 base64 characters
// carry 258, so the last character has two spare bits and a lenient decoder could take several
// texts for one key. Encoding the bytes again and comparing refuses the other spellings, which
// lets later code compare keys as plain text.
bool Strict32Text(std::string_view text) {
  base::Result<std::vector<std::uint8_t>> raw = base::encoding::Base64Decode(text);
  return raw && raw->size() == 32 && base::encoding::Base64Encode(*raw) == text;
}

std::string KeyIdOf(std::string_view b64) {
  base::Result<std::vector<std::uint8_t>> raw = base::encoding::Base64Decode(b64);
  return raw ? authority::SigningKeyID(*raw) : "";
}

Value PendingJson(const phonePending& p) {
  return Value::Object()
      .Set("claimId", Value::String(p.claimId))
      .Set("label", Value::String(p.label))
      .Set("keyId", Value::String(p.keyId))
      .Set("status", Value::String(p.status));
}

// Answers of the bootstrap server: the reply envelope with its two fixed headers.
void PhoneReply(base::http::ResponseWriter& w, const Value& data, const base::Error& err) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  Reply(w, data, err);
}

// A bare status without the reply envelope, for requests that are turned away before their body is
// read and for claims beyond the waiting limit.
void PhoneStatus(base::http::ResponseWriter& w, int status) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
}

// Tells whether the registered key is still the one a bootstrap was built with. Expiry and
// revocation are not part of the comparison, so a difference in those alone does not count as
// another key.
bool KeysEqual(const authority::Key& a, const authority::Key& b) {
  return a.identity == b.identity && a.ActorSubject == b.ActorSubject &&
         a.SigningPublicKey == b.SigningPublicKey && a.EncryptionPublicKey == b.EncryptionPublicKey;
}

}  // namespace

// Must pass before a claim is stored: BeginNewPhone later decodes both keys and uses the results
// unchecked. An empty existingInstallationId marks a new phone; otherwise it has to be a canonical
// reference ID.
bool validPhoneClaim(const phoneClaimInput& c) {
  return Strict32Text(c.signingPublicKey) && Strict32Text(c.encryptionPublicKey) &&
         authority::ValidPhoneLabel(c.label) &&
         (c.existingInstallationId.empty() || canonicalReferenceID(c.existingInstallationId));
}

// Ties a key record to a claim on every side: company, product, installation, the subject derived
// from that installation, both public keys, and the key ID recomputed from the claimed signing
// key. The generation must be above zero, which leaves 0 free to mean "not known yet" in
// confirmedPhone.
bool phoneKeyMatches(const authority::Key& key, std::string_view company,
                     std::string_view installation, const phoneClaimInput& claim) {
  return key.identity.CompanyID == company && key.identity.Product == "tuvo" &&
         key.identity.InstallationID == installation &&
         key.ActorSubject == "phone:" + std::string(installation) &&
         key.SigningPublicKey == claim.signingPublicKey &&
         key.EncryptionPublicKey == claim.encryptionPublicKey &&
         key.identity.KeyID == KeyIdOf(claim.signingPublicKey) && key.identity.KeyGeneration > 0;
}

// The token goes after the '#', in the fragment, and is not percent-encoded as the two query
// values are. A member that is missing or not a string becomes empty text instead of an error.
std::string shortURI(const Value& enrollment) {
  auto text = [&](std::string_view key) {
    const Value* v = enrollment.Find(key);
    return v != nullptr && v->is_string() ? std::string(v->string_value()) : std::string();
  };
  return "tarnvik-pair://connect/v1?endpoint=" +
         base::encoding::PercentEncode(text("bootstrapEndpoint")) +
         "&pin=" + base::encoding::PercentEncode(text("certificateSha256")) + "#" + text("token");
}

// explicit_bzero is used because a plain memset on memory about to be released may be optimized
// away.
phoneBootstrap::~phoneBootstrap() { explicit_bzero(tokenHash.data(), tokenHash.size()); }

// The expiry instant itself is already too late, since now must be strictly before expires_at.
// Tokens that are not 43 characters long are refused before any hashing, and the digests are
// compared in constant time so that the duration does not show how much of them matched.
bool phoneBootstrap::validToken(std::string_view token, base::Time now) const {
  if (ctx.Done() || !(now < expires_at) || token.size() != 43) return false;
  const base::crypto::Sha256Digest got = base::crypto::Sha256(token);
  return base::crypto::ConstantTimeEqual(got, tokenHash);
}

// Called from the commit step of a direct exchange, on a connection's own thread. It takes only
// confirmed_mu, not the window's mu, and copies the shared pointer so that the key comparison runs
// without a lock. Until ConfirmLANPhone has stored a phone, every peer is refused.
bool phoneBootstrap::accepts(const pairing::Peer& peer) {
  std::shared_ptr<const confirmedPhone> c;
  {
    std::lock_guard lock(confirmed_mu);
    c = confirmed;
  }
  if (ctx.Done() || c == nullptr) return false;
  // A new phone is stored with generation 0, so any positive generation of its key passes. A phone
  // confirmed at generation 3 must arrive with generation 3; a peer at 4 is refused even if all
  // else matches.
  return phoneKeyMatches(peer.Key, company, c->installation, c->input) &&
         (c->generation == 0 || c->generation == peer.Key.identity.KeyGeneration);
}

productPairing::productPairing() = default;

// The lock is released before the wait because the window's tasks take mu themselves; waiting
// while holding it would deadlock. closeLocked cancels the window first, which is what lets the
// waiting tasks finish.
productPairing::~productPairing() {
  {
    std::lock_guard lock(mu);
    closeLocked();
  }
  tasks_.Wait();
}

void productPairing::spawn(std::function<void()> task) { tasks_.Spawn(std::move(task)); }

// The caller must hold mu. Each member is emptied as it is closed, so a second call does nothing.
// Requests and connections that still hold the bootstrap or responder keep those objects alive,
// and find out that the window is over through the cancelled context or by comparing pointers with
// the members here.
void productPairing::closeLocked() {
  // Cancelling comes before the notify below: a woken claim handler tests the window's context and
  // would go back to sleep if it were not done yet.
  if (cancel) cancel();
  cancel = nullptr;
  if (bootstrap != nullptr) {
    bootstrap->changed.notify_all();
    // The server ends on a thread of its own: never under mu, never on one of its handlers.
    if (std::shared_ptr<base::http::Server> server = std::move(bootstrap->server)) {
      spawn([server] { (void)server->Shutdown(std::chrono::milliseconds(0)); });
    }
  }
  bootstrap.reset();
  if (responder != nullptr) responder->Close();
  responder.reset();
  if (listener != nullptr) listener->Close();
  listener.reset();
  if (advertisement != nullptr) advertisement->Shutdown();
  advertisement.reset();
}

namespace {

// The product listener, switched on when it is not listening; ErrForbidden when it then still is
// not.
base::Result<ProductListenerState> EnsureListening(productListener& listener,
                                                   const base::Context& ctx,
                                                   const base::uuid::Uuid& actor) {
  base::Result<ProductListenerState> listening = listener.ProductListener(ctx, actor);
  if (!listening) return base::Fail(listening.error());
  // A listener that is enabled but not yet in LISTENING gets the same switch-on call as a disabled
  // one, and the state after that call decides.
  if (!listening->enabled || listening->status != "LISTENING") {
    listening = listener.ChangeProductListener(ctx, true, actor);
    if (!listening) return base::Fail(listening.error());
    if (listening->status != "LISTENING") return base::Fail(ErrForbidden);
  }
  return listening;
}

// The DNS-SD announcement of the offer on the one interface that has the pairing address.
base::Result<std::unique_ptr<pairingAdvertisement>> AnnounceOffer(const ListenerNetwork& net,
                                                                  const pairing::Offer& offer,
                                                                  const std::string& address,
                                                                  const base::Clock& clock) {
  const std::string host = address.substr(0, address.rfind(':'));
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  // The one interface to announce on.
  std::optional<mdns::Interface> on;
  if (base::Result<std::vector<pairing::InterfaceAddress>> all = net.interfaces()) {
    for (const pairing::InterfaceAddress& a : *all) {
      if (a.up && !a.loopback && a.ipv4 == host) {
        on = mdns::Interface{a.index, a.name, a.ipv4};
        break;
      }
    }
  }
  if (!on) return base::Fail(base::Error("pairing interface is no longer available"));
  base::Result<std::vector<std::string>> txt = pairing::TXT(offer, clock());
  if (!txt) return base::Fail(txt.error());
  base::Error announced;
  std::unique_ptr<pairingAdvertisement> advertisement;
  // The callback fills announced and advertisement by reference, and both are read right after run
  // returns. If registering fails, the responder is still owned by the local result and is
  // released when the callback returns.
  net.run([&] {
    base::Result<std::unique_ptr<mdns::Responder>> r =
        mdns::Responder::Start({.interfaces = {*on}});
    if (!r) {
      announced = r.error();
      return;
    }
    base::Result<int> id = (*r)->Register({std::string(kPairServiceType),
                                           "Varnestra " + offer.ID.substr(0, 8),
                                           "varnestra-" + offer.Identity.InstallationID,
                                           port,
                                           *txt,
                                           {host}});
    if (!id) {
      announced = id.error();
      return;
    }
    advertisement = std::make_unique<MdnsAdvertisement>(std::move(*r));
  });
  if (announced) return base::Fail(announced);
  return advertisement;
}

// The window's accept loop: each connection runs the responder on a thread of its own, and the
// first confirmed pairing, saved as a peer file, ends the window.
void ServePairingConnections(const std::shared_ptr<Store>& store,
                             const std::shared_ptr<productPairing>& pairing,
                             productPairing::Socket& socket, const base::Context& window,
                             const std::shared_ptr<pairing::Responder>& responder,
                             const std::shared_ptr<phoneBootstrap>& boot,
                             const CompanyBinding& binding, const base::uuid::Uuid& actor) {
  AcceptUntilClosed(socket, [&](int conn) {
    pairing->spawn([store, pairing, conn, window, responder, boot, binding, actor] {
      bool confirmed = false;
      // Decides whether the exchanged peer may be kept. It refuses any peer but the phone
      // confirmed in this window, and sets confirmed only after the save succeeded, so a failed
      // save leaves the window open for another attempt.
      auto commit = [&](const base::Context& c, const pairing::Peer& peer) -> base::Error {
        if (!boot->accepts(peer)) return ErrForbidden;
        if (base::Error err =
                store->devices().saveTuvoPair(c, actor, binding, responder->Record(peer))) {
          return err;
        }
        confirmed = true;
        return {};
      };
      const base::Error err = responder->Exchange(
          window, platform::localtransfer::direct::SocketConnection(conn), commit);
      // Both conditions are needed: an exchange that ended without an error but never saved a peer
      // must not end the window.
      if (!err && confirmed) {
        std::lock_guard lock(pairing->mu);
        // By the time this thread gets the lock, a newer window may have replaced this one.
        // Comparing responders keeps a late connection from closing its successor.
        if (pairing->responder == responder) pairing->closeLocked();
      }
    });
  });
}

// What confirming a phone's claim at the authority gives: the phone's installation and key
// generation (0 for a new phone) and the answer the phone receives, or the failure.
struct PhoneActivation {
  base::Error failed;
  std::string installation;
  std::int64_t generation = 0;
  Value response;
};

// A phone that already has an installation: its current key at the authority must be the one it
// claims, unrevoked and unexpired.
PhoneActivation ExistingPhone(const base::Context& work, const DeviceSettings& d,
                              const std::string& company, const phoneClaimInput& input,
                              const base::Clock& clock) {
  PhoneActivation out;
  // The key is looked up by the ID computed from the claimed signing key, not by the installation
  // the phone names. phoneKeyMatches then checks that installation against the record found.
  base::Result<authority::Key> key = d.authority->Lookup(work, KeyIdOf(input.signingPublicKey));
  if (!key) {
    out.failed = key.error();
  } else if (!phoneKeyMatches(*key, company, input.existingInstallationId, input) || key->Revoked ||
             !(clock() < key->ExpiresAt)) {
    out.failed = ErrForbidden;
  } else {
    out.installation = key->identity.InstallationID;
    // Keeping the generation binds the later exchange to exactly this key generation;
    // phoneBootstrap::accepts compares it.
    out.generation = key->identity.KeyGeneration;
    out.response = Value::Object()
                       .Set("actorSubject", Value::String(key->ActorSubject))
                       .Set("installationId", Value::String(out.installation))
                       .Set("state", Value::String("ACTIVE"));
  }
  return out;
}

// A new phone: the authority's pairing challenge, which must be for this company.
PhoneActivation BeginNewPhone(const base::Context& work, const DeviceSettings& d,
                              const phoneClaimInput& input, const std::string& company) {
  PhoneActivation out;
  // Both texts passed Strict32Text before the claim was stored, so the decoded results are
  // dereferenced below without a check.
  base::Result<std::vector<std::uint8_t>> signing =
      base::encoding::Base64Decode(input.signingPublicKey);
  base::Result<std::vector<std::uint8_t>> encryption =
      base::encoding::Base64Decode(input.encryptionPublicKey);
  base::Result<authority::PhonePairingChallenge> challenge =
      d.authority->BeginPhonePairing(work, *signing, *encryption, input.label);
  if (!challenge) {
    out.failed = challenge.error();
    return out;
  }
  // The challenge is itself JSON text that names a company. Text that does not parse, is not an
  // object or lacks a string companyId ends up as a null pointer or a failed test here, and is
  // refused like a foreign company.
  base::Result<Value> claims = base::json::Parse(challenge->Challenge);
  const Value* claimed = claims && claims->is_object() ? claims->Find("companyId") : nullptr;
  if (claimed == nullptr || !claimed->is_string() || claimed->string_value() != company) {
    out.failed = ErrForbidden;
    return out;
  }
  // The generation stays 0, because no key generation is known for this phone at this point.
  // "AWAITING_PROOF" in the answer becomes the status of the pending claim.
  out.installation = challenge->DeviceID;
  // Members in ascending key order, as the phone reads them.
  out.response =
      Value::Object()
          .Set("actorSubject", Value::String(challenge->ActorSubject))
          .Set("challenge", Value::String(base::encoding::Base64Encode(challenge->Challenge)))
          .Set("deviceId", Value::String(challenge->DeviceID))
          .Set("ephemeralPublicKey",
               Value::String(base::encoding::Base64Encode(challenge->EphemeralPublicKey)))
          .Set("expiresAt", Value::String(base::timeutil::FormatRfc3339(challenge->ExpiresAt)))
          .Set("state", Value::String("AWAITING_PROOF"));
  return out;
}

}  // namespace

}  // namespace executionbilling::exchange

namespace executionbilling {

// Reads the binding and the saved peers before taking mu, so the lock covers only the window's own
// state. Callers must not hold mu, since it is taken here.
base::Result<Value> Handler::LANPairing(const base::Context& ctx,
                                        const base::uuid::Uuid& actor) const {
  base::Result<CompanyBinding> b = store_->devices().deviceBinding(ctx, actor);
  if (!b) return base::Fail(b.error());
  base::Result<std::vector<exchange::PairedTuvo>> peers = store_->devices().pairedTuvo(ctx, *b);
  if (!peers) return base::Fail(peers.error());
  Value list = Value::Array();
  for (const exchange::PairedTuvo& p : *peers) list.Push(ToJson(p));
  std::lock_guard lock(pairing_->mu);
  Value st = Value::Object().Set("status", Value::String("CLOSED"));
  // A window past its expiry is reported as CLOSED even if the task that closes it has not run
  // yet. The expiresAt member set here also serves below as the sign that the window is live and
  // that responder may be dereferenced.
  if (pairing_->responder != nullptr && store_->Now() < pairing_->expiresAt) {
    st.Set("status", Value::String("PAIRING"));
    st.Set("expiresAt", Value::String(base::timeutil::FormatRfc3339(pairing_->expiresAt)));
  }
  st.Set("peers", std::move(list));
  if (st.Find("expiresAt") != nullptr) {
    st.Set("offerId", Value::String(pairing_->responder->Offer().ID));
    if (pairing_->bootstrap != nullptr && pairing_->bootstrap->claim) {
      st.Set("pending", exchange::PendingJson(pairing_->bootstrap->claim->pending));
    }
  }
  return st;
}

// Starting prepares everything for the new window first and replaces the old one only at the end,
// so a failed start leaves a running window untouched. Stopping closes the current window, if
// there is one, and reports the resulting state.
base::Result<Value> Handler::ChangeLANPairing(const base::Context& ctx,
                                              const base::uuid::Uuid& actor, bool start) const {
  base::Result<CompanyBinding> b = store_->devices().deviceBinding(ctx, actor);
  if (!b) return base::Fail(b.error());
  if (!start) {
    {
      std::lock_guard lock(pairing_->mu);
      pairing_->closeLocked();
    }
    return LANPairing(ctx, actor);
  }
  base::Result<exchange::ProductListenerState> listening =
      exchange::EnsureListening(*listener_, ctx, actor);
  if (!listening) return base::Fail(listening.error());
  base::Result<exchange::pairingSetup> setup = store_->devices().pairingConfig(ctx, *b);
  if (!setup) return base::Fail(setup.error());
  base::Result<std::unique_ptr<pairing::Responder>> made =
      pairing::Responder::New(setup->config, [store = store_] { return store->Now(); });
  if (!made) return base::Fail(made.error());
  std::shared_ptr<pairing::Responder> responder = std::move(*made);
  const pairing::Offer offer = responder->Offer();
  // The window hangs off the application's context and not the request's, because it has to
  // outlive the call that opens it.
  const std::optional<base::Context> app = listener_->App();
  if (!app) return base::Fail(ErrForbidden);
  const auto remaining = offer.ExpiresAt - store_->Now();
  // An offer that has already expired gives a negative remainder, which is raised to 0 so that the
  // window times out at once.
  auto [window, cancel] = base::WithTimeout(
      *app, std::chrono::duration_cast<base::Context::Clock::duration>(
                std::chrono::microseconds(std::max<std::int64_t>(0, remaining.count()))));
  // Undoes what this attempt started, in reverse order, unless it was handed to the window.
  std::unique_ptr<exchange::pairingAdvertisement> advertisement;
  auto socket = std::make_shared<exchange::productPairing::Socket>();
  auto clean_up = [&](base::Error err) {
    if (advertisement) advertisement->Shutdown();
    socket->Release();
    cancel();
    responder->Close();
    return base::Fail(std::move(err));
  };
  // The host part of the product listener's endpoint is the preferred address for both the pairing
  // socket and the bootstrap server.
  const std::string preferred = listening->endpoint.substr(0, listening->endpoint.rfind(':'));
  const exchange::ListenerNetwork net = listener_->Network();
  base::Result<pairing::LANListener> lan = net.listen(window, preferred);
  if (!lan) return clean_up(lan.error());
  // From here the shared socket object carries the descriptor, so clean_up can release it after a
  // later failure.
  socket->fd = lan->fd;
  base::Result<std::unique_ptr<exchange::pairingAdvertisement>> announced =
      exchange::AnnounceOffer(net, offer, lan->address, store_->clock());
  if (!announced) return clean_up(announced.error());
  advertisement = std::move(*announced);
  base::Result<std::shared_ptr<exchange::phoneBootstrap>> bootstrap =
      newPhoneBootstrap(window, preferred, lan->address, *b, offer);
  if (!bootstrap) return clean_up(bootstrap.error());
  // Holds the token in clear text, because the QR code has to carry it.
  const Value qr = (*bootstrap)->metadata;
  {
    std::lock_guard lock(pairing_->mu);
    // The old window is closed and the new one installed under a single lock, so no other thread
    // sees a mixture of the two. closeLocked also empties cancel and the other members that are
    // assigned next.
    pairing_->closeLocked();
    pairing_->responder = responder;
    pairing_->listener = socket;
    pairing_->advertisement = std::move(advertisement);
    pairing_->cancel = cancel;
    pairing_->expiresAt = offer.ExpiresAt;
    pairing_->bootstrap = *bootstrap;
  }
  (void)(*bootstrap)->server->Start();
  // Closes the window when its time runs out. If it was closed or replaced earlier, its context is
  // already cancelled, so the wait ends, and the responder comparison leaves a successor alone.
  pairing_->spawn([pairing = pairing_, window, responder] {
    window.Wait();
    std::lock_guard lock(pairing->mu);
    if (pairing->responder == responder) pairing->closeLocked();
  });
  pairing_->spawn([store = store_, pairing = pairing_, socket, window, responder, boot = *bootstrap,
                   binding = *b, actor] {
    exchange::ServePairingConnections(store, pairing, *socket, window, responder, boot, binding,
                                      actor);
  });
  base::Result<Value> st = LANPairing(ctx, actor);
  if (!st) return st;
  // The QR data is added to the answer of the starting call only; a later status call through
  // LANPairing does not add it.
  st->Set("qr", qr);
  st->Set("qrUri", Value::String(exchange::shortURI(qr)));
  return st;
}

base::Result<std::shared_ptr<exchange::phoneBootstrap>> Handler::newPhoneBootstrap(
    const base::Context& window, const std::string& preferred, const std::string& pair_endpoint,
    const CompanyBinding& b, const pairing::Offer& offer) const {
  base::Result<authority::Key> own = store_->devices().registeredExchangeKey(window, b);
  if (!own) return base::Fail(own.error());
  // The registered key is read separately from the setup that produced the offer. If the two name
  // different identities, the phone would be given a key that does not belong to the offer, so the
  // attempt is refused.
  if (!(own->identity == offer.Identity) ||
      own->ActorSubject != "installation:" + own->identity.InstallationID) {
    return base::Fail(ErrForbidden);
  }
  const exchange::ListenerNetwork net = listener_->Network();
  base::Result<pairing::LANListener> lan = net.listen(window, preferred);
  if (!lan) return base::Fail(lan.error());
  // The server binds the chosen address itself: the probe socket only picked it.
  ::close(lan->fd);
  const std::string host = lan->address.substr(0, lan->address.rfind(':'));
  const exchange::DeviceSettings d = store_->devices().deviceSettings();
  // The certificate is made for this host, and its hash goes into the metadata and the QR link as
  // the pin for the HTTPS connection.
  base::Result<fieldlink::LanCertificate> identity = fieldlink::lanCertificate(
      base::fsutil::JoinPath(
          {exchange::deviceRoot(d.device_dir, b.installation_id), "phone-bootstrap-tls"}),
      host, base::timeutil::SystemClock()());  // a phone judges the validity by its own clock
  if (!identity) return base::Fail(identity.error());
  base::Result<std::string> token = fieldlink::lanSecret();
  if (!token) return base::Fail(token.error());

  auto boot = std::make_shared<exchange::phoneBootstrap>();
  boot->ctx = window;
  boot->tokenHash = base::crypto::Sha256(*token);
  boot->company = own->identity.CompanyID;
  boot->installation = own->identity.InstallationID;
  boot->varnestra = *own;
  boot->expires_at = offer.ExpiresAt;

  base::http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(5);
  options.body_read_timeout = std::chrono::seconds(10);
  options.idle_timeout = exchange::kBootstrapIdle;
  // Claims wait for the administrator, at most until the window ends.
  const auto left = offer.ExpiresAt - store_->Now();
  // The floor of 1000 microseconds keeps the timeout from being cut to zero: with 250 microseconds
  // left, the plain cast to milliseconds would give 0, while the raised value gives 1 ms.
  options.write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(std::max<std::int64_t>(1000, left.count())));
  options.max_header_bytes = 4096;
  options.max_connections = exchange::kBootstrapConnections;
  options.tls_cert_file = identity->certificate_path;
  options.tls_key_file = identity->private_key_path;
  // The bootstrap owns the server and the server owns the handler. A shared pointer in the handler
  // would close that circle and keep all three alive, so it holds a weak one and answers 403 once
  // the bootstrap is gone.
  std::weak_ptr<exchange::phoneBootstrap> weak = boot;
  // Starts out as a failure, so it holds an address only if Listen has succeeded inside the
  // callback.
  base::Result<std::string> bound = base::Fail(ErrForbidden);
  // Made and bound where the listener's network is: the server's sockets belong there.
  net.run([&] {
    boot->server = std::make_shared<base::http::Server>(
        [this, weak](base::http::ResponseWriter& w, base::http::Request& req) {
          if (std::shared_ptr<exchange::phoneBootstrap> b = weak.lock()) {
            servePhoneClaim(w, req, b);
          } else {
            exchange::PhoneStatus(w, 403);
          }
        },
        options);
    // Port 0 lets the system choose a free port. The endpoint in the metadata is therefore built
    // from the address Listen returns, not from this text.
    bound = boot->server->Listen(host + ":0");
  });
  if (!bound) return base::Fail(bound.error());

  boot->metadata =
      Value::Object()
          .Set("protocol", Value::String(exchange::kEnrollmentProtocol))
          .Set("authorityOrigin", Value::String(d.device_origin))
          .Set("companyId", Value::String(own->identity.CompanyID))
          .Set("varnestraKey", authority::KeyToJson(*own))
          .Set("bootstrapEndpoint", Value::String("https://" + *bound))
          .Set("certificateSha256", Value::String(ledger::HashBytes(identity->certificate_der)))
          .Set("token", Value::String(*token))
          .Set("expiresAt", Value::String(base::timeutil::FormatRfc3339(offer.ExpiresAt)))
          .Set("pairEndpoint", Value::String(pair_endpoint))
          .Set("offer",
               Value::Object()
                   .Set("version", Value::String(offer.Version))
                   .Set("id", Value::String(offer.ID))
                   .Set("expiresAt", Value::String(base::timeutil::FormatRfc3339(offer.ExpiresAt)))
                   .Set("identity", exchange::IdentityJson(offer.Identity)));
  return boot;
}

// Filters by method, path, query and headers before any body is read, then passes the request on
// by path. The token is checked later, in the two handlers, since it travels in the body.
void Handler::servePhoneClaim(base::http::ResponseWriter& w, base::http::Request& req,
                              const std::shared_ptr<exchange::phoneBootstrap>& bootstrap) const {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  const bool known = req.path == exchange::kBootstrapPath || req.path == exchange::kClaimPath;
  // A browser page is told apart by the headers it always sends.
  if (req.method != "POST" || !known || !req.raw_query.empty() || req.header.Has("Origin") ||
      req.header.Has("Sec-Fetch-Site")) {
    exchange::PhoneStatus(w, 403);
    return;
  }
  const std::string_view type = req.header.Get("Content-Type");
  // Parameters after the semicolon are ignored: "application/json; charset=utf-8" is cut to
  // "application/json". Without a semicolon, find returns npos and the whole value is compared,
  // with case and spaces counting.
  if (type.substr(0, type.find(';')) != "application/json") {
    exchange::PhoneStatus(w, 403);
    return;
  }
  if (req.path == exchange::kBootstrapPath) {
    servePhoneMetadata(w, req, bootstrap);
  } else {
    servePhoneClaimSteps(w, req, bootstrap);
  }
}

// Gives the full enrollment data to a phone that knows only the short link. Reading it does not
// use up the token, so the phone can ask again and can claim with the same token afterwards.
void Handler::servePhoneMetadata(base::http::ResponseWriter& w, base::http::Request& req,
                                 const std::shared_ptr<exchange::phoneBootstrap>& bootstrap) const {
  // A body such as {"token":"..."} with a 43-character token takes 55 bytes, so 128 leaves some
  // room for whitespace.
  base::Result<std::string> body = req.ReadBody(128);
  base::Result<Value> v =
      body ? exchange::strictInput(*body, {"token"}) : base::Result<Value>(base::Fail(ErrInvalid));
  const Value* token = v ? v->Find("token") : nullptr;
  if (token == nullptr || !token->is_string()) {
    exchange::PhoneReply(w, {}, ErrInvalid);
    return;
  }
  Value metadata;
  {
    std::lock_guard lock(pairing_->mu);
    // The pointer comparison refuses a request that reached the server of a window which has since
    // been closed or replaced, even if its token has not expired.
    if (pairing_->bootstrap != bootstrap ||
        !bootstrap->validToken(token->string_value(), store_->Now())) {
      metadata = Value();
    } else {
      metadata = bootstrap->metadata;
    }
  }
  exchange::PhoneReply(w, metadata, metadata.is_object() ? base::Error() : ErrForbidden);
}

// Registers the window's one claim and holds the request open until it is decided. A repeated
// request with the same input joins the existing claim, so a phone that lost its connection can
// send it again; different input gets ErrConflict for the rest of the window.
void Handler::servePhoneClaimSteps(
    base::http::ResponseWriter& w, base::http::Request& req,
    const std::shared_ptr<exchange::phoneBootstrap>& bootstrap) const {
  base::Result<std::string> body = req.ReadBody(4096);
  base::Result<Value> v =
      body ? exchange::strictInput(*body, {"token", "signingPublicKey", "encryptionPublicKey",
                                           "label", "existingInstallationId"})
           : base::Result<Value>(base::Fail(ErrInvalid));
  exchange::phoneClaimInput input;
  // Collects the outcome of all five reads: a missing required member or a value that is not a
  // string turns it false, and no later read turns it back. A missing existingInstallationId
  // leaves the field empty, which means a new phone.
  bool typed = v.has_value();
  auto text = [&](std::string_view key, std::string& out, bool required) {
    const Value* m = v ? v->Find(key) : nullptr;
    if (m == nullptr) {
      typed = typed && !required;
      return;
    }
    if (!m->is_string()) {
      typed = false;
      return;
    }
    out = std::string(m->string_value());
  };
  text("token", input.token, true);
  text("signingPublicKey", input.signingPublicKey, true);
  text("encryptionPublicKey", input.encryptionPublicKey, true);
  text("label", input.label, true);
  text("existingInstallationId", input.existingInstallationId, false);
  if (!typed || !exchange::validPhoneClaim(input)) {
    exchange::PhoneReply(w, {}, ErrInvalid);
    return;
  }
  std::unique_lock lock(pairing_->mu);
  if (pairing_->bootstrap != bootstrap || !bootstrap->validToken(input.token, store_->Now())) {
    lock.unlock();
    exchange::PhoneReply(w, {}, ErrForbidden);
    return;
  }
  // The token has been checked and is not needed further, so it is removed before input is copied
  // into the claim.
  explicit_bzero(input.token.data(), input.token.size());
  input.token.clear();
  if (!bootstrap->claim) {
    exchange::phoneClaim claim;
    claim.input = input;
    claim.pending = {base::uuid::NewV4().ToString(), input.label,
                     exchange::KeyIdOf(input.signingPublicKey), "PENDING_CONFIRMATION"};
    bootstrap->claim = std::move(claim);
  } else if (!(bootstrap->claim->input == input)) {
    lock.unlock();
    exchange::PhoneReply(w, {}, ErrConflict);
    return;
  }
  // The claim is stored before this limit is tested, so a request answered with 429 may still
  // belong to a claim that is waiting for confirmation. The check and the increment share one
  // lock, which keeps the count within the limit.
  if (bootstrap->waiters >= exchange::kMaxWaitingClaims) {
    lock.unlock();
    exchange::PhoneStatus(w, 429);
    return;
  }
  ++bootstrap->waiters;
  // The window's close and the confirmation wake the wait; the phone going away is seen on the
  // next look.
  while (!bootstrap->claim->done && !bootstrap->ctx.Done() && !req.ctx.Done()) {
    bootstrap->changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  --bootstrap->waiters;
  const bool done = bootstrap->claim->done;
  // A finished claim is not enough: if the window was closed between the confirmation and this
  // wake, or the confirmation failed and left no response, the phone gets ErrForbidden.
  const bool valid = done && pairing_->bootstrap == bootstrap && !bootstrap->ctx.Done() &&
                     bootstrap->claim->response.has_value();
  // Copied while mu is still held, so that the network write below can run without the lock.
  const Value response = valid ? *bootstrap->claim->response : Value();
  const bool gone = !done && req.ctx.Done() && !bootstrap->ctx.Done();
  lock.unlock();
  if (gone) return;  // the phone went away: nothing is written
  exchange::PhoneReply(w, response, valid ? base::Error() : ErrForbidden);
}

// Works in three parts: it reserves the claim under mu, talks to the authority and the store
// without the lock, then takes mu again to publish the result. The status goes from
// PENDING_CONFIRMATION to CONFIRMING and ends as ACTIVE, AWAITING_PROOF or INCOMPLETE.
base::Result<Value> Handler::ConfirmLANPhone(const base::Context& ctx,
                                             const base::uuid::Uuid& actor,
                                             std::string_view offer_id,
                                             std::string_view claim_id) const {
  base::Result<CompanyBinding> b = store_->devices().deviceBinding(ctx, actor);
  if (!b) return base::Fail(b.error());
  base::Result<authority::Key> own = store_->devices().registeredExchangeKey(ctx, *b);
  if (!own) return base::Fail(own.error());
  std::shared_ptr<exchange::phoneBootstrap> boot;
  exchange::phoneClaimInput input;
  {
    std::lock_guard lock(pairing_->mu);
    boot = pairing_->bootstrap;
    // The confirmation must name exactly the offer and claim that are current, and the device must
    // still have the company, installation and key the bootstrap was built with. A caller acting
    // on an outdated status gets ErrForbidden and changes nothing.
    if (boot == nullptr || boot->ctx.Done() || boot->company != exchange::OrganizationText(*b) ||
        boot->installation != b->installation_id || !exchange::KeysEqual(*own, boot->varnestra) ||
        pairing_->responder == nullptr || pairing_->responder->Offer().ID != offer_id ||
        !boot->claim || boot->claim->pending.claimId != claim_id) {
      return base::Fail(ErrForbidden);
    }
    if (boot->claim->pending.status != "PENDING_CONFIRMATION") return base::Fail(ErrConflict);
    // Reserves the claim before the lock is dropped. A second confirmation arriving meanwhile
    // finds another status and gets ErrConflict, so the authority is not asked twice for one
    // claim.
    boot->claim->pending.status = "CONFIRMING";
    input = boot->claim->input;
  }
  // work ends with the caller's request or, through the registration below, with the window,
  // whichever comes first. Closing the window thus also cancels a running authority call.
  auto [work, cancel] = base::WithCancel(ctx);
  base::Context::Registration window_end = boot->ctx.AfterDone(cancel);
  const exchange::DeviceSettings d = store_->devices().deviceSettings();
  exchange::PhoneActivation activation =
      input.existingInstallationId.empty()
          ? exchange::BeginNewPhone(work, d, input, exchange::OrganizationText(*b))
          : exchange::ExistingPhone(work, d, boot->company, input, store_->clock());
  base::Error& failed = activation.failed;
  const Value& response = activation.response;
  // The authority call ran without the lock, so the device's binding and key may have changed in
  // the meantime. Both are checked again before the phone is accepted, and an earlier error is
  // kept rather than overwritten.
  if (!failed) failed = store_->devices().checkDeviceBinding(work, actor, *b);
  if (!failed) {
    base::Result<authority::Key> again = store_->devices().registeredExchangeKey(work, *b);
    if (!again || !exchange::KeysEqual(*again, boot->varnestra)) failed = ErrForbidden;
  }
  window_end = {};
  {
    std::lock_guard lock(pairing_->mu);
    // The window may have closed or been replaced while mu was free; the result then must not be
    // published as a success.
    if (!failed && (pairing_->bootstrap != boot || boot->ctx.Done())) failed = ErrForbidden;
    if (failed) {
      // The claim stays in the bootstrap with this status, so another confirmation gets
      // ErrConflict. Trying again takes a new window.
      boot->claim->pending.status = "INCOMPLETE";
    } else {
      // Both activation functions set a string "state" whenever they succeed, which is why the
      // result of Find is used unchecked.
      boot->claim->pending.status = std::string(response.Find("state")->string_value());
      boot->claim->response = response;
      // confirmed_mu is taken inside mu. phoneBootstrap::accepts takes confirmed_mu alone, so the
      // two cannot block each other; code that locks mu while holding confirmed_mu would break
      // this order.
      std::lock_guard c(boot->confirmed_mu);
      boot->confirmed = std::make_shared<const exchange::confirmedPhone>(
          exchange::confirmedPhone{input, activation.installation, activation.generation});
    }
    // Set after failures too, so that waiting requests end at once with ErrForbidden instead of
    // staying until the window closes.
    boot->claim->done = true;
    boot->changed.notify_all();
  }
  cancel();
  if (failed) return base::Fail(failed);
  return LANPairing(ctx, actor);
}

}  // namespace executionbilling
