/*
 * Drives ServeFrames over an in-memory stream with a fake session and compares the complete output
 * bytes, so that an extra, missing or misplaced answer fails a case. Requests and expected answers
 * are put together by small encoders defined here, and Serve runs one whole conversation and
 * gathers what the tests look at. Many cases append a ping after a bad frame: a ready answer at
 * the end shows that the loop went on at the right byte.
 */
#include "native/embedding-helper/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace embedding_helper {
namespace {

// The whole input up front, handed out in pieces of at most `chunk` bytes so that short reads
// are exercised; every written byte is kept.
class MemoryStreams final : public Streams {
 public:
  MemoryStreams(std::string input, std::size_t chunk) : input_(std::move(input)), chunk_(chunk) {}
  std::size_t Read(std::span<std::byte> into) override {
    // Gives 0 once the input is used up, which ReadFull takes as the end. A chunk of 0 would look
    // like the end at once.
    std::size_t n = std::min({into.size(), chunk_, input_.size() - at_});
    std::memcpy(into.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }
  void Write(std::span<const std::byte> bytes) override {
    output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void Flush() override { ++flushes; }
  std::size_t consumed() const { return at_; }
  std::string output;
  int flushes = 0;

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// Answers row r with the vector whose every component is the row's first input id plus r, and
// fails any run whose first id is -1.
class FakeSession final : public Session {
 public:
  bool Run(std::uint32_t rows, std::uint32_t length, std::span<const std::int64_t> ids,
           std::span<const std::int64_t> mask, std::span<const std::int64_t> types,
           std::vector<float>& vectors) override {
    ++runs;
    // Copied because the spans view buffers that live inside ServeFrames and are gone when it
    // returns.
    last_mask.assign(mask.begin(), mask.end());
    last_types.assign(types.begin(), types.end());
    // The run has been counted by now, so a failed run still shows in runs.
    if (ids[0] == -1) return false;
    for (std::uint32_t r = 0; r < rows; ++r)
      vectors.insert(vectors.end(), kDimension, float(ids[r * length] + r));
    return true;
  }
  int runs = 0;
  std::vector<std::int64_t> last_mask, last_types;
};

// Least significant byte first: 513 becomes 01 02 00 00.
std::string U32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

std::string I64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (8 * i));
  return s;
}

std::string Frame(const std::string& payload) { return U32(payload.size()) + payload; }

const std::string kPing = Frame("\x02");
// The size is given because the literal holds zero bytes, at the first of which the plain
// constructor would stop.
const std::string kReady = std::string("\x01\x00\x00\x00\x01", 5);

std::string ErrorFrame(const std::string& code) {
  // The type byte is built by count, since a "\0" literal would convert to an empty string.
  return Frame(std::string(1, '\0') + U32(code.size()) + code);
}

// EMBED of rows×length tokens: ids r·1000 + p, mask 1, types 7.
std::string EmbedPayload(std::uint32_t rows, std::uint32_t length, std::int64_t first_id = 0) {
  // With rows 3, length 2 and first_id 4 the ids are 4, 1, 1000, 1001, 2000, 2001. FakeSession
  // adds the row number to each row's first id, which gives 4, 1001 and 2002; a wrong row stride
  // or order would change these.
  std::string p = "\x01" + U32(rows) + U32(length);
  std::size_t cells = std::size_t(rows) * length;
  for (std::size_t i = 0; i < cells; ++i)
    p += I64(i == 0 ? first_id : std::int64_t(i / length * 1000 + i % length));
  for (std::size_t i = 0; i < cells; ++i) p += I64(1);
  for (std::size_t i = 0; i < cells; ++i) p += I64(7);
  return p;
}

// One row for each entry, with the entry repeated in all kDimension components, as FakeSession
// fills them.
std::string VectorsFrame(const std::vector<float>& firsts) {
  std::string p = "\x01" + U32(firsts.size()) + U32(kDimension);
  for (float f : firsts) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (std::uint32_t k = 0; k < kDimension; ++k) p += U32(bits);
  }
  return Frame(p);
}

struct Outcome {
  int status;
  std::string output;
  std::size_t consumed;
  int runs;
};

// The default chunk of 3 splits even the 4-byte length over two reads.
Outcome Serve(const std::string& input, std::size_t chunk = 3) {
  MemoryStreams streams(input, chunk);
  FakeSession session;
  int status = ServeFrames(streams, session);
  return {status, streams.output, streams.consumed(), session.runs};
}

TEST(ServeFramesTest, AnswersEachFrame) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    int status;
  };
  // Sizes behind the cut inputs: a 1x2 embed has 9 + 48 = 57 payload bytes, so substr(0, 9 + 47)
  // drops one, while 20 bytes of a framed 1x1 embed leave 16 of its 33 payload bytes. After a
  // refused length the ping stays unanswered and the status is 1; the other cases end with 0.
  const Case kCases[] = {
      {"ping", kPing, kReady, 0},
      {"ping bytes", std::string("\x01\x00\x00\x00\x02", 5), kReady, 0},
      {"embed 1x1", Frame(EmbedPayload(1, 1, 5)), VectorsFrame({5}), 0},
      {"embed rows in order", Frame(EmbedPayload(3, 2, 4)), VectorsFrame({4, 1001, 2002}), 0},
      {"embed one byte more", Frame(EmbedPayload(1, 1) + "x") + kPing,
       ErrorFrame("INVALID_FRAME_SIZE") + kReady, 0},
      {"embed one byte less", Frame(EmbedPayload(1, 2).substr(0, 9 + 47)) + kPing,
       ErrorFrame("INVALID_FRAME_SIZE") + kReady, 0},
      {"rows 65", Frame("\x01" + U32(65) + U32(1)) + kPing, ErrorFrame("INPUT_TOO_LARGE") + kReady,
       0},
      {"rows 0", Frame("\x01" + U32(0) + U32(1)) + kPing, ErrorFrame("INPUT_TOO_LARGE") + kReady,
       0},
      {"length 513", Frame("\x01" + U32(1) + U32(513)) + kPing,
       ErrorFrame("INPUT_TOO_LARGE") + kReady, 0},
      {"length 0", Frame("\x01" + U32(1) + U32(0)) + kPing, ErrorFrame("INPUT_TOO_LARGE") + kReady,
       0},
      {"single byte 05", Frame("\x05") + kPing, ErrorFrame("INVALID_FRAME") + kReady, 0},
      {"single byte 01", Frame("\x01") + kPing, ErrorFrame("INVALID_FRAME") + kReady, 0},
      {"two-byte ping", Frame(std::string("\x02\x00", 2)) + kPing,
       ErrorFrame("INVALID_FRAME") + kReady, 0},
      {"eight bytes of embed", Frame(EmbedPayload(1, 1).substr(0, 8)) + kPing,
       ErrorFrame("INVALID_FRAME") + kReady, 0},
      {"nine bytes of another type", Frame("\x03" + U32(1) + U32(1)) + kPing,
       ErrorFrame("INVALID_FRAME") + kReady, 0},
      {"failed run", Frame(EmbedPayload(1, 1, -1)) + kPing, ErrorFrame("RUN_FAILED") + kReady, 0},
      {"back to back", kPing + Frame(EmbedPayload(1, 1, 9)) + kPing,
       kReady + VectorsFrame({9}) + kReady, 0},
      {"empty input", "", "", 0},
      {"ends after two header bytes", kPing + std::string("\x05\x00", 2), kReady, 0},
      {"ends mid payload", Frame(EmbedPayload(1, 1)).substr(0, 20), "", 0},
      {"length 0", U32(0) + kPing, ErrorFrame("FRAME_TOO_LARGE"), 1},
      {"length 8 MiB + 1", U32(kMaxFrameLength + 1) + kPing, ErrorFrame("FRAME_TOO_LARGE"), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = Serve(c.input);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.output, c.output);
  }
}

TEST(ServeFramesTest, VectorsOfOneRowAreTheSizeTheClientReads) {
  Outcome o = Serve(Frame(EmbedPayload(1, 1)), 4096);
  // 2057 is 9 header bytes and 512 floats of 4 bytes, after the 4-byte length.
  ASSERT_EQ(o.output.size(), 4u + 2057u);
  EXPECT_EQ(o.output.substr(0, 4), U32(2057));
}

TEST(ServeFramesTest, RefusedLengthLeavesThePayloadUnread) {
  Outcome o = Serve(U32(kMaxFrameLength + 1) + std::string(64, '\x02'));
  // Only the length itself was taken from the stream.
  EXPECT_EQ(o.consumed, 4u);
  EXPECT_EQ(o.runs, 0);
}

TEST(ServeFramesTest, LargestFrameIsReadWholeAndDispatched) {
  // Exactly the permitted maximum, with a type that Dispatch does not know. The ready answer to
  // the ping behind it shows that all 8 MiB were consumed and not a byte more.
  std::string payload(kMaxFrameLength, '\0');
  payload[0] = '\x04';
  Outcome o = Serve(Frame(payload) + kPing, 1 << 16);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, ErrorFrame("INVALID_FRAME") + kReady);
}

TEST(ServeFramesTest, SessionGetsTheThreeArraysApart) {
  // Two rows of three tokens give 6 cells an array. The mask holds only 1 and the types only 7, so
  // a wrong array offset would mix in foreign values.
  MemoryStreams streams(Frame(EmbedPayload(2, 3, 1)), 7);
  FakeSession session;
  ASSERT_EQ(ServeFrames(streams, session), 0);
  EXPECT_EQ(session.last_mask, std::vector<std::int64_t>(6, 1));
  EXPECT_EQ(session.last_types, std::vector<std::int64_t>(6, 7));
  // One request, one answer, one flush; reaching the end of the input adds none.
  EXPECT_EQ(streams.flushes, 1);
}

TEST(ServeFramesTest, LargestBatchIsServed) {
  // 32768 cells make a request of 786441 payload bytes, well under the frame limit. The answer has
  // 2048 bytes a row.
  Outcome o = Serve(Frame(EmbedPayload(kMaxRows, kMaxSequenceLength, 3)), 1 << 16);
  EXPECT_EQ(o.runs, 1);
  EXPECT_EQ(o.output.size(), 4u + 9u + 2048u * kMaxRows);
}

}  // namespace
}  // namespace embedding_helper
