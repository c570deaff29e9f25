/*
 * Answers signed pairing requests over a framed connection, and checks stored pairings against the
 * key directory. Exchange reads one frame, decodes it strictly, compares it with the offer and
 * this installation, looks up both keys and verifies the signature. Then, under the lock, it
 * spends the nonce, looks the keys up again, runs the commit for a "confirm" and writes a signed
 * answer. The lock guards the closed flag, the call count, the open connections and the spent
 * nonces; the offer and the clock are set before New hands the Responder out.
 */
#include "platform/localtransfer/pairing/responder.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/uuid/uuid.h"

namespace platform::localtransfer::pairing {
namespace {

using base::json::Value;

// The rule for offer ids, applied here to the nonce. As one value has one spelling, a nonce can't
// come back in another text and miss its entry in used_.
bool pairRandomText(std::string_view text) {
  auto bytes = base::encoding::Base64RawUrlDecode(text);
  if (!bytes || bytes->size() != 32) return false;
  if (std::all_of(bytes->begin(), bytes->end(), [](auto b) { return b == 0; })) return false;
  return base::encoding::Base64RawUrlEncode(*bytes) == text;
}

bool pairUUID(std::string_view text) {
  auto id = base::uuid::Parse(text);
  return id && !id->IsNil() && id->ToString() == text;
}

// Bad text, a length other than 32 and a spelling the encoder would not give all end in nullopt.
std::optional<std::vector<std::uint8_t>> Strict32(const std::string& b64) {
  auto bytes = base::encoding::Base64Decode(b64);
  if (!bytes || bytes->size() != 32 || base::encoding::Base64Encode(*bytes) != b64) {
    return std::nullopt;
  }
  return *bytes;
}

Value WireID(const Identity& id) {
  return Value::Object()
      .Set("companyId", Value::String(id.CompanyID))
      .Set("product", Value::String(id.Product))
      .Set("installationId", Value::String(id.InstallationID))
      .Set("keyId", Value::String(id.KeyID))
      .Set("keyGeneration", Value::Number(id.KeyGeneration));
}

// Both the wire form and the signed bytes are built from this. A member renamed or added here
// changes what both sides sign, and DecodeMessage has to read it too.
Value TranscriptValue(const Transcript& t) {
  return Value::Object()
      .Set("version", Value::String(t.Version))
      .Set("authorityOrigin", Value::String(t.Origin))
      .Set("companyId", Value::String(t.CompanyID))
      .Set("offerId", Value::String(t.OfferID))
      .Set("nonce", Value::String(t.Nonce))
      .Set("phase", Value::String(t.Phase))
      .Set("expiresAt", Value::Number(t.ExpiresAt))
      .Set("requester", WireID(t.Requester))
      .Set("responder", WireID(t.Responder));
}

Value UnsignedValue(const SignedMessage& m) {
  return Value::Object()
      .Set("transcript", TranscriptValue(m.Transcript))
      .Set("displayName", Value::String(m.DisplayName));
}

// Null for a value that is no object as well as for a missing key, so the readers below need no
// type check first.
const Value* Member(const Value& v, std::string_view key) {
  return v.is_object() ? v.Find(key) : nullptr;
}

bool Text(const Value& v, std::string_view key, std::string& out) {
  const Value* m = Member(v, key);
  if (!m || !m->is_string()) return false;
  out = std::string(m->string_value());
  return true;
}

bool Int(const Value& v, std::string_view key, std::int64_t& out) {
  const Value* m = Member(v, key);
  if (!m || !m->is_number()) return false;
  auto value = m->Int64();
  if (!value) return false;
  out = *value;
  return true;
}

bool ReadID(const Value& v, std::string_view key, Identity& id) {
  const Value* m = Member(v, key);
  return m && Text(*m, "companyId", id.CompanyID) && Text(*m, "product", id.Product) &&
         Text(*m, "installationId", id.InstallationID) && Text(*m, "keyId", id.KeyID) &&
         Int(*m, "keyGeneration", id.KeyGeneration);
}

// The authority's key passes every rule a pairing relies on, judged at now.
bool validKey(const authority::Key& key, base::Time now) {
  auto signing = Strict32(key.SigningPublicKey);
  auto encryption = Strict32(key.EncryptionPublicKey);
  if (!signing || !encryption || key.Revoked || !(key.ExpiresAt > now) ||
      key.identity.KeyGeneration < 1 || !pairUUID(key.identity.CompanyID) ||
      !pairUUID(key.identity.InstallationID) ||
      key.identity.KeyID != authority::SigningKeyID(*signing)) {
    return false;
  }
  // The subject ties the key to its holder. For "tuvo" it is "phone:" with the key's own
  // installation id, or "tarnvik:" (8 characters) with a canonical UUID that is not compared with
  // the identity.
  const std::string& actor = key.ActorSubject;
  if (key.identity.Product == "varnestra" &&
      actor != "installation:" + key.identity.InstallationID) {
    return false;
  }
  if (key.identity.Product == "tuvo" && actor != "phone:" + key.identity.InstallationID &&
      !(actor.starts_with("tarnvik:") && pairUUID(std::string_view(actor).substr(8)))) {
    return false;
  }
  // A low-order point would give every side the same (zero) secret.
  std::array<std::uint8_t, 32> one{};
  // The scalar doesn't matter: X25519 clamps it to a multiple of 8, which takes a low-order point
  // to zero.
  one[0] = 1;
  auto secret = base::crypto::X25519(one, *encryption);
  return secret && std::any_of(secret->begin(), secret->end(), [](auto b) { return b != 0; });
}

struct BothKeys {
  authority::Key own;
  authority::Key peer;
};

// Asks the directory for both sides instead of believing the message. The own key must match the
// configuration down to its public key, the peer's the identity it claims. They must share a
// company and differ in installation and product, so "varnestra" pairs with "tuvo" and the
// reverse. A failed lookup is ErrRejected too.
base::Result<BothKeys> keys(const base::Context& ctx, const Config& config, const Identity& other,
                            base::Time now) {
  auto own = config.Authority->Lookup(ctx, config.Self.KeyID);
  if (!own || !validKey(*own, now) || !(own->identity == config.Self) ||
      own->SigningPublicKey != base::encoding::Base64Encode(base::encoding::ByteView(
                                   config.SigningPrivateKey.data() + 32, 32))) {
    return base::Fail(ErrRejected);
  }
  auto peer = config.Authority->Lookup(ctx, other.KeyID);
  if (!peer || !validKey(*peer, now) || !(peer->identity == other) ||
      peer->identity.CompanyID != own->identity.CompanyID ||
      peer->identity.InstallationID == own->identity.InstallationID ||
      peer->identity.Product == own->identity.Product ||
      (peer->identity.Product != "tuvo" && peer->identity.Product != "varnestra")) {
    return base::Fail(ErrRejected);
  }
  return BothKeys{*own, *peer};
}

bool verifySignature(const authority::Key& key, std::string_view role, const SignedMessage& m) {
  auto public_key = Strict32(key.SigningPublicKey);
  return public_key && m.Signature.size() == 64 &&
         base::crypto::Ed25519Verify(*public_key, SigningBytes(role, m), m.Signature);
}

base::Error WriteFrame(stream::Connection& conn, const std::string& json) {
  if (json.empty() || json.size() > kMaxFrame) return ErrRejected;
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((json.size() >> (8 * (3 - i))) & 0xff);
  frame += json;
  auto put = conn.Write(frame);
  if (!put) return put.error();
  return {};
}

// Read may give fewer bytes than asked for, so this loops until n have come. A stream that ends
// before that is an error.
base::Result<std::string> ReadExactly(stream::Connection& conn, size_t n) {
  std::string bytes(n, '\0');
  for (size_t got = 0; got < n;) {
    auto r = conn.Read(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + got, n - got));
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(stream::ErrEndOfStream);
    got += *r;
  }
  return bytes;
}

}  // namespace

std::string EncodeUnsigned(const SignedMessage& m) { return base::json::Write(UnsignedValue(m)); }

std::string EncodeMessage(const SignedMessage& m) {
  Value v = UnsignedValue(m);
  v.Set("signature", Value::String(base::encoding::Base64Encode(m.Signature)));
  return base::json::Write(v);
}

// The role stands before the signed JSON, so a signature made for "request" doesn't verify as one
// for "response" over the same message.
std::string SigningBytes(std::string_view role, const SignedMessage& m) {
  return "tarnvik-lan-pairing/v1/" + std::string(role) + "\n" + EncodeUnsigned(m);
}

base::Result<SignedMessage> DecodeMessage(std::string_view json) {
  auto parsed =
      base::json::Parse(json, {.max_bytes = kMaxFrame, .max_depth = 4, .refuse_nulls = true});
  if (!parsed) return base::Fail(ErrRejected);
  SignedMessage m;
  const Value* transcript = Member(*parsed, "transcript");
  std::string signature;
  if (!transcript || !Text(*transcript, "version", m.Transcript.Version) ||
      !Text(*transcript, "authorityOrigin", m.Transcript.Origin) ||
      !Text(*transcript, "companyId", m.Transcript.CompanyID) ||
      !Text(*transcript, "offerId", m.Transcript.OfferID) ||
      !Text(*transcript, "nonce", m.Transcript.Nonce) ||
      !Text(*transcript, "phase", m.Transcript.Phase) ||
      !Int(*transcript, "expiresAt", m.Transcript.ExpiresAt) ||
      !ReadID(*transcript, "requester", m.Transcript.Requester) ||
      !ReadID(*transcript, "responder", m.Transcript.Responder) ||
      !Text(*parsed, "displayName", m.DisplayName) || !Text(*parsed, "signature", signature)) {
    return base::Fail(ErrRejected);
  }
  // The length of the signature is not judged here; verifySignature asks for 64 bytes.
  auto bytes = base::encoding::Base64Decode(signature);
  if (!bytes) return base::Fail(ErrRejected);
  m.Signature.assign(bytes->begin(), bytes->end());
  // Anything the decoding let through but the writer would not produce — another order, white
  // space, an unknown member, another escape — is refused here.
  if (EncodeMessage(m) != json) return base::Fail(ErrRejected);
  return m;
}

base::Result<std::unique_ptr<Responder>> Responder::New(const Config& config, base::Clock now) {
  base::Time at = now ? now() : base::timeutil::SystemClock()();
  auto offer = NewOffer(config, at);
  if (!offer) return base::Fail(offer.error());
  std::unique_ptr<Responder> r(new Responder());
  r->config_ = config;
  r->offer_ = *offer;
  r->now_ = std::move(now);
  return r;
}

Responder::~Responder() { Close(); }

base::Time Responder::Now() const { return now_ ? now_() : base::timeutil::SystemClock()(); }

// Once closed_ is set, a new Exchange is refused; closing the connections is meant to end reads
// still waiting on them. An Exchange that holds the lock finishes first. The destructor calls this
// too, so it has to bear a second run.
void Responder::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::fill(config_.SigningPrivateKey.begin(), config_.SigningPrivateKey.end(), 0);
  for (auto* conn : conns_) conn->Close();
}

PairRecord Responder::Record(const Peer& peer) const {
  return {std::string(kVersion), config_.Origin, config_.Self, peer, Now()};
}

base::Error Responder::Exchange(const base::Context& ctx, std::unique_ptr<stream::Connection> conn,
                                const PairCommit& commit) {
  if (!conn) return ErrRejected;
  std::shared_ptr<stream::Connection> shared = std::move(conn);
  auto [bounded, release] = base::WithTimeout(ctx, kExchangeLimit);
  struct OnReturn {
    std::function<void()> fn;
    ~OnReturn() { fn(); }
  };
  OnReturn close_conn{[&, release = release] {
    shared->Close();
    release();
  }};
  // Closes the connection at the deadline or on cancellation, while Exchange may be waiting in a
  // read. It holds its own reference, so the connection is still there when it fires.
  auto watcher = bounded.AfterDone([shared] { shared->Close(); });

  // Adding first and judging the old value keeps two threads from both taking the last slot. The
  // refused call gives its slot back by hand, as free_slot does not exist yet.
  if (slots_.fetch_add(1) >= kMaxConcurrent) {
    slots_.fetch_sub(1);
    return ErrRejected;
  }
  OnReturn free_slot{[this] { slots_.fetch_sub(1); }};

  Config config;
  {
    std::lock_guard lock(mu_);
    if (closed_ || bounded.Done() || !(offer_.ExpiresAt > Now()) || calls_ >= kMaxExchanges) {
      return ErrRejected;
    }
    // Counted before anything is read, so a malformed or refused request uses up one of
    // kMaxExchanges as well.
    ++calls_;
    conns_.insert(shared.get());
    // With a copy the checks below need no lock, and Close can wipe the original meanwhile; forget
    // wipes the copy.
    config = config_;
  }
  OnReturn forget{[&] {
    std::fill(config.SigningPrivateKey.begin(), config.SigningPrivateKey.end(), 0);
    std::lock_guard lock(mu_);
    // conns_ holds plain pointers that Close follows, so the entry must go while shared still
    // keeps the connection alive.
    conns_.erase(shared.get());
  }};

  auto length = ReadExactly(*shared, 4);
  if (!length) return length.error();
  size_t n = 0;
  for (unsigned char c : *length) n = (n << 8) | c;
  // The bytes 00 00 01 02 give 258. The limit is applied before ReadExactly allocates n bytes.
  if (n == 0 || n > kMaxFrame) return ErrRejected;
  auto body = ReadExactly(*shared, n);
  if (!body) return body.error();
  auto request = DecodeMessage(*body);
  if (!request) return ErrRejected;

  const Transcript& t = request->Transcript;
  base::Time now = Now();
  // These checks need no lookup, so they come before the directory is asked. The request must
  // expire after now, but no later than kMaxRequestValidity from now or the end of the offer.
  if (t.Version != kVersion || t.Origin != config.Origin || t.CompanyID != config.Self.CompanyID ||
      t.OfferID != offer_.ID || !pairRandomText(t.Nonce) ||
      (t.Phase != "inspect" && t.Phase != "confirm") || t.ExpiresAt <= now.UnixSeconds() ||
      t.ExpiresAt > (now + kMaxRequestValidity).UnixSeconds() ||
      t.ExpiresAt > offer_.ExpiresAt.UnixSeconds() || !(t.Responder == config.Self) ||
      !validDisplay(request->DisplayName)) {
    return ErrRejected;
  }
  auto first = keys(bounded, config, t.Requester, now);
  if (!first) return ErrRejected;
  // Verified before the nonce is spent, so a request without a valid signature can't use one up.
  if (!verifySignature(first->peer, "request", *request)) return ErrRejected;

  // From the nonce on, exchanges run one at a time, and Close waits for this one.
  std::unique_lock lock(mu_, std::defer_lock);
  // forget takes the lock too; release it before forget runs.
  OnReturn unlock{[&] {
    if (lock.owns_lock()) lock.unlock();
  }};
  lock.lock();
  // The wait for the lock may have been long, so what was true at the start is checked again.
  if (closed_ || bounded.Done() || !(offer_.ExpiresAt > Now())) return ErrRejected;
  // The nonce stays spent even if a later step fails. A retry needs a new one, and so does a
  // "confirm" after an "inspect".
  if (!used_.insert(t.Nonce).second) return ErrRejected;
  // A key that was revoked or changed since the first lookup ends the exchange before commit sees
  // it.
  auto second = keys(bounded, config, t.Requester, Now());
  if (!second || !(second->peer == first->peer) || bounded.Done()) return ErrRejected;
  if (!(offer_.ExpiresAt > Now())) return ErrRejected;
  if (t.Phase == "confirm") {
    if (!commit) return ErrRejected;
    // Runs with the lock held, so a slow commit holds up Close and other exchanges. Its error is
    // passed on as it is, unlike the refusals around it.
    if (base::Error err = commit(bounded, Peer{second->peer, request->DisplayName})) return err;
  }
  // No answer is signed once the window has ended during commit. A commit that has already run is
  // not undone.
  if (closed_ || bounded.Done() || !(offer_.ExpiresAt > Now())) return ErrRejected;

  // The request's transcript goes back unchanged, nonce and phase included, so the requester can
  // tell which request is answered. The display name is this side's.
  SignedMessage response{t, config.DisplayName, {}};
  auto signature =
      base::crypto::Ed25519Sign(base::encoding::ByteView(config.SigningPrivateKey.data(), 32),
                                SigningBytes("response", response));
  if (!signature) return ErrRejected;
  response.Signature.assign(reinterpret_cast<const char*>(signature->data()), signature->size());
  return WriteFrame(*shared, EncodeMessage(response));
}

base::Result<Peer> ValidateRecord(const base::Context& ctx, const Config& config,
                                  const PairRecord& record, base::Time now) {
  // validConfig compares the product with itself here and would take any, so the two known ones
  // are checked first.
  if ((config.Self.Product != "tuvo" && config.Self.Product != "varnestra") ||
      !validConfig(config, config.Self.Product) || record.Version != kVersion ||
      record.AuthorityOrigin != config.Origin || !(record.Self == config.Self) ||
      record.PairedAt == base::Time() || !validDisplay(record.Peer.DisplayName)) {
    return base::Fail(ErrRejected);
  }
  auto current = keys(ctx, config, record.Peer.Key.identity, now);
  if (!current) return base::Fail(ErrRejected);
  const authority::Key& stored = record.Peer.Key;
  const authority::Key& now_key = current->peer;
  // The expiry is not compared, so a key renewed with the same identity, subject and public keys
  // still passes. The result carries the directory's key and the record's display name.
  if (!(now_key.identity == stored.identity) || now_key.ActorSubject != stored.ActorSubject ||
      now_key.SigningPublicKey != stored.SigningPublicKey ||
      now_key.EncryptionPublicKey != stored.EncryptionPublicKey) {
    return base::Fail(ErrRejected);
  }
  return Peer{now_key, record.Peer.DisplayName};
}

}  // namespace platform::localtransfer::pairing
