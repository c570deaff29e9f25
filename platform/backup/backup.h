// Complete backups of an installation: the whole database as a pg_dump custom-format dump, every
// attachment file, the product-exchange device keys when present, and the manifest that names
// them all. Create writes one of a stopped installation, Verify checks one, Restore rebuilds an
// installation from one into an empty database and a new attachment directory.
//
// One thread of execution per call; the server must be stopped for Create and Restore (each
// probes its health URL first), and nothing locks against it starting meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/timeutil/clock.h"
#include "platform/backup/gateway_secret.h"
#include "platform/backup/manifest.h"

namespace platform::backup {

inline const base::Error kServerRunning =
    base::Sentinel("varnestra API is still running; stop it before backup");

struct CreateOptions {
  std::string DatabaseURL;
  std::string AttachmentDir;
  std::string Destination;
  std::string HealthURL;
  std::string PGDumpPath;  // a path, or a name looked up on PATH
  base::Clock Now;         // the system clock when empty
  // This machine's B2B gateway secret, copied into the backup; none in development mode.
  GatewaySecretStore* GatewaySecret = nullptr;
};

struct RestoreOptions {
  std::string DatabaseURL;
  std::string AttachmentDir;  // must not exist yet
  std::string BackupDir;
  std::string HealthURL;
  std::string PGRestorePath;  // a path, or a name looked up on PATH
  // Receives the backup's B2B gateway secret; a backup holding one is refused without it.
  GatewaySecretStore* GatewaySecret = nullptr;
};

// The absolute path of the new backup directory and its manifest.
struct Created {
  std::string path;
  Manifest manifest;
};
base::Result<Created> Create(const base::Context& ctx, const CreateOptions& options);

// Reads only: the manifest, then every recorded file's size and digest, then the device keys.
base::Result<Manifest> Verify(std::string_view backup_dir);

// Leaves the quarantine marker beside the new attachment directory on every path past it.
base::Result<Manifest> Restore(const base::Context& ctx, const RestoreOptions& options);

// Fails with kServerRunning when anything answers url with any HTTP status within a second; a
// transport failure means stopped (unless ctx itself ended).
base::Error RequireOffline(const base::Context& ctx, std::string_view url);
inline base::Error CheckOffline(const base::Context& ctx, std::string_view url) {
  return RequireOffline(ctx, url);
}

// Both made absolute; the destination may not be the attachment root or lie inside it.
base::Result<std::pair<std::string, std::string>> ValidateDirectories(
    std::string_view attachment_dir, std::string_view destination);

// The URL without its password, and the password (for PGPASSWORD only).
base::Result<std::pair<std::string, std::string>> DatabaseToolURL(std::string_view url);
// environment without any PGPASSWORD= entry, then "PGPASSWORD=" + password.
std::vector<std::string> EnvironmentWithPassword(const std::vector<std::string>& environment,
                                                 std::string_view password);
// The process environment as "NAME=value" entries, in its order.
std::vector<std::string> ProcessEnvironment();

// One copy, hashed while written, created exclusively with mode 0600 and flushed.
base::Result<FileRecord> CopyAttachmentFile(const std::string& source, const std::string& target);
// Every file below source_root copied to target_root in walk order, as "attachments/…" records.
base::Result<std::vector<FileRecord>> CopyAttachments(const std::string& source_root,
                                                      const std::string& target_root);

struct DatabaseAttachment {
  std::string StorageKey;
  std::int64_t Size = 0;
  std::string SHA256;
};
// Exactly one copied file per snapshot row, with the row's size and digest.
base::Error ValidateAttachmentSnapshot(const std::vector<DatabaseAttachment>& rows,
                                       const std::vector<FileRecord>& records);

base::Error RequireEmptyDatabase(const base::Context& ctx, std::string_view url);
base::Error CopyManifestAttachments(const std::string& backup_root, const std::string& target_root,
                                    const std::vector<FileRecord>& records);
// The restored database against the manifest: migration version, attachment rows, and the
// files under attachment_root.
base::Error VerifyRestoredData(const base::Context& ctx, std::string_view url,
                               const std::string& attachment_root, const Manifest& manifest);

}  // namespace platform::backup
