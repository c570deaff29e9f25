// Reading and changing members of the case tree where a missing member, a null and a member of
// another type all read as the empty value: the tree was checked against its record types when
// it was decoded, so a wrong type here only ever comes from a member that is not written.
// Called qualified (tree::Text) so that the helpers of other files in a batch stay apart.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/json/value.h"

namespace executionbilling::ledger::tree {

inline const base::json::Value* Get(const base::json::Value& o, std::string_view key) {
  const base::json::Value* v = o.is_object() ? o.Find(key) : nullptr;
  return v != nullptr && !v->is_null() ? v : nullptr;
}
inline std::string_view Text(const base::json::Value& o, std::string_view key) {
  const base::json::Value* v = Get(o, key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string_view();
}
inline int64_t Integer(const base::json::Value& o, std::string_view key) {
  const base::json::Value* v = Get(o, key);
  return v != nullptr && v->is_number() ? v->Int64().value_or(0) : 0;
}
inline std::span<const base::json::Value> List(const base::json::Value& o, std::string_view key) {
  const base::json::Value* v = Get(o, key);
  return v != nullptr && v->is_array() ? v->elements() : std::span<const base::json::Value>();
}
// The array member, made an empty array first when it is missing or not an array.
inline base::json::Value::Elements& MutableList(base::json::Value& o, std::string_view key) {
  base::json::Value* v = o.Find(key);
  if (v == nullptr || !v->is_array()) {
    o.Set(key, base::json::Value::Array());
    v = o.Find(key);
  }
  return v->elements();
}

}  // namespace executionbilling::ledger::tree
