#include "base/pg/pool_url.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/pg/url_text.h"
#include "base/timeutil/duration.h"

namespace base::pg::internal {
namespace {

Error InvalidValue(std::string_view key, std::string_view value, std::string_view why) {
  return Error("invalid " + std::string(key) + " \"" + std::string(value) +
               "\": " + std::string(why));
}

// An integer as Go's strconv.ParseInt(s, 10, 32) reads it: an optional sign, then digits.
Result<int> ParseInt32(std::string_view key, std::string_view value) {
  std::string_view number = value;
  if (number.starts_with('+')) number.remove_prefix(1);
  const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(InvalidValue(key, value, "not an integer"));
  }
  std::int32_t n = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail(InvalidValue(key, value, "out of range"));
  }
  return n;
}

Result<std::chrono::nanoseconds> ParsePositiveDuration(std::string_view key,
                                                       std::string_view value) {
  Result<std::chrono::nanoseconds> d = timeutil::ParseDuration(value);
  if (!d) return Fail(Wrap(d.error(), "invalid " + std::string(key)));
  // Zero or a negative span has no sensible meaning for any of these; refusing it beats guessing
  // between "never" and "always".
  if (d->count() <= 0) return Fail(InvalidValue(key, value, "must be positive"));
  return *d;
}

// A count of at least `least` into target.
Error ReadCount(std::string_view key, std::string_view value, int least, int& target) {
  Result<int> n = ParseInt32(key, value);
  if (!n) return n.error();
  if (*n < least) return InvalidValue(key, value, "must be at least " + std::to_string(least));
  target = *n;
  return {};
}

Error Apply(std::string_view key, std::string_view value, PoolOptions& options) {
  if (key == "pool_max_conns") return ReadCount(key, value, 1, options.max_conns);
  if (key == "pool_min_conns") return ReadCount(key, value, 0, options.min_conns);
  std::optional<std::chrono::nanoseconds>* target = nullptr;
  if (key == "pool_max_conn_lifetime") target = &options.max_conn_lifetime;
  if (key == "pool_max_conn_idle_time") target = &options.max_conn_idle_time;
  if (key == "pool_health_check_period") target = &options.health_check_period;
  if (target == nullptr) return Error("not a pool key");
  Result<std::chrono::nanoseconds> d = ParsePositiveDuration(key, value);
  if (!d) return d.error();
  *target = *d;
  return {};
}

bool IsPoolKey(std::string_view key) {
  return key == "pool_max_conns" || key == "pool_min_conns" || key == "pool_max_conn_lifetime" ||
         key == "pool_max_conn_idle_time" || key == "pool_health_check_period";
}

}  // namespace

Result<std::string> TakePoolKeys(std::string_view url, PoolOptions& options) {
  const std::size_t authority = UrlSchemeEnd(url);
  if (authority == std::string_view::npos) return std::string(url);
  const std::size_t query = QueryStart(url, authority);
  if (query == std::string_view::npos) return std::string(url);

  PoolOptions read = options;
  bool min_given = false;
  bool max_given = false;
  std::vector<std::string_view> kept;
  std::string_view rest = url.substr(query + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const std::size_t eq = param.find('=');
    // A key libpq could not decode is left for libpq to report.
    const std::optional<std::string> key = PercentDecode(param.substr(0, eq));
    if (key && IsPoolKey(*key)) {
      if (eq == std::string_view::npos) return Fail("invalid " + *key + ": missing \"=\"");
      const std::optional<std::string> value = PercentDecode(param.substr(eq + 1));
      if (!value) return Fail("invalid " + *key + ": malformed percent-encoding");
      if (Error err = Apply(*key, *value, read)) return Fail(err);
      min_given = min_given || *key == "pool_min_conns";
      max_given = max_given || *key == "pool_max_conns";
    } else {
      kept.push_back(param);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (read.min_conns > read.max_conns && (min_given || max_given)) {
    // The URL's own pair must agree. A figure it leaves to the program yields to the one it
    // sets: one DATABASE_URL serves the server and tools that need a single connection.
    if (min_given && max_given) {
      return Fail("invalid pool_min_conns \"" + std::to_string(read.min_conns) +
                  "\": more than pool_max_conns " + std::to_string(read.max_conns));
    }
    read.min_conns = read.max_conns;
  }
  options = std::move(read);
  std::string out(url.substr(0, query));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out.push_back(i == 0 ? '?' : '&');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace base::pg::internal
