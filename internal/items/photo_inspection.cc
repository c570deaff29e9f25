#include "internal/items/photo_inspection.h"

#include <chrono>

#include "base/image/image.h"

namespace items {
namespace {

// How often a waiter looks at its context; waking on a release needs no polling.
constexpr std::chrono::milliseconds kCancelCheck{50};

}  // namespace

base::Error PhotoDecodeSlots::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (base::Error err = ctx.Err()) return err;
    freed_.wait_for(lock, kCancelCheck);
  }
  --free_;
  return {};
}

void PhotoDecodeSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

base::Result<PhotoInspection> inspectItemPhoto(const base::Context& ctx,
                                               base::encoding::ByteView content,
                                               PhotoDecodeSlots& slots) {
  if (content.size() > kMaxItemPhotoBytes) return base::Fail(ErrItemPhotoTooLarge);
  if (content.size() < 8) return base::Fail(ErrInvalidItemPhoto);
  const base::Result<base::image::Info> header = base::image::DecodeConfig(content);
  if (!header) return base::Fail(ErrInvalidItemPhoto);
  const std::uint64_t w = header->width;
  const std::uint64_t h = header->height;
  if (w < 1 || w > kMaxItemPhotoSide || h < 1 || h > kMaxItemPhotoSide ||
      w * h > kMaxItemPhotoPixels) {
    return base::Fail(ErrInvalidItemPhoto);
  }
  if (base::Error err = slots.Acquire(ctx)) return base::Fail(err);
  const base::Result<base::image::Info> decoded = base::image::Decode(content);
  slots.Release();
  if (!decoded || *decoded != *header) return base::Fail(ErrInvalidItemPhoto);
  return PhotoInspection{
      .mime_type = "image/" + std::string(base::image::FormatName(header->format)),
      .width = static_cast<std::int32_t>(w),
      .height = static_cast<std::int32_t>(h),
  };
}

}  // namespace items
