// Feeds arbitrary bytes to the quote document validation and calculation. A malformed document
// must always come back as field errors, never as a failure of the machinery; a calculated
// document must calculate again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/validate.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto validated = varnestras::document::Validate(text);
  Check(validated.has_value());
  auto calculated = varnestras::calculation::Calculate(text);
  Check(calculated.has_value());
  const auto& c = *calculated;
  Check(c.FieldErrors.empty() != c.Result.Document.empty());
  if (!validated->empty()) Check(!c.FieldErrors.empty());
  for (const auto& e : c.FieldErrors)
    Check(!e.Path.empty() && e.Path[0] == '/' && !e.Message.empty());
  if (c.FieldErrors.empty()) {
    auto again = varnestras::calculation::Calculate(c.Result.Document);
    Check(again.has_value() && again->FieldErrors.empty() &&
          again->Result.Document == c.Result.Document &&
          again->Result.ResultDocument == c.Result.ResultDocument);
  }
  return 0;
}
