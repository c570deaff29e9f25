#include "base/image/inspect.h"

#include <chrono>

namespace base::image {
namespace {

// How often a waiter looks at its context; waking on a release needs no polling.
constexpr std::chrono::milliseconds kCancelCheck{50};

}  // namespace

Error DecodeSlots::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (Error err = ctx.Err()) return err;
    freed_.wait_for(lock, kCancelCheck);
  }
  --free_;
  return {};
}

void DecodeSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

Result<Info> Inspect(const Context& ctx, encoding::ByteView data, const Limits& limits,
                     DecodeSlots& slots) {
  const Result<Info> header = DecodeConfig(data);
  if (!header) return header;
  if (limits.format && header->format != *limits.format) return Fail(kInvalidImage);
  const std::uint64_t w = header->width;
  const std::uint64_t h = header->height;
  if (w < 1 || w > limits.max_side || h < 1 || h > limits.max_side || w * h > limits.max_pixels) {
    return Fail(kInvalidImage);
  }
  if (Error err = slots.Acquire(ctx)) return Fail(err);
  const Result<Info> decoded = Decode(data);
  slots.Release();
  if (!decoded) return decoded;
  if (*decoded != *header) return Fail(kInvalidImage);
  return *header;
}

}  // namespace base::image
