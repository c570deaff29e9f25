// multipart/form-data request bodies (file uploads), read as a stream so that no part has to fit
// in memory: MultipartReader walks the parts one by one; ReadMultipartForm reads them all, keeping
// small parts in memory and spilling large ones to unnamed temporary files.
//
// Every limit is enforced while reading: number of parts, header bytes per part, bytes per part
// and bytes in all. Malformed or over-limit input ends with an error, never unbounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/header.h"
#include "base/http/request.h"

namespace base::http {

inline const Error kNotMultipart = Sentinel("http: request is not multipart/form-data");
inline const Error kBadBoundary = Sentinel("http: missing or invalid multipart boundary");
inline const Error kMalformedMultipart = Sentinel("http: malformed multipart body");
inline const Error kTooManyParts = Sentinel("http: too many multipart parts");
inline const Error kPartHeaderTooLarge = Sentinel("http: multipart part header too large");
inline const Error kPartTooLarge = Sentinel("http: multipart part too large");
inline const Error kMultipartTooLarge = Sentinel("http: multipart body too large");

// Every error of reading a form is also one of three kinds, so that a handler answers by what went
// wrong rather than by each detail: the body broke a size limit (kMultipartTooLarge,
// kPartTooLarge, or kBodyTooLarge from the body reader); it is no form that can be read (every
// other sentinel above, a body that ends too soon included); or the server could not keep a part
// that left memory, because its temporary file could not be made or written. Any other failure
// of the body reader is passed on as it is.
inline const Error kFormTooLarge = Sentinel("http: multipart form too large");
inline const Error kFormUnreadable = Sentinel("http: unreadable multipart form");
inline const Error kFormNotKept = Sentinel("http: multipart part could not be kept");

struct MultipartOptions {
  size_t max_parts = 100;
  size_t max_part_header_bytes = 16 * 1024;
  std::uint64_t max_part_bytes = 32 * 1024 * 1024;
  std::uint64_t max_total_bytes = 64 * 1024 * 1024;  // the whole body as sent
  size_t memory_limit = 1024 * 1024;  // ReadMultipartForm: larger parts go to a temporary file
  std::string temp_dir;               // "" for $TMPDIR, else /tmp
  // ReadMultipartForm keeps the parts without a form name (name ""), for a form that refuses
  // every part it does not know.
  bool keep_unnamed = false;
};

// What the header of one part says.
struct PartHeader {
  Header header;
  std::string name;          // Content-Disposition form-data name, "" when absent
  std::string filename;      // its filename with any directories removed, "" when absent
  std::string content_type;  // the part's Content-Type as sent, "" when absent
};

// Reads parts in order. The body reader must outlive it.
// Not safe for concurrent use: one handler reads one body.
class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary, MultipartOptions options = {});
  MultipartReader(MultipartReader&&) noexcept;
  ~MultipartReader();

  // The next part's header, skipping what is left of the current part; nullopt after the final
  // boundary.
  Result<std::optional<PartHeader>> NextPart();
  // Up to n bytes of the current part's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// A reader for req: checks that Content-Type is multipart/form-data with a valid boundary and
// that a declared length is within max_total_bytes.
Result<MultipartReader> NewMultipartReader(Request& req, MultipartOptions options = {});

// One part read in full.
class Part {
 public:
  Part(PartHeader header, std::string data);            // in memory
  Part(PartHeader header, int fd, std::uint64_t size);  // spilled; takes the descriptor
  Part(Part&&) noexcept;
  Part& operator=(Part&&) noexcept;
  ~Part();

  const std::string& name() const { return h_.name; }
  const std::string& filename() const { return h_.filename; }
  const std::string& content_type() const { return h_.content_type; }
  const Header& header() const { return h_.header; }
  std::uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // The content of an in-memory part; "" for a spilled one.
  const std::string& data() const { return data_; }
  // A reader over the content from its start, memory or file; the part must outlive it.
  std::unique_ptr<BodyReader> Open() const;
  // The whole content, refusing more than max bytes with kBodyTooLarge.
  Result<std::string> ReadAll(size_t max) const;

 private:
  PartHeader h_;
  std::string data_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct MultipartForm {
  std::vector<Part> parts;  // in body order; parts without a name are dropped unless kept

  // The first part called name.
  const Part* Get(std::string_view name) const;
  // The first part called name that carries a file name: a part without one is a form value,
  // not a file.
  const Part* File(std::string_view name) const;
  // The value of the first in-memory part called name.
  std::optional<std::string_view> Value(std::string_view name) const;
};

// Reads every part of req's body.
Result<MultipartForm> ReadMultipartForm(Request& req, MultipartOptions options = {});

}  // namespace base::http
