// Exchange is one request and its response: the handler's side (a ResponseWriter and the body's
// reader) runs on a worker thread, the network side takes the response bytes on the
// connection's network thread. The body has been received in full before the handler starts, so
// a client that sends slowly never holds a worker; the handler never waits for the client either:
// what the network side has not sent yet waits in memory up to a window, beyond it (or when the
// server's memory for waiting responses is spent) in a temporary file of the exchange's own, and
// a file the handler answers with is sent from the file itself. So a client that stops reading
// holds its connection, a few kilobytes and a descriptor or two until the write time-out, never
// a handler's thread. Private to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/http/request_parser.h"
#include "base/http/response.h"
#include "base/http/spill_buffer.h"

namespace base::http {

class Exchange;

// The exchanges whose responses wait in temporary files, in the order their clients last took
// bytes, so that a response that finds no room left makes room by cutting the one whose client
// has gone longest without reading: a client that reads goes on, and the server stays within its
// cap however many stop. Safe for concurrent use.
class WaitingResponses {
 public:
  // Puts ex in the list, as the newest, unless it is there.
  void Add(Exchange* ex);
  void Remove(Exchange* ex);
  // ex's client has taken bytes: it becomes the newest, if it is in the list.
  void Touch(Exchange* ex);
  // Cuts the exchange longest without progress other than self and takes it out; false when
  // there is none.
  bool CutMostStalled(const Exchange* self);

 private:
  std::mutex mu_;
  // By when the client last took bytes, then by when the exchange was put in.
  using Key = std::pair<std::int64_t, std::uint64_t>;
  std::map<Key, Exchange*> by_progress_;
  std::uint64_t next_ = 1;
};

// What an exchange needs of its server; the server outlives its exchanges.
struct ExchangeEnv {
  const Handler* handler = nullptr;
  const std::function<void(std::string_view)>* log = nullptr;
  const std::atomic<bool>* shutting_down = nullptr;
  // Response bytes that wait for their clients in memory, and in temporary files, all exchanges
  // together; a response that finds no room in either is cut.
  MemoryBudget* response_memory = nullptr;
  MemoryBudget* response_files = nullptr;
  WaitingResponses* waiting = nullptr;
  const std::string* temp_dir = nullptr;  // for the temporary files ("" as OpenTempFile)
};

// An open descriptor that response bytes are sent from, closed with the last holder.
class ResponseFile {
 public:
  explicit ResponseFile(int fd) : fd_(fd) {}
  ~ResponseFile();
  ResponseFile(const ResponseFile&) = delete;
  ResponseFile& operator=(const ResponseFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// length bytes of a file from offset; empty when file is null.
struct FileRange {
  std::shared_ptr<ResponseFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool spill = false;  // in the exchange's own temporary file, charged to response_files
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
  // Response bytes the network side is to send next: bytes, or else a file range.
  struct Chunk {
    std::string bytes;
    FileRange file;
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
  Error WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  void Abandon() override { abandoned_ = true; }
  bool wrote_header() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Network side. Take hands over what waits; when nothing does and the response is not over it
  // returns an empty chunk and the next Write calls wake again.
  Chunk Take();
  // The bytes of the last Take have been written; their buffer comes back for the next chunk.
  void Sent(std::string buffer);
  // Bytes of the file range of the last Take have been written (range.file may be null).
  void SentFile(const FileRange& range);
  // The connection is gone: every later Write fails.
  void Abort();
  // Whether the response was cut: its connection is to close at once, whatever it is sending.
  bool cut();
  // Whether the body, once begun, ends only where the connection ends (HTTP/1.0 without a
  // length): such a connection that ends before the response does must be reset, since an
  // orderly close would tell the client the body was whole.
  bool ends_with_connection() const {
    return ends_with_connection_.load(std::memory_order_acquire);
  }

 private:
  void DecideClose();
  Error StartStream();
  // Queues bytes for the network side, framed as one chunk when chunk is set, then tail; bytes
  // is left empty, with a buffer to fill again.
  Error Push(std::string& bytes, bool chunk, std::string_view tail, bool last);
  // Push of bytes that owned, when not null, holds: its buffer may be taken rather than copied.
  Error Queue(std::string* owned, std::string_view bytes, bool chunk, std::string_view tail,
              bool last);
  // Queues pieces, n bytes together, in the temporary file, as Push does when memory is full.
  Error Spill(std::span<const std::string_view> pieces, size_t n, bool last);
  // Queues a range of a file the handler answers with.
  Error PushFile(FileRange range);
  // Marks the response done when last and wakes the network side unless it is already
  // sending; mu_ is held.
  bool Queued(bool last);
  // Appends header's fields as they go out (Connection ones only when connection is set); true
  // when it has a Date field.
  bool AppendFields(std::string& out, const Header& header, bool connection) const;
  // The status line and header, followed by body.
  std::string Head(std::int64_t content_length, bool chunked, std::string_view body = {}) const;
  void Answer500();
  void Cut();
  // Cut to make room for another response: the room its waiting bytes took is given back now.
  void Evict();
  friend class WaitingResponses;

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
  std::atomic<bool> ends_with_connection_{false};  // written by the handler's thread
  bool unbounded_ = false;
  bool abandoned_ = false;  // answered as a handler that threw, once it returns

  // The temporary file and where the next spilled bytes go in it: the handler's thread alone.
  std::shared_ptr<ResponseFile> spill_;
  std::uint64_t spill_end_ = 0;

  // Shared with the network side: guarded by mu_.
  std::mutex mu_;
  // What waits, in order: pending_, then rest_ from rest_front_ on. Bytes go to pending_ until
  // a file range is queued; behind one they form segments of their own.
  struct Segment {
    std::string bytes;
    FileRange file;
  };
  std::string pending_;
  std::vector<Segment> rest_;
  size_t rest_front_ = 0;
  // A written buffer kept for the next chunk: a response that streams reuses two buffers instead
  // of allocating one for every chunk.
  std::string spare_;
  size_t memory_ = 0;     // bytes waiting in pending_ and rest_
  size_t in_flight_ = 0;  // bytes of the chunk being written
  // Of response_memory, and of response_files for spilled bytes that have not been sent yet.
  std::int64_t memory_charged_ = 0;
  std::int64_t spill_waiting_ = 0;
  bool sending_ = false;  // the network side holds a chunk or has been woken
  bool finished_ = false;
  bool final_close_ = false;
  bool broken_ = false;
  bool cut_ = false;
  bool evicted_ = false;

  // Its place in WaitingResponses, 0 when not there: guarded by that list's lock; listed_ says
  // the same without it, so that an exchange which never waited never takes that lock.
  std::pair<std::int64_t, std::uint64_t> waiting_key_{0, 0};
  std::atomic<bool> listed_{false};
  // When the client last took bytes of the response (steady clock, in nanoseconds), or the
  // exchange began: written by the network side.
  std::atomic<std::int64_t> last_taken_{0};
  void Taken();
  // The client has taken bytes.
  void Progress();
};

}  // namespace base::http
