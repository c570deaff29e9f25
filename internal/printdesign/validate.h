// ValidateSpec: whether a print spec may be rendered, stored or reported as valid. It checks the
// version, page and typography values, the layout, every section, column, placement and element,
// the line table, that no block is placed twice and that every required block and element is
// shown, and every style object against the closed property list and one grammar per property.
//
// Pure and safe for concurrent use.
#pragma once

#include "base/errors/errors.h"
#include "internal/printdesign/design.h"

namespace printdesign {

// Success, or the first fault found, wrapping ErrInvalidSpec; its message ("invalid print spec:
// …") names the place and is what the client is shown.
base::Error ValidateSpec(const PrintSpec& spec);

}  // namespace printdesign
