#include "platform/ai/model.h"

#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/jsonschema/schema.h"
#include "platform/product/product.h"

namespace platform::ai {
namespace {

const base::ContextKey<std::string> kAGYConversationKey;

// Model answers and schemas are small; the reader's default cap is there only against garbage.
constexpr size_t kMaxStructuredBytes = 16 << 20;

}  // namespace

base::Error Detailed(const base::Error& sentinel, std::string_view detail) {
  return base::WithMessage(sentinel, sentinel.Message() + ": " + std::string(detail));
}

base::Error JoinSentinels(const base::Error& umbrella, const base::Error& second) {
  return base::WithMessage(base::Join({umbrella, second}),
                           umbrella.Message() + ": " + second.Message());
}

base::Context WithAGYConversation(const base::Context& ctx, std::string conversation) {
  return base::WithValue(ctx, kAGYConversationKey, std::move(conversation));
}

std::string AGYConversationFromContext(const base::Context& ctx) {
  const std::string* value = ctx.Value(kAGYConversationKey);
  return value ? *value : std::string();
}

std::string StructuredOutputResourceID() {
  return "urn:velmaris:" + platform::product::Current().Slug + ":ai-output";
}

base::Error ValidateStructuredOutput(const base::json::Value& schema, std::string_view content) {
  // The schema goes through its text and back so that the compiler sees exactly the document a
  // provider was sent, numbers with their decimal text.
  const base::json::ReadOptions read{.max_bytes = kMaxStructuredBytes};
  auto document = base::json::Parse(base::json::Write(schema), read);
  if (!document || !document->is_object()) {
    return Detailed(ErrModelOutput, "structured output schema invalid");
  }
  // A schema without an id of its own is registered under the output's resource id, so that
  // references resolve against the same base on every call.
  if (document->Find("$id") == nullptr) {
    document->Set("$id", base::json::Value::String(StructuredOutputResourceID()));
  }
  auto compiled =
      base::jsonschema::Compile(*document, {.refused_keywords = {}, .assert_formats = false});
  if (!compiled) return Detailed(ErrModelOutput, "structured output schema invalid");
  auto instance = base::json::Parse(content, read);
  if (!instance || !compiled->IsValid(*instance)) {
    return Detailed(ErrModelOutput, "structured output does not match schema");
  }
  return {};
}

}  // namespace platform::ai
