/*
 * Makes a private, verified copy of the helper program for one launch. helperCopy checks the
 * paths, has privateState create or vet the state folder, makes a fresh launch folder in it and
 * lets CopyInto fill that. The copy is hashed while it is written, then reopened and hashed again,
 * and its path is returned only if both digests match. On success the caller receives the function
 * that removes the launch folder; on failure the folder is removed here.
 */
#include "platform/localtransfer/isolatedio/state.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/crypto/sha2.h"
#include "base/proc/exec_lock.h"

namespace platform::localtransfer::isolatedio {
namespace {

base::Error StateErrno(const char* stage, int err) {
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

// Closes a descriptor on every way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own error.
  base::Error Close() {
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close the number again after it may have
    // been reused. Linux releases the descriptor even when close reports an error.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return StateErrno("close", errno);
    return {};
  }

 private:
  int fd_;
};

// A query of size zero gives the length of the attribute without copying it, so an empty attribute
// counts as present.
bool HasXattr(int fd, const char* name) { return ::fgetxattr(fd, name, nullptr, 0) >= 0; }

// remove_all does not treat a missing folder as an error, so running the cleanup twice is
// harmless.
base::Error RemoveLaunchFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return base::Error("remove launch folder: " + ec.message());
  return {};
}

// Copies at most kMaxHelperBytes + 1 bytes, hashing what passes; returns the count.
base::Result<long long> CopyHashed(int from, int to, base::crypto::Sha256Hasher& hasher) {
  std::array<std::uint8_t, 64 * 1024> buffer;
  long long total = 0;
  // The one byte beyond the limit tells a full-size file from one too large. With a limit of L, a
  // total of L leads to a read of 1 byte: none left means the size is allowed, one more makes the
  // total L + 1, which CopyInto refuses.
  while (total <= kMaxHelperBytes) {
    size_t want = std::min<long long>(buffer.size(), kMaxHelperBytes + 1 - total);
    ssize_t got = ::read(from, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(StateErrno("read helper", errno));
    }
    if (got == 0) break;
    hasher.Update(base::encoding::ByteView(buffer.data(), static_cast<size_t>(got)));
    total += got;
    // A negative target means hash only, which is how CopyInto reads the copy back.
    if (to < 0) continue;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return base::Fail(StateErrno("write helper copy", errno));
      }
      done += put;
    }
  }
  return total;
}

// Steps 5 to 10 of the copy, inside an existing launch folder.
base::Result<std::string> CopyInto(const std::string& helper, const std::string& launch) {
  std::string bin = launch + "/bin";
  if (::mkdir(bin.c_str(), 0700) != 0) return base::Fail(StateErrno("create bin folder", errno));
  auto opened = openHelper(helper);
  if (!opened) return base::Fail(opened.error());
  ScopedFd installed(*opened);
  // openHelper turns away only directories and links, so a FIFO or a device is refused here,
  // before anything is read from it.
  struct stat info {};
  if (::fstat(installed.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return base::Fail(kHelperNotRegular);
  }
  std::string copy = bin + "/" + std::filesystem::path(helper).filename().string();
  // Declared before the descriptor, so that every early return closes it before unlocking.
  std::unique_lock writing = base::proc::ExecutableWriteLock();
  // O_EXCL makes the open fail if anything already has this name, so the bytes always go into a
  // newly created file.
  ScopedFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return base::Fail(StateErrno("create helper copy", errno));
  // The umask must not take the owner's execute bit away.
  if (::fchmod(out.get(), 0700) != 0) return base::Fail(StateErrno("chmod helper copy", errno));
  base::crypto::Sha256Hasher source_hash;
  auto copied = CopyHashed(installed.get(), out.get(), source_hash);
  // Closed before the lock is released and before any error is looked at: Linux refuses to execute
  // a file that is still open for writing. The copy's own error is then reported ahead of the
  // close error.
  base::Error close_err = out.Close();
  writing.unlock();
  if (!copied) return base::Fail(copied.error());
  if (close_err) return base::Fail(close_err);
  if (*copied > kMaxHelperBytes) return base::Fail(kHelperTooLarge);
  auto source_digest = source_hash.Finish();

  auto reopened = openHelper(copy);
  if (!reopened) return base::Fail(reopened.error());
  ScopedFd check(*reopened);
  base::crypto::Sha256Hasher copy_hash;
  auto read_back = CopyHashed(check.get(), -1, copy_hash);
  base::Error check_close = check.Close();
  if (!read_back) return base::Fail(read_back.error());
  if (check_close) return base::Fail(check_close);
  // The second digest comes from a new descriptor opened by path, so it covers what the file holds
  // now and not what was meant to be written.
  if (copy_hash.Finish() != source_digest) return base::Fail(kHelperCopyChanged);
  return copy;
}

}  // namespace

base::Error privateState(const std::string& path) {
  // A folder that already exists is accepted here but must pass the same checks as a new one; its
  // mode is never repaired.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return StateErrno("create state directory", errno);
  }
  // RESOLVE_NO_SYMLINKS refuses a link anywhere in the path, the last element included, so a
  // link put in place of the folder after the check above is caught here.
  struct open_how how {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0) {
    if (errno == ELOOP) return kStateReparsePoint;
    return StateErrno("open state directory", errno);
  }
  ScopedFd dir(fd);
  struct stat info {};
  // This and the later checks use the open descriptor, so they all judge the same folder even if
  // the path is changed meanwhile.
  if (::fstat(dir.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return kStateReparsePoint;
  if (info.st_uid != ::geteuid()) return kStateOwner;
  // A default ACL is what the folder would hand down to everything created inside; an access
  // ACL adds principals beyond the owner.
  if (HasXattr(dir.get(), "system.posix_acl_default")) return kStateNotProtected;
  if (HasXattr(dir.get(), "system.posix_acl_access")) return kStateUnexpectedAccess;
  // Mode 0750 leaves 050 under the mask and is refused as access for others. Mode 0500 passes this
  // test but fails the next, as the owner lacks write.
  if ((info.st_mode & 077) != 0) return kStateUnexpectedAccess;
  if ((info.st_mode & 0700) != 0700) return kStateIncomplete;
  return {};
}

// The caller owns the returned descriptor and must close it. O_NOFOLLOW concerns only the last
// element of the path; links in the folders above are followed.
base::Result<int> openHelper(const std::string& path) {
  // O_NONBLOCK: opening a FIFO in place of the program must not hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(kHelperDirectoryOrLink);
    return base::Fail(StateErrno("open helper", errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    ::close(fd);
    return base::Fail(kHelperDirectoryOrLink);
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was needed only for the open, so later reads get the usual blocking
  // behaviour.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

base::Result<HelperCopy> helperCopy(const std::string& helper, const std::string& state) {
  namespace fs = std::filesystem;
  if (!fs::path(helper).is_absolute() || !fs::path(state).is_absolute()) {
    return base::Fail(kPathsNotAbsolute);
  }
  std::string parent = fs::path(state).parent_path().string();
  char resolved[PATH_MAX];
  // The parent must already exist and be spelled exactly as it resolves: for /srv/a/../b/state the
  // parent is /srv/a/../b, which resolves to /srv/b and is refused even without a link.
  if (::realpath(parent.c_str(), resolved) == nullptr || parent != resolved) {
    return base::Fail(kStateTraversesLinks);
  }
  if (base::Error err = privateState(state)) return base::Fail(err);

  std::string pattern = state + "/io-session-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place and creates the folder with mode
  // 0700, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(StateErrno("create launch folder", errno));
  }
  std::string launch = pattern;
  auto copy = CopyInto(helper, launch);
  if (!copy) return base::Fail(base::Join({copy.error(), RemoveLaunchFolder(launch)}));
  // The lambda keeps its own copy of the path, so it works after this function has returned.
  // Nothing else here removes the folder after a success, so the caller must run it.
  return HelperCopy{*copy, [launch] { return RemoveLaunchFolder(launch); }};
}

}  // namespace platform::localtransfer::isolatedio
