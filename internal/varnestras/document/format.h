// The string formats of the quote document (ids, dates, decimal texts, numbering affixes) and
// the codes and messages of its field errors, which clients match byte for byte.
#pragma once

#include <string_view>

namespace varnestras::document {

enum class Format {
  kAny,
  kNonEmpty,
  kUuid,
  kDate,
  kDateTime,
  kDecimal4,
  kDecimal6,
  kPositiveDecimal6,
  kSignedDecimal4,
  kPercentage6,
  kTaxID,
  kAffix,
  kToken,
};

bool MatchesFormat(Format f, std::string_view s);

inline constexpr std::string_view kCodeInvalidJSON = "INVALID_JSON";
inline constexpr std::string_view kMessageInvalidJSON = "The document is not valid JSON.";
inline constexpr std::string_view kCodeSchemaValidationFailed = "SCHEMA_VALIDATION_FAILED";
inline constexpr std::string_view kMessageSchemaValidationFailed =
    "The document field does not match the required format.";
inline constexpr std::string_view kCodeCalculationInvalid = "CALCULATION_INVALID";
inline constexpr std::string_view kMessageCalculationInvalid =
    "The document calculation is invalid.";
inline constexpr std::string_view kMessageLinePrice = "The line price cannot be calculated.";
inline constexpr std::string_view kCodeAdjustmentReasonRequired = "ADJUSTMENT_REASON_REQUIRED";
inline constexpr std::string_view kMessageAdjustmentReasonRequired =
    "An analysis needs a reason when its adopted and calculated prices differ.";

}  // namespace varnestras::document
