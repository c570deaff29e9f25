// UniqueFd owns one file descriptor and closes it when destroyed, as std::unique_ptr owns memory.
#pragma once

#include <utility>

namespace base::fsutil {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of fd (-1 for none).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes fd.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace base::fsutil
