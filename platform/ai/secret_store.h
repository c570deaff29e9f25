// The provider API key never enters the database; it lives in a secret store: the machine secret
// "ai-provider" in installed mode, memory in development mode, or a store that refuses
// everything. Every failure of every store is ErrProviderSecretUnavailable, without a cause or
// the key's text.
// All stores are safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/ai/model.h"

namespace platform::ai {

class ProviderSecretReader {
 public:
  virtual ~ProviderSecretReader() = default;
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
};

class ProviderSecretStore : public ProviderSecretReader {
 public:
  virtual base::Error Delete(const base::Context& ctx) = 0;
  virtual base::Error Replace(const base::Context& ctx, std::string_view key) = 0;
};

// 1 to 1024 bytes, no white space at either end, no CR, LF or NUL anywhere; otherwise
// ErrProviderSecretUnavailable.
base::Error ValidateProviderAPIKey(std::string_view key);

class MachineProviderSecretStore : public ProviderSecretStore {
 public:
  // install_dir: the installation's folder for tests; empty means the installed one.
  explicit MachineProviderSecretStore(std::string install_dir = "")
      : install_dir_(std::move(install_dir)) {}
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view key) override;

 private:
  std::string install_dir_;
};

// Reads as unavailable until a key is stored.
class MemoryProviderSecretStore : public ProviderSecretStore {
 public:
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view key) override;

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::string value_;
};

class UnavailableProviderSecretStore : public ProviderSecretStore {
 public:
  base::Result<std::string> Read(const base::Context&) override {
    return base::Fail(ErrProviderSecretUnavailable);
  }
  base::Error Delete(const base::Context&) override { return ErrProviderSecretUnavailable; }
  base::Error Replace(const base::Context&, std::string_view) override {
    return ErrProviderSecretUnavailable;
  }
};

}  // namespace platform::ai
