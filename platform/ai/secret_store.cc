/*
 * Checks provider API keys and keeps them in the machine's secrets or in memory. Both stores apply
 * the same key rule before writing and again after reading, so a stored value that breaks it is
 * reported as unavailable and not handed out.
 */
#include "platform/ai/secret_store.h"

#include "base/unicode/unicode.h"
#include "platform/runtimeconfig/secrets.h"

namespace platform::ai {

base::Error ValidateProviderAPIKey(std::string_view key) {
  // Surrounding white space is refused, not removed: "sk\t" fails and is not stored as "sk". The
  // explicit length 3 keeps the NUL in the search set; without it the view would end before the
  // NUL, and a key containing one would pass.
  if (key.empty() || key.size() > 1024 || base::unicode::TrimSpace(key) != key ||
      key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return ErrProviderSecretUnavailable;
  }
  return {};
}

base::Result<std::string> MachineProviderSecretStore::Read(const base::Context& ctx) {
  auto key = install_dir_.empty()
                 ? runtimeconfig::ReadInstalledMachineSecret(ctx, runtimeconfig::kAIProviderSecret)
                 : runtimeconfig::ReadInstalledMachineSecretIn(ctx, install_dir_,
                                                               runtimeconfig::kAIProviderSecret);
  // The failed read is tested first because *key is valid only on success. A true result from the
  // validation means that the key was refused.
  if (!key || ValidateProviderAPIKey(*key)) return base::Fail(ErrProviderSecretUnavailable);
  return key;
}

base::Error MachineProviderSecretStore::Delete(const base::Context& ctx) {
  const base::Error err =
      install_dir_.empty()
          ? runtimeconfig::DeleteInstalledMachineSecret(ctx, runtimeconfig::kAIProviderSecret)
          : runtimeconfig::DeleteInstalledMachineSecretIn(ctx, install_dir_,
                                                          runtimeconfig::kAIProviderSecret);
  return err ? ErrProviderSecretUnavailable : base::Error();
}

base::Error MachineProviderSecretStore::Replace(const base::Context& ctx, std::string_view key) {
  // Refusing before the write leaves the previous key in place.
  if (ValidateProviderAPIKey(key)) return ErrProviderSecretUnavailable;
  const base::Error err =
      install_dir_.empty()
          ? runtimeconfig::ReplaceInstalledMachineSecret(ctx, runtimeconfig::kAIProviderSecret, key)
          : runtimeconfig::ReplaceInstalledMachineSecretIn(ctx, install_dir_,
                                                           runtimeconfig::kAIProviderSecret, key);
  return err ? ErrProviderSecretUnavailable : base::Error();
}

base::Result<std::string> MemoryProviderSecretStore::Read(const base::Context&) {
  std::lock_guard lock(mu_);
  // An empty value_ stands for "no key" and fails the rule, so no separate flag is needed.
  if (ValidateProviderAPIKey(value_)) return base::Fail(ErrProviderSecretUnavailable);
  return value_;
}

base::Error MemoryProviderSecretStore::Delete(const base::Context&) {
  std::lock_guard lock(mu_);
  value_.clear();
  return {};
}

base::Error MemoryProviderSecretStore::Replace(const base::Context&, std::string_view key) {
  // This looks only at the argument, so it can run before the lock is taken.
  if (ValidateProviderAPIKey(key)) return ErrProviderSecretUnavailable;
  std::lock_guard lock(mu_);
  value_ = std::string(key);
  return {};
}

}  // namespace platform::ai
