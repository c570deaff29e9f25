// The "velmaris-b2b-envelope/1" format: one business document encrypted to one other
// installation's X25519 key and routed by a header that the sender signs with Ed25519. The
// gateway between the two stores and forwards envelopes without reading them. Other products of
// the maker write and read the same bytes, so the header serialisation below is exact.
//
// Stateless and without input or output; every function is safe for concurrent use. Failures
// carry one of the sentinels below (callers test with base::Is) and never a partial result.
#pragma once

#include <cstddef>
#include <string>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace platform::b2b::envelope {

inline constexpr std::string_view kVersion = "velmaris-b2b-envelope/1";
inline constexpr std::size_t MaxPlaintextBytes = 26'214'400;  // 25 MiB of document

inline const base::Error ErrInvalidEnvelope = base::Sentinel("invalid b2b envelope");
inline const base::Error ErrInvalidSignature = base::Sentinel("invalid b2b envelope signature");
inline const base::Error ErrWrongRecipient =
    base::Sentinel("b2b envelope is addressed to another installation or key");
inline const base::Error ErrDecrypt = base::Sentinel("b2b envelope cannot be decrypted");
inline const base::Error ErrTooLarge = base::Sentinel("b2b document exceeds the size limit");

// Sender or recipient. KeyID is the sender's Ed25519 signing key id, or the recipient's X25519
// encryption key id.
struct Party {
  std::string OrganizationID;
  std::string InstallationID;
  std::string KeyID;
  bool operator==(const Party&) const = default;
};

struct Route {
  std::string DocumentType;  // "rfq" or "varnestra"
  std::string DocumentID;
  Party Sender;
  Party Recipient;
};

struct Header {
  std::string Version;
  std::string DocumentType;
  std::string DocumentID;
  Party Sender;
  Party Recipient;
  std::string EphemeralPublicKey;  // unpadded base64url of 32 bytes
  std::string Nonce;               // unpadded base64url of 24 bytes
  std::string CiphertextSHA256;    // lower-case hex
  bool operator==(const Header&) const = default;
};

struct Envelope {
  std::string Header;      // the exact signed header bytes
  std::string Signature;   // 64 bytes, Ed25519 over Header
  std::string Ciphertext;  // document followed by the 16-byte tag
};

struct Opened {
  struct Header Header;
  std::string Document;
};

// SHA-256 of the raw 32-byte public key, unpadded base64url (43 characters).
std::string KeyID(base::encoding::ByteView public_key);

// The compact header JSON both sides sign and authenticate; see the .cc for the escapes.
std::string CanonicalHeader(const Header& header);

// recipient_public_key: 32 bytes of X25519; signing_key: the 64-byte Ed25519 form (seed, then
// public key).
base::Result<Envelope> Seal(base::encoding::ByteView document, const Route& route,
                            base::encoding::ByteView recipient_public_key,
                            base::encoding::ByteView signing_key);

// Strict parse of the header and the ciphertext hash check; no signature check, no decryption.
base::Result<Header> ParseHeader(const Envelope& envelope);

// The full check and decryption. sender_public_key: 32 bytes of Ed25519;
// recipient_private_key: 32 bytes of X25519.
base::Result<Opened> Open(const Envelope& envelope, base::encoding::ByteView sender_public_key,
                          const Party& recipient, base::encoding::ByteView recipient_private_key);
// The same, decrypting in the envelope's own ciphertext buffer, which becomes the document:
// one copy of a large document in memory instead of two. The envelope is left moved from.
base::Result<Opened> Open(Envelope&& envelope, base::encoding::ByteView sender_public_key,
                          const Party& recipient, base::encoding::ByteView recipient_private_key);

}  // namespace platform::b2b::envelope
