/*
 * Runs the binding store against a real test database, with a fixed clock so that timestamps can
 * be compared exactly. Each test starts from one valid activation, or from a row inserted by hand,
 * and changes only what it is about. Besides the returned error, the tests read the tables back,
 * because a refused bind must leave the binding, the users and the gateway state as they were. In
 * the checks on Bind, a returned error that converts to false means success.
 */
#include "platform/companyconnection/binding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/timeutil/clock.h"
#include "platform/product/identity_testing.h"
#include "tests/database/test_database.h"

namespace platform::companyconnection {
namespace {

constexpr char kInstallation[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOrganization[] = "66666666-7777-4888-9999-aaaaaaaaaaaa";
// A minimal row, used only to see whether Bind empties the table; its key bytes are placeholders.
constexpr char kGatewayState[] =
    "INSERT INTO b2b_gateway_state (installation_id, tax_id, encryption_private_key, signing_seed, "
    "enrollment_nonce, stage, created_at) VALUES ('i', '12345675', '\\x00', '\\x00', 'n', "
    "'PENDING', now())";
// The SQL checks below repeat this value as to_timestamp(1750000000), so both have to change
// together.
const base::Time kBindTime = base::Time::FromUnixSeconds(1'750'000'000);

// Passes every check in Bind once the test identity is configured, so a test that alters one field
// knows which rule caused the refusal.
Activation GoodActivation() {
  return Activation{
      .InstallationID = kInstallation,
      .Product = "SAMPLE",
      .OrganizationID = kOrganization,
      .OrganizationName = "Acme 工程",
      .Hostname = "acme.velmaris.com",
      .TunnelToken = "tunnel-token",
      .TaxID = "12345675",
      .InstallationCredential = "",
      .Admin = {
          .Subject = "tarnvik:alice", .Account = "alice@example.com", .DisplayName = "Alice"}};
}

class BindingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to run before any Bind, which compares the activation's product, SAMPLE, with the
    // configured product code.
    product::ConfigureTestIdentity();
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    // The store is an optional because its pool exists only after the database has been created.
    store_.emplace(db_->pool(), base::timeutil::FixedClock(kBindTime));
  }
  base::pg::Pool pool() { return db_->pool(); }
  // A failed ASSERT leaves only this helper; the calling test carries on with the failure
  // recorded.
  void Exec(const std::string& sql) {
    auto r = pool().Exec(ctx_, sql);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and -1 is returned, a number no count can equal.
  std::int64_t Count(const std::string& sql) {
    auto row = pool().QueryRow(ctx_, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }
  std::string Text(const std::string& sql) {
    auto row = pool().QueryRow(ctx_, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("?") : "?";
  }
  // Writes past the store, so that rows which Bind would refuse can be planted for Load. The old
  // row is deleted first because the table holds a single binding. The tax id is left out and
  // stays NULL.
  void InsertRow(const std::string& name, const std::string& host,
                 const std::string& stage = "ACTIVE") {
    Exec("DELETE FROM company_binding");
    auto r = pool().Exec(ctx_,
                         "INSERT INTO company_binding (installation_id, organization_id, "
                         "organization_name, hostname, stage, created_at, updated_at) VALUES "
                         "($1, $2, $3, $4, $5, now(), now())",
                         base::pg::Param::Uuid(kInstallation), base::pg::Param::Uuid(kOrganization),
                         name, host, stage);
    ASSERT_TRUE(r) << r.error().Message();
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before store_, so the store and its pool are destroyed before the database.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::optional<PostgresBindingStore> store_;
};

TEST_F(BindingStoreTest, NoRowIsTheLocalStage) {
  base::Result<CompanyBinding> got = store_->Load(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrCompanyBindingNotFound));
  EXPECT_EQ(got.error().Message(), "company binding not found");
}

TEST_F(BindingStoreTest, LoadValidatesTheStoredRow) {
  struct Case {
    std::string name, host, stage;
    bool valid;
  };
  // The refused rows each break one rule: space around the name, a foreign domain, a second label,
  // an upper-case letter, a hyphen at either end, a label of 64 characters where 63 is the limit,
  // the two reserved hosts, and a trailing dot. The single-letter label marks the lower limit.
  const Case kCases[] = {
      {"Acme 工程", "acme.velmaris.com", "ACTIVE", true},
      {"Acme", "a.velmaris.com", "COMPANY_PENDING", true},
      {"Acme", "a-1.velmaris.com", "ACTIVE", true},
      {"Acme ", "acme.velmaris.com", "ACTIVE", false},
      {" Acme", "acme.velmaris.com", "ACTIVE", false},
      {"Acme", "acme.example.com", "ACTIVE", false},
      {"Acme", "a.b.velmaris.com", "ACTIVE", false},
      {"Acme", "Acme.velmaris.com", "ACTIVE", false},
      {"Acme", "-acme.velmaris.com", "ACTIVE", false},
      {"Acme", "acme-.velmaris.com", "ACTIVE", false},
      {"Acme", std::string(64, 'a') + ".velmaris.com", "ACTIVE", false},
      {"Acme", "www.velmaris.com", "ACTIVE", false},
      {"Acme", "connector.velmaris.com", "ACTIVE", false},
      {"Acme", "acme.velmaris.com.", "ACTIVE", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " / " + c.host);
    InsertRow(c.name, c.host, c.stage);
    base::Result<CompanyBinding> got = store_->Load(ctx_);
    if (c.valid) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->installation_id, kInstallation);
      EXPECT_EQ(got->organization_id, kOrganization);
      EXPECT_EQ(got->hostname, c.host);
      EXPECT_EQ(got->stage, c.stage);
      // InsertRow sets no tax id, so this shows that NULL is read as absent and does not make the
      // row invalid.
      EXPECT_FALSE(got->tax_id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), errCompanyBindingInvalid));
      EXPECT_EQ(got.error().Message(), "company binding is invalid");
    }
  }
}

TEST_F(BindingStoreTest, BindWritesTheRowAndTheFirstAdministrator) {
  ASSERT_FALSE(store_->Bind(ctx_, GoodActivation()));
  base::Result<CompanyBinding> got = store_->Load(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->hostname, "acme.velmaris.com");
  EXPECT_EQ(got->stage, "ACTIVE");
  EXPECT_EQ(got->tax_id, "12345675");
  EXPECT_EQ(Count("SELECT count(*) FROM local_users WHERE external_subject = 'tarnvik:alice' AND "
                  "local_role = 'ADMIN' AND is_active AND email = 'alice@example.com' AND "
                  "tarnvik_organization_id = '66666666-7777-4888-9999-aaaaaaaaaaaa'"),
            1);
  // Both columns come from the one clock reading, so they must match each other and the fixed
  // time.
  EXPECT_EQ(Count("SELECT count(*) FROM company_binding WHERE created_at = updated_at AND "
                  "created_at = to_timestamp(1750000000)"),
            1);
}

TEST_F(BindingStoreTest, RebindUpdatesKeepsCreationAndEmptiesGatewayState) {
  ASSERT_FALSE(store_->Bind(ctx_, GoodActivation()));
  // Moves the creation time away from the bind time and fills the OAuth columns; otherwise the
  // checks after the second bind could not tell kept or cleared values from untouched ones.
  Exec(
      "UPDATE company_binding SET created_at = to_timestamp(1000), oauth_provider = 'TARNVIK', "
      "oauth_client_id = 'client', "
      "oauth_callback_url = 'https://acme.velmaris.com/api/auth/callback/tarnvik'");
  Exec(kGatewayState);
  ASSERT_EQ(Count("SELECT count(*) FROM b2b_gateway_state"), 1);
  Activation again = GoodActivation();
  again.OrganizationName = "Acme 新名";
  again.Hostname = "acme2.velmaris.com";
  // An empty tax id on a re-bind must clear the stored number, not keep it.
  again.TaxID = "";
  again.Admin.Subject = "tarnvik:bob";
  ASSERT_FALSE(store_->Bind(ctx_, again));
  base::Result<CompanyBinding> got = store_->Load(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->organization_name, "Acme 新名");
  EXPECT_EQ(got->hostname, "acme2.velmaris.com");
  EXPECT_FALSE(got->tax_id);
  // created_at is still 1000 while updated_at has moved to the bind time, which shows that the
  // conflict branch updated the row and did not replace it.
  EXPECT_EQ(Count("SELECT count(*) FROM company_binding WHERE oauth_provider IS NULL AND "
                  "created_at = to_timestamp(1000) AND updated_at = to_timestamp(1750000000)"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM b2b_gateway_state"), 0);
  // An active administrator existed already, so bob's row is never made.
  EXPECT_EQ(Count("SELECT count(*) FROM local_users WHERE external_subject = 'tarnvik:bob'"), 0);
}

TEST_F(BindingStoreTest, BindRefusesMismatchesAndChangesNothing) {
  ASSERT_FALSE(store_->Bind(ctx_, GoodActivation()));
  Exec(kGatewayState);
  struct Case {
    std::string name;
    std::string installation, organization;
  };
  // Each row changes one of the two ids and keeps the other, so a difference in either one alone
  // must be enough for a refusal.
  const Case kCases[] = {
      {"another organisation", kInstallation, "77777777-7777-4888-9999-aaaaaaaaaaaa"},
      {"another installation", "22222222-2222-4333-8444-555555555555", kOrganization},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Activation other = GoodActivation();
    other.InstallationID = c.installation;
    other.OrganizationID = c.organization;
    // A new hostname makes an unwanted write visible: the stored row would no longer say
    // acme.velmaris.com.
    other.Hostname = "other.velmaris.com";
    base::Error err = store_->Bind(ctx_, other);
    EXPECT_TRUE(base::Is(err, ErrCompanyBindingMismatch)) << err.Message();
    EXPECT_EQ(Text("SELECT hostname FROM company_binding"), "acme.velmaris.com");
    // The gateway row must survive, so the deletion may happen only after the identities have been
    // compared.
    EXPECT_EQ(Count("SELECT count(*) FROM b2b_gateway_state"), 1);
  }
}

TEST_F(BindingStoreTest, BindRefusesBrokenActivationsBeforeTheDatabase) {
  struct Case {
    std::string name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(Activation&);
  };
  // The first entry is a well-formed UUID and fails only because its final A is not lower case.
  // The subject of 201 bytes after the prefix is 209 in total, one above the limit of 208; the
  // account and the display name are likewise one byte over their 200.
  const Case kCases[] = {
      {"upper-case installation id",
       [](Activation& a) { a.InstallationID = "11111111-2222-4333-8444-55555555555A"; }},
      {"nil installation id",
       [](Activation& a) { a.InstallationID = "00000000-0000-0000-0000-000000000000"; }},
      {"nil organisation",
       [](Activation& a) { a.OrganizationID = "00000000-0000-0000-0000-000000000000"; }},
      {"other product", [](Activation& a) { a.Product = "OVK"; }},
      {"name with trailing space", [](Activation& a) { a.OrganizationName = "Acme "; }},
      {"empty name", [](Activation& a) { a.OrganizationName = ""; }},
      {"host outside the domain", [](Activation& a) { a.Hostname = "acme.example.com"; }},
      {"website host", [](Activation& a) { a.Hostname = "www.velmaris.com"; }},
      {"tax id of 7 digits", [](Activation& a) { a.TaxID = "1234567"; }},
      {"tax id of 9 digits", [](Activation& a) { a.TaxID = "123456789"; }},
      {"subject without prefix", [](Activation& a) { a.Admin.Subject = "alice"; }},
      {"subject of only the prefix", [](Activation& a) { a.Admin.Subject = "tarnvik:"; }},
      {"subject of 201 bytes after the prefix",
       [](Activation& a) { a.Admin.Subject = "tarnvik:" + std::string(201, 'x'); }},
      {"subject with trailing space", [](Activation& a) { a.Admin.Subject = "tarnvik:alice "; }},
      {"account of 201 bytes", [](Activation& a) { a.Admin.Account = std::string(201, 'a'); }},
      {"display name of spaces", [](Activation& a) { a.Admin.DisplayName = "   "; }},
      {"display name of 201 bytes",
       [](Activation& a) { a.Admin.DisplayName = std::string(201, 'd'); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Activation a = GoodActivation();
    c.change(a);
    EXPECT_TRUE(base::Is(store_->Bind(ctx_, a), ErrCompanyBindingMismatch));
    // No row may appear for any entry. The table therefore stays empty throughout, and no entry
    // can be refused merely for differing from an earlier binding.
    EXPECT_EQ(Count("SELECT count(*) FROM company_binding"), 0);
  }
  // The counterpart of the 201-byte entry: 8 bytes of prefix plus 200 make exactly 208, which must
  // still be accepted.
  Activation longest = GoodActivation();
  longest.Admin.Subject = "tarnvik:" + std::string(200, 'x');
  EXPECT_FALSE(store_->Bind(ctx_, longest));
}

TEST_F(BindingStoreTest, AdministratorRowRules) {
  struct Case {
    std::string name;
    std::string existing;  // SQL inserting a row with subject 'tarnvik:alice', or empty
    std::string account;
    bool bound;
    std::string email_after;
  };
  // None of the existing users counts as a company administrator: one is an inactive member, the
  // other is the system administrator. Bind therefore reaches its user insert in all three cases
  // and meets the conflict on the subject in the last two.
  const Case kCases[] = {
      {"a new row", "", "alice@example.com", true, "alice@example.com"},
      {"a member becomes the administrator, keeping its e-mail when the account is no address",
       "INSERT INTO local_users (id, external_subject, display_name, phone, email, local_role, "
       "is_active, is_system_administrator, created_at, updated_at) VALUES (gen_random_uuid(), "
       "'tarnvik:alice', 'Old', '', "
       "'old@example.com', 'MEMBER', false, false, to_timestamp(1000), to_timestamp(1000))",
       "not an address", true, "old@example.com"},
      {"the system administrator's subject fails the bind",
       "INSERT INTO local_users (id, external_subject, display_name, phone, email, local_role, "
       "is_active, is_system_administrator, created_at, updated_at) VALUES (gen_random_uuid(), "
       "'tarnvik:alice', 'Sys', '', "
       "'', 'ADMIN', true, true, to_timestamp(1000), to_timestamp(1000))",
       "alice@example.com", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both deletions are needed for every case to be a first bind. A leftover alice would already
    // be the company's administrator, and Bind would then skip the step under test.
    Exec("DELETE FROM company_binding");
    Exec("DELETE FROM local_users WHERE external_subject = 'tarnvik:alice'");
    if (!c.existing.empty()) Exec(c.existing);
    Activation a = GoodActivation();
    a.Admin.Account = c.account;
    base::Error err = store_->Bind(ctx_, a);
    if (!c.bound) {
      EXPECT_TRUE(base::Is(err, ErrCompanyBindingMismatch)) << err.Message();
      // The binding is written before the administrator step fails, so an empty table here proves
      // that the whole transaction was rolled back.
      EXPECT_EQ(Count("SELECT count(*) FROM company_binding"), 0);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Text("SELECT email || '/' || local_role || '/' || is_active::text || '/' || "
                   "display_name FROM local_users WHERE external_subject = 'tarnvik:alice'"),
              c.email_after + "/ADMIN/true/Alice");
  }
}

}  // namespace
}  // namespace platform::companyconnection
