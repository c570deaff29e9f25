/*
 * Prices a quote draft and turns the result into the values a version is made from, refusing a
 * document that no longer fits its case. CalculateDocument checks the two version strings first,
 * runs the pricing engine, turns its field errors into one save error, and then compares customer
 * and project with the Source. Only a result that passes has its members moved into the
 * CalculatedVersion. The helpers work on their arguments and constants alone, so calls share no
 * mutable state.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/jsonschema/compare.h"
#include "base/timeutil/zone.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/save/save.h"
#include "internal/varnestras/save/save_internal.h"

namespace varnestras::save {
namespace {

const FieldError kUnsupportedSchema = {"/schemaVersion", "UNSUPPORTED_SCHEMA_VERSION",
                                       "The varnestra document schema version is not supported."};
const FieldError kUnsupportedCalculation = {"/calculationVersion",
                                            "UNSUPPORTED_CALCULATION_VERSION",
                                            "The varnestra calculation version is not supported."};
const FieldError kCustomerMismatch = {"/header/customer", "CUSTOMER_IDENTITY_MISMATCH",
                                      "The varnestra customer does not match the varnestra case."};

base::Error CustomerMismatch() { return NewError(code::kValidationError, {kCustomerMismatch}); }

// Two layers of absence: a failed Result means the text is malformed, while a successful one
// holding nullopt means there was no text. Callers test the outer layer before they look at the
// inner one.
base::Result<std::optional<base::uuid::Uuid>> OptionalUUID(const std::optional<std::string>& text) {
  if (!text) return std::optional<base::uuid::Uuid>();
  auto id = base::uuid::ParseAnyForm(*text);
  if (!id) return base::Fail(id.error());
  return std::optional<base::uuid::Uuid>(*id);
}

base::Result<base::json::Value> ParseSnapshot(std::string_view text) {
  return base::json::Parse(text, {.max_bytes = document::kMaxDocumentBytes});
}

// A snapshot that cannot be decoded is an internal error with its cause, since the engine produced
// it; an id that differs from the case's is a validation error.
base::Error ValidateEnterpriseCustomer(const Source& source, const document::Result& result) {
  std::string customer_id;
  base::Error decoded = base::json::DecodeStrict(
      result.CustomerSnapshot, document::kMaxDocumentBytes, [&](const base::json::Value& v) {
        if (!v.is_object()) return base::Error("customer snapshot is not an object");
        const base::json::Value* id = v.Find("enterpriseCustomerId");
        // A missing id reads as none, which no case has.
        if (id == nullptr || id->is_null()) return base::Error();
        if (!id->is_string()) return base::Error("enterprise customer id is not text");
        customer_id = id->string_value();
        return base::Error();
      });
  if (decoded) return NewError(code::kInternalError, {}, decoded);
  // Ids are compared as parsed values, so two spellings of one id match. Text that does not parse
  // counts as a mismatch.
  auto id = base::uuid::ParseAnyForm(customer_id);
  if (!id || !source.EnterpriseCustomerID || *id != *source.EnterpriseCustomerID) {
    return CustomerMismatch();
  }
  auto project = OptionalUUID(result.EnterpriseProjectID);
  if (!project) return ProjectMismatch();
  // The case's project binds the document only when there is one: a case with project A refuses
  // both project B and none, while a case without a project accepts either.
  if (source.EnterpriseProjectID && *project != source.EnterpriseProjectID) {
    return ProjectMismatch();
  }
  // A project needs a contact beside it. Only presence is tested here; CalculateDocument parses
  // the contact id.
  if (*project && !result.EnterpriseContactID) return ProjectMismatch();
  return {};
}

base::Error ValidatePersonalCustomer(const Source& source, const document::Result& result) {
  // The mere presence of either enterprise id refuses a personal document, before the snapshots
  // are read.
  if (result.EnterpriseProjectID || result.EnterpriseContactID) return ProjectMismatch();
  auto want = ParseSnapshot(source.PersonalCustomerSnapshot);
  if (!want) return NewError(code::kInternalError, {}, want.error());
  auto got = ParseSnapshot(result.CustomerSnapshot);
  if (!got) return NewError(code::kInternalError, {}, got.error());
  // Parsed values are compared, not text, so a difference in whitespace alone is no mismatch.
  if (!base::jsonschema::JsonEqual(*want, *got)) return CustomerMismatch();
  return {};
}

// The customer of the priced document must still be the case's: drafts may edit the document
// freely, but a version belongs to its case's customer for good.
base::Error ValidateCustomerIdentity(const Source& source, const document::Result& result) {
  if (result.CustomerType != source.CaseCustomerType) return CustomerMismatch();
  if (result.CustomerType == "ENTERPRISE") return ValidateEnterpriseCustomer(source, result);
  return ValidatePersonalCustomer(source, result);
}

}  // namespace

// Outside the unnamed namespace, so other code of varnestras::save can return the same error. The
// path names the project even when the contact is what is missing or malformed.
base::Error ProjectMismatch() {
  return NewError(code::kValidationError,
                  {{"/header/enterpriseProjectId", "PROJECT_IDENTITY_MISMATCH",
                    "The varnestra project does not match the varnestra case."}});
}

base::Result<CalculatedVersion> CalculateDocument(const base::Context&, const Source& source) {
  if (source.DocumentSchema != document::kSchemaVersion) {
    return base::Fail(NewError(code::kValidationError, {kUnsupportedSchema}));
  }
  if (source.CalculationVersion != document::kCalculationV1 &&
      source.CalculationVersion != document::kCalculationV2) {
    return base::Fail(NewError(code::kCalculationInvalid, {kUnsupportedCalculation}));
  }
  auto calculated = calculation::Calculate(source.Document);
  // A failed Result means the engine itself failed; faults in the document arrive as FieldErrors
  // in a successful one.
  if (!calculated) return base::Fail(NewError(code::kInternalError, {}, calculated.error()));
  if (!calculated->FieldErrors.empty()) {
    std::vector<FieldError> errors;
    errors.reserve(calculated->FieldErrors.size());
    bool invalid_calculation = false;
    for (document::FieldError& e : calculated->FieldErrors) {
      // One CALCULATION_INVALID among the errors decides the code of the whole answer, wherever it
      // stands in the list. The test must come before the next statement, which moves e.Code away.
      invalid_calculation = invalid_calculation || e.Code == code::kCalculationInvalid;
      errors.push_back({std::move(e.Path), std::move(e.Code), std::move(e.Message)});
    }
    return base::Fail(
        NewError(invalid_calculation ? code::kCalculationInvalid : code::kValidationError, errors));
  }
  document::Result& result = calculated->Result;
  // Must run before the moves below, which empty the members it reads.
  if (base::Error err = ValidateCustomerIdentity(source, result)) return base::Fail(err);
  auto project = OptionalUUID(result.EnterpriseProjectID);
  auto contact = OptionalUUID(result.EnterpriseContactID);
  if (!project || !contact) return base::Fail(ProjectMismatch());

  const base::timeutil::Zone utc = base::timeutil::Utc();
  CalculatedVersion v{
      .Document = std::move(result.Document),
      .ResultDocument = std::move(result.ResultDocument),
      .CustomerSnapshot = std::move(result.CustomerSnapshot),
      .HeaderSnapshot = std::move(result.HeaderSnapshot),
      .NetTotal = result.NetTotal,
      .TaxTotal = result.TaxTotal,
      .GrossTotal = result.GrossTotal,
      .QuoteDate = utc.DateAt(result.QuoteDate),
      .CustomerType = std::move(result.CustomerType),
      .CustomerName = std::move(result.CustomerName),
      .EnterpriseTaxID = std::move(result.EnterpriseTaxID),
      .EnterpriseProjectID = *project,
      .EnterpriseContactID = *contact,
      .Address = std::move(result.Address),
      .ProjectName = std::move(result.ProjectName),
  };
  if (result.ValidUntil) v.ValidUntil = utc.DateAt(*result.ValidUntil);
  return v;
}

}  // namespace varnestras::save
