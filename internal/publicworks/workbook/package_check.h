// The safety check of an uploaded XLSX package, run before any workbook reader touches its
// bytes: the file name, the size, a legacy or encrypted Office compound file, the ZIP archive and
// its entries (unsafe or duplicate names, encryption, macros, external links and data
// connections, embedded objects and controls, declared sizes), then the package structure
// (content types, package relationships, the workbook part, external relationships, negative
// shared-string indexes). It only reads: nothing is extracted, written or cached, and no part
// name is ever used as a path.
//
// A pure function of its arguments: safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace publicworks::workbook {

using PackageErrorCode = std::string;

// The typed detail of a refused package; find it with base::As<PackageError>(err). The error
// reads as the code alone, or "code: cause" and unwraps to its cause.
struct PackageError {
  PackageErrorCode code;
};

inline constexpr std::uint64_t kMaxPackageFileBytes = 20971520;
inline constexpr std::size_t kMaxPackageEntries = 2000;
inline constexpr std::uint64_t kMaxPackageEntryBytes = 67108864;
inline constexpr std::uint64_t kMaxPackageExpandedBytes = 209715200;
inline constexpr std::size_t kMaxPackageMetadataBytes = 1048576;

// Nothing when the package passes, else an error carrying a PackageError.
base::Error ValidatePackage(std::string_view filename, std::string_view content);

// The code of a PackageError in err's chain; "" when there is none.
std::string_view PackageErrorCodeOf(const base::Error& err);

}  // namespace publicworks::workbook
