// The embedding helper's side of the frame protocol between the server and
// varnestra-embedding-helper: length-prefixed little-endian frames on standard input and output,
// one answer per request, read and answered strictly in order on one thread.
//
// The loop knows nothing of the model: it drives a Session, so that it is built and tested in
// every build, also where ONNX Runtime is not available.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace embedding_helper {

inline constexpr std::uint32_t kMaxFrameLength = 8u << 20;
inline constexpr std::uint32_t kMaxRows = 64;
inline constexpr std::uint32_t kMaxSequenceLength = 512;
inline constexpr std::uint32_t kDimension = 512;

inline constexpr int kExitEndOfInput = 0;
inline constexpr int kExitFrameTooLarge = 1;

// Turns token rows into vectors. Run returns R×kDimension floats, or false for a failed run (the
// request is then answered "RUN_FAILED" and the loop goes on). A fault that makes the process
// unusable ends it inside Run.
class Session {
 public:
  virtual ~Session() = default;
  virtual bool Run(std::uint32_t rows, std::uint32_t sequence_length,
                   std::span<const std::int64_t> input_ids,
                   std::span<const std::int64_t> attention_mask,
                   std::span<const std::int64_t> token_type_ids, std::vector<float>& vectors) = 0;
};

// Where frames come from and go to. Read returns how many bytes it placed (0 at the end of the
// input); Write and Flush report nothing, since a client that has gone is noticed at the next read.
class Streams {
 public:
  virtual ~Streams() = default;
  virtual std::size_t Read(std::span<std::byte> into) = 0;
  virtual void Write(std::span<const std::byte> bytes) = 0;
  virtual void Flush() = 0;
};

// Serves frames until the input ends (kExitEndOfInput) or a frame declares an impossible length
// (kExitFrameTooLarge); returns the process's exit status.
int ServeFrames(Streams& streams, Session& session);

// Standard input and output as Streams, without stdio buffering: each answer is one length write
// and one payload write.
class StandardStreams final : public Streams {
 public:
  std::size_t Read(std::span<std::byte> into) override;
  void Write(std::span<const std::byte> bytes) override;
  void Flush() override {}
};

}  // namespace embedding_helper
