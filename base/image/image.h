// PNG and JPEG files as uploads bring them: which format a file is, its dimensions read from the
// header alone, and a full decode that proves the whole data stream is sound. libpng and
// libjpeg-turbo do the decoding; their headers stay in image.cc (and encode.cc), so that no
// package above base/ sees them.
//
// Every function is safe for concurrent use. Decoding keeps one row of pixels at a time, but the
// decoders' own working memory grows with the image (a progressive JPEG keeps all coefficients),
// so callers bound how many full decodes run at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::image {

// The bytes start with neither the PNG nor the JPEG signature.
inline const Error kUnknownFormat = Sentinel("image: unknown format");
// The decoder refused the file: a malformed header or data stream, or one cut short.
inline const Error kInvalidImage = Sentinel("image: invalid image");

enum class Format { kPng, kJpeg };

// "png" or "jpeg", as media types name them after "image/".
std::string_view FormatName(Format format) noexcept;

struct Info {
  Format format = Format::kPng;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Info&, const Info&) = default;
};

// The format and dimensions from the signature and header only: no pixel data is decoded, so a
// header that claims a huge image costs nothing. kUnknownFormat or kInvalidImage otherwise.
Result<Info> DecodeConfig(encoding::ByteView data);

// Decodes every pixel row (every pass of an interlaced PNG, every scan of a progressive JPEG) up
// to the end of the image; the pixels are not kept. A corrupt-data warning of the JPEG decoder
// (data cut short, a missing end marker) counts as a failure, as it would for a strict decoder.
Result<Info> Decode(encoding::ByteView data);

}  // namespace base::image
