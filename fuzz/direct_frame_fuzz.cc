// Frames of a direct stream come from a peer on the local network before anything about it is
// known. The reader must take any bytes, in any pieces, without reading past a length it refused;
// here the first input byte chooses how the rest arrives (1 to 8 bytes per read).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/localtransfer/stream/stream.h"

namespace {

class PieceConnection final : public platform::localtransfer::stream::Connection {
 public:
  PieceConnection(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  base::Result<size_t> Read(std::span<std::uint8_t> into) override {
    const size_t n = std::min({into.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, reinterpret_cast<char*>(into.data()));
    at_ += n;
    return n;
  }
  base::Result<size_t> Write(base::encoding::ByteView) override { return size_t{0}; }
  void Close() override {}

 private:
  std::string_view bytes_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stream = platform::localtransfer::stream;
  if (size == 0) return 0;
  PieceConnection conn(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                       1 + data[0] % 8);
  for (;;) {
    auto frame = stream::readFrame(conn);
    if (!frame) break;
    if (frame->empty() || frame->size() > stream::kMaxFrameBody) std::abort();
  }
  return 0;
}
