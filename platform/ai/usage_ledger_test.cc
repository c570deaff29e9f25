/*
 * Exercises the usage ledger end to end: the client, the OpenAI-compatible adapter, a fake chat
 * completions server over HTTP and a test database. Call sends one request whose target reads a
 * boolean ok, and Row flattens the table into one string to compare. The tests cover final states,
 * refused calls, cancellation, timeout, a failing finalisation and the table's own rules. An
 * answer has to be scripted before the Call that is to receive it.
 */
#include "platform/ai/usage_ledger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/pg/error.h"
#include "platform/ai/openai_adapter.h"
#include "platform/members/members_testing.h"
#include "platform/product/identity_testing.h"
#include "tests/fakes/chat_completions.h"

namespace platform::ai {
namespace {

using Answer = vtest::FakeChatCompletions::Answer;

// Returns a value, so it uses EXPECT: bad text marks the test as failed and the test goes on with
// a default Value.
base::json::Value LedgerJson(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::json::Value();
}

// The completion model of one adapter, as the configured runtime builds it.
class AdapterModel : public CompletionModel {
 public:
  explicit AdapterModel(std::shared_ptr<ProviderAdapter> adapter) : adapter_(std::move(adapter)) {}
  std::pair<Completion, base::Error> CompleteJSON(const base::Context& ctx,
                                                  const std::string& schemaName,
                                                  const base::json::Value& schema,
                                                  const std::string& systemPrompt,
                                                  const base::json::Value& input,
                                                  const Target& target) override {
    auto [meta, err] =
        adapter_->CompleteJSON(ctx, {schemaName, "1", schema, systemPrompt, input, 0}, target);
    // Usage is passed on together with the error, since the ledger copies it before it looks at
    // the outcome. Nothing else of the adapter's metadata is kept.
    return {Completion{meta.usage}, err};
  }

 private:
  std::shared_ptr<ProviderAdapter> adapter_;
};

// A ledger whose finalisation always fails, over the real one.
class FailingFinalize : public UsageLedger {
 public:
  explicit FailingFinalize(std::shared_ptr<UsageLedger> inner) : inner_(std::move(inner)) {}
  // The insert is real, so a PENDING row is left for the test to find after Finalize has failed.
  base::Error CreatePending(const base::Context& ctx, const UsageAttempt& a) override {
    return inner_->CreatePending(ctx, a);
  }
  base::Error Finalize(const base::Context&, const UsageFinalization&) override {
    return base::Error("disk on fire");
  }

 private:
  std::shared_ptr<UsageLedger> inner_;
};

// GoogleTest builds a new fixture for each test, so the fake server, actor and ledger are not
// shared between them.
class UsageLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use fake_ and
    // ledger_ without checks.
    ASSERT_TRUE(db_.ok());
    auto fake = vtest::FakeChatCompletions::StartHTTP();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    actor_ = db_.AddUser({});
    ledger_ = NewPostgresUsageLedger(db_.pool());
  }

  // A null ledger selects the real one. The client shares the database fixture's clock, not the
  // wall clock.
  std::shared_ptr<UsageLedgerClient> Client(std::shared_ptr<UsageLedger> ledger = nullptr) {
    auto model = std::make_shared<AdapterModel>(
        NewOpenAICompatibleAdapter(fake_->origin() + "/v1", "m", "NONE", "", true));
    return NewUsageLedgerClient({"OPENAI_COMPATIBLE", "m"}, model, ledger ? ledger : ledger_,
                                db_.clock().AsClock());
  }

  // Valid as it stands, with a new logical job each time. Tests that want a refusal spoil one
  // field, so that field alone explains the result.
  UsageAttribution Attribution() {
    return {.ActorID = actor_,
            .CompanyOrganizationID = std::nullopt,
            .LogicalJobID = base::uuid::NewV4(),
            .AIJobID = std::nullopt,
            .TaskType = "INQUIRY_DECOMPOSE",
            .ContractVersion = "1"};
  }

  // The target writes through the reference to the caller's ok, which works because the call
  // finishes before this method returns. A fresh client is built each time.
  base::Error Call(const base::Context& ctx, bool& ok,
                   std::shared_ptr<UsageLedger> ledger = nullptr) {
    return Client(std::move(ledger))
        ->CompleteJSON(ctx, "t", LedgerJson(R"({"type":"object"})"), "p", LedgerJson("{}"),
                       [&ok](const base::json::Value& v) {
                         base::json::ObjectDecoder d(v, "");
                         d.Required("ok", ok);
                         return d.Finish();
                       });
  }

  // "status failure metadata input output total resolved request finished" of the only row.
  std::string Row() {
    // concat_ws skips NULL arguments, so each nullable column is turned into '-' to keep its
    // position. Over an empty table string_agg yields NULL, which the tests see as "<null>". A
    // second row would be joined with ';' and break the comparison.
    return db_.Text(
        "SELECT string_agg(concat_ws(' ', status, coalesce(failure_code, '-'), "
        "coalesce(metadata_status, '-'), coalesce(input_tokens::text, '-'), "
        "coalesce(output_tokens::text, '-'), coalesce(total_tokens::text, '-'), "
        "coalesce(resolved_model, '-'), coalesce(provider_request_id, '-'), "
        "(finished_at IS NOT NULL)::text), ';') FROM ai_usage_ledger");
  }

  members::testing::MembersDatabase db_;
  std::unique_ptr<vtest::FakeChatCompletions> fake_;
  base::uuid::Uuid actor_;
  std::shared_ptr<PostgresUsageLedger> ledger_;
  base::Context ctx_ = base::Context::Background();
};

// Checks both what the caller gets and what the row says, because the two can differ.
TEST_F(UsageLedgerTest, OutcomesAndTheirRows) {
  struct Case {
    std::string name;
    Answer answer;
    std::string error;  // "" on success
    std::string row;
  };
  // In the first case the counts 11, 7 and 18 are stored as input, output and total. Without usage
  // the call still succeeds, but its row is UNKNOWN. In both failing cases the model and request
  // id are '-' too.
  const std::vector<Case> cases = {
      {"reported", {}, "", "SUCCEEDED - REPORTED 11 7 18 served-model chatcmpl-1 true"},
      {"no usage",
       {.usage = ""},
       "",
       "UNKNOWN RESULT_UNCERTAIN - - - - served-model chatcmpl-1 true"},
      {"quota",
       {.status = 429},
       "local AI model is unavailable: AI provider quota exceeded",
       "FAILED MODEL_UNAVAILABLE - - - - - - true"},
      {"negative count",
       {.usage = R"({"completion_tokens":-1})"},
       "local AI model returned invalid output: usage token count invalid",
       "FAILED MODEL_OUTPUT_INVALID - - - - - - true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's row so that Row sees one row. TRUNCATE is used because the table
    // refuses DELETE.
    ASSERT_TRUE(db_.pool().Exec(ctx_, "TRUNCATE ai_usage_ledger"));
    fake_->Script({c.answer});
    bool ok = false;
    const base::Error err = Call(WithUsageAttribution(ctx_, Attribution()), ok);
    EXPECT_EQ(err.Message(), c.error);
    // ok is checked on success alone, since a failed call need not have reached the target.
    if (c.error.empty()) {
      EXPECT_TRUE(ok);
    }
    EXPECT_EQ(Row(), c.row);
  }
}

TEST_F(UsageLedgerTest, WithoutValidAttributionNothingIsWrittenOrSent) {
  UsageAttribution blank = Attribution();
  // Two spaces are not an empty string, so this passes only if the check trims first.
  blank.TaskType = "  ";
  UsageAttribution nilJob = Attribution();
  nilJob.LogicalJobID = base::uuid::Nil();
  // The three contexts carry no attribution, a blank task type and a nil logical job.
  for (const base::Context& ctx :
       {ctx_, WithUsageAttribution(ctx_, blank), WithUsageAttribution(ctx_, nilJob)}) {
    bool ok = false;
    EXPECT_TRUE(base::Is(Call(ctx, ok), ErrUsageAttribution));
  }
  // The attribution is valid here, so the missing model is what causes the refusal.
  auto noModel = NewUsageLedgerClient({"OPENAI_COMPATIBLE", "m"}, nullptr, ledger_, {});
  EXPECT_TRUE(base::Is(noModel->CompleteJSON(WithUsageAttribution(ctx_, Attribution()), "t",
                                             LedgerJson("{}"), "p", LedgerJson("{}"), {}),
                       ErrUsageAttribution));
  auto noModelName = NewUsageLedgerClient({"OPENAI_COMPATIBLE", " "}, nullptr, ledger_, {});
  EXPECT_TRUE(base::Is(noModelName->CompleteJSON(WithUsageAttribution(ctx_, Attribution()), "t",
                                                 LedgerJson("{}"), "p", LedgerJson("{}"), {}),
                       ErrUsageAttribution));
  EXPECT_EQ(Row(), "<null>");
  // Together with the empty table this shows that the refusal came before both the insert and the
  // HTTP request.
  EXPECT_TRUE(fake_->received().empty());
}

TEST_F(UsageLedgerTest, UnboundOrganisationFailsThePendingInsertBeforeAnyCall) {
  UsageAttribution a = Attribution();
  // A random organization that nothing else in the test creates. It passes the attribution check,
  // so the refusal comes from the insert.
  a.CompanyOrganizationID = base::uuid::NewV4();
  bool ok = false;
  const base::Error err = Call(WithUsageAttribution(ctx_, a), ok);
  // Only the prefix added by the ledger is compared, as the rest is the database's own text.
  EXPECT_TRUE(err.Message().starts_with("create pending AI usage ledger: ")) << err.Message();
  EXPECT_EQ(Row(), "<null>");
  EXPECT_TRUE(fake_->received().empty());
}

TEST_F(UsageLedgerTest, CancelledCallIsStillClosed) {
  // The server holds its answer back, so the call is still in flight when it is cancelled.
  fake_->Script({{.hold = true}});
  auto [ctx, cancel] = base::WithCancel(WithUsageAttribution(ctx_, Attribution()));
  // Call blocks this thread, so the cancellation has to come from another. Waiting for the request
  // to arrive ensures that the PENDING row has been written by then.
  std::thread canceller([&, cancel = cancel] {
    if (fake_->AwaitRequests(1)) cancel();
  });
  bool ok = false;
  const base::Error err = Call(ctx, ok);
  // Joined before the checks, because destroying a std::thread that is still joinable ends the
  // program.
  canceller.join();
  fake_->Release();
  EXPECT_TRUE(base::Is(err, ErrModelUnavailable)) << err.Message();
  // The caller gets ErrModelUnavailable, yet the row names the cancellation, because
  // UsageFailureCode looks at the context first. The final true shows that the update went through
  // although the call's context was cancelled.
  EXPECT_EQ(Row(), "FAILED CONTEXT_CANCELLED - - - - - - true");
}

TEST_F(UsageLedgerTest, ProviderTimeoutIsItsOwnCode) {
  fake_->Script({{.hold = true}});
  // With the answer held back, the 200 ms deadline runs out during the provider call.
  auto [ctx, cancel] =
      base::WithTimeout(WithUsageAttribution(ctx_, Attribution()), std::chrono::milliseconds(200));
  bool ok = false;
  const base::Error err = Call(ctx, ok);
  cancel();
  fake_->Release();
  EXPECT_TRUE(base::Is(err, ErrProviderTimeout));
  // The context's deadline has passed as well, but the provider timeout is tested before it.
  EXPECT_EQ(Row(), "FAILED PROVIDER_TIMEOUT - - - - - - true");
}

TEST_F(UsageLedgerTest, FailedFinalisationFailsASuccessfulCall) {
  bool ok = false;
  const base::Error err = Call(WithUsageAttribution(ctx_, Attribution()), ok,
                               std::make_shared<FailingFinalize>(ledger_));
  // The scripted server is left at its default answer, so the error comes from the ledger alone.
  EXPECT_EQ(err.Message(), "finalize AI usage ledger: disk on fire");
  // The real insert ran and the update did not, so the row is still PENDING and has no finish
  // time.
  EXPECT_EQ(Row(), "PENDING - - - - - - - false");
}

TEST_F(UsageLedgerTest, TableAllowsOneFinalTransitionAndNoDeletion) {
  bool ok = false;
  // Leaves one closed row, which the statements below then try to change. A false error means
  // success.
  ASSERT_FALSE(Call(WithUsageAttribution(ctx_, Attribution()), ok));
  const std::string id = db_.Text("SELECT id::text FROM ai_usage_ledger");
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"UPDATE ai_usage_ledger SET status = 'FAILED', failure_code = 'MODEL_UNAVAILABLE'",
       "AI usage ledger allows only PENDING to a final state"},
      {"DELETE FROM ai_usage_ledger", "AI usage ledger does not allow delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto changed = db_.pool().Exec(ctx_, c.sql);
    ASSERT_FALSE(changed);
    // State and text are both checked, so that some other SQL error cannot pass for the table's
    // refusal.
    EXPECT_EQ(base::pg::SqlState(changed.error()), "55000");
    EXPECT_NE(changed.error().Message().find(c.message), std::string::npos);
  }
  // Finalising the closed row again changes nothing and says so.
  const base::Error again = ledger_->Finalize(ctx_, {.AttemptID = *base::uuid::Parse(id),
                                                     .Status = "FAILED",
                                                     .usage = {},
                                                     .FailureCode = "MODEL_UNAVAILABLE",
                                                     .FinishedAt = db_.clock().Now()});
  // The row is no longer PENDING, so the update matches nothing and Finalize returns kNoRows.
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace platform::ai
