// The one contract every use of a language model goes through: complete this request as one JSON
// value that satisfies this JSON Schema and decode it into the caller's target. It holds the four
// model interfaces, the request and usage records that pass through them, the sentinels by which
// every caller classifies a failure, and the validation of the model's text against the schema.
//
// Records are plain values owned by the caller for one call. Every implementation of the four
// interfaces is safe for concurrent use; ValidateStructuredOutput holds no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"

namespace platform::ai {

// ProviderAdapterName values.
inline constexpr std::string_view kAdapterOpenAICompatible = "OPENAI_COMPATIBLE";
inline constexpr std::string_view kAdapterOmniRoute = "OMNIROUTE";
inline constexpr std::string_view kAdapterAGYCLI = "AGY_CLI";
// AuthenticationMode values.
inline constexpr std::string_view kAuthNone = "NONE";
inline constexpr std::string_view kAuthBearerAPIKey = "BEARER_API_KEY";
// UsageMetadata values; the empty text means nothing is known.
inline constexpr std::string_view kUsageReported = "REPORTED";
inline constexpr std::string_view kUsageUnavailable = "UNAVAILABLE";

// The texts are what callers and logs see; callers test identity with base::Is.
inline const base::Error ErrModelUnavailable = base::Sentinel("local AI model is unavailable");
inline const base::Error ErrModelOutput = base::Sentinel("local AI model returned invalid output");
inline const base::Error ErrProviderTimeout = base::Sentinel("AI provider request timed out");
inline const base::Error ErrProviderAuthentication =
    base::Sentinel("AI provider authentication failed");
inline const base::Error ErrProviderRejected = base::Sentinel("AI provider rejected the request");
inline const base::Error ErrProviderQuota = base::Sentinel("AI provider quota exceeded");
inline const base::Error ErrOmniRouteProtocol =
    base::Sentinel("OmniRoute protocol evidence is invalid");
inline const base::Error ErrAINotConfigured = base::Sentinel("AI provider is not configured");
inline const base::Error ErrProviderSecretUnavailable =
    base::Sentinel("AI provider secret unavailable");
inline const base::Error ErrUsageAttribution = base::Sentinel("AI usage attribution is required");
inline const base::Error ErrAGYToolsUnrestricted =
    base::Sentinel("AGY response agent exposes unrestricted tools");
inline const base::Error ErrUnsupportedProviderAdapter =
    base::Sentinel("unsupported provider adapter");
inline const base::Error ErrUnsupportedAuthenticationMode =
    base::Sentinel("unsupported authentication mode");
inline const base::Error ErrProviderConfigurationChanged =
    base::Sentinel("provider configuration changed");

// "<sentinel>: <detail>", still the sentinel.
base::Error Detailed(const base::Error& sentinel, std::string_view detail);
// "<umbrella>: <second>", recognised as both.
base::Error JoinSentinels(const base::Error& umbrella, const base::Error& second);

// Where the model's decoded output goes: called with the validated JSON value, it fills the
// caller's record and refuses members the record does not define.
using Target = std::function<base::Error(const base::json::Value& output)>;

struct CompletionRequest {
  std::string SchemaName;
  std::string SchemaVersion;  // empty when the task contracts do not know the schema
  base::json::Value Schema;   // an object
  std::string SystemPrompt;
  base::json::Value Input;
  std::int64_t MaxTokens = 0;  // 0 or less: the adapter's default
};

struct ModelImage {
  std::string MIMEType;
  std::string Data;
};

// What is known of one call. An absent count is not zero: it is stored as null.
struct Usage {
  std::string Provider = {};
  std::string ConfiguredModel = {};
  std::string ResolvedModel = {};
  std::string ProviderRequestID = {};
  std::string Metadata = {};  // kUsageReported, kUsageUnavailable or empty
  std::optional<std::int64_t> InputTokens = {};
  std::optional<std::int64_t> OutputTokens = {};
  std::optional<std::int64_t> CachedInputTokens = {};
  std::optional<std::int64_t> CacheCreationTokens = {};
  std::optional<std::int64_t> ReasoningTokens = {};
  std::optional<std::int64_t> TotalTokens = {};
};

struct CompletionMetadata {
  Usage usage;
};
struct Completion {
  Usage usage;
};

// The provider and model a ledger client attributes its calls to.
struct ProviderConfig {
  std::string Provider;
  std::string ConfiguredModel;
};

// Schema name to contract version and to output token limit.
struct TaskContracts {
  std::map<std::string, std::string> Versions;
  std::map<std::string, std::int64_t> TokenLimits;
};

// Related calls (the attempts of one job, the answers of one inquiry) share a conversation; the
// local agent adapter serves them from one agent session, every other adapter ignores it.
base::Context WithAGYConversation(const base::Context& ctx, std::string conversation);
// The conversation, or "" when the context carries none.
std::string AGYConversationFromContext(const base::Context& ctx);

class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual base::Error CompleteJSON(const base::Context& ctx, const std::string& schemaName,
                                   const base::json::Value& schema, const std::string& systemPrompt,
                                   const base::json::Value& input, const Target& target) = 0;
};

// A ModelClient that also takes one image; the ledger's image client.
class ImageModelClient : public ModelClient {
 public:
  virtual base::Error CompleteJSONWithImage(const base::Context& ctx, const std::string& schemaName,
                                            const base::json::Value& schema,
                                            const std::string& systemPrompt,
                                            const base::json::Value& input, const ModelImage& image,
                                            const Target& target) = 0;
};

class CompletionModel {
 public:
  virtual ~CompletionModel() = default;
  // The Completion is returned even with an error, so that the ledger records what was known.
  virtual std::pair<Completion, base::Error> CompleteJSON(
      const base::Context& ctx, const std::string& schemaName, const base::json::Value& schema,
      const std::string& systemPrompt, const base::json::Value& input, const Target& target) = 0;
};

class ImageCompletionModel : public CompletionModel {
 public:
  virtual std::pair<Completion, base::Error> CompleteJSONWithImage(
      const base::Context& ctx, const std::string& schemaName, const base::json::Value& schema,
      const std::string& systemPrompt, const base::json::Value& input, const ModelImage& image,
      const Target& target) = 0;
};

class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;
  virtual std::pair<CompletionMetadata, base::Error> CompleteJSON(const base::Context& ctx,
                                                                  const CompletionRequest& request,
                                                                  const Target& target) = 0;
  virtual std::pair<CompletionMetadata, base::Error> CompleteJSONWithImage(
      const base::Context& ctx, const CompletionRequest& request, const ModelImage& image,
      const Target& target) = 0;
};

// "urn:velmaris:" + the product slug + ":ai-output".
std::string StructuredOutputResourceID();

// Checks content against schema, compiled afresh on every call (draft 2020-12 by default, formats
// as annotations): ErrModelOutput with "structured output schema invalid" when the schema does
// not compile, "structured output does not match schema" when content is not exactly one JSON
// document that satisfies it.
base::Error ValidateStructuredOutput(const base::json::Value& schema, std::string_view content);

}  // namespace platform::ai
