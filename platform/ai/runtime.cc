/*
 * Turns the stored provider configuration into a model client and reports over HTTP which model
 * features it offers. A snapshot reads the configuration, checks that it is usable, reads the API
 * key if bearer authentication needs one, lets the factory build the adapter, and wraps that first
 * with the task contracts and then with the usage ledger. A call on the client passes through
 * these layers from the outside in. The availability handler applies the same text check to its
 * own read of the configuration but does not try the key, so it can report text as available while
 * a snapshot still fails on the secret.
 */
#include "platform/ai/runtime.h"

#include <utility>

#include "base/http/route_table.h"
#include "platform/ai/agent_adapter.h"
#include "platform/ai/omniroute_adapter.h"
#include "platform/ai/openai_adapter.h"
#include "platform/ai/settings_access.h"
#include "platform/auth/acting_user.h"

namespace platform::ai {

bool StructuredTextAvailable(const ProviderConfiguration& c) {
  if (!c.Enabled) return false;
  // Names outside these three must stop here: the standard factory treats every name it does not
  // test for as OpenAI-compatible.
  if (c.Adapter != kAdapterOpenAICompatible && c.Adapter != kAdapterOmniRoute &&
      c.Adapter != kAdapterAGYCLI) {
    return false;
  }
  // Bearer authentication counts only for the OpenAI-compatible adapter, so OMNIROUTE with
  // BEARER_API_KEY is unavailable even when HasAPIKey is true. HasAPIKey is a flag of the
  // configuration; the key itself is read later, in Snapshot.
  const bool authenticated =
      c.AuthenticationMode == kAuthNone || (c.AuthenticationMode == kAuthBearerAPIKey &&
                                            c.Adapter == kAdapterOpenAICompatible && c.HasAPIKey);
  // The endpoint must be set even for the two adapters whose factory branches do not pass it on.
  return authenticated && !c.Endpoint.empty() && !c.Model.empty() &&
         c.StructuredTextVerifiedAt.has_value();
}

bool StructuredImageAvailable(const ProviderConfiguration& c) {
  // An image timestamp alone is not enough: a disabled configuration with both timestamps offers
  // neither text nor images.
  return StructuredTextAvailable(c) && c.StructuredImageVerifiedAt.has_value();
}

ProviderAdapterFactory StandardProviderAdapterFactory(std::shared_ptr<AgentProcesses> agents,
                                                      base::http::ClientOptions transport) {
  // The lambda holds its own copies of agents and transport, so the factory can be called long
  // after this function returns, and every agent adapter it builds shares the same AgentProcesses.
  return [agents, transport](
             const ProviderConfiguration& c,
             const std::string& apiKey) -> base::Result<std::shared_ptr<ProviderAdapter>> {
    if (c.Adapter == kAdapterAGYCLI) {
      return std::shared_ptr<ProviderAdapter>(NewAGYAdapter(c.Model, agents));
    }
    // Neither c.Endpoint nor apiKey is passed on here, so changing the stored endpoint does not
    // redirect this adapter's traffic.
    if (c.Adapter == kAdapterOmniRoute) {
      return std::shared_ptr<ProviderAdapter>(
          NewOmniRouteAdapter(c.Model, c.DisableThinking, transport));
    }
    return std::shared_ptr<ProviderAdapter>(NewOpenAICompatibleAdapter(
        c.Endpoint, c.Model, c.AuthenticationMode, apiKey, c.DisableThinking, transport));
  };
}

std::pair<Completion, base::Error> ConfiguredCompletionModel::CompleteJSON(
    const base::Context& ctx, const std::string& schemaName, const base::json::Value& schema,
    const std::string& systemPrompt, const base::json::Value& input, const Target& target) {
  // An empty version and a limit of 0 mean that no contract was found for the schema. In the tests
  // a limit of 8000 is sent as max_tokens 8000, while a schema without one goes out with the
  // adapter's 4000.
  CompletionRequest request{.SchemaName = schemaName,
                            .SchemaVersion = {},
                            .Schema = schema,
                            .SystemPrompt = systemPrompt,
                            .Input = input,
                            .MaxTokens = 0};
  // Versions and limits are looked up separately, so a schema may have one without the other.
  // Using find keeps a missing name from being inserted into contracts_, which concurrent calls
  // share.
  if (auto v = contracts_.Versions.find(schemaName); v != contracts_.Versions.end()) {
    request.SchemaVersion = v->second;
  }
  if (auto l = contracts_.TokenLimits.find(schemaName); l != contracts_.TokenLimits.end()) {
    request.MaxTokens = l->second;
  }
  auto [meta, err] = adapter_->CompleteJSON(ctx, request, target);
  // Usage is returned beside the error rather than dropped on failure, so the caller gets whatever
  // usage the adapter reported in either case.
  return {Completion{std::move(meta.usage)}, std::move(err)};
}

std::pair<Completion, base::Error> ConfiguredCompletionModel::CompleteJSONWithImage(
    const base::Context& ctx, const std::string& schemaName, const base::json::Value& schema,
    const std::string& systemPrompt, const base::json::Value& input, const ModelImage& image,
    const Target& target) {
  CompletionRequest request{.SchemaName = schemaName,
                            .SchemaVersion = {},
                            .Schema = schema,
                            .SystemPrompt = systemPrompt,
                            .Input = input,
                            .MaxTokens = 0};
  // Only the version is looked up: a limit of 8000 for this schema name applies to its text calls
  // and leaves MaxTokens at 0 here.
  if (auto v = contracts_.Versions.find(schemaName); v != contracts_.Versions.end()) {
    request.SchemaVersion = v->second;
  }
  auto [meta, err] = adapter_->CompleteJSONWithImage(ctx, request, image, target);
  return {Completion{std::move(meta.usage)}, std::move(err)};
}

// A null secrets reader and an empty clock get working defaults, so the methods use both without a
// check. The reader and the factory have no default and are called directly by Snapshot, so they
// must be set.
ConfiguredModelRuntime::ConfiguredModelRuntime(std::shared_ptr<ProviderConfigurationReader> reader,
                                               std::shared_ptr<ProviderSecretReader> secrets,
                                               std::shared_ptr<UsageLedger> ledger,
                                               base::Clock clock, TaskContracts contracts,
                                               ProviderAdapterFactory factory)
    : reader_(std::move(reader)),
      secrets_(secrets ? std::move(secrets) : std::make_shared<UnavailableProviderSecretStore>()),
      ledger_(std::move(ledger)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()),
      contracts_(std::move(contracts)),
      factory_(std::move(factory)) {}

// Nothing is cached between calls: each one reads the configuration again and builds a new
// adapter, and the resulting client keeps that adapter and its own copy of the contracts.
base::Result<std::shared_ptr<ModelClient>> ConfiguredModelRuntime::Snapshot(
    const base::Context& ctx) const {
  auto c = reader_->Read(ctx);
  if (!c) return base::Fail(c.error());
  // This comes before the secret is read, so a disabled configuration gives ErrAINotConfigured
  // even when the key could not be read either.
  if (!StructuredTextAvailable(*c)) return base::Fail(ErrAINotConfigured);
  std::string key;
  // With kAuthNone the secret store is not touched and the key stays empty, so an unavailable
  // store does not stop such a configuration.
  if (c->AuthenticationMode == kAuthBearerAPIKey) {
    auto read = secrets_->Read(ctx);
    if (!read) return base::Fail(ErrProviderSecretUnavailable);
    key = *std::move(read);
  }
  auto adapter = factory_(*c, key);
  if (!adapter) return base::Fail(adapter.error());
  auto model = std::make_shared<ConfiguredCompletionModel>(*std::move(adapter), contracts_);
  const ProviderConfig attribution{c->Adapter, c->Model};
  // The text conditions already hold at this point, so the timestamp alone decides the same as
  // StructuredImageAvailable would. Callers can tell the two kinds of client apart with a dynamic
  // cast.
  if (c->StructuredImageVerifiedAt) {
    return std::shared_ptr<ModelClient>(
        NewUsageLedgerImageClient(attribution, std::move(model), ledger_, clock_));
  }
  return std::shared_ptr<ModelClient>(
      NewUsageLedgerClient(attribution, std::move(model), ledger_, clock_));
}

std::shared_ptr<ConfiguredModelRuntime> NewConfiguredRuntime(
    base::pg::Pool pool, std::shared_ptr<ProviderConfigurationReader> reader, base::Clock clock,
    TaskContracts contracts, std::vector<std::shared_ptr<ProviderSecretReader>> secrets,
    std::shared_ptr<AgentProcesses> agents) {
  // The check for an empty vector is needed because front() on one is undefined behaviour.
  std::shared_ptr<ProviderSecretReader> first = secrets.empty() ? nullptr : secrets.front();
  return std::make_shared<ConfiguredModelRuntime>(
      std::move(reader), std::move(first), NewPostgresUsageLedger(std::move(pool)),
      std::move(clock), std::move(contracts), StandardProviderAdapterFactory(std::move(agents)));
}

base::Result<std::shared_ptr<ModelClient>> NewConfiguredModelClient(
    const base::Context& ctx, base::pg::Pool pool,
    std::shared_ptr<ProviderConfigurationReader> reader, base::Clock clock, TaskContracts contracts,
    std::vector<std::shared_ptr<ProviderSecretReader>> secrets,
    std::shared_ptr<AgentProcesses> agents) {
  // The runtime lives only for this expression, so each call creates another ledger and factory;
  // for repeated snapshots, keep the result of NewConfiguredRuntime instead.
  return NewConfiguredRuntime(std::move(pool), std::move(reader), std::move(clock),
                              std::move(contracts), std::move(secrets), std::move(agents))
      ->Snapshot(ctx);
}

namespace {

// The configuration and the fixed flags, as NewAvailabilityHandler received them.
struct AvailabilityRoute {
  std::shared_ptr<ProviderConfigurationReader> reader;
  std::map<std::string, bool> flags;
};

void ServeAvailability(const AvailabilityRoute& route, base::http::ResponseWriter& w,
                       base::http::Request& req) {
  // Checked before the read, so a request without an acting user does not reach the configuration
  // reader.
  if (!platform::auth::ActingUserID(req)) {
    return WriteProviderSettingsError(w, 401, "UNAUTHENTICATED");
  }
  auto c = route.reader->Read(req.ctx);
  if (!c) return WriteProviderSettingsError(w, 500, "INTERNAL_ERROR");
  base::json::Value data =
      base::json::Value::Object()
          .Set("structuredText", base::json::Value::Bool(StructuredTextAvailable(*c)))
          .Set("structuredImage", base::json::Value::Bool(StructuredImageAvailable(*c)));
  for (const auto& [name, on] : route.flags) data.Set(name, base::json::Value::Bool(on));
  WriteProviderSettingsData(w, data);
}

void WriteAvailabilityMethodNotAllowed(base::http::ResponseWriter& w) {
  WriteProviderSettingsError(w, 405, "METHOD_NOT_ALLOWED");
}

// The method is judged before the acting user; HEAD, which the mux hands to the GET pattern, is
// another method here.
constexpr auto kAvailabilityTable = base::http::MakeRouteTable<void (*)(
    const AvailabilityRoute&, base::http::ResponseWriter&, base::http::Request&)>(
    {{"GET /api/v1/ai-availability", &ServeAvailability}},
    base::http::UnroutedAnswer<&WriteAvailabilityMethodNotAllowed>());

}  // namespace

const std::span<const std::string_view> kAvailabilityRoutes = kAvailabilityTable.Patterns();

base::http::Handler NewAvailabilityHandler(std::shared_ptr<ProviderConfigurationReader> reader,
                                           std::map<std::string, bool> flags) {
  // Copies of the handler share this one const route, so concurrent requests can read it without a
  // lock and it lives as long as the last copy.
  auto route = std::make_shared<const AvailabilityRoute>(
      AvailabilityRoute{std::move(reader), std::move(flags)});
  return [route](base::http::ResponseWriter& w, base::http::Request& req) {
    // A null result means the request matched no route; the table's unrouted answer covers that
    // case, so nothing more is written here.
    if (const auto* serve = kAvailabilityTable.Find(w, req)) (*serve)(*route, w, req);
  };
}

}  // namespace platform::ai
