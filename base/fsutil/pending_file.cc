/*
 * Builds a file under a random name in its final folder and gives it its real name only on Commit.
 * A non-empty temp_ marks ownership of that name: Discard, which the destructor runs, unlinks it,
 * so a move or a successful rename has to empty temp_.
 */
#include "base/fsutil/pending_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/encoding/hex.h"
#include "base/fsutil/errno_error.h"
#include "base/fsutil/files.h"

namespace base::fsutil {
namespace {

using internal::ErrnoError;

std::string RandomSuffix() {
  unsigned char raw[8] = {};
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // Unpredictability is not needed for safety (O_EXCL is); only uniqueness, and a clash retries.
    auto v = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
    std::memcpy(raw, &v, sizeof v < sizeof raw ? sizeof v : sizeof raw);
  }
  return encoding::HexEncode(encoding::ByteView(raw, sizeof raw));
}

// An empty folder means the working directory; without the "." the result would begin at "/".
std::string InFolder(const std::string& folder, std::string_view name) {
  std::string path = folder.empty() ? std::string(".") : folder;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

Error SyncFolder(const std::string& path) {
  UniqueFd dir(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return ErrnoError("open folder", errno);
  if (::fsync(dir.get()) != 0) return ErrnoError("sync folder", errno);
  return {};
}

Result<PendingFile> PendingFile::Create(std::string folder, std::string_view prefix, mode_t mode) {
  std::string temp;
  UniqueFd fd;
  // A name clash (EEXIST) draws a new suffix, up to 16 times; another error, such as a missing
  // folder, ends at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = InFolder(folder, std::string(prefix) + RandomSuffix());
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return Fail(ErrnoError("create temporary file", errno));
  }
  if (!fd) return Fail("create temporary file: names exhausted");
  PendingFile file(std::move(folder), std::move(temp), std::move(fd));
  // The umask may have cut the mode given to open, so it is set again here. The file object
  // already owns the name, so a failure removes it.
  if (::fchmod(file.fd_.get(), mode) != 0) return Fail(ErrnoError("set mode", errno));
  return file;
}

// A moved-from string has no promised content, so exchange empties other.temp_ and other's
// destructor unlinks nothing.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before its name is overwritten.
    Discard();
    folder_ = std::move(other.folder_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() noexcept {
  fd_.Reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Error PendingFile::Write(std::string_view bytes) {
  if (!fd_) return Error("write temporary file: file is closed");
  return Wrap(WriteAll(fd_.get(), bytes), "write temporary file");
}

Error PendingFile::Commit(std::string_view name) {
  if (!fd_) return Error("commit temporary file: file is closed");
  Error err;
  // The data is synced before the rename, so a crash cannot leave the final name on content that
  // never reached the disk.
  if (::fsync(fd_.get()) != 0) err = ErrnoError("sync temporary file", errno);
  // Release comes first, so that the descriptor is not closed a second time by fd_.
  if (!err && ::close(fd_.Release()) != 0) err = ErrnoError("close temporary file", errno);
  if (!err && ::rename(temp_.c_str(), InFolder(folder_, name).c_str()) != 0) {
    err = ErrnoError("rename", errno);
  }
  if (err) {
    Discard();
    return err;
  }
  // The temporary name no longer exists after the rename, so the destructor must not unlink it.
  temp_.clear();
  return SyncFolder(folder_);
}

}  // namespace base::fsutil
