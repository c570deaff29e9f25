// Exchange is one request and its response: the handler's side (a ResponseWriter and the body's
// reader) runs on a worker thread, the network side takes the response bytes on the
// connection's network thread. The body has been received in full before the handler starts, so
// a client that sends slowly never holds a worker; the response goes through a bounded window, so
// a handler waits for a slow reader only once that window is full. Private to the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/http/request_parser.h"
#include "base/http/response.h"
#include "base/http/spill_buffer.h"

namespace base::http {

// What an exchange needs of its server; the server outlives its exchanges.
struct ExchangeEnv {
  const Handler* handler = nullptr;
  const std::function<void(std::string_view)>* log = nullptr;
  const std::atomic<bool>* shutting_down = nullptr;
};

// The network side of an exchange. Wake is called, from the handler's thread, when bytes wait and
// the network side is not already sending: it must arrange for Take to be called on the network
// side. last says the handler is done writing; otherwise it may go on to wait for the window, so
// Take must not wait for the handler's thread to come free.
class ExchangeWaker {
 public:
  virtual void Wake(bool last) = 0;

 protected:
  ~ExchangeWaker() = default;
};

class Exchange final : public ResponseWriter, public BodyReader {
 public:
  // Response bytes the network side is to send next.
  struct Chunk {
    std::string bytes;
    bool last = false;         // the response ends with these bytes
    bool close_after = false;  // and then the connection
    bool cut = false;          // the response failed midway: close at once, send nothing
  };

  // The exchange keeps waker alive until it is destroyed.
  Exchange(ExchangeEnv env, RequestHead head, std::unique_ptr<SpillBuffer> body,
           std::string remote_addr, Context ctx, std::shared_ptr<ExchangeWaker> waker);
  ~Exchange() override;

  // Worker side.
  void Run();
  // Run for a handler that never blocks, on the network side's own thread: the response is
  // buffered whole, since waiting for the window there would wait for this very thread.
  void RunUnbounded() {
    unbounded_ = true;
    Run();
  }
  Result<size_t> Read(char* buf, size_t n) override;
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  bool wrote_header() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Network side. Take hands over what waits; when nothing does and the response is not over it
  // returns an empty chunk and the next Write calls wake again.
  Chunk Take();
  // The chunk from the last Take has been written; its buffer comes back for the next one.
  void Sent(std::string buffer);
  // The connection is gone: every later Write fails and a waiting one returns.
  void Abort();

 private:
  void DecideClose();
  Error StartStream();
  // Queues bytes for the network side, framed as one chunk when chunk is set, then tail; bytes
  // is left empty, with a buffer to fill again.
  Error Push(std::string& bytes, bool chunk, std::string_view tail, bool last);
  // Appends header's fields as they go out (Connection ones only when connection is set); true
  // when it has a Date field.
  bool AppendFields(std::string& out, const Header& header, bool connection) const;
  // The status line and header, followed by body.
  std::string Head(std::int64_t content_length, bool chunked, std::string_view body = {}) const;
  void Answer500();
  void Cut();

  // env_ and waker_ are constant after construction; the members from here down to mu_ belong to
  // the handler's thread alone.
  ExchangeEnv env_;
  Request req_;
  std::unique_ptr<SpillBuffer> body_store_;
  std::unique_ptr<BodyReader> body_reader_;
  bool body_too_large_ = false;  // the body broke its route's cap: every read fails
  std::shared_ptr<ExchangeWaker> waker_;

  Header header_;
  // The header as it was at WriteHeader: its fields as they go out, or, when it has a Connection
  // field, a copy of it (keep_sent_).
  std::string sent_fields_;
  Header sent_;
  bool keep_sent_ = false;
  bool sent_date_ = false;    // it has a Date field
  bool asked_close_ = false;  // it has "Connection: close"
  int status_ = 0;
  bool body_allowed_ = true;
  bool asterisk_ = false;
  bool keep_alive_ = true;
  std::int64_t declared_ = -1;  // the handler's own Content-Length
  std::int64_t body_bytes_ = 0;
  std::string out_;  // written by the handler, not yet pushed
  bool streaming_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool unbounded_ = false;

  // Shared with the network side: guarded by mu_, which cv_ waits on.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  // A written buffer kept for the next chunk: a response that streams reuses two buffers instead
  // of allocating one for every chunk, which thousands of slow readers would otherwise make
  // the allocator's (and, for large buffers, the kernel's mapping) work.
  std::string spare_;
  size_t in_flight_ = 0;
  bool sending_ = false;  // the network side holds a chunk or has been woken
  bool finished_ = false;
  bool final_close_ = false;
  bool broken_ = false;
  bool cut_ = false;
};

}  // namespace base::http
