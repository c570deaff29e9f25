/*
 * Reads costing bodies, writes their answers and checks decimals against the columns that will
 * hold them. A body passes through Decode into the members its caller declares; TrimText and
 * ParseDecimal then clean up the texts, and FitsColumn and StoresAsZero let the caller judge an
 * amount before a write. Results and errors of the store leave through WriteData. Nothing here
 * keeps state between calls.
 */
#include "internal/costs/json.h"

#include <utility>

#include "base/http/json_response.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"
#include "internal/costs/costs.h"

namespace costs {

base::Error Decode(base::http::Request& req,
                   const std::function<void(base::json::ObjectDecoder&)>& declare) {
  base::Result<std::string> body = req.ReadBody(kMaxBodyBytes);
  if (!body) return body.error();
  return base::json::DecodeStrict(*body, kMaxBodyBytes, [&](const base::json::Value& v) {
    base::json::ObjectDecoder d(v, "");
    declare(d);
    // Finish runs after declare because only then are all permitted members known; its error
    // becomes Decode's own.
    return d.Finish();
  });
}

void WriteError(base::http::ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

void WriteData(base::http::ResponseWriter& w, int status, const base::Error& err,
               base::json::Value data) {
  if (!err) {
    base::http::WriteJsonBody(
        w, status, base::json::Write(base::json::Value::Object().Set("data", std::move(data))));
    return;
  }
  // Three entries share 409 and two share 422, so a client must tell them apart by code, not by
  // status.
  const base::http::ErrorMapping kMappings[] = {
      {ErrNotFound, 404, "NOT_FOUND"},
      {ErrConflict, 409, "BOM_CONFLICT"},
      {ErrInvalidPurpose, 422, "INVALID_ITEM_PURPOSE"},
      {ErrCostShareExceeded, 422, "BOM_COST_SHARE_EXCEEDED"},
      {ErrIdempotencyReused, 409, "IDEMPOTENCY_KEY_REUSED"},
      {ErrAnalysisConflict, 409, "COST_ANALYSIS_CONFLICT"},
  };
  base::http::WriteMappedError(w, err, kMappings, "costs");
}

std::optional<base::decimal::Decimal> ParseDecimal(std::string_view text) {
  base::Result<base::decimal::Decimal> value = base::decimal::Parse(base::unicode::TrimSpace(text));
  if (!value) return std::nullopt;
  return *value;
}

bool FitsColumn(const base::decimal::Decimal& value, int places, int integer_digits) {
  // Rounding comes before the comparison: with 6 places and 13 digits, 9999999999999.9999999
  // becomes 10^13, which equals limit and is refused.
  const base::decimal::Decimal stored = value.Round(places);
  const base::decimal::Decimal limit(1, integer_digits);
  return stored < limit && stored > -limit;
}

bool StoresAsZero(const base::decimal::Decimal& value, int places) {
  return value.Round(places).IsZero();
}

base::json::Value AICandidateJson(const AICandidateInput& c) {
  using base::json::Value;
  Value v = Value::Object().Set("itemId", Value::String(c.item_id.ToString()));
  if (!c.item_code.empty()) v.Set("itemCode", Value::String(c.item_code));
  if (!c.item_name.empty()) v.Set("itemName", Value::String(c.item_name));
  return std::move(v)
      .Set("reason", Value::String(c.reason))
      .Set("uncertainty", Value::String(c.uncertainty))
      .Set("selected", Value::Bool(c.selected));
}

std::string TrimText(std::string_view text) { return std::string(base::unicode::TrimSpace(text)); }

}  // namespace costs
