// Decoding JSON objects into C++ structs with the field list written out by hand:
//
//   base::Error DecodeLine(const json::Value& v, const std::string& path, Line& out) {
//     json::ObjectDecoder d(v, path);
//     d.Required("code", out.code);
//     d.Optional("note", out.note);
//     d.Required("qty", out.qty);
//     return d.Finish();
//   }
//
// Member names are matched as Go's encoding/json matches them: exactly first, then ignoring case
// (simple Unicode folding), an exact match winning over a folded one. Members the struct does not
// declare are refused, as are two members folding to one field unless the decoder is told to let
// the last one count. Errors name the JSON pointer.
// Outputs are written in Finish, so the referenced variables must outlive the decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/pointer.h"
#include "base/json/reader.h"
#include "base/json/value.h"

namespace base::json {

// Conversions of one value; path is the value's JSON pointer for errors. Integers accept integer
// text only and check the range; a Value output keeps the member as it is.
Error DecodeInto(const Value& v, const std::string& path, std::string& out);
Error DecodeInto(const Value& v, const std::string& path, bool& out);
Error DecodeInto(const Value& v, const std::string& path, int64_t& out);
Error DecodeInto(const Value& v, const std::string& path, int32_t& out);
Error DecodeInto(const Value& v, const std::string& path, uint64_t& out);
Error DecodeInto(const Value& v, const std::string& path, uint32_t& out);
Error DecodeInto(const Value& v, const std::string& path, double& out);
Error DecodeInto(const Value& v, const std::string& path, Value& out);

// Decodes one element of an array (or a nested object) at path.
template <typename T>
using ElementFn = std::function<Error(const Value& v, const std::string& path, T& out)>;
using MemberFn = std::function<Error(const Value& v, const std::string& path)>;

// An array whose elements decode with fn.
template <typename T>
Error DecodeArray(const Value& v, const std::string& path, std::vector<T>& out,
                  const ElementFn<T>& fn) {
  if (!v.is_array()) {
    return Error("json: expected array at " + (path.empty() ? std::string("/") : path) + ", got " +
                 std::string(TypeName(v.type())));
  }
  std::vector<T> result;
  result.reserve(v.elements().size());
  for (size_t i = 0; i < v.elements().size(); ++i) {
    if (Error err = fn(v.elements()[i], PointerAppend(path, i), result.emplace_back())) return err;
  }
  out = std::move(result);
  return {};
}

template <typename T>
Error DecodeInto(const Value& v, const std::string& path, std::vector<T>& out) {
  return DecodeArray<T>(
      v, path, out, [](const Value& e, const std::string& p, T& o) { return DecodeInto(e, p, o); });
}

// What Finish makes of a field that more than one member names (a key repeated in a tree read
// with keep_repeated_keys, or names that fold to one field).
enum class Repeats {
  kRefused,
  // The last of them decodes the field, as a record decoder that assigns member by member leaves
  // it; the earlier ones are not looked at.
  kLastCounts,
};

// Not safe for concurrent use: one decoder reads one object.
class ObjectDecoder {
 public:
  // Decodes v, which must be an object (Finish says so otherwise), found at path.
  ObjectDecoder(const Value& v, std::string path, Repeats repeats = Repeats::kRefused);
  ObjectDecoder(const ObjectDecoder&) = delete;
  ObjectDecoder& operator=(const ObjectDecoder&) = delete;

  // A member that must be present and not null.
  template <typename T>
  void Required(std::string_view name, T& out) {
    Declare(name, true,
            [&out](const Value& v, const std::string& p) { return DecodeInto(v, p, out); });
  }
  // A member that may be missing or null (both leave out empty).
  template <typename T>
  void Optional(std::string_view name, std::optional<T>& out) {
    Declare(name, false, [&out](const Value& v, const std::string& p) -> Error {
      if (v.is_null()) return {};
      T value{};
      if (Error err = DecodeInto(v, p, value)) return err;
      out = std::move(value);
      return {};
    });
  }
  // An array member whose elements decode with fn; Optional leaves out untouched when the member
  // is missing or null.
  template <typename T>
  void Required(std::string_view name, std::vector<T>& out, std::type_identity_t<ElementFn<T>> fn) {
    Declare(name, true, [&out, fn = std::move(fn)](const Value& v, const std::string& p) {
      return DecodeArray<T>(v, p, out, fn);
    });
  }
  template <typename T>
  void Optional(std::string_view name, std::vector<T>& out, std::type_identity_t<ElementFn<T>> fn) {
    Declare(name, false, [&out, fn = std::move(fn)](const Value& v, const std::string& p) {
      return v.is_null() ? Error() : DecodeArray<T>(v, p, out, fn);
    });
  }
  // A member decoded by fn (a nested object, say); OptionalWith skips fn when it is missing or
  // null.
  void RequiredWith(std::string_view name, MemberFn fn) { Declare(name, true, std::move(fn)); }
  void OptionalWith(std::string_view name, MemberFn fn);

  // Matches members to the declared fields and decodes them; the first error found.
  Error Finish();

 private:
  struct Field {
    std::string_view name;
    bool required;
    MemberFn decode;
  };
  void Declare(std::string_view name, bool required, MemberFn fn);

  const Value& value_;
  std::string path_;
  Repeats repeats_;
  std::vector<Field> fields_;
};

// Parses text (refusing documents over max_bytes) and hands the document to fn.
Error DecodeStrict(std::string_view text, size_t max_bytes,
                   const std::function<Error(const Value&)>& fn);
Error DecodeStrict(std::string_view text, const ReadOptions& options,
                   const std::function<Error(const Value&)>& fn);

// Go's case-insensitive key form: every code point mapped through lower then upper case.
std::string FoldName(std::string_view name);

}  // namespace base::json
