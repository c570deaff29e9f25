/*
 * Copies values of a parsed JSON tree into typed variables and reports a mismatch with its path in
 * the tree. An ObjectDecoder first collects the fields a caller declares, each with a function
 * that decodes it; Finish then matches the object's members to those fields and runs the functions
 * in the order of declaration. DecodeStrict parses a text and hands its root to a callback, which
 * does the decoding.
 */
#include "base/json/decode.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <limits>

#include "base/json/utf8.h"
#include "base/strings/strings.h"

namespace base::json {
namespace {

std::string Where(const std::string& path) { return path.empty() ? "/" : path; }

Error WrongType(const Value& v, const std::string& path, std::string_view want) {
  return Error(
      fmt::format("json: expected {} at {}, got {}", want, Where(path), TypeName(v.type())));
}

// Goes by the number's spelling first, so 1.0 and 1e3 are refused although they are whole. The
// rest is read at 64 bits and then compared with Int's range: 3000000000 fits 64 bits but exceeds
// 2147483647, so for int32_t it is out of range. On an error out keeps its old value.
template <typename Int>
Error DecodeInteger(const Value& v, const std::string& path, Int& out) {
  if (!v.is_number()) return WrongType(v, path, "integer");
  const std::string_view text = v.number_text();
  if (text.find_first_of(".eE") != std::string_view::npos) {
    return Error(fmt::format("json: expected integer at {}, got {}", Where(path), text));
  }
  constexpr bool kSigned = std::numeric_limits<Int>::is_signed;
  if constexpr (kSigned) {
    auto wide = v.Int64();
    if (wide && *wide >= std::numeric_limits<Int>::min() &&
        *wide <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(*wide);
      return {};
    }
  } else {
    auto wide = v.Uint64();
    if (wide && *wide <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(*wide);
      return {};
    }
  }
  return Error(fmt::format("json: number {} out of range at {}", text, Where(path)));
}

}  // namespace

Error DecodeInto(const Value& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return WrongType(v, path, "string");
  out = v.string_value();
  return {};
}
Error DecodeInto(const Value& v, const std::string& path, bool& out) {
  if (!v.is_bool()) return WrongType(v, path, "bool");
  out = v.bool_value();
  return {};
}
Error DecodeInto(const Value& v, const std::string& path, int64_t& out) {
  return DecodeInteger(v, path, out);
}
Error DecodeInto(const Value& v, const std::string& path, int32_t& out) {
  return DecodeInteger(v, path, out);
}
Error DecodeInto(const Value& v, const std::string& path, uint64_t& out) {
  return DecodeInteger(v, path, out);
}
Error DecodeInto(const Value& v, const std::string& path, uint32_t& out) {
  return DecodeInteger(v, path, out);
}
Error DecodeInto(const Value& v, const std::string& path, double& out) {
  if (!v.is_number()) return WrongType(v, path, "number");
  auto d = v.ToDouble();
  if (!d)
    return Error(fmt::format("json: number {} out of range at {}", v.number_text(), Where(path)));
  out = *d;
  return {};
}
Error DecodeInto(const Value& v, const std::string&, Value& out) {
  out = v;
  return {};
}

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p != end) {
    if (*p < 0x80) {
      out += strings::ToUpperAscii(static_cast<char>(*p));
      ++p;
      continue;
    }
    utf8proc_int32_t cp;
    const auto n = utf8proc_iterate(p, end - p, &cp);
    // A byte that starts no valid sequence is kept as it is, and moving on by one byte makes sure
    // the loop ends.
    if (n <= 0 || internal::Utf8SequenceLength(p, end) == 0) {
      out += static_cast<char>(*p++);
      continue;
    }
    // Lowering first brings together letters that share a lower case: the Kelvin sign U+212A
    // becomes k and then K, while upper-casing alone would leave it as it is.
    cp = utf8proc_toupper(utf8proc_tolower(cp));
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), len);
    p += n;
  }
  return out;
}

ObjectDecoder::ObjectDecoder(const Value& v, std::string path, Repeats repeats)
    : value_(v), path_(std::move(path)), repeats_(repeats) {}

void ObjectDecoder::Declare(std::string_view name, bool required, MemberFn fn) {
  fields_.push_back(Field{name, required, std::move(fn)});
}

// Null counts as absent: fn is not called, so whatever it would write to keeps its value.
void ObjectDecoder::OptionalWith(std::string_view name, MemberFn fn) {
  Declare(name, false, [fn = std::move(fn)](const Value& v, const std::string& p) {
    return v.is_null() ? Error() : fn(v, p);
  });
}

// Members are matched before any is decoded, so an unknown field or a refused repeat is reported
// before a decode function runs. A missing field can still be reported after fields declared
// earlier were decoded.
Error ObjectDecoder::Finish() {
  if (!value_.is_object()) return WrongType(value_, path_, "object");
  const auto& members = value_.members();
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> member_of_field(fields_.size(), kNone);
  std::vector<std::string> folded_fields;
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string_view key = members[m].key;
    size_t field = kNone;
    // Exact names win over folded ones: with both id and ID declared, each key finds its own
    // field, and Id goes to the one declared first.
    for (size_t f = 0; f < fields_.size() && field == kNone; ++f) {
      if (fields_[f].name == key) field = f;
    }
    if (field == kNone) {
      if (folded_fields.empty()) {
        for (const auto& f : fields_) folded_fields.push_back(FoldName(f.name));
      }
      const std::string folded = FoldName(key);
      for (size_t f = 0; f < fields_.size() && field == kNone; ++f) {
        if (folded_fields[f] == folded) field = f;
      }
    }
    if (field == kNone) {
      return Error(fmt::format("json: unknown field \"{}\" at {}", key, Where(path_)));
    }
    // Compares fields, not spellings, so id and ID in one object are a repeat when both reach the
    // same field.
    if (member_of_field[field] != kNone && repeats_ == Repeats::kRefused) {
      return Error(
          fmt::format("json: field \"{}\" given twice at {}", fields_[field].name, Where(path_)));
    }
    // When repeats are allowed the last one wins, and the earlier values are never decoded.
    member_of_field[field] = m;
  }
  for (size_t f = 0; f < fields_.size(); ++f) {
    const size_t m = member_of_field[f];
    if (m == kNone) {
      if (fields_[f].required) {
        return Error(
            fmt::format("json: missing field \"{}\" at {}", fields_[f].name, Where(path_)));
      }
      continue;
    }
    const Value& v = members[m].value;
    const std::string path = PointerAppend(path_, members[m].key);
    if (fields_[f].required && v.is_null()) {
      return Error(
          fmt::format("json: field \"{}\" must not be null at {}", fields_[f].name, Where(path)));
    }
    if (Error err = fields_[f].decode(v, path)) return err;
  }
  return {};
}

Error DecodeStrict(std::string_view text, size_t max_bytes,
                   const std::function<Error(const Value&)>& fn) {
  ReadOptions options;
  options.max_bytes = max_bytes;
  return DecodeStrict(text, options, fn);
}

Error DecodeStrict(std::string_view text, const ReadOptions& options,
                   const std::function<Error(const Value&)>& fn) {
  auto doc = Parse(text, options);
  if (!doc) return doc.error();
  // The parsed document ends with this function, so fn must not keep a reference to the value it
  // is given.
  return fn(*doc);
}

}  // namespace base::json
