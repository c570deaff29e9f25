// Owner-only folders and files for the exchange state of this package (device keys, peer files):
// the four operations the device, the peers and the phone bootstrap need, in one place so that
// every caller applies the same rules. On Linux a private entry belongs to the effective user,
// has mode 0700 (folder) or 0600 (file), carries no POSIX ACL and is never a symbolic link.
//
// Functions only; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace executionbilling {

// Makes sure path is a private folder: missing parents are made plainly, the folder itself
// private; an existing folder is verified, never repaired.
base::Error preparePrivateFolder(const std::string& path);
// The existing path is a private regular file and no link.
base::Error verifyPrivateFile(const std::string& path);
// At most max bytes of an existing private file, opened without following a link.
base::Result<std::string> readPrivateFile(const std::string& path, size_t max);
// A new private file at path holding bytes, flushed to disk; nothing that exists is replaced, and
// a failed attempt leaves nothing behind.
base::Error createPrivateFile(const std::string& path, std::string_view bytes);

}  // namespace executionbilling
