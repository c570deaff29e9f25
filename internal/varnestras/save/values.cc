/*
 * Builds and reads the values around saving a quote: an error that carries a code with its field
 * errors, the JSON form of a response, and the printed quote number. ToJson and ResponseFromJson
 * share their key names, so a key changed in one must change in the other. The HTTP status is not
 * in the JSON and has to be supplied when reading back.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/json/decode.h"
#include "base/timeutil/rfc3339.h"
#include "internal/varnestras/save/save.h"

namespace varnestras::save {

base::Error NewError(std::string_view code, std::vector<FieldError> field_errors,
                     base::Error cause) {
  return base::WithDetail(std::string(code),
                          Error{.Code = std::string(code), .FieldErrors = std::move(field_errors)},
                          std::move(cause));
}

const Error* ErrorOf(const base::Error& err) { return base::As<Error>(err); }

base::json::Value ToJson(const Response& r) {
  using base::json::Value;
  return Value::Object()
      .Set("quoteCaseId", Value::String(r.QuoteCaseID.ToString()))
      .Set("quoteNumber", Value::String(r.QuoteNumber))
      .Set("quoteVersionId", Value::String(r.QuoteVersionID.ToString()))
      .Set("versionNo", Value::Number(r.VersionNo))
      .Set("netTotal", Value::Number(r.NetTotal))
      .Set("taxTotal", Value::Number(r.TaxTotal))
      .Set("grossTotal", Value::Number(r.GrossTotal))
      .Set("savedAt", Value::String(base::timeutil::FormatRfc3339Nano(r.SavedAt)));
}

base::Result<Response> ResponseFromJson(const base::json::Value& data, int status) {
  Response r{.HTTPStatus = status};
  // The IDs and the time are decoded as plain text and converted only after Finish reports no
  // error.
  std::string case_id, version_id, saved_at;
  base::json::ObjectDecoder d(data, "/data");
  d.Required("quoteCaseId", case_id);
  d.Required("quoteNumber", r.QuoteNumber);
  d.Required("quoteVersionId", version_id);
  d.Required("versionNo", r.VersionNo);
  d.Required("netTotal", r.NetTotal);
  d.Required("taxTotal", r.TaxTotal);
  d.Required("grossTotal", r.GrossTotal);
  d.Required("savedAt", saved_at);
  if (base::Error err = d.Finish()) return base::Fail(err);
  auto case_uuid = base::uuid::Parse(case_id);
  auto version_uuid = base::uuid::Parse(version_id);
  auto at = base::timeutil::ParseRfc3339(saved_at);
  // One ID or time that fails to parse rejects the whole answer; the dereferences below rely on
  // this check.
  if (!case_uuid || !version_uuid || !at) return base::Fail("stored save answer does not read");
  r.QuoteCaseID = *case_uuid;
  r.QuoteVersionID = *version_uuid;
  r.SavedAt = *at;
  return r;
}

// The widths are minimums: 2025-03-01 with sequence 7 gives Q-20250301-007, and sequence 1234
// gives Q-20250301-1234.
std::string FormatQuoteNumber(const base::timeutil::CivilDate& date, std::int64_t sequence) {
  return fmt::format("Q-{:04d}{:02d}{:02d}-{:03d}", date.year, date.month, date.day, sequence);
}

}  // namespace varnestras::save
