// Small whole-file operations: reading a file of bounded size, opening a regular file without
// waiting on anything else, making sure a folder exists and asking what kind of file a path names.
// Functions only, safe for concurrent use (the file system itself may change between two calls).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/unique_fd.h"

namespace base::fsutil {

// The content of the file at path, or kFileTooLarge when it holds more than max bytes (also when
// it grows past max while being read).
Result<std::string> ReadFileCapped(const std::string& path, std::size_t max);

// Whether OpenRegularFile follows a symlink that path ends in or refuses it (ELOOP).
enum class FinalLink { kFollow, kRefuse };

// A regular file open for reading, and its size when it was opened.
struct RegularFile {
  UniqueFd fd;
  std::int64_t size = 0;
};

// Opens path read-only (close-on-exec, never as a controlling terminal) and refuses with
// kNotRegular whatever is not a regular file: a FIFO, a socket, a device, a folder. The open itself
// never waits: a plain open of a FIFO blocks until a writer comes, in the kernel, where no
// cancellation reaches. kNotExist when nothing is there.
Result<RegularFile> OpenRegularFile(const std::string& path, FinalLink link);

// Creates the folder at path, and missing parents, with mode (subject to the umask), as mkdir -p.
// Success when it already exists as a folder; an error when something else is there.
Error EnsureDir(const std::string& path, mode_t mode);

// Writes all of bytes to fd, going on after short writes and EINTR. The error holds errno's text
// only: the caller names what it was writing.
Error WriteAll(int fd, std::string_view bytes);

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// The kind of file path names, following symlinks (stat); kNotExist when nothing is there.
Result<FileKind> StatKind(const std::string& path);
// The kind of path itself, a final symlink not followed (lstat); kNotExist when nothing is there.
Result<FileKind> LstatKind(const std::string& path);

}  // namespace base::fsutil
