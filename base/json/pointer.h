// JSON pointers (RFC 6901) for error paths: "/items/0/code", with "~" written "~0" and "/"
// written "~1" inside a key. The empty pointer names the whole document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::json {

// parent + "/" + key with the key escaped.
std::string PointerAppend(std::string_view parent, std::string_view key);
// parent + "/" + index.
std::string PointerAppend(std::string_view parent, size_t index);
// The pointer's escaping of one key.
std::string PointerEscape(std::string_view key);

}  // namespace base::json
