// The text format of COPY: one row per line, columns separated by tabs, NULL as \N, and
// backslash escapes for backslash, tab, newline and carriage return inside values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace base::pg {

using CopyRow = std::vector<std::optional<std::string>>;

// One line of COPY text, with its trailing newline.
std::string EncodeCopyRow(const CopyRow& row);
// One line as COPY TO STDOUT sends it (the trailing newline optional) back into values.
Result<CopyRow> DecodeCopyRow(std::string_view line);

}  // namespace base::pg
