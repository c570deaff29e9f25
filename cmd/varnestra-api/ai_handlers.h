// The AI route handlers of both sides: the job handlers over the one inquiry service and the
// provider resource handlers. Building them first settles the AI work that an earlier process
// left open, before any new job can start.
// The handlers are safe for concurrent use.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/ai/agent_processes.h"
#include "platform/ai/handlers.h"
#include "platform/ai/provider.h"
#include "platform/ai/runtime.h"
#include "platform/ai/secret_store.h"

struct aiRouteDependencies {
  base::pg::Pool pool;
  // The pool's share for reads of the whole quote history (a job's start reads it).
  base::pg::Pool historyReads;
  // The reader of the acting user's settings rights (the members store).
  std::shared_ptr<platform::ai::ProviderSettingsUserReader> users;
  // The AI provider secret store of this runtime mode.
  std::shared_ptr<platform::ai::ProviderSecretStore> secrets;
  // The one provider configuration store of the run.
  std::shared_ptr<platform::ai::ProviderConfigurationStore> configuration;
  // Receives every agent process an AI call starts, so that shutdown can end it.
  std::shared_ptr<platform::ai::AgentProcesses> agents;
  base::Clock clock;  // absent: the system clock
  bool lineAnswerRetrievalAvailable = false;
};

struct aiRouteHandlers {
  base::http::Handler inquiry;
  base::http::Handler material;
  base::http::Handler discount;
  base::http::Handler itemNumbering;
  base::http::Handler providerConfiguration;
  base::http::Handler providerSchemas;
  base::http::Handler providerTests;  // the same handler as providerConfiguration
  base::http::Handler providerModels;
  base::http::Handler availability;
};

// Fails only when the recovery of interrupted AI jobs fails (the error unchanged); no handler is
// returned then.
base::Result<aiRouteHandlers> newAIRouteHandlers(const base::Context& ctx,
                                                 const aiRouteDependencies& deps);

// The five provider handlers of aiRouteHandlers.
aiRouteHandlers newAIProviderResourceHandlers(const aiRouteDependencies& deps);
