/*
 * Turns an attachment directory and a suffix into a marker path and judges what lies there by a
 * single lstat. The four public readers differ only in the suffix and the error they hand to
 * Present, and ExchangeBlocked combines three of them.
 */
#include "platform/machinetransfer/markers/transfer.h"

#include "base/fsutil/files.h"
#include "base/fsutil/path.h"

namespace platform::machinetransfer::markers {
namespace {

base::Result<bool> Present(std::string_view attachment_dir, std::string_view suffix,
                           const base::Error& invalid) {
  auto path = MarkerPath(attachment_dir, suffix);
  if (!path) return base::Fail(path.error());
  auto kind = base::fsutil::LstatKind(*path);
  if (!kind) {
    // Only a missing entry means absent; other look-up failures go back to the caller, who must
    // decide what an unknown state means.
    if (base::Is(kind.error(), base::fsutil::kNotExist)) return false;
    return base::Fail(kind.error());
  }
  if (*kind == base::fsutil::FileKind::kRegular) return true;
  return base::Fail(invalid);
}

}  // namespace

base::Result<std::string> MarkerPath(std::string_view attachment_dir, std::string_view suffix) {
  auto abs = base::fsutil::AbsolutePath(attachment_dir);
  if (!abs) return base::Fail(abs.error());
  size_t slash = abs->rfind('/');
  // For "/srv/files" the slash is at 4, giving "/srv" and "files", then "/srv/.files" plus the
  // suffix. For "/att" it is at 0, where substr would give an empty parent.
  std::string parent = slash == 0 ? "/" : abs->substr(0, slash);
  std::string base = abs->substr(slash + 1);
  // The root already ends in a slash and must not get a second one.
  if (parent.back() != '/') parent.push_back('/');
  return parent + "." + base + std::string(suffix);
}

std::string QuarantineNotice(std::string_view marker_path) {
  return "the transfer quarantine marker " + std::string(marker_path) +
         " keeps execution billing, the company connection and the LINE and B2B work offline: "
         "remove that file once the restored data has been checked, then restart the server";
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

bool ExchangeBlocked(const base::Context& ctx, std::string_view attachment_dir) {
  // One present or unreadable marker is enough, so the loop stops at the first. The target binding
  // does not block exchanges.
  for (auto* marker : {&SourceFrozen, &SourceRetired, &Active}) {
    base::Result<bool> present = (*marker)(ctx, attachment_dir);
    if (!present || *present) return true;
  }
  return false;
}

}  // namespace platform::machinetransfer::markers
