// The backup manifest: manifest.json at the root of every backup directory, naming each file
// with its size and SHA-256 together with the database's migration version and business
// fingerprint. Creation writes it, Verify and restore read it.
//
// Plain values; safe to share between threads once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "platform/schema/platformdb/fingerprint.h"

namespace platform::backup {

inline constexpr std::string_view kManifestVersion = "varnestra-backup/v1";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kDumpName = "database.dump";

// One file of the backup; Path is relative to the backup root with "/" separators.
struct FileRecord {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct Manifest {
  std::string Version;
  base::Time CreatedAt;
  base::Time DatabaseSnapshotAt;
  std::int64_t MigrationVersion = 0;
  FileRecord DatabaseDump;
  std::vector<FileRecord> Attachments;
  // Absent when the member is missing or null; an empty map only when written as {}.
  std::optional<schema::platformdb::Fingerprint> BusinessFingerprint;
  std::optional<FileRecord> ProductExchangeKey;
  // The machine secret that seals the B2B gateway's values in the dump; left out when absent.
  std::optional<FileRecord> B2BGatewaySecret;
};

// Two-space indented JSON in the declared member order, no trailing newline; an empty
// fingerprint is left out, an empty attachment list written as [].
std::string EncodeManifest(const Manifest& manifest);

// Lenient: unknown members are ignored and missing ones stay empty; a member of the wrong type
// is an error.
base::Result<Manifest> DecodeManifest(std::string_view text);

// True for exactly 64 characters of 0-9 and a-f.
bool IsLowerHexDigest(std::string_view text) noexcept;

}  // namespace platform::backup
