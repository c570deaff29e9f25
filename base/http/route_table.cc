#include "base/http/route_table.h"

#include <string>
#include <utility>
#include <vector>

namespace base::http {
namespace {

using PathValues = std::vector<std::pair<std::string_view, std::string_view>>;

std::string_view MethodOf(std::string_view pattern) {
  const std::size_t space = pattern.find(' ');
  return space == std::string_view::npos ? std::string_view() : pattern.substr(0, space);
}

std::string_view PathOf(std::string_view pattern) {
  const std::size_t space = pattern.find(' ');
  return space == std::string_view::npos ? pattern : pattern.substr(space + 1);
}

// The segments after the leading "/": "/a/b" is {"a", "b"}, "/a/" is {"a", ""}, "/" is {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Whether path fits the pattern's path as the mux reads it; values gets the wildcards' values.
bool PathFits(std::string_view pattern_path, std::string_view path, PathValues& values) {
  if (!path.starts_with('/')) return false;
  const std::vector<std::string_view> want = Segments(pattern_path);
  const std::vector<std::string_view> have = Segments(path);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view seg = want[i];
    const bool last = i + 1 == want.size();
    if (i >= have.size()) return false;
    if (seg.empty() && last) return true;  // a trailing "/": the whole subtree
    if (seg == "{$}") return have[i].empty() && i + 1 == have.size();
    if (seg.starts_with('{') && seg.ends_with("...}")) {
      const std::size_t begin = static_cast<std::size_t>(have[i].data() - path.data());
      values.emplace_back(seg.substr(1, seg.size() - 5), path.substr(begin));
      return true;
    }
    if (seg.starts_with('{') && seg.ends_with('}')) {
      if (have[i].empty()) return false;
      values.emplace_back(seg.substr(1, seg.size() - 2), have[i]);
      continue;
    }
    if (seg != have[i]) return false;
  }
  return want.size() == have.size();
}

bool Serves(std::string_view pattern, std::string_view method, bool head_as_get) {
  const std::string_view own = MethodOf(pattern);
  return own.empty() || own == method || (head_as_get && method == "HEAD" && own == "GET");
}

void AddMethod(std::string& allow, std::string_view method) {
  for (std::string_view rest = allow; !rest.empty();) {
    const std::size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == method) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  if (!allow.empty()) allow += ", ";
  allow += method;
}

void Take(Request& req, std::string_view pattern, const PathValues& values) {
  req.pattern = std::string(pattern);
  for (const auto& [name, value] : values) req.SetPathValue(name, value);
}

}  // namespace

std::size_t FindRoute(std::span<const std::string_view> patterns, const RouteTableOptions& options,
                      ResponseWriter* out, Request& req) {
  const std::size_t none = patterns.size();
  std::string allow;
  std::size_t routed = none;
  for (std::size_t i = 0; i < none && routed == none && !options.match_decoded_path; ++i) {
    if (patterns[i] == req.pattern) routed = i;
  }
  if (routed != none) {
    if (Serves(patterns[routed], req.method, options.head_as_get)) return routed;
    const std::string_view path = PathOf(patterns[routed]);
    for (std::string_view p : patterns) {
      if (PathOf(p) == path) AddMethod(allow, MethodOf(p));
    }
  } else {
    // Without the mux. A route of the request's own method wins over GET serving HEAD, as there.
    std::size_t head = none;
    PathValues values;
    std::string_view path = req.path;
    if (options.ignore_trailing_slash && path.size() > 1 && path.ends_with('/')) {
      path.remove_suffix(1);
    }
    for (std::size_t i = 0; i < none; ++i) {
      values.clear();
      if (!PathFits(PathOf(patterns[i]), path, values)) continue;
      if (Serves(patterns[i], req.method, false)) {
        Take(req, patterns[i], values);
        return i;
      }
      if (head == none && Serves(patterns[i], req.method, options.head_as_get)) head = i;
      AddMethod(allow, MethodOf(patterns[i]));
    }
    if (head != none) {
      values.clear();
      PathFits(PathOf(patterns[head]), path, values);
      Take(req, patterns[head], values);
      return head;
    }
  }
  if (out == nullptr) return none;
  ResponseWriter& w = *out;
  if (allow.empty()) {
    if (options.not_found) {
      options.not_found(w);
    } else {
      WriteError(w, "404 page not found", 404);
    }
  } else if (options.method_not_allowed) {
    options.method_not_allowed(w, allow);
  } else {
    w.header().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
  }
  return none;
}

}  // namespace base::http
