/*
 * Refuses an image on its header wherever it can, and takes a slot only for the full decode that
 * has to confirm that header.
 */
#include "base/image/inspect.h"

namespace base::image {

Result<Info> Inspect(const Context& ctx, encoding::ByteView data, const Limits& limits,
                     DecodeSlots& slots) {
  const Result<Info> header = DecodeConfig(data);
  if (!header) return header;
  if (limits.format && header->format != *limits.format) return Fail(kInvalidImage);
  // Widened so that w * h cannot wrap: 65536 × 65536 would be 0 in 32 bits.
  const std::uint64_t w = header->width;
  const std::uint64_t h = header->height;
  if (w < 1 || w > limits.max_side || h < 1 || h > limits.max_side || w * h > limits.max_pixels) {
    return Fail(kInvalidImage);
  }
  Result<Info> decoded;
  {
    const Result<Slots::Slot> slot = slots.Acquire(ctx);
    if (!slot) return Fail(slot.error());
    decoded = Decode(data);
  }
  if (!decoded) return decoded;
  if (*decoded != *header) return Fail(kInvalidImage);
  return *header;
}

}  // namespace base::image
