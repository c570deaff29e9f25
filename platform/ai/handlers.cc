/*
 * Serves the HTTP API for AI provider settings: reading, changing and testing the configuration,
 * and listing schemas and gateway models. Each request is authorized first, then matched in a
 * route table, then run by the function found there. A configuration change and a test share the
 * steps that normalize identity and key action, and both report failure as a status with a fixed
 * code. A configuration is tested before it can be enabled: a passed test saves the candidate as
 * verified, and a change with enabled set needs that mark on the row. Writes to the row pass along
 * the UpdatedAt last seen, so that a concurrent change can surface as a 409.
 */
#include "platform/ai/handlers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/unicode/unicode.h"
#include "platform/ai/omniroute_adapter.h"
#include "platform/ai/openai_adapter.h"
#include "platform/auth/acting_user.h"

namespace platform::ai {
namespace {

using base::json::Value;

// Marks a key request the client got wrong. TestStructuredText answers it with 400, and other
// failures to prepare a key with 503.
const base::Error errProviderAPIKeyRequestInvalid =
    base::Sentinel("provider API key request invalid");

// What a request wants done with the stored key, after NormalizeKeyAction has checked that action
// and key fit together.
enum class KeyAction { kKeep, kClear, kReplace };

// Body of the PUT request. The optionals tell a field that was left out from one that was sent,
// which decides the key action.
struct ConfigurationRequest {
  bool enabled = false;
  std::string adapter, endpoint, model, authenticationMode;
  // Left out, it counts as false in Update. For kAdapterAGYCLI that means a 422, because
  // NormalizeIdentity accepts that adapter only with thinking disabled.
  std::optional<bool> disableThinking;
  std::optional<std::string> apiKeyAction, apiKey;
};

// Body of the test request. Unlike in the PUT body, disableThinking is required here, so a plain
// bool is enough.
struct TestRequest {
  std::string capability, adapter, endpoint, model, authenticationMode;
  bool disableThinking = false;
  std::optional<std::string> apiKeyAction, apiKey;
};

// The model's answer to the structured-text test.
struct TestOutput {
  // Starts as false, so an answer that was never decoded cannot pass.
  bool ok = false;
  std::vector<std::string> sample;
};

// The schema sent with the test completion: ok plus exactly 64 strings that all read "speed". The
// long fixed answer also gives the tokens-per-second figure something to measure.
const Value& TestSchema() {
  // Parsed once on first use and deliberately never freed, so no destructor runs at exit. The
  // parse result is dereferenced unchecked, so the literal must stay valid JSON.
  static const Value* schema = new Value(*base::json::Parse(
      R"({"type":"object","properties":{"ok":{"type":"boolean"},"sample":{"type":"array",)"
      R"("minItems":64,"maxItems":64,"items":{"type":"string","const":"speed"}}},)"
      R"("required":["ok","sample"],"additionalProperties":false})"));
  return *schema;
}

// States the same demand as TestSchema and the check in TestStructuredText. The count 64 and the
// word must be changed in all three together.
constexpr std::string_view kTestPrompt =
    "Return only a JSON object with ok set to true and sample containing exactly 64 copies of "
    "the string speed.";

// Reads a body of at most 4096 bytes as exactly one object of the request type.
bool DecodeProviderSettingsRequest(base::http::Request& req,
                                   const std::function<void(base::json::ObjectDecoder&)>& fields) {
  // An unreadable or oversized body ends here, and the caller cannot tell it from malformed JSON:
  // both become INVALID_REQUEST.
  auto body = req.ReadBody(kProviderSettingsMaxBodyBytes);
  if (!body) return false;
  const base::Error err =
      base::json::DecodeStrict(*body, kProviderSettingsMaxBodyBytes, [&](const Value& v) {
        // The fields callback writes straight into the caller's request struct, so after a false
        // return that struct may be partly filled and must not be used.
        base::json::ObjectDecoder d(v, "");
        fields(d);
        return d.Finish();
      });
  // DecodeStrict returns an error that is empty on success, hence the negation.
  return !err;
}

// Finds the control characters U+0000 to U+001F, U+007F and U+0080 to U+009F in UTF-8 text. The
// bytes C2 85 match, while C2 A9 does not, since A9 is above 9F. A lone C2 at the end matches
// nothing, as there is no next byte to read.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F, written as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// The candidate's identity, trimmed, or nullopt when it is not valid.
std::optional<ProviderConfigurationUpdate> NormalizeIdentity(std::string adapter,
                                                             std::string endpoint,
                                                             std::string model, std::string mode,
                                                             bool disableThinking) {
  // Only endpoint and model are trimmed. Adapter and mode go on exactly as sent. The trimmed
  // values are the ones tested and stored, so callers must use this result and not the raw
  // request.
  ProviderConfigurationUpdate u{std::move(adapter), std::string(base::unicode::TrimSpace(endpoint)),
                                std::string(base::unicode::TrimSpace(model)), std::move(mode),
                                disableThinking};
  // ValidateProviderIdentity returns an error, so a true value here means the identity was
  // refused.
  if (ValidateProviderIdentity(u)) return std::nullopt;
  if (u.AuthenticationMode == kAuthBearerAPIKey && !u.Endpoint.empty()) {
    // A key goes over plain http only to this machine.
    auto url = base::http::ParseURL(u.Endpoint);
    if (!url) return std::nullopt;
    const std::string host = url->Hostname();
    // The host names are compared literally, so another spelling of a loopback address needs https
    // like any remote host.
    if (host != "127.0.0.1" && host != "localhost" && host != "::1" && url->scheme != "https") {
      return std::nullopt;
    }
  }
  // This adapter is settled completely here and never reaches the chat completions check below.
  // The endpoint must equal the fixed constant, and the model limit of 200 counts bytes, not
  // characters.
  if (u.Adapter == kAdapterAGYCLI) {
    const bool ok = u.Endpoint == kAGYEndpoint && !u.Model.empty() && u.Model.size() <= 200 &&
                    !HasControl(u.Model) && u.DisableThinking;
    return ok ? std::optional(u) : std::nullopt;
  }
  // Passing this test is not the end for this adapter: it goes on to the general checks below.
  // Whether the gateway lists the model is asked later, in ValidateOmniRouteModel.
  if (u.Adapter == kAdapterOmniRoute &&
      (u.Endpoint != kOmniRouteEndpoint || IsOmniRouteAutomaticModel(u.Model))) {
    return std::nullopt;
  }
  // Both empty is a valid identity with nothing chosen yet, which Update can store as disabled;
  // TestStructuredText refuses it on its own. Only one of the two empty is an error.
  if (u.Endpoint.empty() && u.Model.empty()) return u;
  if (u.Endpoint.empty() || u.Model.empty()) return std::nullopt;
  if (HasControl(u.Endpoint) || HasControl(u.Model) || !ChatCompletionsURL(u.Endpoint)) {
    return std::nullopt;
  }
  return u;
}

// Turns the optional action word and the presence of a key into one action, or nullopt when they
// contradict each other. No word with a key means replace, and no word without a key means keep.
// "KEEP" or "CLEAR" with a key, "REPLACE" without one, or an unknown word gives nullopt. Case
// matters.
std::optional<KeyAction> NormalizeKeyAction(const std::optional<std::string>& action,
                                            bool keyGiven) {
  // An action sent as an empty string is treated like one left out.
  const std::string a = action.value_or("");
  if (a.empty()) return keyGiven ? KeyAction::kReplace : KeyAction::kKeep;
  if (a == "KEEP" && !keyGiven) return KeyAction::kKeep;
  if (a == "CLEAR" && !keyGiven) return KeyAction::kClear;
  if (a == "REPLACE" && keyGiven) return KeyAction::kReplace;
  return std::nullopt;
}

// scheme, host and port with the scheme's default port filled in.
std::optional<std::string> Origin(std::string_view endpoint) {
  auto url = base::http::ParseURL(endpoint);
  if (!url || url->host.empty()) return std::nullopt;
  std::string port = url->Port();
  // Makes the implicit and explicit forms equal: https without a port and https with :443 both end
  // in ":443". The path is not part of the result, so two endpoints differing only in path compare
  // equal.
  if (port.empty()) port = url->scheme == "https" ? "443" : "80";
  return url->scheme + "://" + url->Hostname() + ":" + port;
}

// Maps the repository's errors to answers: 403 for a forbidden actor, 409 when the row is no
// longer the one the caller read, 500 for everything else.
void WriteProviderConfigurationStoreError(base::http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, platform::members::ErrForbidden)) {
    return WriteProviderSettingsError(w, 403, "FORBIDDEN");
  }
  if (base::Is(err, ErrProviderConfigurationChanged)) {
    return WriteProviderSettingsError(w, 409, "PROVIDER_CONFIGURATION_CHANGED");
  }
  WriteProviderSettingsError(w, 500, "INTERNAL_ERROR");
}

// Maps an error from building or running the adapter to a status and code. An error that matches
// no sentinel becomes a 500.
void WriteProviderTestError(base::http::ResponseWriter& w, const base::Error& err) {
  struct Mapping {
    const base::Error& sentinel;
    int status;
    std::string_view code;
  };
  // The first match wins, so the order decides when an error matches more than one sentinel. The
  // entries refer to the sentinels themselves rather than copying them.
  static const Mapping kMappings[] = {
      {ErrAGYToolsUnrestricted, 422, "AGY_TOOLS_UNRESTRICTED"},
      {ErrProviderAuthentication, 401, "PROVIDER_AUTHENTICATION_FAILED"},
      {ErrProviderQuota, 429, "PROVIDER_QUOTA_EXCEEDED"},
      {ErrProviderRejected, 422, "PROVIDER_REJECTED"},
      {ErrOmniRouteProtocol, 502, "OMNIROUTE_PROTOCOL_INVALID"},
      {ErrProviderTimeout, 504, "PROVIDER_TIMEOUT"},
      {ErrModelOutput, 502, "PROVIDER_INVALID_OUTPUT"},
      {ErrModelUnavailable, 502, "PROVIDER_UNAVAILABLE"},
  };
  for (const Mapping& m : kMappings) {
    if (base::Is(err, m.sentinel)) return WriteProviderSettingsError(w, m.status, m.code);
  }
  WriteProviderSettingsError(w, 500, "INTERNAL_ERROR");
}

// Holds the shared services behind the configuration and test routes. Its methods are const and
// keep request data in locals, so one object can serve all requests.
class ConfigurationHandler {
 public:
  ConfigurationHandler(std::shared_ptr<ProviderConfigurationRepository> repository,
                       std::shared_ptr<ProviderSettingsUserReader> users,
                       std::shared_ptr<ProviderSecretStore> secrets,
                       std::shared_ptr<AgentProcesses> agents, base::http::ClientOptions transport)
      : repository_(std::move(repository)),
        users_(std::move(users)),
        secrets_(std::move(secrets)),
        agents_(std::move(agents)),
        transport_(std::move(transport)),
        catalogClient_(NewOmniRouteCatalogClient(transport_)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;

  // The routes of kConfigurationTable. Changing the configuration and testing it take the
  // right to manage it; without it they answer 405 like any method the routes lack.
  void Read(base::http::ResponseWriter& w, base::http::Request& req,
            const AuthorizedSettingsUser&) const {
    auto row = repository_->Read(req.ctx);
    if (!row) return WriteProviderConfigurationStoreError(w, row.error());
    WriteProviderSettingsData(w, ProviderConfigurationJSON(*row));
  }

  void Change(base::http::ResponseWriter& w, base::http::Request& req,
              const AuthorizedSettingsUser& who) const {
    // Checked before the body is read, so a caller without the right gets the same 405 whatever
    // was sent.
    if (!CanManageProviderSettings(who.user)) {
      return WriteProviderSettingsError(w, 405, "METHOD_NOT_ALLOWED");
    }
    Update(w, req, who);
  }

  void Test(base::http::ResponseWriter& w, base::http::Request& req,
            const AuthorizedSettingsUser& who) const {
    if (!CanManageProviderSettings(who.user)) {
      return WriteProviderSettingsError(w, 405, "METHOD_NOT_ALLOWED");
    }
    TestStructuredText(w, req, who);
  }

 private:
  // Only a model that the gateway lists as concrete can be tested or enabled.
  bool ValidateOmniRouteModel(const base::Context& ctx, base::http::ResponseWriter& w,
                              const ProviderConfigurationUpdate& u) const {
    // Other adapters have no catalogue to consult here and pass at once. When this method returns
    // false it has already written the answer, so the caller must only return.
    if (u.Adapter != kAdapterOmniRoute) return true;
    auto models = LoadOmniRouteModels(ctx, *catalogClient_);
    if (!models) {
      WriteProviderSettingsError(w, models.error().status, models.error().code);
      return false;
    }
    for (const OmniRouteModel& m : *models) {
      // The ID must match exactly, including case.
      if (m.ID == u.Model) return true;
    }
    WriteProviderSettingsError(w, 422, "AI_PROVIDER_NOT_TESTABLE");
    return false;
  }

  // Handles the PUT in two ways. With enabled set it turns on a configuration that was already
  // tested; otherwise it stores a disabled one and may clear the key. It never takes a new key:
  // the replace action is refused with 400 in both branches, so a key can enter only through a
  // test.
  void Update(base::http::ResponseWriter& w, base::http::Request& req,
              const AuthorizedSettingsUser& who) const {
    ConfigurationRequest r;
    const bool decoded = DecodeProviderSettingsRequest(req, [&](base::json::ObjectDecoder& d) {
      d.Required("enabled", r.enabled);
      d.Required("adapter", r.adapter);
      d.Required("endpoint", r.endpoint);
      d.Required("model", r.model);
      d.Required("authenticationMode", r.authenticationMode);
      d.Optional("disableThinking", r.disableThinking);
      d.Optional("apiKeyAction", r.apiKeyAction);
      d.Optional("apiKey", r.apiKey);
    });
    if (!decoded) return WriteProviderSettingsError(w, 400, "INVALID_REQUEST");
    // Looks at the mode as sent, before normalization, and applies to disabling as well as
    // enabling.
    if (platform::auth::IsPairedAgentRequest(req) && r.authenticationMode == kAuthBearerAPIKey) {
      return WriteProviderSettingsError(w, 403, "PROVIDER_API_KEY_UI_ONLY");
    }
    auto identity = NormalizeIdentity(r.adapter, r.endpoint, r.model, r.authenticationMode,
                                      r.disableThinking.value_or(false));
    if (!identity) return WriteProviderSettingsError(w, 422, "INVALID_PROVIDER_CONFIGURATION");
    const std::optional<KeyAction> action =
        NormalizeKeyAction(r.apiKeyAction, r.apiKey.has_value());
    if (r.enabled) {
      // A nullopt action also differs from kKeep, so contradictory key fields are refused by the
      // same comparison.
      if (action != KeyAction::kKeep) return WriteProviderSettingsError(w, 400, "INVALID_REQUEST");
      auto row = repository_->Read(req.ctx);
      if (!row) return WriteProviderConfigurationStoreError(w, row.error());
      if (!row->StructuredTextVerifiedAt) {
        return WriteProviderSettingsError(w, 422, "AI_PROVIDER_TEST_REQUIRED");
      }
      if (!ValidateOmniRouteModel(req.ctx, w, *identity)) return;
      if (identity->AuthenticationMode == kAuthBearerAPIKey) {
        if (!row->HasAPIKey)
          return WriteProviderSettingsError(w, 422, "AI_PROVIDER_SECRET_REQUIRED");
        // Reads the key only to learn that the store can deliver it; the value is dropped. Without
        // this, a provider could be enabled whose key cannot be fetched.
        if (!secrets_->Read(req.ctx)) {
          return WriteProviderSettingsError(w, 503, "PROVIDER_SECRET_UNAVAILABLE");
        }
      }
      // Passing the UpdatedAt read above ties the write to the row whose verification mark and key
      // flag were just checked.
      auto enabled = repository_->EnableVerified(req.ctx, who.actor, *identity, row->UpdatedAt);
      if (!enabled) return WriteProviderConfigurationStoreError(w, enabled.error());
      return WriteProviderSettingsData(w, ProviderConfigurationJSON(*enabled));
    }
    // A nullopt action equals neither value, so it ends here too.
    if (action != KeyAction::kKeep && action != KeyAction::kClear) {
      return WriteProviderSettingsError(w, 400, "INVALID_REQUEST");
    }
    auto row = repository_->Read(req.ctx);
    if (!row) return WriteProviderConfigurationStoreError(w, row.error());
    // When clearing, the row keeps its stored identity, and the one in the request is validated
    // but not saved.
    const ProviderConfigurationUpdate target =
        action == KeyAction::kKeep ? *identity : IdentityOf(*row);
    auto disabled =
        repository_->DisableCurrent(req.ctx, who.actor, target, row->HasAPIKey, row->UpdatedAt);
    if (!disabled) return WriteProviderConfigurationStoreError(w, disabled.error());
    // Clearing takes three steps: disable the row with its key flag unchanged, delete the key,
    // then drop the flag. If the deletion fails, the row is left disabled and still says that a
    // key exists, so the clear can be sent again.
    if (action == KeyAction::kClear) {
      if (secrets_->Delete(req.ctx)) {
        return WriteProviderSettingsError(w, 503, "PROVIDER_SECRET_UNAVAILABLE");
      }
      // Uses the UpdatedAt returned by the first write, because the one read at the start is now
      // out of date.
      disabled =
          repository_->DisableCurrent(req.ctx, who.actor, target, false, disabled->UpdatedAt);
      if (!disabled) return WriteProviderConfigurationStoreError(w, disabled.error());
    }
    WriteProviderSettingsData(w, ProviderConfigurationJSON(*disabled));
  }

  // The key for one test run. hasKey is later saved as the row's key flag; both stay at their
  // defaults when the mode uses no bearer key.
  struct PreparedKey {
    std::string key;
    bool hasKey = false;
  };

  // Picks the key the test will use without changing the row or the store, so a failed test costs
  // nothing. Bad combinations return errProviderAPIKeyRequestInvalid; a key that is missing or
  // cannot be read returns ErrProviderSecretUnavailable.
  base::Result<PreparedKey> PrepareProviderAPIKey(const base::Context& ctx,
                                                  const ProviderConfigurationUpdate& candidate,
                                                  const ProviderConfiguration& row,
                                                  std::optional<KeyAction> action,
                                                  const std::optional<std::string>& apiKey) const {
    if (!action) return base::Fail(errProviderAPIKeyRequestInvalid);
    if (candidate.AuthenticationMode != kAuthBearerAPIKey) {
      // A new key makes no sense in a mode that would not send it. Keep and clear are both fine
      // and yield no key.
      if (*action == KeyAction::kReplace) return base::Fail(errProviderAPIKeyRequestInvalid);
      return PreparedKey{};
    }
    switch (*action) {
      case KeyAction::kKeep: {
        // The stored key was entered for its endpoint's origin; another origin must be given
        // the key again rather than receive this one.
        if (!row.HasAPIKey) return base::Fail(ErrProviderSecretUnavailable);
        const auto stored = Origin(row.Endpoint);
        // If the stored endpoint has no usable origin, nothing can be compared, so the key is
        // withheld.
        if (!stored || stored != Origin(candidate.Endpoint)) {
          return base::Fail(errProviderAPIKeyRequestInvalid);
        }
        auto key = secrets_->Read(ctx);
        if (!key) return base::Fail(ErrProviderSecretUnavailable);
        return PreparedKey{*std::move(key), true};
      }
      case KeyAction::kReplace:
        // ValidateProviderAPIKey returns an error, so true means the key was refused.
        if (!apiKey || ValidateProviderAPIKey(*apiKey)) {
          return base::Fail(errProviderAPIKeyRequestInvalid);
        }
        return PreparedKey{*apiKey, true};
      // Clearing the key while asking for a mode that needs one is a contradiction and falls
      // through to the invalid-request error.
      case KeyAction::kClear:
        break;
    }
    return base::Fail(errProviderAPIKeyRequestInvalid);
  }

  // Runs one real completion against the candidate and saves it as verified only if the answer is
  // exactly right. Everything up to that check leaves the row and the key store untouched, so a
  // failed test keeps the current configuration working. After it, the row and key are changed in
  // a fixed order.
  void TestStructuredText(base::http::ResponseWriter& w, base::http::Request& req,
                          const AuthorizedSettingsUser& who) const {
    TestRequest r;
    const bool decoded = DecodeProviderSettingsRequest(req, [&](base::json::ObjectDecoder& d) {
      d.Required("capability", r.capability);
      d.Required("adapter", r.adapter);
      d.Required("endpoint", r.endpoint);
      d.Required("model", r.model);
      d.Required("authenticationMode", r.authenticationMode);
      d.Required("disableThinking", r.disableThinking);
      d.Optional("apiKeyAction", r.apiKeyAction);
      d.Optional("apiKey", r.apiKey);
    });
    if (!decoded || r.capability != "STRUCTURED_TEXT") {
      return WriteProviderSettingsError(w, 400, "INVALID_REQUEST");
    }
    auto candidate =
        NormalizeIdentity(r.adapter, r.endpoint, r.model, r.authenticationMode, r.disableThinking);
    if (!candidate || candidate->Endpoint.empty() || candidate->Model.empty()) {
      return WriteProviderSettingsError(w, 422, "AI_PROVIDER_NOT_TESTABLE");
    }
    if (platform::auth::IsPairedAgentRequest(req) &&
        candidate->AuthenticationMode == kAuthBearerAPIKey) {
      return WriteProviderSettingsError(w, 403, "PROVIDER_API_KEY_UI_ONLY");
    }
    if (!ValidateOmniRouteModel(req.ctx, w, *candidate)) return;
    auto row = repository_->Read(req.ctx);
    if (!row) return WriteProviderConfigurationStoreError(w, row.error());
    const std::optional<KeyAction> action =
        NormalizeKeyAction(r.apiKeyAction, r.apiKey.has_value());
    auto prepared = PrepareProviderAPIKey(req.ctx, *candidate, *row, action, r.apiKey);
    if (!prepared) {
      // Separates the client's mistake, 400, from a key that cannot be had, 503.
      if (base::Is(prepared.error(), errProviderAPIKeyRequestInvalid)) {
        return WriteProviderSettingsError(w, 400, "INVALID_REQUEST");
      }
      return WriteProviderSettingsError(w, 503, "PROVIDER_SECRET_UNAVAILABLE");
    }

    // Built from the candidate and the prepared key, not from the stored row, since nothing has
    // been saved yet.
    auto adapter = StandardProviderAdapterFactory(agents_, transport_)(
        {.Enabled = false,
         .Adapter = candidate->Adapter,
         .Endpoint = candidate->Endpoint,
         .Model = candidate->Model,
         .AuthenticationMode = candidate->AuthenticationMode,
         .DisableThinking = candidate->DisableThinking},
        prepared->key);
    if (!adapter) return WriteProviderTestError(w, adapter.error());
    TestOutput out;
    const CompletionRequest request{
        .SchemaName = "provider_structured_text_test",
        .SchemaVersion = "1",
        .Schema = TestSchema(),
        .SystemPrompt = std::string(kTestPrompt),
        .Input = Value::Object()
                     .Set("purpose", Value::String("provider configuration test"))
                     .Set("requiredResult", Value::Bool(true)),
        .MaxTokens = 2048};
    const auto started = std::chrono::steady_clock::now();
    // The callback decodes the answer into out, and a wrong shape comes back through err. So out
    // may be read only once err is known to be empty.
    auto [meta, err] = (*adapter)->CompleteJSON(req.ctx, request, [&out](const Value& v) {
      base::json::ObjectDecoder d(v, "");
      d.Required("ok", out.ok);
      d.Required("sample", out.sample);
      return d.Finish();
    });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (err) return WriteProviderTestError(w, err);
    // Checks the content again instead of relying on the provider to enforce the schema. The
    // schema itself would also allow ok to be false.
    const bool passed = out.ok && out.sample.size() == 64 &&
                        std::all_of(out.sample.begin(), out.sample.end(),
                                    [](const std::string& s) { return s == "speed"; });
    if (!passed) return WriteProviderSettingsError(w, 502, "PROVIDER_INVALID_OUTPUT");
    Value tokensPerSecond = Value::Null();
    // The rate covers the whole call, waiting time included: 512 output tokens in 4 seconds give
    // 128. Without a token count, or if no number can be made, the field stays null and the test
    // still passes.
    if (meta.usage.OutputTokens.value_or(0) > 0 && elapsed.count() > 0) {
      auto rate = Value::Double(static_cast<double>(*meta.usage.OutputTokens) / elapsed.count());
      if (rate) tokensPerSecond = *std::move(rate);
    }

    // Follows the row through the writes below. A replace disables first and then saves with the
    // new UpdatedAt; a clear writes twice before saving; a keep goes straight to the save with the
    // time read at the start.
    std::optional<base::Time> expected = row->UpdatedAt;
    // Dereferencing action is valid here because PrepareProviderAPIKey fails on nullopt and that
    // case has already returned.
    if (*action != KeyAction::kKeep) {
      // The row is disabled with its key flag cleared before a key is written, and a key is
      // deleted only from a disabled row.
      const bool keepFlag = *action == KeyAction::kClear && row->HasAPIKey;
      // Writes the stored identity back, not the candidate, so the candidate appears in the row
      // only with the final save.
      auto disabled =
          repository_->DisableCurrent(req.ctx, who.actor, IdentityOf(*row), keepFlag, expected);
      if (!disabled) return WriteProviderConfigurationStoreError(w, disabled.error());
      expected = disabled->UpdatedAt;
    }
    // If this write fails, the row stays disabled with its key flag cleared, and never points to a
    // key that may not be there.
    if (*action == KeyAction::kReplace && secrets_->Replace(req.ctx, prepared->key)) {
      return WriteProviderSettingsError(w, 503, "PROVIDER_SECRET_UNAVAILABLE");
    }
    if (*action == KeyAction::kClear) {
      if (secrets_->Delete(req.ctx)) {
        return WriteProviderSettingsError(w, 503, "PROVIDER_SECRET_UNAVAILABLE");
      }
      // The flag is dropped only once the key is really gone, as in Update.
      auto disabled =
          repository_->DisableCurrent(req.ctx, who.actor, IdentityOf(*row), false, expected);
      if (!disabled) return WriteProviderConfigurationStoreError(w, disabled.error());
      expected = disabled->UpdatedAt;
    }
    // Comes last, so the verified mark is set only when the key store already matches hasKey.
    auto saved = repository_->SaveStructuredTextVerified(req.ctx, who.actor, *candidate,
                                                         prepared->hasKey, expected);
    if (!saved) return WriteProviderConfigurationStoreError(w, saved.error());
    WriteProviderSettingsData(w, Value::Object()
                                     .Set("capability", Value::String("STRUCTURED_TEXT"))
                                     .Set("structuredTextTest", Value::String("PASSED"))
                                     .Set("tokensPerSecond", std::move(tokensPerSecond))
                                     .Set("configuration", ProviderConfigurationJSON(*saved)));
  }

  std::shared_ptr<ProviderConfigurationRepository> repository_;
  std::shared_ptr<ProviderSettingsUserReader> users_;
  std::shared_ptr<ProviderSecretStore> secrets_;
  std::shared_ptr<AgentProcesses> agents_;
  base::http::ClientOptions transport_;
  // Built from the member transport_, because the constructor's parameter has been moved from by
  // then. It must therefore stay declared after transport_.
  std::shared_ptr<const base::http::Client> catalogClient_;
};

void WriteMethodNotAllowed(base::http::ResponseWriter& w) {
  WriteProviderSettingsError(w, 405, "METHOD_NOT_ALLOWED");
}

// Gives the three tables below the same answer for a request that fits no route, in the JSON error
// form of the other settings errors.
constexpr base::http::RouteTableOptions kSettingsRouteOptions =
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>();

using ConfigurationServe = void (ConfigurationHandler::*)(base::http::ResponseWriter&,
                                                          base::http::Request&,
                                                          const AuthorizedSettingsUser&) const;

// One handler serves the configuration and its tests; HEAD, which the mux hands to the GET
// pattern, fits no route.
constexpr auto kConfigurationTable = base::http::MakeRouteTable<ConfigurationServe>(
    {
        {"GET /api/v1/ai-provider-configuration", &ConfigurationHandler::Read},
        {"PUT /api/v1/ai-provider-configuration", &ConfigurationHandler::Change},
        {"POST /api/v1/ai-provider-tests", &ConfigurationHandler::Test},
    },
    kSettingsRouteOptions);
// One table dispatches all three routes, but its patterns are published in two groups so that
// configuration and tests can be registered separately.
constexpr auto kConfigurationPatterns = kConfigurationTable.PatternsServedBy(
    {&ConfigurationHandler::Read, &ConfigurationHandler::Change});
constexpr auto kTestsPatterns = kConfigurationTable.PatternsServedBy({&ConfigurationHandler::Test});

// Authorizes before looking up the route, so an unauthorized caller does not learn which methods
// exist. Nothing is written here when either step fails: both were handed w for that.
void ConfigurationHandler::ServeHTTP(base::http::ResponseWriter& w,
                                     base::http::Request& req) const {
  auto who = AuthorizeProviderSettings(w, req, *users_);
  if (!who) return;
  if (const ConfigurationServe* serve = kConfigurationTable.Find(w, req)) {
    (this->**serve)(w, req, *who);
  }
}

// The catalogue of the product's schemas, as NewProviderSchemasHandler received it.
struct SchemaCatalogRoute {
  std::shared_ptr<ProviderSettingsUserReader> users;
  // May be an empty function; ServeSchemas then lists nothing.
  std::function<std::vector<SchemaCatalogEntry>()> catalog;
};

// Answers with an array in every case, empty when there is no catalogue. The catalogue function is
// called on each request, so its result is not cached here.
void ServeSchemas(const SchemaCatalogRoute& route, base::http::ResponseWriter& w,
                  base::http::Request&) {
  Value list = Value::Array();
  if (route.catalog) {
    for (const SchemaCatalogEntry& e : route.catalog()) list.Push(SchemaCatalogEntryJSON(e));
  }
  WriteProviderSettingsData(w, list);
}

// These handlers are free functions, so the table holds plain function pointers and the route's
// data is passed as the first argument.
constexpr auto kSchemasTable = base::http::MakeRouteTable<void (*)(
    const SchemaCatalogRoute&, base::http::ResponseWriter&, base::http::Request&)>(
    {{"GET /api/v1/ai-provider-schemas", &ServeSchemas}}, kSettingsRouteOptions);

// The gateway's catalogue, as NewOmniRouteModelDiscoveryHandler received it.
struct ModelDiscoveryRoute {
  std::shared_ptr<ProviderSettingsUserReader> users;
  std::shared_ptr<const base::http::Client> client;
  std::string baseURL;
};

// Lists the models the gateway offers. A failed load already carries its own status and code,
// which are passed on unchanged. The client is dereferenced unchecked and must not be null.
void ServeModels(const ModelDiscoveryRoute& route, base::http::ResponseWriter& w,
                 base::http::Request& req) {
  auto models = LoadOmniRouteModels(req.ctx, *route.client, route.baseURL);
  if (!models) return WriteProviderSettingsError(w, models.error().status, models.error().code);
  Value list = Value::Array();
  for (const OmniRouteModel& m : *models) {
    list.Push(Value::Object()
                  .Set("id", Value::String(m.ID))
                  .Set("ownedBy", Value::String(m.OwnedBy))
                  .Set("root", Value::String(m.Root)));
  }
  WriteProviderSettingsData(w, list);
}

constexpr auto kModelsTable = base::http::MakeRouteTable<void (*)(
    const ModelDiscoveryRoute&, base::http::ResponseWriter&, base::http::Request&)>(
    {{"GET /api/v1/ai-provider-models", &ServeModels}}, kSettingsRouteOptions);

}  // namespace

// The spans only view the pattern tables, which are constants with static storage.
const std::span<const std::string_view> kProviderConfigurationRoutes = kConfigurationPatterns;
const std::span<const std::string_view> kProviderTestsRoutes = kTestsPatterns;
const std::span<const std::string_view> kProviderSchemasRoutes = kSchemasTable.Patterns();
const std::span<const std::string_view> kProviderModelsRoutes = kModelsTable.Patterns();

// Builds one handler object, which the returned function keeps alive and shares between its
// copies. The repository and users are not checked and must not be null.
ProviderConfigurationHandler NewProviderConfigurationHandler(
    std::shared_ptr<ProviderConfigurationRepository> repository,
    std::shared_ptr<ProviderSettingsUserReader> users,
    std::vector<std::shared_ptr<ProviderSecretStore>> secrets,
    std::shared_ptr<AgentProcesses> agents, base::http::ClientOptions transport) {
  std::shared_ptr<ProviderSecretStore> store = secrets.empty() ? nullptr : secrets.front();
  if (!store) store = std::make_shared<UnavailableProviderSecretStore>();
  auto h = std::make_shared<const ConfigurationHandler>(std::move(repository), std::move(users),
                                                        std::move(store), std::move(agents),
                                                        std::move(transport));
  return {[h](base::http::ResponseWriter& w, base::http::Request& req) { h->ServeHTTP(w, req); }};
}

base::http::Handler NewProviderSchemasHandler(
    std::shared_ptr<ProviderSettingsUserReader> users,
    std::function<std::vector<SchemaCatalogEntry>()> catalog) {
  // The route is shared and constant, so copies of the handler and parallel requests use the same
  // data.
  auto route = std::make_shared<const SchemaCatalogRoute>(
      SchemaCatalogRoute{std::move(users), std::move(catalog)});
  return [route](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!AuthorizeProviderSettings(w, req, *route->users)) return;
    if (const auto* serve = kSchemasTable.Find(w, req)) (*serve)(*route, w, req);
  };
}

// Derives the catalogue client from the general options. They are taken by value, so the caller's
// transport, which the test adapters also use, keeps its own timeout and limits.
std::shared_ptr<const base::http::Client> NewOmniRouteCatalogClient(
    base::http::ClientOptions transport) {
  transport.timeout = kOmniRouteDiscoveryTimeout;
  // A redirect is returned as its own status instead of being followed, so the request stays with
  // the gateway it was meant for.
  transport.follow_redirects = false;
  // One byte above the limit leaves room to tell a body of exactly the allowed size from one that
  // is too long.
  transport.max_response_bytes = kOmniRouteMaxResponseBytes + 1;
  // Any other status is decided by its code alone; its body, however large, is not read.
  transport.read_body = [](int status) { return status == 200; };
  return std::make_shared<const base::http::Client>(std::move(transport));
}

// Like NewProviderSchemasHandler, but with a client and base URL given by the caller, so discovery
// can use another base address than the call in ValidateOmniRouteModel, which passes none.
base::http::Handler NewOmniRouteModelDiscoveryHandler(
    std::shared_ptr<ProviderSettingsUserReader> users,
    std::shared_ptr<const base::http::Client> client, std::string baseURL) {
  auto route = std::make_shared<const ModelDiscoveryRoute>(
      ModelDiscoveryRoute{std::move(users), std::move(client), std::move(baseURL)});
  return [route](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!AuthorizeProviderSettings(w, req, *route->users)) return;
    if (const auto* serve = kModelsTable.Find(w, req)) (*serve)(*route, w, req);
  };
}

}  // namespace platform::ai
