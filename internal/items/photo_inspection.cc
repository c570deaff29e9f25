/*
 * Judges photo bytes by cheap size checks first and base::image::Inspect second, and returns the
 * media type and dimensions it found.
 */
#include "internal/items/photo_inspection.h"

#include "base/image/image.h"

namespace items {

base::Result<PhotoInspection> inspectItemPhoto(const base::Context& ctx,
                                               base::encoding::ByteView content,
                                               PhotoDecodeSlots& slots) {
  if (content.size() > kMaxItemPhotoBytes) return base::Fail(ErrItemPhotoTooLarge);
  if (content.size() < 8) return base::Fail(ErrInvalidItemPhoto);
  const base::Result<base::image::Info> image = base::image::Inspect(
      ctx, content, {.max_side = kMaxItemPhotoSide, .max_pixels = kMaxItemPhotoPixels}, slots);
  if (!image) {
    const bool refused = base::Is(image.error(), base::image::kInvalidImage) ||
                         base::Is(image.error(), base::image::kUnknownFormat);
    // Only the two image errors become ErrInvalidItemPhoto. Others, such as a context cancelled
    // while waiting for a slot, pass unchanged so that callers do not blame the photo.
    return base::Fail(refused ? ErrInvalidItemPhoto : image.error());
  }
  return PhotoInspection{
      .mime_type = "image/" + std::string(base::image::FormatName(image->format)),
      .width = static_cast<std::int32_t>(image->width),
      .height = static_cast<std::int32_t>(image->height),
  };
}

}  // namespace items
