// Small URL helpers shared by the mux, the file server, test requests and the clients of outside
// services: percent-decoding, the path cleaning rules of Go's path.Clean, and URL parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/percent.h"
#include "base/errors/errors.h"
#include "base/fsutil/path.h"

namespace base::http {

// Decodes %XX escapes; nullopt when an escape is malformed. '+' stays '+' (paths, not forms).
inline std::optional<std::string> PathUnescape(std::string_view s) {
  return encoding::PercentDecode(s);
}

// The first value of key in a raw query ("a=1&b=2"), decoded as a form decodes it ("+" is a
// blank) and as Go's url.Values.Get reads it: a pair whose name or value does not decode is
// skipped; nullopt when no pair names key. A key without "=" has the empty value.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// Every pair of a raw query, decoded as a form decodes it, in order and with repeats, as Go's
// url.ParseQuery reads it: empty pairs are skipped, a pair without "=" has the empty value, and a
// malformed escape or a ";" anywhere fails the whole query (kMalformedQuery).
inline const Error kMalformedQuery = Sentinel("http: malformed query");
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query);

// URL paths clean as file paths do, lexically (Go's path.Clean): "//" collapses, "." goes, ".."
// never climbs above the root.
using fsutil::CleanPath;

// One absolute or relative URL split as Go's net/url.Parse splits it, so that a setting or a
// signed document is judged by the same parts its Go peers see.
struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  // What follows "scheme:" when it does not start with "/" ("mailto:x@y"); then nothing else
  // but the query and fragment is set.
  std::string opaque;
  bool has_user = false;      // an "@" in the authority, even with nothing before it
  std::string host;           // host or host:port, percent-decoded, IPv6 brackets kept
  std::string path;           // percent-decoded
  std::string raw_query;      // after "?", still escaped
  bool force_query = false;   // a "?" with nothing after it
  bool has_fragment = false;  // a "#", even with nothing after it

  // host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port's digits, empty when none was written.
  std::string Port() const;
};

inline const Error kInvalidURL = Sentinel("invalid url");

// The parts of raw, or kInvalidURL (wrapped with the reason) for an empty text, a control
// character, a ":" before any scheme name, a host with a character a host cannot have, a port
// that is not digits, or a malformed percent escape.
Result<URL> ParseURL(std::string_view raw);

}  // namespace base::http
