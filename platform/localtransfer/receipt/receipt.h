// Transfer receipts: the signed answer of an installation that has received and stored a
// document from a sibling installation. A receipt is itself a product-exchange envelope, signed
// by the receiver, addressed back to the original sender, with the payload type
// "TRANSFER_RECEIPT" and a payload that binds exactly what was received. This package also holds
// the strict decoder of an encoded envelope document, which every reader of signed documents
// uses.
//
// Every failure is verification::ErrRejected. The functions keep no state and are safe for
// concurrent use; authority calls run on the caller's thread under the caller's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/verification/verification.h"

namespace platform::localtransfer::receipt {

using verification::ErrRejected;

inline constexpr std::string_view kFormat = "tarnvik-transfer-receipt/v1";
inline constexpr std::string_view kKind = "TRANSFER_RECEIPT";
// The largest encoded receipt: what the acknowledgement record of a direct stream can carry.
inline constexpr size_t kMaxReceiptBytes = 16335;

// What a receipt must match, from the sender's own records of the original transfer.
struct Expected {
  std::string OriginalHeaderBytes;  // exactly as signed, 1 to 8192 bytes
  std::string OriginalDocument;     // the whole encoded original document
  base::uuid::Uuid TransportTransferID;
};

// What the receiver recorded when it stored the document.
struct Saved {
  base::uuid::Uuid ReceiptID;
  base::Time ReceivedAt;
};

// The receipt payload.
struct Payload {
  std::string Format;
  std::string Kind;
  base::uuid::Uuid ReceiptID;
  std::string OriginalMessageID;
  std::string OriginalTransferID;
  std::string OriginalHeaderSHA256;
  std::string DocumentSHA256;
  base::uuid::Uuid TransportTransferID;
  base::Time ReceivedAt;
  friend bool operator==(const Payload&, const Payload&) = default;
};

// The envelope of an encoded document {"header": the header object as signed, "payload":
// base64, "signature": base64}, with exactly these members.
base::Result<verification::Envelope> DecodeDocument(std::string_view document);

// The encoded form of an envelope whose header bytes are embedded as they are.
std::string EncodeDocument(const verification::Envelope& envelope);

// The encoded receipt for a stored document, signed with the 64-byte Ed25519 private key (seed,
// then public key) of the original recipient's registered key.
base::Result<std::string> Sign(const base::Context& ctx,
                               const std::shared_ptr<const authority::Client>& client,
                               base::encoding::ByteView private_key, base::Time now,
                               const Expected& expected, const Saved& saved);

// The payload of a receipt that the original recipient signed for exactly what was sent, while
// the authority still confirms the original transfer.
base::Result<Payload> Verify(const base::Context& ctx,
                             const std::shared_ptr<const authority::Client>& client,
                             std::string_view encoded, base::Time now, const Expected& expected);

}  // namespace platform::localtransfer::receipt
