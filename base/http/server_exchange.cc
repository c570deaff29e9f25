#include "base/http/server_exchange.h"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/http/http_date.h"

namespace base::http {
namespace {

// Go's net/http figure, which clients and proxies have long been tuned against: a response that
// fits goes out with a Content-Length, a longer one streams.
constexpr size_t kResponseBuffer = 64 << 10;
// Bytes of one response that may wait for a slow reader before its handler has to wait too.
constexpr size_t kResponseWindow = 256 << 10;

const Error kConnectionClosed = Sentinel("http: connection closed");
const Error kContentLengthExceeded = Sentinel("http: wrote more than the declared Content-Length");

const std::string& HttpDate() {
  // One formatting per second and thread is plenty for a header with one-second resolution.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    cached = FormatHTTPDate(static_cast<std::int64_t>(now));
    cached_second = now;
  }
  return cached;
}

// A handler's value with a line break would let it forge further header fields. A select for
// every byte rather than a test that stops at the first compiles to a vector loop.
char* CopyFieldValue(char* to, std::string_view v) {
  for (char c : v) *to++ = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  return to;
}

char* Copy(char* to, std::string_view s) {
  std::memcpy(to, s.data(), s.size());
  return to + s.size();
}

// n in decimal, in buf.
std::string_view Decimal(std::int64_t n, std::array<char, 24>& buf) {
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return {buf.data(), static_cast<size_t>(end - buf.data())};
}

// The line that opens a chunk of size bytes.
std::string_view ChunkHeader(size_t size, std::array<char, 24>& buf) {
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size() - 2, size, 16);
  *end++ = '\r';
  *end++ = '\n';
  return {buf.data(), static_cast<size_t>(end - buf.data())};
}

}  // namespace

Exchange::Exchange(ExchangeEnv env, RequestHead head, std::unique_ptr<SpillBuffer> body,
                   std::string remote_addr, Context ctx, std::shared_ptr<ExchangeWaker> waker)
    : env_(env), body_store_(std::move(body)), waker_(std::move(waker)) {
  req_.method = std::move(head.method);
  req_.target = std::move(head.target);
  req_.path = std::move(head.path);
  req_.raw_path = std::move(head.raw_path);
  req_.raw_query = std::move(head.raw_query);
  req_.version = head.version;
  req_.header = std::move(head.header);
  req_.host = std::move(head.host);
  req_.remote_addr = std::move(remote_addr);
  req_.content_length = head.content_length;
  req_.ctx = std::move(ctx);
  asterisk_ = head.asterisk;
  keep_alive_ = head.keep_alive;
  if (head.body_too_large) {
    // Whatever arrived of it goes unread: a handler sees a body that it cannot read.
    body_store_.reset();
    body_too_large_ = true;
    req_.body = this;
  } else if (body_store_ != nullptr && (head.chunked || head.content_length > 0)) {
    body_reader_ = body_store_->Open();
    req_.body = this;
  }
}

Exchange::~Exchange() = default;

Result<size_t> Exchange::Read(char* buf, size_t n) {
  if (body_too_large_) return Fail(kBodyTooLarge);
  if (body_reader_ == nullptr || n == 0) return 0;
  return body_reader_->Read(buf, n);
}

void Exchange::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    if (*env_.log) (*env_.log)(fmt::format("http: handler wrote invalid status {}", status));
    status = 500;
  }
  status_ = status;
  body_allowed_ = req_.method != "HEAD" && status >= 200 && status != 204 && status != 304;
  // The fields are written out now, as they stand, rather than copied for Head: a copy costs two
  // allocations a field. A Connection field, whose place in the head depends on how the response
  // ends, keeps the copy.
  sent_fields_.clear();
  sent_date_ = false;
  asked_close_ = false;
  keep_sent_ = false;
  for (const auto& [name, value] : header_.fields()) {
    if (!EqualFold(name, "Connection")) continue;
    keep_sent_ = true;
    if (EqualFold(value, "close")) asked_close_ = true;
  }
  if (keep_sent_) {
    sent_ = header_;
  } else {
    sent_date_ = AppendFields(sent_fields_, header_, false);
  }
  std::string_view cl = header_.Get("Content-Length");
  std::int64_t v = -1;
  if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec != std::errc() || p != cl.data() + cl.size() || v < 0) v = -1;
  }
  declared_ = v;
}

Error Exchange::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!body_allowed_) {
    body_bytes_ += static_cast<std::int64_t>(data.size());
    return {};
  }
  if (declared_ >= 0 && body_bytes_ + static_cast<std::int64_t>(data.size()) > declared_) {
    return kContentLengthExceeded;
  }
  body_bytes_ += static_cast<std::int64_t>(data.size());
  // Slice by slice, so that one large Write waits for the window like many small ones and the
  // memory a response holds stays bounded.
  for (size_t off = 0; off < data.size(); off += kResponseBuffer) {
    out_.append(data.substr(off, kResponseBuffer));
    if (out_.size() <= kResponseBuffer) continue;
    Error err = streaming_ ? Push(out_, chunked_, {}, false) : StartStream();
    if (err) return err;
  }
  return {};
}

void Exchange::DecideClose() {
  if (!keep_alive_ || env_.shutting_down->load() || asked_close_) close_after_ = true;
}

bool Exchange::AppendFields(std::string& out, const Header& header, bool connection) const {
  const size_t start = out.size();
  size_t need = start;
  for (const auto& [name, value] : header.fields()) need += name.size() + value.size() + 4;
  bool has_date = false;
  // Written in place, in room taken at once: a head is a few hundred bytes in a dozen pieces.
  out.resize_and_overwrite(need, [&](char* buf, size_t) {
    char* p = buf + start;
    for (const auto& [name, value] : header.fields()) {
      if (!IsToken(name) || EqualFold(name, "Content-Length") ||
          EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      if (EqualFold(name, "Date")) has_date = true;
      if (EqualFold(name, "Connection") && !connection) continue;
      p = Copy(p, name);
      p = Copy(p, ": ");
      p = CopyFieldValue(p, value);
      p = Copy(p, "\r\n");
    }
    return static_cast<size_t>(p - buf);
  });
  return has_date;
}

Error Exchange::StartStream() {
  streaming_ = true;
  DecideClose();
  std::string head;
  if (declared_ >= 0) {
    head = Head(declared_, false);
  } else if (req_.version >= 11) {
    chunked_ = true;
    head = Head(-1, true);
  } else {
    // An HTTP/1.0 client learns the end of the body from the end of the connection.
    close_after_ = true;
    head = Head(-1, false);
  }
  // Room for the first chunk behind the head, so that appending it does not move the head.
  head.reserve(head.size() + out_.size() + 32);
  {
    std::lock_guard lock(mu_);
    pending_ = std::move(head);
  }
  return Push(out_, chunked_, {}, false);
}

Error Exchange::Push(std::string& bytes, bool chunk, std::string_view tail, bool last) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    if (!last && !unbounded_) {
      cv_.wait(lock, [&] { return broken_ || pending_.size() + in_flight_ < kResponseWindow; });
    }
    if (broken_) {
      bytes.clear();
      return kConnectionClosed;
    }
    chunk = chunk && !bytes.empty();
    if (pending_.empty() && !chunk) {
      // The handler's buffer goes as it is and the empty one takes its place.
      pending_.swap(bytes);
    } else {
      if (pending_.empty() && pending_.capacity() < spare_.capacity()) pending_.swap(spare_);
      std::array<char, 24> buf;
      if (chunk) pending_.append(ChunkHeader(bytes.size(), buf));
      pending_.append(bytes);
      if (chunk) pending_.append("\r\n");
    }
    pending_.append(tail);
    bytes.clear();
    if (last) {
      finished_ = true;
      final_close_ = close_after_;
    }
    if (!sending_) {
      sending_ = true;
      wake = true;
    }
  }
  if (wake) waker_->Wake(last);
  return {};
}

Exchange::Chunk Exchange::Take() {
  std::lock_guard lock(mu_);
  Chunk c;
  if (pending_.empty() && !finished_) {
    sending_ = false;
    return c;
  }
  c.bytes.swap(pending_);
  pending_.swap(spare_);
  in_flight_ = c.bytes.size();
  c.last = finished_;
  c.close_after = final_close_;
  c.cut = cut_;
  return c;
}

void Exchange::Sent(std::string buffer) {
  buffer.clear();
  {
    std::lock_guard lock(mu_);
    in_flight_ = 0;
    if (buffer.capacity() > spare_.capacity()) spare_.swap(buffer);
  }
  cv_.notify_all();
}

// The header went out already; cutting the connection is the only way to say the response
// failed.
void Exchange::Cut() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
    broken_ = true;
    cut_ = true;
    finished_ = true;
    pending_.clear();
    if (!sending_) {
      sending_ = true;
      wake = true;
    }
  }
  cv_.notify_all();
  if (wake) waker_->Wake(true);
}

void Exchange::Abort() {
  {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  cv_.notify_all();
}

std::string Exchange::Head(std::int64_t content_length, bool chunked, std::string_view body) const {
  // One allocation for the head and what follows it, which is most often the whole response.
  std::string h;
  h.reserve(160 + sent_fields_.size() + body.size());
  const std::string_view reason = ReasonPhrase(status_);
  std::array<char, 24> digits;
  h.append("HTTP/1.1 ").append(Decimal(status_, digits)).append(" ").append(reason).append("\r\n");
  bool has_date = sent_date_;
  if (keep_sent_) {
    has_date = AppendFields(h, sent_, !close_after_ && req_.version >= 11);
  } else {
    h.append(sent_fields_);
  }
  if (!has_date) h.append("Date: ").append(HttpDate()).append("\r\n");
  if (content_length >= 0) {
    h.append("Content-Length: ").append(Decimal(content_length, digits)).append("\r\n");
  }
  if (chunked) h.append("Transfer-Encoding: chunked\r\n");
  if (close_after_) {
    h.append("Connection: close\r\n");
  } else if (req_.version < 11) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");
  h.append(body);
  return h;
}

void Exchange::Answer500() {
  header_ = Header();
  status_ = 0;
  out_.clear();
  body_bytes_ = 0;
  close_after_ = true;
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  WriteHeader(500);
  out_ = "500 Internal Server Error";
}

void Exchange::Run() {
  std::string failure;
  try {
    if (asterisk_) {
      // "OPTIONS *" asks about the server as a whole; like Go's server we answer it ourselves.
      header_.Set("Content-Length", "0");
      WriteHeader(200);
    } else {
      (*env_.handler)(*this, req_);
    }
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "exception";
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    if (*env_.log) {
      (*env_.log)(fmt::format("http: handler for {} {} from {} threw: {}", req_.method,
                              req_.raw_path, req_.remote_addr, failure));
    }
    if (streaming_) return Cut();
    Answer500();
  }
  if (status_ == 0) WriteHeader(200);
  if (!streaming_) {
    DecideClose();
    std::int64_t length = -1;
    if (body_allowed_) {
      length = static_cast<std::int64_t>(out_.size());
    } else if (status_ >= 200 && status_ != 204) {
      // HEAD and 304 may announce the length the full response would have.
      length = declared_;
      if (length < 0 && status_ != 304 && body_bytes_ > 0) length = body_bytes_;
    }
    std::string bytes =
        Head(length, false, body_allowed_ ? std::string_view(out_) : std::string_view());
    out_.clear();
    Push(bytes, false, {}, true);
    return;
  }
  if (declared_ >= 0 && body_bytes_ < declared_) close_after_ = true;
  Push(out_, chunked_, chunked_ ? "0\r\n\r\n" : "", true);
}

}  // namespace base::http
