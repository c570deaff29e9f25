// The named machine secrets of an installation: small protected files below
// <install>/config/secrets, one per consumer (company connector, member sign-in, LINE sync, AI
// provider, B2B gateway). Callers use the installed functions only in installed mode; in
// development mode they use a MemorySecretStore or an UnavailableSecretStore, so that no secret
// touches the disk.
//
// Every failure of the installed functions reads "installed machine secret is unavailable" and
// carries no cause, path or secret byte, so that nothing of a secret can reach a log.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::runtimeconfig {

inline constexpr std::string_view kConnectorSecret = "connector";
inline constexpr std::string_view kOAuthSessionSecret = "oauth-session";
inline constexpr std::string_view kLineSyncSecret = "line-sync";
inline constexpr std::string_view kAIProviderSecret = "ai-provider";
// The key that seals the B2B gateway's private keys and credential in the database.
inline constexpr std::string_view kB2BGatewaySecret = "b2b-gateway";

inline const base::Error kMachineSecretUnavailable =
    base::Sentinel("installed machine secret is unavailable");
// A MemorySecretStore that holds nothing yet.
inline const base::Error kSecretNotSet = base::Sentinel("secret is not set");
// Every call of an UnavailableSecretStore.
inline const base::Error kSecretStoreUnavailable = base::Sentinel("secret store is unavailable");

// Limits on the plain bytes of a secret (read and write) and on the protected file.
inline constexpr size_t kMaxSecretPlainBytes = 1024;
inline constexpr size_t kMaxSecretFileBytes = 4096;

// True for exactly the five names above (case-sensitive).
bool IsMachineSecretName(std::string_view name);

// The plain bytes of the named secret, read from <ProgramDataDir>/Velmaris/<install>.
base::Result<std::string> ReadInstalledMachineSecret(const base::Context& ctx,
                                                     std::string_view name);
// Protects plain (1..1024 bytes) and replaces the secret's file atomically (mode 0600). The
// secrets folder must already exist; it is never created here.
base::Error ReplaceInstalledMachineSecret(const base::Context& ctx, std::string_view name,
                                          std::string_view plain);
// Removes the secret's file; a missing file is success.
base::Error DeleteInstalledMachineSecret(const base::Context& ctx, std::string_view name);

// The same below an explicit install folder (the one InstallDir gives).
base::Result<std::string> ReadInstalledMachineSecretIn(const base::Context& ctx,
                                                       std::string_view install_dir,
                                                       std::string_view name);
base::Error ReplaceInstalledMachineSecretIn(const base::Context& ctx, std::string_view install_dir,
                                            std::string_view name, std::string_view plain);
base::Error DeleteInstalledMachineSecretIn(const base::Context& ctx, std::string_view install_dir,
                                           std::string_view name);
// True only when the named secret's file does not exist at all (not when it is unreadable), so
// that a first start may create it without ever replacing a value it could not read.
bool InstalledMachineSecretMissingIn(std::string_view install_dir, std::string_view name);

// One named secret as a consumer sees it. Implementations are safe for concurrent use.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  virtual base::Error Replace(const base::Context& ctx, std::string_view plain) = 0;
  virtual base::Error Delete(const base::Context& ctx) = 0;
};

// The installed file of one name; an empty install_dir means the one ProgramDataDir gives.
class InstalledSecretStore : public SecretStore {
 public:
  explicit InstalledSecretStore(std::string name, std::string install_dir = "")
      : name_(std::move(name)), install_dir_(std::move(install_dir)) {}
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view plain) override;
  base::Error Delete(const base::Context& ctx) override;

 private:
  std::string name_;
  std::string install_dir_;
};

// A secret held only in this process (development mode), with the installed limits on its size.
class MemorySecretStore : public SecretStore {
 public:
  MemorySecretStore() = default;
  ~MemorySecretStore() override;
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view plain) override;
  base::Error Delete(const base::Context& ctx) override;

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<std::string> value_;
};

// A store that has nothing and accepts nothing (development mode without a secret).
class UnavailableSecretStore : public SecretStore {
 public:
  base::Result<std::string> Read(const base::Context&) override {
    return base::Fail(kSecretStoreUnavailable);
  }
  base::Error Replace(const base::Context&, std::string_view) override {
    return kSecretStoreUnavailable;
  }
  base::Error Delete(const base::Context&) override { return kSecretStoreUnavailable; }
};

// What a development-mode consumer holds in place of the installed file.
enum class DevelopmentSecret { kInMemory, kUnavailable };

// The store of the named secret for this runtime mode (the raw VARNESTRA_RUNTIME_MODE): the
// installed file in installed mode, otherwise the consumer's development variant.
std::unique_ptr<SecretStore> NewSecretStore(std::string_view runtime_mode, std::string name,
                                            DevelopmentSecret development);

}  // namespace platform::runtimeconfig
