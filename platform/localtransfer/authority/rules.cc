#include "platform/localtransfer/authority/rules.h"

#include <algorithm>

#include "base/encoding/base64.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"

namespace platform::localtransfer::authority {

bool identifier(std::string_view s) {
  if (s.size() > 256 || !base::unicode::ValidUtf8(s) || base::unicode::TrimSpace(s).empty()) {
    return false;
  }
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool deviceID(std::string_view s) {
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(s);
  return id && !id->IsNil() && id->ToString() == s;
}

bool deviceProduct(std::string_view s) { return s == "varnestra" || s == "tuvo" || s == "ovk"; }

bool validPayloadScope(std::string_view payload_type, std::string_view target_scope) {
  if (payload_type == "CASE_REFERENCE" || payload_type == "REPORT_RESULTS") {
    return deviceID(target_scope);
  }
  return true;
}

bool directText(std::string_view s) {
  return identifier(s) && base::unicode::TrimSpace(s).size() == s.size();
}

std::string JsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  std::string out = "{";
  for (const auto& [k, v] : texts) {
    if (out.size() > 1) out += ',';
    base::json::AppendQuoted(out, k);
    out += ':';
    base::json::AppendQuoted(out, v);
  }
  out += '}';
  return out;
}

std::optional<std::string> Decode32(std::string_view b64) {
  base::Result<std::vector<std::uint8_t>> bytes = base::encoding::Base64Decode(b64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  // A non-canonical spelling (stray bits in the last digit) would name the same key twice.
  if (base::encoding::Base64Encode(*bytes) != b64) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

const base::json::Value* RecordReader::Member(std::string_view name) {
  declared_.push_back(name);
  if (!v_.is_object()) return nullptr;
  const base::json::Value* m = v_.Find(name);
  return m == nullptr || m->is_null() ? nullptr : m;
}

RecordReader& RecordReader::Text(std::string_view name, std::string& out) {
  if (const base::json::Value* m = Member(name)) {
    if (m->is_string()) {
      out = std::string(m->string_value());
    } else {
      failed_ = true;
    }
  }
  return *this;
}

RecordReader& RecordReader::Bool(std::string_view name, bool& out, bool* present) {
  if (const base::json::Value* m = Member(name)) {
    if (m->is_bool()) {
      out = m->bool_value();
      if (present != nullptr) *present = true;
    } else {
      failed_ = true;
    }
  }
  return *this;
}

RecordReader& RecordReader::Int(std::string_view name, int64_t& out) {
  if (const base::json::Value* m = Member(name)) {
    base::Result<int64_t> n = m->is_number() ? m->Int64() : base::Fail("not a number");
    if (n) {
      out = *n;
    } else {
      failed_ = true;
    }
  }
  return *this;
}

RecordReader& RecordReader::Time(std::string_view name, base::Time& out) {
  if (const base::json::Value* m = Member(name)) {
    base::Result<base::Time> t =
        m->is_string() ? base::timeutil::ParseRfc3339(m->string_value()) : base::Fail("not a time");
    if (t) {
      out = *t;
    } else {
      failed_ = true;
    }
  }
  return *this;
}

RecordReader& RecordReader::Time(std::string_view name, base::timeutil::OffsetTime& out) {
  if (const base::json::Value* m = Member(name)) {
    base::Result<base::timeutil::OffsetTime> t =
        m->is_string() ? base::timeutil::ParseRfc3339Offset(m->string_value())
                       : base::Fail("not a time");
    if (t) {
      out = *t;
    } else {
      failed_ = true;
    }
  }
  return *this;
}

base::Error RecordReader::Finish() const {
  if (failed_ || !v_.is_object()) return base::Error("authority: malformed record");
  for (const base::json::Member& m : v_.members()) {
    if (std::find(declared_.begin(), declared_.end(), m.key.view()) == declared_.end()) {
      return base::Error("authority: unknown member");
    }
  }
  return {};
}

}  // namespace platform::localtransfer::authority
