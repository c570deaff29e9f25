// RouteTable is one route family's list of patterns, each with the function that serves it, so
// that a pattern and its function are written once, side by side, and the family's header lists
// the patterns (kRoutes, which the wiring registers on a ServeMux) from the same table:
//
//   // widgets.h
//   extern const std::span<const std::string_view> kRoutes;
//   // handler.cc, after the handler class
//   using Serve = void (Handler::*)(const Call&) const;
//   constexpr auto kWidgetRoutes = base::http::MakeRouteTable<Serve>(
//       {
//           {"GET /api/v1/widgets", &Handler::List},
//           {"POST /api/v1/widgets/{widgetId}/photos", &Handler::AddPhoto, 1 << 20},  // own cap
//       },
//       {.method_not_allowed = &WriteMethodNotAllowed, .not_found = &WriteNotFound});
//       // or, where both answers are one: base::http::UnroutedAnswer<&WriteMethodNotAllowed>()
//   const std::span<const std::string_view> kRoutes = kWidgetRoutes.Patterns();
//   // in ServeHTTP, after the checks that come before any route:
//   if (const Serve* serve = kWidgetRoutes.Find(w, req)) (this->**serve)(call);
//
// Find trusts the mux: a request that a ServeMux routed here carries the pattern it matched, and
// the table looks that pattern up. HEAD reaches GET patterns through the mux; the table serves
// it with the GET route only when head_as_get says so, since many answers mean nothing without
// their body. A request that carries none of the table's patterns (a handler called directly,
// or behind a router of its own) is matched on its method and decoded path, segment by segment,
// as the mux reads patterns ("{name}", "{name...}", "{$}", a trailing "/" for a subtree), and
// then carries the pattern and path values as if the mux had matched it (so checks that read
// path values before Find see only those the mux set). Patterns here have no host. Of the routes
// that fit, the most specific wins, by the mux's own rule (pattern_order.h), and a table refuses
// two patterns that the mux would refuse together, so the order of its rows never matters.
// Match finds the route as Find does but answers nothing, for a family whose answer to an
// unmatched request needs more than the options give.
// A handler class whose route functions are private names them from a struct it befriends, whose
// static member is the table.
// A table is a constant: build it at namespace scope (MakeRouteTable is consteval, and refuses
// duplicate or conflicting patterns and patterns without a path); Find may then run on many
// threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/http/mux.h"
#include "base/http/pattern_order.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// One route: its pattern, the family's function behind it, and its own cap on request bodies
// (0: the server's).
template <typename Serve>
struct RouteEntry {
  std::string_view pattern;
  Serve serve;
  std::uint64_t max_body_bytes = 0;
};

// What a family answers where none of its routes serves a request. A null answer is the mux's:
// plain-text "Method Not Allowed" with Allow, and "404 page not found".
struct RouteTableOptions {
  // HEAD is served by the route of the same path with GET.
  bool head_as_get = false;
  // The request's decoded path is matched even where the mux matched one of the table's
  // patterns, for a family that has always read its path that way on every side: an escaped "/"
  // inside a segment then separates segments here too.
  bool match_decoded_path = false;
  // Where the table matches the path itself, a trailing "/" is left out ("/a/b/" fits "/a/b").
  bool ignore_trailing_slash = false;
  // A path of the table with a method none of its routes has; allow lists the methods of the
  // routes of that path, in the table's order ("GET, PUT").
  void (*method_not_allowed)(ResponseWriter& w, std::string_view allow) = nullptr;
  // A path none of the table's routes has.
  void (*not_found)(ResponseWriter& w) = nullptr;
};

// The options of a family that answers every request its routes do not serve the same way,
// whether its path is one of theirs or not: answer, HEAD included unless head_as_get.
template <void (*answer)(ResponseWriter& w)>
constexpr RouteTableOptions UnroutedAnswer(bool head_as_get = false) {
  return {.head_as_get = head_as_get,
          .method_not_allowed = [](ResponseWriter& w, std::string_view) { answer(w); },
          .not_found = answer};
}

// The position in patterns of the route that serves req (setting req.pattern and its path values
// when req came without one of them), or patterns.size() once options' answer is written to w
// (nothing is written when w is null). What RouteTable::Find and Match call.
std::size_t FindRoute(std::span<const std::string_view> patterns, const RouteTableOptions& options,
                      ResponseWriter* w, Request& req);

// A pattern's method ("" for none) and its path.
constexpr std::string_view PatternMethod(std::string_view pattern) {
  const std::size_t space = pattern.find(' ');
  return space == std::string_view::npos ? std::string_view() : pattern.substr(0, space);
}
constexpr std::string_view PatternPath(std::string_view pattern) {
  const std::size_t space = pattern.find(' ');
  return space == std::string_view::npos ? pattern : pattern.substr(space + 1);
}

// What keeps patterns from making one table, row by row: a row without a path, or one that
// repeats an earlier row or conflicts with it.
enum class RouteTableFault { kNone, kNoPath, kWrittenTwice, kConflict };

constexpr RouteTableFault CheckRoutePatterns(std::span<const std::string_view> patterns) {
  // Every row is compared with every other, so each path is split once, here, rather than once
  // for each pair: clang stops a constant evaluation after about a million steps.
  std::vector<PatternSegment> segments;
  std::vector<std::size_t> first{0};  // row i's segments: [first[i], first[i + 1])
  std::vector<std::string_view> methods;
  const auto path = [&](std::size_t row) {
    return SplitSegments(segments.data() + first[row], first[row + 1] - first[row]);
  };
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string_view pattern = patterns[i];
    if (!pattern.starts_with('/') && !pattern.contains(" /")) return RouteTableFault::kNoPath;
    methods.push_back(PatternMethod(pattern));
    PatternSegments split(PatternPath(pattern));
    for (PatternSegment seg; split.Next(seg);) segments.push_back(seg);
    first.push_back(segments.size());
    for (std::size_t j = 0; j < i; ++j) {
      // A pattern written twice is also two that conflict.
      if (Conflicting(ComparePatterns(methods[j], path(j), methods[i], path(i)))) {
        return patterns[j] == pattern ? RouteTableFault::kWrittenTwice : RouteTableFault::kConflict;
      }
    }
  }
  return RouteTableFault::kNone;
}

template <typename Serve, std::size_t N>
class RouteTable {
 public:
  consteval RouteTable(const RouteEntry<Serve> (&routes)[N], RouteTableOptions options)
      : options_(options) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view pattern = routes[i].pattern;
      patterns_[i] = pattern;
      serves_[i] = routes[i].serve;
      if (routes[i].max_body_bytes != 0) {
        limits_[limit_count_++] = {pattern, routes[i].max_body_bytes};
      }
    }
    switch (CheckRoutePatterns(patterns_)) {
      case RouteTableFault::kNone:
        break;
      case RouteTableFault::kNoPath:
        throw "route without a path";
      case RouteTableFault::kWrittenTwice:
        throw "route pattern written twice";
      case RouteTableFault::kConflict:
        throw "route patterns conflict: a request fits both and neither is more specific";
    }
  }

  // The patterns, in the table's order: what the wiring registers.
  constexpr std::span<const std::string_view> Patterns() const { return patterns_; }
  // The patterns of the routes of the functions in serves, in the table's order, for a side that
  // mounts only some of a family's routes; each of serves must serve exactly one route.
  template <std::size_t M>
  consteval std::array<std::string_view, M> PatternsServedBy(const Serve (&serves)[M]) const {
    std::array<std::string_view, M> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < N; ++i) {
      for (const Serve& serve : serves) {
        if (serve != serves_[i]) continue;
        if (n == M) throw "a function serves more than one route";
        out[n++] = patterns_[i];
      }
    }
    if (n != M) throw "a function serves no route";
    return out;
  }
  // The routes' own body caps, for ServeMux::SetBodyLimit.
  constexpr std::span<const RouteBodyLimit> BodyLimits() const {
    return {limits_.data(), limit_count_};
  }

  // The function of the route that serves req; nullptr once the table's answer is written.
  const Serve* Find(ResponseWriter& w, Request& req) const {
    const std::size_t i = FindRoute(patterns_, options_, &w, req);
    return i < N ? &serves_[i] : nullptr;
  }
  // As Find, but nothing is written: nullptr leaves the answer to the family.
  const Serve* Match(Request& req) const {
    const std::size_t i = FindRoute(patterns_, options_, nullptr, req);
    return i < N ? &serves_[i] : nullptr;
  }

 private:
  std::array<std::string_view, N> patterns_{};
  std::array<Serve, N> serves_{};
  std::array<RouteBodyLimit, N> limits_{};
  std::size_t limit_count_ = 0;
  RouteTableOptions options_;
};

// The table of routes, each written as {pattern, serve} or {pattern, serve, max_body_bytes}.
template <typename Serve, std::size_t N>
consteval RouteTable<Serve, N> MakeRouteTable(const RouteEntry<Serve> (&routes)[N],
                                              RouteTableOptions options = {}) {
  return RouteTable<Serve, N>(routes, options);
}

}  // namespace base::http
