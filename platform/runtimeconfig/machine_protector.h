// MachineProtector seals secret files so that only the account that runs the product can read
// them: XChaCha20-Poly1305 under a 32-byte key kept in a 0600 key file of that account (or the
// systemd credential of the service). Each blob is bound to its logical name through the
// associated data, so two protected files cannot be swapped for each other.
//
// Blob: "VMP1" (magic and version), a 24-byte random nonce, then the sealed bytes.
//
// A MachineProtector is safe for concurrent use: its key never changes after it is made.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace platform::runtimeconfig {

class MachineProtector {
 public:
  // Loads the key: the systemd credential "<slug>-protection-key" from $CREDENTIALS_DIRECTORY
  // when that file exists, else <install_dir>/config/protection.key. The key file must be a
  // regular file of exactly 32 bytes, owned by this process's user, with no group or other
  // permission bits; otherwise loading fails.
  static base::Result<MachineProtector> Load(std::string_view install_dir);
  // As Load, but first creates the key file when it is missing (O_EXCL|O_NOFOLLOW, 0600), for
  // the paths that write secrets.
  static base::Result<MachineProtector> LoadOrCreate(std::string_view install_dir);

  base::Result<std::string> Protect(std::string_view name, std::string_view plain) const;
  base::Result<std::string> Unprotect(std::string_view name, std::string_view blob) const;

  MachineProtector(const MachineProtector&) = default;
  MachineProtector& operator=(const MachineProtector&) = default;
  ~MachineProtector();

 private:
  explicit MachineProtector(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace platform::runtimeconfig
