/*
 * Turns a relative path into either a joined string or a descriptor opened below a root folder.
 * Both routes first split the path in Components, which refuses what is lexically out of bounds
 * before the file system is touched. Opening then goes through openat2, where the kernel confines
 * symlinks, or through a walk that opens one component at a time and refuses them. In kAuto mode a
 * process-wide flag remembers that openat2 was turned down, so later calls go straight to the
 * walk.
 */
#include "base/fsutil/safe_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/fsutil/errno_error.h"

namespace base::fsutil {
namespace {

using internal::ErrnoError;

Error Unsafe(std::string_view why) { return Wrap(kUnsafePath, std::string(why)); }

// The components of relative, with "." and empty ones dropped.
Result<std::vector<std::string_view>> Components(std::string_view relative) {
  // The returned views point into the caller's buffer, which must outlive them. "a//./b/" yields
  // {"a", "b"}, so a trailing slash is lost too.
  if (relative.empty()) return Fail(Unsafe("empty path"));
  if (relative.front() == '/') return Fail(Unsafe("absolute path"));
  // The system calls take C strings, so a NUL would cut the path short and open something other
  // than what was checked.
  if (relative.find('\0') != std::string_view::npos) return Fail(Unsafe("nul byte in path"));
  std::vector<std::string_view> parts;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(Unsafe("parent component in path"));
    parts.push_back(part);
  }
  // Reached by input such as "." or "./". Callers may therefore rely on at least one part, as
  // OpenWithWalk does with parts.back().
  if (parts.empty()) return Fail(Unsafe("path names the root"));
  return parts;
}

std::string JoinParts(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

// Follow-up check that picks the error after a failed open. It overwrites errno, so callers save
// theirs first.
bool IsSymlinkAt(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// errno from openat2, or 0 on success (fd set).
int TryOpenat2(int root_fd, const std::string& path, int flags, mode_t mode, UniqueFd& fd) {
  struct open_how how = {};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  // openat2 refuses a mode without a flag that creates.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  // ".." can still turn up inside a symlink's target, so the kernel has to enforce the bound
  // during resolution.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r;
  // EAGAIN means a concurrent rename or mount kept the kernel from proving that a ".." stayed
  // beneath the root; a new attempt can succeed.
  do {
    r = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
  } while (r < 0 && (errno == EINTR || errno == EAGAIN));
  if (r < 0) return errno;
  fd.Reset(static_cast<int>(r));
  return 0;
}

Result<UniqueFd> OpenWithOpenat2(int root_fd, const std::string& path, int flags, mode_t mode) {
  UniqueFd fd;
  int err = TryOpenat2(root_fd, path, flags, mode, fd);
  if (err == 0) return fd;
  // EXDEV reports an escape from the root, ELOOP a magic link or too many symlinks.
  if (err == EXDEV || err == ELOOP) return Fail(Unsafe("path leaves its root"));
  return Fail(ErrnoError("open beneath", err));
}

Result<UniqueFd> OpenWithWalk(int root_fd, const std::vector<std::string_view>& parts, int flags,
                              mode_t mode) {
  // Owns the folder reached so far; root_fd stays the caller's and is never closed here.
  UniqueFd held;
  int dir = root_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    // O_PATH needs only search permission on the folder, not read permission.
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      // With O_DIRECTORY and O_NOFOLLOW a symlink fails as ENOTDIR, just like a plain file, so
      // only a second look tells them apart.
      if (IsSymlinkAt(dir, name)) return Fail(Unsafe("symlink in path"));
      return Fail(ErrnoError("open beneath", err));
    }
    // Closes the parent, which is no longer needed now that next has been opened relative to it.
    held.Reset(next);
    dir = next;
  }
  const std::string last(parts.back());
  int fd;
  do {
    fd = ::openat(dir, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // ELOOP alone is not enough: O_CREAT | O_EXCL reports a symlink as EEXIST, and O_DIRECTORY as
    // ENOTDIR.
    if (err == ELOOP || IsSymlinkAt(dir, last)) return Fail(Unsafe("symlink in path"));
    return Fail(ErrnoError("open beneath", err));
  }
  return UniqueFd(fd);
}

// Cleared once the kernel (or a seccomp filter) turns openat2 down, so kAuto stops trying.
std::atomic<bool> openat2_usable{true};

}  // namespace

Result<std::string> SafeJoin(std::string_view root, std::string_view relative) {
  auto parts = Components(relative);
  if (!parts) return Fail(parts.error());
  std::string out(root);
  if (out.empty()) return Fail(Unsafe("empty root"));
  // Keeps a root of "/" from giving "//a".
  if (out.back() != '/') out.push_back('/');
  out += JoinParts(*parts);
  return out;
}

Result<UniqueFd> OpenBeneath(int root_fd, std::string_view relative, int flags, mode_t mode,
                             BeneathResolver resolver) {
  auto parts = Components(relative);
  if (!parts) return Fail(parts.error());
  switch (resolver) {
    case BeneathResolver::kOpenat2:
      return OpenWithOpenat2(root_fd, JoinParts(*parts), flags, mode);
    case BeneathResolver::kWalk:
      return OpenWithWalk(root_fd, *parts, flags, mode);
    case BeneathResolver::kAuto:
      break;
  }
  // Relaxed order is enough because the flag guards no other data; a thread that reads a stale
  // true merely tries openat2 once more.
  if (openat2_usable.load(std::memory_order_relaxed)) {
    UniqueFd fd;
    int err = TryOpenat2(root_fd, JoinParts(*parts), flags, mode, fd);
    if (err == 0) return fd;
    if (err == EXDEV || err == ELOOP) return Fail(Unsafe("path leaves its root"));
    // Other errors, such as ENOENT, are the real answer for this path and don't lead to the walk.
    if (err != ENOSYS && err != EPERM) return Fail(ErrnoError("open beneath", err));
    openat2_usable.store(false, std::memory_order_relaxed);
  }
  return OpenWithWalk(root_fd, *parts, flags, mode);
}

Result<UniqueFd> OpenBeneath(const std::string& root_path, std::string_view relative, int flags,
                             mode_t mode, BeneathResolver resolver) {
  // A symlink in root_path itself is followed; the confinement starts below it. This descriptor
  // closes on return, which leaves the opened file's own descriptor unaffected.
  UniqueFd root(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(ErrnoError("open root", errno));
  return OpenBeneath(root.get(), relative, flags, mode, resolver);
}

}  // namespace base::fsutil
