// The adapter of OmniRoute, the routing gateway for language models on this PC: completions go
// through the chat-completions client with the gateway's cache, memory and compression switched
// off, streaming off, and every successful answer must carry evidence that exactly the
// configured model answered on a single route, without fallback and without cache. The model
// catalogue is read from the same gateway for the provider settings screen and its check of a
// configured model.
//
// The base address is fixed in production (kOmniRouteEndpoint); it is a parameter so that tests
// can run a fake gateway. Adapters are immutable and safe for concurrent use; LoadOmniRouteModels
// holds no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/http/client.h"
#include "platform/ai/model.h"
#include "platform/ai/openai_adapter.h"
#include "platform/ai/provider.h"

namespace platform::ai {

inline constexpr std::chrono::seconds kOmniRouteRequestTimeout{900};
inline constexpr std::chrono::seconds kOmniRouteDiscoveryTimeout{5};
inline constexpr size_t kOmniRouteMaxResponseBytes = 1 << 20;
inline constexpr size_t kOmniRouteMaxModels = 2048;
inline constexpr size_t kOmniRouteMaxModelFieldBytes = 512;

// The gateway's adapter is the OpenAI-compatible one, over a client with the gateway's policy:
// the same messages and default budgets, evidence checked on every answer.
using OmniRouteAdapter = OpenAICompatibleAdapter;

// An adapter for model at baseURL; transport's time-out becomes kOmniRouteRequestTimeout and
// redirects are never followed.
std::shared_ptr<OmniRouteAdapter> NewOmniRouteAdapter(
    std::string model, bool disableThinking, base::http::ClientOptions transport = {},
    std::string baseURL = std::string(kOmniRouteEndpoint));

// Nothing, or the bare ErrOmniRouteProtocol for a 200 answer without the routing evidence;
// other statuses pass to the client's status mapping.
base::Error ValidateOmniRouteEvidence(const base::http::ClientResponse& response,
                                      const std::string& configuredModel);

// The trimmed model's text after its last "/", or all of it.
std::string OmniRouteModelRoot(std::string_view model);
// True when a "/"-separated segment of the trimmed, lower-cased model is exactly "auto".
bool IsOmniRouteAutomaticModel(std::string_view model);

// One concrete model of the catalogue, as the settings screen sees it.
struct OmniRouteModel {
  std::string ID;
  std::string OwnedBy;
  std::string Root;
  friend bool operator==(const OmniRouteModel&, const OmniRouteModel&) = default;
};

// Why the catalogue could not be listed: the answer's status and code.
struct OmniRouteCatalogFailure {
  int status = 502;
  std::string code;
};

// The gateway's concrete models sorted by id. client: no redirects, the discovery time-out.
std::expected<std::vector<OmniRouteModel>, OmniRouteCatalogFailure> LoadOmniRouteModels(
    const base::Context& ctx, const base::http::Client& client,
    std::string_view baseURL = kOmniRouteEndpoint);

}  // namespace platform::ai
