// Feeds arbitrary bytes to the JSON reader; for every accepted document, writing it and reading
// it back must give the same document, and the canonical form must be a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = base::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ReadOptions options;
  options.max_bytes = 64 * 1024;
  options.record_spans = true;
  auto doc = json::Parse(text, options);
  if (!doc) return 0;
  Check(doc->span().end <= text.size());

  options.max_bytes = SIZE_MAX;
  options.record_spans = false;
  for (bool html_safe : {true, false}) {
    auto again = json::Parse(json::Write(*doc, {.html_safe = html_safe}), options);
    Check(again.has_value() && *again == *doc);
  }
  auto indented = json::Parse(json::Write(*doc, {.indent = true}), options);
  Check(indented.has_value() && *indented == *doc);

  const std::string canonical = json::Canonical(*doc);
  auto reread = json::Parse(canonical, options);
  Check(reread.has_value() && json::Canonical(*reread) == canonical);
  return 0;
}
