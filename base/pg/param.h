// Param is one typed query parameter. Values always travel to the server separately from the SQL
// text (PQexecParams), so no parameter can change the meaning of a statement.
//
// Ordinary C++ values, a base::uuid::Uuid among them, convert implicitly, and a std::optional of
// any of them is NULL when empty (Exec(ctx, sql, 42, "text", item_id, std::optional<bool>{})); the
// kinds that a plain value cannot express have named constructors: Bytea, Uuid (from its text),
// Timestamptz.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid/uuid.h"

namespace base::pg {

class Param {
 public:
  // SQL NULL of a type the server infers from the statement.
  Param() = default;
  Param(std::nullopt_t) {}
  Param(bool v);
  Param(double v);
  Param(float v) : Param(static_cast<double>(v)) {}
  // Integers become int4 when they fit every value of their type, int8 otherwise.
  template <std::integral I>
  requires(!std::same_as<I, bool>) Param(I v) {
    static_assert(!(std::is_unsigned_v<I> && sizeof(I) >= 8),
                  "unsigned 64-bit values do not fit int8; convert explicitly");
    if constexpr (sizeof(I) < 4 || (sizeof(I) == 4 && std::is_signed_v<I>)) {
      SetInt32(static_cast<std::int32_t>(v));
    } else {
      SetInt64(static_cast<std::int64_t>(v));
    }
  }
  // Text goes with an unknown type so that the server may read it as text, varchar, jsonb,
  // numeric or date, whichever the statement needs.
  Param(std::string_view text);
  Param(const std::string& text) : Param(std::string_view(text)) {}
  Param(const char* text) : Param(std::string_view(text)) {}
  // A uuid goes typed as uuid, so that the server compares it with uuid columns without a cast.
  Param(const uuid::Uuid& id);
  template <typename T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  // Raw bytes for a bytea column (zero bytes allowed).
  static Param Bytea(std::span<const std::uint8_t> bytes);
  // A uuid in its text form; the server checks its syntax.
  static Param Uuid(std::string_view text);
  // A point in time as microseconds since 1970-01-01 00:00:00 UTC.
  static Param Timestamptz(std::int64_t unix_micros);
  // A one-dimensional array in the server's text input form, each element in the element type's
  // text form (nullopt for NULL); the statement names the type ($1::uuid[]), so that one
  // statement can take a whole batch of rows through unnest.
  static Param Array(std::span<const std::optional<std::string>> elements);

  bool is_null() const noexcept { return !value_.has_value(); }
  // The value in the server's text input format (bytes for bytea), or nullopt for NULL.
  const std::optional<std::string>& value() const noexcept { return value_; }
  // The type's OID, 0 when the server should infer it.
  std::uint32_t type_oid() const noexcept { return oid_; }
  // True when value() is binary (bytea) rather than text.
  bool binary() const noexcept { return binary_; }

 private:
  void SetInt32(std::int32_t v);
  void SetInt64(std::int64_t v);

  std::optional<std::string> value_;
  std::uint32_t oid_ = 0;
  bool binary_ = false;
};

// Formats unix microseconds as "YYYY-MM-DD HH:MM:SS.ffffff+00", the timestamptz text the server
// reads regardless of its DateStyle.
std::string FormatTimestamptz(std::int64_t unix_micros);

}  // namespace base::pg
