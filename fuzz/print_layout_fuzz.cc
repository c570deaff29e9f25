// Feeds arbitrary bytes, read as a print spec document, to validation and rendering. A spec
// renders exactly when it validates, a refusal always wraps ErrInvalidSpec, and a valid spec
// written out and read back is the same spec and renders to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/printdesign/design.h"
#include "internal/printdesign/render.h"
#include "internal/printdesign/validate.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = base::json::Parse(text);
  if (!document) return 0;
  printdesign::PrintSpec spec;
  if (printdesign::FromJson(*document, "", spec)) return 0;
  const base::Error invalid = printdesign::ValidateSpec(spec);
  const auto rendered = printdesign::RenderSpec(spec);
  Check(rendered.has_value() == invalid.ok());
  if (invalid) {
    Check(base::Is(invalid, printdesign::ErrInvalidSpec));
    Check(invalid.Message().starts_with("invalid print spec: "));
    Check(rendered.error().Message() == invalid.Message());
    return 0;
  }
  auto again = base::json::Parse(base::json::Write(printdesign::ToJson(spec)));
  Check(again.has_value());
  printdesign::PrintSpec back;
  Check(printdesign::FromJson(*again, "", back).ok() && back == spec);
  const auto rerendered = printdesign::RenderSpec(back);
  Check(rerendered.has_value() && rerendered->html == rendered->html &&
        rerendered->css == rendered->css);
  return 0;
}
