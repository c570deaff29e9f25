// Drives whole HTTP/1.x byte streams through the request parser the way the server does: bytes
// arrive in pieces, unused bytes stay in an input buffer and are offered again with the next
// piece, a finished request makes room for the next one on the same connection.
//
// The first bytes of the input are not part of the stream:
//   [0] header cap, [1] body cap (both small, so that the limits are hit),
//   [2] how the stream is cut into pieces, [3] a parameter of that cut.
// The stream is parsed once in one piece and once in the chosen pieces. How the bytes arrive
// must not change what is read, or a client could frame a request differently for the server
// than for a proxy in front of it by the way it times its writes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/request_parser.h"

namespace {

using base::http::RequestHead;
using base::http::RequestParser;
using State = RequestParser::State;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_request_fuzz: %s\n", what);
  std::abort();
}

constexpr size_t kHeaderCaps[] = {24, 40, 64, 100, 160, 256, 1024, 1 << 17};
constexpr std::uint64_t kBodyCaps[] = {
    0, 1, 4, 16, 100, 1000, 1 << 16, std::numeric_limits<std::uint64_t>::max()};
constexpr size_t kControlBytes = 4;

// What a request looked like to the parser, as far as it must not depend on the arrival.
struct Seen {
  std::string method, target, path, raw_path, raw_query, host;
  std::vector<base::http::Header::Field> fields;
  int version = 0;
  std::int64_t content_length = 0;
  bool chunked = false, keep_alive = false, expect_continue = false, asterisk = false,
       close_after = false;
  std::string body;
  bool operator==(const Seen&) const = default;
};

struct Outcome {
  std::vector<Seen> done;
  State state = State::kHead;
  // Not compared: a request that is both malformed and too large may be refused for either,
  // depending on how much of it had arrived when its head was looked at.
  int error_status = 0;
  Seen partial;         // the request whose body is in progress, for kBody
  size_t consumed = 0;  // of the whole stream, when it did not fail
  bool operator==(const Outcome& o) const {
    return done == o.done && state == o.state && partial == o.partial && consumed == o.consumed;
  }
};

Seen Record(const RequestHead& h, std::string body) {
  Seen s;
  s.method = h.method;
  s.target = h.target;
  s.path = h.path;
  s.raw_path = h.raw_path;
  s.raw_query = h.raw_query;
  s.host = h.host;
  s.fields = h.header.fields();
  s.version = h.version;
  s.content_length = h.content_length;
  s.chunked = h.chunked;
  s.keep_alive = h.keep_alive;
  s.expect_continue = h.expect_continue;
  s.asterisk = h.asterisk;
  s.close_after = h.close_after;
  s.body = std::move(body);
  return s;
}

void CheckHead(const RequestHead& h, std::uint64_t body_cap) {
  Check(!h.method.empty(), "empty method");
  Check(h.version == 10 || h.version == 11, "version is neither 1.0 nor 1.1");
  Check(!h.path.empty() && !h.raw_path.empty(), "empty path");
  Check(h.asterisk == (h.raw_path == "*"), "asterisk flag and path disagree");
  Check(!h.asterisk || h.method == "OPTIONS", "asterisk target with a method but OPTIONS");
  Check(h.asterisk || h.raw_path.front() == '/', "path does not start with '/'");
  Check(h.chunked == (h.content_length == -1), "chunked and a content length of -1 disagree");
  Check(h.chunked ||
            (h.content_length >= 0 && static_cast<std::uint64_t>(h.content_length) <= body_cap),
        "content length beyond the body cap");
  Check(!h.chunked || h.version == 11, "chunked HTTP/1.0 request");
  Check(!h.expect_continue || h.version == 11, "100-continue for HTTP/1.0");
}

// Parses the stream arriving in the given pieces, as the server's connection does.
Outcome Run(const std::vector<std::string_view>& pieces, size_t header_cap,
            std::uint64_t body_cap) {
  Outcome out;
  RequestParser parser(header_cap, body_cap);
  std::string buf;   // arrived and not yet consumed, as the connection's input buffer
  size_t start = 0;  // of the unconsumed bytes in buf
  size_t consumed = 0;
  std::string body;
  for (std::string_view piece : pieces) {
    buf.erase(0, start);
    start = 0;
    buf.append(piece);
    for (;;) {
      std::string_view offered = std::string_view(buf).substr(start);
      State before = parser.state();
      size_t used = parser.Put(offered, [&](std::string_view b) {
        Check(!b.empty(), "empty body piece");
        body.append(b);
        Check(body.size() <= body_cap, "body beyond the body cap");
      });
      Check(used <= offered.size(), "consumed more than offered");
      start += used;
      consumed += used;
      State now = parser.state();
      if (now == State::kFailed) {
        int s = parser.error_status();
        Check(s == 400 || s == 413 || s == 431 || s == 500 || s == 501 || s == 505,
              "unexpected error status");
        Check(!parser.error().empty(), "failure without a reason");
        out.state = now;
        out.error_status = s;
        return out;
      }
      if (now == State::kHead) {
        Check(before == State::kHead, "went back to reading a head by itself");
        Check(used == 0, "consumed part of an unfinished head");
        Check(body.empty(), "body bytes before the head");
        break;
      }
      CheckHead(parser.head(), body_cap);
      if (now == State::kBody) {
        const RequestHead& h = parser.head();
        Check(h.chunked || body.size() < static_cast<std::uint64_t>(h.content_length),
              "waits for body bytes it already has");
        break;
      }
      // kDone: the request is complete, the next one starts with the bytes left over.
      const RequestHead& h = parser.head();
      if (!h.chunked) {
        Check(body.size() == static_cast<std::uint64_t>(h.content_length),
              "body length differs from Content-Length");
      }
      out.done.push_back(Record(h, std::move(body)));
      body.clear();
      parser.Reset();
      Check(parser.state() == State::kHead && parser.error_status() == 0, "Reset left state");
      if (start == buf.size()) break;
    }
  }
  out.state = parser.state();
  if (out.state == State::kBody) out.partial = Record(parser.head(), body);
  out.consumed = consumed;
  return out;
}

// Cuts the stream into arrival pieces as the control bytes say.
std::vector<std::string_view> Cut(std::string_view s, std::uint8_t mode, std::uint8_t param) {
  std::vector<std::string_view> pieces;
  std::uint32_t rng = (static_cast<std::uint32_t>(mode) << 8 | param) * 2654435761u + 1;
  auto next = [&rng] {
    rng = rng * 1103515245u + 12345u;
    return rng >> 16;
  };
  const size_t k = static_cast<size_t>(param % 64) + 1;
  size_t piece_no = 0;
  while (!s.empty()) {
    size_t n = 1;
    switch (mode % 6) {
      case 0:  // a byte at a time
        n = 1;
        break;
      case 1:  // even pieces
        n = k;
        break;
      case 2:  // random pieces up to k
        n = next() % k + 1;
        break;
      case 3:  // two pieces, cut anywhere
        n = piece_no == 0 ? s.size() * param / 256 : s.size();
        break;
      case 4:  // a byte, then k, alternately
        n = piece_no % 2 == 0 ? 1 : k;
        break;
      case 5:  // random pieces, mostly short, sometimes long
        n = next() % 4 == 0 ? next() % 512 + 1 : next() % 8 + 1;
        break;
    }
    n = std::min(n, s.size());
    if (n > 0) pieces.push_back(s.substr(0, n));
    s.remove_prefix(n);
    ++piece_no;
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes) return 0;
  const size_t header_cap = kHeaderCaps[data[0] % std::size(kHeaderCaps)];
  const std::uint64_t body_cap = kBodyCaps[data[1] % std::size(kBodyCaps)];
  std::string_view stream(reinterpret_cast<const char*>(data) + kControlBytes,
                          size - kControlBytes);

  Outcome whole = Run({stream}, header_cap, body_cap);
  Outcome cut = Run(Cut(stream, data[2], data[3]), header_cap, body_cap);
  Check(whole == cut, "the pieces the bytes arrived in changed what was read");
  return 0;
}
