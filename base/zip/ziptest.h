// Test support: edits of a written archive's headers in place, to make the packages a careful
// writer never produces (an entry that declares less than it holds, two entries of one name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::ziptest {

// Sets the declared uncompressed size of every entry named name, in its local header and its
// central-directory record. False when no entry has that name.
bool SetDeclaredSize(std::string& archive, std::string_view name, std::uint32_t size);

// Renames every entry named from to to, which must be of the same length. False when none is.
bool RenameEntry(std::string& archive, std::string_view from, std::string_view to);

}  // namespace base::ziptest
