// Test support for handlers, in the manner of Go's net/http/httptest: a ResponseWriter that keeps
// what a handler wrote, and requests built from a target string with a body held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// Records the status, header and body a handler writes. The header seen after the handler is
// the one it had at WriteHeader time plus later changes (like Go's recorder, it does not freeze).
// Not safe for concurrent use, like the server's own writers.
class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  // Recorded, not acted on: the body stays as written, for the test to see how far it went.
  void Abandon() override { abandoned_ = true; }
  bool wrote_header() const override { return status_ != 0; }
  // As the interface says: 0 until WriteHeader or Write.
  int status() const override { return status_; }
  // What a client would see: the status written, 200 when the handler wrote nothing at all.
  int code() const { return status_ == 0 ? 200 : status_; }

  const std::string& body() const { return body_; }
  // How many times Write was called, so tests can tell a streamed body from one big write.
  size_t write_calls() const { return write_calls_; }
  bool abandoned() const { return abandoned_; }
  // Runs f once, as the first Write returns: a test's way to make the handler fail once output
  // has begun.
  void AfterFirstWrite(std::function<void()> f) { after_first_write_ = std::move(f); }

 private:
  Header header_;
  int status_ = 0;
  bool abandoned_ = false;
  std::string body_;
  size_t write_calls_ = 0;
  std::function<void()> after_first_write_;
};

// A body over a string. max_chunk limits each Read so tests can make parsers see data split at
// awkward places.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data, size_t max_chunk = static_cast<size_t>(-1));
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t max_chunk_;
};

// A Request that owns its body reader; moving it keeps `body` valid.
struct TestRequest : Request {
  std::shared_ptr<BodyReader> owned_body;
};

// A request as the server would give it for this request-target ("/a%20b?x=1", or an absolute
// "http://host/path" which also sets host). Host defaults to "example.com"; a non-empty body
// sets content_length and a reader over it.
TestRequest NewRequest(std::string_view method, std::string_view target, std::string body = "",
                       size_t max_chunk = static_cast<size_t>(-1));

// While it lives, no file of this process grows past max_bytes: the write that would pass the
// limit fails (EFBIG), as writes fail on a full disk, so that a test can see what a handler
// answers when the server cannot keep an upload. It is the process's file-size limit, so nothing
// else in the test may write a larger file meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t max_bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t previous_ = 0;
  void (*previous_handler_)(int) = nullptr;
};

// The lines of the process log (base::log::Default()) written while it lives, which otherwise go
// to stderr.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::string Text() const;

 private:
  std::string path_;
};

}  // namespace base::http
