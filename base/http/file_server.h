// Static files in the manner of Go's http.FileServer and http.ServeContent: GET and HEAD only,
// Content-Type from a fixed extension table, Last-Modified and the conditional headers (ETag
// ones when the caller sets an ETag), one byte range per request, no directory listings, and
// files opened beneath the root so that neither ".." nor a symlink can reach outside it.
//
// A request for several ranges is answered with the whole content (200), which every client
// must accept; multipart/byteranges is not produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// What ServeContent cuts the body from; read in chunks so large content never sits in memory.
// One request reads a source at a time; implementations need not be safe for concurrent use.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to n bytes at offset; 0 only at the end.
  virtual Result<size_t> ReadAt(std::uint64_t offset, char* buf, size_t n) = 0;
  // An open file whose bytes from offset 0 are the content, so that the writer can send them
  // from the file itself (ResponseWriter::WriteFile); -1 for content that is not one.
  virtual int fd() const { return -1; }
};

class StringContent : public ContentSource {
 public:
  explicit StringContent(std::string data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  Result<size_t> ReadAt(std::uint64_t offset, char* buf, size_t n) override;

 private:
  std::string data_;
};

// An open file's first size bytes, read with pread so that the offset of fd is never used. The
// descriptor stays the caller's and must outlive the source.
class FileContent : public ContentSource {
 public:
  FileContent(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<size_t> ReadAt(std::uint64_t offset, char* buf, size_t n) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// The Content-Type for a file name by its extension (case-insensitive), text types with
// "; charset=utf-8"; "application/octet-stream" for anything not in the table.
std::string_view ContentTypeFor(std::string_view name);

// Answers req from content. name gives the Content-Type unless w's header already has one;
// modtime (unix seconds; nullopt or 0 when unknown) gives Last-Modified and drives
// If-Modified-Since / If-Unmodified-Since / If-Range; an "ETag" field the caller set in w's header
// drives If-Match / If-None-Match / If-Range.
void ServeContent(ResponseWriter& w, const Request& req, std::string_view name,
                  std::optional<std::int64_t> modtime, ContentSource& content);

// How FileServer keeps lookups beneath its root.
enum class ResolveMode {
  kAuto,     // openat2(RESOLVE_BENEATH) when the kernel has it, else kWalk
  kOpenat2,  // openat2 only (symlinks that stay beneath the root are followed)
  kWalk,     // one component at a time with O_NOFOLLOW: no symlink is followed at all
};

struct FileServerOptions {
  std::string index = "index.html";  // served for a directory; without it the directory is 404
  ResolveMode resolve = ResolveMode::kAuto;
  size_t chunk_bytes = 64 * 1024;
};

// Serves the files under root_dir by req.path (mount under a prefix with StripPrefix).
Handler FileServer(std::string root_dir, FileServerOptions options = {});

}  // namespace base::http
