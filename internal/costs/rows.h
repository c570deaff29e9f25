// Conversions between the store's records and query parameters and rows, shared by the BOM and
// the analysis halves of Store. Private to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/pg/param.h"
#include "base/pg/row.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace costs::rows {

inline base::pg::Param At(base::Time t) { return base::pg::Param::Timestamptz(t.UnixMicros()); }
// NULL for an empty text.
inline base::pg::Param TextOrNull(std::string_view text) {
  return text.empty() ? base::pg::Param() : base::pg::Param(text);
}
// NULL when absent; the decimal's own text otherwise, which numeric columns read exactly.
inline base::pg::Param DecimalOrNull(const std::optional<base::decimal::Decimal>& value) {
  return value ? base::pg::Param(value->String()) : base::pg::Param();
}

// The error of a result, or success.
template <typename T>
base::Error ErrorOf(const base::Result<T>& result) {
  return result ? base::Error() : result.error();
}

// Reads the columns of one row by name, keeping the first failure for err(), so that a scan
// reads as a list of columns. Not safe for concurrent use.
class Reader {
 public:
  explicit Reader(const base::pg::Row& row) : row_(row) {}
  // "" for NULL.
  std::string Text(std::string_view column);
  base::uuid::Uuid Id(std::string_view column);
  std::optional<base::uuid::Uuid> OptionalId(std::string_view column);
  base::Time At(std::string_view column);
  std::optional<base::Time> OptionalAt(std::string_view column);
  bool Bool(std::string_view column);
  std::int64_t Int(std::string_view column);
  const base::Error& err() const { return err_; }

 private:
  template <typename T>
  T Keep(base::Result<T> value) {
    if (value) return std::move(*value);
    if (!err_) err_ = value.error();
    return T{};
  }
  const base::pg::Row& row_;
  base::Error err_;
};

// The decimal's plain text without trailing zeros ("2.500000" → "2.5"), how decimals are written
// into stored snapshots and previews.
std::string Plain(std::string_view stored);

}  // namespace costs::rows
