// The provider adapter of AGY_CLI: every completion is answered by the local agent tool `agy`,
// run as a child process in a private request directory whose agent definition forbids all
// tools, and spoken to in the line-delimited JSON stream. A call without a conversation key runs
// a fresh process of its own (one-shot); a call with one goes to that conversation's session.
//
// The adapter holds no mutable state and is safe for concurrent use; calls meet only in the
// process and session managers of the AgentProcesses they were given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/ai/agent_processes.h"
#include "platform/ai/agent_sessions.h"
#include "platform/ai/model.h"

namespace platform::ai {

// Ten seconds more than the "--print-timeout" the tool is given.
inline constexpr std::chrono::seconds kAGYCallTimeout{120};

// (context, model, schema text, prompt) → the agent's raw result object.
using AGYRunner =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& model,
                                            const std::string& schema, const std::string& prompt)>;

class AGYAdapter : public ProviderAdapter {
 public:
  AGYAdapter(std::string model, AGYRunner run) : model_(std::move(model)), run_(std::move(run)) {}
  // Only the schema, the system prompt and the input are used. The metadata names the provider
  // and the model on failure too.
  std::pair<CompletionMetadata, base::Error> CompleteJSON(const base::Context& ctx,
                                                          const CompletionRequest& request,
                                                          const Target& target) override;
  // The agent takes no images: ErrProviderRejected.
  std::pair<CompletionMetadata, base::Error> CompleteJSONWithImage(const base::Context& ctx,
                                                                   const CompletionRequest& request,
                                                                   const ModelImage& image,
                                                                   const Target& target) override;

 private:
  std::string model_;
  AGYRunner run_;
};

// An adapter for model whose runner is RunAGY on agents (none: every call ErrModelUnavailable).
std::shared_ptr<AGYAdapter> NewAGYAdapter(std::string model,
                                          std::shared_ptr<AgentProcesses> agents);

// The runner: within kAGYCallTimeout, the conversation's session when ctx carries a key, else a
// one-shot process under an admission.
base::Result<std::string> RunAGY(const base::Context& ctx, AgentProcesses& agents,
                                 const std::string& model, const std::string& schema,
                                 const std::string& prompt);

// The request directory with its agent definition and the command that runs `agy` in it, not
// started; cleanup removes the directory. ErrModelUnavailable when `agy` is not found or the
// directory cannot be made.
base::Result<PreparedAGYCommand> PrepareAGYCommand(const AGYEnvironment& environment,
                                                   const std::string& model,
                                                   const std::string& schema);

}  // namespace platform::ai
