// Base64 in the four forms of RFC 4648: standard and URL-safe alphabets, each padded or raw
// (unpadded). Decoders are strict, so that every byte string has exactly one accepted text: a
// character outside the alphabet (including spaces and line breaks), padding where the form has
// none or missing where it needs it, and non-zero bits after the last byte are kInvalidBase64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::encoding {

inline const base::Error kInvalidBase64 = base::Sentinel("invalid base64");

// Standard alphabet (+ /), padded with '='.
std::string Base64Encode(ByteView bytes);
// The same text appended to out, for a writer that streams large values without a second copy.
void AppendBase64Encode(std::string& out, ByteView bytes);
base::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);
// The same bytes as a string, for callers that keep them as one (no copy out of a vector).
base::Result<std::string> Base64DecodeToString(std::string_view text);

// Standard alphabet, no padding.
std::string Base64RawStdEncode(ByteView bytes);
base::Result<std::vector<std::uint8_t>> Base64RawStdDecode(std::string_view text);

// URL-safe alphabet (- _), padded with '='.
std::string Base64UrlEncode(ByteView bytes);
base::Result<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

// URL-safe alphabet, no padding (JWS, WebAuthn and most tokens).
std::string Base64RawUrlEncode(ByteView bytes);
base::Result<std::vector<std::uint8_t>> Base64RawUrlDecode(std::string_view text);

}  // namespace base::encoding
