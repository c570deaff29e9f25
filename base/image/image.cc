#include "base/image/image.h"

// clang-format off
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <vector>

#include <jpeglib.h>
#include <png.h>
// clang-format on

namespace base::image {
namespace {

// Both libraries report errors by jumping out of the failing call (libpng with png_longjmp,
// libjpeg through our error_exit). Each decode therefore runs in a function whose only automatic
// variables are set before setjmp and never changed after; everything the decode changes lives
// in a state object the caller owns, which stays valid whichever way the function returns.

constexpr std::uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};

bool HasJpegSignature(encoding::ByteView data) {
  if (data.size() < sizeof kJpegSignature) return false;
  for (std::size_t i = 0; i < sizeof kJpegSignature; ++i) {
    if (data[i] != kJpegSignature[i]) return false;
  }
  return true;
}

bool HasPngSignature(encoding::ByteView data) {
  return data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0;
}

struct PngState {
  encoding::ByteView data;
  std::size_t offset = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_byte> row = {};
  Info result{.format = Format::kPng};
};

void PngRead(png_structp png, png_bytep out, std::size_t n) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  if (n > s->data.size() - s->offset) png_error(png, "read past the end");
  for (std::size_t i = 0; i < n; ++i) out[i] = s->data[s->offset + i];
  s->offset += n;
}

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

bool RunPng(PngState* s, bool decode) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_read_fn(s->png, s, PngRead);
  png_read_info(s->png, s->info);
  s->result.width = png_get_image_width(s->png, s->info);
  s->result.height = png_get_image_height(s->png, s->info);
  if (!decode) return true;
  const int passes = png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  s->row.resize(png_get_rowbytes(s->png, s->info));
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < s->result.height; ++y) {
      png_read_row(s->png, s->row.data(), nullptr);
    }
  }
  // Through IEND: a file cut short after its last row is still cut short.
  png_read_end(s->png, nullptr);
  return true;
}

Result<Info> ReadPng(encoding::ByteView data, bool decode) {
  PngState s{.data = data};
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
  if (s.png == nullptr) return Fail("image: png decoder unavailable");
  s.info = png_create_info_struct(s.png);
  const bool ok = s.info != nullptr && RunPng(&s, decode);
  png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr);
  if (!ok) return Fail(kInvalidImage);
  return s.result;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
// Level -1 is a corrupt-data warning, after which libjpeg would go on with made-up data.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFail(cinfo);
}
void JpegQuiet(j_common_ptr) {}

struct JpegState {
  encoding::ByteView data;
  jpeg_decompress_struct cinfo{};
  JpegError error{};
  bool created = false;
  std::vector<JSAMPLE> row = {};
  Info result{.format = Format::kJpeg};
};

bool RunJpeg(JpegState* s, bool decode) {
  s->cinfo.err = jpeg_std_error(&s->error.manager);
  s->error.manager.error_exit = JpegFail;
  s->error.manager.emit_message = JpegMessage;
  s->error.manager.output_message = JpegQuiet;
  if (setjmp(s->error.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  jpeg_mem_src(&s->cinfo, s->data.data(), static_cast<unsigned long>(s->data.size()));
  jpeg_read_header(&s->cinfo, TRUE);
  s->result.width = s->cinfo.image_width;
  s->result.height = s->cinfo.image_height;
  if (!decode) return true;
  jpeg_start_decompress(&s->cinfo);
  s->row.resize(static_cast<std::size_t>(s->cinfo.output_width) *
                static_cast<std::size_t>(s->cinfo.output_components));
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW rows[1] = {s->row.data()};
    jpeg_read_scanlines(&s->cinfo, rows, 1);
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

Result<Info> ReadJpeg(encoding::ByteView data, bool decode) {
  JpegState s{.data = data};
  const bool ok = RunJpeg(&s, decode);
  if (s.created) jpeg_destroy_decompress(&s.cinfo);
  if (!ok) return Fail(kInvalidImage);
  return s.result;
}

Result<Info> Read(encoding::ByteView data, bool decode) {
  if (HasPngSignature(data)) return ReadPng(data, decode);
  if (HasJpegSignature(data)) return ReadJpeg(data, decode);
  return Fail(kUnknownFormat);
}

}  // namespace

std::string_view FormatName(Format format) noexcept {
  return format == Format::kJpeg ? "jpeg" : "png";
}

Result<Info> DecodeConfig(encoding::ByteView data) { return Read(data, false); }

Result<Info> Decode(encoding::ByteView data) { return Read(data, true); }

}  // namespace base::image
