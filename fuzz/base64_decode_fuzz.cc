// Strict base64 decoders must accept at most one text per byte string: whatever a decoder takes,
// its encoder must give back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/strings/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using Decode = base::Result<std::vector<std::uint8_t>> (*)(std::string_view);
  using Encode = std::string (*)(base::encoding::ByteView);
  const std::pair<Decode, Encode> kForms[] = {
      {base::encoding::Base64Decode, base::encoding::Base64Encode},
      {base::encoding::Base64RawStdDecode, base::encoding::Base64RawStdEncode},
      {base::encoding::Base64UrlDecode, base::encoding::Base64UrlEncode},
      {base::encoding::Base64RawUrlDecode, base::encoding::Base64RawUrlEncode},
      {base::encoding::HexDecode, nullptr},
  };
  for (const auto& [decode, encode] : kForms) {
    auto bytes = decode(text);
    if (!bytes) continue;
    std::string again = encode ? encode(*bytes) : base::encoding::HexEncode(*bytes);
    // Hex decoding takes either case, so only its lower-case spelling must come back.
    if (!encode) {
      if (again != base::strings::ToLowerAscii(text)) std::abort();
    } else if (again != text) {
      std::abort();
    }
  }
  return 0;
}
