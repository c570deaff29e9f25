#include "base/pg/identifier.h"

namespace base::pg {

bool IsIdentifier(std::string_view name) noexcept {
  if (name.empty() || name.size() > 63) return false;
  if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Result<std::string> QuoteIdentifier(std::string_view name, bool allow_schema) {
  std::string_view schema, rest = name;
  if (allow_schema) {
    if (std::size_t dot = name.find('.'); dot != std::string_view::npos) {
      schema = name.substr(0, dot);
      rest = name.substr(dot + 1);
      if (!IsIdentifier(schema)) return Fail(kBadIdentifier);
    }
  }
  if (!IsIdentifier(rest)) return Fail(kBadIdentifier);
  std::string out;
  if (!schema.empty()) out += "\"" + std::string(schema) + "\".";
  out += "\"" + std::string(rest) + "\"";
  return out;
}

}  // namespace base::pg
