// ResponseWriter is how a handler answers, as Go's net/http.ResponseWriter: set header fields,
// then WriteHeader once, then Write the body. Handler and Middleware are plain functions.
//
// A ResponseWriter belongs to one handler call and is not safe for concurrent use; a Handler and
// a Middleware must be, since the server runs them on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/header.h"
#include "base/http/request.h"

namespace base::http {

// A write after ResponseWriter::Abandon.
inline const Error kResponseAbandoned = Sentinel("http: response abandoned");

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The fields to send; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sends the status line and header. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, calling WriteHeader(200) first when it has not been called. For HEAD
  // requests and statuses without a body the bytes are counted but not sent.
  virtual Error Write(std::string_view data) = 0;
  // Writes length bytes of the open file fd from offset as the next body bytes, as Write would;
  // the descriptor stays the caller's, and its file offset is not used. The server sends large
  // ones from the file itself after the handler has returned (a duplicate of fd keeps it open),
  // so that a client that reads slowly holds neither the handler's thread nor a copy of the
  // file in memory. An error when the file is shorter than that or cannot be read; what was
  // written before it stays written.
  virtual Error WriteFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Gives the response up as failed, for a handler that finds it cannot finish what it began:
  // while none of it has gone out the client gets a 500 instead, and once some has, the
  // connection is cut, so that the client never takes part of a body for the whole. Every later
  // write fails with kResponseAbandoned.
  virtual void Abandon() = 0;
  // True once WriteHeader has been called (explicitly or by Write).
  virtual bool wrote_header() const = 0;
  // The status given to WriteHeader, or 0 before it.
  virtual int status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace base::http
