// Calculate is the pricing engine over a whole quote document: it validates the text, recomputes
// every computed member from the inputs and returns the formal document, the calculation result
// document and the summary record, or the field errors that stop it. The same text always gives
// the same bytes; all state lives in the call, so any number of threads may calculate at once.
#pragma once

#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/document/result.h"

namespace varnestras::calculation {

struct DocumentCalculation {
  document::Result Result;                        // empty when FieldErrors is not
  std::vector<document::FieldError> FieldErrors;  // sorted by path, then code
};

// An error only for a failure of the machinery (the validator's, or "decode validated varnestra
// document: …", "encode formal varnestra document: …", "encode calculation result: …", "parse
// varnestra date: …"); every problem of the document is a field error.
base::Result<DocumentCalculation> Calculate(std::string_view text);

}  // namespace varnestras::calculation
