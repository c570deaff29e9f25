// Feeds arbitrary bytes to the image check that uploads pass (the header against the caps, then a
// full decode that must agree with it) in each form the print settings use: any format, PNG only
// (assets and the invoice stamp) and JPEG only (a logo sent as JPEG).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/context/context.h"
#include "base/image/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::image::DecodeSlots slots;
  const base::encoding::ByteView bytes(data, size);
  for (std::optional<base::image::Format> format :
       {std::optional<base::image::Format>(), std::optional(base::image::Format::kPng),
        std::optional(base::image::Format::kJpeg)}) {
    (void)base::image::Inspect(base::Context::Background(), bytes,
                               {.max_side = 10'000, .max_pixels = 40'000'000, .format = format},
                               slots);
  }
  return 0;
}
