/*
 * Tests the runtime from the stored configuration through to the provider request and the ledger
 * row, using a test database and a fake chat completions server. A test puts the configuration
 * into a state by SQL, takes a snapshot, sends calls through the client and then checks what the
 * fake received and what the ledger recorded. The state must be set before the snapshot, because a
 * client keeps what was read when it was made. Plain, bearer, routing gateway and local agent
 * configurations each get a run.
 */
#include "platform/ai/runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json/reader.h"
#include "platform/ai/agent_testing.h"
#include "platform/members/members_testing.h"
#include "platform/product/identity_testing.h"
#include "tests/fakes/chat_completions.h"

namespace platform::ai {
namespace {

// GoogleTest creates a new fixture object for each test, so a stored key or a received request in
// one test is not seen by the next.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fake_
    // without checking it.
    ASSERT_TRUE(db_.ok());
    auto fake = vtest::FakeChatCompletions::StartHTTP();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    store_ = std::make_shared<ProviderConfigurationStore>(db_.pool(), db_.clock().AsClock());
    secrets_ = std::make_shared<MemoryProviderSecretStore>();
    actor_ = db_.AddUser({});
    // The only schema with a contract; other names used in the tests, such as "other" and "x",
    // show the behaviour without one.
    contracts_.Versions["inquiry_decompose"] = "3";
    contracts_.TokenLimits["inquiry_decompose"] = 8000;
  }
  // The row in a state the table allows, straight through SQL.
  void Set(const std::string& set) {
    // The text goes into the statement as it is, so callers quote their own strings. Columns that
    // are not named keep their values, which lets one Set build on an earlier one.
    auto done = db_.pool().Exec(db_.ctx(), "UPDATE ai_provider_configuration SET " + set);
    ASSERT_TRUE(done) << done.error().Message();
  }
  void Enable(const std::string& more = "") {
    // The adapter and the authentication mode are left as they are in the row. more is appended
    // straight after the last assignment, so it must begin with a comma, as in ",
    // structured_image_verified_at = now()".
    Set("enabled = true, endpoint = '" + fake_->origin() +
        "/v1', model = 'm', structured_text_verified_at = now()" + more);
  }
  base::Result<std::shared_ptr<ModelClient>> Snapshot() {
    return NewConfiguredModelClient(db_.ctx(), db_.pool(), store_, db_.clock().AsClock(),
                                    contracts_, {secrets_});
  }
  base::Error Call(ModelClient& client, const std::string& schemaName) {
    // The attribution travels in the context, apart from the request. Each call gets a new
    // LogicalJobID, while TaskType and ContractVersion stay the same whatever schemaName is.
    const base::Context ctx =
        WithUsageAttribution(db_.ctx(), {.ActorID = actor_,
                                         .CompanyOrganizationID = std::nullopt,
                                         .LogicalJobID = base::uuid::NewV4(),
                                         .AIJobID = std::nullopt,
                                         .TaskType = "INQUIRY_DECOMPOSE",
                                         .ContractVersion = "3"});
    // The result converts to true on failure, so the tests expect success with
    // ASSERT_FALSE(Call(...)).
    return client.CompleteJSON(ctx, schemaName, *base::json::Parse(R"({"type":"object"})"), "p",
                               base::json::Value::Object(), {});
  }

  members::testing::MembersDatabase db_;
  std::unique_ptr<vtest::FakeChatCompletions> fake_;
  std::shared_ptr<ProviderConfigurationStore> store_;
  std::shared_ptr<MemoryProviderSecretStore> secrets_;
  base::uuid::Uuid actor_;
  TaskContracts contracts_;
};

TEST_F(RuntimeTest, UnusableConfigurationsGiveNoClient) {
  struct Case {
    std::string name;
    std::string set;
    const base::Error* error;
  };
  // The order matters, since all cases change the same row. The third names only the adapter and
  // the endpoint and takes the enabled flag, bearer mode, has_api_key and the timestamp from the
  // second; it therefore passes the availability check and fails at the empty secret store.
  const std::vector<Case> cases = {
      {"seeded", "enabled = false", &ErrAINotConfigured},
      {"bearer for the routing gateway",
       "enabled = true, adapter = 'OMNIROUTE', authentication_mode = 'BEARER_API_KEY', "
       "has_api_key = true, endpoint = 'http://127.0.0.1:20128/v1', model = 'm', "
       "structured_text_verified_at = now()",
       &ErrAINotConfigured},
      {"bearer without a readable key", "adapter = 'OPENAI_COMPATIBLE', endpoint = 'https://h/v1'",
       &ErrProviderSecretUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(c.set);
    auto client = Snapshot();
    ASSERT_FALSE(client);
    EXPECT_TRUE(base::Is(client.error(), *c.error)) << client.error().Message();
  }
  // Each refusal comes before a completion is sent, so the fake must have seen no request.
  EXPECT_TRUE(fake_->received().empty());
}

TEST_F(RuntimeTest, SnapshotCarriesTheContractsAndRecordsUsage) {
  Enable();
  auto client = Snapshot();
  ASSERT_TRUE(client) << client.error().Message();
  // Enable sets no image timestamp, so the client must not offer the image operation.
  EXPECT_EQ(std::dynamic_pointer_cast<ImageModelClient>(*client), nullptr);
  // A later change reaches only later snapshots.
  Set("enabled = false");
  // This client was built while the configuration was enabled and does not read it again, so both
  // calls still succeed.
  ASSERT_FALSE(Call(**client, "inquiry_decompose"));
  ASSERT_FALSE(Call(**client, "other"));
  const auto got = fake_->received();
  ASSERT_EQ(got.size(), 2u);
  // 8000 is the contract's limit for inquiry_decompose. "other" has none, so MaxTokens stays 0 and
  // the adapter sends its own 4000.
  EXPECT_NE(got[0].body.find(R"("max_tokens":8000)"), std::string::npos);
  EXPECT_NE(got[1].body.find(R"("max_tokens":4000)"), std::string::npos);
  // Both rows give the same text, so the aggregate needs no ORDER BY to be stable.
  EXPECT_EQ(db_.Text("SELECT string_agg(provider || ' ' || configured_model || ' ' || status, ';') "
                     "FROM ai_usage_ledger"),
            "OPENAI_COMPATIBLE m SUCCEEDED;OPENAI_COMPATIBLE m SUCCEEDED");
}

TEST_F(RuntimeTest, ImageVerificationGivesTheImageClient) {
  // The text timestamp from Enable is needed too: without it Snapshot refuses before it looks at
  // the image one.
  Enable(", structured_image_verified_at = now()");
  auto client = Snapshot();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_NE(std::dynamic_pointer_cast<ImageModelClient>(*client), nullptr);
}

TEST_F(RuntimeTest, BearerSnapshotSendsTheStoredKey) {
  auto ca = vtest::TestCA::Create();
  ASSERT_TRUE(ca);
  auto https = vtest::FakeChatCompletions::StartHTTPS(*ca);
  ASSERT_TRUE(https);
  Set("enabled = true, endpoint = '" + (*https)->origin() +
      "/v1', model = 'm', authentication_mode = 'BEARER_API_KEY', has_api_key = true, "
      "structured_text_verified_at = now()");
  // has_api_key in the row is only a flag; the key has to be stored separately for the snapshot to
  // read it.
  ASSERT_FALSE(secrets_->Replace(db_.ctx(), "sk-9"));
  // Built directly because NewConfiguredRuntime leaves the factory's transport at its default, and
  // this test has to supply its own. The empty clock selects the system clock.
  ConfiguredModelRuntime runtime(store_, secrets_, NewPostgresUsageLedger(db_.pool()), {},
                                 contracts_,
                                 StandardProviderAdapterFactory(nullptr, (*https)->Transport()));
  auto client = runtime.Snapshot(db_.ctx());
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_FALSE(Call(**client, "x"));
  // at(0) throws if no request arrived, which fails the test instead of reading past the end.
  EXPECT_EQ((*https)->received().at(0).authorization, "Bearer sk-9");
}

// The factory builds the gateway's adapter for its fixed address, which the test maps to the
// fake; the ledger then carries the gateway's usage name.
TEST_F(RuntimeTest, RoutingGatewaySnapshotSendsToTheFixedAddress) {
  Set("enabled = true, adapter = 'OMNIROUTE', authentication_mode = 'NONE', "
      "endpoint = 'http://127.0.0.1:20128/v1', model = 'vendor/m', "
      "structured_text_verified_at = now()");
  fake_->Script({{.headers = {{"X-OmniRoute-Decision", "strategy=single;provider=p"},
                              {"X-OmniRoute-Provider", "p"},
                              {"X-OmniRoute-Model", "m"},
                              {"X-OmniRoute-Compression", "off"}}}});
  base::http::ClientOptions transport;
  transport.connect_to = {{"127.0.0.1:20128", "127.0.0.1:" + std::to_string(fake_->port())}};
  ConfiguredModelRuntime runtime(store_, secrets_, NewPostgresUsageLedger(db_.pool()), {},
                                 contracts_, StandardProviderAdapterFactory(nullptr, transport));
  auto client = runtime.Snapshot(db_.ctx());
  ASSERT_TRUE(client) << client.error().Message();
  const base::Error err = Call(**client, "x");
  ASSERT_FALSE(err) << err.Message();
  // Asserted rather than expected, because the next check indexes the first request.
  ASSERT_EQ(fake_->received().size(), 1u);
  EXPECT_EQ(fake_->received()[0].path, "/v1/chat/completions");
  // The ledger must carry the configured model "vendor/m", not the "m" that the scripted response
  // header names.
  EXPECT_EQ(db_.Text("SELECT provider || ' ' || configured_model || ' ' || status "
                     "FROM ai_usage_ledger"),
            "OMNIROUTE vendor/m SUCCEEDED");
}

TEST_F(RuntimeTest, LocalAgentSnapshotRunsTheAgent) {
  Set("enabled = true, adapter = 'AGY_CLI', authentication_mode = 'NONE', "
      "endpoint = 'local://agy', model = 'agy-model', structured_text_verified_at = now()");
  // Declared before agents and client, so the fake installation is destroyed after both of them.
  testing::FakeAGYInstall agy;
  auto agents = std::make_shared<AgentProcesses>(agy.Environment());
  auto client = NewConfiguredModelClient(db_.ctx(), db_.pool(), store_, db_.clock().AsClock(),
                                         contracts_, {secrets_}, agents);
  ASSERT_TRUE(client) << client.error().Message();
  const base::Error err = Call(**client, "x");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(agy.Records("start").size(), 1u);
  // The missing metadata is recorded in its own column and does not turn the successful call into
  // a failure.
  EXPECT_EQ(db_.Text("SELECT provider || ' ' || configured_model || ' ' || status || ' ' || "
                     "metadata_status FROM ai_usage_ledger"),
            "AGY_CLI agy-model SUCCEEDED UNAVAILABLE");
}

}  // namespace
}  // namespace platform::ai
