// Lexical path helpers, as Go's path and path/filepath on a slash-separated system: they read the
// text only and never look at the file system (no symlink is resolved), so "a/link/.." becomes
// "a" even when link points elsewhere. Paths from outside a root want SafeJoin instead.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::fsutil {

// The shortest path that names what path names, by text alone, as Go's path.Clean: doubled
// slashes collapse, "." elements go, ".." removes the element before it (at the root of a rooted
// path it is dropped; at the start of a relative one it stays), no trailing slash. "" is ".".
std::string CleanPath(std::string_view path);

// The folder that holds what path names: path cleaned, then its last element dropped ("." for a
// bare name, "/" at the root). Unlike Go's path.Dir, "a/b/" gives "a".
std::string DirPath(std::string_view path);

// The elements joined with "/", empty ones skipped, and cleaned, as Go's path.Join; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// path made absolute against the working directory (when it is relative) and cleaned.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace base::fsutil
