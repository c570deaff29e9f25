// Transfer markers: small files that the backup and machine-transfer tool leaves beside the
// attachment directory while an installation is moved or restored. Only a marker's existence and
// kind matter; the server reads them (offline decision at start, write freeze, source gates) and
// never creates, repairs or removes one.
//
// For the attachment directory ".../data/attachments" the markers are
// ".../data/.attachments<suffix>". Each reader is one lstat, safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::machinetransfer::markers {

inline constexpr std::string_view kQuarantineSuffix = ".varnestra-transfer-quarantine";
inline constexpr std::string_view kSourceFreezeSuffix = ".varnestra-transfer-source-freeze";
inline constexpr std::string_view kSourceRetiredSuffix = ".varnestra-transfer-source-retired";
inline constexpr std::string_view kTargetBindingSuffix = ".varnestra-transfer-target-binding";

// Something other than a regular file (a folder, a symlink, a device…) under a marker's name.
inline const base::Error kInvalidQuarantineMarker =
    base::Sentinel("invalid transfer quarantine marker");
inline const base::Error kInvalidSourceFreezeMarker =
    base::Sentinel("invalid source freeze marker");
inline const base::Error kInvalidSourceRetiredMarker =
    base::Sentinel("invalid source retired marker");
inline const base::Error kInvalidTargetBinding = base::Sentinel("invalid target transfer binding");

// The marker's full path: attachment_dir made absolute against the working directory and
// cleaned lexically, then "." + its last element + suffix in its parent folder. Fails only when
// the working directory cannot be read.
base::Result<std::string> MarkerPath(std::string_view attachment_dir, std::string_view suffix);

// What keeps a restored installation offline and how that ends, in one line naming the marker
// at marker_path: no command removes it, the operator does once the restored data has been
// checked, and then restarts the server. The restore prints it after its success line; the
// server logs it at every start while the marker is there.
std::string QuarantineNotice(std::string_view marker_path);

// Whether each marker is present: true for a regular file of any size, false when nothing is
// there (also when the parent folder is missing), the marker's error for anything else, and the
// lstat error unchanged when the look-up itself fails.
base::Result<bool> Active(const base::Context& ctx, std::string_view attachment_dir);
base::Result<bool> SourceFrozen(const base::Context& ctx, std::string_view attachment_dir);
base::Result<bool> SourceRetired(const base::Context& ctx, std::string_view attachment_dir);
base::Result<bool> TargetBound(const base::Context& ctx, std::string_view attachment_dir);

// Whether exchanges with other installations must wait: the folder's source is frozen or
// retired, or a transfer is under way. A marker that cannot be read counts as present, so a
// damaged folder never lets an exchange through.
bool ExchangeBlocked(const base::Context& ctx, std::string_view attachment_dir);

}  // namespace platform::machinetransfer::markers
