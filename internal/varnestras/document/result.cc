/*
 * Flattens a calculated document into one record for saving. BuildResult turns the header dates
 * into times, joins the header members into a JSON object and copies totals and customer fields.
 * The dates come first, so a bad one ends the call before the record takes over the serialised
 * texts.
 */
#include "internal/varnestras/document/result.h"

#include "base/json/writer.h"
#include "base/timeutil/civil_date.h"

namespace varnestras::document {
namespace {

base::Result<base::Time> MidnightUTC(std::string_view text) {
  auto date = base::timeutil::ParseDate(text);
  if (!date) return base::Fail(date.error());
  std::chrono::year_month_day ymd{std::chrono::year(date->year),
                                  std::chrono::month(static_cast<unsigned>(date->month)),
                                  std::chrono::day(static_cast<unsigned>(date->day))};
  auto days = std::chrono::sys_days(ymd);
  // Counts whole days from 1970-01-01, so 1970-01-02 gives 1 * 86400 seconds.
  return base::Time::FromUnixSeconds(days.time_since_epoch().count() * 86400);
}

}  // namespace

base::Result<Result> BuildResult(std::string formal, std::string result_document,
                                 const Document& doc) {
  const HeaderFields& h = doc.HeaderInfo;
  Result r;
  auto quoteDate = MidnightUTC(h.QuoteDate);
  if (!quoteDate) return base::Fail(base::Wrap(quoteDate.error(), "parse varnestra date"));
  r.QuoteDate = *quoteDate;
  // Without a validity date the field stays empty, which is not an error.
  if (h.ValidUntil) {
    auto valid = MidnightUTC(*h.ValidUntil);
    if (!valid) return base::Fail(base::Wrap(valid.error(), "parse varnestra valid date"));
    r.ValidUntil = *valid;
  }
  std::string snapshot = "{";
  // Keys are quoted here but values go in as raw JSON, in the order SnapshotMembers holds them;
  // nothing is sorted at this point.
  for (const auto& [key, raw] : h.SnapshotMembers) {
    if (snapshot.size() > 1) snapshot += ',';
    base::json::AppendQuoted(snapshot, key);
    snapshot += ':';
    snapshot += raw;
  }
  snapshot += '}';
  r.CalculationVersion = doc.CalculationVersion;
  // Both texts were passed by value, so they can be moved instead of copied.
  r.Document = std::move(formal);
  r.ResultDocument = std::move(result_document);
  r.CustomerSnapshot = h.CustomerRaw;
  r.HeaderSnapshot = std::move(snapshot);
  r.NetTotal = doc.Totals.NetTotal;
  r.TaxTotal = doc.Totals.TaxTotal;
  r.GrossTotal = doc.Totals.GrossTotal;
  r.CustomerType = h.CustomerType;
  r.CustomerName = h.CustomerName;
  r.EnterpriseTaxID = h.TaxID;
  r.EnterpriseProjectID = h.EnterpriseProjectID;
  r.EnterpriseContactID = h.EnterpriseContactID;
  r.Address = h.Address;
  r.ProjectName = h.ProjectName;
  return r;
}

}  // namespace varnestras::document
