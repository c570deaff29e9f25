/*
 * Tells whether an attachment folder carries a given transfer marker, which is a regular file
 * beside the folder and not inside it. Each query hands its own suffix and error to Present, which
 * gets the path from MarkerPath and inspects it. Nothing is written or remembered, so an answer
 * holds only for the moment of the call.
 */
#include "platform/transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::transfer {
namespace {

// Lexical clean of an absolute path, as Go's filepath.Clean: "//", "." and ".." resolved, no
// trailing separator.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Reaching path.size() yields one last empty part, which is skipped. "/srv/a/../files/" becomes
  // "/srv/files".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // At the root there is nothing to pop, so ".." stays at "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out;
}

base::Result<std::string> Absolute(std::string_view dir) {
  if (dir.starts_with('/')) return CleanAbsolute(dir);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE only means the buffer was too small, so it is doubled and the call repeated.
    if (errno != ERANGE) return base::Fail(std::string("getwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return CleanAbsolute(std::string(buf.data()) + "/" + std::string(dir));
}

base::Result<bool> Present(std::string_view attachment_dir, std::string_view suffix,
                           const base::Error& invalid) {
  auto path = MarkerPath(attachment_dir, suffix);
  if (!path) return base::Fail(path.error());
  struct stat st;
  // lstat does not follow links, so a symbolic link in the marker's place, even a dangling one, is
  // reported as invalid.
  if (::lstat(path->c_str(), &st) != 0) {
    // Other failures stay errors, so that a marker that cannot be inspected is not taken for an
    // absent one.
    if (errno == ENOENT) return false;
    return base::Fail("lstat " + *path + ": " + std::strerror(errno));
  }
  if (S_ISREG(st.st_mode)) return true;
  return base::Fail(invalid);
}

}  // namespace

base::Result<std::string> MarkerPath(std::string_view attachment_dir, std::string_view suffix) {
  auto abs = Absolute(attachment_dir);
  if (!abs) return base::Fail(abs.error());
  // For "/srv/files" the result is "/srv/.files" plus the suffix; for "/files" the slash is at 0
  // and the parent is "/".
  size_t slash = abs->rfind('/');
  std::string parent = slash == 0 ? "/" : abs->substr(0, slash);
  std::string base = abs->substr(slash + 1);
  if (parent.back() != '/') parent.push_back('/');
  return parent + "." + base + std::string(suffix);
}

base::Result<bool> Active(const base::Context&, std::string_view attachment_dir) {
  return Present(attachment_dir, kQuarantineSuffix, kInvalidQuarantineMarker);
}

base::Result<bool> SourceFrozen(const base::Context&, std::string_view attachment_dir) {
  return Present(attachment_dir, kSourceFreezeSuffix, kInvalidSourceFreezeMarker);
}

base::Result<bool> SourceRetired(const base::Context&, std::string_view attachment_dir) {
  return Present(attachment_dir, kSourceRetiredSuffix, kInvalidSourceRetiredMarker);
}

base::Result<bool> TargetBound(const base::Context&, std::string_view attachment_dir) {
  return Present(attachment_dir, kTargetBindingSuffix, kInvalidTargetBinding);
}

}  // namespace platform::transfer
