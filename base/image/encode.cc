/*
 * Encodes 8-bit pixels as PNG or JPEG bytes in memory, one row at a time. The public functions
 * check the pixels and keep a state object on their own stack; a Run function fills it in through
 * the library and comes back with true, or with false when a failing library call jumps to its
 * setjmp. The public function then destroys the library's structures and returns the collected
 * bytes or an error.
 */
#include "base/image/encode.h"

// clang-format off
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <png.h>
// clang-format on

namespace base::image {
namespace {

// As in image.cc: the libraries jump out on errors, so all state changed after setjmp lives in a
// caller-owned object.

void FillRow(const Pixels& p, std::uint32_t y, std::vector<std::uint8_t>& row) {
  if (p.row) {
    p.row(y, row);
  } else {
    std::fill(row.begin(), row.end(), 0x80);
  }
}

// Later code treats a channel count other than 1 as RGB, so the 3 has to be enforced here.
bool ValidPixels(const Pixels& p) {
  return p.width > 0 && p.height > 0 && (p.channels == 1 || p.channels == 3);
}

struct PngOut {
  const Pixels* pixels;
  PngOptions options;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t> row = {};
  std::string out = {};
};

void PngWrite(png_structp png, png_bytep data, std::size_t n) {
  auto* s = static_cast<PngOut*>(png_get_io_ptr(png));
  s->out.append(reinterpret_cast<const char*>(data), n);
}
void PngFlush(png_structp) {}
[[noreturn]] void PngEncodeFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngEncodeWarn(png_structp, png_const_charp) {}

bool RunPng(PngOut* s) {
  // Must come before the first call below that can fail, since PngEncodeFail jumps to the place
  // set here.
  if (setjmp(png_jmpbuf(s->png))) return false;
  const Pixels& p = *s->pixels;
  png_set_write_fn(s->png, s, PngWrite, PngFlush);
  png_set_IHDR(s->png, s->info, p.width, p.height, 8,
               p.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               s->options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s->png, s->info);
  s->row.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.channels));
  // Seven for Adam7, otherwise one. libpng wants the whole image again on each pass, so the row
  // function runs once per pass for a row and has to give the same bytes each time.
  const int passes = png_set_interlace_handling(s->png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < p.height; ++y) {
      FillRow(p, y, s->row);
      png_write_row(s->png, s->row.data());
    }
  }
  png_write_end(s->png, nullptr);
  return true;
}

// manager has to stay the first member: JpegEncodeFail gets only a pointer to it and casts that
// back to the whole struct.
struct JpegEncodeError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
[[noreturn]] void JpegEncodeFail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegEncodeError*>(cinfo->err)->jump, 1);
}
void JpegEncodeQuiet(j_common_ptr) {}

struct JpegOut {
  const Pixels* pixels;
  JpegOptions options;
  jpeg_compress_struct cinfo{};
  JpegEncodeError error{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> row = {};
};

bool RunJpeg(JpegOut* s) {
  // Fills in the default handlers, so our own go in after it; all are in place before
  // jpeg_create_compress, which can already report an error.
  s->cinfo.err = jpeg_std_error(&s->error.manager);
  s->error.manager.error_exit = JpegEncodeFail;
  s->error.manager.output_message = JpegEncodeQuiet;
  if (setjmp(s->error.jump)) return false;
  const Pixels& p = *s->pixels;
  jpeg_create_compress(&s->cinfo);
  s->created = true;
  jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
  s->cinfo.image_width = p.width;
  s->cinfo.image_height = p.height;
  s->cinfo.input_components = p.channels;
  s->cinfo.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Picks defaults from in_color_space, which must be set by now, and would undo the quality and
  // progression chosen below if it ran after them.
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, s->options.quality, TRUE);
  if (s->options.progressive) jpeg_simple_progression(&s->cinfo);
  jpeg_start_compress(&s->cinfo, TRUE);
  s->row.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.channels));
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    FillRow(p, s->cinfo.next_scanline, s->row);
    JSAMPROW rows[1] = {s->row.data()};
    jpeg_write_scanlines(&s->cinfo, rows, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return true;
}

}  // namespace

Result<std::string> EncodePng(const Pixels& pixels, const PngOptions& options) {
  if (!ValidPixels(pixels)) return Fail("image: invalid pixels");
  PngOut s{.pixels = &pixels, .options = options};
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngEncodeFail, PngEncodeWarn);
  if (s.png == nullptr) return Fail("image: png encoder unavailable");
  s.info = png_create_info_struct(s.png);
  const bool ok = s.info != nullptr && RunPng(&s);
  png_destroy_write_struct(&s.png, s.info ? &s.info : nullptr);
  if (!ok) return Fail("image: encode png");
  // s.out is a member, so a plain return would copy it.
  return std::move(s.out);
}

Result<std::string> EncodeJpeg(const Pixels& pixels, const JpegOptions& options) {
  if (!ValidPixels(pixels)) return Fail("image: invalid pixels");
  JpegOut s{.pixels = &pixels, .options = options};
  const bool ok = RunJpeg(&s);
  if (s.created) jpeg_destroy_compress(&s.cinfo);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(s.buffer), s.size);
  std::free(s.buffer);
  if (!ok) return Fail("image: encode jpeg");
  return out;
}

}  // namespace base::image
