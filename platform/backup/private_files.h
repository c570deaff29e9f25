// Owner-only files and folders for the secret parts of a backup (device keys) and the backup
// root itself. On Linux "owner-only" means: owned by the effective user, mode 0700 for a folder
// and 0600 for a file, and no POSIX ACL attribute that could grant anyone else access. A path
// that is or passes through a symbolic link is refused, so that a link cannot move a secret.
//
// Functions only; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/unique_fd.h"

namespace platform::backup {

inline const base::Error kReparsePoint =
    base::Sentinel("product exchange path contains a reparse point");
inline const base::Error kUnexpectedFileType =
    base::Sentinel("unexpected product exchange file type");
inline const base::Error kNotPrivate =
    base::Sentinel("product exchange state must have a protected private Windows DACL");
// EEXIST from a create-new operation.
inline const base::Error kAlreadyExists = base::Sentinel("file exists");

// An error for errno: ENOENT is base::fsutil::kNotExist, EEXIST kAlreadyExists.
base::Error ErrnoFailure(std::string_view stage, int err);

// kReparsePoint when path itself is a symbolic link; an lstat failure as it comes.
base::Error RejectLink(const std::string& path);
// RejectLink on path made absolute and on every ancestor, from "/" down.
base::Error UnlinkedPath(const std::string& path);
// The entry is of the expected kind, no link, and owner-only.
base::Error VerifyPrivatePath(const std::string& path, bool directory);
// A new owner-only folder; kAlreadyExists when anything is at path.
base::Error CreatePrivateDirectory(const std::string& path);
// CreatePrivateDirectory, or an existing folder that already is owner-only.
base::Error MakePrivateDirectory(const std::string& path);
// Makes a folder the tool has just created owner-only (mode and ACLs), then verifies it.
base::Error ProtectPrivateDirectory(const std::string& path);
// A new owner-only file holding bytes, flushed to disk; kAlreadyExists when path is taken.
base::Error WritePrivateFile(const std::string& path, std::string_view bytes);
// Writes all bytes, flushes when the write succeeded, and always closes; the write or flush
// error wins over the close error.
base::Error FinishPrivateFile(base::fsutil::UniqueFd fd, std::string_view bytes);

// A new folder parent/<prefix><random hex> with mode 0700; returns its path.
base::Result<std::string> MakeTempDirectory(const std::string& parent, std::string_view prefix);
// syncfs of the file system holding path: every file written there reaches stable storage in
// one flush, far cheaper than one fsync per file for thousands of small copies.
base::Error SyncFileSystem(const std::string& path);
// fsync of a folder, so that entries created or renamed in it survive a crash.
base::Error SyncDirectory(const std::string& path);
// Overwrites bytes with zeros in a way the compiler keeps.
void Wipe(std::string& bytes) noexcept;

}  // namespace platform::backup
