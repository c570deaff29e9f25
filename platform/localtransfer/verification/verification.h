// Signed product-exchange envelopes between the sibling products of one company, and their
// verifier. An envelope is a JSON header, opaque payload bytes and an Ed25519 signature over the
// exact header bytes; the verifier checks everything it can alone first and only then asks its
// resolver for the sender's key and its authorizer for permission. Every failure is ErrRejected,
// so a forged envelope and an unreachable authority look the same to the caller.
//
// The verifier holds no state: a Verifier and a Verified may be used from many threads at once,
// as far as their resolver and authorizer allow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/time.h"

namespace platform::localtransfer::verification {

// The members of a signed header, every one required and no other allowed.
inline constexpr std::array<std::string_view, 17> kHeaderKeys = {"protocol",
                                                                 "messageId",
                                                                 "transferId",
                                                                 "companyId",
                                                                 "product",
                                                                 "installationId",
                                                                 "keyId",
                                                                 "keyGeneration",
                                                                 "actorSubject",
                                                                 "recipientCompanyId",
                                                                 "recipientProduct",
                                                                 "recipientInstallationId",
                                                                 "targetScope",
                                                                 "payloadType",
                                                                 "payloadSha256",
                                                                 "createdAt",
                                                                 "expiresAt"};

inline const base::Error ErrRejected = base::Sentinel("exchange verification rejected");

inline constexpr std::string_view kProtocol = "tarnvik-product-exchange/v1";
inline constexpr size_t kMaxHeaderBytes = 8192;
inline constexpr size_t kMaxPayloadBytes = 16 << 20;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr int64_t kMaxLifetimeSeconds = 300;
inline constexpr size_t kMaxTextBytes = 512;

// Who holds a signing key; all five members are compared together.
struct Identity {
  std::string CompanyID;
  std::string Product;  // "varnestra", "tuvo" or "ovk"
  std::string InstallationID;
  std::string KeyID;  // SigningKeyID of the Ed25519 public key
  int64_t KeyGeneration = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// A resolver's answer.
struct TrustedKey {
  verification::Identity Identity;
  std::string PublicKey;  // Ed25519, must be 32 bytes
  base::Time ExpiresAt;
  bool Revoked = false;
};

// The signed header: 17 members, written in this order.
struct Header {
  std::string Protocol;
  std::string MessageID;
  std::string TransferID;
  std::string CompanyID;
  std::string Product;
  std::string InstallationID;
  std::string KeyID;
  int64_t KeyGeneration = 0;
  std::string ActorSubject;
  std::string RecipientCompanyID;
  std::string RecipientProduct;
  std::string RecipientInstallationID;
  std::string TargetScope;
  std::string PayloadType;
  std::string PayloadSHA256;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t ExpiresAt = 0;  // Unix seconds
  friend bool operator==(const Header&, const Header&) = default;
};

// The three byte strings; Header is exactly the signed bytes.
struct Envelope {
  std::string Header;
  std::string Payload;
  std::string Signature;
};

// Compact JSON of the header, members in order: the bytes a writer signs and embeds.
std::string EncodeHeader(const Header& h);

// The strict decoding of header bytes: one object of known, unrepeated, non-null members with
// the right JSON types, every text member within the text rule, createdAt and expiresAt present.
// Anything else is ErrRejected.
base::Result<Header> DecodeHeader(std::string_view bytes);

// The key a key id names. Implementations say whether they are safe for concurrent use.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<TrustedKey> Resolve(const base::Context& ctx,
                                           std::string_view key_id) const = 0;
};

// Whether signer may send payload_type for actor_subject and target_scope to this recipient.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Error Check(const base::Context& ctx, const Identity& signer,
                            std::string_view actor_subject, std::string_view target_scope,
                            std::string_view payload_type) const = 0;
};

class Verified;

// A plain value; copies share the resolver and authorizer.
struct Verifier {
  std::shared_ptr<const verification::Resolver> Resolver;
  std::shared_ptr<const verification::Authorizer> Authorizer;
  // Only CompanyID, Product and InstallationID are compared.
  Identity Recipient;
  std::vector<std::string> AllowedPayloadTypes;
  // The current time; the system clock when unset.
  base::Clock Now;

  // Live verification: the header's window is checked against the current time.
  base::Result<verification::Verified> Verify(const base::Context& ctx,
                                              const Envelope& envelope) const;
  // The same, taking the caller's envelope as the kept copy instead of copying it: a payload is
  // up to 16 MiB.
  base::Result<verification::Verified> Verify(const base::Context& ctx, Envelope&& envelope) const;
  // For a document accepted earlier and kept: the header's window is checked against
  // accepted_at, which must be set and not in the future; key validity and authorization are
  // still checked now.
  base::Result<verification::Verified> RevalidateStored(const base::Context& ctx,
                                                        const Envelope& envelope,
                                                        base::Time accepted_at) const;
  base::Result<verification::Verified> RevalidateStored(const base::Context& ctx,
                                                        Envelope&& envelope,
                                                        base::Time accepted_at) const;

 private:
  friend class Verified;
  base::Result<verification::Verified> Run(const base::Context& ctx, Envelope envelope, bool stored,
                                           base::Time accepted_at) const;
  // Every check on env, which the caller owns and nobody changes meanwhile.
  base::Result<verification::Header> Check(const base::Context& ctx, const Envelope& env,
                                           bool stored, base::Time accepted_at) const;
};

// A successfully verified envelope with copies of everything it needs. A default-constructed
// Verified is absent: empty payload and header, Revalidate refuses.
class Verified {
 public:
  Verified() = default;

  // A fresh copy of the payload bytes.
  std::string Payload() const { return present_ ? envelope_.Payload : std::string(); }
  verification::Header Header() const { return present_ ? header_ : verification::Header(); }
  // Runs the live verification again with the kept verifier on the kept envelope, so that an
  // expired header, a key expired or revoked since, or a withdrawn authorization stops an action.
  base::Error Revalidate(const base::Context& ctx) const;

 private:
  friend struct Verifier;
  bool present_ = false;
  verification::Header header_;
  Envelope envelope_;
  Verifier verifier_;
};

}  // namespace platform::localtransfer::verification
