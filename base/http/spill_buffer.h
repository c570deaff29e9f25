// SpillBuffer holds bytes that arrive faster than anyone reads them: in memory up to a limit,
// beyond it in an unnamed temporary file that disappears with its descriptor, so nothing is left
// on disk whatever happens to the process. A MemoryBudget shared by many buffers bounds their
// memory together (a buffer that finds it spent spills early), another their files. SpillBuffer is
// not safe for concurrent use; MemoryBudget is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/request.h"

namespace base::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t cap) : cap_(cap) {}
  // Takes n bytes of the budget, or nothing and false when that would pass the cap.
  bool TryTake(std::int64_t n) noexcept;
  void Give(std::int64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::int64_t cap() const noexcept { return cap_; }

 private:
  const std::int64_t cap_;
  std::atomic<std::int64_t> used_{0};
};

// Append found the budget for temporary files spent.
inline const Error kSpillBudgetSpent = Sentinel("http: no room left for temporary body files");

class SpillBuffer {
 public:
  // dir "" means $TMPDIR, else /tmp. The budgets may be null (no shared bound): memory bounds the
  // bytes kept in memory by all buffers that share it, files the bytes in their files.
  SpillBuffer(size_t memory_limit, std::string dir, MemoryBudget* memory = nullptr,
              MemoryBudget* files = nullptr);
  ~SpillBuffer();
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  Error Append(std::string_view data);
  std::uint64_t size() const { return memory_.size() + file_size_; }
  bool spilled() const { return fd_ >= 0; }
  // A reader of everything appended so far, from the start; valid while the buffer lives and
  // nothing more is appended.
  std::unique_ptr<BodyReader> Open() const;

 private:
  size_t memory_limit_;
  std::string dir_;
  MemoryBudget* budget_;
  MemoryBudget* file_budget_;
  std::int64_t charged_ = 0;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
};

// An unnamed temporary file in dir ("" as above), opened for reading and writing.
Result<int> OpenTempFile(const std::string& dir);
// Writes all of data at the end of fd, saying so in the error.
Error WriteTempFile(int fd, std::string_view data);
// Reads size bytes of fd from offset 0 with pread, so several readers may share the descriptor.
std::unique_ptr<BodyReader> OpenFileReader(int fd, std::uint64_t size);
// Reads data, which must outlive the reader.
std::unique_ptr<BodyReader> OpenMemoryReader(std::string_view data);

}  // namespace base::http
