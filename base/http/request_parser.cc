#include "base/http/request_parser.h"

#include <fmt/core.h>

#include <array>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/http/url.h"

namespace base::http {
namespace {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

constexpr size_t kBodyChunk = 16 << 10;
// Beast keeps a field's offsets in 16 bits.
constexpr size_t kMaxFieldLine = 65'000;

// True when the request line ends in a well-formed "HTTP/x.y" that is merely not one we speak.
bool NamesHttpVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view v = line.substr(space + 1);
  return v.size() == 8 && v.starts_with("HTTP/") &&
         std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

struct RequestParser::Impl {
  std::optional<bhttp::request_parser<bhttp::buffer_body>> p;
  std::array<char, kBodyChunk> scratch;
  std::uint64_t max_body = 0;
  bool route_cap = false;          // max_body is the one the request's route chose
  std::uint64_t chunked_body = 0;  // sizes of the chunks accepted so far
  std::uint64_t chunk_left = 0;    // data bytes of the chunk in progress not yet read
  // Beast charges a chunk against its body limit each time it reads the chunk's size line, also
  // when it then waits for more of the line, so the limit is kept here, once per chunk.
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> on_chunk =
      [this](std::uint64_t size, boost::beast::string_view, error_code& ec) {
        if (size > max_body - chunked_body) {
          ec = bhttp::error::body_limit;
          return;
        }
        chunked_body += size;
        chunk_left = size;
      };
};

RequestParser::RequestParser(size_t max_header_bytes, std::uint64_t max_body_bytes,
                             BodyLimit body_limit)
    : impl_(std::make_unique<Impl>()),
      max_header_bytes_(max_header_bytes),
      max_body_bytes_(max_body_bytes),
      body_limit_(std::move(body_limit)) {
  Reset();
}

RequestParser::~RequestParser() = default;

void RequestParser::Reset() {
  impl_->p.emplace();
  impl_->p->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(max_header_bytes_, std::numeric_limits<std::uint32_t>::max())));
  // Content-Length is held to the cap once the head is read, chunks by on_chunk.
  impl_->p->body_limit(boost::none);
  impl_->p->on_chunk_header(impl_->on_chunk);
  impl_->max_body = max_body_bytes_;
  impl_->route_cap = false;
  impl_->chunked_body = 0;
  impl_->chunk_left = 0;
  state_ = State::kHead;
  scanned_ = 0;
  line_start_ = 0;
  head_ = RequestHead();
  error_status_ = 0;
  error_.clear();
}

// Beast would parse a head that arrives in pieces again with every piece, and it cannot store a
// field line longer than 64 KiB; so the head is handed over only once it is complete, and an
// over-long line is refused here with the status that fits it.
bool RequestParser::HeadComplete(std::string_view data) {
  size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  size_t end = data.find("\r\n\r\n", from);
  size_t limit = end == std::string_view::npos ? data.size() : end + 2;
  for (size_t i = line_start_; i < limit;) {
    size_t eol = data.find('\n', i);
    if (eol == std::string_view::npos || eol >= limit) eol = limit;
    if (eol - line_start_ > kMaxFieldLine) {
      Fail(431, "request header field too large");
      return false;
    }
    if (eol < limit) line_start_ = eol + 1;
    i = eol + 1;
  }
  scanned_ = data.size();
  if (end != std::string_view::npos) {
    // Beast counts its limit apart for the request line and for the fields, so the whole head
    // is held to the cap here, as it is while it is still arriving.
    if (end + 4 > max_header_bytes_) {
      Fail(431, "request header too large");
      return false;
    }
    scanned_ = 0;
    line_start_ = 0;
    return true;
  }
  if (data.size() >= max_header_bytes_) Fail(431, "request header too large");
  return false;
}

// Beast reads a chunk-size line, and the last chunk with its trailer, only once they are whole,
// and bounds neither; they are held to the header cap here, by their length and not by how they
// arrive, so that one read and many give the same answer.
bool RequestParser::ChunkLineFits(std::string_view data) {
  size_t from = data.starts_with("\r\n") ? 2 : 0;  // the end of the previous chunk's data
  size_t eol = data.find('\n', from);
  size_t need = data.size() + 1;  // what is known so far, when the end is not there yet
  if (eol != std::string_view::npos) {
    std::string_view line = data.substr(from, eol - from);
    size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
    bool last =
        digits != 0 && line.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
    if (!last) {
      need = eol + 1;
    } else if (size_t end = data.find("\r\n\r\n", from); end != std::string_view::npos) {
      need = end + 4;
    }
  }
  if (need - from <= max_header_bytes_) return true;
  Fail(431, "chunk size line or trailer too large");
  return false;
}

void RequestParser::Fail(int status, std::string why) {
  state_ = State::kFailed;
  error_status_ = status;
  error_ = std::move(why);
}

// What is left of the body is never read, so the connection cannot carry another request.
void RequestParser::BodyOverCap() {
  if (!impl_->route_cap) return Fail(413, "request body too large");
  head_.body_too_large = true;
  head_.keep_alive = false;
  head_.expect_continue = false;
  state_ = State::kDone;
}

size_t RequestParser::PutImpl(std::string_view data, SinkFn sink, void* ctx) {
  auto& p = *impl_->p;
  size_t total = 0;
  // Beast reports some limits by throwing (a field longer than 64 KiB cannot be stored), and an
  // allocation may fail: either must end this request, not the process.
  try {
    while (state_ == State::kHead || state_ == State::kBody) {
      if (data.empty()) break;
      error_code ec;
      if (state_ == State::kHead) {
        if (!HeadComplete(data)) break;
        size_t used = p.put(boost::asio::buffer(data.data(), data.size()), ec);
        // The whole head is there: Beast asks for more only when a line falls short of what
        // it must hold (a version shorter than "HTTP/1.1"). Waiting would leave it looking for a
        // later end of head, so the same bytes would be refused or not by how they arrived.
        if (ec == bhttp::error::need_more) {
          Fail(400, "malformed request head");
          break;
        }
        if (ec == bhttp::error::header_limit) {
          Fail(431, "request header too large");
        } else if (ec == bhttp::error::body_limit) {
          Fail(413, "request body too large");
        } else if (ec == bhttp::error::bad_version) {
          Fail(NamesHttpVersion(data) ? 505 : 400, "unsupported HTTP version");
        } else if (ec) {
          Fail(400, fmt::format("malformed request head: {}", ec.message()));
        }
        if (ec) break;
        data.remove_prefix(used);
        total += used;
        if (p.is_header_done()) OnHeadDone();
        continue;
      }
      // Beast 1.81 asserts that a last chunk it has begun to read comes back at least five bytes
      // long, though fewer is valid; what is left of a chunked body is never shorter than
      // "0\r\n\r\n", so holding back a shorter rest only waits for bytes that must come.
      if (head_.chunked && impl_->chunk_left == 0) {
        if (data.size() < 5) break;
        if (!ChunkLineFits(data)) break;
      }
      auto& body = p.get().body();
      body.data = impl_->scratch.data();
      body.size = impl_->scratch.size();
      size_t used = p.put(boost::asio::buffer(data.data(), data.size()), ec);
      size_t got = impl_->scratch.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      impl_->chunk_left -= std::min<std::uint64_t>(impl_->chunk_left, got);
      data.remove_prefix(used);
      total += used;
      if (got > 0) sink(ctx, std::string_view(impl_->scratch.data(), got));
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) {
        BodyOverCap();
      } else if (ec) {
        Fail(400, fmt::format("malformed request body: {}", ec.message()));
      } else if (p.is_done()) {
        state_ = State::kDone;
      } else if (used == 0 && got == 0) {
        break;
      }
    }
  } catch (const std::length_error& e) {
    Fail(431, fmt::format("request header field too large: {}", e.what()));
  } catch (const std::bad_alloc&) {
    Fail(500, "out of memory while reading the request");
  } catch (const std::exception& e) {
    Fail(400, fmt::format("malformed request: {}", e.what()));
  }
  return total;
}

void RequestParser::OnHeadDone() {
  auto& p = *impl_->p;
  auto& msg = p.get();
  RequestHead& h = head_;
  h.version = static_cast<int>(msg.version());
  if (h.version != 10 && h.version != 11) return Fail(505, "unsupported HTTP version");
  h.method = std::string(msg.method_string());
  h.target = std::string(msg.target());
  for (const auto& f : msg) h.header.Add(f.name_string(), f.value());

  int hosts = 0;
  for (const auto& [name, value] : h.header.fields()) {
    if (!EqualFold(name, "Host")) continue;
    if (++hosts > 1) return Fail(400, "more than one Host field");
    h.host = value;
  }
  if (h.version == 11 && hosts == 0) return Fail(400, "missing Host field");

  // Only a lone "chunked" is a framing we can trust; anything else would let the body be read as
  // the next request (RFC 9112 section 6.3), so it is refused and the connection closed.
  std::vector<std::string_view> te = h.header.Values("Transfer-Encoding");
  if (!te.empty()) {
    if (h.version == 10) return Fail(400, "Transfer-Encoding in an HTTP/1.0 request");
    std::vector<std::string_view> codings;
    for (std::string_view v : te) {
      for (size_t start = 0; start <= v.size();) {
        size_t comma = v.find(',', start);
        if (comma == std::string_view::npos) comma = v.size();
        std::string_view c = TrimOws(v.substr(start, comma - start));
        if (!c.empty()) codings.push_back(c);
        start = comma + 1;
      }
    }
    if (codings.empty()) return Fail(400, "empty Transfer-Encoding");
    for (std::string_view c : codings) {
      std::string_view name = TrimOws(c.substr(0, c.find(';')));
      if (!EqualFold(name, "chunked")) {
        return Fail(501, fmt::format("unsupported transfer coding {:?}", std::string(name)));
      }
    }
    if (codings.size() != 1 || !EqualFold(codings.front(), "chunked") || !p.chunked()) {
      return Fail(400, "chunked must be the one and only transfer coding");
    }
  }

  std::string_view target = h.target;
  if (target == "*") {
    if (h.method != "OPTIONS") return Fail(400, "asterisk target with a method other than OPTIONS");
    h.asterisk = true;
    h.path = h.raw_path = "*";
  } else {
    if (target.empty()) return Fail(400, "empty request target");
    if (target.front() != '/') {
      // Absolute form (RFC 9112 section 3.2.2): the authority replaces the Host field.
      size_t colon = target.find("://");
      if (colon == std::string_view::npos || colon == 0) {
        return Fail(400, "request target is neither a path nor an absolute URI");
      }
      for (size_t i = 0; i < colon; ++i) {
        if (!IsSchemeChar(target[i], i == 0)) return Fail(400, "bad scheme in request target");
      }
      std::string_view rest = target.substr(colon + 3);
      size_t end = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, end);
      if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return Fail(400, "bad authority in request target");
      }
      h.host = std::string(authority);
      target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    size_t q = target.find('?');
    h.raw_path = std::string(target.substr(0, q));
    if (h.raw_path.empty()) h.raw_path = "/";
    if (q != std::string_view::npos) h.raw_query = std::string(target.substr(q + 1));
    std::optional<std::string> path = PathUnescape(h.raw_path);
    if (!path) return Fail(400, "bad escape in request path");
    h.path = std::move(*path);
  }

  h.chunked = p.chunked();
  boost::optional<std::uint64_t> length = p.content_length();
  h.content_length = h.chunked ? -1 : static_cast<std::int64_t>(length.value_or(0));
  h.keep_alive = p.keep_alive();
  bool has_body = h.chunked || h.content_length > 0;
  h.expect_continue =
      h.version == 11 && has_body && EqualFold(h.header.Get("Expect"), "100-continue");
  if (has_body && body_limit_) {
    if (std::uint64_t cap = body_limit_(h); cap > 0) {
      impl_->max_body = cap;
      impl_->route_cap = true;
    }
  }
  state_ = p.is_done() ? State::kDone : State::kBody;
  if (!h.chunked && length && *length > impl_->max_body) BodyOverCap();
}

std::string_view ReasonPhrase(int status) {
  std::string_view r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (r.empty() || r.front() == '<') return "status code";
  return r;
}

}  // namespace base::http
