/*
 * Picks the row of a table that serves a request, or writes the answer when none does. FindRoute
 * first looks for the pattern the request already carries, unless the options tell it to go by the
 * path. Failing that, it fits every row against the decoded path, keeps the most specific one that
 * serves the method, and stores its pattern and path values in the request. Methods of rows that
 * fit but do not serve are gathered on the way, and that list decides between 405 and 404.
 */
#include "base/http/route_table.h"

#include <string>
#include <utility>
#include <vector>

#include "base/http/pattern_order.h"

namespace base::http {
namespace {

using PathValues = std::vector<std::pair<std::string_view, std::string_view>>;

// Whether path fits the pattern's path as the mux reads it; values gets the wildcards' values.
bool PathFits(std::string_view pattern_path, std::string_view path, PathValues& values) {
  if (!path.starts_with('/')) return false;
  PatternSegments want(pattern_path);
  PatternSegment seg;
  std::string_view rest = path;  // from the "/" before the next segment of the path
  while (want.Next(seg)) {
    // The pattern wants another segment but the path is used up: "/files" stops here against
    // "/files/{path...}", while "/files/" goes on with an empty rest.
    if (rest.empty()) return false;
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    const std::string_view have = rest.substr(0, slash);
    switch (seg.kind) {
      case PatternSegment::kRest:
        if (!seg.text.empty()) values.emplace_back(seg.text, rest);
        return true;
      case PatternSegment::kEnd:
        return rest.empty();
      case PatternSegment::kWildcard:
        if (have.empty()) return false;
        values.emplace_back(seg.text, have);
        break;
      case PatternSegment::kLiteral:
        if (seg.text != have) return false;
        break;
    }
    // The slash is kept, so each round starts on one. After {id} takes "7" from "/widgets/7/", a
    // "/" remains and the final check refuses the path.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return rest.empty();
}

// Whether pattern a wins over pattern b where both serve a request.
bool MoreSpecific(std::string_view a, std::string_view b) {
  return ComparePatterns(PatternMethod(a), PatternPath(a), PatternMethod(b), PatternPath(b)) ==
         PatternRelation::kMoreSpecific;
}

bool Serves(std::string_view pattern, std::string_view method, bool head_as_get) {
  const std::string_view own = PatternMethod(pattern);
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
    // The request came with this pattern, so its path values are left as they are.
    if (Serves(patterns[routed], req.method, options.head_as_get)) return routed;
    const std::string_view path = PatternPath(patterns[routed]);
    for (std::string_view p : patterns) {
      if (PatternPath(p) == path) AddMethod(allow, PatternMethod(p));
    }
  } else {
    // Without the mux: the most specific route that serves the request wins, as there, so a
    // route of the request's own method wins over GET serving HEAD.
    std::size_t best = none;
    PathValues values;
    std::string_view path = req.path;
    if (options.ignore_trailing_slash && path.size() > 1 && path.ends_with('/')) {
      path.remove_suffix(1);
    }
    for (std::size_t i = 0; i < none; ++i) {
      values.clear();
      if (!PathFits(PatternPath(patterns[i]), path, values)) continue;
      if (!Serves(patterns[i], req.method, options.head_as_get)) {
        AddMethod(allow, PatternMethod(patterns[i]));
      } else if (best == none || MoreSpecific(patterns[i], patterns[best])) {
        best = i;
      }
    }
    if (best != none) {
      // By now values holds whatever the last row tried left behind, so the winner is fitted
      // again.
      values.clear();
      PathFits(PatternPath(patterns[best]), path, values);
      Take(req, patterns[best], values);
      return best;
    }
  }
  if (out == nullptr) return none;
  ResponseWriter& w = *out;
  // Empty only when no row fits the path: a row that fits without serving has a method of its own,
  // which was added.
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
