// Validate decides whether a JSON text is a valid quote document and, if not, says where and
// why. A pure function of the text, safe to run in any number of threads at once.
#pragma once

#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "internal/varnestras/document/document.h"

namespace varnestras::document {

// An empty list for a valid document; a non-empty, sorted list of field errors for an invalid
// one; an error ("validate varnestra document schema: …", "decode schema-valid varnestra
// document: …") only when the machinery itself fails.
base::Result<std::vector<FieldError>> Validate(std::string_view text);

// Validate, also handing back the decoded view of a valid document (out is unspecified
// otherwise), so that the calculation reads the text once.
base::Result<std::vector<FieldError>> ValidateInto(std::string_view text, Document& out);

}  // namespace varnestras::document
