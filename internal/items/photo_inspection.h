// The checks an uploaded item photo passes before it is stored: size, a header read alone, then a
// full decode. Full decodes are the expensive part (a 40-megapixel image takes about 160 MB
// while it decodes), so they pass through PhotoDecodeSlots, which lets only a few run at once.
// Everything here is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace items {

inline const base::Error ErrItemPhotoTooLarge = base::Sentinel("item photo is too large");
inline const base::Error ErrInvalidItemPhoto = base::Sentinel("invalid item photo");

inline constexpr std::size_t kMaxItemPhotoBytes = 1 << 20;
inline constexpr std::uint32_t kMaxItemPhotoSide = 10000;
inline constexpr std::uint64_t kMaxItemPhotoPixels = 40'000'000;
inline constexpr int kMaxConcurrentPhotoDecodes = 2;

// A counting gate: Acquire waits for one of its slots (or for ctx to end, returning its error),
// Release gives it back.
class PhotoDecodeSlots {
 public:
  explicit PhotoDecodeSlots(int slots = kMaxConcurrentPhotoDecodes) : free_(slots) {}
  PhotoDecodeSlots(const PhotoDecodeSlots&) = delete;
  PhotoDecodeSlots& operator=(const PhotoDecodeSlots&) = delete;

  base::Error Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;
};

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
