/*
 * Runs Send and Receive against each other over a local socket pair, and tests the frame functions
 * on their own. Harness builds two matching channel setups and two counted connections; Run moves
 * the connections out, runs Receive on a second thread and Send on the test's own, and returns
 * both results, so one Harness serves one Run. Tests change its public members first to make one
 * side fail. ReceiveFrom puts hand-written records, built by Rec, in place of Send's. The default
 * receipt is derived from the payload's digest, so a matching receipt shows that the bytes arrived
 * intact.
 */
#include "platform/localtransfer/stream/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "platform/localtransfer/stream/fd_connection.h"

namespace platform::localtransfer::stream {
namespace {

// Every channel made here reads this fixed time, so the pins, which expire one hour after it, stay
// valid however long a run takes.
constexpr base::Time kNow = base::Time::FromUnixSeconds(1'800'000'000);

// Counts the frames a side writes (each writeFrame is one Write).
class CountingConnection final : public Connection {
 public:
  // The counter belongs to the Harness: Send and Receive take the connection and destroy it, and
  // the count must still be readable afterwards.
  explicit CountingConnection(std::unique_ptr<Connection> inner, std::atomic<int>* writes)
      : inner_(std::move(inner)), writes_(writes) {}
  base::Result<size_t> Read(std::span<std::uint8_t> into) override { return inner_->Read(into); }
  base::Result<size_t> Write(base::encoding::ByteView bytes) override {
    // Counted before the write is tried, so a write that fails is counted too.
    ++*writes_;
    return inner_->Write(bytes);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Connection> inner_;
  std::atomic<int>* writes_;
};

// One sender and one receiver joined by a socket pair, with channels of matching setups.
class Harness {
 public:
  Harness() {
    const auto i = base::crypto::X25519Generate();
    const auto r = base::crypto::X25519Generate();
    setup.InitiatorPin = {"company-1",
                          "varnestra",
                          "device-v",
                          "key-v",
                          1,
                          i.public_key,
                          kNow + std::chrono::hours(1),
                          false};
    setup.ResponderPin = {
        "company-1", "tuvo", "device-t", "key-t", 1, r.public_key, kNow + std::chrono::hours(1),
        false};
    setup.Session.fill(7);
    setup.InitiatorRoute = "route-i";
    setup.ResponderRoute = "route-r";
    // Each side has its own copy, so a test can alter one and make the two disagree. A change to
    // setup after this point no longer reaches the responder.
    responder_setup = setup;
    initiator_key_ = i.private_key;
    responder_key_ = r.private_key;
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sender_conn = std::make_unique<CountingConnection>(std::make_unique<FdConnection>(fds[0]),
                                                       &sender_writes);
    receiver_conn = std::make_unique<CountingConnection>(std::make_unique<FdConnection>(fds[1]),
                                                         &receiver_writes);
    transfer.ID.fill(0xab);
    commit = [](const base::Context&, const Received& r) -> base::Result<std::string> {
      return ReceiptOf(r);
    };
    check = [this](const base::Context&, const Delivered& d) {
      checked_receipt = d.Receipt;
      return base::Error();
    };
  }

  std::unique_ptr<securechannel::Channel> MakeChannel(bool initiator) {
    securechannel::ChannelSetup s = initiator ? setup : responder_setup;
    s.IsInitiator = initiator;
    s.StaticPrivateKey = initiator ? initiator_key_ : responder_key_;
    // sender_revalidation is looked up at each call, so a test may replace it until the run
    // begins. The responder is allowed every time, which keeps a withdrawal on the sending side.
    s.Revalidation = [this, initiator](const base::Context&) {
      return initiator ? sender_revalidation() : base::Error();
    };
    auto c = securechannel::New(ctx, s, [] { return kNow; });
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // The receipt the commit gives: "receipt:" and the payload's digest.
  static std::string ReceiptOf(const Received& r) {
    return "receipt:" + base::crypto::Sha256Hex(r.Transfer.Payload);
  }

  struct Outcome {
    base::Result<Delivered> sent;
    base::Result<Delivered> received;
  };
  // Both channels are made before the second thread starts, so the setups are not read from two
  // threads here. The commit runs on the receiver's thread, the receipt check inside Send.
  Outcome Run() {
    auto receiver_channel = MakeChannel(false);
    auto sender_channel = MakeChannel(true);
    auto receiver = std::async(std::launch::async, [&] {
      return Receive(ctx, std::move(receiver_conn), std::move(receiver_channel), commit);
    });
    base::Result<Delivered> sent =
        Send(ctx, std::move(sender_conn), std::move(sender_channel), check, transfer);
    // Send has closed its connection by now, so a receiver still reading meets the end of the
    // stream and get() returns. Waiting for it also makes what the commit wrote on the other
    // thread visible to the test.
    return {std::move(sent), receiver.get()};
  }

  base::Context ctx = base::Context::Background();
  securechannel::ChannelSetup setup, responder_setup;
  std::unique_ptr<Connection> sender_conn, receiver_conn;
  std::atomic<int> sender_writes{0}, receiver_writes{0};
  std::function<base::Error()> sender_revalidation = [] { return base::Error(); };
  Transfer transfer;
  Commit commit;
  ReceiptCheck check;
  std::string checked_receipt;

 private:
  securechannel::Key32 initiator_key_{}, responder_key_{};
};

TEST(Stream, PayloadsArriveWholeInChunksOf16363Bytes) {
  struct Case {
    size_t size;
    int chunks;
  };
  // The sizes sit on the chunk boundaries. An empty payload has no chunk at all, and 16 MiB is
  // 16,777,216 bytes: 1,025 full chunks carry 16,772,075 and a last one the remaining 5,141.
  const Case kCases[] = {
      {0, 0}, {1, 1}, {kChunkBytes, 1}, {kChunkBytes + 1, 2}, {kMaxTransferPayload, 1026}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    Harness h;
    h.transfer.Payload.resize(c.size);
    // n * 7 alone would repeat every 256 bytes; the n / 251 term shifts the pattern, so bytes lost
    // or put in the wrong place are more likely to change the digest.
    for (size_t n = 0; n < c.size; ++n) h.transfer.Payload[n] = static_cast<char>(n * 7 + n / 251);
    auto [sent, received] = h.Run();
    ASSERT_TRUE(sent) << sent.error().Message();
    ASSERT_TRUE(received) << received.error().Message();
    const std::string want = "receipt:" + base::crypto::Sha256Hex(h.transfer.Payload);
    EXPECT_EQ(sent->Receipt, want);
    EXPECT_EQ(received->Receipt, want);
    EXPECT_EQ(h.checked_receipt, want);
    EXPECT_EQ(sent->SHA256, base::crypto::Sha256(h.transfer.Payload));
    EXPECT_EQ(sent->ID, h.transfer.ID);
    // The sender writes message 1 and the confirmation, then begin, the chunks and end; the
    // receiver message 2, the answer and the acknowledgement.
    EXPECT_EQ(h.sender_writes, 2 + 1 + c.chunks + 1);
    // Three for each size: chunks are not acknowledged one by one, only the whole transfer is.
    EXPECT_EQ(h.receiver_writes, 3);
  }
}

TEST(Stream, ThePayloadReachesTheCommit) {
  Harness h;
  h.transfer.Payload = "field reports";
  std::string committed;
  // Runs on the receiver's thread; committed is read only after Run has waited for that thread.
  h.commit = [&](const base::Context&, const Received& r) -> base::Result<std::string> {
    committed = r.Transfer.Payload;
    EXPECT_EQ(r.SHA256, base::crypto::Sha256(r.Transfer.Payload));
    return std::string("ok");
  };
  auto [sent, received] = h.Run();
  ASSERT_TRUE(sent && received);
  EXPECT_EQ(committed, "field reports");
}

TEST(Stream, RefusedBeforeTheHandshake) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> change;
  };
  const Case kCases[] = {
      {"payload one byte over 16 MiB",
       [](Harness& h) { h.transfer.Payload.assign(kMaxTransferPayload + 1, 'p'); }},
      {"zero transfer id", [](Harness& h) { h.transfer.ID.fill(0); }},
      {"no receipt check", [](Harness& h) { h.check = nullptr; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.change(h);
    base::Result<Delivered> sent =
        Send(h.ctx, std::move(h.sender_conn), h.MakeChannel(true), h.check, h.transfer);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(base::Is(sent.error(), ErrRejected));
    EXPECT_FALSE(base::Is(sent.error(), ErrHandshake));
    // No write at all shows that the arguments are refused before message 1 goes out, which is
    // also why the error does not carry ErrHandshake.
    EXPECT_EQ(h.sender_writes, 0);
  }
  Harness h;
  // The nullptr becomes an empty Commit. Receive refuses it at once; otherwise it would wait here
  // for a sender that does not exist.
  EXPECT_TRUE(
      base::Is(Receive(h.ctx, std::move(h.receiver_conn), h.MakeChannel(false), nullptr).error(),
               ErrRejected));
  EXPECT_TRUE(base::Is(Send(h.ctx, nullptr, h.MakeChannel(true), h.check, h.transfer).error(),
                       ErrRejected));
}

TEST(Stream, AHandshakeFailureIsMarkedOnlyOnTheSender) {
  Harness h;
  // Only the responder's copy changes: it now expects route-j while the initiator still uses
  // route-i, so the handshake cannot agree.
  h.responder_setup.InitiatorRoute = "route-j";
  auto [sent, received] = h.Run();
  ASSERT_FALSE(sent);
  ASSERT_FALSE(received);
  EXPECT_TRUE(base::Is(sent.error(), ErrHandshake));
  EXPECT_FALSE(base::Is(received.error(), ErrHandshake));
  // This is the channel's own sentinel, a different one from the stream's ErrRejected, and it
  // comes through unchanged.
  EXPECT_TRUE(base::Is(received.error(), securechannel::ErrRejected));
}

TEST(Stream, ALostAuthorizationPassesThrough) {
  Harness h;
  // Three full chunks make five records with begin and end, which leaves records to seal after the
  // permission is gone.
  h.transfer.Payload.assign(3 * kChunkBytes, 'p');
  int calls = 0;
  // Allowed through the handshake and the first records, then withdrawn.
  h.sender_revalidation = [&calls] {
    return ++calls > 6 ? base::Error("session no longer authorized") : base::Error();
  };
  auto [sent, received] = h.Run();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), securechannel::ErrAuthorization));
  // The seventh call must fall after the handshake. If the channel came to ask more often during
  // it, the error would be marked ErrHandshake and the limit of six would have to grow.
  EXPECT_FALSE(base::Is(sent.error(), ErrHandshake));
  EXPECT_FALSE(received);
}

TEST(Stream, CommitAndReceiptCheckErrorsPassThrough) {
  const base::Error store_full = base::Sentinel("document store full");
  {
    Harness h;
    h.commit = [&](const base::Context&, const Received&) -> base::Result<std::string> {
      return base::Fail(store_full);
    };
    auto [sent, received] = h.Run();
    ASSERT_FALSE(received);
    EXPECT_TRUE(base::Is(received.error(), store_full));
    EXPECT_FALSE(sent);
  }
  // The two sizes just outside the allowed range of 1 to 16,335 bytes; the block below takes the
  // largest allowed one.
  for (size_t size : {size_t{0}, kMaxReceiptBytes + 1}) {
    SCOPED_TRACE(size);
    Harness h;
    h.commit = [size](const base::Context&, const Received&) -> base::Result<std::string> {
      return std::string(size, 'r');
    };
    auto [sent, received] = h.Run();
    ASSERT_FALSE(received);
    EXPECT_TRUE(base::Is(received.error(), ErrRejected));
    // No acknowledgement left the receiver: only its two handshake frames.
    EXPECT_EQ(h.receiver_writes, 2);
    EXPECT_FALSE(sent);
  }
  {
    Harness h;
    h.commit = [](const base::Context&, const Received&) -> base::Result<std::string> {
      return std::string(kMaxReceiptBytes, 'r');
    };
    const base::Error unknown = base::Sentinel("receipt not recognised");
    h.check = [&](const base::Context&, const Delivered& d) {
      EXPECT_EQ(d.Receipt.size(), kMaxReceiptBytes);
      return unknown;
    };
    auto [sent, received] = h.Run();
    // The two sides may end differently: the receiver has committed and acknowledged before the
    // sender's check sees the receipt, so a refusal there does not undo the receiver's success.
    ASSERT_TRUE(received);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(base::Is(sent.error(), unknown));
  }
}

TEST(Stream, CancellingTheCallerEndsABlockedHandshake) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(h.ctx);
  // The receiver never answers: its end stays open and silent.
  auto sender = std::async(std::launch::async, [&, c = ctx] {
    return Send(c, std::move(h.sender_conn), h.MakeChannel(true), h.check, h.transfer);
  });
  // A timeout means that Send has not returned by itself. The cancel below has to end it; without
  // that it would wait for message 2 until the 30-second handshake limit.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  base::Result<Delivered> sent = sender.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), ErrHandshake));
}

TEST(Frames, LengthBounds) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdConnection a(fds[0]), b(fds[1]);
  EXPECT_TRUE(base::Is(writeFrame(a, ""), ErrRejected));
  EXPECT_TRUE(base::Is(writeFrame(a, std::string(kMaxFrameBody + 1, 'x')), ErrRejected));
  // Nobody reads until this returns, so the socket's buffer has to hold the whole frame of 16,516
  // bytes, length included.
  ASSERT_FALSE(writeFrame(a, std::string(kMaxFrameBody, 'x')));
  EXPECT_EQ(readFrame(b).value_or("").size(), kMaxFrameBody);
  // Lengths 0 and 0x4081, which is 16,513, one above the limit. No body follows, so readFrame must
  // refuse on the length alone; waiting for a body would block, since the writing end is still
  // open.
  for (std::string_view length :
       {std::string_view("\0\0\0\0", 4), std::string_view("\0\0\x40\x81", 4)}) {
    ASSERT_TRUE(a.Write(length));
    auto frame = readFrame(b);
    ASSERT_FALSE(frame);
    EXPECT_TRUE(base::Is(frame.error(), ErrRejected));
  }
  // Announces five bytes and delivers three before the close. The literal is split because a, b
  // and c are hex digits and would otherwise be read as part of the \x05 escape.
  ASSERT_TRUE(
      a.Write(std::string_view("\0\0\0\x05"
                               "abc",
                               7)));
  a.Close();
  auto cut = readFrame(b);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), ErrEndOfStream));
}

// A sender of our own making, which writes whatever records a case asks for after an honest
// handshake.
base::Result<Delivered> ReceiveFrom(const std::vector<std::string>& records) {
  Harness h;
  auto sender_channel = h.MakeChannel(true);
  auto receiver = std::async(std::launch::async, [&] {
    return Receive(h.ctx, std::move(h.receiver_conn), h.MakeChannel(false), h.commit);
  });
  Connection& conn = *h.sender_conn;
  securechannel::Channel& ch = *sender_channel;
  // The four handshake frames by hand: Start gives message 1, the first Receive turns the
  // responder's message 2 into the confirmation, and the second takes its answer. Seal is used
  // only after that.
  auto m1 = ch.Start(h.ctx);
  EXPECT_FALSE(writeFrame(conn, *m1));
  auto confirm = ch.Receive(h.ctx, *readFrame(conn));
  EXPECT_FALSE(writeFrame(conn, *confirm));
  EXPECT_TRUE(ch.Receive(h.ctx, *readFrame(conn)));
  // A case must give the receiver enough to decide. If it still wanted a record after the last
  // one, both sides would wait for each other until the receiver's 120-second limit.
  for (const std::string& r : records) {
    auto sealed = ch.Seal(h.ctx, r);
    // A receiver that has already refused closes its end, so a later write may fail; that is
    // expected, and the verdict comes from the receiver's result.
    if (!sealed || writeFrame(conn, *sealed)) break;
  }
  (void)readFrame(conn);  // the acknowledgement, or the end of a receiver that refused
  conn.Close();
  return receiver.get();
}

// Builds a record as type, the id byte repeated 16 times, a 4-byte big-endian number and the rest,
// so 21 bytes before the rest. Number 10 becomes 00 00 00 0a. The number is the payload size in a
// begin record, the index in a chunk and the chunk count in an end record.
std::string Rec(std::uint8_t type, std::uint8_t id, std::uint32_t number, std::string_view rest) {
  std::string r(1, static_cast<char>(type));
  r.append(16, static_cast<char>(id));
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((number >> shift) & 0xff);
  r += rest;
  return r;
}

std::string DigestOf(std::string_view payload) {
  const Digest d = base::crypto::Sha256(payload);
  return std::string(d.begin(), d.end());
}

TEST(Stream, TheReceiverRefusesMalformedRecords) {
  const std::string payload = "0123456789";
  // Announces ten bytes under id 9. With the 32-byte digest the record is 53 bytes long, which
  // makes the 52-byte case one byte short.
  const std::string begin = Rec(1, 9, 10, DigestOf(payload));
  const std::string end = Rec(3, 9, 2, DigestOf(payload));
  struct Case {
    const char* name;
    std::vector<std::string> records;
    bool ok;
  };
  // Most cases break one rule and keep the rest intact. The 21-byte chunk is empty, though the
  // totals still come to ten bytes in two chunks; 5 and 6 bytes exceed the announced ten; and with
  // 5678X both digests agree with each other, so only hashing the received bytes shows the
  // difference.
  const Case kCases[] = {
      {"honest", {begin, Rec(2, 9, 0, "01234"), Rec(2, 9, 1, "56789"), end}, true},
      {"index 1 first", {begin, Rec(2, 9, 1, "01234"), Rec(2, 9, 0, "56789"), end}, false},
      {"chunk of another transfer",
       {begin, Rec(2, 9, 0, "01234"), Rec(2, 8, 1, "56789"), end},
       false},
      {"chunk of 21 bytes", {begin, Rec(2, 9, 0, ""), Rec(2, 9, 1, payload), end}, false},
      {"more than announced", {begin, Rec(2, 9, 0, "01234"), Rec(2, 9, 1, "567890"), end}, false},
      {"end counts otherwise",
       {begin, Rec(2, 9, 0, "01234"), Rec(2, 9, 1, "56789"), Rec(3, 9, 3, DigestOf(payload))},
       false},
      {"end digest differs",
       {begin, Rec(2, 9, 0, "01234"), Rec(2, 9, 1, "56789"), Rec(3, 9, 2, DigestOf("other"))},
       false},
      {"payload not matching its digest",
       {begin, Rec(2, 9, 0, "01234"), Rec(2, 9, 1, "5678X"), end},
       false},
      {"begin of 52 bytes", {begin.substr(0, 52)}, false},
      {"begin of a zero id", {Rec(1, 0, 10, DigestOf(payload))}, false},
      {"begin over 16 MiB", {Rec(1, 9, kMaxTransferPayload + 1, DigestOf(payload))}, false},
      {"unknown record type", {begin, Rec(5, 9, 0, "01234")}, false},
      {"short end", {begin, Rec(2, 9, 0, payload), Rec(3, 9, 1, "")}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Delivered> got = ReceiveFrom(c.records);
    // The honest case goes through the same helper, so the refusals come from the records and not
    // from the hand-made handshake.
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      // The exact error matters: a receiver that merely ran into the closed connection would fail
      // too, but with another error.
      EXPECT_TRUE(base::Is(got.error(), ErrRejected)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace platform::localtransfer::stream
