/*
 * Pins the exact error texts and sentinel identities that callers of the model contract rely on.
 * ValidateStructuredOutput is run with a closed schema, a broken schema and one holding an
 * internal reference, on content that passes or fails. The remaining tests need no product
 * identity: they build errors from two sentinels and put a conversation on a context, then read
 * both back. Where an error is expected, both its identity under base::Is and its full message are
 * mostly compared.
 */
#include "platform/ai/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "platform/product/identity_testing.h"

namespace platform::ai {
namespace {

// Text that does not parse marks the test as failed but does not stop it: the caller gets a
// default Value, so the empty result is never dereferenced.
base::json::Value Json(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::json::Value();
}

class StructuredOutput : public ::testing::Test {
 protected:
  // ValidateStructuredOutput builds an id from the current product's slug for a schema without
  // "$id", so an identity has to be configured before it runs.
  void SetUp() override { product::ConfigureTestIdentity(); }
};

TEST_F(StructuredOutput, ValidatesAgainstTheSchema) {
  const base::json::Value closed = Json(
      R"({"type":"object","properties":{"ok":{"type":"boolean"},"day":{"type":"string",
      "format":"date"}},"required":["ok"],"additionalProperties":false})");
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // "" when valid
  };
  // Broken JSON and a schema mismatch share one message: "two documents", "not json" and "empty"
  // already fail in the parser, while "extra member" and "missing member" fail against the
  // compiled schema.
  const std::vector<Case> cases = {
      {"valid", R"({"ok":true})", ""},
      {"white space around", " \n{\"ok\":false}\t", ""},
      {"a format is not asserted", R"({"ok":true,"day":"next tuesday"})", ""},
      {"extra member", R"({"ok":true,"extra":1})", "structured output does not match schema"},
      {"missing member", R"({})", "structured output does not match schema"},
      {"two documents", R"({"ok":true}{"ok":true})", "structured output does not match schema"},
      {"not json", R"(ok)", "structured output does not match schema"},
      {"empty", "", "structured output does not match schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = ValidateStructuredOutput(closed, c.content);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(base::Is(err, ErrModelOutput));
    EXPECT_EQ(err.Message(), "local AI model returned invalid output: " + c.error);
  }
}

TEST_F(StructuredOutput, SchemaThatDoesNotCompileIsInvalidOutput) {
  // {"type":7} is well-formed JSON and an object, so it gets past the parse and is refused by the
  // compiler, before the content is looked at.
  const base::Error err = ValidateStructuredOutput(Json(R"({"type":7})"), R"({})");
  EXPECT_TRUE(base::Is(err, ErrModelOutput));
  EXPECT_EQ(err.Message(),
            "local AI model returned invalid output: structured output schema "
            "invalid");
}

TEST_F(StructuredOutput, ReferencesResolveUnderTheResourceID) {
  EXPECT_EQ(StructuredOutputResourceID(), "urn:velmaris:sample:ai-output");
  const base::json::Value schema =
      Json(R"({"$defs":{"n":{"type":"integer"}},"type":"array","items":{"$ref":"#/$defs/n"}})");
  // The second element of [1,"x"] breaks the referenced integer type, so the failure below shows
  // that the reference is followed and not ignored.
  EXPECT_FALSE(ValidateStructuredOutput(schema, "[1,2]"));
  EXPECT_TRUE(ValidateStructuredOutput(schema, R"([1,"x"])"));
}

TEST(Sentinels, JoinedErrorsAreBothAndReadAsOne) {
  const base::Error quota = JoinSentinels(ErrModelUnavailable, ErrProviderQuota);
  EXPECT_TRUE(base::Is(quota, ErrModelUnavailable));
  EXPECT_TRUE(base::Is(quota, ErrProviderQuota));
  EXPECT_FALSE(base::Is(quota, ErrProviderTimeout));
  EXPECT_EQ(quota.Message(), "local AI model is unavailable: AI provider quota exceeded");

  const base::Error missing =
      Detailed(ErrModelUnavailable, "provider endpoint or model is missing");
  EXPECT_TRUE(base::Is(missing, ErrModelUnavailable));
  EXPECT_EQ(missing.Message(),
            "local AI model is unavailable: provider endpoint or model is missing");
  EXPECT_FALSE(base::Is(ErrOmniRouteProtocol, ErrModelUnavailable));
}

TEST(Conversation, TravelsOnTheContext) {
  const base::Context root = base::Context::Background();
  EXPECT_EQ(AGYConversationFromContext(root), "");
  const base::Context ctx = WithAGYConversation(root, "job-1");
  EXPECT_EQ(AGYConversationFromContext(ctx), "job-1");
  // An inner empty conversation hides the outer "job-1"; a reader cannot tell it from a context
  // that carries none.
  EXPECT_EQ(AGYConversationFromContext(WithAGYConversation(ctx, "")), "");
}

}  // namespace
}  // namespace platform::ai
