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

// Every value's recorded span must hold exactly that value.
void CheckSpans(std::string_view text, const base::json::Value& v) {
  namespace json = base::json;
  const json::Span s = v.span();
  Check(s.begin < s.end && s.end <= text.size());
  json::ReadOptions options;
  options.max_bytes = SIZE_MAX;
  auto alone = json::Parse(text.substr(s.begin, s.end - s.begin), options);
  Check(alone.has_value() && *alone == v);
  if (v.is_array()) {
    for (const auto& e : v.elements()) CheckSpans(text, e);
  } else if (v.is_object()) {
    for (const auto& m : v.members()) CheckSpans(text, m.value);
  }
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
  CheckSpans(text, *doc);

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
