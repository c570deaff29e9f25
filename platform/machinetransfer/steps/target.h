// The target's first steps of a machine transfer: its own transfer keys, created once beside the
// attachment directory, and the READY proof that binds the quarantined target to one transfer
// of the connector service. From the binding on, the server's write freeze applies.
//
// Safe from several processes at once: both files are published by a link that never replaces.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/p256.h"
#include "base/errors/errors.h"

namespace platform::machinetransfer::steps {

inline const base::Error kInvalidTargetKeyFile = base::Sentinel("invalid target key file");
inline const base::Error kInvalidTargetProofKey = base::Sentinel("invalid target proof key");
inline const base::Error kChallengeMismatch =
    base::Sentinel("transfer challenge does not match restored installation");
inline const base::Error kInvalidProofNonce = base::Sentinel("invalid proof nonce");
inline const base::Error kTargetKeysMismatch = base::Sentinel("target keys do not match transfer");
inline const base::Error kBoundToAnotherTransfer =
    base::Sentinel("target is bound to another transfer");

// The transfer challenge the connector service issued (the "data" of a TRANSFER_JSON file).
struct Challenge {
  std::string ID;
  std::string InstallationID;
  std::string Product;
  std::string State;
  std::string BackupDigest;
  std::string TargetProofPublicKey;
  std::string TargetEncryptionPublicKey;
  std::string ProofNonce;
};

// Base64 of each key's DER SubjectPublicKeyInfo.
struct PublicKeys {
  std::string targetProofPublicKey;
  std::string targetEncryptionPublicKey;
};

// The two private keys; wiped when destroyed.
struct PrivateKeys {
  base::crypto::P256PrivateKey proof{};
  base::crypto::P256PrivateKey encryption{};
  ~PrivateKeys();
};

struct TargetBinding {
  std::string transferId;
  std::string backupDigest;
  std::string manifestDigest;
  std::string targetProofPublicKey;
  std::string targetEncryptionPublicKey;
};

// The public halves of the target's keys, making and storing the keys on the first call.
base::Result<PublicKeys> GenerateKeys(std::string_view attachment_dir);
base::Result<PublicKeys> PublicKeysOf(const PrivateKeys& keys);
base::Result<PrivateKeys> ReadPrivateKeys(const std::string& path);

// Checks the challenge against the verified restore, signs the READY proof with the target's
// proof key and binds the target to the transfer; base64 of r||s.
base::Result<std::string> SignReady(std::string_view attachment_dir, const Challenge& challenge,
                                    std::string_view restore_digest, std::string_view backup_digest,
                                    std::string_view installation_id);

base::Error BindTarget(std::string_view attachment_dir, const TargetBinding& binding);

}  // namespace platform::machinetransfer::steps
