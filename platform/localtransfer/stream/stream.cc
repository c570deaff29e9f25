/*
 * Moves one payload over a Connection, sealed by a secure channel, and returns a receipt to the
 * sender. Both ends first run the handshake; then Send writes a begin record, numbered chunks and
 * an end record, while Receive checks each of them, calls commit and answers with an ack carrying
 * the receipt. Each message travels as a frame, a four-byte big-endian length and a body. Send and
 * Receive take ownership of connection and channel, and a TransferScope ties both to the deadline
 * and closes them on return.
 */
#include "platform/localtransfer/stream/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/crypto/sha2.h"

namespace platform::localtransfer::stream {
namespace {

// Record types, held in the first byte. Begin carries payload length and digest, a chunk its index
// and data, end the chunk count and digest, and ack the digest and receipt.
constexpr std::uint8_t kBegin = 0x01;
constexpr std::uint8_t kChunk = 0x02;
constexpr std::uint8_t kEnd = 0x03;
constexpr std::uint8_t kAck = 0x04;
// 21 bytes, with the number at offset 17. In begin and end the digest therefore starts at 21, but
// in an ack, which has no number, at 17.
constexpr size_t kHead = 1 + 16 + 4;          // type, transfer id, number
constexpr size_t kMarkerRecord = kHead + 32;  // begin and end: 53 bytes
constexpr size_t kAckHead = 1 + 16 + 32;      // the receipt follows
constexpr size_t kMaxRecord = securechannel::kMaxPayload;

// Big-endian: 258 is written as 00 00 01 02.
void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Does no bounds check; callers first make sure the record holds at least kHead bytes. The cast to
// uint8_t keeps bytes from 0x80 up from being sign-extended.
std::uint32_t GetU32(std::string_view in, size_t at) {
  std::uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  return v;
}

std::string Record(std::uint8_t type, const TransferID& id) {
  std::string r;
  r += static_cast<char>(type);
  r.append(reinterpret_cast<const char*>(id.data()), id.size());
  return r;
}

void Append(std::string& out, const Digest& d) {
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

// 17 is the type byte plus the 16-byte id; the size test comes first so that memcmp stays inside
// the record.
bool SameID(std::string_view record, const TransferID& id) {
  return record.size() >= 17 && std::memcmp(record.data() + 1, id.data(), id.size()) == 0;
}

bool SameDigest(std::string_view record, size_t at, const Digest& d) {
  return record.size() >= at + 32 && std::memcmp(record.data() + at, d.data(), d.size()) == 0;
}

bool AllZero(const TransferID& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Loops because a stream may deliver a frame in pieces. End of stream before the span is full is
// an error, even after some bytes have arrived. An empty base::Error means success.
base::Error ReadExactly(Connection& r, std::span<std::uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    base::Result<size_t> n = r.Read(into.subspan(done));
    if (!n) return n.error();
    if (*n == 0) return ErrEndOfStream;
    done += *n;
  }
  return {};
}

// The sealed form, not the plain record, is what has to fit within kMaxFrameBody.
base::Error send(const base::Context& ctx, Connection& w, securechannel::Channel& channel,
                 base::encoding::ByteView record) {
  base::Result<std::string> sealed = channel.Seal(ctx, record);
  if (!sealed) return sealed.error();
  return writeFrame(w, *sealed);
}

base::Result<std::string> receive(const base::Context& ctx, Connection& r,
                                  securechannel::Channel& channel) {
  base::Result<std::string> frame = readFrame(r);
  if (!frame) return frame;
  return channel.Open(ctx, *frame);
}

// Four messages in strict alternation: the initiator sends m1, reads m2, sends confirm and reads
// ack, and the responder mirrors this. Each Receive on the channel consumes one message and yields
// the next to send. Both ends must be given opposite roles, or they would wait for or send the
// same message at once.
base::Error handshake(const base::Context& ctx, Connection& conn, securechannel::Channel& channel,
                      bool initiator) {
  if (initiator) {
    base::Result<std::string> m1 = channel.Start(ctx);
    if (!m1) return m1.error();
    if (base::Error err = writeFrame(conn, *m1)) return err;
    base::Result<std::string> m2 = readFrame(conn);
    if (!m2) return m2.error();
    base::Result<std::string> confirm = channel.Receive(ctx, *m2);
    if (!confirm) return confirm.error();
    if (base::Error err = writeFrame(conn, *confirm)) return err;
    base::Result<std::string> ack = readFrame(conn);
    if (!ack) return ack.error();
    base::Result<std::string> last = channel.Receive(ctx, *ack);
    if (!last) return last.error();
    // The ack has to finish the exchange; any further output would be a fifth message that the
    // responder doesn't read.
    return last->empty() ? base::Error() : ErrRejected;
  }
  base::Result<std::string> m1 = readFrame(conn);
  if (!m1) return m1.error();
  base::Result<std::string> m2 = channel.Receive(ctx, *m1);
  if (!m2) return m2.error();
  if (base::Error err = writeFrame(conn, *m2)) return err;
  base::Result<std::string> confirm = readFrame(conn);
  if (!confirm) return confirm.error();
  base::Result<std::string> ack = channel.Receive(ctx, *confirm);
  if (!ack) return ack.error();
  return writeFrame(conn, *ack);
}

// A peer that stops answering must not hold the handshake past its limit: closing the
// connection fails the blocked read or write.
base::Error boundedHandshake(const base::Context& ctx, Connection& conn,
                             securechannel::Channel& channel, bool initiator) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kHandshakeLimit);
  base::Error err;
  {
    // The inner block drops this registration before cancel() ends the context. Otherwise a
    // successful handshake would close the connection that the transfer still needs.
    base::Context::Registration closer = bounded.AfterDone([&conn] { conn.Close(); });
    err = handshake(bounded, conn, channel, initiator);
  }
  cancel();
  return err;
}

// The transfer's frame: a context of at most 120 seconds that closes the connection when it
// ends, and both connection and channel closed on every return.
struct TransferScope {
  TransferScope(const base::Context& parent, std::unique_ptr<Connection> c,
                std::unique_ptr<securechannel::Channel> ch)
      : conn(std::move(c)), channel(std::move(ch)) {
    auto [derived, cancel_fn] = base::WithTimeout(parent, kTransferLimit);
    ctx = derived;
    cancel = cancel_fn;
    // Captures a raw pointer, so the registration must be gone before conn is destroyed.
    closer = ctx.AfterDone([c = conn.get()] { c->Close(); });
  }
  ~TransferScope() {
    // Dropped first, so that cancel() doesn't trigger the callback and it can't outlive the
    // connection it points to.
    closer = base::Context::Registration();
    cancel();
    conn->Close();
    channel->Close();
  }
  std::unique_ptr<Connection> conn;
  std::unique_ptr<securechannel::Channel> channel;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Context::Registration closer;
};

}  // namespace

// Length and body go out in a single Write: a 300-byte body becomes 00 00 01 2c and then the body,
// 304 bytes in all. Empty and oversized bodies are refused before anything is written, matching
// the limits in readFrame.
base::Error writeFrame(Connection& w, base::encoding::ByteView body) {
  if (body.empty() || body.size() > kMaxFrameBody) return ErrRejected;
  std::string frame;
  frame.reserve(4 + body.size());
  PutU32(frame, static_cast<std::uint32_t>(body.size()));
  frame.append(body.chars());
  base::Result<size_t> n = w.Write(frame);
  if (!n) return n.error();
  return *n == frame.size() ? base::Error() : ErrShortWrite;
}

base::Result<std::string> readFrame(Connection& r) {
  std::array<std::uint8_t, 4> length{};
  if (base::Error err = ReadExactly(r, length)) return base::Fail(err);
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | length[3];
  // Checked before the body is allocated, so the length a peer announces can't demand more than
  // kMaxFrameBody.
  if (n == 0 || n > kMaxFrameBody) return base::Fail(ErrRejected);
  std::string body(n, '\0');
  if (base::Error err = ReadExactly(
          r, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), body.size()))) {
    return base::Fail(err);
  }
  return body;
}

base::Result<Delivered> Send(const base::Context& ctx, std::unique_ptr<Connection> connection,
                             std::unique_ptr<securechannel::Channel> channel,
                             const ReceiptCheck& receipt_check, const Transfer& transfer) {
  // No TransferScope exists yet, so whichever of the two was passed in is closed by hand.
  if (!connection || !channel) {
    if (connection) connection->Close();
    if (channel) channel->Close();
    return base::Fail(ErrRejected);
  }
  TransferScope scope(ctx, std::move(connection), std::move(channel));
  Connection& conn = *scope.conn;
  securechannel::Channel& ch = *scope.channel;
  const base::Context& tctx = scope.ctx;
  // Refused before any byte is sent. An empty payload is allowed: it gives a begin record, no
  // chunks and an end record with count 0.
  if (AllZero(transfer.ID) || transfer.Payload.size() > kMaxTransferPayload || tctx.Done() ||
      !receipt_check) {
    return base::Fail(ErrRejected);
  }
  if (base::Error err = boundedHandshake(tctx, conn, ch, true)) {
    // Joined so that the caller can recognise ErrHandshake and still see the cause. No record has
    // been sent at this point, so the receiver can't have committed anything.
    return base::Fail(base::Join({ErrHandshake, err}));
  }
  const Digest digest = base::crypto::Sha256(transfer.Payload);
  std::string begin = Record(kBegin, transfer.ID);
  PutU32(begin, static_cast<std::uint32_t>(transfer.Payload.size()));
  Append(begin, digest);
  if (base::Error err = send(tctx, conn, ch, begin)) return base::Fail(err);

  std::string chunk;
  chunk.reserve(kMaxRecord);
  std::uint32_t count = 0;
  // append stops at the end of the payload, so the last chunk may be short. A payload of 2 *
  // kChunkBytes + 1 bytes gives chunks 0, 1 and 2, the last with one byte, and count ends at 3.
  for (size_t at = 0; at < transfer.Payload.size(); at += kChunkBytes, ++count) {
    chunk = Record(kChunk, transfer.ID);
    PutU32(chunk, count);
    chunk.append(transfer.Payload, at, kChunkBytes);
    if (base::Error err = send(tctx, conn, ch, chunk)) return base::Fail(err);
  }
  std::string end = Record(kEnd, transfer.ID);
  PutU32(end, count);
  Append(end, digest);
  if (base::Error err = send(tctx, conn, ch, end)) return base::Fail(err);

  // Once the end record is out, an error no longer shows that nothing was stored: the receiver may
  // have committed before the ack was lost or refused.
  base::Result<std::string> ack = receive(tctx, conn, ch);
  if (!ack) return base::Fail(ack.error());
  // At least 50 bytes, the 49-byte head and one byte of receipt. The id and digest must repeat
  // this transfer's own, which ties the receipt to what was sent.
  if (ack->size() < kAckHead + 1 || ack->size() > kMaxRecord ||
      static_cast<std::uint8_t>((*ack)[0]) != kAck || !SameID(*ack, transfer.ID) ||
      !SameDigest(*ack, 17, digest)) {
    return base::Fail(ErrRejected);
  }
  Delivered delivered{transfer.ID, digest, ack->substr(kAckHead)};
  if (base::Error err = receipt_check(tctx, delivered)) return base::Fail(err);
  // A receipt check that ran past the deadline is not reported as a delivery.
  if (base::Error err = tctx.Err()) return base::Fail(err);
  return delivered;
}

base::Result<Delivered> Receive(const base::Context& ctx, std::unique_ptr<Connection> connection,
                                std::unique_ptr<securechannel::Channel> channel,
                                const Commit& commit) {
  if (!connection || !channel) {
    if (connection) connection->Close();
    if (channel) channel->Close();
    return base::Fail(ErrRejected);
  }
  TransferScope scope(ctx, std::move(connection), std::move(channel));
  Connection& conn = *scope.conn;
  securechannel::Channel& ch = *scope.channel;
  const base::Context& tctx = scope.ctx;
  if (!commit || tctx.Done()) return base::Fail(ErrRejected);
  // Only the sender marks a failed handshake as one to retry.
  if (base::Error err = boundedHandshake(tctx, conn, ch, false)) return base::Fail(err);

  base::Result<std::string> begin = receive(tctx, conn, ch);
  if (!begin) return base::Fail(begin.error());
  if (begin->size() != kMarkerRecord || static_cast<std::uint8_t>((*begin)[0]) != kBegin) {
    return base::Fail(ErrRejected);
  }
  Received received;
  std::memcpy(received.Transfer.ID.data(), begin->data() + 1, 16);
  const std::uint32_t length = GetU32(*begin, 17);
  std::memcpy(received.SHA256.data(), begin->data() + kHead, 32);
  // Has to come before the reserve below, which allocates whatever length the sender announced.
  if (AllZero(received.Transfer.ID) || length > kMaxTransferPayload) {
    return base::Fail(ErrRejected);
  }
  const TransferID& id = received.Transfer.ID;
  std::string& payload = received.Transfer.Payload;
  payload.reserve(length);
  // One counter serves both record types: after chunks 0, 1 and 2 the end record must carry 3. A
  // missing, repeated or reordered chunk fails this comparison.
  for (std::uint32_t count = 0;; ++count) {
    base::Result<std::string> r = receive(tctx, conn, ch);
    if (!r) return base::Fail(r.error());
    if (r->size() < kHead || !SameID(*r, id) || GetU32(*r, 17) != count) {
      return base::Fail(ErrRejected);
    }
    const auto type = static_cast<std::uint8_t>((*r)[0]);
    if (type == kChunk) {
      const size_t bytes = r->size() - kHead;
      // payload.size() never exceeds length, so the subtraction can't wrap. With length 10 and 8
      // bytes held, a chunk of 3 is refused because 2 remain. Empty chunks are refused as they
      // would make no progress.
      if (bytes == 0 || bytes > length - payload.size()) return base::Fail(ErrRejected);
      payload.append(*r, kHead, bytes);
      continue;
    }
    // The end record is accepted when the announced length has arrived in full, its digest repeats
    // the one in begin, and the hash of the collected bytes equals it.
    if (type != kEnd || r->size() != kMarkerRecord || payload.size() != length ||
        !SameDigest(*r, kHead, received.SHA256) ||
        base::crypto::Sha256(payload) != received.SHA256) {
      return base::Fail(ErrRejected);
    }
    break;
  }
  // Runs after the whole payload has been verified, and before the ack, so the sender doesn't get
  // a receipt for something that failed to commit.
  base::Result<std::string> receipt = commit(tctx, received);
  if (!receipt) return base::Fail(receipt.error());
  // The sender refuses an ack without a receipt, so an empty one fails here. Commit has already
  // run by now; this and the errors below don't undo it.
  if (receipt->empty() || receipt->size() > kMaxReceiptBytes) return base::Fail(ErrRejected);
  if (base::Error err = tctx.Err()) return base::Fail(err);
  std::string ack = Record(kAck, id);
  Append(ack, received.SHA256);
  ack += *receipt;
  // Success means the ack was written, not that the sender accepted it.
  if (base::Error err = send(tctx, conn, ch, ack)) return base::Fail(err);
  return Delivered{id, received.SHA256, std::move(*receipt)};
}

}  // namespace platform::localtransfer::stream
