// The checks an uploaded image passes before anything keeps it: its header read alone against the
// caller's dimension caps, then a full decode that must agree with that header. Full decodes are
// the expensive part (a 40-megapixel image takes about 160 MB while it decodes), so they pass
// through DecodeSlots, which lets only a few run at once; a header that breaks a cap is refused
// before any slot is needed.
//
// Everything here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context/context.h"
#include "base/context/slots.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/image/image.h"

namespace base::image {

inline constexpr int kMaxConcurrentDecodes = 2;

// The gate full decodes pass through; one is shared by everything in a program that decodes.
class DecodeSlots : public Slots {
 public:
  explicit DecodeSlots(int slots = kMaxConcurrentDecodes) : Slots(slots) {}
};

// What the caller allows: each side 1 … max_side, width × height at most max_pixels, and only
// the one format when format is set.
struct Limits {
  std::uint32_t max_side = 0;
  std::uint64_t max_pixels = 0;
  std::optional<Format> format = std::nullopt;
};

// The header's format and size once the whole image decoded to exactly that size. A header that
// does not read, or breaks limits, and a full decode that fails or disagrees with the header are
// kInvalidImage (kUnknownFormat for bytes of neither format); waiting for a slot ends with ctx's
// error when ctx ends first.
Result<Info> Inspect(const Context& ctx, encoding::ByteView data, const Limits& limits,
                     DecodeSlots& slots);

}  // namespace base::image
