// Semantic versions (Semantic Versioning 2.0.0), read strictly: no leading "v", no leading zeros,
// no white space. Build metadata is checked and then dropped; it never takes part in an order.
// Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace platform::softwareupdate {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // its dot-separated identifiers, empty for a release
};

// The version of text; errors read "invalid semantic version", "invalid build metadata",
// "invalid prerelease", "version must have major, minor, and patch", "numeric version has a
// leading zero or is empty" or "numeric version is out of range".
base::Result<SemanticVersion> ParseSemanticVersion(std::string_view text);

// -1, 0 or 1 as a ranks below, equal to or above b by precedence.
int CompareSemanticVersions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace platform::softwareupdate
