// Repairs for the three demonstration quotes stored before the numbering rule and the full
// calculation result existed. The workbook export and the quote history apply them when they
// read stored documents; every other quote passes through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace varnestras::document {

// True for "Q-DEMO-20260803-001", "-002" and "-003".
bool IsLegacySampleQuoteNumber(std::string_view quoteNumber) noexcept;

// A legacy sample without itemNumbering gets the one-level ARABIC rule with separator ".", and
// comes back as compact JSON with its members sorted by name; anything else comes back as given.
base::Result<std::string> NormalizeLegacySample(std::string_view document,
                                                std::string_view quoteNumber);

// A legacy sample's result holding only installments and totals that agree with the stored
// document becomes the full calculation result document; anything else comes back as given.
base::Result<std::string> NormalizeLegacySampleCalculationResult(std::string_view document,
                                                                 std::string_view result,
                                                                 std::string_view quoteNumber);

}  // namespace varnestras::document
