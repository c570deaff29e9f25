// PendingFile writes a new file under a temporary name in the folder of its final path and renames
// it onto that path only once the whole content is on stable storage, so that a reader, and a
// machine that loses power, sees either the complete file or none. The rename stays within one
// folder, so it is atomic.
//
// A PendingFile is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/unique_fd.h"

namespace base::fsutil {

class PendingFile {
 public:
  // Creates folder/<prefix><random hex digits> exclusively, never through a symlink, with exactly
  // mode (the umask does not apply). The folder must exist.
  static Result<PendingFile> Create(std::string folder, std::string_view prefix, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  // Removes the temporary file unless Commit renamed it.
  ~PendingFile();

  const std::string& temp_path() const { return temp_; }

  // Appends bytes.
  Error Write(std::string_view bytes);
  // Syncs and closes the file, renames it onto folder/name (replacing what is there) and syncs the
  // folder, so that the new name survives a crash too. Before the rename every failure removes the
  // temporary file; after it the file stays at its final name even when the folder sync fails.
  Error Commit(std::string_view name);

 private:
  PendingFile(std::string folder, std::string temp, UniqueFd fd)
      : folder_(std::move(folder)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  void Discard() noexcept;

  std::string folder_;
  std::string temp_;  // "" once renamed or removed
  UniqueFd fd_;
};

// Syncs the folder at path, which makes the entries renamed or created in it durable.
Error SyncFolder(const std::string& path);

}  // namespace base::fsutil
