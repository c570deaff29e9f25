/*
 * Builds and checks paths inside a backup, hashes files and walks folder trees. BackupPath judges
 * a path by its text alone, while OpenNoLinks has the kernel enforce the limits during the open.
 * VerifyAttachmentFiles joins the parts: it resolves and hashes every recorded file, then walks
 * the tree to find anything the records do not name.
 */
#include "platform/backup/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/fsutil/path.h"
#include "base/json/writer.h"
#include "platform/backup/private_files.h"

namespace platform::backup {
namespace {

// Bounds the memory used for hashing to one mebibyte, however large the file.
constexpr std::size_t kHashChunk = 1 << 20;

base::Error ListSorted(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoFailure("open directory " + dir, errno);
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Kept before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return ErrnoFailure("read directory " + dir, err);
  std::sort(names.begin(), names.end());
  return {};
}

// Visits an entry before its contents and sorts within each folder, so the order differs from
// sorting whole paths: a folder "a" gives "a", "a/b", "a.txt", though "a.txt" sorts before "a/b"
// as text.
base::Error WalkFolder(const std::string& dir, const std::string& rel, const WalkVisit& visit) {
  std::vector<std::string> names;
  if (base::Error err = ListSorted(dir, names)) return err;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    // The kind is that of the entry itself, so a symbolic link to a folder is reported to visit
    // but not entered.
    auto kind = base::fsutil::LstatKind(path);
    if (!kind) return kind.error();
    if (base::Error err = visit(path, child, *kind)) return err;
    if (*kind == base::fsutil::FileKind::kDirectory) {
      if (base::Error err = WalkFolder(path, child, visit)) return err;
    }
  }
  return {};
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out;
  base::json::AppendQuoted(out, text, false);
  return out;
}

base::Result<std::string> BackupPath(std::string_view root, std::string_view relative) {
  // Cleaning comes first so that hidden climbs show: "a/../../b" becomes "../b" and is refused,
  // while "a/../b" becomes "b" and passes.
  const std::string clean = base::fsutil::CleanPath(relative);
  if (clean == "." || clean == ".." || clean.starts_with("/") || clean.starts_with("../")) {
    return base::Fail("invalid backup path " + QuoteText(relative));
  }
  const std::string clean_root = base::fsutil::CleanPath(root);
  const std::string joined = base::fsutil::JoinPath({clean_root, clean});
  // The slash keeps a sibling out: with root "/b", "/bc/x" must not match. For root "/" an added
  // slash would give "//", which no joined path starts with.
  const std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
  if (joined != clean_root && !joined.starts_with(prefix)) {
    return base::Fail("backup path escapes root: " + QuoteText(relative));
  }
  return joined;
}

// Reads from the descriptor's current position to the end, neither rewinding nor closing it. Size
// and digest come from the same bytes, so they describe one reading.
base::Result<FileDigest> HashFd(int fd) {
  base::crypto::Sha256Hasher hash;
  std::vector<std::uint8_t> buffer(kHashChunk);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoFailure("read", errno));
    }
    if (n == 0) break;
    hash.Update(base::encoding::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    out.size += n;
  }
  out.sha256 = base::encoding::HexEncode(hash.Finish());
  return out;
}

base::Result<FileDigest> HashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoFailure("open " + path, errno));
  base::fsutil::UniqueFd owned(fd);
  return HashFd(fd);
}

base::Result<base::fsutil::UniqueFd> OpenNoLinks(const std::string& root, std::string_view relative,
                                                 int flags, unsigned mode) {
  // Anchors the lookup below. Links in root itself are followed here; the ban covers only
  // relative.
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Fail(ErrnoFailure("open " + root, errno));
  base::fsutil::UniqueFd root_fd(dir);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // Unlike open, openat2 fails on a non-zero mode when the flags create no file.
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string rel(relative);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return base::fsutil::UniqueFd(static_cast<int>(fd));
    // EAGAIN means that a rename or mount change during the lookup kept the kernel from vouching
    // for the path, so it is tried again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // ELOOP reports a symbolic link and EXDEV a step outside root; both become one error that
    // callers can test for.
    if (errno == ELOOP || errno == EXDEV) return base::Fail(kLinkOnPath);
    return base::Fail(ErrnoFailure("open " + rel, errno));
  }
}

base::Result<std::string> AttachmentStoragePath(std::string_view key) {
  const bool own_element = base::fsutil::CleanPath(key) == key && key != "." && key != "..";
  // Four characters are needed to fill both folder names: "abcdef" is stored as "ab/cd/abcdef".
  if (key.size() < 4 || !own_element || key.find('/') != std::string_view::npos ||
      key.find('\\') != std::string_view::npos) {
    return base::Fail("invalid attachment storage key " + QuoteText(key));
  }
  return std::string(key.substr(0, 2)) + "/" + std::string(key.substr(2, 2)) + "/" +
         std::string(key);
}

base::Error WalkSorted(const std::string& root, const WalkVisit& visit) {
  return WalkFolder(root, "", visit);
}

base::Result<std::vector<FileRecord>> VerifyAttachmentFiles(
    const std::string& root, const std::vector<FileRecord>& records) {
  std::vector<FileRecord> sorted = records;
  std::sort(sorted.begin(), sorted.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.Path < b.Path; });
  std::set<std::string> expected;
  for (const FileRecord& r : sorted) {
    constexpr std::string_view kPrefix = "attachments/";
    if (!r.Path.starts_with(kPrefix)) return base::Fail("invalid attachment path");
    // root is the attachment directory itself, so the prefix is removed before joining.
    auto path = BackupPath(root, std::string_view(r.Path).substr(kPrefix.size()));
    if (!path) return base::Fail(path.error());
    auto kind = base::fsutil::LstatKind(*path);
    if (!kind) return base::Fail(kind.error());
    if (*kind != base::fsutil::FileKind::kRegular) {
      return base::Fail("attachment is not a regular file: " + r.Path);
    }
    auto digest = HashFile(*path);
    if (!digest) return base::Fail(digest.error());
    if (digest->size != r.Size || digest->sha256 != r.SHA256) {
      return base::Fail("attachment changed: " + r.Path);
    }
    // Holds the cleaned path, while the walk below builds paths from root as given. Root must
    // therefore be clean already: "/b/" would yield "/b//ab" there against "/b/ab" here.
    expected.insert(*path);
  }
  base::Error err = WalkSorted(
      root,
      [&](const std::string& path, const std::string&, base::fsutil::FileKind kind) -> base::Error {
        // Folders pass even when empty; any other entry must be a regular file named by a record.
        if (kind == base::fsutil::FileKind::kDirectory) return {};
        if (kind == base::fsutil::FileKind::kRegular && expected.contains(path)) return {};
        return base::Error("unexpected attachment: " + path);
      });
  if (err) return base::Fail(err);
  return sorted;
}

}  // namespace platform::backup
