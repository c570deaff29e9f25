/*
 * Sends one structured-output request to a chat-completions server and turns the answer into a
 * decoded value plus usage data. The adapter methods pick a token budget and call Complete, which
 * checks the configuration, builds the JSON body, derives the URL, posts it and maps the status to
 * an error. A 200 body then passes through ReadEnvelope, the usage counts, the finish reason and
 * the schema check before the caller's target sees it. Configuration and transport failures carry
 * ErrModelUnavailable, while answers that cannot be used carry ErrModelOutput. The client keeps no
 * state between calls, so Complete is const and reads only what the constructor set.
 */
#include "platform/ai/openai_adapter.h"

#include <cstdio>
#include <utility>

#include "base/encoding/base64.h"
#include "base/http/url.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"

namespace platform::ai {
namespace {

using base::json::Value;

std::string Trimmed(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

// Go's escaping of a URL path, which also leaves the sub-delimiters that a valid escaped path
// may carry as they are.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~!$&'()*+,;=:@/[]").find(static_cast<char>(c)) !=
                           std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // Escaping works byte by byte, so a space becomes %20 and a two-byte UTF-8 character becomes
      // two triplets. A literal % is not in the plain set either and comes out as %25. The hex
      // digits are upper case, which ChatCompletionsURL relies on when it compares paths as text.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The path as written: after the authority, before any query or fragment.
std::string_view RawPath(std::string_view raw) {
  const size_t scheme = raw.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = raw.substr(scheme + 3);
  const size_t slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos || rest[slash] != '/') return {};
  rest = rest.substr(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string Format(const char* format, auto... args) {
  // Text beyond 255 characters is cut off by snprintf. The callers here pass only numbers, which
  // keeps them well below that; strings of unknown length are joined outside this helper.
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// A count of the usage object: absent or null is unknown; anything but an integer is a broken
// envelope; a negative count is output nobody can account for.
base::Error ReadCount(const Value* parent, std::string_view key, std::optional<int64_t>& out) {
  // A missing or non-object parent leaves the count unknown instead of failing. This lets Complete
  // pass the result of Find for the two details members unchecked; a usage member of the wrong
  // type has already been refused by ReadEnvelope.
  if (parent == nullptr || !parent->is_object()) return {};
  const Value* v = parent->Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Detailed(ErrModelOutput, "response envelope invalid");
  auto n = v->Int64();
  if (!n) return Detailed(ErrModelOutput, "response envelope invalid");
  if (*n < 0) return Detailed(ErrModelOutput, "usage token count invalid");
  out = *n;
  return {};
}

// A text member; absent or null reads as "" and another type breaks the envelope.
bool ReadText(const Value& parent, std::string_view key, std::string& out) {
  const Value* v = parent.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->string_value());
  return true;
}

// The parts of an answer that Complete needs. The strings are copies, but usage points into the
// parsed document, so that document must outlive the Envelope.
struct Envelope {
  std::string id;
  std::string model;
  std::string content;
  bool refused = false;
  std::string finishReason;
  const Value* usage = nullptr;
};

base::Error ReadEnvelope(const Value& doc, Envelope& e) {
  const base::Error invalid = Detailed(ErrModelOutput, "response envelope invalid");
  if (!doc.is_object() || !ReadText(doc, "id", e.id) || !ReadText(doc, "model", e.model)) {
    return invalid;
  }
  const Value* choices = doc.Find("choices");
  // Exactly one choice is accepted. With none there is no answer, and with two there would be no
  // rule for picking one.
  if (choices == nullptr || !choices->is_array() || choices->elements().size() != 1) return invalid;
  const Value& choice = choices->elements()[0];
  if (!choice.is_object() || !ReadText(choice, "finish_reason", e.finishReason)) return invalid;
  const Value* message = choice.Find("message");
  // A null or absent content passes here with an empty string, so that a refusal without content
  // can still be reported as a refusal by Complete.
  if (message == nullptr || !message->is_object() || !ReadText(*message, "content", e.content)) {
    return invalid;
  }
  const Value* refusal = message->Find("refusal");
  // The presence of a non-null value decides, not its type or text: an empty refusal string counts
  // as a refusal too.
  e.refused = refusal != nullptr && !refusal->is_null();
  // Absent or null usage leaves the pointer null, which Complete treats as not reported. An empty
  // object is kept, and counts as reported with unknown numbers.
  if (const Value* usage = doc.Find("usage"); usage != nullptr && !usage->is_null()) {
    if (!usage->is_object()) return invalid;
    e.usage = usage;
  }
  return {};
}

}  // namespace

base::Result<std::string> ChatCompletionsURL(std::string_view endpoint) {
  const base::Error invalid("invalid provider endpoint");
  auto url = base::http::ParseURL(endpoint);
  if (!url || url->host.empty() || url->has_user || !url->raw_query.empty() || url->force_query ||
      url->has_fragment || !url->opaque.empty()) {
    return base::Fail(invalid);
  }
  if (url->scheme != "http" && url->scheme != "https") return base::Fail(invalid);
  // The decoded path is escaped again and must match what was written. "/a%20b" survives the round
  // trip, but "/a%7Eb" decodes to "/a~b", which is escaped as itself, so the two differ and the
  // endpoint is refused. A raw space fails the same way. This guarantees that the path sent is the
  // path configured.
  if (RawPath(endpoint) != EscapePath(url->path)) return base::Fail(invalid);
  // Trailing slashes go before the suffix is tested. Otherwise "/v1/chat/completions/" would not
  // match and would get the suffix a second time.
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  constexpr std::string_view kSuffix = "/chat/completions";
  if (!path.ends_with(kSuffix)) path += kSuffix;
  return url->scheme + "://" + url->host + EscapePath(path);
}

// Nothing is validated here; bad settings show up as errors from Complete. The initialiser of
// apiKey_ reads the member authMode_ because the parameter has already been moved from, which
// works only while authMode_ is declared before apiKey_ in the class. The mode is compared exactly
// and, unlike the model and base URL, is not trimmed.
OMLXClient::OMLXClient(std::string baseURL, std::string model, std::string authMode,
                       std::string apiKey, bool disableThinking,
                       base::http::ClientOptions transport, CompletionPolicy policy)
    : model_(Trimmed(model)),
      authMode_(std::move(authMode)),
      apiKey_(authMode_ == kAuthNone ? std::string() : std::move(apiKey)),
      disableThinking_(disableThinking),
      policy_(std::move(policy)) {
  // A base URL of only spaces or slashes ends up empty here, which Complete reports as a missing
  // endpoint.
  baseURL_ = Trimmed(baseURL);
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  // A redirect would carry the bearer key to a host nobody configured; for NONE the client's
  // own rule, which is not to follow either, applies.
  transport.follow_redirects = false;
  transport.max_response_bytes = kOmlxMaxResponseBytes;
  // A failed status is decided by its code alone, so its body is never read: a large one would
  // otherwise pass for an oversized answer.
  transport.read_body = [](int status) { return status == 200; };
  httpClient_ = std::make_shared<const base::http::Client>(std::move(transport));
}

std::shared_ptr<const OMLXClient> NewOMLXClientWithPolicy(std::string baseURL, std::string model,
                                                          std::string authMode, std::string apiKey,
                                                          bool disableThinking,
                                                          base::http::ClientOptions transport,
                                                          CompletionPolicy policy) {
  return std::make_shared<const OMLXClient>(std::move(baseURL), std::move(model),
                                            std::move(authMode), std::move(apiKey), disableThinking,
                                            std::move(transport), std::move(policy));
}

// On failure the pair holds a default Completion and the error; on success the error is empty. The
// configuration checks and the URL check come before the request, so a misconfigured client never
// reaches the network.
std::pair<Completion, base::Error> OMLXClient::Complete(const base::Context& ctx,
                                                        const CompletionRequest& request,
                                                        const ModelImage* image,
                                                        std::int64_t maxTokens,
                                                        const Target& target) const {
  auto fail = [](base::Error err) {
    return std::pair<Completion, base::Error>{{}, std::move(err)};
  };
  if (baseURL_.empty() || model_.empty()) {
    return fail(Detailed(ErrModelUnavailable, "provider endpoint or model is missing"));
  }
  if (authMode_ != kAuthNone && authMode_ != kAuthBearerAPIKey) {
    return fail(Detailed(ErrModelUnavailable, "unsupported authentication mode"));
  }
  const bool bearer = authMode_ == kAuthBearerAPIKey;
  if (bearer && apiKey_.empty()) {
    return fail(Detailed(ErrModelUnavailable, "provider API key is missing"));
  }

  // The canonical form sorts every object's keys byte-wise and escapes <, >, &, U+2028 and
  // U+2029, which is the encoding these servers are known to accept.
  const std::string input = base::json::Canonical(request.Input);
  Value user = Value::Object().Set("role", Value::String("user"));
  if (image == nullptr) {
    user.Set("content", Value::String(input));
  } else {
    // The image goes inline as a data URL. The bytes "ab" with type image/png give
    // "data:image/png;base64,YWI=".
    std::string url = "data:" + image->MIMEType + ";base64,";
    base::encoding::AppendBase64Encode(url, image->Data);
    user.Set("content",
             Value::Array()
                 .Push(Value::Object()
                           .Set("type", Value::String("text"))
                           .Set("text", Value::String(input)))
                 .Push(Value::Object()
                           .Set("type", Value::String("image_url"))
                           .Set("image_url", Value::Object().Set("url", Value::String(url)))));
  }
  // The schema sent with strict is a demand on the server, not proof that it was met, so the same
  // schema is applied to the answer further down.
  Value body =
      Value::Object()
          .Set("model", Value::String(model_))
          .Set("messages", Value::Array()
                               .Push(Value::Object()
                                         .Set("role", Value::String("system"))
                                         .Set("content", Value::String(request.SystemPrompt)))
                               .Push(std::move(user)))
          .Set("temperature", Value::Number(0))
          .Set("max_tokens", Value::Number(maxTokens))
          .Set("response_format",
               Value::Object()
                   .Set("type", Value::String("json_schema"))
                   .Set("json_schema", Value::Object()
                                           .Set("name", Value::String(request.SchemaName))
                                           .Set("strict", Value::Bool(true))
                                           .Set("schema", request.Schema)));
  // When thinking is not disabled the member is left out instead of being sent as true, which
  // leaves the choice to the server.
  if (disableThinking_) {
    body.Set("chat_template_kwargs", Value::Object().Set("enable_thinking", Value::Bool(false)));
  }
  if (policy_.forceNonStreaming) body.Set("stream", Value::Bool(false));

  auto url = ChatCompletionsURL(baseURL_);
  if (!url) return fail(Detailed(ErrModelUnavailable, "invalid provider request"));
  // The test runs on the built URL, whose scheme is already normalised, and it makes no exception
  // for loopback hosts. It must stay ahead of the request, or the key would go out in clear text.
  if (bearer && !url->starts_with("https://")) {
    return fail(Detailed(ErrModelUnavailable, "bearer authentication requires HTTPS"));
  }
  base::http::ClientRequest req{
      .method = "POST", .url = *url, .header = {}, .body = base::json::Canonical(body)};
  req.header.Set("Content-Type", "application/json");
  // The policy's headers are set after Content-Type and before Authorization, so in bearer mode
  // the key is the last value set for that header.
  for (const auto& [name, value] : policy_.requestHeaders) req.header.Set(name, value);
  if (bearer) req.header.Set("Authorization", "Bearer " + apiKey_);

  auto resp = httpClient_->Do(ctx, req);
  if (!resp) {
    // Both sentinels are joined, so a caller can test for unavailability in general or for the
    // time-out in particular. The remaining transport errors are reduced to a fixed text without
    // the underlying detail.
    if (base::Is(resp.error(), base::http::kClientTimeout)) {
      return fail(JoinSentinels(ErrModelUnavailable, ErrProviderTimeout));
    }
    // The client reads the body while it arrives, so an oversized answer shows here.
    if (base::Is(resp.error(), base::http::kResponseTooLarge)) {
      return fail(Detailed(ErrModelOutput, "response exceeds size limit"));
    }
    return fail(Detailed(ErrModelUnavailable, "request failed"));
  }
  // The hook also sees failed statuses, whose bodies are not read, so a policy must not expect a
  // body there.
  if (policy_.validateResponse) {
    if (base::Error err = policy_.validateResponse(*resp, model_)) return fail(err);
  }
  // Only 200 goes on. A redirect ends in the default branch as "status 302" because it is not
  // followed, and so would another success code such as 204.
  switch (resp->status) {
    case 200:
      break;
    case 400:
    case 404:
      return fail(JoinSentinels(ErrModelUnavailable, ErrProviderRejected));
    case 401:
    case 403:
      return fail(JoinSentinels(ErrModelUnavailable, ErrProviderAuthentication));
    case 429:
      return fail(JoinSentinels(ErrModelUnavailable, ErrProviderQuota));
    default:
      return fail(Detailed(ErrModelUnavailable, Format("status %d", resp->status)));
  }

  // The transport has already capped the body at 4194304 bytes, so a parser limit one byte higher
  // cannot be what turns down an answer of exactly that size.
  auto doc = base::json::Parse(resp->body, {.max_bytes = kOmlxMaxResponseBytes + 1});
  if (!doc) return fail(Detailed(ErrModelOutput, "response envelope invalid"));
  Envelope e;
  if (base::Error err = ReadEnvelope(*doc, e)) return fail(err);
  // The refusal is tested before the content, since a refusal may come with no content and would
  // otherwise be reported as an empty response.
  if (e.refused) return fail(Detailed(ErrModelOutput, "provider refused output"));
  if (base::unicode::TrimSpace(e.content).empty()) {
    return fail(Detailed(ErrModelOutput, "response content empty"));
  }
  Usage usage{.Provider = policy_.usageProvider.empty() ? std::string(kAdapterOpenAICompatible)
                                                        : policy_.usageProvider,
              .ConfiguredModel = model_,
              .ResolvedModel = Trimmed(e.model),
              .ProviderRequestID = Trimmed(e.id)};
  if (e.usage != nullptr) {
    usage.Metadata = std::string(kUsageReported);
    const Value* prompt = e.usage->Find("prompt_tokens_details");
    const Value* completion = e.usage->Find("completion_tokens_details");
    // All five reads run before the loop starts, and the loop then returns the first error in list
    // order. One broken count rejects the whole answer, even if its content is fine.
    for (base::Error err : {ReadCount(e.usage, "prompt_tokens", usage.InputTokens),
                            ReadCount(e.usage, "completion_tokens", usage.OutputTokens),
                            ReadCount(e.usage, "total_tokens", usage.TotalTokens),
                            ReadCount(prompt, "cached_tokens", usage.CachedInputTokens),
                            ReadCount(completion, "reasoning_tokens", usage.ReasoningTokens)}) {
      if (err) return fail(err);
    }
  }
  // An unknown count is shown as 0 in the error texts below, while the usage itself keeps it
  // unset.
  const long long completionTokens = usage.OutputTokens.value_or(0);
  // A missing finish reason is tolerated, and the comparison is case-sensitive, so "STOP" is
  // refused. This precedes the schema check so that a truncated answer is reported as cut off by
  // length and not as a schema mismatch.
  if (!e.finishReason.empty() && e.finishReason != "stop") {
    if (e.finishReason == "length") {
      return fail(Detailed(ErrModelOutput,
                           Format("finish_reason=length completion_tokens=%lld content_bytes=%zu",
                                  completionTokens, e.content.size())));
    }
    return fail(Detailed(ErrModelOutput, "finish reason invalid"));
  }
  // The content is JSON text inside a JSON string, hence a second parse after the envelope's.
  // Validation takes the text, so the value for the target is parsed separately.
  if (base::Error err = ValidateStructuredOutput(request.Schema, e.content)) return fail(err);
  auto output = base::json::Parse(e.content, {.max_bytes = kOmlxMaxResponseBytes + 1});
  if (!output) return fail(Detailed(ErrModelOutput, "structured output has trailing content"));
  // The target runs last, so an answer that failed an earlier check never reaches the caller's
  // object. An empty target is skipped, and the call then returns usage alone. The target's own
  // error is replaced by counts and sizes.
  if (target && target(*output)) {
    return fail(Detailed(ErrModelOutput,
                         "structured output target decode failed finish_reason=" + e.finishReason +
                             Format(" completion_tokens=%lld content_bytes=%zu", completionTokens,
                                    e.content.size())));
  }
  return {Completion{std::move(usage)}, {}};
}

std::pair<CompletionMetadata, base::Error> OpenAICompatibleAdapter::CompleteJSON(
    const base::Context& ctx, const CompletionRequest& request, const Target& target) {
  // Zero and negative limits both select the default of 4000 tokens; a positive one is passed on
  // as it is.
  const std::int64_t budget = request.MaxTokens > 0 ? request.MaxTokens : kTextCompletionTokenLimit;
  auto [completion, err] = client_->Complete(ctx, request, nullptr, budget, target);
  // The usage is returned next to an error as well, but is then the default one, because Complete
  // gives back an empty Completion on failure.
  return {CompletionMetadata{std::move(completion.usage)}, std::move(err)};
}

std::pair<CompletionMetadata, base::Error> OpenAICompatibleAdapter::CompleteJSONWithImage(
    const base::Context& ctx, const CompletionRequest& request, const ModelImage& image,
    const Target& target) {
  // Same rule as for text, with a default of 12000 tokens.
  const std::int64_t budget =
      request.MaxTokens > 0 ? request.MaxTokens : kImageCompletionTokenLimit;
  auto [completion, err] = client_->Complete(ctx, request, &image, budget, target);
  return {CompletionMetadata{std::move(completion.usage)}, std::move(err)};
}

std::shared_ptr<OpenAICompatibleAdapter> NewOpenAICompatibleAdapter(
    std::string endpoint, std::string model, std::string authMode, std::string apiKey,
    bool disableThinking, base::http::ClientOptions transport) {
  // This bounds the request from the client's side; a shorter deadline on the caller's context
  // still ends it sooner.
  transport.timeout = kOmlxRequestTimeout;
  return std::make_shared<OpenAICompatibleAdapter>(
      NewOMLXClientWithPolicy(std::move(endpoint), std::move(model), std::move(authMode),
                              std::move(apiKey), disableThinking, std::move(transport), {}));
}

}  // namespace platform::ai
