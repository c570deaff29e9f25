// The single AI provider configuration, the provider secret stores, the task contracts and
// output schemas that model calls are checked against, and the model client factory. Only the
// shapes the server's wiring needs exist so far; reads and calls answer
// platform::standin::kNotImplemented.
// The stores and every implementation of the reader interfaces are safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/ai/agent_processes.h"
#include "platform/ai/model.h"

namespace platform::ai {

struct ProviderConfiguration {
  bool enabled = false;
  std::string adapter;
  std::string endpoint;
  std::string model;
  std::string authentication_mode;
  bool has_api_key = false;
  // Absent while the structured-text test has not passed.
  std::optional<base::Time> structured_text_verified_at;
};

class ProviderConfigurationReader {
 public:
  virtual ~ProviderConfigurationReader() = default;
  virtual base::Result<ProviderConfiguration> Read(const base::Context& ctx) = 0;
};

// Reader and repository of the one provider configuration row.
class ProviderConfigurationStore : public ProviderConfigurationReader {
 public:
  // An empty clock means the system clock.
  ProviderConfigurationStore(base::pg::Pool pool, base::Clock clock = {});
  base::Result<ProviderConfiguration> Read(const base::Context& ctx) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

class ProviderSecretReader {
 public:
  virtual ~ProviderSecretReader() = default;
  virtual base::Result<std::string> ReadProviderSecret(const base::Context& ctx) = 0;
};

class ProviderSecretStore : public ProviderSecretReader {
 public:
  virtual base::Error WriteProviderSecret(const base::Context& ctx, std::string value) = 0;
};

// The machine secret "ai-provider" (installed mode).
class MachineProviderSecretStore : public ProviderSecretStore {
 public:
  base::Result<std::string> ReadProviderSecret(const base::Context& ctx) override;
  base::Error WriteProviderSecret(const base::Context& ctx, std::string value) override;
};

// A value held in memory for the life of the process (development mode); unavailable until set.
class MemoryProviderSecretStore : public ProviderSecretStore {
 public:
  MemoryProviderSecretStore();
  ~MemoryProviderSecretStore() override;
  base::Result<std::string> ReadProviderSecret(const base::Context& ctx) override;
  base::Error WriteProviderSecret(const base::Context& ctx, std::string value) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a task's model call must satisfy: its contract version and JSON Schema of the output.
struct TaskContract {
  std::string contract_version;
  std::string output_schema;
};
using TaskContractTable = std::map<std::string, TaskContract>;  // by task type

struct OutputSchema {
  std::string task_type;
  std::string schema;
};
using SchemaCatalog = std::vector<OutputSchema>;

// agents receives every agent process the client starts, so that shutdown can end it.
base::Result<std::unique_ptr<ModelClient>> NewConfiguredModelClient(
    const base::Context& ctx, base::pg::Pool pool,
    std::shared_ptr<ProviderConfigurationReader> configuration, base::Clock clock,
    const TaskContractTable& contracts, std::vector<std::shared_ptr<ProviderSecretReader>> secrets,
    std::shared_ptr<AgentProcesses> agents);

}  // namespace platform::ai
