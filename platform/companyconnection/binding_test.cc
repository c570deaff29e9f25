#include "platform/companyconnection/binding.h"

#include <gtest/gtest.h>

#include "tests/database/test_database.h"

namespace platform::companyconnection {
namespace {

TEST(PostgresBindingStore, NoRowIsTheLocalStage) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  PostgresBindingStore store(db->pool(), base::timeutil::SystemClock());
  base::Result<CompanyBinding> got = store.Load(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kBindingNotFound));
  EXPECT_EQ(got.error().Message(), "company binding not found");
}

TEST(PostgresBindingStore, LoadsTheSingletonRow) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::optional<std::string> tax_id;
  };
  for (const Case& c : {Case{std::nullopt}, Case{"12345675"}}) {
    SCOPED_TRACE(c.tax_id.value_or("no tax id"));
    ASSERT_TRUE(db->pool().Exec(ctx, "DELETE FROM company_binding"));
    auto inserted = db->pool().Exec(
        ctx,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, tax_id, created_at, updated_at) VALUES "
        "('11111111-2222-4333-8444-555555555555', '66666666-7777-4888-9999-aaaaaaaaaaaa', "
        "'Acme 工程', 'acme.example.com', 'ACTIVE', $1, now(), now())",
        c.tax_id);
    ASSERT_TRUE(inserted) << inserted.error().Message();

    PostgresBindingStore store(db->pool(), base::timeutil::SystemClock());
    base::Result<CompanyBinding> got = store.Load(ctx);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->installation_id, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(got->organization_id, "66666666-7777-4888-9999-aaaaaaaaaaaa");
    EXPECT_EQ(got->organization_name, "Acme 工程");
    EXPECT_EQ(got->hostname, "acme.example.com");
    EXPECT_EQ(got->stage, "ACTIVE");
    EXPECT_EQ(got->tax_id, c.tax_id);
  }
}

}  // namespace
}  // namespace platform::companyconnection
