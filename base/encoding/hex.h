// Hexadecimal text for bytes: lower case out, either case in, nothing else accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::encoding {

inline const base::Error kInvalidHex = base::Sentinel("invalid hex");

// Two lower-case digits per byte.
std::string HexEncode(ByteView bytes);

// The bytes of text; odd length or any character other than 0-9, a-f, A-F is kInvalidHex.
base::Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace base::encoding
