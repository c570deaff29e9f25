// Paths and digests shared by backup creation, verification and restore: resolving a record's
// path inside a backup root, hashing a file in one pass, the attachment store's layout and the
// check of a live attachment directory against a manifest.
//
// Functions only; safe for concurrent use (the file system may change between calls).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/unique_fd.h"
#include "platform/backup/manifest.h"

namespace platform::backup {

// text in double quotes with escapes, as messages quote outside input.
std::string QuoteText(std::string_view text);

// The path inside root (absolute, clean) that the "/"-separated relative path names; refuses
// ".", "..", an absolute path and anything that climbs out of root after cleaning.
base::Result<std::string> BackupPath(std::string_view root, std::string_view relative);

struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;
};
// Streams the file through SHA-256.
base::Result<FileDigest> HashFile(const std::string& path);
base::Result<FileDigest> HashFd(int fd);

// Opens root/relative for reading without following a symbolic link on any element below root
// (kLinkOnPath when one is there), so that a folder link inside a backup cannot redirect a read.
inline const base::Error kLinkOnPath = base::Sentinel("symbolic link on path");
base::Result<base::fsutil::UniqueFd> OpenNoLinks(const std::string& root, std::string_view relative,
                                                 int flags, unsigned mode = 0);

// key[0:2]/key[2:4]/key; refuses keys shorter than 4 bytes or holding a slash, a backslash or
// a path element of their own.
base::Result<std::string> AttachmentStoragePath(std::string_view storage_key);

// Visits every entry below root depth-first, each folder's entries in byte order of their names,
// with its path relative to root ("/"-separated) and its kind as lstat sees it. An error from
// visit stops the walk. Folders are visited before what they hold.
using WalkVisit = std::function<base::Error(const std::string& path, const std::string& relative,
                                            base::fsutil::FileKind kind)>;
base::Error WalkSorted(const std::string& root, const WalkVisit& visit);

// Holds a live attachment directory against records: each recorded file must be there with its
// size and digest, and nothing else may be (apart from folders). Returns the records sorted by
// path.
base::Result<std::vector<FileRecord>> VerifyAttachmentFiles(const std::string& root,
                                                            const std::vector<FileRecord>& records);

}  // namespace platform::backup
