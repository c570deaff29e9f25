/*
 * Resolves a reference by cutting it and the base into five parts, picking each part of the target
 * from one or the other, and joining the result. Parts holds views into the strings it was split
 * from, so it must not outlive them. Its optional members keep an absent part apart from an empty
 * one, which decides both what is inherited and whether Join writes the delimiter.
 */
#include "base/jsonschema/uri.h"

#include <optional>

namespace base::jsonschema {
namespace {

struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Parts Split(std::string_view s) {
  Parts p;
  // The fragment goes first because it may itself contain '?', '/' or ':'. "#a?b" is the fragment
  // "a?b" with no query.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  size_t i = 0;
  while (i < s.size() && IsSchemeChar(s[i], i == 0)) ++i;
  // The scan stops at the first character a scheme cannot hold, so "a/b:c" stops at the slash and
  // stays a path.
  if (i > 0 && i < s.size() && s[i] == ':') {
    p.scheme = s.substr(0, i);
    s = s.substr(i + 1);
  }
  if (s.starts_with("//")) {
    size_t end = s.find('/', 2);
    p.authority = s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  p.path = s;
  return p;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment already written together with its slash. For "/b/c/../g", out is
      // "/b/c" when "/../g" is reached; it shrinks to "/b", then "/g" is added. With nothing left
      // to drop, out becomes empty.
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts after a leading slash. Starting on it would give an empty segment, and
      // the loop would never advance.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      std::string_view segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

std::string Join(const Parts& p, const std::string& path) {
  std::string out;
  if (p.scheme) out.append(*p.scheme).push_back(':');
  if (p.authority) out.append("//").append(*p.authority);
  out += path;
  if (p.query) out.append("?").append(*p.query);
  if (p.fragment) out.append("#").append(*p.fragment);
  return out;
}

}  // namespace

std::string ResolveUri(std::string_view base, std::string_view reference) {
  Parts r = Split(reference);
  if (r.scheme) return Join(r, RemoveDotSegments(r.path));
  Parts b = Split(base);
  Parts t;
  // The fragment comes from the reference alone; one in the base is never inherited.
  t.scheme = b.scheme;
  t.fragment = r.fragment;
  std::string path;
  if (r.authority) {
    t.authority = r.authority;
    t.query = r.query;
    path = RemoveDotSegments(r.path);
  } else {
    t.authority = b.authority;
    if (r.path.empty()) {
      path = std::string(b.path);
      // Tests presence, not content: the reference "?" replaces the base's query with an empty
      // one.
      t.query = r.query ? r.query : b.query;
    } else {
      t.query = r.query;
      if (r.path[0] == '/') {
        path = RemoveDotSegments(r.path);
      } else {
        // Appends rather than operator+, which g++ 12 at -O2 flags with a false -Wrestrict.
        std::string merged;
        if (b.authority && b.path.empty()) {
          merged.push_back('/');
        } else if (size_t slash = b.path.rfind('/'); slash != std::string_view::npos) {
          // Keeps the base path up to its last slash: "/b/c/d;p" with "g" merges to "/b/c/g". A
          // base path with no slash adds nothing.
          merged.append(b.path.substr(0, slash + 1));
        }
        merged.append(r.path);
        path = RemoveDotSegments(merged);
      }
    }
  }
  return Join(t, path);
}

std::string_view WithoutFragment(std::string_view uri) noexcept {
  // With no '#', find gives npos and substr returns the whole of uri. The result shares the
  // caller's storage.
  return uri.substr(0, uri.find('#'));
}

}  // namespace base::jsonschema
