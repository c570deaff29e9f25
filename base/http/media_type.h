// Media types with parameters ("multipart/form-data; boundary=x", "form-data; name=\"f\""), read
// as Go's mime.ParseMediaType reads them, including RFC 2231 "name*=utf-8''%E2%82%AC" values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace base::http {

inline const Error kInvalidMediaType = Sentinel("http: invalid media type");

struct MediaType {
  std::string type;  // lower case, "type/subtype" or a bare token (dispositions)
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  // The value of parameter name (lower case), if present.
  std::optional<std::string_view> Param(std::string_view name) const;
};

Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace base::http
