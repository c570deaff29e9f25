// The two workbooks of a case for people who work outside the system: the estimates with their
// pricing reference, accepted quantities and corrections, and the costs with a summary per
// category. Built in memory from the case document; nothing is stored. Pure and thread-safe.
#pragma once

#include <string>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace executionbilling::ledger {

// The XLSX bytes. ErrInvalid for a stored quantity that is not a quantity text; the writer's
// errors as they are.
base::Result<std::string> BuildEstimateWorkbook(const base::json::Value& c);
// The XLSX bytes. ErrInvalid for a cost of an unknown category or status or an amount out of
// range; the writer's errors as they are.
base::Result<std::string> BuildCostWorkbook(const base::json::Value& c);

}  // namespace executionbilling::ledger
