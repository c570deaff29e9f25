// The machine secret that seals the B2B gateway's keys and credential in the database. A dump
// alone holds those values sealed, so a backup carries the secret beside the device keys (same
// owner-only form) and a restore installs it on the new machine; without it the restored
// enrolment could never be opened again. A backup made without it restores as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/backup/manifest.h"

namespace platform::backup {

inline constexpr std::string_view kGatewaySecretPath = "machine-secrets/b2b-gateway";
inline constexpr std::size_t kMaxGatewaySecretBytes = 1024;

inline const base::Error kInvalidGatewaySecretRecord =
    base::Sentinel("invalid b2b gateway machine secret record");
inline const base::Error kGatewaySecretMismatch =
    base::Sentinel("b2b gateway machine secret does not match manifest");
inline const base::Error kGatewaySecretExists =
    base::Sentinel("b2b gateway machine secret already exists; refusing to replace it");
inline const base::Error kGatewaySecretNeedsStore = base::Sentinel(
    "backup holds the b2b gateway machine secret but no machine secret store is "
    "available to restore it");

// This machine's "b2b-gateway" secret. Implementations are safe for concurrent use.
class GatewaySecretStore {
 public:
  virtual ~GatewaySecretStore() = default;
  // The secret's bytes, or nullopt when the machine has none.
  virtual base::Result<std::optional<std::string>> Read(const base::Context& ctx) = 0;
  // Stores bytes as the machine's secret.
  virtual base::Error Install(const base::Context& ctx, std::string_view bytes) = 0;
};

// The record names kGatewaySecretPath with a size of 1 to 1024 and a hex digest; none is valid.
base::Error ValidateGatewaySecretRecord(const std::optional<FileRecord>& record);

// Writes the machine's secret into the backup being made at root; none when it has none.
base::Result<std::optional<FileRecord>> CopyGatewaySecret(const base::Context& ctx,
                                                          GatewaySecretStore* store,
                                                          const std::string& root);

// The secret's bytes from the backup at root after the owner-only and digest checks; the
// caller wipes them.
base::Result<std::string> ReadGatewaySecret(const std::string& root, const FileRecord& record);

// Installs bytes unless the machine already holds a different secret.
base::Error InstallGatewaySecret(const base::Context& ctx, GatewaySecretStore& store,
                                 std::string_view bytes);

}  // namespace platform::backup
