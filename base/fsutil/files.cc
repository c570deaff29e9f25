#include "base/fsutil/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fsutil/errno_error.h"
#include "base/fsutil/unique_fd.h"

namespace base::fsutil {

using internal::ErrnoError;

Result<std::string> ReadFileCapped(const std::string& path, std::size_t max) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("read " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("read " + path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error("read " + path + ": is a folder"));
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max) {
    return Fail(Wrap(kFileTooLarge, "read " + path));
  }
  std::string out;
  // st_size is a hint only (the file may change, /proc files report 0); one byte past max tells
  // a file that grew past the cap.
  std::size_t want = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  if (want > max + 1) want = max + 1;
  out.resize(want);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max) return Fail(Wrap(kFileTooLarge, "read " + path));
      out.resize(std::min(out.size() * 2, max + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max) return Fail(Wrap(kFileTooLarge, "read " + path));
  out.resize(have);
  return out;
}

Result<RegularFile> OpenRegularFile(const std::string& path, FinalLink link) {
  // O_NONBLOCK makes the open of a FIFO return at once; fstat then tells what was opened.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  RegularFile file;
  file.fd = UniqueFd(::open(path.c_str(), flags));
  if (!file.fd) {
    const int err = errno;
    // A socket cannot be opened at all, and no regular file answers ENXIO.
    if (err == ENXIO) return Fail(Wrap(kNotRegular, "open " + path));
    return Fail(ErrnoError("open " + path, err));
  }
  struct stat st;
  if (::fstat(file.fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Wrap(kNotRegular, "open " + path));
  // The flag has done its part; callers hand the descriptor on (to sendfile, to a copy) and are
  // owed one as a plain open makes it.
  const int status = ::fcntl(file.fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("open " + path, errno));
  }
  file.size = static_cast<std::int64_t>(st.st_size);
  return file;
}

Error EnsureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return Error("ensure folder: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("ensure folder " + path + ": not a folder");
  }
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" exists
  std::size_t slash = path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = EnsureDir(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return ErrnoError("ensure folder " + path, errno);
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("ensure folder " + path + ": not a folder");
  }
  return {};
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

}  // namespace

Result<FileKind> StatKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  return KindOf(st.st_mode);
}

Result<FileKind> LstatKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat " + path, errno));
  return KindOf(st.st_mode);
}

}  // namespace base::fsutil
