// The chat-completions client of OpenAI-compatible servers: one structured-output request becomes
// one HTTP POST, one JSON answer is read under a size cap, checked strictly, validated against
// the request's schema and decoded into the caller's target. OMLXClient is the engine;
// OpenAICompatibleAdapter serves any server an administrator configures and the local routing
// gateway alike, each from its own factory: the two differ only in their client's
// CompletionPolicy.
//
// Clients and adapters are immutable after construction and safe for concurrent use. The API key
// is never logged and never part of an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/client.h"
#include "platform/ai/model.h"

namespace platform::ai {

inline constexpr std::chrono::seconds kOmlxRequestTimeout{300};
inline constexpr size_t kOmlxMaxResponseBytes = 4 << 20;
inline constexpr std::int64_t kTextCompletionTokenLimit = 4000;
inline constexpr std::int64_t kImageCompletionTokenLimit = 12000;

struct CompletionPolicy {
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  bool forceNonStreaming = false;
  // Checks every response before its status is looked at; its error is returned as it is.
  std::function<base::Error(const base::http::ClientResponse& response,
                            const std::string& configuredModel)>
      validateResponse;
  std::string usageProvider;  // empty: "OPENAI_COMPATIBLE"
};

class OMLXClient {
 public:
  // transport: the HTTP client's options (time-out, trusted CAs); its size cap is always
  // kOmlxMaxResponseBytes, redirects are never followed and only a 200's body is read. The key
  // is dropped for mode NONE.
  OMLXClient(std::string baseURL, std::string model, std::string authMode, std::string apiKey,
             bool disableThinking, base::http::ClientOptions transport, CompletionPolicy policy);

  // A text (image: nullptr) or image completion with maxTokens as the output budget.
  std::pair<Completion, base::Error> Complete(const base::Context& ctx,
                                              const CompletionRequest& request,
                                              const ModelImage* image, std::int64_t maxTokens,
                                              const Target& target) const;

  const std::string& model() const { return model_; }

 private:
  std::string baseURL_;
  std::string model_;
  std::string authMode_;
  std::string apiKey_;
  bool disableThinking_;
  std::shared_ptr<const base::http::Client> httpClient_;
  CompletionPolicy policy_;
};

std::shared_ptr<const OMLXClient> NewOMLXClientWithPolicy(std::string baseURL, std::string model,
                                                          std::string authMode, std::string apiKey,
                                                          bool disableThinking,
                                                          base::http::ClientOptions transport,
                                                          CompletionPolicy policy);

// The model calls of one client: the request's token limit, or the default budget of a text or
// an image completion.
class OpenAICompatibleAdapter : public ProviderAdapter {
 public:
  explicit OpenAICompatibleAdapter(std::shared_ptr<const OMLXClient> client)
      : client_(std::move(client)) {}
  std::pair<CompletionMetadata, base::Error> CompleteJSON(const base::Context& ctx,
                                                          const CompletionRequest& request,
                                                          const Target& target) override;
  std::pair<CompletionMetadata, base::Error> CompleteJSONWithImage(const base::Context& ctx,
                                                                   const CompletionRequest& request,
                                                                   const ModelImage& image,
                                                                   const Target& target) override;

 private:
  std::shared_ptr<const OMLXClient> client_;
};

// The adapter of an administrator's server, with no policy. transport is for tests (trusted
// CAs); its time-out is replaced by kOmlxRequestTimeout. The gateway's factory is
// NewOmniRouteAdapter.
std::shared_ptr<OpenAICompatibleAdapter> NewOpenAICompatibleAdapter(
    std::string endpoint, std::string model, std::string authMode, std::string apiKey,
    bool disableThinking, base::http::ClientOptions transport = {});

// The endpoint's chat-completions URL, or the plain error "invalid provider endpoint" for an
// endpoint that is not an absolute http or https URL with a host and a canonically escaped path
// and without user information, query or fragment.
base::Result<std::string> ChatCompletionsURL(std::string_view endpoint);

}  // namespace platform::ai
