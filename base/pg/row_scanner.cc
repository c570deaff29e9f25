/*
 * Reads a row's columns as typed values by moving one shared position, next_, forward on each
 * read, good or bad, so the reads after a failure stay aligned with their columns. Failures go to
 * Keep, and Finish hands out the first.
 */
#include "base/pg/row_scanner.h"

#include <string>

namespace base::pg {

std::optional<std::string_view> RowScanner::NextText() {
  const std::size_t at = next_++;
  if (at >= row_.values_.size()) {
    Keep(row_.OutOfRange(at));
    return std::nullopt;
  }
  const std::optional<std::string>& v = row_.values_[at];
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

uuid::Uuid RowScanner::Id() {
  const std::size_t at = next_;
  const std::optional<std::string_view> text = NextText();
  if (!text) {
    // NextText also returns nullopt for a missing column, but has then kept that error itself;
    // only a NULL within the row is reported here.
    if (at < row_.values_.size()) Keep(Wrap(Error("unexpected null"), row_.ColumnStage(at)));
    return uuid::Uuid();
  }
  Result<uuid::Uuid> id = uuid::Parse(*text);
  if (!id) Keep(id.error());
  return id.value_or(uuid::Uuid());
}

std::optional<uuid::Uuid> RowScanner::OptionalId() {
  const std::optional<std::string_view> text = NextText();
  if (!text) return std::nullopt;
  Result<uuid::Uuid> id = uuid::Parse(*text);
  if (!id) Keep(id.error());
  // Malformed text gives a nil id, not nullopt, so nullopt still means NULL or a missing column.
  return id.value_or(uuid::Uuid());
}

base::Time RowScanner::Time() { return base::Time::FromUnixMicros(Get<UnixMicros>().value); }

std::optional<base::Time> RowScanner::OptionalTime() {
  const std::optional<UnixMicros> at = Get<std::optional<UnixMicros>>();
  if (!at) return std::nullopt;
  return base::Time::FromUnixMicros(at->value);
}

Error RowScanner::Finish(std::string_view what) const {
  // Called once a row: the stage's text is made only for a failure.
  if (!err_) return {};
  return Wrap(err_, "scan " + std::string(what));
}

}  // namespace base::pg
