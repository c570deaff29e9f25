/*
 * Converts the columns of one row into the record types, with Keep turning a failure into an empty
 * value and remembering the first one. Callers read the columns they want and then test err(),
 * since a default returned for a failure looks the same as a stored value.
 */
#include "internal/costs/rows.h"

namespace costs::rows {

std::string Reader::Text(std::string_view column) {
  return Keep(row_.Get<std::optional<std::string>>(column)).value_or("");
}

std::optional<base::uuid::Uuid> Reader::OptionalId(std::string_view column) {
  const std::optional<std::string> text = Keep(row_.Get<std::optional<std::string>>(column));
  if (!text) return std::nullopt;
  return Keep(base::uuid::Parse(*text));
}

base::uuid::Uuid Reader::Id(std::string_view column) {
  const std::string text = Keep(row_.Get<std::string>(column));
  // A failure in an earlier column ends here too, without a parse; the nil id is only a filler
  // until err() is checked.
  if (err_) return base::uuid::Uuid();
  return Keep(base::uuid::Parse(text));
}

std::optional<base::Time> Reader::OptionalAt(std::string_view column) {
  const std::optional<base::pg::UnixMicros> at =
      Keep(row_.Get<std::optional<base::pg::UnixMicros>>(column));
  if (!at) return std::nullopt;
  return base::Time::FromUnixMicros(at->value);
}

base::Time Reader::At(std::string_view column) {
  return base::Time::FromUnixMicros(Keep(row_.Get<base::pg::UnixMicros>(column)).value);
}

bool Reader::Bool(std::string_view column) { return Keep(row_.Get<bool>(column)); }

std::int64_t Reader::Int(std::string_view column) { return Keep(row_.Get<std::int64_t>(column)); }

std::string Plain(std::string_view stored) {
  base::Result<base::decimal::Decimal> value = base::decimal::Parse(stored);
  return value ? value->String() : std::string(stored);
}

}  // namespace costs::rows
