#include "base/http/request.h"

namespace base::http {

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  path_values.emplace_back(std::string(name), std::string(value));
}

Result<std::string> Request::ReadBody(size_t max) {
  std::string out;
  if (body == nullptr || content_length == 0) return out;
  if (content_length > 0 && static_cast<std::uint64_t>(content_length) > max) {
    return Fail(kBodyTooLarge);
  }
  if (content_length > 0) out.reserve(static_cast<size_t>(content_length));
  char buf[16384];
  for (;;) {
    // One byte past the cap tells a body of exactly max bytes from a longer one.
    size_t want = std::min(sizeof buf, max + 1 - out.size());
    Result<size_t> n = body->Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > max) return Fail(kBodyTooLarge);
  }
}

}  // namespace base::http
