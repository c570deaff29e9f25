/*
 * Applies the private file rules of platform::backup to single paths, adding the creation of
 * parent folders, a size limit on reading and the removal of a file whose writing failed.
 */
#include "internal/executionbilling/private_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "platform/backup/private_files.h"

namespace executionbilling {

base::Error preparePrivateFolder(const std::string& path) {
  const std::string parent = base::fsutil::DirPath(path);
  // A path without a parent, or one that is its own parent, has nothing to create above it.
  if (!parent.empty() && parent != path) {
    if (base::Error err = base::fsutil::EnsureDir(parent, 0755)) return err;
  }
  return platform::backup::MakePrivateDirectory(path);
}

base::Error verifyPrivateFile(const std::string& path) {
  return platform::backup::VerifyPrivatePath(path, false);
}

base::Result<std::string> readPrivateFile(const std::string& path, size_t max) {
  // Checked before reading, so contents of a file that fails the check are never returned.
  if (base::Error err = verifyPrivateFile(path)) return base::Fail(err);
  return base::fsutil::ReadFileCapped(path, max);
}

base::Error createPrivateFile(const std::string& path, std::string_view bytes) {
  base::Error err = platform::backup::WritePrivateFile(path, bytes);
  // Only this attempt can have made the file (it is created exclusively).
  if (err && !base::Is(err, platform::backup::kAlreadyExists)) ::unlink(path.c_str());
  // The write error is what the caller sees; the result of unlink is ignored.
  return err;
}

}  // namespace executionbilling
