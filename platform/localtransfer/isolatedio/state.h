// The private state directory in which each launch of the transfer I/O helper gets its own copy
// of the installed program, so that the confined helper can be given read and execute access to
// that one copy and nothing else, and so that nobody but the server's user can swap the program
// between the copy and the launch.
//
// Linux has no access lists of the product's kind; the same guarantee is met by ownership and
// mode: the state directory belongs to the effective user, has mode 0700 and carries no POSIX
// ACL attributes, and the path to it goes through no symbolic link. It is checked before every
// copy and never repaired. All functions are safe for concurrent use, also on one state directory.
#pragma once

#include <functional>
#include <string>

#include "base/errors/errors.h"

namespace platform::localtransfer::isolatedio {

inline const base::Error kPathsNotAbsolute =
    base::Sentinel("helper and private state paths must be absolute");
inline const base::Error kStateTraversesLinks =
    base::Sentinel("state path must not traverse links");
inline const base::Error kStateReparsePoint =
    base::Sentinel("state directory must not be a reparse point");
inline const base::Error kStateOwner =
    base::Sentinel("state directory owner is not the current user");
inline const base::Error kStateNotProtected =
    base::Sentinel("state directory DACL must be protected");
inline const base::Error kPrivateDaclRequired = base::Sentinel("private DACL required");
inline const base::Error kStateUnexpectedAccess =
    base::Sentinel("state directory grants unexpected access");
inline const base::Error kStateIncomplete =
    base::Sentinel("state directory private DACL is incomplete");
inline const base::Error kHelperDirectoryOrLink =
    base::Sentinel("helper must not be a directory or reparse point");
inline const base::Error kHelperNotRegular = base::Sentinel("helper must be a regular file");
inline const base::Error kHelperTooLarge = base::Sentinel("helper exceeds 32 MiB");
inline const base::Error kHelperCopyChanged = base::Sentinel("helper copy changed");

inline constexpr long long kMaxHelperBytes = 33'554'432;

// A verified private copy of the helper. cleanup removes the copy's launch folder with
// everything in it; call it once the helper has ended.
struct HelperCopy {
  std::string path;
  std::function<base::Error()> cleanup;
};

// Creates the state directory (mode 0700) unless it exists, then checks owner, mode and ACLs.
// Its parent folder is never created.
base::Error privateState(const std::string& path);

// Copies the installed helper into a fresh launch folder "io-session-…/bin/" of the state
// directory and verifies the copy by its SHA-256. Every failure after the launch folder exists
// removes it again.
base::Result<HelperCopy> helperCopy(const std::string& helper, const std::string& state);

// Opens a program file read-only without following a link in its last element; the descriptor
// is the caller's.
base::Result<int> openHelper(const std::string& path);

}  // namespace platform::localtransfer::isolatedio
