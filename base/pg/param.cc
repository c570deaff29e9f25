#include "base/pg/param.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace base::pg {
namespace {

// Type OIDs from the server's catalog (pg_type), fixed since the types were introduced.
constexpr std::uint32_t kBoolOid = 16;
constexpr std::uint32_t kByteaOid = 17;
constexpr std::uint32_t kInt8Oid = 20;
constexpr std::uint32_t kInt4Oid = 23;
constexpr std::uint32_t kFloat8Oid = 701;
constexpr std::uint32_t kUuidOid = 2950;
constexpr std::uint32_t kTimestamptzOid = 1184;

}  // namespace

Param::Param(bool v) : value_(v ? "t" : "f"), oid_(kBoolOid) {}

Param::Param(double v) : value_(fmt::format("{}", v)), oid_(kFloat8Oid) {}

Param::Param(std::string_view text) : value_(std::string(text)) {}

Param::Param(const uuid::Uuid& id) : value_(id.ToString()), oid_(kUuidOid) {}

Param Param::Array(std::span<const std::optional<std::string>> elements) {
  // Every element is quoted, so that blanks, commas, braces and the word NULL stay text; inside
  // quotes only the quote and the backslash need escaping.
  std::string out = "{";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    if (!elements[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *elements[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  Param p;
  p.value_ = std::move(out);
  return p;
}

void Param::SetInt32(std::int32_t v) {
  value_ = std::to_string(v);
  oid_ = kInt4Oid;
}

void Param::SetInt64(std::int64_t v) {
  value_ = std::to_string(v);
  oid_ = kInt8Oid;
}

Param Param::Bytea(std::span<const std::uint8_t> bytes) {
  Param p;
  p.value_ = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  p.oid_ = kByteaOid;
  // Binary format needs no escaping and carries zero bytes as they are.
  p.binary_ = true;
  return p;
}

Param Param::Uuid(std::string_view text) {
  Param p(text);
  p.oid_ = kUuidOid;
  return p;
}

Param Param::Timestamptz(std::int64_t unix_micros) {
  Param p(FormatTimestamptz(unix_micros));
  p.oid_ = kTimestamptzOid;
  return p;
}

std::string FormatTimestamptz(std::int64_t unix_micros) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds(unix_micros)};
  const sys_days day = floor<days>(t);
  // std::chrono's civil calendar ends at year ±32767; the server's begins at 4714-11-24 BC. A
  // time outside both is sent as text the server refuses rather than as a wrong date.
  constexpr sys_days kFirst = sys_days(year(-4713) / November / 24);
  constexpr sys_days kLast = sys_days(year(32767) / December / 31);
  if (day < kFirst || day > kLast) return "out-of-range timestamptz";
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto us = (in_day - h - m - s).count();
  int year = static_cast<int>(ymd.year());
  // The server has no year 0: 1 BC is year 0 of the proleptic calendar.
  const bool bc = year <= 0;
  if (bc) year = 1 - year;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00{}", year,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     h.count(), m.count(), s.count(), us, bc ? " BC" : "");
}

}  // namespace base::pg
