#include "base/http/server_exchange.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
// Bytes of one response that may wait in memory for a slow reader; the rest waits in a file.
constexpr size_t kResponseWindow = 256 << 10;

const Error kConnectionClosed = Sentinel("http: connection closed");
const Error kContentLengthExceeded = Sentinel("http: wrote more than the declared Content-Length");
const Error kNoRoomToWait =
    Sentinel("http: no room left for responses that wait for their clients; connection closed");

// Writes all of pieces at offset of fd.
Error WriteAllAt(int fd, std::span<const std::string_view> pieces, std::uint64_t offset) {
  std::array<iovec, 4> iov;
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    ssize_t n = ::pwritev(fd, iov.data() + first, static_cast<int>(count - first),
                          static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error(
          fmt::format("http: keep response in a temporary file: {}", std::strerror(errno)));
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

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

void WaitingResponses::Add(Exchange* ex) {
  std::lock_guard lock(mu_);
  if (ex->waiting_key_.second != 0) return;
  ex->waiting_key_ = {ex->last_taken_.load(std::memory_order_relaxed), next_++};
  by_progress_.emplace(ex->waiting_key_, ex);
  ex->listed_.store(true, std::memory_order_relaxed);
}

void WaitingResponses::Remove(Exchange* ex) {
  if (!ex->listed_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (ex->waiting_key_.second == 0) return;
  by_progress_.erase(ex->waiting_key_);
  ex->waiting_key_ = {0, 0};
  ex->listed_.store(false, std::memory_order_relaxed);
}

void WaitingResponses::Touch(Exchange* ex) {
  if (!ex->listed_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (ex->waiting_key_.second == 0) return;
  by_progress_.erase(ex->waiting_key_);
  ex->waiting_key_ = {ex->last_taken_.load(std::memory_order_relaxed), next_++};
  by_progress_.emplace(ex->waiting_key_, ex);
}

bool WaitingResponses::CutMostStalled(const Exchange* self) {
  std::lock_guard lock(mu_);
  for (auto it = by_progress_.begin(); it != by_progress_.end(); ++it) {
    Exchange* victim = it->second;
    if (victim == self) continue;
    by_progress_.erase(it);
    victim->waiting_key_ = {0, 0};
    // While it is listed, the list's lock keeps the victim alive: its destructor takes it out
    // first. So it leaves the list only once it has been cut.
    victim->Evict();
    victim->listed_.store(false, std::memory_order_release);
    return true;
  }
  return false;
}

ResponseFile::~ResponseFile() {
  if (fd_ >= 0) ::close(fd_);
}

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

Exchange::~Exchange() {
  if (env_.waiting != nullptr) env_.waiting->Remove(this);
  if (memory_charged_ > 0) env_.response_memory->Give(memory_charged_);
  if (spill_waiting_ > 0) env_.response_files->Give(spill_waiting_);
}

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
  if (abandoned_) return kResponseAbandoned;
  if (status_ == 0) WriteHeader(200);
  if (!body_allowed_) {
    body_bytes_ += static_cast<std::int64_t>(data.size());
    return {};
  }
  if (declared_ >= 0 && body_bytes_ + static_cast<std::int64_t>(data.size()) > declared_) {
    return kContentLengthExceeded;
  }
  body_bytes_ += static_cast<std::int64_t>(data.size());
  for (size_t off = 0; off < data.size();) {
    if (streaming_ && out_.empty() && data.size() - off > kResponseBuffer) {
      // The rest of a large write goes on as one piece: into memory when the window has room
      // for all of it, else in one write to the file, not slice by slice.
      return Queue(nullptr, data.substr(off), chunked_, {}, false);
    }
    const size_t take = std::min(kResponseBuffer, data.size() - off);
    out_.append(data.substr(off, take));
    off += take;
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
    ends_with_connection_.store(true, std::memory_order_release);
    head = Head(-1, false);
  }
  if (Error err = Push(head, false, {}, false)) {
    out_.clear();
    return err;
  }
  return Push(out_, chunked_, {}, false);
}

Error Exchange::Push(std::string& bytes, bool chunk, std::string_view tail, bool last) {
  Error err = Queue(&bytes, bytes, chunk, tail, last);
  bytes.clear();
  return err;
}

Error Exchange::Queue(std::string* owned, std::string_view bytes, bool chunk, std::string_view tail,
                      bool last) {
  chunk = chunk && !bytes.empty();
  std::array<char, 24> buf;
  const std::string_view chunk_head = chunk ? ChunkHeader(bytes.size(), buf) : std::string_view();
  const std::string_view chunk_tail = chunk ? "\r\n" : "";
  const size_t n = chunk_head.size() + bytes.size() + chunk_tail.size() + tail.size();
  bool wake = false;
  bool in_memory = false;
  {
    std::lock_guard lock(mu_);
    if (broken_) return kConnectionClosed;
    // A handler that never blocks answers in a few bytes on the network thread itself, which
    // takes them at once: they are neither counted nor spilled.
    in_memory = n == 0 || unbounded_ ||
                (memory_ + in_flight_ + n <= kResponseWindow + kResponseBuffer &&
                 env_.response_memory->TryTake(static_cast<std::int64_t>(n)));
    if (in_memory) {
      if (!unbounded_) memory_charged_ += static_cast<std::int64_t>(n);
      memory_ += n;
      std::string* to = &pending_;
      if (rest_front_ < rest_.size()) {
        if (rest_.back().file.file) rest_.emplace_back();
        to = &rest_.back().bytes;
      }
      if (owned != nullptr && to->empty() && !chunk && tail.empty()) {
        // The handler's buffer goes as it is and the empty one takes its place.
        to->swap(*owned);
      } else {
        if (to == &pending_ && pending_.empty() && pending_.capacity() < spare_.capacity()) {
          pending_.swap(spare_);
        }
        to->append(chunk_head).append(bytes).append(chunk_tail).append(tail);
      }
      wake = Queued(last);
    }
  }
  if (wake) waker_->Wake(last);
  if (in_memory) return {};
  // Either the window of this response or the memory of all of them is full.
  const std::array<std::string_view, 4> pieces{chunk_head, bytes, chunk_tail, tail};
  return Spill(pieces, n, last);
}

Error Exchange::Spill(std::span<const std::string_view> pieces, size_t n, bool last) {
  bool rewind = false;
  {
    std::lock_guard lock(mu_);
    if (broken_) return kConnectionClosed;
    // Nothing of the file waits or is being sent: it starts over, so a response that a client
    // reads as fast as it is written keeps a small file.
    rewind = spill_waiting_ == 0;
  }
  while (!env_.response_files->TryTake(static_cast<std::int64_t>(n))) {
    if (!env_.waiting->CutMostStalled(this)) {
      Cut();
      return kNoRoomToWait;
    }
  }
  Error err;
  if (!spill_) {
    Result<int> fd = OpenTempFile(*env_.temp_dir);
    if (fd) {
      spill_ = std::make_shared<ResponseFile>(*fd);
    } else {
      err = fd.error();
    }
  } else if (rewind && spill_end_ > 0) {
    spill_end_ = 0;
    if (::ftruncate(spill_->fd(), 0) != 0) {
      err = Error(fmt::format("http: empty response file: {}", std::strerror(errno)));
    }
  }
  if (!err) err = WriteAllAt(spill_->fd(), pieces, spill_end_);
  if (err) {
    env_.response_files->Give(static_cast<std::int64_t>(n));
    if (*env_.log) (*env_.log)(err.Message());
    Cut();
    return err;
  }
  FileRange range{spill_, spill_end_, n, true};
  spill_end_ += n;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (broken_) {
      env_.response_files->Give(static_cast<std::int64_t>(n));
      return kConnectionClosed;
    }
    spill_waiting_ += static_cast<std::int64_t>(n);
    Segment* back = rest_front_ < rest_.size() ? &rest_.back() : nullptr;
    if (back != nullptr && back->file.spill &&
        back->file.offset + back->file.length == range.offset) {
      back->file.length += n;
    } else {
      rest_.push_back(Segment{{}, std::move(range)});
    }
    wake = Queued(last);
  }
  env_.waiting->Add(this);
  if (wake) waker_->Wake(last);
  return {};
}

Error Exchange::PushFile(FileRange range) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (broken_) return kConnectionClosed;
    rest_.push_back(Segment{{}, std::move(range)});
    wake = Queued(false);
  }
  if (wake) waker_->Wake(false);
  return {};
}

bool Exchange::Queued(bool last) {
  if (last) {
    finished_ = true;
    final_close_ = close_after_;
  }
  if (sending_) return false;
  sending_ = true;
  return true;
}

Error Exchange::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (abandoned_) return kResponseAbandoned;
  if (status_ == 0) WriteHeader(200);
  // Small files, and bytes that are only counted, go the way of any other bytes. So do those of
  // a file that cannot be duplicated (no descriptor left): they wait in memory and the
  // temporary file like a generated answer.
  if (!body_allowed_ || unbounded_ || length <= kResponseBuffer) {
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  if (declared_ >= 0 && body_bytes_ + static_cast<std::int64_t>(length) > declared_) {
    return kContentLengthExceeded;
  }
  // The network side could only cut the response short on finding the file too short; a
  // handler can still answer otherwise now.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < offset + length) {
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ResponseWriter::WriteFile(fd, offset, length);
  FileRange range{std::make_shared<ResponseFile>(copy), offset, length, false};
  body_bytes_ += static_cast<std::int64_t>(length);
  Error err = streaming_ ? Push(out_, chunked_, {}, false) : StartStream();
  if (err) return err;
  if (chunked_) {
    std::array<char, 24> buf;
    std::string head(ChunkHeader(length, buf));
    if (Error e = Push(head, false, {}, false)) return e;
  }
  if (Error e = PushFile(std::move(range))) return e;
  if (chunked_) {
    std::string tail = "\r\n";
    if (Error e = Push(tail, false, {}, false)) return e;
  }
  return {};
}

Exchange::Chunk Exchange::Take() {
  std::lock_guard lock(mu_);
  Chunk c;
  if (!pending_.empty()) {
    c.bytes.swap(pending_);
    pending_.swap(spare_);
  } else if (rest_front_ < rest_.size()) {
    Segment& seg = rest_[rest_front_++];
    c.bytes = std::move(seg.bytes);
    c.file = std::move(seg.file);
    if (rest_front_ == rest_.size()) {
      rest_.clear();
      rest_front_ = 0;
    }
  } else if (!finished_) {
    sending_ = false;
    return c;
  }
  memory_ -= c.bytes.size();
  in_flight_ = c.bytes.size();
  c.last = finished_ && pending_.empty() && rest_front_ == rest_.size();
  c.close_after = final_close_;
  c.cut = cut_;
  return c;
}

void Exchange::Sent(std::string buffer) {
  buffer.clear();
  {
    std::lock_guard lock(mu_);
    if (!unbounded_) {
      const auto n = static_cast<std::int64_t>(std::min<size_t>(in_flight_, memory_charged_));
      env_.response_memory->Give(n);
      memory_charged_ -= n;
    }
    in_flight_ = 0;
    if (buffer.capacity() > spare_.capacity()) spare_.swap(buffer);
  }
  if (!unbounded_) Progress();
}

void Exchange::SentFile(const FileRange& range) {
  if (!range.spill) return Progress();
  bool more = false;
  {
    std::lock_guard lock(mu_);
    if (evicted_) return;
    const auto n = static_cast<std::int64_t>(range.length);
    env_.response_files->Give(n);
    spill_waiting_ -= n;
    more = spill_waiting_ > 0;
  }
  if (more) return Progress();
  // A handler that spills again meanwhile may find itself out of the list until its next
  // spill: it is then only not cut for others, never cut wrongly.
  env_.waiting->Remove(this);
}

void Exchange::Evict() {
  std::int64_t freed = 0;
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    cut_ = true;
    finished_ = true;
    evicted_ = true;
    freed = spill_waiting_;
    spill_waiting_ = 0;
    sending_ = true;
  }
  if (freed > 0) env_.response_files->Give(freed);
  // Even while it is sending: its network side closes the connection on the next wake.
  waker_->Wake(true);
}

void Exchange::Taken() {
  last_taken_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
}

void Exchange::Progress() {
  Taken();
  if (env_.waiting != nullptr) env_.waiting->Touch(this);
}

bool Exchange::cut() {
  std::lock_guard lock(mu_);
  return cut_;
}

// The header went out already; cutting the connection is the only way to say the response
// failed.
void Exchange::Cut() {
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
    broken_ = true;
    cut_ = true;
    finished_ = true;
    sending_ = true;
  }
  waker_->Wake(true);
}

void Exchange::Abort() {
  std::lock_guard lock(mu_);
  broken_ = true;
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
  if (!unbounded_) Taken();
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
  // The request is done with, though its response may wait long for a slow reader.
  body_reader_.reset();
  body_store_.reset();
  if (!failure.empty() || abandoned_) {
    if (!failure.empty() && *env_.log) {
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
    std::string().swap(out_);
    Push(bytes, false, {}, true);
    return;
  }
  if (declared_ >= 0 && body_bytes_ < declared_) close_after_ = true;
  Push(out_, chunked_, chunked_ ? "0\r\n\r\n" : "", true);
  std::string().swap(out_);
}

}  // namespace base::http
