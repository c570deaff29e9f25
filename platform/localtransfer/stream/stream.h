// The framed stream of a direct transfer: one payload of at most 16 MiB from a sending
// installation to a receiving one over a connection the caller has opened and admitted. Frames
// are a 4-byte big-endian length and a body of 1 to 16,512 bytes; the body is a handshake message
// of the secure channel or a record it sealed. After the four handshake frames the sender sends
// a begin record, the payload in chunks, an end record with the digest, and the receiver
// answers with an acknowledgement carrying its receipt. The sender is always the Noise
// initiator.
//
// Send and Receive run one transfer on the caller's thread within 120 seconds (the handshake
// within 30) and take ownership of the connection and the channel: both are closed on every
// return. Failures of their own are ErrRejected; errors of the channel, the connection, the
// caller's receipt check and commit, and the transfer context pass through unchanged, and on the
// sending side a failed handshake is also marked ErrHandshake.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "platform/localtransfer/securechannel/securechannel.h"

namespace platform::localtransfer::stream {

inline const base::Error ErrRejected = base::Sentinel("direct stream rejected");
inline const base::Error ErrHandshake = base::Sentinel("direct stream handshake failed");
inline const base::Error ErrEndOfStream = base::Sentinel("direct stream: unexpected end of stream");
inline const base::Error ErrShortWrite = base::Sentinel("direct stream: short write");

inline constexpr size_t kMaxFrameBody = 16512;
inline constexpr size_t kMaxTransferPayload = 16 << 20;
inline constexpr size_t kChunkBytes = 16363;
inline constexpr size_t kMaxReceiptBytes = 16335;
inline constexpr std::chrono::seconds kTransferLimit{120};
inline constexpr std::chrono::seconds kHandshakeLimit{30};

using TransferID = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// A byte stream. Close may be called from another thread while a Read or Write blocks, and must
// make it fail; any number of calls.
class Connection {
 public:
  virtual ~Connection() = default;
  // At least one byte, or 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<std::uint8_t> into) = 0;
  // The number of bytes written; fewer than given only with an error.
  virtual base::Result<size_t> Write(base::encoding::ByteView bytes) = 0;
  virtual void Close() = 0;
};

struct Transfer {
  TransferID ID{};
  std::string Payload;
};

// What the receiver hands to its commit operation.
struct Received {
  stream::Transfer Transfer;
  Digest SHA256{};
};

struct Delivered {
  TransferID ID{};
  Digest SHA256{};
  std::string Receipt;
};

using ReceiptCheck = std::function<base::Error(const base::Context&, const Delivered&)>;
using Commit = std::function<base::Result<std::string>(const base::Context&, const Received&)>;

base::Result<Delivered> Send(const base::Context& ctx, std::unique_ptr<Connection> connection,
                             std::unique_ptr<securechannel::Channel> channel,
                             const ReceiptCheck& receipt_check, const Transfer& transfer);

base::Result<Delivered> Receive(const base::Context& ctx, std::unique_ptr<Connection> connection,
                                std::unique_ptr<securechannel::Channel> channel,
                                const Commit& commit);

// One frame: the 4-byte length and the body in one write.
base::Error writeFrame(Connection& w, base::encoding::ByteView body);
base::Result<std::string> readFrame(Connection& r);

}  // namespace platform::localtransfer::stream
