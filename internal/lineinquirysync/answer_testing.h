// A scripted model for the answer tests: each call takes the next canned reply (a JSON text or an
// error), checks it against the call's schema as a real client would, decodes it into the
// caller's target and records what the call carried.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "platform/ai/model.h"
#include "platform/ai/usage_ledger.h"
#include "platform/product/identity_testing.h"

namespace lineinquirysync::testing {

struct RecordedModelCall {
  std::string schema_name;
  std::string system_prompt;
  base::json::Value input;
  std::optional<platform::ai::UsageAttribution> attribution;
  std::string conversation;
};

// Schema checks name the product's output resource, so the identity must be set.
inline base::Error CheckAgainstSchema(const base::json::Value& schema, std::string_view text) {
  platform::product::ConfigureTestIdentity();
  return platform::ai::ValidateStructuredOutput(schema, text);
}

class ScriptedModel : public platform::ai::ModelClient {
 public:
  void Reply(std::string json) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::move(json));
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::move(err));
  }
  std::vector<RecordedModelCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Error CompleteJSON(const base::Context& ctx, const std::string& schemaName,
                           const base::json::Value& schema, const std::string& systemPrompt,
                           const base::json::Value& input,
                           const platform::ai::Target& target) override {
    std::variant<std::string, base::Error> reply;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({schemaName, systemPrompt, input,
                        platform::ai::UsageAttributionFromContext(ctx),
                        platform::ai::AGYConversationFromContext(ctx)});
      if (replies_.empty()) return platform::ai::ErrModelUnavailable;
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    if (auto* err = std::get_if<base::Error>(&reply)) return *err;
    const std::string& text = std::get<std::string>(reply);
    if (base::Error err = CheckAgainstSchema(schema, text)) return err;
    auto value = base::json::Parse(text);
    if (!value) return platform::ai::ErrModelOutput;
    return target(*value);
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::variant<std::string, base::Error>> replies_;
  std::vector<RecordedModelCall> calls_;
};

}  // namespace lineinquirysync::testing
