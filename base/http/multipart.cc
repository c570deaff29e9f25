/*
 * Splits a multipart body into parts by searching one growing buffer for the delimiter, and
 * collects the parts in memory or in temporary files. NewMultipartReader checks the request before
 * any byte is read; NextPart and Read then take turns on a shared State, whose phase says what the
 * byte at pos belongs to. The first error is stored there and ends the reader for good.
 * ReadMultipartForm drives that pair to the final boundary and owns a spill descriptor until a
 * Part takes it over.
 */
#include "base/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fsutil/files.h"
#include "base/http/media_type.h"
#include "base/http/spill_buffer.h"
#include "base/strings/strings.h"

namespace base::http {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

Error Malformed(std::string_view why) { return Wrap(kMalformedMultipart, std::string(why)); }

// err, reading as before, that is also kind.
Error OfKind(const Error& kind, const Error& err) {
  // Joining lets Is find both the detail and the kind; the message is then set back to that of err
  // alone.
  return WithMessage(Join({err, kind}), err.Message());
}

// err with the kind its cause makes it, once.
Error Classified(const Error& err) {
  if (!err || Is(err, kFormTooLarge) || Is(err, kFormUnreadable) || Is(err, kFormNotKept)) {
    return err;
  }
  // kBodyTooLarge comes from the body reader and arrives wrapped by Fill, so the test is Is and
  // not equality.
  for (const Error* too_large : {&kMultipartTooLarge, &kPartTooLarge, &kBodyTooLarge}) {
    if (Is(err, *too_large)) return OfKind(kFormTooLarge, err);
  }
  for (const Error* unreadable : {&kNotMultipart, &kBadBoundary, &kMalformedMultipart,
                                  &kTooManyParts, &kPartHeaderTooLarge}) {
    if (Is(err, *unreadable)) return OfKind(kFormUnreadable, err);
  }
  return err;
}

Error NotKept(const Error& err) { return OfKind(kFormNotKept, Wrap(err, "keep multipart part")); }

// RFC 2046 bchars; a space may not come last.
bool ValidBoundary(std::string_view b) {
  // The emptiness test has to come first, since back() on an empty view is undefined.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Browsers on Windows have sent whole client paths; only the last element is the name.
std::string BaseFileName(std::string_view f) {
  // Both separators count whatever the server's platform: "C:\dir\a.txt" gives "a.txt". A name
  // that ends in a separator gives "", which MultipartForm::File treats as no file.
  size_t cut = f.find_last_of("/\\");
  if (cut != std::string_view::npos) f.remove_prefix(cut + 1);
  return std::string(f);
}

}  // namespace

struct MultipartReader::State {
  // ReadContent moves to kAfterDelimiter when it consumes a delimiter; Next goes on from there to
  // kInPart once a header has been read, or AfterDelimiter to kDone at the final boundary.
  enum class Phase { kPreamble, kInPart, kAfterDelimiter, kDone };

  BodyReader* body;
  std::string delimiter;  // "\r\n--" + boundary
  MultipartOptions opts;
  std::string buf;
  // Bytes before pos are consumed; the unread ones run from pos to the end of buf.
  size_t pos = 0;
  bool eof = false;
  // Counts all that the body delivers, with preamble, delimiters and headers, whereas part_bytes
  // counts only content of the current part, skipped content included.
  std::uint64_t total = 0;
  std::uint64_t part_bytes = 0;
  size_t parts = 0;
  Phase phase = Phase::kPreamble;
  Error failed;  // once set, every later call returns it

  size_t Buffered() const { return buf.size() - pos; }

  // Appends at most one chunk to buf. It may move or reallocate the buffer, so a view taken before
  // the call is dead after it; the loops below build theirs anew on each round.
  Error Fill() {
    // Waiting until about half the buffer is consumed keeps the bytes moved down roughly no more
    // than the bytes dropped, so small reads don't shift the whole buffer each time.
    if (pos > 0 && pos >= buf.size() / 2) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kReadChunk);
    Result<size_t> n = body->Read(buf.data() + old, kReadChunk);
    // Cuts the buffer back to what really arrived, or to its old length on failure, so the zero
    // bytes from the resize are never parsed.
    buf.resize(old + (n ? *n : 0));
    if (!n) return Wrap(n.error(), "read multipart body");
    if (*n == 0) {
      eof = true;
      return {};
    }
    total += *n;
    // Checked after the append, so the buffer can pass the limit by at most one chunk. A body of
    // exactly max_total_bytes is accepted.
    if (total > opts.max_total_bytes) return kMultipartTooLarge;
    return {};
  }

  // Content of the current part (or preamble) up to the next delimiter. A delimiter string
  // followed by anything but "--", padding or CRLF is content, as in Go's reader.
  Result<size_t> ReadContent(char* out, size_t n) {
    if (n == 0) return 0;
    // Where to resume the search after a match that proved to be content. It is relative to pos,
    // so it stays right when Fill drops the consumed bytes.
    size_t from = 0;
    for (;;) {
      std::string_view view(buf.data() + pos, Buffered());
      size_t found = view.find(delimiter, from);
      // How many bytes from pos are surely content. With boundary XyZ the delimiter has 7 bytes,
      // so of 100 buffered bytes without a match 94 can go out and 6 must wait.
      size_t avail;
      if (found != std::string_view::npos) {
        size_t after = found + delimiter.size();
        if (after == view.size() && !eof) {
          avail = found;  // undecided until the next byte arrives
        } else if (after < view.size() &&
                   std::string_view("- \t\r\n").find(view[after]) == std::string_view::npos) {
          from = found + 1;
          continue;
        } else if (found == 0) {
          // Reached only once the content before the delimiter has been handed out. The
          // delimiter's leading CRLF goes with it and so never shows up as content; the 0 tells
          // the caller that the part is over.
          pos += delimiter.size();
          phase = Phase::kAfterDelimiter;
          return 0;
        } else {
          avail = found;
        }
      } else {
        // Bytes that cannot be the start of a delimiter split across reads.
        avail = view.size() >= delimiter.size() ? view.size() - (delimiter.size() - 1) : 0;
        // At the end of the body nothing can complete a delimiter any more, so the held-back tail
        // is released too.
        avail = std::max(eof ? view.size() : avail, from);
      }
      if (avail > 0) {
        size_t k = std::min(avail, n);
        // The preamble is not held to the part limit, only to the total. Skip comes through here
        // as well, so a part that is never read can still be too large.
        if (phase == Phase::kInPart) {
          part_bytes += k;
          if (part_bytes > opts.max_part_bytes) return Fail(kPartTooLarge);
        }
        if (out != nullptr) std::memcpy(out, view.data(), k);
        pos += k;
        return k;
      }
      // All buffered bytes are gone and no delimiter came. With no part begun yet, the body never
      // had a boundary at all.
      if (eof) {
        return Fail(Malformed(parts == 0 ? "no boundary found"
                                         : "unexpected end of body before final boundary"));
      }
      if (Error err = Fill()) return Fail(err);
    }
  }

  // Discards up to and including the next delimiter, leaving the phase at kAfterDelimiter.
  Error Skip() {
    for (;;) {
      Result<size_t> n = ReadContent(nullptr, kReadChunk);
      if (!n) return n.error();
      if (*n == 0) return {};
    }
  }

  // One CRLF-terminated line of at most `limit` bytes, without the CRLF.
  Result<std::string> Line(size_t limit, const Error& too_long) {
    for (;;) {
      std::string_view view(buf.data() + pos, Buffered());
      size_t end = view.find("\r\n");
      if (end != std::string_view::npos) {
        if (end > limit) return Fail(too_long);
        std::string line(view.substr(0, end));
        pos += end + 2;
        return line;
      }
      // Stops a line that never ends from being buffered all the way up to the total limit.
      if (view.size() > limit) return Fail(too_long);
      if (eof) return Fail(Malformed("unexpected end of body in part header"));
      if (Error err = Fill()) return Fail(err);
    }
  }

  // Decides what the delimiter just consumed introduces: true for another part, false for the
  // final boundary.
  Result<bool> AfterDelimiter() {
    // Both bytes are needed to tell "--" from padding or CRLF, and a short read may bring only
    // one.
    while (Buffered() < 2 && !eof) {
      if (Error err = Fill()) return Fail(err);
    }
    if (Buffered() < 2) return Fail(Malformed("unexpected end of body before final boundary"));
    // Whatever follows the final boundary is left unparsed.
    if (buf.compare(pos, 2, "--") == 0) {
      phase = Phase::kDone;
      return false;
    }
    // Transport padding (spaces and tabs) may follow a boundary before its CRLF.
    Result<std::string> rest = Line(opts.max_part_header_bytes, kPartHeaderTooLarge);
    if (!rest) return Fail(rest.error());
    if (!strings::Trim(*rest, kOptionalWhitespace).empty())
      return Fail(Malformed("garbage after boundary"));
    return true;
  }

  Result<PartHeader> ReadHeader() {
    PartHeader ph;
    size_t used = 0;
    std::string last_name;
    for (;;) {
      // Each line gets what the earlier ones left over. With a limit of 64, a first line of 33
      // bytes uses 35 with its CRLF, so a second of 33 fails against the remaining 29.
      size_t left = opts.max_part_header_bytes - std::min(used, opts.max_part_header_bytes);
      Result<std::string> line = Line(left, kPartHeaderTooLarge);
      if (!line) return Fail(line.error());
      used += line->size() + 2;
      // A line can fit in what was left and still go over with its CRLF, which counts too.
      if (used > opts.max_part_header_bytes) return Fail(kPartHeaderTooLarge);
      if (line->empty()) break;
      if (line->front() == ' ' || line->front() == '\t') {
        // An obsolete folded continuation of the previous field.
        if (last_name.empty()) return Fail(Malformed("continuation before first header"));
        auto values = ph.header.Values(last_name);
        std::string joined = std::string(values.back()) + " " +
                             std::string(strings::Trim(*line, kOptionalWhitespace));
        ph.header.Set(last_name, joined);
        continue;
      }
      size_t colon = line->find(':');
      if (colon == std::string::npos || colon == 0) return Fail(Malformed("bad part header line"));
      std::string_view name =
          strings::Trim(std::string_view(*line).substr(0, colon), kOptionalWhitespace);
      if (!IsToken(name)) return Fail(Malformed("bad part header name"));
      // Needs its own copy: name points into line, which is gone by the next round, when a
      // continuation may ask for it.
      last_name = std::string(name);
      ph.header.Add(name,
                    strings::Trim(std::string_view(*line).substr(colon + 1), kOptionalWhitespace));
    }
    // A missing, unparsable or non-form-data disposition is no error here; it leaves name and
    // filename empty, and ReadMultipartForm then drops the part unless keep_unnamed is set.
    if (Result<MediaType> cd = ParseMediaType(ph.header.Get("Content-Disposition"));
        cd && cd->type == "form-data") {
      if (auto n = cd->Param("name")) ph.name = std::string(*n);
      if (auto f = cd->Param("filename")) ph.filename = BaseFileName(*f);
    }
    ph.content_type = std::string(ph.header.Get("Content-Type"));
    return ph;
  }

  Result<std::optional<PartHeader>> Next() {
    if (phase == Phase::kDone) return std::nullopt;
    // A caller that read the part to its end has already consumed the delimiter. Otherwise it is
    // skipped to now, so that both ways reach AfterDelimiter just past it.
    if (phase == Phase::kPreamble || phase == Phase::kInPart) {
      if (Error err = Skip()) return Fail(err);
    }
    Result<bool> more = AfterDelimiter();
    if (!more) return Fail(more.error());
    if (!*more) return std::nullopt;
    // Counted before the header is parsed, and unnamed parts count as well.
    if (++parts > opts.max_parts) return Fail(kTooManyParts);
    Result<PartHeader> h = ReadHeader();
    if (!h) return Fail(h.error());
    phase = Phase::kInPart;
    part_bytes = 0;
    return std::optional<PartHeader>(std::move(*h));
  }
};

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, MultipartOptions options)
    : s_(std::make_unique<State>()) {
  s_->body = &body;
  s_->delimiter = "\r\n--" + boundary;
  s_->opts = std::move(options);
  // The first boundary has no CRLF before it; pretending it does lets one search find them all.
  s_->buf = "\r\n";
}

// Defaulted here, not in the header, because destroying a unique_ptr<State> needs the complete
// type.
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader::~MultipartReader() = default;

Result<std::optional<PartHeader>> MultipartReader::NextPart() {
  if (s_->failed) return Fail(s_->failed);
  auto r = s_->Next();
  if (!r) {
    s_->failed = Classified(r.error());
    return Fail(s_->failed);
  }
  return r;
}

Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (s_->failed) return Fail(s_->failed);
  // Before the first NextPart, after a part's end and after the final boundary there is no
  // content, and that is not an error.
  if (s_->phase != State::Phase::kInPart) return 0;
  auto r = s_->ReadContent(buf, n);
  if (!r) {
    s_->failed = Classified(r.error());
    return Fail(s_->failed);
  }
  return r;
}

Result<MultipartReader> NewMultipartReader(Request& req, MultipartOptions options) {
  Result<MediaType> mt = ParseMediaType(req.header.Get("Content-Type"));
  if (!mt || mt->type != "multipart/form-data") return Fail(Classified(kNotMultipart));
  std::optional<std::string_view> boundary = mt->Param("boundary");
  if (!boundary || !ValidBoundary(*boundary)) return Fail(Classified(kBadBoundary));
  // An unknown length passes here and is caught in Fill while streaming. The test for a positive
  // value also keeps a negative length from turning into a huge unsigned one.
  if (req.content_length > 0 &&
      static_cast<std::uint64_t>(req.content_length) > options.max_total_bytes) {
    return Fail(Classified(kMultipartTooLarge));
  }
  if (req.body == nullptr) return Fail(Classified(Malformed("empty body")));
  return MultipartReader(*req.body, std::string(*boundary), std::move(options));
}

// size_ reads data_, not the moved-from parameter, which works because data_ is declared before
// it.
Part::Part(PartHeader header, std::string data)
    : h_(std::move(header)), data_(std::move(data)), size_(data_.size()) {}

Part::Part(PartHeader header, int fd, std::uint64_t size)
    : h_(std::move(header)), fd_(fd), size_(size) {}

Part::Part(Part&& o) noexcept
    : h_(std::move(o.h_)),
      data_(std::move(o.data_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_) {}

// The descriptor held until now moves to o and is closed when o is destroyed.
Part& Part::operator=(Part&& o) noexcept {
  std::swap(h_, o.h_);
  std::swap(data_, o.data_);
  std::swap(fd_, o.fd_);
  std::swap(size_, o.size_);
  return *this;
}

Part::~Part() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<BodyReader> Part::Open() const {
  if (fd_ < 0) return OpenMemoryReader(data_);
  return OpenFileReader(fd_, size_);
}

Result<std::string> Part::ReadAll(size_t max) const {
  // Refusing by the recorded size comes before any allocation, and it also ensures that the size
  // fits the size_t cast below.
  if (size_ > max) return Fail(kBodyTooLarge);
  if (fd_ < 0) return data_;
  std::string out(static_cast<size_t>(size_), '\0');
  std::unique_ptr<BodyReader> r = OpenFileReader(fd_, size_);
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = r->Read(out.data() + got, out.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("read spilled part: file shorter than recorded");
    got += *n;
  }
  return out;
}

// The pointer leads into parts, so it dies with the form or when the vector reallocates.
const Part* MultipartForm::Get(std::string_view name) const {
  for (const Part& p : parts) {
    if (p.name() == name) return &p;
  }
  return nullptr;
}

const Part* MultipartForm::File(std::string_view name) const {
  for (const Part& p : parts) {
    if (p.name() == name && !p.filename().empty()) return &p;
  }
  return nullptr;
}

std::optional<std::string_view> MultipartForm::Value(std::string_view name) const {
  for (const Part& p : parts) {
    // A spilled part is passed over, since its data() is "" and would look like an empty value.
    if (p.name() == name && p.in_memory()) return p.data();
  }
  return std::nullopt;
}

Result<MultipartForm> ReadMultipartForm(Request& req, MultipartOptions options) {
  // These are copied out first because options is moved into the reader below.
  size_t memory_limit = options.memory_limit;
  std::string temp_dir = options.temp_dir;
  const bool keep_unnamed = options.keep_unnamed;
  Result<MultipartReader> reader = NewMultipartReader(req, std::move(options));
  if (!reader) return Fail(reader.error());
  MultipartForm form;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    Result<std::optional<PartHeader>> h = reader->NextPart();
    if (!h) return Fail(h.error());
    if (!*h) return form;
    std::string data;
    int fd = -1;
    std::uint64_t size = 0;
    Error failed;
    for (;;) {
      Result<size_t> n = reader->Read(chunk.data(), chunk.size());
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      size += *n;
      std::string_view piece(chunk.data(), *n);
      // A part of exactly memory_limit bytes stays in memory; the piece that would cross the limit
      // opens the file, and what was gathered so far is written ahead of it.
      if (fd < 0 && data.size() + piece.size() > memory_limit) {
        Result<int> tmp = OpenTempFile(temp_dir);
        if (!tmp) {
          failed = NotKept(tmp.error());
          break;
        }
        fd = *tmp;
        failed = WriteTempFile(fd, data);
        // Swapping with a temporary gives the memory back, which clear() need not do.
        std::string().swap(data);
        if (failed) {
          failed = NotKept(failed);
          break;
        }
      }
      if (fd >= 0) {
        if ((failed = WriteTempFile(fd, piece))) {
          failed = NotKept(failed);
          break;
        }
      } else {
        data.append(piece);
      }
    }
    // No Part owns the descriptor yet, so it must be closed here. Parts already in form close
    // their own.
    if (failed) {
      if (fd >= 0) ::close(fd);
      return Fail(failed);
    }
    // Dropped only after being read in full, so an unnamed part is still held to the size limits.
    if ((*h)->name.empty() && !keep_unnamed) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (fd >= 0) {
      form.parts.emplace_back(std::move(**h), fd, size);
    } else {
      form.parts.emplace_back(std::move(**h), std::move(data));
    }
  }
}

}  // namespace base::http
