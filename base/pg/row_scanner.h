// RowScanner reads the columns of one Row in turn and keeps the first failure, so that a store's
// scan reads as the list of its columns and checks once at the end:
//
//   base::pg::RowScanner s(row);
//   item.id = s.Id();
//   item.name = s.Get<std::string>();
//   item.updated_at = s.Time();
//   if (base::Error err = s.Finish("item")) return base::Fail(err);
//
// A failed column reads as its type's empty value. Ids are read from uuid::text columns and
// times from timestamptz columns. One scanner reads one row on one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/errors/errors.h"
#include "base/pg/row.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace base::pg {

class RowScanner {
 public:
  explicit RowScanner(const Row& row) : row_(row) {}

  template <typename T>
  T Get() {
    Result<T> v = row_.Get<T>(next_++);
    if (!v) {
      Keep(v.error());
      return T{};
    }
    return *std::move(v);
  }
  uuid::Uuid Id();
  std::optional<uuid::Uuid> OptionalId();  // nullopt for NULL
  base::Time Time();
  std::optional<base::Time> OptionalTime();  // nullopt for NULL
  // The first failure, wrapped as "scan <what>", or success.
  Error Finish(std::string_view what) const;

 private:
  void Keep(Error err) {
    if (!err_) err_ = std::move(err);
  }
  // The next column's text in place, nullopt for NULL (and for a missing column, kept).
  std::optional<std::string_view> NextText();
  const Row& row_;
  std::size_t next_ = 0;
  Error err_;
};

}  // namespace base::pg
