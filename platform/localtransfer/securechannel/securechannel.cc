/*
 * Runs a two-party handshake as a phase machine and then seals and opens records with the keys it
 * yields. New validates both pins and the routes, hashes them into the handshake through the
 * prologue and sets the time limits; Start and Receive then move the phase forward until Seal and
 * Open are allowed. Each of these calls takes the mutex and passes check() before it looks at its
 * phase or input. A refusal goes through CloseLocked, which drops the keys and leaves the channel
 * in kClosed, a phase with no way out.
 */
#include "platform/localtransfer/securechannel/securechannel.h"

#include <algorithm>
#include <utility>

#include "base/crypto/aead.h"
#include "base/crypto/hmac.h"
#include "base/crypto/x25519.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "platform/localtransfer/securechannel/noise.h"

namespace platform::localtransfer::securechannel {
namespace {

// Both sides must hold these strings byte for byte. kVersion goes into the prologue, kConfirm and
// kAck are the plaintexts of the key confirmation, and kPayloadAD is the associated data of
// records.
constexpr std::string_view kVersion = "tarnvik-transfer/v1";
constexpr std::string_view kConfirm = "tarnvik-confirm/v1";
constexpr std::string_view kAck = "tarnvik-ack/v1";
constexpr std::string_view kPayloadAD = "tarnvik-payload/v1";

// The initiator goes kFirst, kResponse, kAck, kReady; the responder goes kFirst, kConfirm, kReady.
// A phase names the message the side is waiting for, except that an initiator in kFirst waits for
// Start.
enum class Phase { kFirst, kResponse, kConfirm, kAck, kReady, kClosed };

// The escaping both sides must agree on byte for byte: the short forms of \b \f \n \r \t, \u00xx
// for other controls, and "<", ">", "&", U+2028, U+2029 escaped, everything else as it is.
void AppendText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass the c < 0x20 test
    // below, so non-ASCII text would be escaped by mistake.
    const auto c = static_cast<unsigned char>(s[i]);
    // A continue in here belongs to the for loop, so a handled byte skips the rest of the body;
    // the default case alone reaches the code below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Together with the loop's ++i this passes all three bytes of the sequence.
      i += 2;
      continue;
    }
    // Bytes of invalid UTF-8 also pass through here unchanged; New refuses them in IDs and routes
    // through validID before it builds a prologue.
    out += static_cast<char>(c);
  }
  out += '"';
}

// A JSON array of decimal numbers without spaces or padding, such as [1,0,255]. std::to_string
// takes the byte as an int, so it writes a number and not a character.
void AppendBytes(std::string& out, const Key32& bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Field order, spelling and the lack of spaces are part of the agreement with the peer: one
// differing byte changes the handshake hash and the first message fails. On an error nothing has
// been appended for this pin.
base::Error AppendPin(std::string& out, const PinnedPeer& p) {
  // The value in its own offset; a year outside RFC 3339's four digits there cannot be written,
  // and the parser is what refuses it.
  const std::string expires = base::timeutil::FormatRfc3339Nano(p.ExpiresAt);
  if (!base::timeutil::ParseRfc3339Offset(expires)) return ErrRejected;
  out += "{\"CompanyID\":";
  AppendText(out, p.CompanyID);
  out += ",\"Product\":";
  AppendText(out, p.Product);
  out += ",\"DeviceID\":";
  AppendText(out, p.DeviceID);
  out += ",\"KeyID\":";
  AppendText(out, p.KeyID);
  out += ",\"KeyGeneration\":" + std::to_string(p.KeyGeneration);
  out += ",\"PublicKey\":";
  AppendBytes(out, p.PublicKey);
  out += ",\"ExpiresAt\":";
  AppendText(out, expires);
  out += ",\"Revoked\":";
  out += p.Revoked ? "true" : "false";
  out += '}';
  return {};
}

// The limit counts bytes, not characters. NUL needs its own test because it is valid UTF-8.
bool validID(std::string_view s) {
  return !s.empty() && s.size() <= 256 && base::unicode::ValidUtf8(s) &&
         s.find('\0') == std::string_view::npos;
}

bool AllZero(const Key32& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// The expiry is exclusive: a pin is already invalid at the instant of ExpiresAt. Product names
// match by exact case.
bool validPeer(const PinnedPeer& p, base::Time at) {
  return validID(p.CompanyID) && validID(p.DeviceID) && validID(p.KeyID) && p.KeyGeneration >= 1 &&
         (p.Product == "tuvo" || p.Product == "varnestra" || p.Product == "ovk") && !p.Revoked &&
         at < p.ExpiresAt && !AllZero(p.PublicKey);
}

bool EqualBytes(base::encoding::ByteView a, std::string_view b) {
  return base::crypto::ConstantTimeEqual(a, b);
}

}  // namespace

// hs is set from New until the handshake completes or the channel closes; send and receive have
// keys only from completion until closing. Code that uses them must therefore test the phase
// first.
struct Channel::State {
  Phase phase = Phase::kFirst;
  bool initiator = false;
  // The limit that check() enforces at the moment: the handshake limit at first, replaced by
  // expiry when the channel becomes ready.
  base::Time deadline;
  base::Time expiry;
  std::unique_ptr<noise::HandshakeState> hs;
  noise::CipherState send;
  noise::CipherState receive;
  securechannel::Revalidation revalidate;
  base::Clock now;
};

// The pins are written as initiator and responder, not as own and other, and neither IsInitiator
// nor the private key is included, so both sides get identical bytes from matching setups.
base::Result<std::string> Prologue(const ChannelSetup& s) {
  std::string out = "{\"Version\":";
  AppendText(out, kVersion);
  out += ",\"Suite\":";
  AppendText(out, noise::kProtocolName);
  out += ",\"Session\":";
  AppendBytes(out, s.Session);
  out += ",\"Initiator\":";
  // An Error is true when it holds a failure, so this branch is the failing one.
  if (AppendPin(out, s.InitiatorPin)) return base::Fail(ErrRejected);
  out += ",\"Responder\":";
  if (AppendPin(out, s.ResponderPin)) return base::Fail(ErrRejected);
  out += ",\"InitiatorRoute\":";
  AppendText(out, s.InitiatorRoute);
  out += ",\"ResponderRoute\":";
  AppendText(out, s.ResponderRoute);
  out += '}';
  return out;
}

Channel::Channel() : state_(std::make_unique<State>()) {}

Channel::~Channel() { Close(); }

void Channel::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

// The caller holds mu_. state_ itself stays allocated, so a later call still finds kClosed and is
// refused instead of reaching a null pointer. Repeating it is harmless.
void Channel::CloseLocked() {
  state_->hs.reset();  // wipes the static and ephemeral keys
  state_->send.Clear();
  state_->receive.Clear();
  state_->phase = Phase::kClosed;
}

// The caller holds mu_ and must not use st.hs afterwards, since it is gone. The error is the same
// for each cause and does not tell which test failed.
base::Error Channel::Reject() {
  CloseLocked();
  return ErrRejected;
}

// The gate in front of each operation; the caller holds mu_. The callback runs under that lock, so
// it must not call into the same channel, which would deadlock. It also has to watch its context,
// because its lateness is judged only after it returns.
base::Error Channel::check(const base::Context& ctx) {
  State& st = *state_;
  // The deadline instant itself is already too late. A closed or expired channel is refused here
  // without asking the callback, so the error is ErrRejected alone.
  if (st.phase == Phase::kClosed || !(st.now() < st.deadline)) return Reject();
  auto [bounded, cancel] = base::WithTimeout(ctx, kRevalidationLimit);
  base::Error err = st.revalidate(bounded);
  // Read before cancel(), so that it reports on the time the callback took and not on the
  // cancellation.
  const bool late = bounded.Done();
  cancel();
  // The clock is read again because the callback may have used up what was left before the
  // deadline.
  if (err || late || !(st.now() < st.deadline)) {
    CloseLocked();
    return base::Join({ErrRejected, ErrAuthorization});
  }
  return {};
}

base::Result<std::unique_ptr<Channel>> New(const base::Context& ctx, ChannelSetup setup,
                                           base::Clock now) {
  if (!now) now = base::timeutil::SystemClock();
  // Whatever happens, the caller's copy handed to us by value does not outlive this call.
  struct WipeOnReturn {
    Key32& key;
    ~WipeOnReturn() { base::crypto::Wipe(key); }
  } wipe{setup.StaticPrivateKey};

  // One reading serves both pin checks and both limits, so they cannot disagree about the time.
  const base::Time t = now();
  const PinnedPeer& ip = setup.InitiatorPin;
  const PinnedPeer& rp = setup.ResponderPin;
  if (!validPeer(ip, t) || !validPeer(rp, t) || ip.CompanyID != rp.CompanyID ||
      ip.Product == rp.Product || ip.DeviceID == rp.DeviceID || AllZero(setup.Session) ||
      !validID(setup.InitiatorRoute) || !validID(setup.ResponderRoute) ||
      setup.InitiatorRoute == setup.ResponderRoute || AllZero(setup.StaticPrivateKey) ||
      !setup.Revalidation) {
    return base::Fail(ErrRejected);
  }
  const PinnedPeer& own = setup.IsInitiator ? ip : rp;
  const PinnedPeer& other = setup.IsInitiator ? rp : ip;
  // The private key must belong to this side's own pin. This catches a setup whose IsInitiator is
  // wrong before any message is sent.
  base::Result<base::crypto::X25519PublicKey> own_public =
      base::crypto::X25519PublicFromPrivate(setup.StaticPrivateKey);
  if (!own_public || !base::crypto::ConstantTimeEqual(*own_public, own.PublicKey)) {
    return base::Fail(ErrRejected);
  }
  base::Result<std::string> prologue = Prologue(setup);
  if (!prologue) return base::Fail(ErrRejected);

  // std::make_unique cannot reach the private constructor; New can, as a friend.
  std::unique_ptr<Channel> channel(new Channel());
  Channel::State& st = *channel->state_;
  noise::KeyPair s;
  s.private_key = setup.StaticPrivateKey;
  s.public_key = *own_public;
  st.hs = std::make_unique<noise::HandshakeState>(setup.IsInitiator, *prologue, s, other.PublicKey);
  // The handshake object holds its own copy by now, so the local one can go.
  base::crypto::Wipe(s.private_key);
  st.initiator = setup.IsInitiator;
  // Only the instant counts for the limits; the offset matters to the prologue alone.
  const base::Time pins_end = std::min(ip.ExpiresAt, rp.ExpiresAt).instant();
  // A pin that ends 5 seconds after t sets both limits to 5 seconds, in place of 30 seconds and 10
  // minutes.
  st.deadline = std::min(t + kHandshakeLimit, pins_end);
  st.expiry = std::min(t + std::chrono::microseconds(kLifetime), pins_end);
  st.revalidate = std::move(setup.Revalidation);
  st.now = std::move(now);
  st.phase = Phase::kFirst;
  // Declared after channel so that it is released first when check() fails: the channel's
  // destructor calls Close, which locks mu_ again.
  std::lock_guard lock(channel->mu_);
  if (base::Error err = channel->check(ctx)) return base::Fail(err);
  return channel;
}

base::Result<std::string> Channel::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (base::Error err = check(ctx)) return base::Fail(err);
  State& st = *state_;
  // A second Start, or one by the responder, closes the channel and does not merely fail.
  if (!st.initiator || st.phase != Phase::kFirst) return base::Fail(Reject());
  base::Result<std::string> m1 = st.hs->WriteMessage(base::encoding::ByteView());
  if (!m1) return base::Fail(Reject());
  st.phase = Phase::kResponse;
  return m1;
}

// Each branch is one step of the handshake, picked by phase and role, and the phase advances only
// after the whole step has succeeded. A message that fits no branch closes the channel.
base::Result<std::string> Channel::Receive(const base::Context& ctx,
                                           base::encoding::ByteView message) {
  std::lock_guard lock(mu_);
  if (base::Error err = check(ctx)) return base::Fail(err);
  State& st = *state_;
  if (message.empty() || message.size() > kMaxMessage) return base::Fail(Reject());
  // When the handshake completes, its state (and with it the static key copy) goes.
  auto split = [&st] {
    auto [i2r, r2i] = st.hs->Split();
    // Each side sends on the cipher of its own direction, so one side's send matches the other's
    // receive.
    st.send = st.initiator ? std::move(i2r) : std::move(r2i);
    st.receive = st.initiator ? std::move(r2i) : std::move(i2r);
    st.hs.reset();
  };
  // Reading message 1 and writing message 2 are both done in this call, which completes the
  // responder's handshake. Handshake payloads must be empty.
  if (st.phase == Phase::kFirst && !st.initiator) {
    base::Result<std::string> p = st.hs->ReadMessage(message);
    if (!p || !p->empty()) return base::Fail(Reject());
    base::Result<std::string> m2 = st.hs->WriteMessage(base::encoding::ByteView());
    if (!m2 || !st.hs->Complete()) return base::Fail(Reject());
    split();
    st.phase = Phase::kConfirm;
    return m2;
  }
  if (st.phase == Phase::kResponse && st.initiator) {
    base::Result<std::string> p = st.hs->ReadMessage(message);
    if (!p || !p->empty() || !st.hs->Complete()) return base::Fail(Reject());
    split();
    // This takes the first nonce of the sending direction, so the first record that follows uses
    // the second one.
    base::Result<std::string> confirm = st.send.EncryptWithAd(base::encoding::ByteView(), kConfirm);
    if (!confirm) return base::Fail(Reject());
    st.phase = Phase::kAck;
    return confirm;
  }
  if (st.phase == Phase::kConfirm && !st.initiator) {
    base::Result<std::string> plain = st.receive.DecryptWithAd(base::encoding::ByteView(), message);
    if (!plain || !EqualBytes(*plain, kConfirm)) return base::Fail(Reject());
    base::Result<std::string> ack = st.send.EncryptWithAd(base::encoding::ByteView(), kAck);
    if (!ack) return base::Fail(Reject());
    // The 30-second limit ends here and the channel's full lifetime takes over.
    st.deadline = st.expiry;
    st.phase = Phase::kReady;
    return ack;
  }
  if (st.phase == Phase::kAck && st.initiator) {
    base::Result<std::string> plain = st.receive.DecryptWithAd(base::encoding::ByteView(), message);
    // The ack is the first message on the responder's cipher. A record arriving ahead of it fails
    // here, as its nonce and associated data both differ.
    if (!plain || !EqualBytes(*plain, kAck)) return base::Fail(Reject());
    st.deadline = st.expiry;
    st.phase = Phase::kReady;
    // The empty string means that nothing is left to send, not that something failed.
    return std::string();
  }
  // Reached out of turn, including in kReady, where records belong to Open.
  return base::Fail(Reject());
}

base::Result<std::string> Channel::Seal(const base::Context& ctx,
                                        base::encoding::ByteView payload) {
  std::lock_guard lock(mu_);
  if (base::Error err = check(ctx)) return base::Fail(err);
  State& st = *state_;
  // An oversized payload also closes the channel, so callers must split their data into pieces of
  // at most kMaxPayload beforehand.
  if (st.phase != Phase::kReady || payload.size() > kMaxPayload) return base::Fail(Reject());
  // The confirmation messages use empty associated data, so a record cannot pass for one of them,
  // nor one of them for a record.
  base::Result<std::string> sealed = st.send.EncryptWithAd(kPayloadAD, payload);
  if (!sealed) return base::Fail(Reject());
  return sealed;
}

base::Result<std::string> Channel::Open(const base::Context& ctx, base::encoding::ByteView record) {
  std::lock_guard lock(mu_);
  if (base::Error err = check(ctx)) return base::Fail(err);
  State& st = *state_;
  // A sealed empty payload is just the tag, 16 bytes, and a full one is 16,384 + 16 = 16,400
  // bytes; anything outside that range is refused before decryption.
  if (st.phase != Phase::kReady || record.size() < kTagBytes ||
      record.size() > kMaxPayload + kTagBytes) {
    return base::Fail(Reject());
  }
  base::Result<std::string> plain = st.receive.DecryptWithAd(kPayloadAD, record);
  if (!plain) return base::Fail(Reject());
  return plain;
}

}  // namespace platform::localtransfer::securechannel
