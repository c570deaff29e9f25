#include "platform/ai/provider.h"

#include <mutex>
#include <utility>

#include "platform/standin/standin.h"

namespace platform::ai {

ProviderConfigurationStore::ProviderConfigurationStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

base::Result<ProviderConfiguration> ProviderConfigurationStore::Read(const base::Context&) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Result<std::string> MachineProviderSecretStore::ReadProviderSecret(const base::Context&) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Error MachineProviderSecretStore::WriteProviderSecret(const base::Context&, std::string) {
  return platform::standin::kNotImplemented;
}

struct MemoryProviderSecretStore::State {
  std::mutex mu;
  std::optional<std::string> value;
};

MemoryProviderSecretStore::MemoryProviderSecretStore() : state_(std::make_unique<State>()) {}
MemoryProviderSecretStore::~MemoryProviderSecretStore() = default;

base::Result<std::string> MemoryProviderSecretStore::ReadProviderSecret(const base::Context&) {
  std::lock_guard lock(state_->mu);
  if (!state_->value) return base::Fail(ErrProviderSecretUnavailable);
  return *state_->value;
}

base::Error MemoryProviderSecretStore::WriteProviderSecret(const base::Context&,
                                                           std::string value) {
  std::lock_guard lock(state_->mu);
  state_->value = std::move(value);
  return {};
}

base::Result<std::unique_ptr<ModelClient>> NewConfiguredModelClient(
    const base::Context&, base::pg::Pool, std::shared_ptr<ProviderConfigurationReader>, base::Clock,
    const TaskContractTable&, std::vector<std::shared_ptr<ProviderSecretReader>>,
    std::shared_ptr<AgentProcesses>) {
  return base::Fail(platform::standin::kNotImplemented);
}

}  // namespace platform::ai
