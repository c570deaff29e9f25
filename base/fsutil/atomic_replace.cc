#include "base/fsutil/atomic_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding/hex.h"
#include "base/fsutil/errno_error.h"
#include "base/fsutil/files.h"
#include "base/fsutil/unique_fd.h"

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

Error SyncFolder(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return ErrnoError("open folder", errno);
  if (::fsync(dir.get()) != 0) return ErrnoError("sync folder", errno);
  return {};
}

}  // namespace

Error AtomicReplace(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty() || path.back() == '/') return Error("atomic replace: path names no file");
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = folder + "." + base + ".tmp-" + RandomSuffix();
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return ErrnoError("atomic replace: create temporary file", errno);
  }
  if (!fd) return Error("atomic replace: create temporary file: names exhausted");

  Error err;
  if (::fchmod(fd.get(), mode) != 0) err = ErrnoError("set mode", errno);
  if (!err) err = Wrap(WriteAll(fd.get(), bytes), "write temporary file");
  if (!err && ::fsync(fd.get()) != 0) err = ErrnoError("sync temporary file", errno);
  if (!err) {
    int close_result = ::close(fd.Release());
    if (close_result != 0) err = ErrnoError("close temporary file", errno);
  }
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", errno);
  if (err) {
    fd.Reset();
    ::unlink(temp.c_str());
    return Wrap(err, "atomic replace");
  }
  // The new content is in place; a failed folder sync only weakens durability across a crash.
  return Wrap(SyncFolder(folder), "atomic replace");
}

}  // namespace base::fsutil
