/*
 * Tests the header read, the full decode and the checks of Inspect on images that the encoder
 * builds in memory. Helpers make flat or noisy images, and the cases cut them short, add bytes or
 * overwrite the size in the header. The first test compares what DecodeConfig and Decode say of
 * the same bytes; the second covers the limits and then shows, with no slots and a cancelled
 * context, which check comes first.
 */
#include "base/image/image.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/image/encode.h"
#include "base/image/inspect.h"

namespace base::image {
namespace {

// A failed encode is recorded and gives an empty string; an ASSERT macro would not compile here,
// as it needs a function that returns void.
std::string Png(std::uint32_t w, std::uint32_t h, int channels = 1, bool interlaced = false) {
  auto png = EncodePng({.width = w, .height = h, .channels = channels}, {.interlaced = interlaced});
  EXPECT_TRUE(png) << png.error().Message();
  return png ? *png : std::string();
}

std::string Jpeg(std::uint32_t w, std::uint32_t h, int channels = 3, bool progressive = false) {
  auto jpeg =
      EncodeJpeg({.width = w, .height = h, .channels = channels}, {.progressive = progressive});
  EXPECT_TRUE(jpeg) << jpeg.error().Message();
  return jpeg ? *jpeg : std::string();
}

// Noise compresses badly, so that cutting a file short cuts into its pixel data.
void Noise(std::uint32_t y, std::span<std::uint8_t> row) {
  // Seeded from y alone, so a row comes out the same whenever it is asked for. Row 0 starts at 1,
  // steps to 1103527590, and the top byte of that gives 65 as the first sample.
  std::uint32_t x = y * 2654435761u + 1;
  for (auto& b : row) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
}

std::string NoisyPng(std::uint32_t w, std::uint32_t h) {
  auto png = EncodePng({.width = w, .height = h, .channels = 3, .row = Noise});
  EXPECT_TRUE(png);
  return png ? *png : std::string();
}

std::string NoisyJpeg(std::uint32_t w, std::uint32_t h) {
  auto jpeg = EncodeJpeg({.width = w, .height = h, .channels = 3, .row = Noise});
  EXPECT_TRUE(jpeg);
  return jpeg ? *jpeg : std::string();
}

// The SOF0 marker's height and width replaced, as a crafted header would claim them.
std::string WithJpegSize(std::string jpeg, std::uint16_t w, std::uint16_t h) {
  // The search starts behind the two-byte SOI. After the marker come two bytes of length and one
  // of precision, then height before width, high byte first: 4001 is 0x0FA1 and is written as 0F
  // A1. A progressive file has another marker, so only baseline ones can be passed in.
  const std::size_t sof = jpeg.find("\xFF\xC0", 2);
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h & 0xFF);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w & 0xFF);
  return jpeg;
}

TEST(Image, HeaderAndFullDecode) {
  struct Case {
    std::string name;
    std::string bytes;
    // The header's answer; an error sentinel when there is none.
    Result<Info> config;
    // Whether the full decode succeeds (with the same Info).
    bool decodes;
  };
  const std::string png = Png(3, 2);
  const std::string noisy = NoisyPng(64, 64);
  const std::string jpeg = Jpeg(17, 9);
  const std::string noisy_jpeg = NoisyJpeg(64, 64);
  // IEND takes 12 bytes (length, type and checksum of 4 each) and EOI takes 2, so those cuts
  // remove just the end marker. Half a noisy file still holds the whole header, so only the full
  // decode fails. The webp text needs its explicit length because it contains zero bytes.
  const Case kCases[] = {
      {"gray png", png, Info{Format::kPng, 3, 2}, true},
      {"rgb interlaced png", Png(33, 7, 3, true), Info{Format::kPng, 33, 7}, true},
      {"png with bytes after IEND", png + "trailing", Info{Format::kPng, 3, 2}, true},
      {"png cut in its data", noisy.substr(0, noisy.size() / 2), Info{Format::kPng, 64, 64}, false},
      {"png without IEND", png.substr(0, png.size() - 12), Info{Format::kPng, 3, 2}, false},
      {"png signature only", png.substr(0, 8), Fail(kInvalidImage), false},
      {"baseline jpeg", jpeg, Info{Format::kJpeg, 17, 9}, true},
      {"gray progressive jpeg", Jpeg(40, 30, 1, true), Info{Format::kJpeg, 40, 30}, true},
      {"jpeg cut in its data", noisy_jpeg.substr(0, noisy_jpeg.size() / 2),
       Info{Format::kJpeg, 64, 64}, false},
      {"jpeg without EOI", jpeg.substr(0, jpeg.size() - 2), Info{Format::kJpeg, 17, 9}, false},
      {"jpeg header claiming more", WithJpegSize(jpeg, 10000, 4001),
       Info{Format::kJpeg, 10000, 4001}, false},
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", Fail(kUnknownFormat), false},
      {"webp", std::string("RIFF\x1a\x00\x00\x00WEBPVP8 ", 16), Fail(kUnknownFormat), false},
      {"text", "not an image at all", Fail(kUnknownFormat), false},
      {"empty", "", Fail(kUnknownFormat), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<Info> config = DecodeConfig(c.bytes);
    // Stops the test on a mismatch, as the branches below read a value or an error that has to
    // exist.
    ASSERT_EQ(config.has_value(), c.config.has_value())
        << (config ? "ok" : config.error().Message());
    if (config) {
      EXPECT_EQ(*config, *c.config);
    } else {
      EXPECT_TRUE(Is(config.error(), c.config.error())) << config.error().Message();
    }
    const Result<Info> full = Decode(c.bytes);
    EXPECT_EQ(full.has_value(), c.decodes) << (full ? "ok" : full.error().Message());
    if (full && config) {
      EXPECT_EQ(*full, *config);
    }
  }
}

TEST(Image, InspectChecksTheHeaderBeforeItWaitsForADecode) {
  // The cases sit at the edges: 100 × 50 is exactly 5000 pixels, 101 × 1 breaks only the side cap,
  // and 71 × 71 = 5041 breaks only the pixel cap. The patched 40 × 30 header passes both, so the
  // decode has to refuse it.
  const Limits limits{.max_side = 100, .max_pixels = 5000};
  struct Case {
    std::string name;
    std::string bytes;
    Result<Info> want;
  };
  const std::string jpeg = Jpeg(17, 9);
  const Case kCases[] = {
      {"within every cap", Png(100, 50), Info{Format::kPng, 100, 50}},
      {"wider than a side", Png(101, 1), Fail(kInvalidImage)},
      {"more pixels than allowed", Png(71, 71), Fail(kInvalidImage)},
      {"header claiming more than the data holds", WithJpegSize(jpeg, 40, 30), Fail(kInvalidImage)},
      {"no image", "plain text", Fail(kUnknownFormat)},
  };
  const Limits png_only{.max_side = 100, .max_pixels = 5000, .format = Format::kPng};
  // Three of the calls below reach a decode but there are two slots, so the last gets through only
  // if slots are given back.
  DecodeSlots slots;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<Info> got = Inspect(Context::Background(), c.bytes, limits, slots);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "ok" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(Is(got.error(), c.want.error())) << got.error().Message();
    }
  }

  EXPECT_TRUE(Inspect(Context::Background(), Png(3, 2), png_only, slots));
  EXPECT_TRUE(Is(Inspect(Context::Background(), jpeg, png_only, slots).error(), kInvalidImage));

  // With every slot taken, only a waiter whose request has ended comes back: a header over the
  // caps never gets that far.
  DecodeSlots none(0);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // Waiting for a slot before checking the caps would give kCanceled here.
  EXPECT_TRUE(Is(Inspect(cancelled, Png(101, 1), limits, none).error(), kInvalidImage));
  EXPECT_TRUE(Is(Inspect(cancelled, Png(2, 2), limits, none).error(), kCanceled));
}

}  // namespace
}  // namespace base::image
