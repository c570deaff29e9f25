// The refusals of the public-works exports: each reads "workbook export validation failed: …"
// and is ErrInvalidExport for base::Is, which the handler answers with 422 "INVALID_EXPORT".
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace publicworks::exports {

base::Error InvalidExport(std::string_view reason);

}  // namespace publicworks::exports
