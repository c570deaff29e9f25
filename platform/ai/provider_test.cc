/*
 * Tests the provider configuration store against a database prepared by the members test helper.
 * The cases cover the seeded row, the chain of writes tied to UpdatedAt, the conditions for
 * enabling, the fate of the image verification, who may write, and the identity check. Most start
 * from the untouched row, which is why their first write passes nullopt as the expected time.
 * Refusals are mostly seen as ErrProviderConfigurationChanged, so each case varies one condition
 * and keeps the others satisfied.
 */
#include "platform/ai/provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "platform/members/members_testing.h"

namespace platform::ai {
namespace {

using members::testing::UserRow;

const ProviderConfigurationUpdate kIdentity{"OPENAI_COMPATIBLE", "https://llm.example/v1", "m",
                                            "NONE", true};

// GoogleTest constructs a new fixture for each test, so db_ and store_ are not shared between
// tests.
class ProviderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // usable database.
    ASSERT_TRUE(db_.ok());
    store_ = std::make_shared<ProviderConfigurationStore>(db_.pool(), db_.clock().AsClock());
    admin_ = db_.AddSystemAdministrator();
  }
  // A failed read also returns nullopt, the same value as the seeded row gives; the EXPECT is what
  // tells the two apart.
  std::optional<base::Time> UpdatedAt() {
    auto row = store_->Read(ctx_);
    EXPECT_TRUE(row);
    return row ? row->UpdatedAt : std::nullopt;
  }

  members::testing::MembersDatabase db_;
  std::shared_ptr<ProviderConfigurationStore> store_;
  base::uuid::Uuid admin_;
  base::Context ctx_ = base::Context::Background();
};

// Compares the whole JSON text, so a renamed, missing or additional key fails. disableThinking is
// true here although the struct defaults to false, which shows that the value came from the row.
TEST_F(ProviderStoreTest, FreshRowReadsAsSeeded) {
  auto row = store_->Read(ctx_);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(base::json::Write(ProviderConfigurationJSON(*row)),
            R"({"enabled":false,"adapter":"OPENAI_COMPATIBLE","endpoint":"","model":"",)"
            R"("authenticationMode":"NONE","disableThinking":true,"hasApiKey":false,)"
            R"("structuredTextVerifiedAt":null,"structuredImageVerifiedAt":null,)"
            R"("updatedAt":null,"updatedBy":null})");
}

// Each successful write supplies the UpdatedAt for the next one, as a real caller would do.
TEST_F(ProviderStoreTest, OptimisticWritesAgainstTheRowRead) {
  auto saved = store_->SaveStructuredTextVerified(ctx_, admin_, kIdentity, false, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_FALSE(saved->Enabled);
  // Both columns are set from the same parameter, so they must be equal to the last digit.
  EXPECT_EQ(saved->StructuredTextVerifiedAt, saved->UpdatedAt);
  EXPECT_EQ(saved->UpdatedBy, admin_);
  // A second writer that read the seeded row loses.
  EXPECT_TRUE(base::Is(
      store_->SaveStructuredTextVerified(ctx_, admin_, kIdentity, false, std::nullopt).error(),
      ErrProviderConfigurationChanged));
  // The expected time is current and only the model differs, "n" against the stored "m", so the
  // refusal comes from the identity condition.
  ProviderConfigurationUpdate other = kIdentity;
  other.Model = "n";
  EXPECT_TRUE(base::Is(store_->EnableVerified(ctx_, admin_, other, saved->UpdatedAt).error(),
                       ErrProviderConfigurationChanged));
  // The refused write must leave the row untouched, otherwise the next call would fail with a
  // stale time.
  EXPECT_EQ(UpdatedAt(), saved->UpdatedAt);
  auto enabled = store_->EnableVerified(ctx_, admin_, kIdentity, saved->UpdatedAt);
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_TRUE(enabled->Enabled);
  // The key flag follows the argument: true is stored here, and the next call sets it back to
  // false.
  auto disabled = store_->DisableCurrent(ctx_, admin_, kIdentity, true, enabled->UpdatedAt);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->Enabled);
  EXPECT_TRUE(disabled->HasAPIKey);
  auto again = store_->DisableCurrent(ctx_, admin_, kIdentity, false, disabled->UpdatedAt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->HasAPIKey);
  // Holds only if the database's clock gives a later time for the second write.
  EXPECT_GT(*again->UpdatedAt, *disabled->UpdatedAt);
}

// Saving a bearer identity without a key is allowed. Time and identity match in the second call,
// which leaves the missing key as the reason for the refusal.
TEST_F(ProviderStoreTest, BearerWithoutKeyCannotBeEnabled) {
  ProviderConfigurationUpdate bearer = kIdentity;
  bearer.AuthenticationMode = "BEARER_API_KEY";
  auto saved = store_->SaveStructuredTextVerified(ctx_, admin_, bearer, false, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(base::Is(store_->EnableVerified(ctx_, admin_, bearer, saved->UpdatedAt).error(),
                       ErrProviderConfigurationChanged));
}

// The store has no call that sets an image time, so plain SQL does it. That statement leaves
// updated_at as it was.
TEST_F(ProviderStoreTest, ImageVerificationSurvivesOnlyTheSameIdentity) {
  auto saved = store_->SaveStructuredTextVerified(ctx_, admin_, kIdentity, false, std::nullopt);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(db_.pool().Exec(ctx_,
                              "UPDATE ai_provider_configuration SET "
                              "structured_image_verified_at = updated_at"));
  auto same = store_->SaveStructuredTextVerified(ctx_, admin_, kIdentity, false, UpdatedAt());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->StructuredImageVerifiedAt.has_value());
  // Flipping this one flag from true to false makes a different identity, which is enough to clear
  // the image time.
  ProviderConfigurationUpdate thinking = kIdentity;
  thinking.DisableThinking = false;
  auto changed = store_->SaveStructuredTextVerified(ctx_, admin_, thinking, false, UpdatedAt());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->StructuredImageVerifiedAt.has_value());
}

TEST_F(ProviderStoreTest, WhoMayWriteInEachStage) {
  struct Case {
    std::string name;
    UserRow user;
    std::string stage;  // "" for no binding
    bool allowed;
  };
  // The system administrators also have the role ADMIN, so the refusal in the ACTIVE stage shows
  // that the role does not help them there. The last four refusals each break one part of the
  // organisation rule: stage, organisation, activity or role.
  const std::vector<Case> cases = {
      {"system administrator, local",
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"},
       "",
       true},
      {"system administrator, pending",
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"},
       "COMPANY_PENDING",
       true},
      {"system administrator, active",
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"},
       "ACTIVE",
       false},
      {"company administrator, active", {.role = "ADMIN"}, "ACTIVE", true},
      {"company administrator, pending", {.role = "ADMIN"}, "COMPANY_PENDING", false},
      {"administrator of another organisation",
       {.role = "ADMIN", .org = UserRow::Org::kOther},
       "ACTIVE",
       false},
      {"inactive administrator", {.role = "ADMIN", .active = false}, "ACTIVE", false},
      {"member", {.role = "MEMBER"}, "ACTIVE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own database, because a binding or a successful write would carry over.
    // The row is therefore still as seeded, nullopt matches it, and the outcome depends on the
    // actor and the stage alone.
    members::testing::MembersDatabase db;
    ASSERT_TRUE(db.ok());
    if (!c.stage.empty()) db.Bind(c.stage);
    const base::uuid::Uuid actor = db.AddUser(c.user);
    ProviderConfigurationStore store(db.pool(), db.clock().AsClock());
    auto saved = store.SaveStructuredTextVerified(ctx_, actor, kIdentity, false, std::nullopt);
    EXPECT_EQ(saved.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_TRUE(base::Is(saved.error(), ErrProviderConfigurationChanged));
    }
  }
}

TEST_F(ProviderStoreTest, IdentityRuleBeforeAnyStatement) {
  struct Case {
    ProviderConfigurationUpdate identity;
    const base::Error* error;
  };
  // The first entry fails on the adapter, the next two on a key mode with an adapter that takes
  // none, and the last on a mode unknown to the adapter that does accept keys.
  const std::vector<Case> cases = {
      {{"OTHER", "", "", "NONE", true}, &ErrUnsupportedProviderAdapter},
      {{"OMNIROUTE", "", "", "BEARER_API_KEY", true}, &ErrUnsupportedAuthenticationMode},
      {{"AGY_CLI", "", "", "BEARER_API_KEY", true}, &ErrUnsupportedAuthenticationMode},
      {{"OPENAI_COMPATIBLE", "", "", "BASIC", true}, &ErrUnsupportedAuthenticationMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity.Adapter + " " + c.identity.AuthenticationMode);
    EXPECT_TRUE(base::Is(
        store_->SaveStructuredTextVerified(ctx_, admin_, c.identity, false, std::nullopt).error(),
        *c.error));
  }
  // Still null after all the refused saves, so none of them changed the row.
  EXPECT_EQ(UpdatedAt(), std::nullopt);
}

}  // namespace
}  // namespace platform::ai
