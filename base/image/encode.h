// Writing PNG and JPEG files from 8-bit pixels, for tests and seed corpora that need real images
// of a given size without keeping them in the tree. Rows come from a function, so that a large
// image never has to be held in memory whole. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/errors/errors.h"

namespace base::image {

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 1;  // 1 (gray) or 3 (RGB)
  // Fills row y (width × channels bytes). Null: every byte 0x80.
  std::function<void(std::uint32_t y, std::span<std::uint8_t> row)> row = {};
};

struct PngOptions {
  bool interlaced = false;  // Adam7
};
struct JpegOptions {
  int quality = 90;
  bool progressive = false;
};

Result<std::string> EncodePng(const Pixels& pixels, const PngOptions& options = {});
Result<std::string> EncodeJpeg(const Pixels& pixels, const JpegOptions& options = {});

}  // namespace base::image
