#include "platform/b2b/envelope/b2benvelope.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/decode.h"
#include "base/json/writer.h"

namespace platform::b2b::envelope {
namespace {

using base::encoding::ByteView;

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = base::crypto::kXChaCha20Poly1305NonceBytes;
constexpr std::size_t kSigningKeyBytes = 64;

base::Error Invalid(std::string_view where) {
  return base::WithMessage(ErrInvalidEnvelope,
                           ErrInvalidEnvelope.Message() + ": " + std::string(where));
}

// The ciphertext hash costs about half the cipher; hashed on a thread of its own, piece by piece
// behind the sealing cipher or ahead of the opening one, it costs little more than the wait for
// the last piece. Small ciphertexts are hashed in the calling thread: a thread costs more.
class CiphertextHasher {
 public:
  explicit CiphertextHasher(std::size_t total) : total_(total) {
    if (total_ >= kThreadedBytes) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the same hash, in this thread.
      }
    }
  }
  ~CiphertextHasher() { Stop(); }
  CiphertextHasher(const CiphertextHasher&) = delete;
  CiphertextHasher& operator=(const CiphertextHasher&) = delete;

  // bytes [0, upto.size()) of the ciphertext's buffer may be read from now on.
  void Ready(ByteView upto) {
    data_.store(upto.data(), std::memory_order_relaxed);
    ready_.store(upto.size(), std::memory_order_release);
    ready_.notify_one();
  }
  // Returns once bytes [0, end) are hashed, so that they may be overwritten.
  void WaitHashed(std::size_t end) {
    if (!thread_.joinable()) return HashHere(end);
    for (std::size_t d = done_.load(std::memory_order_acquire); d < end;
         d = done_.load(std::memory_order_acquire)) {
      done_.wait(d, std::memory_order_acquire);
    }
  }
  // The lower-case hex digest of all total bytes, which must all have been made ready.
  std::string Hex() {
    WaitHashed(total_);
    if (thread_.joinable()) thread_.join();
    return base::encoding::HexEncode(hasher_.Finish());
  }

 private:
  static constexpr std::size_t kThreadedBytes = 1 << 20;
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  static constexpr std::size_t kStopped = std::numeric_limits<std::size_t>::max();

  void HashHere(std::size_t end) {
    const std::size_t to = std::min(end, ready_.load(std::memory_order_acquire));
    if (to > done_here_) {
      hasher_.Update(ByteView(data_.load(std::memory_order_relaxed) + done_here_, to - done_here_));
      done_here_ = to;
    }
  }
  void Run() {
    std::size_t at = 0;
    while (at < total_) {
      std::size_t ready;
      while ((ready = ready_.load(std::memory_order_acquire)) <= at) {
        ready_.wait(ready, std::memory_order_acquire);
      }
      if (ready == kStopped) return;
      const std::uint8_t* base = data_.load(std::memory_order_relaxed);
      while (at < ready) {
        const std::size_t len = std::min(kPieceBytes, ready - at);
        hasher_.Update(ByteView(base + at, len));
        at += len;
        done_.store(at, std::memory_order_release);
        done_.notify_all();
      }
    }
  }
  // A caller that gave up before making everything ready (a failed seal) must not leave the
  // thread waiting.
  void Stop() {
    if (!thread_.joinable()) return;
    ready_.store(kStopped, std::memory_order_release);
    ready_.notify_one();
    thread_.join();
  }

  const std::size_t total_;
  base::crypto::Sha256Hasher hasher_;
  std::atomic<const std::uint8_t*> data_{nullptr};
  std::atomic<std::size_t> ready_{0};
  std::atomic<std::size_t> done_{0};
  std::size_t done_here_ = 0;
  std::thread thread_;
};

// The length of the valid UTF-8 sequence at p, or 0. Overlong forms, surrogates and code points
// above U+10FFFF are invalid, as in Go's decoder, which peers use.
std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

// The escapes of the peers' encoder, which the associated data must match byte for byte.
void AppendString(std::string& out, std::string_view s) {
  base::json::AppendQuotedShortEscapes(out, s);
}

// An invalid byte would be written as the escape \ufffd but read back as U+FFFD itself, whose
// canonical form is its three raw bytes, so the recipient's associated data would differ from
// ours and no one could open the envelope. Sealing the replacement character itself keeps
// every envelope we write openable.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const std::size_t n = Utf8Length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

Party ValidParty(const Party& p) {
  return {ValidUtf8(p.OrganizationID), ValidUtf8(p.InstallationID), ValidUtf8(p.KeyID)};
}

void AppendMember(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
  AppendString(out, value);
}

void AppendParty(std::string& out, std::string_view name, const Party& p) {
  out += ",\"";
  out += name;
  out += "\":{";
  AppendMember(out, "organizationId", p.OrganizationID, true);
  AppendMember(out, "installationId", p.InstallationID, false);
  AppendMember(out, "keyId", p.KeyID, false);
  out.push_back('}');
}

bool PartyComplete(const Party& p) {
  return !p.OrganizationID.empty() && !p.InstallationID.empty() && !p.KeyID.empty();
}

base::Error Validate(const Header& h) {
  const bool ok = h.Version == kVersion &&
                  (h.DocumentType == "rfq" || h.DocumentType == "varnestra") &&
                  !h.DocumentID.empty() && PartyComplete(h.Sender) && PartyComplete(h.Recipient) &&
                  !h.EphemeralPublicKey.empty() && !h.Nonce.empty();
  return ok ? base::Error() : Invalid("header fields");
}

// The content cipher's key: HKDF-SHA256 of the X25519 secret, salted with both public keys so
// that the key is bound to this ephemeral key and this recipient.
base::Result<std::vector<std::uint8_t>> ContentKey(ByteView private_key, ByteView public_key,
                                                   ByteView ephemeral_public,
                                                   ByteView recipient_public) {
  auto shared = base::crypto::X25519(private_key, public_key);
  if (!shared) return base::Fail(shared.error());
  std::string salt(ephemeral_public.chars());
  salt += recipient_public.chars();
  auto key = base::crypto::HkdfSha256(*shared, salt, kVersion, 32);
  shared->fill(0);
  return key;
}

base::Error DecodeParty(const base::json::Value& v, const std::string& path, Party& out) {
  if (v.is_null()) return {};
  std::optional<std::string> org, inst, key;
  base::json::ObjectDecoder d(v, path);
  d.Optional("organizationId", org);
  d.Optional("installationId", inst);
  d.Optional("keyId", key);
  if (base::Error err = d.Finish()) return err;
  out = {org.value_or(""), inst.value_or(""), key.value_or("")};
  return {};
}

// The strict parse and field check of ParseHeader, without the hash of the ciphertext.
base::Result<Header> ParseUnhashed(const Envelope& envelope) {
  Header h;
  base::json::ReadOptions options;
  // The header is as long as the sender made it; its size is bounded by the caller's read.
  options.max_bytes = std::max<std::size_t>(envelope.Header.size(), 1);
  base::Error err =
      base::json::DecodeStrict(envelope.Header, options, [&h](const base::json::Value& v) {
        std::optional<std::string> version, type, id, ephemeral, nonce, hash;
        base::json::ObjectDecoder d(v, "");
        d.Optional("version", version);
        d.Optional("documentType", type);
        d.Optional("documentId", id);
        d.OptionalWith("sender", [&h](const base::json::Value& p, const std::string& path) {
          return DecodeParty(p, path, h.Sender);
        });
        d.OptionalWith("recipient", [&h](const base::json::Value& p, const std::string& path) {
          return DecodeParty(p, path, h.Recipient);
        });
        d.Optional("ephemeralPublicKey", ephemeral);
        d.Optional("nonce", nonce);
        d.Optional("ciphertextSha256", hash);
        if (base::Error e = d.Finish()) return e;
        h.Version = version.value_or("");
        h.DocumentType = type.value_or("");
        h.DocumentID = id.value_or("");
        h.EphemeralPublicKey = ephemeral.value_or("");
        h.Nonce = nonce.value_or("");
        h.CiphertextSHA256 = hash.value_or("");
        return base::Error();
      });
  if (err) return base::Fail(Invalid("header"));
  if (base::Error e = Validate(h)) return base::Fail(e);
  return h;
}

struct OpenPlan {
  Header header;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> nonce;
  std::string associated;
  ~OpenPlan() { std::fill(key.begin(), key.end(), 0); }
};

// Every check of Open that comes before the decryption, and the content key. The ciphertext
// hash is left to the caller, which computes it beside the cipher; a check failing here first
// asks for the hash, so that a changed ciphertext is reported as such whatever else is wrong.
base::Result<OpenPlan> PlanOpen(const Envelope& envelope, ByteView sender_public_key,
                                const Party& recipient, ByteView recipient_private_key) {
  if (sender_public_key.size() != kKeyBytes ||
      !base::crypto::Ed25519Verify(sender_public_key, envelope.Header, envelope.Signature)) {
    return base::Fail(ErrInvalidSignature);
  }
  auto parsed = ParseUnhashed(envelope);
  if (!parsed) return base::Fail(parsed.error());
  Header& h = *parsed;
  const auto refuse = [&](base::Error err) -> base::Result<OpenPlan> {
    if (base::crypto::Sha256Hex(envelope.Ciphertext) != h.CiphertextSHA256) {
      return base::Fail(Invalid("ciphertext hash"));
    }
    return base::Fail(std::move(err));
  };
  if (KeyID(sender_public_key) != h.Sender.KeyID) return refuse(ErrInvalidSignature);
  if (recipient_private_key.size() != kKeyBytes || !(h.Recipient == recipient)) {
    return refuse(ErrWrongRecipient);
  }
  auto recipient_public = base::crypto::X25519PublicFromPrivate(recipient_private_key);
  if (!recipient_public || KeyID(*recipient_public) != recipient.KeyID) {
    return refuse(ErrWrongRecipient);
  }
  auto ephemeral = base::encoding::Base64RawUrlDecode(h.EphemeralPublicKey);
  auto nonce = base::encoding::Base64RawUrlDecode(h.Nonce);
  if (!ephemeral || !nonce || nonce->size() != kNonceBytes) {
    return refuse(Invalid("key material"));
  }
  // Every 32-byte string is an X25519 public key; only the length can be wrong.
  if (ephemeral->size() != kKeyBytes) return refuse(Invalid("ephemeral key"));
  auto key = ContentKey(recipient_private_key, *ephemeral, *ephemeral, *recipient_public);
  if (!key) return refuse(ErrDecrypt);
  OpenPlan plan;
  // Recomputed from the parsed values, never the received bytes, so a peer that serialises
  // differently fails to decrypt rather than being trusted.
  Header unsigned_header = h;
  unsigned_header.CiphertextSHA256.clear();
  plan.associated = CanonicalHeader(unsigned_header);
  plan.header = std::move(h);
  plan.key = std::move(*key);
  plan.nonce.assign(nonce->begin(), nonce->end());
  return plan;
}

// Decrypts buffer, the ciphertext, in place into the document, hashing each piece before its
// plaintext overwrites it.
base::Result<Opened> OpenPlanned(OpenPlan& plan, std::string buffer) {
  CiphertextHasher hash(buffer.size());
  hash.Ready(buffer);
  base::Error err = base::crypto::XChaCha20Poly1305OpenInPlace(
      plan.key, plan.nonce, buffer, plan.associated,
      [&hash](ByteView upto) { hash.WaitHashed(upto.size()); });
  if (hash.Hex() != plan.header.CiphertextSHA256) {
    if (!err) base::crypto::Wipe(buffer);
    return base::Fail(Invalid("ciphertext hash"));
  }
  if (err) return base::Fail(ErrDecrypt);
  return Opened{std::move(plan.header), std::move(buffer)};
}

}  // namespace

std::string KeyID(ByteView public_key) {
  return base::encoding::Base64RawUrlEncode(base::crypto::Sha256(public_key));
}

std::string CanonicalHeader(const Header& h) {
  std::string out = "{";
  AppendMember(out, "version", h.Version, true);
  AppendMember(out, "documentType", h.DocumentType, false);
  AppendMember(out, "documentId", h.DocumentID, false);
  AppendParty(out, "sender", h.Sender);
  AppendParty(out, "recipient", h.Recipient);
  AppendMember(out, "ephemeralPublicKey", h.EphemeralPublicKey, false);
  AppendMember(out, "nonce", h.Nonce, false);
  AppendMember(out, "ciphertextSha256", h.CiphertextSHA256, false);
  out.push_back('}');
  return out;
}

base::Result<Envelope> Seal(ByteView document, const Route& route, ByteView recipient_public_key,
                            ByteView signing_key) {
  if (document.size() > MaxPlaintextBytes) return base::Fail(ErrTooLarge);
  if (recipient_public_key.size() != kKeyBytes || signing_key.size() != kSigningKeyBytes ||
      KeyID(recipient_public_key) != route.Recipient.KeyID ||
      KeyID(signing_key.span().subspan(32)) != route.Sender.KeyID) {
    return base::Fail(Invalid("keys do not match the route"));
  }
  const auto ephemeral = base::crypto::X25519Generate();
  std::array<std::uint8_t, kNonceBytes> nonce;
  base::crypto::FillRandom(nonce);

  auto key = ContentKey(ephemeral.private_key, recipient_public_key, ephemeral.public_key,
                        recipient_public_key);
  if (!key) return base::Fail(key.error());

  Header header{std::string(kVersion),
                ValidUtf8(route.DocumentType),
                ValidUtf8(route.DocumentID),
                ValidParty(route.Sender),
                ValidParty(route.Recipient),
                base::encoding::Base64RawUrlEncode(ephemeral.public_key),
                base::encoding::Base64RawUrlEncode(nonce),
                ""};
  if (base::Error err = Validate(header)) return base::Fail(err);
  const std::string associated = CanonicalHeader(header);
  CiphertextHasher hash(document.size() + base::crypto::kXChaCha20Poly1305TagBytes);
  auto ciphertext = base::crypto::XChaCha20Poly1305Seal(
      *key, nonce, document, associated, [&hash](ByteView upto) { hash.Ready(upto); });
  std::fill(key->begin(), key->end(), 0);
  if (!ciphertext) return base::Fail(ciphertext.error());
  hash.Ready(*ciphertext);
  header.CiphertextSHA256 = hash.Hex();

  Envelope envelope;
  envelope.Header = CanonicalHeader(header);
  auto signature = base::crypto::Ed25519Sign(signing_key.span().first(32), envelope.Header);
  if (!signature) return base::Fail(signature.error());
  envelope.Signature.assign(signature->begin(), signature->end());
  envelope.Ciphertext = std::move(*ciphertext);
  return envelope;
}

base::Result<Header> ParseHeader(const Envelope& envelope) {
  auto h = ParseUnhashed(envelope);
  if (!h) return base::Fail(h.error());
  if (base::crypto::Sha256Hex(envelope.Ciphertext) != h->CiphertextSHA256) {
    return base::Fail(Invalid("ciphertext hash"));
  }
  return h;
}

base::Result<Opened> Open(const Envelope& envelope, ByteView sender_public_key,
                          const Party& recipient, ByteView recipient_private_key) {
  auto plan = PlanOpen(envelope, sender_public_key, recipient, recipient_private_key);
  if (!plan) return base::Fail(plan.error());
  // Copied only once every check before the decryption has passed.
  return OpenPlanned(*plan, envelope.Ciphertext);
}

base::Result<Opened> Open(Envelope&& envelope, ByteView sender_public_key, const Party& recipient,
                          ByteView recipient_private_key) {
  auto plan = PlanOpen(envelope, sender_public_key, recipient, recipient_private_key);
  if (!plan) return base::Fail(plan.error());
  return OpenPlanned(*plan, std::move(envelope.Ciphertext));
}

}  // namespace platform::b2b::envelope
