#include "cmd/varnestra-local-admin-bind/bind_command.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/localadmin/account.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "tests/database/test_database.h"

namespace localadminbind {
namespace {

const base::Context kCtx = base::Context::Background();
constexpr char kAdmin[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

EnvReader EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(LocalAdminBindCommand, MalformedCommandLinesReachNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--user-id="},
      {"--user-id"},
      {std::string("--user-id=") + kAdmin, "extra"},
      {"--user-id", kAdmin, "extra"},
      {"--help"},
      {"-h"},
      {"--other=1"},
      {"--user-id=not-a-uuid"},
      {kAdmin},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    int reached = 0;
    std::ostringstream out;
    const base::Error got = run(
        kCtx, args, EnvOf({}), out,
        [&](const base::Context&, std::string_view, std::string_view) -> base::Result<std::string> {
          ++reached;
          return std::string("postgresql://db");
        },
        [&](const base::Context&, std::string_view, const base::uuid::Uuid&) {
          ++reached;
          return base::Error();
        });
    EXPECT_EQ(got.Message(), "invalid command arguments");
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(LocalAdminBindCommand, BindingErrorsBecomeFixedTexts) {
  struct Case {
    const char* name;
    base::Error bind_err;
    const char* want;
  };
  const Case cases[] = {
      {"configured", base::Wrap(platform::localadmin::ErrAlreadyConfigured, "bind"),
       "local administrator is already configured"},
      {"not found", platform::localadmin::ErrUserNotFound,
       "local administrator user was not found"},
      {"ineligible", platform::localadmin::ErrUserIneligible,
       "local administrator user is ineligible"},
      {"database", base::Error("exec: connection to 10.0.0.5 refused (password=secret)"),
       "local administrator binding failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    const base::Error got = run(
        kCtx, {"-user-id", kAdmin}, EnvOf({}), out,
        [](const base::Context&, std::string_view, std::string_view) -> base::Result<std::string> {
          return std::string("postgresql://db");
        },
        [&](const base::Context&, std::string_view, const base::uuid::Uuid&) {
          return c.bind_err;
        });
    EXPECT_EQ(got.Message(), c.want);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(LocalAdminBindCommand, DevelopmentModeWithoutDatabaseURLNeedsConfiguration) {
  std::ostringstream out;
  const base::Error got = run(kCtx, {std::string("--user-id=") + kAdmin},
                              EnvOf({{"VARNESTRA_RUNTIME_MODE", "development"}}), out,
                              platform::runtimeconfig::DatabaseURL, bindExisting);
  EXPECT_EQ(got.Message(), "database configuration is required");
  const base::Error installed =
      run(kCtx, {std::string("--user-id=") + kAdmin},
          EnvOf({{"VARNESTRA_RUNTIME_MODE", "installed"}, {"DATABASE_URL", "postgresql://a@b/c"}}),
          out, platform::runtimeconfig::DatabaseURL, bindExisting);
  EXPECT_EQ(installed.Message(), "DATABASE_URL is not allowed in installed runtime mode");
}

TEST(LocalAdminBindCommand, BindsAnActiveAdministratorOnce) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->pool().Exec(
      kCtx,
      "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
      "created_at, updated_at) VALUES "
      "($1::uuid, 'tarnvik:admin', 'admin', 'ADMIN', true, now(), now()), "
      "('bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb', 'tarnvik:off', 'off', 'ADMIN', false, now(), "
      "now()), "
      "('cccccccc-cccc-4ccc-8ccc-cccccccccccc', 'tarnvik:member', 'member', 'MEMBER', true, "
      "now(), now())",
      std::string_view(kAdmin)));
  const EnvReader env =
      EnvOf({{"VARNESTRA_RUNTIME_MODE", "development"}, {"DATABASE_URL", db->url()}});
  struct Case {
    std::vector<std::string> args;
    const char* want;
    const char* out;
  };
  const Case cases[] = {
      {{"--user-id=bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"},
       "local administrator user is ineligible",
       ""},
      {{"--user-id", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"},
       "local administrator user is ineligible",
       ""},
      {{"--user-id=dddddddd-dddd-4ddd-8ddd-dddddddddddd"},
       "local administrator user was not found",
       ""},
      // Upper-case digits in braces name the same user.
      {{"--user-id={AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}"},
       "",
       "local administrator binding completed\n"},
      {{"--user-id=bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"},
       "local administrator is already configured",
       ""},
      {{std::string("--user-id=") + kAdmin}, "local administrator is already configured", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::ostringstream out;
    const base::Error got =
        run(kCtx, c.args, env, out, platform::runtimeconfig::DatabaseURL, bindExisting);
    EXPECT_EQ(got.Message(), c.want);
    EXPECT_EQ(out.str(), c.out);
  }
  auto row = db->pool().QueryRow(
      kCtx,
      "SELECT u.external_subject || ' ' || u.is_system_administrator || ' ' || "
      "(c.password_hash IS NULL) || ' ' || c.session_version FROM local_users u JOIN "
      "local_admin_credentials c ON c.user_id = u.id");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Get<std::string>(0).value(), "local:admin true true 0");
}

TEST(LocalAdminBindCommand, AnUnreachableDatabaseIsAFailedBinding) {
  std::ostringstream out;
  const base::Error got =
      run(kCtx, {std::string("--user-id=") + kAdmin},
          EnvOf({{"VARNESTRA_RUNTIME_MODE", "development"},
                 {"DATABASE_URL", "postgresql://u:secret@127.0.0.1:1/none?sslmode=disable"}}),
          out, platform::runtimeconfig::DatabaseURL, bindExisting);
  EXPECT_EQ(got.Message(), "local administrator binding failed");
}

}  // namespace
}  // namespace localadminbind
