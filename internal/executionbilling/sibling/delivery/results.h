// The report-results document "tarnvik-report-results/v2": what became of each field-report
// revision a sibling installation sent for a case (its verification state and the feedback
// written about that report alone). The writer gives the same bytes for the same content, since a
// stored document is later compared byte for byte with a fresh projection; the reader is strict.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace executionbilling::sibling::delivery {

inline constexpr std::string_view kReportResultsFormat = "tarnvik-report-results/v2";
inline constexpr size_t kMaxReportResultsBytes = 16'777'216;
inline constexpr int64_t kMaxReportResultsRevision = 9'007'199'254'740'991;

struct ReportResultFeedback {
  std::string id;
  int64_t revision = 0;
  std::string kind;
  std::string message;
  friend bool operator==(const ReportResultFeedback&, const ReportResultFeedback&) = default;
};

struct ReportResultRecord {
  std::string sourceRecordId;
  int64_t sourceRevision = 0;
  std::string status;
  std::vector<ReportResultFeedback> feedback;
  friend bool operator==(const ReportResultRecord&, const ReportResultRecord&) = default;
};

struct ReportResults {
  std::string caseId;
  int64_t caseRevision = 0;
  std::vector<ReportResultRecord> records;
  friend bool operator==(const ReportResults&, const ReportResults&) = default;
};

// The key under which an answered record revision is matched: a UUID id in canonical lower case,
// any other id unchanged.
struct resultsSourceVersion {
  std::string id;
  int64_t revision = 0;
  friend auto operator<=>(const resultsSourceVersion&, const resultsSourceVersion&) = default;
};
resultsSourceVersion resultsSourceKey(std::string_view id, int64_t revision);

// 36 characters with hyphens in the UUID places, a non-nil UUID in letters of either case.
bool reportResultSourceID(std::string_view id);

// The compact encoding, members in the format's order.
std::string EncodeReportResults(const ReportResults& doc);
// The strict reader; every refusal is ledger::ErrInvalid.
base::Result<ReportResults> decodeReportResults(std::string_view bytes);
// The document for one recipient installation from the case as it stands: its sibling reports
// from that installation, each with the feedback about that report alone, sorted. ErrInvalid
// when the case holds no report from the recipient or a feedback the reader would refuse.
base::Result<ReportResults> projectReportResults(std::string_view company,
                                                 std::string_view recipient,
                                                 const base::json::Value& c);

}  // namespace executionbilling::sibling::delivery
