// The product-exchange device keys in a backup: the server's device-keys.json is copied into the
// backup beside the database, checked by Verify, and put back beside a restored attachment
// directory. Every folder and file on the way is owner-only (private_files.h); the key bytes are
// wiped once used, and a restore never replaces an identity that already exists.
//
// Functions only; one transaction per call, used by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"
#include "platform/backup/manifest.h"

namespace platform::backup {

inline constexpr std::string_view kDeviceKeysFormat = "tarnvik-product-device-keys/v1";
inline constexpr std::size_t kMaxDeviceKeysBytes = 2048;

inline const base::Error kInvalidDeviceKeys =
    base::Sentinel("invalid product exchange device keys");
inline const base::Error kInvalidKeyRecord = base::Sentinel("invalid product exchange key record");

// Who the database says this installation is in the product exchange.
struct ExchangeIdentity {
  std::string installation;  // company_binding.installation_id as text; empty when unbound
  bool paired = false;       // any row in execution_exchange_device_pairings
  // "product-exchange/<sha256 hex of installation>/device-keys.json", empty when unbound.
  std::string KeyPath() const;
};

base::Result<ExchangeIdentity> ReadExchangeIdentity(const base::Context& ctx, base::pg::Tx& tx);

// Strict check of device-keys.json: at most 2048 bytes, exactly the three members once each,
// the format name, and 32-byte base64 seed and Noise key (the latter not all zero).
base::Error ValidateExchangeKey(std::string_view bytes);

// The record names product-exchange/<64 hex>/device-keys.json with a size of 1 to 2048 and a hex
// digest; no record is valid too.
base::Error ValidateExchangeRecord(const std::optional<FileRecord>& record);

struct ExchangeKeyFile {
  std::string bytes;  // the caller wipes them
  FileRecord record;
};
// Reads root/relative after checking the folders and the file are owner-only and free of links;
// the open itself cannot leave root/product-exchange.
base::Result<ExchangeKeyFile> ReadExchangeKey(const std::string& root, std::string_view relative);

// Copies the live device keys (source root = parent of the attachment directory) into the backup
// being made; none when the installation is unbound or never made keys and is not paired.
base::Result<std::optional<FileRecord>> CopyExchangeKey(const std::string& source_root,
                                                        const std::string& target_root,
                                                        const ExchangeIdentity& identity);

// The key file under root matches the record; success without a record.
base::Error VerifyExchangeKey(const std::string& root, const std::optional<FileRecord>& record);

// The database's identity agrees with the record (or, without one, holds no pairing).
base::Error VerifyExchangeIdentity(const base::Context& ctx, base::pg::Tx& tx,
                                   const std::optional<FileRecord>& record);

// For a restore beside parent: an owner-only staging folder holding the key's folders, or ""
// without a record. Refuses when the identity already exists beside parent.
base::Result<std::string> PrepareExchangeRestore(const std::string& parent,
                                                 const std::optional<FileRecord>& record);
base::Error RequireAbsentIdentity(const std::string& path);
// Hard-links the staged key file into parent's product-exchange folder, never over an identity.
base::Error PublishExchangeKey(const std::string& staging, const std::string& parent,
                               const FileRecord& record);

}  // namespace platform::backup
