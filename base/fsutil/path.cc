/*
 * Rewrites slash-separated paths as text, with CleanPath doing the main work on a stack of
 * elements and the other functions passing their text through it. The system is asked only by
 * AbsolutePath, for the working directory of a relative path.
 */
#include "base/fsutil/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fsutil/errno_error.h"
#include "base/strings/strings.h"

namespace base::fsutil {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leading_dotdots = 0;  // ".." that a relative path keeps at its start
  for (std::string_view element : strings::Split(path, '/')) {
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > leading_dotdots) {
      // Entries beyond leading_dotdots are real names, so ".." may remove one: "../a/../.." keeps
      // "..", drops "a", then keeps the second "..".
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      ++leading_dotdots;
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string DirPath(std::string_view path) {
  std::string clean = CleanPath(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 is the root and must stay, so "/a" gives "/" and not "".
  clean.resize(slash == 0 ? 1 : slash);
  return clean;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(element);
  }
  return joined.empty() ? joined : CleanPath(joined);
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means that the buffer is too small, so it is doubled and the call repeated.
    if (errno != ERANGE) return Fail(internal::ErrnoError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + std::string(path));
}

}  // namespace base::fsutil
