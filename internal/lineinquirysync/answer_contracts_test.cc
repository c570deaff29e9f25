/*
 * Tests the two schemas, the two task calls and the snapshot JSON. Schema cases are JSON texts
 * built by small helpers and run through CheckAgainstSchema, some of them in pairs just inside and
 * just outside a limit. The call tests queue outcomes in a ScriptedModel, run the calls, and check
 * the results or what the model was given: attribution, conversation, prompt and input. The last
 * test sends a snapshot through text and back.
 */
#include "internal/lineinquirysync/answer_contracts.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"
#include "internal/lineinquirysync/answer_testing.h"

namespace lineinquirysync {
namespace {

// n counts copies, not bytes: 500 copies of a three-byte character make 1500 bytes that are still
// 500 characters.
std::string RepeatText(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// StringArray(2) gives ["a","a"] and StringArray(0) gives []. The item is not escaped, so it must
// not hold quotes or backslashes.
std::string StringArray(int n, std::string_view item = "a") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string(item) + "\"";
  return out + "]";
}

// Only decision is quoted here; the other arguments are raw JSON, so a message brings its own
// quotes and extra starts with a comma. The defaults give a reply that fits, so a case only has to
// state what it changes.
std::string AnswerJSON(std::string decision = "FOLLOW_UP", std::string points = "[]",
                       std::string missing = "[\"尺寸\"]", std::string message = "\"請補充尺寸\"",
                       std::string citations = "[]", std::string extra = "") {
  return "{\"decision\":\"" + decision + "\",\"confirmedPoints\":" + points +
         ",\"missingInformation\":" + missing + ",\"message\":" + message +
         ",\"citations\":" + citations + extra + "}";
}

TEST(AnswerSchemaTest, RefusesWhatTheDraftMayNotCarry) {
  struct Case {
    std::string name;
    std::string output;
    bool fits;
  };
  const std::string hash = "sha256:" + std::string(64, 'a');
  // Limits are tried on both sides: 8 points fit and 9 do not, a message of 500 characters fits
  // and one of 501 does not. The long messages use a character of three bytes in UTF-8, so a limit
  // that counted bytes would fail the 500 case. The case of eight points confirms without a
  // citation, which the schema allows.
  const Case cases[] = {
      {"follow-up", AnswerJSON(), true},
      {"confirm", AnswerJSON("CONFIRM", "[\"防水\"]", "[]", "\"有防水\"", "[\"c1\"]"), true},
      {"other decision", AnswerJSON("MAYBE"), false},
      {"extra property", AnswerJSON("FOLLOW_UP", "[]", "[\"a\"]", "\"m\"", "[]", ",\"x\":1"),
       false},
      {"nine points", AnswerJSON("CONFIRM", StringArray(9), "[]"), false},
      {"eight points", AnswerJSON("CONFIRM", StringArray(8), "[]"), true},
      {"thirteen citations", AnswerJSON("CONFIRM", "[]", "[]", "\"m\"", StringArray(13)), false},
      {"message of 500",
       AnswerJSON("FOLLOW_UP", "[]", "[\"a\"]", "\"" + RepeatText("字", 500) + "\""), true},
      {"message of 501",
       AnswerJSON("FOLLOW_UP", "[]", "[\"a\"]", "\"" + RepeatText("字", 501) + "\""), false},
      {"empty message", AnswerJSON("FOLLOW_UP", "[]", "[\"a\"]", "\"\""), false},
      {"point of 161", AnswerJSON("CONFIRM", StringArray(1, RepeatText("點", 161)), "[]"), false},
      {"no citations member",
       "{\"decision\":\"CONFIRM\",\"confirmedPoints\":[],\"missingInformation\":[],\"message\":"
       "\"m\"}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::CheckAgainstSchema(answerSchema(), c.output).ok(), c.fits);
  }
}

TEST(IntentSchemaTest, HoldsTheIntentToItsContract) {
  struct Case {
    std::string name;
    std::string output;
    bool fits;
  };
  const std::string lower = "sha256:" + std::string(64, 'a');
  const std::string upper = "sha256:" + std::string(64, 'A');
  // rest goes in before the closing brace and has to start with a comma. The contract, task and
  // locale are spelled out instead of taken from the constants, so a changed constant breaks the
  // cases that should fit.
  auto intent = [](const std::string& hash, const std::string& rest = "") {
    return "{\"contractVersion\":\"query-intent-v1\",\"taskType\":\"LINE_INQUIRY_ANSWER\","
           "\"locale\":\"zh-Hant-TW\",\"conversationHash\":\"" +
           hash + "\",\"need\":\"防水塗料\"" + rest + "}";
  };
  // The case with the other task type uses the name under which the intent call is booked in the
  // ledger; the schema wants the answer task's name, even though the intent task writes this
  // reply. The free constraints nest an array inside an object to show that nothing within is
  // restricted.
  const Case cases[] = {
      {"minimal", intent(lower), true},
      {"terms and free constraints",
       intent(lower,
              ",\"explicitTerms\":[\"防水\"],\"constraints\":{\"floors\":3,\"x\":{\"y\":[1]}}"),
       true},
      {"upper-case hash", intent(upper), false},
      {"other task type",
       "{\"contractVersion\":\"query-intent-v1\",\"taskType\":\"LINE_INQUIRY_INTENT\","
       "\"locale\":\"zh-Hant-TW\",\"conversationHash\":\"" +
           lower + "\",\"need\":\"n\"}",
       false},
      {"empty term", intent(lower, ",\"explicitTerms\":[\"\"]"), false},
      {"seventeen terms", intent(lower, ",\"explicitTerms\":" + StringArray(17)), false},
      {"constraints not an object", intent(lower, ",\"constraints\":[]"), false},
      {"unknown member", intent(lower, ",\"price\":1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::CheckAgainstSchema(lineInquiryIntentSchema(), c.output).ok(), c.fits);
  }
}

TEST(AnswerInstructionTest, IsOneFixedParagraph) {
  // Pins the length, so an edit that adds or drops a character fails here, while one that keeps
  // the length passes.
  EXPECT_EQ(base::unicode::RuneCount(kAnswerInstruction), 1142u);
  EXPECT_EQ(kAnswerInstruction.find('\n'), std::string_view::npos);
}

class AnswerTasksTest : public ::testing::Test {
 protected:
  // IntentReply needs the hash of the input built here. A fatal failure in SetUp makes gtest skip
  // the test body, so no test runs with an empty input.
  void SetUp() override {
    auto input = llmharness::BuildContinuityInput(
        inquiry_.ToString(), kAnswerTaskType, kAnswerLocale,
        {{"USER", "請問防水塗料"}, {"ASSISTANT", "請補充坪數"}, {"USER", "30坪"}}, std::nullopt,
        llmharness::DefaultContinuityInputBudget);
    ASSERT_TRUE(input.has_value());
    input_ = *input;
  }
  std::string IntentReply(const std::string& extra = "") const {
    return "{\"contractVersion\":\"query-intent-v1\",\"taskType\":\"LINE_INQUIRY_ANSWER\","
           "\"locale\":\"zh-Hant-TW\",\"conversationHash\":\"" +
           input_.source_conversation_hash + "\",\"need\":\"防水塗料 30坪\"" + extra + "}";
  }

  base::uuid::Uuid inquiry_ = base::uuid::NewV4();
  base::uuid::Uuid job_ = base::uuid::NewV4();
  llmharness::ContinuityInput input_;
  testing::ScriptedModel model_;
};

TEST_F(AnswerTasksTest, BothCallsOfOneJobShareItsAttribution) {
  model_.Reply(IntentReply(",\"constraints\":{\"area\":\"30坪\"}"));
  model_.Reply(AnswerJSON());
  const base::Context ctx =
      platform::ai::WithAGYConversation(base::Context::Background(), inquiry_.ToString());

  auto candidate = callIntentTask(ctx, model_, job_, input_);
  ASSERT_TRUE(candidate.has_value()) << candidate.error().Message();
  EXPECT_EQ(candidate->need, "防水塗料 30坪");
  // The reply left explicitTerms out, and it has to stay unset instead of turning into an empty
  // list.
  EXPECT_FALSE(candidate->explicit_terms.has_value());
  ASSERT_TRUE(candidate->constraints.is_object());

  llmharness::QueryIntent intent{.contract_version = "query-intent-v1",
                                 .task_type = std::string(kAnswerTaskType),
                                 .locale = std::string(kAnswerLocale),
                                 .conversation_hash = input_.source_conversation_hash,
                                 .need = "防水塗料",
                                 .explicit_terms = std::nullopt,
                                 .constraints = base::json::Value::Null()};
  llmharness::RetrievalSnapshot snapshot;
  // Sets the list without adding to it, so the model input has [] and not null for sources.
  snapshot.sources.emplace();
  auto analysis = callAnswerTask(ctx, model_, job_, intent, snapshot, inquiry_, 2);
  ASSERT_TRUE(analysis.has_value()) << analysis.error().Message();
  EXPECT_EQ(analysis->Decision, "FOLLOW_UP");
  EXPECT_EQ(analysis->MissingInformation, std::vector<std::string>{"尺寸"});

  const auto calls = model_.calls();
  // Fatal, because the loop indexes expected with the same i and calls[1] is read further down.
  ASSERT_EQ(calls.size(), 2u);
  struct Expected {
    std::string_view schema, task, contract;
  };
  const Expected expected[] = {
      {kIntentSchemaName, "LINE_INQUIRY_INTENT", "line-inquiry-intent-v1"},
      {kAnswerSchemaName, "LINE_INQUIRY_ANSWER", "line-inquiry-answer-v2"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].schema_name, expected[i].schema);
    ASSERT_TRUE(calls[i].attribution.has_value());
    EXPECT_EQ(calls[i].attribution->ActorID.ToString(), kSystemActorID);
    EXPECT_FALSE(calls[i].attribution->CompanyOrganizationID.has_value());
    EXPECT_EQ(calls[i].attribution->LogicalJobID, job_);
    EXPECT_FALSE(calls[i].attribution->AIJobID.has_value());
    EXPECT_EQ(calls[i].attribution->TaskType, expected[i].task);
    EXPECT_EQ(calls[i].attribution->ContractVersion, expected[i].contract);
    EXPECT_EQ(calls[i].conversation, inquiry_.ToString());
  }
  EXPECT_EQ(calls[0].system_prompt,
            "Return only a structured QueryIntentCandidate from the supplied "
            "ConversationContinuityInput. Use no database knowledge, catalog text, company "
            "knowledge, credentials, customer references, tools, or external data.");
  EXPECT_EQ(calls[1].system_prompt, kAnswerInstruction);
  // Compared as written JSON, so member order counts as well.
  EXPECT_EQ(base::json::Write(calls[0].input),
            base::json::Write(llmharness::ContinuityInputJSON(input_)));
  const base::json::Value* meta = calls[1].input.Find("inquiry");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(base::json::Write(*meta),
            "{\"localInquiryId\":\"" + inquiry_.ToString() + "\",\"answerRevision\":2}");
  EXPECT_NE(calls[1].input.Find("queryIntent"), nullptr);
  EXPECT_NE(calls[1].input.Find("retrievalSnapshot"), nullptr);
}

TEST_F(AnswerTasksTest, ModelErrorsComeBackUnchanged) {
  // The script holds one outcome per call: first a provider error, then a reply whose price member
  // the intent schema refuses. The two have to stay distinct errors, since the worker chooses
  // between a retry and a failed job by the error it gets.
  model_.Fail(platform::ai::ErrProviderQuota);
  model_.Reply(IntentReply(",\"explicitTerms\":[\"x\"],\"price\":1"));
  auto quota = callIntentTask(base::Context::Background(), model_, job_, input_);
  ASSERT_FALSE(quota.has_value());
  EXPECT_TRUE(base::Is(quota.error(), platform::ai::ErrProviderQuota));
  auto off_schema = callIntentTask(base::Context::Background(), model_, job_, input_);
  ASSERT_FALSE(off_schema.has_value());
  EXPECT_TRUE(base::Is(off_schema.error(), platform::ai::ErrModelOutput));
}

TEST(RetrievalSnapshotJSONTest, RoundTripsAndSkipsUnknownMembers) {
  llmharness::RetrievalSnapshot s;
  s.retrieval_snapshot_id = base::uuid::NewV4().ToString();
  s.contract_version = "retrieval-snapshot-v1";
  s.retrieval_generation = 3;
  s.query_intent_hash = "sha256:" + std::string(64, 'b');
  s.source_conversation_hash = "sha256:" + std::string(64, 'c');
  // Has a fraction of 123456 microseconds, so that a decoder cutting it to milliseconds would be
  // noticed.
  s.created_at = base::Time::FromUnixMicros(1'800'000'000'123'456);
  s.created_by_job_id = base::uuid::NewV4().ToString();
  s.index_version = "i1";
  s.sources = std::vector<llmharness::RetrievalSource>{{
      .citation_id = "ref-1",
      .source_kind = "ITEM_REFERENCE",
      .source_id = "s1",
      .source_revision = 4,
      .label = "防水漆",
      .text = "耐候\n兩層",
      .acl_scope = "COMPANY",
      .access_labels = {"a", "b"},
      .published_at = base::Time::FromUnixSeconds(1'700'000'000),
      .retrieval = {.exact_score = 0.5,
                    .lexical_score = 0.25,
                    .embedding_score = 0,
                    .final_score = 0.75,
                    .rank = 1},
  }};
  base::json::Value v = retrievalSnapshotJSON(s);
  // Plays a member that the reader does not know; decoding must skip it, so it is absent from the
  // form compared below.
  v.Set("addedLater", base::json::Value::Bool(true));
  // Goes through text, so that the formatting and parsing of numbers and times take part as well.
  auto back = decodeRetrievalSnapshot(*base::json::Parse(base::json::Write(v)));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Both sides are written by the same function, so this catches what decoding loses, not a member
  // that the writer itself leaves out.
  EXPECT_EQ(base::json::Write(retrievalSnapshotJSON(*back)),
            base::json::Write(retrievalSnapshotJSON(s)));

  // A known member of the wrong type has to fail: the string "3" is not read as the number 3.
  auto wrong = decodeRetrievalSnapshot(*base::json::Parse("{\"retrievalGeneration\":\"3\"}"));
  EXPECT_FALSE(wrong.has_value());
}

}  // namespace
}  // namespace lineinquirysync
