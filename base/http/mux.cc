/*
 * Routes a request to the handler of the pattern that matches it, or answers with a redirect, 405
 * or 404. Handle parses a pattern, compares it with those already registered and hangs it in a
 * tree of path segments, one tree per host and method. ServeHTTP, Matches and BodyLimit share
 * Decide, so they agree on the pattern a request reaches. The pattern list owns the Pattern
 * objects, and the trees hold bare pointers to them. One reader-writer lock guards both:
 * registration and body limits take it exclusively, lookups take it shared.
 */
#include "base/http/mux.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/http/pattern_order.h"
#include "base/http/url.h"
#include "base/strings/strings.h"

namespace base::http {
namespace {

// One path segment of a pattern. `end` is "{$}"; a multi with an empty name is the anonymous
// tail of a pattern that ends in "/".
struct Segment {
  // The decoded text of a literal (as written when it does not decode), the name of a wildcard, or
  // "/" for "{$}".
  std::string s;
  bool wild = false;
  bool multi = false;
  bool end = false;
};

struct Pattern {
  std::string str;
  std::string method;
  std::string host;
  std::string path;  // as written, from its leading "/"
  std::vector<Segment> segments;
  Handler handler;
  std::uint64_t max_body_bytes = 0;  // 0: the server's

  bool LastMulti() const { return !segments.empty() && segments.back().multi; }
};

bool ConflictsWith(const Pattern& p1, const Pattern& p2) {
  // Different hosts never conflict: either they match different requests or the one with a
  // host wins outright.
  if (p1.host != p2.host) return false;
  return Conflicting(ComparePatterns(p1.method, p1.path, p2.method, p2.path));
}

// Bytes from 0x80 up count as letters, so a UTF-8 name passes without being decoded. "x1" passes
// and "1x" does not.
bool IsWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Rooted, with no empty element but a last one and no "." or "..": what cleaning leaves as it is.
bool IsCleanRooted(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // The bound is <= so that the empty element after a last "/" is visited too. In "/a//b" the
  // second element is empty and ends at 3, short of the size 5, and fails; in "/a/" it ends at the
  // size and passes.
  for (size_t start = 1; start <= p.size();) {
    size_t end = std::min(p.find('/', start), p.size());
    std::string_view element = p.substr(start, end - start);
    if (element == "." || element == ".." || (element.empty() && end != p.size())) return false;
    start = end + 1;
  }
  return true;
}

// Go's cleanPath: rooted, cleaned, with a trailing slash kept.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // Nearly every request's path, told so in one pass without the allocations of cleaning.
  if (IsCleanRooted(p)) return std::string(p);
  std::string rooted;
  rooted.reserve(p.size() + 1);
  if (p.front() != '/') rooted.push_back('/');
  rooted.append(p);
  std::string np = CleanPath(rooted);
  // Without the test for "/", a request for "//" would be cleaned to "/" and then turned back into
  // "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

Error Invalid(std::string_view pattern, std::string_view why) {
  return Wrap(kInvalidPattern,
              "parse pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

// Splits off the method at the first blank and the host at the first "/", then cuts the path into
// segments. "GET /items/{id}" gives the method "GET", an empty host, the literal "items" and the
// wildcard "id".
Result<std::unique_ptr<Pattern>> ParsePattern(std::string_view s) {
  if (s.empty()) return Fail(Invalid(s, "empty pattern"));
  auto p = std::make_unique<Pattern>();
  p->str = std::string(s);
  std::string_view rest = s;
  if (size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    p->method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!IsToken(p->method)) return Fail(Invalid(s, "invalid method"));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(Invalid(s, "host/path missing /"));
  p->host = std::string(rest.substr(0, slash));
  if (p->host.find('{') != std::string::npos) {
    return Fail(Invalid(s, "host contains '{' (missing initial '/'?)"));
  }
  rest = rest.substr(slash);
  p->path = std::string(rest);
  // Requests other than CONNECT are redirected to their clean path before matching, so an
  // unclean pattern for such a method could never match. Without a method it still serves
  // CONNECT requests, whose paths are matched as they come (Go allows it for that reason).
  if (!p->method.empty() && p->method != "CONNECT" && rest != CleanRequestPath(rest)) {
    return Fail(Invalid(s, "non-CONNECT pattern with unclean path can never match"));
  }
  std::set<std::string, std::less<>> names;
  // Each round starts with rest at a "/". For "/a/" the second round finds nothing behind it and
  // adds the anonymous tail; for "//x" the first round adds an empty literal, which MatchPath
  // looks up in the same way.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    if (rest.empty()) {
      p->segments.push_back(Segment{"", true, true, false});
      break;
    }
    size_t i = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p->segments.push_back(
          Segment{PathUnescape(seg).value_or(std::string(seg)), false, false, false});
      continue;
    }
    if (brace != 0) return Fail(Invalid(s, "bad wildcard segment (must start with '{')"));
    // A lone "{" fails here as well, so the segment has at least two bytes when the name is cut
    // out of it.
    if (seg.back() != '}') return Fail(Invalid(s, "bad wildcard segment (must end with '}')"));
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return Fail(Invalid(s, "{$} not at end"));
      p->segments.push_back(Segment{"/", false, false, true});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return Fail(Invalid(s, "{...} wildcard not at end"));
    if (name.empty()) return Fail(Invalid(s, "empty wildcard"));
    if (!IsWildcardName(name)) return Fail(Invalid(s, "bad wildcard name"));
    if (!names.emplace(name).second) return Fail(Invalid(s, "duplicate wildcard name"));
    p->segments.push_back(Segment{std::string(name), true, multi, false});
  }
  return p;
}

// A position in the tree: segments are the edges, and pattern is set where a pattern ends.
// Wildcard names are not kept, so "/{x}/a" and "/{y}/b" share one wild_child; the names come from
// the pattern that is found in the end.
struct Node {
  const Pattern* pattern = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> wild_child;
  std::unique_ptr<Node> end_child;  // "{$}": the empty segment after a trailing slash
  std::unique_ptr<Node> multi_child;

  void Add(const std::vector<Segment>& segs, size_t i, const Pattern* p) {
    if (i == segs.size()) {
      pattern = p;
      return;
    }
    const Segment& seg = segs[i];
    std::unique_ptr<Node>* slot;
    if (seg.multi) {
      // This replaces a tail node that is already here, so conflicting patterns must have been
      // refused before Add is called.
      multi_child = std::make_unique<Node>();
      multi_child->pattern = p;
      return;
    }
    if (seg.end) {
      slot = &end_child;
    } else if (seg.wild) {
      slot = &wild_child;
    } else {
      slot = &children[seg.s];
    }
    if (!*slot) *slot = std::make_unique<Node>();
    (*slot)->Add(segs, i + 1, p);
  }

  // Go's routing-tree walk: literal before single wildcard before the tail wildcard, which the
  // conflict check at registration makes the same as "most specific wins".
  const Node* MatchPath(std::string_view path, std::vector<std::string>& matches) const {
    // path is what the walk has not yet consumed, still escaped. Once it is empty only a pattern
    // that ends at this very node counts; a subtree or "{$}" below it needs one more "/".
    if (path.empty()) return pattern ? this : nullptr;
    if (path == "/") {
      if (end_child) {
        if (const Node* n = end_child->MatchPath("", matches)) return n;
      }
    } else {
      std::string_view rest = path.substr(1);
      size_t i = std::min(rest.find('/'), rest.size());
      std::string_view raw = rest.substr(0, i);
      // Cut at "/" first and decoded after, so "a%2Fb" is a single segment with the value "a/b".
      std::string seg = PathUnescape(raw).value_or(std::string(raw));
      rest = rest.substr(i);
      if (auto it = children.find(seg); it != children.end()) {
        size_t mark = matches.size();
        if (const Node* n = it->second->MatchPath(rest, matches)) return n;
        matches.resize(mark);
      }
      if (wild_child) {
        size_t mark = matches.size();
        matches.push_back(seg);
        if (const Node* n = wild_child->MatchPath(rest, matches)) return n;
        // Takes back the value of the failed branch. With "/a/{x}/b" and "/a/{rest...}", the path
        // "/a/1/2" first captures x as "1" and fails at "2"; if "1" stayed, rest would get it in
        // place of "1/2".
        matches.resize(mark);
      }
    }
    // Tried last, since the tail accepts whatever is left. A named tail is decoded as a whole, and
    // an anonymous one adds no value.
    if (multi_child) {
      if (!multi_child->pattern->segments.back().s.empty()) {
        std::string_view tail = path.substr(1);
        matches.push_back(PathUnescape(tail).value_or(std::string(tail)));
      }
      return multi_child.get();
    }
    return nullptr;
  }
};

using MethodNodes = std::map<std::string, Node, std::less<>>;

// "example.com:8443" gives "example.com" and "[::1]:80" gives "::1". Without brackets, a host with
// more than one colon, such as "::1", stays whole.
std::string StripPort(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return std::string(host);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

struct Match {
  const Node* node = nullptr;
  std::vector<std::string> values;
};

// What the mux does with a request: serve match.node's handler, redirect (301) to redirect, or,
// with neither, answer 405 or 404 for host and path.
struct Route {
  Match match;
  std::string redirect;  // a path, without the query
  std::string host;
  std::string path;  // as matched: cleaned unless the method is CONNECT
};

// A tail-wildcard match is exact only when the tail matched nothing ("/a/" for "/a/").
bool ExactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  if (!n->pattern->LastMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  // Each segment of a pattern stands for one "/". "/a/" has two segments, so it is exact for "/a/"
  // with its two slashes and not for "/a/b/" with three.
  return n->pattern->segments.size() ==
         static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct ServeMux::Impl {
  mutable std::shared_mutex mu;
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::map<std::string, MethodNodes, std::less<>> by_host;  // "" = patterns without a host

  // The first tree with a match wins, so the order of the attempts is what puts a request's own
  // method before GET for HEAD, and both before patterns without a method.
  Match MatchMethodAndPath(const MethodNodes& nodes, std::string_view method,
                           std::string_view path) const {
    Match m;
    auto try_method = [&](std::string_view name) {
      auto it = nodes.find(name);
      if (it == nodes.end()) return false;
      m.values.clear();
      m.node = it->second.MatchPath(path, m.values);
      return m.node != nullptr;
    };
    if (try_method(method)) return m;
    if (method == "HEAD" && try_method("GET")) return m;
    if (try_method("")) return m;
    return {};
  }

  // A host with patterns of its own does not end the search: when none of them fits the method and
  // path, the patterns without a host get their turn.
  Match Find(std::string_view host, std::string_view method, std::string_view path) const {
    if (!host.empty()) {
      if (auto it = by_host.find(host); it != by_host.end()) {
        Match m = MatchMethodAndPath(it->second, method, path);
        if (m.node) return m;
      }
    }
    if (auto it = by_host.find(""); it != by_host.end()) {
      return MatchMethodAndPath(it->second, method, path);
    }
    return {};
  }

  // Adds to out without clearing it, so a caller can gather the methods of several paths. Patterns
  // without a method have no name to list and are skipped.
  void MatchingMethods(std::string_view host, std::string_view path,
                       std::set<std::string>& out) const {
    auto collect = [&](const MethodNodes& nodes) {
      for (const auto& [method, node] : nodes) {
        std::vector<std::string> ignored;
        if (!method.empty() && node.MatchPath(path, ignored)) out.insert(method);
      }
    };
    if (!host.empty()) {
      if (auto it = by_host.find(host); it != by_host.end()) collect(it->second);
    }
    if (auto it = by_host.find(""); it != by_host.end()) collect(it->second);
    if (out.contains("GET")) out.insert("HEAD");
  }

  // Go's findHandler: CONNECT requests keep their host's port and their path as they are; all
  // others are matched on the clean path and redirected to it when theirs was not clean. A path
  // that only matches with a trailing slash is redirected to that first.
  Route Decide(std::string_view req_host, std::string_view method, std::string_view escaped) const {
    Route r;
    const bool connect = method == "CONNECT";
    r.host = connect ? std::string(req_host) : StripPort(req_host);
    r.path = connect ? std::string(escaped) : CleanRequestPath(escaped);
    r.match = Find(r.host, method, r.path);
    // With "/" and "/dir/" registered, "/dir" first matches the subtree of "/". That match is not
    // exact while "/dir/" would be, so the request is redirected; a pattern "/dir" would have
    // prevented it.
    if (!ExactMatch(r.match.node, r.path) && !r.path.ends_with('/')) {
      std::string slashed = r.path + "/";
      if (ExactMatch(Find(r.host, method, slashed).node, slashed)) {
        r.match = {};
        r.redirect = std::move(slashed);
        return r;
      }
    }
    // Comes after the slash check, so "//dir" reaches "/dir/" in one redirect and not by way of
    // "/dir". Clearing the match is what makes Matches and BodyLimit report no pattern for a
    // redirected request.
    if (!connect && r.path != escaped) {
      r.match = {};
      r.redirect = r.path;
    }
    return r;
  }
};

namespace {

std::string WithQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path.push_back('?');
    path.append(query);
  }
  return path;
}

const char* RedirectText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
  }
  return "";
}

}  // namespace

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& req, std::string_view location, int status) {
  Header& h = w.header();
  // Read before this function sets the header itself. A type set by the caller suppresses both the
  // HTML type and the HTML body; otherwise GET gets both, HEAD the type alone and other methods
  // neither.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (!had_type && get_or_head) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // The location can carry text from the request's path and query, so it is escaped before it
  // enters the HTML.
  if (!had_type && req.method == "GET") {
    (void)w.Write("<a href=\"" + strings::HtmlEscape(location) + "\">" + RedirectText(status) +
                  "</a>.\n\n");
  }
}

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

Error ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return Invalid(pattern, "nil handler");
  Result<std::unique_ptr<Pattern>> parsed = ParsePattern(pattern);
  if (!parsed) return parsed.error();
  std::unique_ptr<Pattern> p = std::move(*parsed);
  p->handler = std::move(handler);
  std::unique_lock lock(impl_->mu);
  // The check and the insertion share one exclusive lock, so two threads cannot each register one
  // of two conflicting patterns. Nothing is stored before the check, so a refusal leaves the mux
  // unchanged.
  for (const auto& other : impl_->patterns) {
    if (ConflictsWith(*p, *other)) {
      return Wrap(kPatternConflict,
                  "pattern \"" + p->str + "\" conflicts with pattern \"" + other->str + "\"");
    }
  }
  // The tree takes the bare pointer before p moves into the list; the move changes the owner and
  // not the address.
  impl_->by_host[p->host][p->method].Add(p->segments, 0, p.get());
  impl_->patterns.push_back(std::move(p));
  return {};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& req) const {
  if (req.target == "*") {
    if (req.version >= 11) w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string& escaped = req.raw_path.empty() ? req.path : req.raw_path;
  Route route;
  const Handler* handler = nullptr;
  {
    std::shared_lock lock(impl_->mu);
    route = impl_->Decide(req.host, req.method, escaped);
    if (!route.redirect.empty()) {
      // Released before writing, so a slow client does not hold up registration. The route has its
      // own copies of the strings used below.
      lock.unlock();
      Redirect(w, req, WithQuery(route.redirect, req.raw_query), 301);
      return;
    }
    if (route.match.node == nullptr) {
      std::set<std::string> allowed;
      impl_->MatchingMethods(route.host, route.path, allowed);
      if (!route.path.ends_with('/')) {
        impl_->MatchingMethods(route.host, route.path + "/", allowed);
      }
      lock.unlock();
      if (!allowed.empty()) {
        std::string allow;
        for (const std::string& method : allowed) {
          if (!allow.empty()) allow += ", ";
          allow += method;
        }
        w.header().Set("Allow", allow);
        WriteError(w, "Method Not Allowed", 405);
        return;
      }
      WriteError(w, "404 page not found", 404);
      return;
    }
    // Only the address is taken under the lock. The handler runs after its release, so a long one
    // does not block Handle.
    handler = &route.match.node->pattern->handler;
  }
  // Patterns are never removed, so the pattern outlives the lock.
  const Match& m = route.match;
  const Pattern& pat = *m.node->pattern;
  req.pattern = pat.str;
  // Values were captured in segment order without names, so they are paired by counting. Literals,
  // "{$}" and the anonymous tail captured nothing and must not advance k.
  size_t k = 0;
  for (const Segment& seg : pat.segments) {
    if (seg.wild && !seg.s.empty() && k < m.values.size()) req.SetPathValue(seg.s, m.values[k++]);
  }
  (*handler)(w, req);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& req) { ServeHTTP(w, req); };
}

std::vector<std::string> ServeMux::RegisteredPatterns() const {
  std::shared_lock lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& p : impl_->patterns) out.push_back(p->str);
  return out;
}

bool ServeMux::Matches(std::string_view method, std::string_view path) const {
  std::shared_lock lock(impl_->mu);
  const Route route = impl_->Decide("", method, path);
  return route.match.node != nullptr;
}

Error ServeMux::SetBodyLimit(std::string_view pattern, std::uint64_t max_bytes) {
  std::unique_lock lock(impl_->mu);
  // Compared as text: "GET  /a" with two blanks is not found as "GET /a", though both parse alike.
  // A max_bytes of 0 takes the pattern's own cap away.
  for (const auto& p : impl_->patterns) {
    if (p->str == pattern) {
      p->max_body_bytes = max_bytes;
      return {};
    }
  }
  return Invalid(pattern, "no such pattern registered");
}

std::uint64_t ServeMux::BodyLimit(std::string_view method, std::string_view host,
                                  std::string_view path) const {
  std::shared_lock lock(impl_->mu);
  // The lock is held until the cap is read, because SetBodyLimit can change it after registration.
  const Route route = impl_->Decide(host, method, path);
  return route.match.node != nullptr ? route.match.node->pattern->max_body_bytes : 0;
}

}  // namespace base::http
