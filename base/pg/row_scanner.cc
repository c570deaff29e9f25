#include "base/pg/row_scanner.h"

#include <string>

namespace base::pg {

uuid::Uuid RowScanner::Id() {
  Result<uuid::Uuid> id = uuid::Parse(Get<std::string>());
  if (!id) Keep(id.error());
  return id.value_or(uuid::Uuid());
}

std::optional<uuid::Uuid> RowScanner::OptionalId() {
  const std::optional<std::string> text = Get<std::optional<std::string>>();
  if (!text) return std::nullopt;
  Result<uuid::Uuid> id = uuid::Parse(*text);
  if (!id) Keep(id.error());
  return id.value_or(uuid::Uuid());
}

base::Time RowScanner::Time() { return base::Time::FromUnixMicros(Get<UnixMicros>().value); }

std::optional<base::Time> RowScanner::OptionalTime() {
  const std::optional<UnixMicros> at = Get<std::optional<UnixMicros>>();
  if (!at) return std::nullopt;
  return base::Time::FromUnixMicros(at->value);
}

Error RowScanner::Finish(std::string_view what) const {
  return Wrap(err_, "scan " + std::string(what));
}

}  // namespace base::pg
