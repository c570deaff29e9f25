// The migrated schema as the stores rely on it: the names that error mapping looks up, and the
// rules the database itself enforces.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/pg/error.h"
#include "platform/schema/platformdb/platformdb.h"
#include "tests/database/test_database.h"

namespace {

const base::Context kCtx = base::Context::Background();

// GoogleTest builds a new fixture object for each test, so SetUp asks for a database before each
// one and db_ is let go after it. The helpers differ in how they treat failure: Exists records a
// test failure itself, while InsertUser hands the error back for the test to judge.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    // A fatal failure in SetUp keeps the test body from running, so the helpers and tests use db_
    // without checking it.
    ASSERT_NE(db_, nullptr);
  }

  // sql must take the name as $1 and give one boolean in its first column. A query that fails is
  // recorded as a test failure as well as answered with false, so a caller that expects false
  // cannot pass on a broken query.
  bool Exists(const char* sql, const char* name) {
    auto row = db_->pool().QueryRow(kCtx, sql, name);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row && row->Get<bool>(0).value_or(false);
  }

  // Gives the database's refusal back instead of asserting, so a test can look at its SQLSTATE and
  // constraint name; an empty Error means the row was stored. The local role is ADMIN in each row,
  // whatever the separate system_administrator flag says.
  base::Error InsertUser(const char* id, const char* subject, const char* phone = "",
                         bool system_administrator = false) {
    auto r = db_->pool().Exec(kCtx,
                              "INSERT INTO local_users (id, external_subject, display_name, "
                              "local_role, created_at, updated_at, phone, is_system_administrator) "
                              "VALUES ($1::uuid, $2, 'Tester', 'ADMIN', now(), now(), $3, $4)",
                              id, subject, phone, system_administrator);
    return r ? base::Error() : r.error();
  }

  std::unique_ptr<vtest::TestDatabase> db_;
};

TEST_F(SchemaTest, NamedConstraintsIndexesAndTriggersExist) {
  // The lookup is by name alone, without table or schema, so it shows that a constraint of that
  // name exists but not what it checks.
  const char* constraints[] = {
      "local_users_pkey",
      "local_users_external_subject_key",
      "local_users_phone_length_check",
      "quote_cases_enterprise_project_customer_type_check",
      "public_works_workbook_imports_confirmation_state_check",
      "ai_jobs_contract_version_check",
      "ai_jobs_requested_by_fkey",
      "company_binding_hostname_key",
      "company_binding_installation_id_key",
      "execution_billing_operations_pkey",
  };
  for (const char* name : constraints) {
    EXPECT_TRUE(Exists("SELECT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = $1)", name))
        << "constraint " << name;
  }
  // An index made without a constraint has no row in pg_constraint, so these names are looked up
  // in pg_indexes.
  const char* indexes[] = {
      "local_users_one_system_administrator_idx",
      "inquiry_todos_status_follow_up_idx",
      "pcces_diagnostic_jobs_owner_created_idx",
  };
  for (const char* name : indexes) {
    EXPECT_TRUE(Exists("SELECT EXISTS (SELECT 1 FROM pg_indexes WHERE indexname = $1)", name))
        << "index " << name;
  }
  const char* triggers[] = {"audit_events_immutable", "quote_versions_immutable",
                            "idempotency_records_reject_delete"};
  for (const char* name : triggers) {
    EXPECT_TRUE(Exists("SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = $1)", name))
        << "trigger " << name;
  }
}

TEST_F(SchemaTest, TablesOfEverySubsystemHaveTheirColumns) {
  struct Case {
    const char* table;
    const char* columns;  // name:type in column order
  };
  const Case cases[] = {
      {"execution_billing_operations",
       "case_id:uuid,operation_id:uuid,actor_id:uuid,request_hash:text,response:jsonb"},
      {"goose_db_version",
       "id:integer,version_id:bigint,is_applied:boolean,tstamp:timestamp without time zone"},
      {"platform_goose_db_version",
       "id:integer,version_id:bigint,is_applied:boolean,tstamp:timestamp without time zone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The whole column list is folded into one string in table order, so a column that is missing,
    // added, renamed, retyped or moved fails the same comparison. An aggregate without GROUP BY
    // gives one row even when nothing matches: a missing table yields NULL, which is compared as
    // "" and fails.
    auto row = db_->pool().QueryRow(
        kCtx,
        "SELECT string_agg(column_name || ':' || data_type, ',' ORDER BY ordinal_position) "
        "FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1",
        c.table);
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    EXPECT_EQ(row->Get<std::string>(0).value_or(""), c.columns);
  }
  // The legacy print tables that later migrations dropped are gone.
  EXPECT_FALSE(Exists("SELECT to_regclass($1) IS NOT NULL", "web_print_template_line_layers"));
}

TEST_F(SchemaTest, HistoryRowsRefuseChangeWithObjectNotInPrerequisiteState) {
  // The audit row below names this user's id as its actor, so the user is stored first.
  ASSERT_TRUE(InsertUser("00000000-0000-4000-8000-000000000001", "test:one").ok());
  auto inserted = db_->pool().Exec(
      kCtx,
      "INSERT INTO audit_events (id, actor_id, external_subject, action, resource_type, "
      "occurred_at) VALUES (gen_random_uuid(), '00000000-0000-4000-8000-000000000001', "
      "'test:one', 'TEST', 'TEST', now())");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();

  // There is no WHERE, so the statement reaches the row just inserted. That row matters: a
  // row-level trigger does not fire on an empty table, and the update would then succeed without
  // changing anything.
  auto update = db_->pool().Exec(kCtx, "UPDATE audit_events SET action = 'CHANGED'");
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(base::pg::SqlState(update.error()), "55000");
  EXPECT_NE(update.error().Message().find("immutable table audit_events does not allow UPDATE"),
            std::string::npos)
      << update.error().Message();
  // The refused update left the row in place, so the delete has something to act on too.
  auto del = db_->pool().Exec(kCtx, "DELETE FROM audit_events");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(base::pg::SqlState(del.error()), "55000");
}

TEST_F(SchemaTest, UserRulesReportTheirConstraintNames) {
  // This user takes both the subject test:one and the single system administrator's place; the
  // first and third cases below collide with it.
  ASSERT_TRUE(InsertUser("00000000-0000-4000-8000-000000000001", "test:one", "", true).ok());
  struct Case {
    const char* id;
    const char* subject;
    std::string phone;
    bool admin;
    const char* sqlstate;
    const char* constraint;
  };
  // Each case is meant to break one rule only. The first reuses the subject test:one, the second
  // has a fresh subject but a phone of 101 characters, and the third has a fresh subject but is a
  // second system administrator. 23505 is PostgreSQL's unique violation and 23514 its check
  // violation.
  const Case cases[] = {
      {"00000000-0000-4000-8000-000000000002", "test:one", "", false, "23505",
       "local_users_external_subject_key"},
      {"00000000-0000-4000-8000-000000000003", "test:three", std::string(101, '1'), false, "23514",
       "local_users_phone_length_check"},
      {"00000000-0000-4000-8000-000000000004", "test:four", "", true, "23505",
       "local_users_one_system_administrator_idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint);
    base::Error err = InsertUser(c.id, c.subject, c.phone.c_str(), c.admin);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(base::pg::SqlState(err), c.sqlstate);
    // PostgreSQL reports a unique index in the same field as a constraint, so the third case finds
    // an index name here.
    EXPECT_EQ(base::pg::ConstraintName(err), c.constraint);
  }
}

// The legacy sign-in metadata of the company binding is all three values or none. A partly
// filled row must be refused both where the product's migrations made the table and where the
// shared baseline made it on a database of its own.
TEST(CompanyBindingSchemaTest, SignInMetadataIsAllOrNothing) {
  std::unique_ptr<vtest::TestDatabase> product = vtest::TestDatabase::Create();
  ASSERT_NE(product, nullptr);
  std::unique_ptr<vtest::TestDatabase> baseline = vtest::TestDatabase::CreateEmpty();
  ASSERT_NE(baseline, nullptr);
  {
    // The block ends the life of conn before the inserts below draw on the same pool.
    base::Result<base::pg::Conn> conn = baseline->pool().Acquire(kCtx);
    ASSERT_TRUE(conn) << conn.error().Message();
    base::Result<std::int64_t> version = platform::schema::platformdb::Up(kCtx, *conn);
    ASSERT_TRUE(version) << version.error().Message();
    // The product's own version table must be absent. If it were there, the table under test might
    // come from the product's migrations, and the second round would only repeat the first.
    auto products = conn->QueryRow(kCtx, "SELECT to_regclass('goose_db_version') IS NULL");
    ASSERT_TRUE(products) << products.error().Message();
    ASSERT_TRUE(products->Get<bool>(0).value_or(false)) << "the product's migrations ran";
  }

  // The host is the hostname that each insert below stores. The last case changes only this host
  // and must be refused.
  constexpr char kUrl[] = "https://acme.velmaris.com/api/auth/callback/tarnvik";
  struct Case {
    const char* name;
    std::optional<std::string> provider, client_id, callback_url;
    bool accepted;
  };
  // A nullopt is stored as NULL. The first two cases are the accepted ones, the next four leave
  // out one or two values, and the last two fill in all three but with a client id or callback
  // host that does not fit. The same check constraint has to refuse all six.
  const Case kCases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt, true},
      {"all three", "TARNVIK", "client-1", kUrl, true},
      {"provider alone", "TARNVIK", std::nullopt, std::nullopt, false},
      {"provider and client", "TARNVIK", "client-1", std::nullopt, false},
      {"provider and callback", "TARNVIK", std::nullopt, kUrl, false},
      {"client and callback", std::nullopt, "client-1", kUrl, false},
      {"client with a space", "TARNVIK", "client 1", kUrl, false},
      {"callback of another host", "TARNVIK", "client-1",
       "https://other.velmaris.com/api/auth/callback/tarnvik", false},
  };
  struct Database {
    const char* name;
    vtest::TestDatabase* db;
  };
  // Eight cases on two databases make sixteen inserts, and the trace names both the database and
  // the case.
  for (const Database& d : {Database{"product", product.get()}, {"baseline", baseline.get()}}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.name);
      auto inserted = d.db->pool().Exec(
          kCtx,
          "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
          "hostname, stage, created_at, updated_at, oauth_provider, oauth_client_id, "
          "oauth_callback_url) VALUES ('11111111-1111-4111-8111-111111111111', "
          "'22222222-2222-4222-8222-222222222222', 'Acme', 'acme.velmaris.com', 'ACTIVE', now(), "
          "now(), $1, $2, $3)",
          c.provider, c.client_id, c.callback_url);
      // Each case uses the same installation id and hostname, so a row left behind could make the
      // next insert fail on a unique key instead of the check under test. A row that should have
      // been refused is removed too, which keeps one failure from spreading to later cases.
      if (inserted) {
        ASSERT_TRUE(d.db->pool().Exec(kCtx, "DELETE FROM company_binding"));
      }
      if (c.accepted) {
        EXPECT_TRUE(inserted) << inserted.error().Message();
        continue;
      }
      if (inserted) {
        // Records the failure without ending the test, and the continue keeps error() from being
        // called on a result that holds none.
        ADD_FAILURE() << "stored";
        continue;
      }
      EXPECT_EQ(base::pg::SqlState(inserted.error()), "23514") << inserted.error().Message();
      EXPECT_EQ(base::pg::ConstraintName(inserted.error()), "company_binding_oauth_metadata_check");
    }
  }
}

// The test of an answer's cited-source snapshots, which the answer outbox's check applies.
TEST_F(SchemaTest, CitedSourceSnapshotsOfAnAnswer) {
  // Pastes the arguments into JSON without escaping them, so they must already be escaped: "\\n"
  // in C++ puts a backslash and an n into the JSON, which jsonb reads as a newline.
  auto source = [](std::string id, std::string kind, std::string label, std::string text) {
    return "{\"id\":\"" + id + "\",\"kind\":\"" + kind + "\",\"label\":\"" + label +
           "\",\"text\":\"" + text + "\"}";
  };
  const std::string good = source("item:1", "ITEM_REFERENCE", "防水", "第一行\\n\\t第二行");
  std::string thirteen = "[";
  // The comma goes before each entry but the first, so the array stays well-formed JSON and is
  // refused for what it holds, not by the cast to jsonb.
  for (int i = 0; i < 13; ++i) thirteen += (i ? "," : "") + good;
  thirteen += "]";
  struct Case {
    std::string value;
    bool valid;
  };
  // The cases go from the outer shape, through missing, extra and mistyped keys, to the contents
  // of each value. A text of 20000 characters passes and one of 20001 does not. A tab is refused
  // in a label, though the text of the first snapshot carries a newline and a tab; the control
  // character U+0001 is refused in a text as well.
  const Case cases[] = {
      {"[]", true},
      {"[" + good + "," + source("p:2", "ARTICLE_PARAGRAPH", "說明", "內容") + "]", true},
      {"{}", false},
      {thirteen, false},
      {"[1]", false},
      {R"([{"id":"a","kind":"ITEM_REFERENCE","label":"l"}])", false},
      {R"([{"id":"a","kind":"ITEM_REFERENCE","label":"l","text":"t","x":"y"}])", false},
      {R"([{"id":1,"kind":"ITEM_REFERENCE","label":"l","text":"t"}])", false},
      {"[" + source("a b", "ITEM_REFERENCE", "l", "t") + "]", false},
      {"[" + source(std::string(161, 'a'), "ITEM_REFERENCE", "l", "t") + "]", false},
      {"[" + source("a", "PRICE", "l", "t") + "]", false},
      {"[" + source("a", "ITEM_REFERENCE", "", "t") + "]", false},
      {"[" + source("a", "ITEM_REFERENCE", "l\\t", "t") + "]", false},
      {"[" + source("a", "ITEM_REFERENCE", "l", "") + "]", false},
      {"[" + source("a", "ITEM_REFERENCE", "l", std::string(20001, 't')) + "]", false},
      {"[" + source("a", "ITEM_REFERENCE", "l", std::string(20000, 't')) + "]", true},
      {"[" + source("a", "ITEM_REFERENCE", "l", "t\\u0001") + "]", false},
  };
  for (const Case& c : cases) {
    // Some values run past 20000 characters, so the trace shows only the start.
    SCOPED_TRACE(c.value.substr(0, 120));
    auto row = db_->pool().QueryRow(
        kCtx, "SELECT line_gateway_answer_citation_sources_valid($1::jsonb)", c.value);
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    // The fallback is the opposite of what is expected, so an answer that cannot be read as a
    // boolean fails the case whether it should be valid or not.
    EXPECT_EQ(row->Get<bool>(0).value_or(!c.valid), c.valid);
  }
}

}  // namespace
