// What the files of the gateway client share and nothing else needs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/param.h"
#include "platform/b2b/gateway/b2bgateway.h"

namespace platform::b2b::gateway {

// A stored row that breaks the table's rules.
inline const base::Error errStateInvalid = base::Sentinel("b2b gateway state is invalid");

// This installation's key pair and enrolment, loaded from the state row and unsealed.
struct keys {
  std::string encryption_private;  // 32 bytes of X25519
  std::string encryption_public;
  std::string signing_seed;  // 32 bytes of Ed25519 seed
  std::string signing_public;
  std::string stage;
  std::string nonce;
  std::string installation_id;
  bool legacy_clear = false;  // a value was stored in the clear by an earlier version
  ~keys();
  keys() = default;
  keys(keys&&) = default;
  keys& operator=(keys&&) = default;
  // The 64-byte Ed25519 form the envelope signs with: seed, then public key.
  std::string signing64() const { return signing_seed + signing_public; }
};

struct peer {
  Recipient recipient;
  std::string encryptionKey;  // 32 bytes
  std::string signingKey;     // 32 bytes
};

struct directoryEntry {
  Recipient recipient;
  std::string encryptionPublicKey;
  std::string signingPublicKey;
  std::string enabledAt;
};

base::Result<directoryEntry> decodeDirectoryEntry(const base::json::Value& v);

inline base::pg::Param BytesParam(std::string_view bytes) {
  return base::pg::Param::Bytea(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// "rfq" travels from an RFQ installation to a VARNESTRA one; every other type the other way.
inline std::string_view recipientProduct(std::string_view document_type) {
  return document_type == "rfq" ? "VARNESTRA" : "RFQ";
}
inline std::string_view senderProduct(std::string_view document_type) {
  return document_type == "rfq" ? "RFQ" : "VARNESTRA";
}

}  // namespace platform::b2b::gateway
