// Feeds arbitrary bytes to the multipart form reader as a request body. The first byte picks
// the read size so that delimiters and headers get split at every position.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/httptest.h"
#include "base/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = static_cast<size_t>(data[0] % 17) + 1;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::http::TestRequest req = base::http::NewRequest("POST", "/", std::move(body), chunk);
  req.header.Set("Content-Type", "multipart/form-data; boundary=b0undary");
  base::http::MultipartOptions opts;
  opts.max_parts = 8;
  opts.max_part_header_bytes = 512;
  opts.memory_limit = 256;  // small, so the spill path runs too
  auto form = base::http::ReadMultipartForm(req, opts);
  if (form) {
    for (const auto& p : form->parts) (void)p.ReadAll(1 << 20);
  }
  return 0;
}
