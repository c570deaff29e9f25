// The two checks that tie a machine transfer to its backup: on the source, that the live
// installation still equals the backup just taken; on the target, that the restored and still
// quarantined installation equals it, condensed into the restore digest that the READY proof
// signs. Both only read: files, the backup directory and one database snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"
#include "platform/backup/manifest.h"

namespace platform::backup {

inline const base::Error kTransferNeedsFingerprint =
    base::Sentinel("backup lacks business fingerprint required for transfer");
inline const base::Error kTargetNotQuarantined = base::Sentinel("target is not quarantined");
inline const base::Error kMigrationChangedDuringProof =
    base::Sentinel("restored migration changed during proof");

// Checks the restored B2B enrolment inside the check's snapshot (the gateway's own probe).
using RestoredKeyProbe = std::function<base::Error(const base::Context&, base::pg::Tx&,
                                                   std::string_view installation_id)>;

struct TargetOptions {
  std::string DatabaseURL;
  std::string AttachmentDir;
  std::string BackupDir;
  std::string HealthURL;
  RestoredKeyProbe ProbeRestoredKeys;
};

struct TargetResult {
  std::string BackupDigest;
  std::string ManifestDigest;  // the restore digest
  std::string InstallationID;
  std::int64_t MigrationVersion = 0;
  std::int64_t VerifiedFiles = 0;
  std::int64_t VerifiedTables = 0;
};

// The lower-case hex SHA-256 of the backup's manifest.json: the transfer's backup digest.
base::Result<std::string> DigestManifest(std::string_view backup_dir);

base::Error VerifySourceSnapshot(const base::Context& ctx, std::string_view database_url,
                                 const std::string& attachment_dir, const Manifest& manifest);

base::Result<TargetResult> VerifyTarget(const base::Context& ctx, const TargetOptions& options);

}  // namespace platform::backup
