/*
 * Pins the exact bytes that canonicalJSON writes for numbers, strings and sorted objects, then the
 * hashes of a conversation and an intent built on them. A failure here means that hashes already
 * stored would no longer match.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "llmharness/internal.h"

namespace llmharness {
namespace {

// Text that does not parse is recorded as a failure, and the test goes on with a default value so
// that no empty result is dereferenced.
base::json::Value Parse(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::json::Value();
}

TEST(CanonicalJSON, WritesNumbersAsShortestDoubles) {
  struct Case {
    std::string in, out;
  };
  // The cases sit on both sides of the limits for plain form: 0.000001 stays plain while 1e-7 does
  // not, and 1e20 is written out while 1e21 is not.
  const Case kCases[] = {
      {"1e-7", "1e-7"},
      {"0.0000001", "1e-7"},
      {"-1e-7", "-1e-7"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"123456", "123456"},
      {"0.5", "0.5"},
      {"12.50", "12.5"},
      {"1E2", "100"},
      {"0", "0"},
      {"1.5e300", "1.5e+300"},
      {"5e-324", "5e-324"},
      {"0.1", "0.1"},
      // Free-form numbers are doubles: digits beyond 2^53 are lost, as the stored hashes have it.
      {"9007199254740993", "9007199254740992"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // An encoding failure shows up as the text "error" in the mismatch, beside the traced input.
    EXPECT_EQ(canonicalJSON(Parse(c.in)).value_or("error"), c.out);
  }
  // The text parses, but the value is beyond the largest double (about 1.8e308), so the failure
  // must come from the encoding.
  EXPECT_FALSE(canonicalJSON(Parse("1e999")));
}

TEST(CanonicalJSON, EscapesAsTheHashesExpect) {
  struct Case {
    std::string name, in, out;
  };
  const Case kCases[] = {
      {"html characters", "<>&", R"("\u003c\u003e\u0026")"},
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"invalid bytes", "a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"text as UTF-8", "\xe5\xa0\xb1\xe5\x83\xb9 /", "\"\xe5\xa0\xb1\xe5\x83\xb9 /\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalJSON(base::json::Value::String(c.in)).value_or("error"), c.out);
  }
}

TEST(CanonicalJSON, SortsFreeObjectsAtEveryDepth) {
  // The empty key sorts first and "B" before "a"; the object inside the array shows that sorting
  // also goes through arrays.
  const base::json::Value v =
      sortedCopy(Parse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":null,"B":true,"":0})"));
  EXPECT_EQ(canonicalJSON(v).value_or(""),
            R"({"":0,"B":true,"a":null,"b":{"a":[{"x":2,"y":1}],"z":1}})");
}

// The golden hashes below come from the canonical bytes written out by hand from the encoding
// rules and hashed once with python3's hashlib (not with this package), e.g. for the
// conversation:
//   {"contractVersion":"conversation-v1","messages":[{"role":"USER","content":"你好"},
//    {"role":"ASSISTANT","content":"a\u003cb"}]}
constexpr std::string_view kConversationHash =
    "sha256:51060c50338800d5777fa2e3bd3eb97df748e681f68797b541d5407b09946f29";
constexpr std::string_view kIntentHash =
    "sha256:c99518ece340285d60f8012e58842aff27d08d207c45a7e68d66680ddc2e3b65";

NormalizedConversation GoldenConversation() {
  return {"conversation-v1", {{"USER", "\xe4\xbd\xa0\xe5\xa5\xbd"}, {"ASSISTANT", "a<b"}}};
}

// The constraints are given in the order z, m, a and with 0.0000001, while the hashed bytes have
// a, m, z and 1e-7, so this hash also covers sorting and number form.
TEST(CanonicalJSON, KeepsTheGoldenHashes) {
  EXPECT_EQ(ConversationHash(GoldenConversation()).value_or(""), kConversationHash);
  // The intent's bytes: {"contractVersion":"query-intent-v1","taskType":"LINE_INQUIRY_ANSWER",
  // "locale":"zh-Hant-TW","conversationHash":"<the conversation's>","need":"報價",
  // "explicitTerms":["a","b"],"constraints":{"a":{"b":null,"y":true},"m":[1e-7,"x\u0026y"],
  // "z":1.5}}
  QueryIntent intent{
      .contract_version = "query-intent-v1",
      .task_type = "LINE_INQUIRY_ANSWER",
      .locale = "zh-Hant-TW",
      .conversation_hash = std::string(kConversationHash),
      .need = "\xe5\xa0\xb1\xe5\x83\xb9",
      .explicit_terms = std::vector<std::string>{"a", "b"},
      .constraints = Parse(R"({"z":1.5,"m":[0.0000001,"x&y"],"a":{"y":true,"b":null}})"),
  };
  EXPECT_EQ(QueryIntentHash(intent).value_or(""), kIntentHash);
}

}  // namespace
}  // namespace llmharness
