// The summary record of a calculated quote document: the stored bytes and the values that the
// quote save keeps in columns of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "internal/varnestras/document/document.h"

namespace varnestras::document {

struct Result {
  std::string CalculationVersion;
  std::string Document;          // the formal document
  std::string ResultDocument;    // the calculation result document
  std::string CustomerSnapshot;  // the header's customer, byte for byte as in the input
  std::string HeaderSnapshot;    // the header without customer, compact, members sorted
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
  base::Time QuoteDate;  // midnight UTC of the header's date
  std::optional<base::Time> ValidUntil;
  std::string CustomerType;
  std::string CustomerName;
  std::optional<std::string> EnterpriseTaxID;
  std::optional<std::string> EnterpriseProjectID;
  std::optional<std::string> EnterpriseContactID;
  std::optional<std::string> Address;
  std::optional<std::string> ProjectName;
};

// Fills the record from the two serialised documents and the calculated view. Errors: "parse
// varnestra date: …", "parse varnestra valid date: …".
base::Result<Result> BuildResult(std::string formal, std::string result_document,
                                 const Document& doc);

}  // namespace varnestras::document
