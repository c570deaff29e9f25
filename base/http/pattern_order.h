// How two patterns of ServeMux's language relate, read from their text: which one is more specific
// (and so serves a request that both match), and whether the two conflict (some request matches
// both and neither is more specific). This is the one statement of "the most specific pattern
// wins": ServeMux refuses conflicting patterns with it at registration, and the route tables
// refuse them at compile time and pick the most specific of the routes that fit a request.
// Everything here is constexpr, allocates nothing, and may run on many threads at once.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::http {

enum class PatternRelation {
  kEquivalent,    // the same requests
  kMoreGeneral,   // every request of the other one, and more
  kMoreSpecific,  // only requests of the other one, and fewer
  kDisjoint,      // no request in common
  kOverlaps,      // some requests in common, and neither holds all of the other's
};

// One segment of a pattern's path.
struct PatternSegment {
  enum Kind { kLiteral, kWildcard, kRest, kEnd };
  Kind kind = kLiteral;
  // A literal as written (escapes and all); a wildcard's name, "" for the tail that a trailing
  // "/" stands for.
  std::string_view text;
};

// The segments of a pattern's path in order: "/a/{id}" is a literal and a wildcard, "/a/" a
// literal and an unnamed rest, "/a/{tail...}" a named rest, "/a/{$}" a literal and the end.
class PatternSegments {
 public:
  constexpr explicit PatternSegments(std::string_view path) : rest_(path) {}

  // The next segment into out; false after the last.
  constexpr bool Next(PatternSegment& out) {
    if (done_ || !rest_.starts_with('/')) return false;
    rest_.remove_prefix(1);
    const std::size_t slash = rest_.find('/');
    const std::string_view seg = rest_.substr(0, slash);
    rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash);
    if (seg.empty() && rest_.empty()) {
      done_ = true;
      out = {PatternSegment::kRest, {}};
    } else if (seg == "{$}") {
      out = {PatternSegment::kEnd, {}};
    } else if (seg.size() > 5 && seg.starts_with('{') && seg.ends_with("...}")) {
      out = {PatternSegment::kRest, seg.substr(1, seg.size() - 5)};
    } else if (seg.size() > 2 && seg.starts_with('{') && seg.ends_with('}')) {
      out = {PatternSegment::kWildcard, seg.substr(1, seg.size() - 2)};
    } else {
      out = {PatternSegment::kLiteral, seg};
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

namespace pattern_order {

constexpr PatternRelation Inverse(PatternRelation r) {
  if (r == PatternRelation::kMoreGeneral) return PatternRelation::kMoreSpecific;
  if (r == PatternRelation::kMoreSpecific) return PatternRelation::kMoreGeneral;
  return r;
}

// The relation of two patterns from the relations of their parts.
constexpr PatternRelation Combine(PatternRelation r1, PatternRelation r2) {
  switch (r1) {
    case PatternRelation::kEquivalent:
      return r2;
    case PatternRelation::kDisjoint:
      return PatternRelation::kDisjoint;
    case PatternRelation::kOverlaps:
      return r2 == PatternRelation::kDisjoint ? PatternRelation::kDisjoint
                                              : PatternRelation::kOverlaps;
    case PatternRelation::kMoreGeneral:
    case PatternRelation::kMoreSpecific:
      if (r2 == PatternRelation::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return PatternRelation::kOverlaps;
      return r2;
  }
  return PatternRelation::kDisjoint;
}

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether every "%" of s begins an escape that decodes; a literal that does not decode is
// compared as written, as the mux keeps it.
constexpr bool Decodes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// The literal's bytes as the mux matches them, one at a time.
class LiteralBytes {
 public:
  constexpr explicit LiteralBytes(std::string_view s) : s_(s), decode_(Decodes(s)) {}
  constexpr bool Next(char& c) {
    if (i_ >= s_.size()) return false;
    if (decode_ && s_[i_] == '%') {
      c = static_cast<char>(HexDigit(s_[i_ + 1]) * 16 + HexDigit(s_[i_ + 2]));
      i_ += 3;
    } else {
      c = s_[i_++];
    }
    return true;
  }

 private:
  std::string_view s_;
  bool decode_;
  std::size_t i_ = 0;
};

constexpr bool SameLiteral(std::string_view a, std::string_view b) {
  // The same text is the same bytes, and so is a text without escapes: a route table compares
  // every pair of its rows at compile time, within the compiler's limit on a constant evaluation.
  if (a == b) return true;
  if (!a.contains('%') && !b.contains('%')) return false;
  LiteralBytes x(a), y(b);
  char cx = 0, cy = 0;
  for (;;) {
    const bool more_x = x.Next(cx), more_y = y.Next(cy);
    if (more_x != more_y) return false;
    if (!more_x) return true;
    if (cx != cy) return false;
  }
}

constexpr PatternRelation CompareSegments(const PatternSegment& s1, const PatternSegment& s2) {
  using K = PatternSegment::Kind;
  if (s1.kind == K::kRest && s2.kind == K::kRest) return PatternRelation::kEquivalent;
  if (s1.kind == K::kRest) return PatternRelation::kMoreGeneral;
  if (s2.kind == K::kRest) return PatternRelation::kMoreSpecific;
  // A single wildcard never matches the empty segment after a trailing slash.
  if (s1.kind == K::kEnd || s2.kind == K::kEnd) {
    return s1.kind == s2.kind ? PatternRelation::kEquivalent : PatternRelation::kDisjoint;
  }
  if (s1.kind == K::kWildcard && s2.kind == K::kWildcard) return PatternRelation::kEquivalent;
  if (s1.kind == K::kWildcard) return PatternRelation::kMoreGeneral;
  if (s2.kind == K::kWildcard) return PatternRelation::kMoreSpecific;
  return SameLiteral(s1.text, s2.text) ? PatternRelation::kEquivalent : PatternRelation::kDisjoint;
}

struct Shape {
  std::size_t segments = 0;
  bool ends_in_rest = false;
};

constexpr Shape ShapeOf(std::string_view path) {
  Shape shape;
  PatternSegments segments(path);
  PatternSegment seg;
  while (segments.Next(seg)) {
    ++shape.segments;
    shape.ends_in_rest = seg.kind == PatternSegment::kRest;
  }
  return shape;
}

// The relation of two paths, each as its shape and its segments in order, read by a cursor with
// PatternSegments' Next: from the text, or from segments split beforehand (SplitSegments).
template <typename Segments1, typename Segments2>
constexpr PatternRelation ComparePathSegments(Shape a, Segments1 s1, Shape b, Segments2 s2) {
  if (a.segments != b.segments && !a.ends_in_rest && !b.ends_in_rest) {
    return PatternRelation::kDisjoint;
  }
  PatternRelation rel = PatternRelation::kEquivalent;
  PatternSegment seg1, seg2;
  while (s1.Next(seg1) && s2.Next(seg2)) {
    rel = Combine(rel, CompareSegments(seg1, seg2));
    if (rel == PatternRelation::kDisjoint) return rel;
  }
  if (a.segments == b.segments) return rel;
  if (a.segments < b.segments && a.ends_in_rest) {
    return Combine(rel, PatternRelation::kMoreGeneral);
  }
  if (b.segments < a.segments && b.ends_in_rest) {
    return Combine(rel, PatternRelation::kMoreSpecific);
  }
  return PatternRelation::kDisjoint;
}

}  // namespace pattern_order

// Methods as patterns write them ("" matches every method; "GET" also serves "HEAD").
constexpr PatternRelation CompareMethods(std::string_view m1, std::string_view m2) {
  if (m1 == m2) return PatternRelation::kEquivalent;
  if (m1.empty()) return PatternRelation::kMoreGeneral;
  if (m2.empty()) return PatternRelation::kMoreSpecific;
  if (m1 == "GET" && m2 == "HEAD") return PatternRelation::kMoreGeneral;
  if (m2 == "GET" && m1 == "HEAD") return PatternRelation::kMoreSpecific;
  return PatternRelation::kDisjoint;
}

// A path's segments split beforehand, as PatternSegments reads them, for a caller that compares
// each of many patterns with all the others (a route table's rows): splitting each path once
// rather than once for every pair keeps that within the compiler's limit on a constant
// evaluation.
class SplitSegments {
 public:
  constexpr SplitSegments(const PatternSegment* segments, std::size_t count)
      : segments_(segments), count_(count) {}

  constexpr bool Next(PatternSegment& out) {
    if (next_ == count_) return false;
    out = segments_[next_++];
    return true;
  }
  constexpr pattern_order::Shape PathShape() const {
    return {count_, count_ > 0 && segments_[count_ - 1].kind == PatternSegment::kRest};
  }

 private:
  const PatternSegment* segments_;
  std::size_t count_;
  std::size_t next_ = 0;
};

// Paths as patterns write them, from the leading "/".
constexpr PatternRelation ComparePaths(std::string_view p1, std::string_view p2) {
  return pattern_order::ComparePathSegments(pattern_order::ShapeOf(p1), PatternSegments(p1),
                                            pattern_order::ShapeOf(p2), PatternSegments(p2));
}

namespace pattern_order {

template <typename Segments1, typename Segments2>
constexpr PatternRelation ComparePatternParts(std::string_view method1, Shape shape1,
                                              Segments1 path1, std::string_view method2,
                                              Shape shape2, Segments2 path2) {
  const PatternRelation methods = CompareMethods(method1, method2);
  // No request has both methods, whatever the paths.
  if (methods == PatternRelation::kDisjoint) return methods;
  return Combine(methods, ComparePathSegments(shape1, path1, shape2, path2));
}

}  // namespace pattern_order

// Two patterns of the same host, each as its method and its path.
constexpr PatternRelation ComparePatterns(std::string_view method1, std::string_view path1,
                                          std::string_view method2, std::string_view path2) {
  return pattern_order::ComparePatternParts(method1, pattern_order::ShapeOf(path1),
                                            PatternSegments(path1), method2,
                                            pattern_order::ShapeOf(path2), PatternSegments(path2));
}

// The same, each path split beforehand.
constexpr PatternRelation ComparePatterns(std::string_view method1, SplitSegments path1,
                                          std::string_view method2, SplitSegments path2) {
  return pattern_order::ComparePatternParts(method1, path1.PathShape(), path1, method2,
                                            path2.PathShape(), path2);
}

// Whether ServeMux refuses two patterns of the same host together: a request matches both, and
// neither is more specific.
constexpr bool Conflicting(PatternRelation r) {
  return r == PatternRelation::kEquivalent || r == PatternRelation::kOverlaps;
}

}  // namespace base::http
