// The client of the maker's product-exchange authority: the service that knows every registered
// key of a company's sibling-product installations, decides who may send what to whom, and
// grants direct sessions and pairings. Each operation is one HTTPS exchange with strict checks
// of the answer; nothing is cached or retried. Every failure, whether a bad argument, an outage,
// a refusal or a malformed answer, is ErrUnavailable, and results are empty on failure.
//
// The client is the Resolver and Authorizer of the envelope verifier (Resolve, Check). It is
// immutable after New and safe for concurrent use; calls run on the caller's thread and end
// with the caller's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "base/timeutil/time.h"
#include "platform/localtransfer/verification/verification.h"

namespace platform::localtransfer::authority {

inline const base::Error ErrUnavailable =
    base::Sentinel("exchange authority unavailable or permission denied");

using verification::Identity;

// Returns the installation credential, read anew for each request.
using CredentialFunc = std::function<base::Result<std::string>(const base::Context&)>;

// The longest, and the substitute for any out-of-range, request time-out.
inline constexpr std::chrono::seconds kMaxTimeout{10};
inline constexpr size_t kMaxAnswerBytes = 16384;

// One registered signing and encryption key, as the authority describes it. The first five
// members (the identity) are written at the top level of its JSON object.
struct Key {
  verification::Identity identity;
  std::string ActorSubject;         // omitted from JSON when empty
  std::string SigningPublicKey;     // standard base64 of the Ed25519 key
  std::string EncryptionPublicKey;  // standard base64 of the X25519 key
  // As the authority wrote it: the secure channel binds this text, offset and every fraction
  // digit, into its prologue, and the peer writes it from the same answer.
  base::timeutil::OffsetTime ExpiresAt;
  bool Revoked = false;
  friend bool operator==(const Key&, const Key&) = default;
};
// The members in order; other subsystems store keys in this form.
base::json::Value KeyToJson(const Key& key);
// Members outside the record are refused, and "revoked" must be present and not null.
base::Result<Key> KeyFromJson(const base::json::Value& v);

// What an initiator asks a direct session or an endpoint for.
struct DirectRequest {
  std::string RecipientInstallationID;
  std::string ActorSubject;
  std::string TargetScope;
  std::string PayloadType;
};

// A short-lived direct session granted by the authority.
struct DirectSession {
  std::string Profile;  // "tarnvik-direct/v1"
  std::string AdmissionID;
  std::string SessionID;
  std::string InitiatorRoute;
  std::string ResponderRoute;
  Key Initiator;
  Key Responder;
  std::string ActorSubject;
  std::string TargetScope;
  std::string PayloadType;
  base::Time AdmissionExpiresAt;
  base::Time ExpiresAt;
};
base::json::Value DirectSessionToJson(const DirectSession& s);
// Members outside the record are refused; the session's rules are checked where it is used.
base::Result<DirectSession> DirectSessionFromJson(const base::json::Value& v);

// Where an installation listens.
struct DirectEndpoint {
  std::string InstallationID;
  std::string Endpoint;
  base::Time UpdatedAt;
};

// Device registration: the authority's challenge and what answers it. Byte strings are held as
// raw bytes and travel as standard base64.
inline constexpr std::string_view kDeviceProofProtocol = "tarnvik-device-pop/v1";
// The authority's prefix of device credentials, before 43 characters of base64url. The authority
// decides it, so the setting kDeviceCredentialPrefixVariable replaces the built-in value where it
// issues another.
inline constexpr std::string_view kDeviceCredentialPrefixVariable =
    "VARNESTRA_EXCHANGE_DEVICE_CREDENTIAL_PREFIX";
inline constexpr std::string_view kBuiltInDeviceCredentialPrefix = "tvk";
// Reads the setting through env, once at start; a wrong value fails with an error that names it,
// and the prefix stays as it was.
base::Error ConfigureDeviceCredentialPrefix(
    const std::function<std::string(std::string_view)>& env);
// The configured prefix, or the built-in one.
std::string_view DeviceCredentialPrefix();

struct DeviceChallenge {
  std::string InstallationID;
  std::string Challenge;  // the claims document, 1 to 8192 bytes
  std::string EphemeralPublicKey;
  base::Time ExpiresAt;
  // Remembered by BeginDevice for CompleteDevice; never read from or written to JSON.
  std::string expectedProduct;
  std::string signingPublicKey;
  std::string encryptionPublicKey;
};

struct DeviceProof {
  std::string Proof;      // 32 bytes
  std::string Signature;  // 64 bytes
};

struct DeviceCredential {
  std::string InstallationID;
  std::string Credential;  // a secret: kept by the caller, never logged
  std::string State;
};

struct DeviceApproval {
  std::string Product;
  std::string KeyID;
  base::Time ExpiresAt;
};

struct DeviceGrant {
  std::string SourceInstallationID;
  std::string ActorSubject;
  std::string TargetScope;
  std::string PayloadType;
  base::Time ExpiresAt;
};

// Proves possession of both private keys against the challenge: the proof is HKDF-SHA-256 of
// the X25519 agreement with the authority's ephemeral key (salt: the challenge's digest), and
// the signature covers the challenge and the proof. signing_private_key is the 64-byte Ed25519
// key (seed, then public key); now judges the challenge's expiry.
base::Result<DeviceProof> ComputeDeviceProof(
    std::string_view company, std::string_view installation, std::string_view product,
    base::encoding::ByteView signing_private_key, const DeviceChallenge& challenge,
    base::encoding::ByteView encryption_private_key, base::Time now);

// Installation and phone pairing with the authority.
struct InstallationPairingStart {
  std::string PairingID;
  std::string UserCode;  // must be empty
  base::Time ExpiresAt;
  std::string Status;
};

struct InstallationPairingStatus {
  std::string PairingID;
  std::string InstallationID;
  std::string Status;  // "AWAITING_PROOF", "ACTIVE" or "EXPIRED"
  base::Time ExpiresAt;
  std::optional<DeviceChallenge> Challenge;  // only while awaiting proof
};

struct InstallationActivation {
  std::string InstallationID;
  std::string KeyID;
  std::string State;
};

struct PhonePairingChallenge {
  std::string DeviceID;
  std::string Challenge;  // the claims document
  std::string EphemeralPublicKey;
  base::Time ExpiresAt;
  std::string ActorSubject;  // "phone:" and the device id
};

// A phone's display name: 1 to 64 UTF-16 code units and at most 128 bytes of UTF-8, without
// control characters or white space at either end.
bool ValidPhoneLabel(std::string_view label);

// The unpadded base64url of the SHA-256 of the key bytes (43 characters).
std::string SigningKeyID(base::encoding::ByteView public_key);

// An IPv4 address of a private range (not loopback) and a port, in canonical "a.b.c.d:port".
bool ValidDirectEndpoint(std::string_view endpoint);

class Client final : public verification::Resolver, public verification::Authorizer {
 public:
  // The key a key id names, checked for shape but not for expiry or revocation.
  base::Result<Key> Lookup(const base::Context& ctx, std::string_view key_id) const;
  // Lookup as a verifier's trusted key; a record whose key id is not that of its signing key
  // is refused.
  base::Result<verification::TrustedKey> Resolve(const base::Context& ctx,
                                                 std::string_view key_id) const override;
  // Whether signer may send payload_type for actor and scope to this installation.
  base::Error Check(const base::Context& ctx, const Identity& signer, std::string_view actor,
                    std::string_view scope, std::string_view payload_type) const override;
  // Whether this installation may send payload_type for actor and scope to recipient.
  base::Error CheckOutbound(const base::Context& ctx, std::string_view recipient,
                            std::string_view actor, std::string_view scope,
                            std::string_view payload_type) const;

  // Direct sessions: the initiator creates, the responder resolves an admission id, and both
  // confirm the session before each step of a transfer.
  base::Result<DirectSession> CreateDirectSession(const base::Context& ctx, const Identity& self,
                                                  const DirectRequest& request) const;
  base::Result<DirectSession> ResolveDirectSession(const base::Context& ctx,
                                                   std::string_view admission_id,
                                                   const Identity& self) const;
  base::Error CheckDirectSession(const base::Context& ctx, const DirectSession& session) const;
  base::Error RegisterDirectEndpoint(const base::Context& ctx, std::string_view endpoint) const;
  base::Result<DirectEndpoint> LookupDirectEndpoint(const base::Context& ctx,
                                                    const DirectRequest& request) const;

  // Registration driven by a signed-in user, whose token is the bearer token.
  base::Result<DeviceChallenge> BeginDevice(const base::Context& ctx, std::string_view user_token,
                                            std::string_view product,
                                            base::encoding::ByteView signing_public_key,
                                            base::encoding::ByteView encryption_public_key,
                                            bool with_installation_credential) const;
  base::Result<DeviceCredential> CompleteDevice(
      const base::Context& ctx, std::string_view user_token, const DeviceChallenge& challenge,
      std::string_view company, base::encoding::ByteView signing_private_key,
      base::encoding::ByteView encryption_private_key) const;
  base::Error ApproveDevice(const base::Context& ctx, std::string_view user_token,
                            std::string_view installation_id, const DeviceApproval& approval) const;
  // The id of the new grant.
  base::Result<std::string> Grant(const base::Context& ctx, std::string_view user_token,
                                  const DeviceGrant& grant) const;

  // The server's own keys, registered under its installation credential.
  base::Result<InstallationPairingStart> CreateInstallationPairing(
      const base::Context& ctx, base::encoding::ByteView signing_public_key,
      base::encoding::ByteView encryption_public_key) const;
  base::Result<InstallationPairingStatus> InstallationPairing(const base::Context& ctx,
                                                              std::string_view pairing_id) const;
  base::Result<InstallationActivation> CompleteInstallationPairing(
      const base::Context& ctx, std::string_view pairing_id, std::string_view company,
      std::string_view installation, const DeviceChallenge& challenge,
      base::encoding::ByteView signing_private_key,
      base::encoding::ByteView encryption_private_key) const;
  // A phone's keys: the server begins on the phone's behalf; the phone completes with its own
  // private keys and without any credential.
  base::Result<PhonePairingChallenge> BeginPhonePairing(
      const base::Context& ctx, base::encoding::ByteView signing_public_key,
      base::encoding::ByteView encryption_public_key, std::string_view label) const;
  base::Result<DeviceCredential> CompletePhonePairing(
      const base::Context& ctx, const PhonePairingChallenge& challenge, std::string_view company,
      base::encoding::ByteView signing_private_key,
      base::encoding::ByteView encryption_private_key) const;

  const std::string& base_url() const { return base_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend base::Result<std::shared_ptr<Client>> New(std::string_view, CredentialFunc,
                                                   std::optional<base::http::ClientOptions>,
                                                   base::Clock);
  Client() = default;

  base::Time Now() const { return now_(); }
  // One exchange with the installation credential as bearer token; the "data" member of the
  // answer.
  base::Result<base::json::Value> request(const base::Context& ctx, std::string_view method,
                                          std::string_view path,
                                          std::optional<std::string> body) const;
  base::Result<base::json::Value> requestWithToken(const base::Context& ctx,
                                                   std::string_view method, std::string_view path,
                                                   std::optional<std::string> body,
                                                   std::string_view token,
                                                   std::string_view credential) const;
  // The one request without any credential: the phone's own proof.
  base::Result<base::json::Value> requestAnonymous(const base::Context& ctx, std::string_view path,
                                                   std::string body) const;
  base::Result<base::json::Value> exchange(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::optional<std::string> body,
                                           std::optional<std::string_view> token,
                                           std::string_view credential) const;
  base::Result<std::string> installationCredential(const base::Context& ctx) const;
  base::Error askAuthorized(const base::Context& ctx, std::string_view path,
                            std::string body) const;

  std::string base_;
  CredentialFunc credential_;
  std::shared_ptr<base::http::Client> http_;
  std::chrono::milliseconds timeout_{kMaxTimeout};
  base::Clock now_;
};

// base_url must be an absolute https URL with a host, no user information, query or fragment,
// and an empty or "/" path; credential must be set. Otherwise ErrUnavailable. A time-out that is
// not positive or above 10 s becomes 10 s; redirects are never followed. now is the clock of the
// time checks (the system clock when unset).
base::Result<std::shared_ptr<Client>> New(
    std::string_view base_url, CredentialFunc credential,
    std::optional<base::http::ClientOptions> http = std::nullopt, base::Clock now = nullptr);

}  // namespace platform::localtransfer::authority
