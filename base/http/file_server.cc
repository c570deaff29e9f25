/*
 * Serves files below a root directory, and content from other sources, with conditional requests
 * and single byte ranges. ServeFile turns the URL path into a relative one, opens it from a
 * descriptor for the root, settles directories and redirects, and hands an open regular file to
 * ServeContentChunked. That function checks preconditions before ranges, sends the headers and
 * then copies the body, so a 304 or 412 ends the request before content is read. The Etag is not
 * computed here: it is read from the response headers, where a caller must have set it beforehand.
 */
#include "base/http/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/http/http_date.h"
#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/strings/strings.h"

namespace base::http {
namespace {

// Around entity tags and ranges; CR and LF as well, for values that did not come through the
// server's own parser.
constexpr std::string_view kListSpace = " \t\r\n";

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    {"css", "text/css; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
};

// A valid entity tag at the start of s (W/"x" or "x") and the rest, or an empty tag.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = strings::Trim(s, kListSpace);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag starts with W, so the test for an opening quote rules it out even when both sides are
// equal.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// kNone means the condition does not apply, because its header is absent or unusable or there is
// no time to compare. Callers act on one particular value, so kNone lets the request go on.
enum class Cond { kNone, kTrue, kFalse };

// Shared walk of If-Match / If-None-Match lists: kTrue when some tag matches (or "*").
Cond AnyTagMatches(std::string_view list, std::string_view etag, bool strong) {
  // Each turn drops a comma, matches a tag or moves past one. A malformed tag ends the walk with
  // no match, since the start of the next one is unknown, and "*" matches even when etag is empty.
  for (;;) {
    list = strings::Trim(list, kListSpace);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (strong ? StrongMatch(tag, etag) : WeakMatch(tag, etag)) return Cond::kTrue;
    list = rest;
  }
  return Cond::kFalse;
}

// A time of 0 counts as unknown, so such content gets no Last-Modified and cannot satisfy a date
// in If-Range.
bool Known(std::optional<std::int64_t> modtime) { return modtime && *modtime != 0; }

Cond CheckIfUnmodifiedSince(const Request& req, std::optional<std::int64_t> modtime) {
  std::string_view v = req.header.Get("If-Unmodified-Since");
  if (v.empty() || !Known(modtime)) return Cond::kNone;
  std::optional<std::int64_t> t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return *modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& req, std::optional<std::int64_t> modtime) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  std::string_view v = req.header.Get("If-Modified-Since");
  if (v.empty() || !Known(modtime)) return Cond::kNone;
  std::optional<std::int64_t> t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  // The sense is reversed from the check above: kFalse means the content is no newer than the
  // client's date, which leads to a 304.
  return *modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& req, std::string_view etag, std::optional<std::int64_t> modtime) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  std::string_view v = req.header.Get("If-Range");
  if (v.empty()) return Cond::kNone;
  if (auto [tag, rest] = ScanETag(v); !tag.empty()) {
    return StrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  }
  if (!Known(modtime)) return Cond::kFalse;
  std::optional<std::int64_t> t = ParseHTTPDate(v);
  // The date must be equal, not merely later, since a range may be joined to bytes the client
  // already holds.
  return t && *t == *modtime ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// The conditional-request order of RFC 9110 section 13.2.2. Returns true when the response
// has been written; otherwise *range is the Range header still to honour.
bool CheckPreconditions(ResponseWriter& w, const Request& req, std::optional<std::int64_t> modtime,
                        std::string_view* range) {
  std::string etag(w.header().Get("Etag"));
  Cond c = Cond::kNone;
  // Each date header is consulted just when its tag counterpart is absent, so a client that sends
  // both is judged by the tags.
  if (std::string_view im = req.header.Get("If-Match"); !im.empty()) {
    c = AnyTagMatches(im, etag, true);
  } else {
    c = CheckIfUnmodifiedSince(req, modtime);
  }
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  std::string_view inm = req.header.Get("If-None-Match");
  if (!inm.empty()) {
    if (AnyTagMatches(inm, etag, false) == Cond::kTrue) {
      if (req.method == "GET" || req.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    }
  } else if (CheckIfModifiedSince(req, modtime) == Cond::kFalse) {
    WriteNotModified(w);
    return true;
  }
  *range = req.header.Get("Range");
  // Clearing the range makes the caller send the whole content with 200, which replaces the
  // client's outdated part.
  if (!range->empty() && CheckIfRange(req, etag, modtime) == Cond::kFalse) *range = {};
  return false;
}

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

bool ParseInt(std::string_view s, std::uint64_t& out) {
  // Eighteen digits stay below 10^18, so the multiplication cannot overflow 64 bits; longer
  // numbers are refused even when leading zeros make them small.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

RangeError ParseRanges(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::kNone;
  if (!s.starts_with("bytes=")) return RangeError::kInvalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  // Each turn handles one comma-separated item, skipping empty ones. With size 10, "bytes=2-5,-3"
  // gives start 2 length 4 and start 7 length 3.
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = strings::Trim(s.substr(0, comma), kListSpace);
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = strings::Trim(ra.substr(0, dash), kListSpace),
                       end = strings::Trim(ra.substr(dash + 1), kListSpace);
      ByteRange r;
      std::uint64_t a, b;
      if (start.empty()) {
        // "-N" is the last N bytes.
        if (!ParseInt(end, b)) return RangeError::kInvalid;
        // "-0" asks for nothing, which RFC 9110 calls unsatisfiable.
        if (b == 0) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        // A suffix longer than the content means all of it: with size 10, "-50" gives start 0 and
        // length 10.
        b = std::min(b, size);
        r.start = size - b;
        r.length = b;
        out.push_back(r);
      } else {
        if (!ParseInt(start, a)) return RangeError::kInvalid;
        // The end is not examined when the start lies at or past the content's end, so with size
        // 10 "99-x" counts as no overlap, not as invalid.
        if (a >= size) {
          no_overlap = true;
        } else {
          r.start = a;
          if (end.empty()) {
            r.length = size - a;
          } else {
            if (!ParseInt(end, b) || a > b) return RangeError::kInvalid;
            b = std::min(b, size - 1);
            r.length = b - a + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

void CopyContent(ResponseWriter& w, ContentSource& content, std::uint64_t offset,
                 std::uint64_t length, size_t chunk) {
  // Content that ends short of its length is given up: a body cut at a length the server then
  // announces, or closed like a whole one, would pass for the whole file.
  if (content.fd() >= 0) {
    if (w.WriteFile(content.fd(), offset, length)) w.Abandon();
    return;
  }
  // A chunk of 0 would make each read ask for nothing, which the loop would take for content that
  // ended early.
  std::vector<char> buf(std::max<size_t>(chunk, 1));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, buf.size()));
    Result<size_t> n = content.ReadAt(offset, buf.data(), want);
    if (!n || *n == 0) return w.Abandon();
    if (w.Write(std::string_view(buf.data(), *n))) return w.Abandon();
    offset += *n;
    length -= *n;
  }
}

void ServeContentChunked(ResponseWriter& w, const Request& req, std::string_view name,
                         std::optional<std::int64_t> modtime, ContentSource& content,
                         size_t chunk) {
  // Set before the preconditions so that a 304 without an Etag can still carry it.
  if (Known(modtime)) w.header().Set("Last-Modified", FormatHTTPDate(*modtime));
  std::string_view range_header;
  if (CheckPreconditions(w, req, modtime, &range_header)) return;
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", ContentTypeFor(name));

  std::uint64_t size = content.size();
  std::vector<ByteRange> ranges;
  switch (ParseRanges(range_header, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      // Some clients send a Range with every request; an empty file is simply sent whole.
      if (size == 0) break;
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      WriteError(w, "invalid range", 416);
      return;
  }
  int status = 200;
  std::uint64_t offset = 0, length = size;
  // Exactly one range gives a 206: for size 100, "bytes=10-19" becomes offset 10, length 10 and
  // "bytes 10-19/100". Several ranges are answered with the whole content and 200, as no multipart
  // body is built.
  if (ranges.size() == 1) {
    offset = ranges[0].start;
    length = ranges[0].length;
    status = 206;
    w.header().Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                        std::to_string(offset + length - 1) + "/" +
                                        std::to_string(size));
  }
  w.header().Set("Accept-Ranges", "bytes");
  // A caller compressing on the fly sets Content-Encoding and owns the length, as in Go.
  if (w.header().Get("Content-Encoding").empty() || status == 206) {
    w.header().Set("Content-Length", std::to_string(length));
  }
  w.WriteHeader(status);
  if (req.method != "HEAD") CopyContent(w, content, offset, length, chunk);
}

// Sole owner of a descriptor, with -1 for none. Move assignment swaps, so the old descriptor is
// closed when the moved-from object dies, which is at once for the temporaries assigned here.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// O_NONBLOCK keeps a FIFO planted under the root from blocking the open; only regular files are
// served after fstat, where the flag changes nothing.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// -errno on failure.
int OpenWithOpenat2(int dir, const std::string& rel) {
  // Zeroed in full because the kernel rejects a mode other than 0 when no file is to be created.
  open_how how{};
  how.flags = kFileFlags;
  // Relative symlinks that stay below dir are followed here, whereas OpenByWalk refuses symlinks
  // altogether.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// Opens one component at a time, each relative to the descriptor of the one before. Empty and "."
// parts vanish, so "a//./b" opens a and then b; ".." is refused with the same error openat2 gives
// for leaving dir.
int OpenByWalk(int dir, const std::string& rel) {
  std::vector<std::string> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = std::min(rel.find('/', i), rel.size());
    std::string part = rel.substr(i, j - i);
    if (part == "..") return -EXDEV;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = j + 1;
  }
  if (parts.empty()) {
    int fd = ::openat(dir, ".", kFileFlags | O_DIRECTORY);
    return fd >= 0 ? fd : -errno;
  }
  Fd cur;
  for (size_t k = 0; k < parts.size(); ++k) {
    bool last = k + 1 == parts.size();
    int at = k == 0 ? dir : cur.get();
    // O_NOFOLLOW looks at the last component of a path alone, so opening single components is what
    // extends it to the whole path.
    int fd = ::openat(at, parts[k].c_str(), kFileFlags | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
    if (fd < 0) return -errno;
    cur = Fd(fd);
  }
  return cur.release();
}

int OpenBeneath(int dir, const std::string& rel, ResolveMode mode) {
  if (mode != ResolveMode::kWalk) {
    int fd = OpenWithOpenat2(dir, rel);
    // Sandboxes that filter unknown system calls answer EPERM rather than ENOSYS; the walk is
    // stricter, so falling back is always safe.
    bool missing = fd == -ENOSYS || fd == -EPERM;
    // Other errors, such as ENOENT, are final. kOpenat2 returns the error of a missing call too,
    // and kWalk does not try the call at all.
    if (!missing || mode == ResolveMode::kOpenat2) return fd;
  }
  return OpenByWalk(dir, rel);
}

int StatusForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // a symlink refused by O_NOFOLLOW
    case EXDEV:  // a path that would leave the root
    case ENAMETOOLONG:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
  }
  return 500;
}

void WriteStatusError(ResponseWriter& w, int status) {
  switch (status) {
    case 404:
      WriteError(w, "404 page not found", 404);
      return;
    case 403:
      WriteError(w, "403 Forbidden", 403);
      return;
  }
  WriteError(w, "500 Internal Server Error", 500);
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Relative, so that it stays right when the server is mounted under a prefix.
void LocalRedirect(ResponseWriter& w, const Request& req, std::string target) {
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  w.header().Set("Location", target);
  w.WriteHeader(301);
}

// Compares whole segments: "/a/../b" is caught, "/a..b" is not.
bool HasDotDotSegment(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = std::min(p.find('/', i), p.size());
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

void ServeFile(ResponseWriter& w, const Request& req, const std::string& root,
               const FileServerOptions& opts) {
  if (req.method != "GET" && req.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  std::string upath = req.path;
  if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
  // A NUL would cut the name short at c_str(), so a different file than the one named would be
  // opened. Dot-dot segments are looked for before CleanPath is applied to the path.
  if (upath.find('\0') != std::string::npos || HasDotDotSegment(upath)) {
    WriteError(w, "invalid URL path", 400);
    return;
  }
  std::string rel = CleanPath(upath).substr(1);
  if (rel.empty()) rel.assign(1, '.');

  // Opened anew for each request, so a root that is replaced or created later is picked up. O_PATH
  // gives a handle to resolve from without needing read permission on the directory.
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return WriteStatusError(w, StatusForErrno(errno));
  int fd = OpenBeneath(root_fd.get(), rel, opts.resolve);
  if (fd < 0) return WriteStatusError(w, StatusForErrno(-fd));
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return WriteStatusError(w, 500);
  std::string name = rel;
  if (S_ISDIR(st.st_mode)) {
    // The slash makes relative links in the index resolve inside the directory: "/docs" is sent to
    // "docs/".
    if (!upath.ends_with('/')) return LocalRedirect(w, req, BaseName(upath) + "/");
    // Opened from the directory's own descriptor, so the index comes from the directory just
    // examined even if its path has changed since.
    int index_fd = OpenBeneath(file.get(), opts.index, opts.resolve);
    if (index_fd < 0) return WriteStatusError(w, StatusForErrno(-index_fd));
    file = Fd(index_fd);
    if (::fstat(file.get(), &st) != 0) return WriteStatusError(w, 500);
    name = opts.index;
  } else if (upath.ends_with('/')) {
    return LocalRedirect(w, req, "../" + BaseName(upath));
  }
  // Also catches an index that is itself a directory, as well as FIFOs, sockets and devices.
  if (!S_ISREG(st.st_mode)) return WriteStatusError(w, 404);
  // Size and time come from fstat on this descriptor, so they describe the file being sent, not
  // whatever has its name by now.
  FileContent content(file.get(), static_cast<std::uint64_t>(st.st_size));
  ServeContentChunked(w, req, name, static_cast<std::int64_t>(st.st_mtim.tv_sec), content,
                      opts.chunk_bytes);
}

}  // namespace

Result<size_t> FileContent::ReadAt(std::uint64_t offset, char* buf, size_t n) {
  for (;;) {
    // pread takes the offset as an argument and leaves the descriptor's position alone. A read
    // interrupted by a signal is repeated; 0 at the end of the file is passed on as a result.
    ssize_t k = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return Fail(std::string("read file: ") + std::strerror(errno));
  }
}

Result<size_t> StringContent::ReadAt(std::uint64_t offset, char* buf, size_t n) {
  if (offset >= data_.size()) return 0;
  size_t k = std::min<std::uint64_t>(n, data_.size() - offset);
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

// The directory part goes first, so the dot in "v1.2/readme" is not taken for the start of an
// extension; "site.min.JS" is looked up as js.
std::string_view ContentTypeFor(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = strings::ToLowerAscii(name.substr(dot + 1));
  for (const TypeEntry& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

void ServeContent(ResponseWriter& w, const Request& req, std::string_view name,
                  std::optional<std::int64_t> modtime, ContentSource& content) {
  ServeContentChunked(w, req, name, modtime, content, 64 * 1024);
}

// The handler owns its root and options. Nothing is opened or checked here, so a wrong root shows
// up as error responses to requests.
Handler FileServer(std::string root_dir, FileServerOptions options) {
  return [root = std::move(root_dir), opts = std::move(options)](ResponseWriter& w, Request& req) {
    ServeFile(w, req, root, opts);
  };
}

}  // namespace base::http
