// The checks an uploaded item photo passes before it is stored: size, then base::image::Inspect (a
// header read alone against the caps, then a full decode through a few decode slots).
// Everything here is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/image/inspect.h"

namespace items {

inline const base::Error ErrItemPhotoTooLarge = base::Sentinel("item photo is too large");
inline const base::Error ErrInvalidItemPhoto = base::Sentinel("invalid item photo");

inline constexpr std::size_t kMaxItemPhotoBytes = 1 << 20;
inline constexpr std::uint32_t kMaxItemPhotoSide = 10000;
inline constexpr std::uint64_t kMaxItemPhotoPixels = 40'000'000;
// Shared with the other image uploads: a counting gate around full decodes.
using PhotoDecodeSlots = base::image::DecodeSlots;

struct PhotoInspection {
  std::string mime_type = {};  // "image/jpeg" or "image/png"
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// More than kMaxItemPhotoBytes: ErrItemPhotoTooLarge. Fewer than 8 bytes, a header that is not
// PNG or JPEG, a side outside 1 … kMaxItemPhotoSide or more than kMaxItemPhotoPixels (all known
// before any decode), or a full decode that fails or disagrees with the header:
// ErrInvalidItemPhoto. The media type comes from the bytes alone. Waiting for a decode slot ends
// with ctx's error when ctx ends first.
base::Result<PhotoInspection> inspectItemPhoto(const base::Context& ctx,
                                               base::encoding::ByteView content,
                                               PhotoDecodeSlots& slots);

}  // namespace items
