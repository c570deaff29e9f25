// The cryptographic core of a machine transfer, shared by the source and the target: the
// transfer record, the proof message that ties every signature and encryption to one transfer,
// the target's signatures, the opening of the connector service's credential package, and the
// sealing of a secret from the source to the target.
//
// Pure functions over their arguments and the system random source; safe from any thread.
// Nearly every refusal is the one kErrInvalidPackage, so that a peer learns nothing of which
// check failed. Key material and plaintext are wiped on every path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/p256.h"
#include "base/errors/errors.h"

namespace platform::machinetransfer::crypto {

inline const base::Error ErrInvalidPackage = base::Sentinel("invalid machine transfer package");
inline const base::Error kInvalidEncryptionKey = base::Sentinel("invalid transfer encryption key");
inline const base::Error kInvalidProofKey = base::Sentinel("invalid transfer proof key");

inline constexpr std::string_view kSchemeID = "P256-HKDF-SHA256-AES256-GCM-v1";
inline constexpr std::string_view kAIProviderKeyPurpose = "AI_PROVIDER_KEY";

// One transfer as the connector service issued it; every field is text.
struct Transfer {
  std::string ID;
  std::string InstallationID;
  std::string Product;  // "RFQ" or "VARNESTRA"
  std::string BackupDigest;
  std::string ManifestDigest;
  std::string TargetProofPublicKey;       // base64 of a P-256 SubjectPublicKeyInfo
  std::string TargetEncryptionPublicKey;  // the same form, a different text
  std::string ProofNonce;                 // base64 of 32 bytes
};

// The encrypted credential package, members in this order.
struct Package {
  std::string version;
  std::string ephemeralPublicKey;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  std::string tag;
};

struct Credentials {
  std::string installationId;
  std::string product;
  std::string transferId;
  std::string backupDigest;
  std::string tunnelToken;
  std::string installationCredential;
  std::string gatewayCredential;
  std::optional<std::string> lineCredential;  // absent: no LINE sync credential travels
};

struct SecretEnvelope {
  std::string version;
  std::string purpose;
  std::string ephemeralPublicKey;
  std::string salt;
  std::string nonce;
  std::string ciphertext;  // with its 16-byte tag
};

// The public-key texts of the target's keys; nullptr is a missing key.
base::Result<std::string> EncryptionPublicKey(const base::crypto::P256PrivateKey* key);
base::Result<std::string> ProofPublicKey(const base::crypto::P256PrivateKey* key);

// Every check of the record; kErrInvalidPackage on any failure.
base::Error Validate(const Transfer& transfer);
// The nine length-prefixed fields that every signature and encryption of the transfer covers.
std::string ProofMessage(const Transfer& transfer);

// Signatures over proof message + "|" + purpose + "|" + hash: base64 of r||s (88 characters).
base::Result<std::string> SignFetch(const Transfer& transfer,
                                    const base::crypto::P256PrivateKey* proof_key);
// The hash is signed in upper case.
base::Result<std::string> SignImported(const Transfer& transfer, std::string_view package_hash,
                                       const base::crypto::P256PrivateKey* proof_key);

// The package and the response's sha256 text from a package response body.
base::Result<std::pair<Package, std::string>> ParsePackageResponse(std::string_view body);
base::Result<Credentials> Open(const Transfer& transfer, const Package& package,
                               std::string_view expected_hash,
                               const base::crypto::P256PrivateKey* encryption_key);

base::Result<SecretEnvelope> SealSecret(const Transfer& transfer, std::string_view purpose,
                                        std::string_view plaintext);
// The caller wipes the plaintext.
base::Result<std::string> OpenSecret(const Transfer& transfer, std::string_view purpose,
                                     const SecretEnvelope& envelope,
                                     const base::crypto::P256PrivateKey* encryption_key);

// Overwrites bytes with zeros in a way the compiler keeps.
void Clear(std::string& bytes) noexcept;

}  // namespace platform::machinetransfer::crypto
