// Private to the customers store: parameters and row reading shared by its source files, and
// the one mapping of constraint violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "base/pg/error.h"
#include "base/pg/param.h"
#include "base/pg/row.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/customers/customers.h"

namespace customers::internal {

inline base::pg::Param IdParam(const base::uuid::Uuid& id) {
  return base::pg::Param::Uuid(id.ToString());
}
inline base::pg::Param TimeParam(base::Time t) {
  return base::pg::Param::Timestamptz(t.UnixMicros());
}

// Unique and foreign-key violations are the caller's conflict; every other failure, check
// violations included, stays what it was.
inline base::Error ConstraintError(const base::Error& err) {
  const std::string_view state = base::pg::SqlState(err);
  if (state == "23505" || state == "23503") return ErrConflict;
  return err;
}

// How many rows a write changed: zero is the only "not found" signal of the writes.
inline base::Error NotFoundUnlessChanged(const base::Result<std::int64_t>& changed) {
  if (!changed) return changed.error();
  return *changed == 0 ? ErrNotFound : base::Error();
}

// Reads the columns of one row in order and keeps the first failure, so a scan reads as a list
// of fields followed by one check.
class RowReader {
 public:
  explicit RowReader(const base::pg::Row& row) : row_(row) {}

  std::string Text() { return Get<std::string>(); }
  bool Bool() { return Get<bool>(); }
  std::int32_t Int32() { return Get<std::int32_t>(); }
  std::int64_t Int64() { return Get<std::int64_t>(); }
  base::uuid::Uuid Id() { return ToId(Get<std::string>()); }
  std::optional<base::uuid::Uuid> OptionalId() {
    const std::optional<std::string> text = Get<std::optional<std::string>>();
    if (!text) return std::nullopt;
    return ToId(*text);
  }
  base::Time At() { return base::Time::FromUnixMicros(Get<base::pg::UnixMicros>().value); }
  std::optional<base::Time> OptionalAt() {
    const std::optional<base::pg::UnixMicros> at = Get<std::optional<base::pg::UnixMicros>>();
    if (!at) return std::nullopt;
    return base::Time::FromUnixMicros(at->value);
  }

  const base::Error& error() const { return err_; }

 private:
  template <typename T>
  T Get() {
    const std::size_t index = next_++;
    if (err_) return T{};
    base::Result<T> value = row_.Get<T>(index);
    if (!value) {
      err_ = value.error();
      return T{};
    }
    return std::move(*value);
  }
  base::uuid::Uuid ToId(const std::string& text) {
    base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
    if (!id) {
      if (!err_) err_ = id.error();
      return {};
    }
    return *id;
  }

  const base::pg::Row& row_;
  std::size_t next_ = 0;
  base::Error err_;
};

// The seven contact columns, id first, optional texts already read as empty when NULL.
base::Result<Contact> ScanContact(RowReader& r);

}  // namespace customers::internal
