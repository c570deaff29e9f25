// What the save's own source files share and nobody else uses.
#pragma once

#include "base/errors/errors.h"

namespace varnestras::save {

// VALIDATION_ERROR with the one field error of a document whose project or contact does not
// belong to the case.
base::Error ProjectMismatch();

}  // namespace varnestras::save
