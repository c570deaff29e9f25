// The optional LINE answer retrieval: embeddings over published company knowledge. Preparing it
// never stops the server: every failure is logged with a line beginning "REVIEW_REQUIRED" and the
// server runs without embeddings. Also the check whether reviewed AI answers can be offered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/logger.h"
#include "platform/companions/locations.h"
#include "platform/embedding/embedding.h"

namespace platform::embedding {

// The fixed parameters of the retrieval built over the embedding client.
struct AnswerRetrievalOptions {
  std::string ModelID;
  std::string ModelRevision;
  int Dimension = 0;
  std::string JobID;
  int ChunkSize = 0;  // zero: the retrieval's default
};

inline const AnswerRetrievalOptions kLineAnswerRetrievalOptions = {
    .ModelID = "BAAI/bge-small-zh-v1.5",
    .ModelRevision = "7999e1d3359715c523056ef9478215996d62a620",
    .Dimension = 512,
    .JobID = "8f9a6b80-1648-4f67-9a16-2d28e69e1a21",
    .ChunkSize = 0,
};

// Builds the retrieval over the embedder (the wiring binds the pool and the clock, and keeps what
// it built); an error leaves the server without retrieval.
using RetrievalFactory = std::function<base::Error(std::shared_ptr<embedding::Client> embedder,
                                                   const AnswerRetrievalOptions& options)>;

struct LineAnswerRetrieval {
  std::shared_ptr<embedding::Client> client;  // to be closed at shutdown; null when off
  bool retrieval = false;                     // true when new_retrieval succeeded
  std::string helper_path;                    // the program the client starts; empty when off
};

// Prepares the embedding client and the retrieval; logs to log and never fails.
LineAnswerRetrieval NewRuntimeLineAnswerRetrieval(std::string_view runtime_mode,
                                                  const companions::EnvironmentReader& env,
                                                  const companions::ExecutableResolver& executable,
                                                  std::string_view os,
                                                  const embedding::ClientFactory& new_client,
                                                  const RetrievalFactory& new_retrieval,
                                                  base::log::Logger& log);

// The parts of the AI provider configuration that decide whether reviewed answers are possible.
struct ProviderConfiguration {
  bool Enabled = false;
  std::string Adapter;             // "OPENAI_COMPATIBLE", "OMNIROUTE", "AGY_CLI", …
  std::string AuthenticationMode;  // "NONE", "BEARER_API_KEY", …
  bool HasAPIKey = false;
  std::string Endpoint;
  std::string Model;
  std::optional<std::chrono::system_clock::time_point> StructuredTextVerifiedAt;
};

// True when the adapter and its authentication are usable, endpoint and model are set and the
// provider passed the structured-text test.
bool ReviewedAnswersUsable(const ProviderConfiguration& config);

using ProviderConfigurationReader =
    std::function<base::Result<ProviderConfiguration>(const base::Context&)>;
using Availability = std::function<base::Result<bool>(const base::Context&)>;

// The availability handed to the LINE auto-reply settings: reads the configuration (its error is
// returned), answers no without a prepared retrieval, else ReviewedAnswersUsable.
Availability ReviewRequiredAvailability(ProviderConfigurationReader read, bool retrieval_prepared);

}  // namespace platform::embedding
