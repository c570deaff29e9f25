/*
 * Keeps a byte stream as a prefix in memory and a tail in a temporary file, and reads it back in
 * the same order. Append fills memory until the limit or the memory budget stops it, then opens
 * the file; once fd_ is set, new bytes go only there, which is what keeps the order right. Open
 * puts a file reader behind the memory reader after a spill. Readers borrow the bytes and the
 * descriptor and close nothing.
 */
#include "base/http/spill_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fsutil/files.h"

namespace base::http {
namespace {

class MemoryReader final : public BodyReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

class FileReader final : public BodyReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // off_ grows by at most want, so it never passes size_ and the subtraction cannot wrap.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, size_ - off_));
    if (want == 0) return 0;
    for (;;) {
      ssize_t k = ::pread(fd_, buf, want, static_cast<off_t>(off_));
      if (k > 0) {
        off_ += static_cast<std::uint64_t>(k);
        return static_cast<size_t>(k);
      }
      // want is above zero here, so a read of nothing means the file ended early; returning 0
      // would pass for a normal end.
      if (k == 0) return Fail("read temporary file: file shorter than recorded");
      if (errno != EINTR) return Fail(std::string("read temporary file: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t off_ = 0;
};

// Memory first, then the file: the order in which SpillBuffer stores its bytes.
class ChainReader final : public BodyReader {
 public:
  ChainReader(std::unique_ptr<BodyReader> a, std::unique_ptr<BodyReader> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (a_) {
      Result<size_t> k = a_->Read(buf, n);
      // A zero-length read also yields 0, so only a 0 for n above zero counts as the end of a_.
      if (!k || *k > 0 || n == 0) return k;
      a_.reset();
    }
    return b_->Read(buf, n);
  }

 private:
  std::unique_ptr<BodyReader> a_, b_;
};

}  // namespace

bool MemoryBudget::TryTake(std::int64_t n) noexcept {
  std::int64_t now = used_.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the cap is tested again on the fresh count. With a cap of
  // 100 and 90 used, 10 is granted and 11 refused.
  do {
    if (now + n > cap_) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

SpillBuffer::SpillBuffer(size_t memory_limit, std::string dir, MemoryBudget* memory,
                         MemoryBudget* files)
    : memory_limit_(memory_limit), dir_(std::move(dir)), budget_(memory), file_budget_(files) {}

// Gives back what this buffer took, so both budgets must outlive it.
SpillBuffer::~SpillBuffer() {
  if (fd_ >= 0) ::close(fd_);
  if (budget_ != nullptr) budget_->Give(charged_);
  if (file_budget_ != nullptr) file_budget_->Give(static_cast<std::int64_t>(file_size_));
}

Error SpillBuffer::Append(std::string_view data) {
  if (data.empty()) return {};
  if (fd_ < 0) {
    // The inner min keeps the subtraction from wrapping. With a limit of 10 and 6 bytes held, 7
    // new bytes split into 4 for memory and 3 for the file.
    size_t room = memory_limit_ - std::min(memory_limit_, memory_.size());
    size_t take = std::min(room, data.size());
    if (take > 0 && budget_ != nullptr && !budget_->TryTake(static_cast<std::int64_t>(take))) {
      // A refusal sends the whole piece to the file, not just the part over the budget.
      take = 0;
    }
    if (budget_ != nullptr) charged_ += static_cast<std::int64_t>(take);
    memory_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) return {};
    Result<int> fd = OpenTempFile(dir_);
    if (!fd) return fd.error();
    fd_ = *fd;
  }
  if (file_budget_ != nullptr && !file_budget_->TryTake(static_cast<std::int64_t>(data.size()))) {
    return kSpillBudgetSpent;
  }
  if (Error err = WriteTempFile(fd_, data)) {
    // file_size_ has not grown yet, so the destructor would not return this charge.
    if (file_budget_ != nullptr) file_budget_->Give(static_cast<std::int64_t>(data.size()));
    return err;
  }
  file_size_ += data.size();
  return {};
}

std::unique_ptr<BodyReader> SpillBuffer::Open() const {
  if (fd_ < 0) return OpenMemoryReader(memory_);
  return std::make_unique<ChainReader>(OpenMemoryReader(memory_), OpenFileReader(fd_, file_size_));
}

Result<int> OpenTempFile(const std::string& dir_opt) {
  std::string dir = dir_opt;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string tmpl = dir + "/varnestra-spill-XXXXXX";
  // mkostemp writes the chosen name into tmpl, which the unlink then uses.
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(std::string("create temporary file: ") + std::strerror(errno));
  ::unlink(tmpl.c_str());
  return fd;
}

Error WriteTempFile(int fd, std::string_view data) {
  return Wrap(fsutil::WriteAll(fd, data), "write temporary file");
}

std::unique_ptr<BodyReader> OpenFileReader(int fd, std::uint64_t size) {
  return std::make_unique<FileReader>(fd, size);
}

std::unique_ptr<BodyReader> OpenMemoryReader(std::string_view data) {
  return std::make_unique<MemoryReader>(data);
}

}  // namespace base::http
