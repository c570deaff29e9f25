// The source history of a case: every field report revision it holds with the date, location
// and source record at its origin, newest dates first, as JSON and as a one-sheet workbook.
// Computed from the case document on each call; pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace executionbilling::ledger {

// Empty members set no condition.
struct SourceHistoryFilter {
  std::string FromDate;
  std::string ToDate;
  std::string Location;
};

bool ValidSourceHistoryFilter(const SourceHistoryFilter& f);
// The filter of a raw URL query: only fromDate, toDate and location, each at most once, an empty
// value counting as absent. ErrInvalid otherwise, and for an invalid filter.
base::Result<SourceHistoryFilter> SourceHistoryFilterFromQuery(std::string_view raw_query);

// {caseId, caseRevision, locations, entries}. ErrInvalid for an invalid filter or when any report
// has no readable record date, contradicts its source's date or has a malformed source key.
base::Result<base::json::Value> ProjectSourceHistory(const SourceHistoryFilter& f,
                                                     const base::json::Value& c);

// The sheet "施工來源歷程" of a projected history.
base::Result<std::string> BuildSourceHistoryWorkbook(const base::json::Value& history);

}  // namespace executionbilling::ledger
