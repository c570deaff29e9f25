#include "platform/backup/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"

namespace platform::backup {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// An ACL attribute present means someone beyond the owner may be granted access.
base::Result<bool> HasAcl(const std::string& path, const char* name) {
  const ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
  if (n >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return base::Fail(ErrnoFailure("read access list of " + path, errno));
}

base::Error DropAcl(const std::string& path, const char* name) {
  if (::lremovexattr(path.c_str(), name) == 0) return {};
  if (errno == ENODATA || errno == ENOTSUP) return {};
  return ErrnoFailure("remove access list of " + path, errno);
}

}  // namespace

base::Error ErrnoFailure(std::string_view stage, int err) {
  if (err == ENOENT) return base::Wrap(base::fsutil::kNotExist, std::string(stage));
  if (err == EEXIST) return base::Wrap(kAlreadyExists, std::string(stage));
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

base::Error RejectLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoFailure("lstat " + path, errno);
  if (S_ISLNK(st.st_mode)) return kReparsePoint;
  return {};
}

base::Error UnlinkedPath(const std::string& path) {
  auto abs = base::fsutil::AbsolutePath(path);
  if (!abs) return abs.error();
  std::vector<std::string> chain{*abs};
  while (chain.back() != "/") chain.push_back(base::fsutil::DirPath(chain.back()));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (base::Error err = RejectLink(*it)) return err;
  }
  return {};
}

base::Error VerifyPrivatePath(const std::string& path, bool directory) {
  if (base::Error err = RejectLink(path)) return err;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoFailure("lstat " + path, errno);
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return kUnexpectedFileType;
  const mode_t want = directory ? 0700 : 0600;
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != want) return kNotPrivate;
  for (const char* name : {kAccessAcl, kDefaultAcl}) {
    auto acl = HasAcl(path, name);
    if (!acl) return acl.error();
    if (*acl) return kNotPrivate;
  }
  return {};
}

base::Error CreatePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return ErrnoFailure("create " + path, errno);
  // The umask may have taken bits away; the mode must be exactly owner-only.
  if (::chmod(path.c_str(), 0700) != 0) return ErrnoFailure("protect " + path, errno);
  return VerifyPrivatePath(path, true);
}

base::Error MakePrivateDirectory(const std::string& path) {
  base::Error err = CreatePrivateDirectory(path);
  if (err && !base::Is(err, kAlreadyExists)) return err;
  return VerifyPrivatePath(path, true);
}

base::Error ProtectPrivateDirectory(const std::string& path) {
  if (base::Error err = RejectLink(path)) return err;
  if (::chmod(path.c_str(), 0700) != 0) return ErrnoFailure("protect " + path, errno);
  for (const char* name : {kAccessAcl, kDefaultAcl}) {
    if (base::Error err = DropAcl(path, name)) return err;
  }
  return VerifyPrivatePath(path, true);
}

base::Error WritePrivateFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoFailure("create " + path, errno);
  base::fsutil::UniqueFd owned(fd);
  if (::fchmod(fd, 0600) != 0) return ErrnoFailure("protect " + path, errno);
  return FinishPrivateFile(std::move(owned), bytes);
}

base::Error FinishPrivateFile(base::fsutil::UniqueFd fd, std::string_view bytes) {
  base::Error err = base::fsutil::WriteAll(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = ErrnoFailure("sync file", errno);
  const int raw = fd.Release();
  if (::close(raw) != 0 && !err) err = ErrnoFailure("close file", errno);
  return err;
}

base::Result<std::string> MakeTempDirectory(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = base::fsutil::JoinPath(
        {parent, std::string(prefix) + base::encoding::HexEncode(base::crypto::RandomBytes(8))});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return base::Fail(ErrnoFailure("mkdir " + path, errno));
  }
  return base::Fail(ErrnoFailure("mkdir in " + parent, EEXIST));
}

base::Error SyncFileSystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoFailure("open " + path, errno);
  base::fsutil::UniqueFd owned(fd);
  if (::syncfs(fd) != 0) return ErrnoFailure("sync file system of " + path, errno);
  return {};
}

base::Error SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoFailure("open " + path, errno);
  base::fsutil::UniqueFd owned(fd);
  if (::fsync(fd) != 0) return ErrnoFailure("sync " + path, errno);
  return {};
}

void Wipe(std::string& bytes) noexcept {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace platform::backup
