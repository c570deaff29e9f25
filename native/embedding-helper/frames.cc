/*
 * Reads requests from a Streams in a loop, each a 4-byte length and then a payload, and answers
 * each complete one with a single frame before reading the next. The payload's size and first byte
 * decide the answer: ping gives ready, embed goes to the Session and gives vectors, the rest gives
 * an error code. A bad payload costs only its own request, since it was read whole and the next
 * header follows it. A refused length ends the loop, because the unread payload would otherwise be
 * taken for headers.
 */
#include "native/embedding-helper/frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace embedding_helper {
namespace {

// Requests and answers number their types separately: 0x01 is embed on the way in, and ready or
// vectors on the way out. Size tells those two answers apart, 1 byte against at least 9 + 4 * 512
// = 2057.
constexpr std::byte kTypePing{0x02};
constexpr std::byte kTypeEmbed{0x01};
constexpr std::byte kTypeReady{0x01};
constexpr std::byte kTypeVectors{0x01};
constexpr std::byte kTypeError{0x00};
// One type byte and two 32-bit counts; embed requests and vectors answers share this layout.
constexpr std::size_t kEmbedHeader = 9;

std::uint32_t LoadU32(const std::byte* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void StoreU32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}

// Fills `into` whole, repeating short reads; false when the input ends first.
bool ReadFull(Streams& streams, std::span<std::byte> into) {
  // A read may stop anywhere, even inside the 4-byte header, so progress is counted in bytes.
  std::size_t done = 0;
  while (done < into.size()) {
    std::size_t n = streams.Read(into.subspan(done));
    if (n == 0) return false;
    done += n;
  }
  return true;
}

void WriteFrame(Streams& streams, std::span<const std::byte> payload) {
  std::byte length[4];
  StoreU32(length, std::uint32_t(payload.size()));
  streams.Write(length);
  streams.Write(payload);
  streams.Flush();
}

void WriteError(Streams& streams, std::string_view code) {
  // Type byte, 32-bit code length, code text: "RUN_FAILED" makes a payload of 5 + 10 = 15 bytes.
  std::vector<std::byte> payload(5 + code.size());
  payload[0] = kTypeError;
  StoreU32(payload.data() + 1, std::uint32_t(code.size()));
  std::memcpy(payload.data() + 5, code.data(), code.size());
  WriteFrame(streams, payload);
}

// The frame's values are little-endian wherever the helper runs; copying them out also gives
// the runtime aligned buffers, which a payload offset of 9 would not.
void CopyInt64s(const std::byte* from, std::size_t count, std::vector<std::int64_t>& to) {
  to.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Assembled unsigned, so that the shift into the top bit is well defined; eight 0xff bytes
    // then convert to -1.
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= std::uint64_t(from[8 * i + b]) << (8 * b);
    to[i] = std::int64_t(v);
  }
}

// Kept across requests to reuse their capacity; each vector is resized or cleared before it is
// filled again.
struct Buffers {
  std::vector<std::int64_t> input_ids, attention_mask, token_type_ids;
  std::vector<float> vectors;
  std::vector<std::byte> answer;
};

void DispatchEmbed(Streams& streams, Session& session, std::span<const std::byte> payload,
                   Buffers& b) {
  // Dispatch has already checked that the payload holds the 9 header bytes read here.
  std::uint32_t rows = LoadU32(payload.data() + 1);
  std::uint32_t length = LoadU32(payload.data() + 5);
  // Checked before the multiplication: at most 64 * 512 = 32768 cells remain, so the size computed
  // from them cannot overflow.
  if (rows < 1 || rows > kMaxRows || length < 1 || length > kMaxSequenceLength) {
    WriteError(streams, "INPUT_TOO_LARGE");
    return;
  }
  std::size_t cells = std::size_t(rows) * length;
  // Three arrays of 8-byte integers make 24 bytes a cell; 1 row of 2 tokens needs exactly 9 + 48 =
  // 57 bytes.
  if (payload.size() != kEmbedHeader + 24 * cells) {
    WriteError(streams, "INVALID_FRAME_SIZE");
    return;
  }
  const std::byte* arrays = payload.data() + kEmbedHeader;
  CopyInt64s(arrays, cells, b.input_ids);
  CopyInt64s(arrays + 8 * cells, cells, b.attention_mask);
  CopyInt64s(arrays + 16 * cells, cells, b.token_type_ids);
  // A session that appends would otherwise add to the previous batch's floats and fail the size
  // check below.
  b.vectors.clear();
  if (!session.Run(rows, length, b.input_ids, b.attention_mask, b.token_type_ids, b.vectors) ||
      b.vectors.size() != std::size_t(rows) * kDimension) {
    WriteError(streams, "RUN_FAILED");
    return;
  }
  b.answer.resize(kEmbedHeader + 4 * b.vectors.size());
  b.answer[0] = kTypeVectors;
  StoreU32(b.answer.data() + 1, rows);
  StoreU32(b.answer.data() + 5, kDimension);
  for (std::size_t i = 0; i < b.vectors.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &b.vectors[i], 4);
    StoreU32(b.answer.data() + kEmbedHeader + 4 * i, bits);
  }
  WriteFrame(streams, b.answer);
}

void Dispatch(Streams& streams, Session& session, std::span<const std::byte> payload,
              Buffers& buffers) {
  if (payload.size() == 1) {
    if (payload[0] == kTypePing) {
      const std::byte ready[1] = {kTypeReady};
      WriteFrame(streams, ready);
    } else {
      WriteError(streams, "INVALID_FRAME");
    }
    return;
  }
  if (payload.size() >= kEmbedHeader && payload[0] == kTypeEmbed) {
    DispatchEmbed(streams, session, payload, buffers);
    return;
  }
  WriteError(streams, "INVALID_FRAME");
}

}  // namespace

int ServeFrames(Streams& streams, Session& session) {
  std::vector<std::byte> payload;
  Buffers buffers;
  for (;;) {
    std::byte header[4];
    if (!ReadFull(streams, header)) return kExitEndOfInput;
    std::uint32_t length = LoadU32(header);
    // Tested before the resize, so a declared length above the limit never causes an allocation.
    if (length == 0 || length > kMaxFrameLength) {
      WriteError(streams, "FRAME_TOO_LARGE");
      return kExitFrameTooLarge;
    }
    payload.resize(length);
    // A payload cut short gets no answer and ends with the same status as input that stops between
    // frames.
    if (!ReadFull(streams, payload)) return kExitEndOfInput;
    Dispatch(streams, session, payload, buffers);
  }
}

std::size_t StandardStreams::Read(std::span<std::byte> into) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
    if (n >= 0) return std::size_t(n);
    // An interrupted read is retried; other errors are reported as the end of the input.
    if (errno != EINTR) return 0;
  }
}

void StandardStreams::Write(std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

}  // namespace embedding_helper
