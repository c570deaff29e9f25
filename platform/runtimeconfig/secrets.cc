#include "platform/runtimeconfig/secrets.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/crypto/aead.h"
#include "base/fsutil/atomic_replace.h"
#include "base/fsutil/files.h"
#include "platform/runtimeconfig/machine_protector.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace platform::runtimeconfig {
namespace {

constexpr std::string_view kNames[] = {kConnectorSecret, kOAuthSessionSecret, kLineSyncSecret,
                                       kAIProviderSecret, kB2BGatewaySecret};

// Relative to the install folder; also the logical name the blob is bound to, so a secret file
// copied over another name fails to open.
base::Result<std::string> SecretRelativePath(std::string_view name) {
  if (!IsMachineSecretName(name)) return base::Fail(kMachineSecretUnavailable);
  return "config/secrets/" + std::string(name) + ".dpapi";
}

base::Result<std::string> DefaultInstallDir() {
  auto root = ProgramDataDir();
  if (!root) return base::Fail(kMachineSecretUnavailable);
  return InstallDir(*root);
}

// Wipes a secret copy on every way out of a function.
struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() { base::crypto::Wipe(bytes); }
};

}  // namespace

bool IsMachineSecretName(std::string_view name) {
  // The list alone already refuses these; the checks stay so that widening the list can never
  // let a path element through.
  if (name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) return false;
  if (name.empty() || name == "." || name == "..") return false;
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

bool InstalledMachineSecretMissingIn(std::string_view install_dir, std::string_view name) {
  auto rel = SecretRelativePath(name);
  if (!rel) return false;
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(std::string(install_dir) + "/" + *rel, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

base::Result<std::string> ReadInstalledMachineSecretIn(const base::Context&,
                                                       std::string_view install_dir,
                                                       std::string_view name) {
  auto rel = SecretRelativePath(name);
  if (!rel) return base::Fail(rel.error());
  auto blob =
      base::fsutil::ReadFileCapped(std::string(install_dir) + "/" + *rel, kMaxSecretFileBytes);
  if (!blob || blob->empty()) return base::Fail(kMachineSecretUnavailable);
  auto protector = MachineProtector::Load(install_dir);
  if (!protector) return base::Fail(kMachineSecretUnavailable);
  auto plain = protector->Unprotect(*rel, *blob);
  if (!plain) return base::Fail(kMachineSecretUnavailable);
  if (plain->empty() || plain->size() > kMaxSecretPlainBytes) {
    base::crypto::Wipe(*plain);
    return base::Fail(kMachineSecretUnavailable);
  }
  return plain;
}

base::Error ReplaceInstalledMachineSecretIn(const base::Context&, std::string_view install_dir,
                                            std::string_view name, std::string_view plain) {
  auto rel = SecretRelativePath(name);
  if (!rel) return rel.error();
  if (plain.empty() || plain.size() > kMaxSecretPlainBytes) return kMachineSecretUnavailable;
  std::string copy(plain);
  WipeOnExit wipe_copy{copy};
  auto protector = MachineProtector::LoadOrCreate(install_dir);
  if (!protector) return kMachineSecretUnavailable;
  auto blob = protector->Protect(*rel, copy);
  if (!blob) return kMachineSecretUnavailable;
  WipeOnExit wipe_blob{*blob};
  if (blob->empty() || blob->size() > kMaxSecretFileBytes) return kMachineSecretUnavailable;
  // AtomicReplace syncs the file and the folder, so a power cut leaves the old secret or the new,
  // never an empty file; its temporary file lies in the secrets folder, which must exist.
  if (base::fsutil::AtomicReplace(std::string(install_dir) + "/" + *rel, *blob, 0600)) {
    return kMachineSecretUnavailable;
  }
  return {};
}

base::Error DeleteInstalledMachineSecretIn(const base::Context&, std::string_view install_dir,
                                           std::string_view name) {
  auto rel = SecretRelativePath(name);
  if (!rel) return rel.error();
  const std::string path = std::string(install_dir) + "/" + *rel;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kMachineSecretUnavailable;
  return {};
}

base::Result<std::string> ReadInstalledMachineSecret(const base::Context& ctx,
                                                     std::string_view name) {
  if (!IsMachineSecretName(name)) return base::Fail(kMachineSecretUnavailable);
  auto dir = DefaultInstallDir();
  if (!dir) return base::Fail(dir.error());
  return ReadInstalledMachineSecretIn(ctx, *dir, name);
}

base::Error ReplaceInstalledMachineSecret(const base::Context& ctx, std::string_view name,
                                          std::string_view plain) {
  if (!IsMachineSecretName(name)) return kMachineSecretUnavailable;
  auto dir = DefaultInstallDir();
  if (!dir) return dir.error();
  return ReplaceInstalledMachineSecretIn(ctx, *dir, name, plain);
}

base::Error DeleteInstalledMachineSecret(const base::Context& ctx, std::string_view name) {
  if (!IsMachineSecretName(name)) return kMachineSecretUnavailable;
  auto dir = DefaultInstallDir();
  if (!dir) return dir.error();
  return DeleteInstalledMachineSecretIn(ctx, *dir, name);
}

base::Result<std::string> InstalledSecretStore::Read(const base::Context& ctx) {
  if (install_dir_.empty()) return ReadInstalledMachineSecret(ctx, name_);
  return ReadInstalledMachineSecretIn(ctx, install_dir_, name_);
}

base::Error InstalledSecretStore::Replace(const base::Context& ctx, std::string_view plain) {
  if (install_dir_.empty()) return ReplaceInstalledMachineSecret(ctx, name_, plain);
  return ReplaceInstalledMachineSecretIn(ctx, install_dir_, name_, plain);
}

base::Error InstalledSecretStore::Delete(const base::Context& ctx) {
  if (install_dir_.empty()) return DeleteInstalledMachineSecret(ctx, name_);
  return DeleteInstalledMachineSecretIn(ctx, install_dir_, name_);
}

MemorySecretStore::~MemorySecretStore() {
  if (value_) base::crypto::Wipe(*value_);
}

base::Result<std::string> MemorySecretStore::Read(const base::Context&) {
  std::lock_guard lock(mu_);
  if (!value_) return base::Fail(kSecretNotSet);
  return *value_;
}

base::Error MemorySecretStore::Replace(const base::Context&, std::string_view plain) {
  if (plain.empty() || plain.size() > kMaxSecretPlainBytes) {
    return base::Error("secret must be 1 to 1024 bytes");
  }
  std::lock_guard lock(mu_);
  if (value_) base::crypto::Wipe(*value_);
  value_.emplace(plain);
  return {};
}

base::Error MemorySecretStore::Delete(const base::Context&) {
  std::lock_guard lock(mu_);
  if (value_) base::crypto::Wipe(*value_);
  value_.reset();
  return {};
}

std::unique_ptr<SecretStore> NewSecretStore(std::string_view runtime_mode, std::string name,
                                            DevelopmentSecret development) {
  if (IsInstalledMode(runtime_mode)) return std::make_unique<InstalledSecretStore>(std::move(name));
  if (development == DevelopmentSecret::kInMemory) return std::make_unique<MemorySecretStore>();
  return std::make_unique<UnavailableSecretStore>();
}

}  // namespace platform::runtimeconfig
