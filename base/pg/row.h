// Row and Rows hold a query's result in the server's text format, decoded on demand by Get<T>.
//
// Get<T> supports std::string, std::int32_t, std::int64_t, bool, double, Bytes (bytea, decoded
// from the server's hex form), UnixMicros (timestamptz) and std::optional of each; a NULL read
// into a non-optional T is an error, so a schema change that makes a column nullable is noticed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace base::pg {

namespace internal {
class Session;
}  // namespace internal
class RowScanner;

using Bytes = std::vector<std::uint8_t>;

// A timestamptz read back: microseconds since 1970-01-01 00:00:00 UTC.
struct UnixMicros {
  std::int64_t value = 0;
  friend bool operator==(const UnixMicros&, const UnixMicros&) = default;
};

// Decoders from the text format; exposed for Row::Get and its tests.
Error ScanText(std::string_view text, std::string* out);
Error ScanText(std::string_view text, std::int32_t* out);
Error ScanText(std::string_view text, std::int64_t* out);
Error ScanText(std::string_view text, bool* out);
Error ScanText(std::string_view text, double* out);
Error ScanText(std::string_view text, Bytes* out);
Error ScanText(std::string_view text, UnixMicros* out);

class Row {
 public:
  using Values = std::vector<std::optional<std::string>>;

  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, Values values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& columns() const;

  // The column's position, or an error naming it when the result has no such column.
  Result<std::size_t> IndexOf(std::string_view name) const;

  // True for SQL NULL; an unknown column counts as not null (Get reports it).
  bool IsNull(std::size_t index) const;
  bool IsNull(std::string_view name) const;

  // Moves the column's text out of the row, nullopt for NULL or a column the row does not have;
  // the column then reads as an empty text. For a large value that its reader goes on to keep
  // (a document parsed in place), which Get would copy.
  std::optional<std::string> TakeText(std::size_t index) noexcept {
    if (index >= values_.size() || !values_[index]) return std::nullopt;
    std::optional<std::string> out = std::move(values_[index]);
    values_[index].emplace();
    return out;
  }

  template <typename T>
  Result<T> Get(std::size_t index) const {
    if (index >= values_.size()) return Fail(OutOfRange(index));
    T out{};
    if (Error err = Scan(values_[index], &out)) return Fail(Wrap(err, ColumnStage(index)));
    return out;
  }
  template <typename T>
  Result<T> Get(std::string_view name) const {
    Result<std::size_t> index = IndexOf(name);
    if (!index) return Fail(index.error());
    return Get<T>(*index);
  }

 private:
  // A streamed result refills one row in place; the scanner reads ids without a copy.
  friend class internal::Session;
  friend class RowScanner;

  template <typename T>
  static Error Scan(const std::optional<std::string>& v, T* out) {
    if (!v) return Error("unexpected null");
    return ScanText(*v, out);
  }
  template <typename T>
  static Error Scan(const std::optional<std::string>& v, std::optional<T>* out) {
    if (!v) {
      out->reset();
      return {};
    }
    T inner{};
    if (Error err = ScanText(*v, &inner)) return err;
    *out = std::move(inner);
    return {};
  }
  Error OutOfRange(std::size_t index) const;
  std::string ColumnStage(std::size_t index) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  Values values_;
};

// All rows of a result, with its column names.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& columns() const;
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  Row& operator[](std::size_t i) { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const noexcept { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const noexcept { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

}  // namespace base::pg
