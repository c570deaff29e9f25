// The documents exchanged with the field product: batches of field records read into the case
// (FIELD_REPORTS), the work package of one assignment (WORK_PACKAGE), the per-record results of
// an import (REPORT_RESULTS) and the work catalogue of all lines. Pure and thread-safe; the
// callers store the case.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace executionbilling::ledger {

inline constexpr std::string_view kFieldExchangeFormat = "velmaris-field-exchange/v1";
inline constexpr size_t kMaxFieldBatchBytes = 10'485'760;
// A work-package item's size and grade (規格), under the member name the field application reads.
inline constexpr std::string_view kItemParticularsMember = "specification";

// Whether a decoded field record keeps every rule of its format.
bool ValidFieldRecord(const base::json::Value& record);

// Reads a FIELD_REPORTS batch (its bytes) into the case: new reports, unconfirmed conditions that
// cited an older revision, and one more import result. Neither the revision nor the events
// change. ErrInvalid, ErrForbidden (a batch of another case) or ErrOperation (a batch id or a
// record revision seen before with other content); then c is unchanged.
base::Error ImportReports(base::json::Value& c, std::string_view batch);
// The same for a batch already parsed (at most kMaxFieldBatchBytes as text); it is checked
// strictly here.
base::Error ImportDecodedReports(base::json::Value& c, const base::json::Value& batch);

// The provenance check of an UNVERIFIED manual report before a reviewer confirms it; fills its
// record date and item revision from the stored record. ErrInvalid when the report no longer
// says what its record said.
base::Error ConfirmManualReportSource(const base::json::Value& c, base::json::Value& report);

// The work package of the assignment for the exporting source. ErrNotFound for an unknown or
// revoked assignment, ErrInvalid for an assignment or line that the format cannot carry.
base::Result<base::json::Value> WorkPackage(const base::json::Value& c,
                                            std::string_view assignment_id,
                                            const base::json::Value& source, base::Time now);

// The work catalogue of every line of the case, without prices. ErrInvalid as WorkPackage.
base::Result<base::json::Value> WorkCatalog(const base::json::Value& c,
                                            const base::uuid::Uuid& batch_id, base::Time now);

// The REPORT_RESULTS document of an import of the case, with the review feedback on it.
base::Result<base::json::Value> ReportResults(const base::json::Value& c, std::string_view batch_id,
                                              const base::json::Value& source, base::Time now);

}  // namespace executionbilling::ledger
