#include "base/fsutil/atomic_replace.h"

#include "base/fsutil/pending_file.h"

namespace base::fsutil {

Error AtomicReplace(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty() || path.back() == '/') return Error("atomic replace: path names no file");
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  Result<PendingFile> file = PendingFile::Create(folder, "." + base + ".tmp-", mode);
  if (!file) return Wrap(file.error(), "atomic replace");
  if (Error err = file->Write(bytes)) return Wrap(err, "atomic replace");
  // After the rename the new content is in place; a failed folder sync only weakens durability
  // across a crash, and is still reported.
  return Wrap(file->Commit(base), "atomic replace");
}

}  // namespace base::fsutil
