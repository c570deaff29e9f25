// The public test suites that tests run in place, from shared/testdata beside the checkout, where
// CI lays it. No package carries them as those tests read them, so a clone of the repository alone
// has none: a test of one then skips and names what is missing and where it goes. Test code only
// (VARNESTRA_SHARED_DIR is a definition of test targets).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vtest {

// relative (e.g. "json-test-suite") under shared/testdata.
inline std::filesystem::path SharedTestdata(std::string_view relative) {
  return (std::filesystem::path(VARNESTRA_SHARED_DIR) / "testdata" / relative).lexically_normal();
}

// Why a test of the suite what, at path, cannot run; nullopt unless path is surely absent, so a
// checkout that has the folder always runs it (and one it cannot read fails there).
inline std::optional<std::string> MissingSharedTestdata(const std::filesystem::path& path,
                                                        std::string_view what) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return std::nullopt;
  return std::string(what) + " not found at " + path.string() +
         ": it belongs in shared/testdata beside the checkout, whose README names its source";
}

}  // namespace vtest
