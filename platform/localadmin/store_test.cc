/*
 * Runs the administrator account store against a real PostgreSQL database and checks both what a
 * call returns and which rows it leaves. The fixture asks for a database before each test and
 * gives every store the same stepping clock, so the expected times can be written as literals.
 * Most tests begin with Setup, whose principal supplies the user id and the session version 1 that
 * the later calls need. Raw SQL through the same pool then brings about conditions the store is
 * not asked to create itself, such as a demoted administrator or a terms row with another digest.
 */
#include "platform/localadmin/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/database/test_database.h"

namespace platform::localadmin {
namespace {

// This is 2027-01-15 08:00:00 UTC, the moment the SQL literals in the tests below spell out;
// changing one means changing the others.
const base::Time kNow = base::Time::FromUnixSeconds(1'800'000'000);
const base::Context kCtx = base::Context::Background();

// Runs a query whose first column is a bigint, as count(*) gives. A failed query or an unreadable
// value is returned as -1, which no count can equal, so the caller's comparison fails too. EXPECT
// is used because the fatal ASSERT macros only work in functions returning void.
std::int64_t Count(base::pg::Pool& pool, const std::string& sql) {
  auto row = pool.QueryRow(kCtx, sql);
  EXPECT_TRUE(row) << row.error().Message();
  return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
}

// Rows the first setup writes; a failed setup must leave none.
std::int64_t AccountRows(base::pg::Pool& pool) {
  // Counts cannot be negative, so the sum is 0 only when all three are. The user is picked by its
  // subject, which keeps the service users and the rows of InsertUser out of the sum.
  return Count(pool,
               "SELECT (SELECT count(*) FROM local_users WHERE external_subject = 'local:admin') "
               "+ (SELECT count(*) FROM local_admin_credentials) "
               "+ (SELECT count(*) FROM local_admin_terms_acceptances)");
}

// Adds a user that is not the local administrator. The subject is built from the new id, so
// several users can stand side by side and none of them is 'local:admin'. Its times come from the
// database's now(), not from the stepping clock, so tests should not compare them with kNow.
base::uuid::Uuid InsertUser(base::pg::Pool& pool, const std::string& role, bool active) {
  const base::uuid::Uuid id = base::uuid::NewV4();
  auto inserted =
      pool.Exec(kCtx,
                "INSERT INTO local_users (id, external_subject, display_name, "
                "local_role, is_active, created_at, updated_at) "
                "VALUES ($1, $2, 'someone', $3, $4, now(), now())",
                base::pg::Param::Uuid(id.ToString()), "tarnvik:" + id.ToString(), role, active);
  EXPECT_TRUE(inserted) << inserted.error().Message();
  return id;
}

// Supplies the database and the clock. Stores are locals of the test bodies and so are gone before
// these members are destroyed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = vtest::TestDatabase::Create();
    // A fatal failure here makes GoogleTest skip the test body, so the tests use db without
    // checking it.
    ASSERT_TRUE(db);
  }
  // May be called several times in one test: the stores then share one database and one clock, and
  // differ only in their options.
  Store NewStore(std::vector<Option> options = {}) {
    return Store(db->pool(), clock.AsClock(), std::move(options));
  }

  std::unique_ptr<vtest::TestDatabase> db;
  // Stands still until a test calls Advance, which also moves the time for stores already built.
  base::timeutil::SteppingClock clock{kNow};
};

// Walks through the normal life of an installation: sign-in before setup is refused, setup
// succeeds once, and afterwards only the chosen password signs in.
TEST_F(StoreTest, FreshDatabaseNeedsSetupOnceAndThenSignIn) {
  Store store = NewStore();
  auto status = store.Status(kCtx);
  ASSERT_TRUE(status) << status.error().Message();
  // Compares the whole text, so the order of the keys counts, and so does writing hostname and
  // cloudState as null instead of leaving them out.
  EXPECT_EQ(ToJson(*status),
            R"({"state":"SETUP_REQUIRED","companyAccessStage":"LOCAL","hostname":null,)"
            R"("cloudState":null,"termsVersion":"2026-11-01",)"
            R"("termsUrl":"https://www.velmaris.com/legal/tarnvik/2026-11-01.html"})");
  auto signin = store.Authenticate(kCtx, "a good password");
  ASSERT_FALSE(signin);
  EXPECT_TRUE(base::Is(signin.error(), ErrSetupRequired));

  auto principal = store.Setup(kCtx, "a good password");
  ASSERT_TRUE(principal) << principal.error().Message();
  EXPECT_EQ(principal->session_version, 1);
  EXPECT_TRUE(principal->terms_acceptance_required);
  EXPECT_EQ(store.Status(kCtx)->state, kStateLoginRequired);
  // The join gives 1 only if user and credentials both exist, belong together and carry the
  // clock's time instead of the database's.
  EXPECT_EQ(Count(db->pool(),
                  "SELECT count(*) FROM local_users u JOIN local_admin_credentials c ON "
                  "c.user_id = u.id WHERE u.display_name = 'admin' AND u.local_role = 'ADMIN' "
                  "AND u.is_active AND u.is_system_administrator AND c.session_version = 1 AND "
                  "u.created_at = '2027-01-15 08:00:00+00' AND c.updated_at = u.created_at"),
            1);
  // Setup leaves the terms pending: the row names the version and the time it became required,
  // with no acceptance time yet.
  EXPECT_EQ(Count(db->pool(),
                  "SELECT count(*) FROM local_admin_terms_acceptances WHERE accepted_at IS NULL "
                  "AND document_version = '2026-11-01' AND required_at = "
                  "'2027-01-15 08:00:00+00'"),
            1);

  auto again = store.Setup(kCtx, "another password");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyConfigured));

  struct Case {
    std::string password;
    bool ok;
  };
  // "short" would break the password policy, but sign-in answers it like any other wrong password;
  // only Setup and ChangePassword report the policy.
  for (const Case& c :
       {Case{"wrong password", false}, Case{"short", false}, Case{"a good password", true}}) {
    SCOPED_TRACE(c.password);
    auto got = store.Authenticate(kCtx, c.password);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // The same principal as from Setup: still version 1, and the terms still to be accepted,
      // since nothing in between accepted them.
      EXPECT_EQ(*got, *principal);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidCredentials));
    }
  }
}

// Shows what counts as an installation in use: any user other than an inactive SYSTEM one, or a
// row in one of the named business tables.
TEST_F(StoreTest, StateFollowsPeopleAndBusinessData) {
  for (const char* sql : {"CREATE TABLE business_things (id int)", "CREATE SCHEMA extra",
                          "CREATE TABLE extra.more_things (id int)"}) {
    ASSERT_TRUE(db->pool().Exec(kCtx, sql));
  }
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string_view state;
  };
  // Each case adds a single thing to the bare state. The two user cases differ from a service user
  // in one point each: the first in its role, the second in being active.
  const Case kCases[] = {
      {"only the inactive service users", [] {}, kStateSetupRequired},
      {"an inactive MEMBER", [&] { InsertUser(db->pool(), "MEMBER", false); },
       kStateBindingRequired},
      {"an active SYSTEM user", [&] { InsertUser(db->pool(), "SYSTEM", true); },
       kStateBindingRequired},
      {"a business row",
       [&] { ASSERT_TRUE(db->pool().Exec(kCtx, "INSERT INTO business_things VALUES (1)")); },
       kStateBindingRequired},
      {"a business row in a schema",
       [&] { ASSERT_TRUE(db->pool().Exec(kCtx, "INSERT INTO extra.more_things VALUES (1)")); },
       kStateBindingRequired},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Returns to the bare state. The condition spares only rows that are both SYSTEM and inactive,
    // so it removes the inactive MEMBER by its role and the active SYSTEM user by its flag.
    for (const char* sql : {"DELETE FROM local_users WHERE local_role <> 'SYSTEM' OR is_active",
                            "DELETE FROM business_things", "DELETE FROM extra.more_things"}) {
      ASSERT_TRUE(db->pool().Exec(kCtx, sql));
    }
    c.prepare();
    Store store = NewStore({WithBusinessTables({"business_things", "extra.more_things"})});
    auto status = store.Status(kCtx);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->state, c.state);
    // A refused setup must also write nothing. Setup is not tried in the first case, where it
    // would succeed and add credentials and terms rows that the cleanup statements do not name.
    if (c.state == kStateBindingRequired) {
      auto setup = store.Setup(kCtx, "a good password");
      ASSERT_FALSE(setup);
      EXPECT_TRUE(base::Is(setup.error(), ErrSetupNotAllowed));
      EXPECT_EQ(AccountRows(db->pool()), 0);
    }
  }
}

// Covers three points of failure: before any database work, inside the transaction, and after the
// commit. Only the last one leaves rows, because by then they are committed.
TEST_F(StoreTest, AFailedSetupLeavesNothingBehind) {
  Store plain = NewStore();
  // Seven characters are too few for the policy.
  auto weak = plain.Setup(kCtx, "1234567");
  ASSERT_FALSE(weak);
  EXPECT_TRUE(base::Is(weak.error(), ErrInvalidPassword));
  EXPECT_EQ(AccountRows(db->pool()), 0);

  const base::Error kHookFailed = base::Sentinel("demo data refused");
  // The hook writes a row before it fails, so the count of 0 further down proves that the rollback
  // covers the hook's own work and not just the account rows.
  Store refusing = NewStore({WithInitialData(
      [&](const base::Context& ctx, base::pg::Tx& tx) -> base::Result<FirstRunFinisher> {
        EXPECT_TRUE(tx.Exec(ctx, "INSERT INTO business_marker VALUES (1)"));
        return base::Fail(kHookFailed);
      })});
  // Creating the table after the store is built is early enough, since the hook first runs inside
  // Setup.
  ASSERT_TRUE(db->pool().Exec(kCtx, "CREATE TABLE business_marker (id int)"));
  auto refused = refusing.Setup(kCtx, "a good password");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kHookFailed));
  EXPECT_EQ(AccountRows(db->pool()), 0);
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM business_marker"), 0);

  // The finisher sees the commit's result and its error comes back wrapped.
  base::Error seen_commit = base::Error("not called");
  Store finishing = NewStore({WithInitialData(
      [&](const base::Context& ctx, base::pg::Tx& tx) -> base::Result<FirstRunFinisher> {
        EXPECT_TRUE(tx.Exec(ctx, "INSERT INTO business_marker VALUES (2)"));
        return [&](const base::Error& commit) {
          // seen_commit starts out as an error, so finding it empty afterwards proves both that
          // the finisher ran and that the commit had succeeded.
          seen_commit = commit;
          return kHookFailed;
        };
      })});
  auto finished = finishing.Setup(kCtx, "a good password");
  ASSERT_FALSE(finished);
  EXPECT_TRUE(base::Is(finished.error(), kHookFailed));
  // The prefix is added to the message while base::Is still finds the hook's own error behind it.
  EXPECT_EQ(finished.error().Message(), "first-run setup: demo data refused");
  EXPECT_FALSE(seen_commit);
  // Setup reported an error, yet the row with value 2 is there: the finisher runs after the commit
  // and cannot roll it back.
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM business_marker"), 1);
}

// Two threads share one store and race through Setup. Whichever order they take, and even if they
// do not overlap, one must create the administrator and the other must be told that it exists.
TEST_F(StoreTest, ConcurrentSetupsCreateOneAdministrator) {
  Store store = NewStore();
  std::atomic<int> created = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto got = store.Setup(kCtx, "a good password");
      if (got) {
        ++created;
      } else if (base::Is(got.error(), ErrAlreadyConfigured)) {
        ++refused;
      } else {
        // Any other outcome, a deadlock or a unique violation for example, fails the test instead
        // of counting as a refusal.
        ADD_FAILURE() << got.error().Message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM local_admin_credentials"), 1);
}

// Follows one acceptance through time, then edits the stored row to stand for an older version and
// for a different text of the current one.
TEST_F(StoreTest, TermsAcceptanceCountsOnlyForThisVersionAndKeepsTheFirstTime) {
  Store store = NewStore();
  auto admin = store.Setup(kCtx, "a good password");
  ASSERT_TRUE(admin);
  EXPECT_EQ(store.TermsAcceptanceRequired(kCtx, admin->user_id), true);
  // An id without any user also gets true and no error.
  EXPECT_EQ(store.TermsAcceptanceRequired(kCtx, base::uuid::NewV4()), true);

  // The stored session version is 1, so a request that carries 2 is refused before it can accept
  // anything.
  auto stale = store.AcceptTerms(kCtx, 2, admin->user_id);
  EXPECT_TRUE(base::Is(stale, ErrUnauthenticated));
  // The first acceptance happens at 08:00:10 and the second at 08:00:20. The query below expects
  // 08:00:10, so the repeat must succeed without touching the row.
  clock.Advance(std::chrono::seconds(10));
  ASSERT_FALSE(store.AcceptTerms(kCtx, 1, admin->user_id));
  clock.Advance(std::chrono::seconds(10));
  ASSERT_FALSE(store.AcceptTerms(kCtx, 1, admin->user_id));
  EXPECT_EQ(store.TermsAcceptanceRequired(kCtx, admin->user_id), false);
  EXPECT_EQ(store.ValidateSession(kCtx, 1, admin->user_id)->terms_acceptance_required, false);
  EXPECT_EQ(Count(db->pool(),
                  "SELECT count(*) FROM local_admin_terms_acceptances WHERE "
                  "accepted_at = '2027-01-15 08:00:10+00' AND required_at < accepted_at"),
            1);

  // Accepting an earlier version only: the current one is required, and accepting it inserts a
  // row whose two times are one moment.
  ASSERT_TRUE(db->pool().Exec(kCtx,
                              "UPDATE local_admin_terms_acceptances SET document_version = "
                              "'2025-01-01'"));
  EXPECT_EQ(store.TermsAcceptanceRequired(kCtx, admin->user_id), true);
  ASSERT_FALSE(store.AcceptTerms(kCtx, 1, admin->user_id));
  EXPECT_EQ(Count(db->pool(),
                  "SELECT count(*) FROM local_admin_terms_acceptances WHERE document_version = "
                  "'2026-11-01' AND required_at = accepted_at"),
            1);

  // A row of this version with another digest is not ours.
  ASSERT_TRUE(db->pool().Exec(kCtx,
                              "UPDATE local_admin_terms_acceptances SET document_sha256 = "
                              "repeat('0', 64), accepted_at = NULL, required_at = now() - "
                              "interval '1 day' WHERE document_version = '2026-11-01'"));
  // The row is pending again, so its digest is what keeps it from being completed like the one
  // Setup wrote.
  EXPECT_TRUE(base::Is(store.AcceptTerms(kCtx, 1, admin->user_id), ErrInconsistentState));
}

TEST_F(StoreTest, PasswordChangeRaisesTheSessionVersion) {
  Store store = NewStore();
  auto admin = store.Setup(kCtx, "a good password");
  ASSERT_TRUE(admin);
  struct Case {
    std::string name, current, next;
    std::int64_t version;
    base::Error err;
  };
  // Each case gets one thing wrong. The short new password comes with the right current one,
  // because the policy is reported only after the current password matched.
  const Case kCases[] = {
      {"wrong current", "not the password", "a newer password", 1, ErrInvalidCredentials},
      {"new too short", "a good password", "short", 1, ErrInvalidPassword},
      {"stale session", "a good password", "a newer password", 2, ErrUnauthenticated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = store.ChangePassword(kCtx, c.version, c.current, c.next, admin->user_id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.err)) << got.error().Message();
  }
  // Still uses version 1 and the first password, so it also shows that the three refused attempts
  // changed nothing.
  auto changed =
      store.ChangePassword(kCtx, 1, "a good password", "a newer password", admin->user_id);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, (Principal{.user_id = admin->user_id, .session_version = 2}));
  // Raising the version from 1 to 2 is what ends the older sessions: the user is the same, but
  // version 1 no longer matches.
  auto old = store.ValidateSession(kCtx, 1, admin->user_id);
  ASSERT_FALSE(old);
  EXPECT_TRUE(base::Is(old.error(), ErrUnauthenticated));
  EXPECT_TRUE(store.ValidateSession(kCtx, 2, admin->user_id));
  EXPECT_TRUE(base::Is(store.Authenticate(kCtx, "a good password").error(), ErrInvalidCredentials));
  EXPECT_EQ(store.Authenticate(kCtx, "a newer password")->session_version, 2);
}

TEST_F(StoreTest, ValidateSessionRefusesAnythingButTheActiveAdministrator) {
  Store store = NewStore();
  auto admin = store.Setup(kCtx, "a good password");
  ASSERT_TRUE(admin);
  struct Case {
    std::string name, change;
    base::Error err;
  };
  // Two kinds of refusal: an administrator who was deactivated or demoted is simply not signed in,
  // while a foreign subject or a hash in no known form means that the stored account itself is
  // broken.
  const Case kCases[] = {
      {"deactivated", "UPDATE local_users SET is_active = false WHERE is_system_administrator",
       ErrUnauthenticated},
      {"demoted", "UPDATE local_users SET local_role = 'MEMBER' WHERE is_system_administrator",
       ErrUnauthenticated},
      {"other subject",
       "UPDATE local_users SET external_subject = 'x' WHERE is_system_administrator",
       ErrInconsistentState},
      {"malformed hash", "UPDATE local_admin_credentials SET password_hash = 'plain'",
       ErrInconsistentState},
  };
  // Kept so that the malformed hash can be replaced by the very same value after each case.
  auto stored = db->pool().QueryRow(kCtx, "SELECT password_hash FROM local_admin_credentials");
  ASSERT_TRUE(stored);
  const std::string hash = stored->Get<std::string>(0).value();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->pool().Exec(kCtx, c.change));
    auto got = store.ValidateSession(kCtx, 1, admin->user_id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.err)) << got.error().Message();
    // None of the cases changes is_system_administrator, so this condition still finds the row
    // whatever else was altered.
    ASSERT_TRUE(db->pool().Exec(kCtx,
                                "UPDATE local_users SET is_active = true, local_role = 'ADMIN', "
                                "external_subject = 'local:admin' WHERE is_system_administrator"));
    ASSERT_TRUE(
        db->pool().Exec(kCtx, "UPDATE local_admin_credentials SET password_hash = $1", hash));
    // Proves that the repair worked; without it, a later case could fail because of an earlier
    // change.
    ASSERT_TRUE(store.ValidateSession(kCtx, 1, admin->user_id));
  }
  auto unknown = store.ValidateSession(kCtx, 1, base::uuid::NewV4());
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnauthenticated));
}

TEST_F(StoreTest, BindExistingGivesAnAdministratorWithoutPasswordThatSetupCompletes) {
  // A bound administrator comes to an installation already in use, where the first-run data
  // would only be refused; its setup completes without it.
  int first_runs = 0;
  Store store = NewStore(
      {WithInitialData([&](const base::Context&, base::pg::Tx&) -> base::Result<FirstRunFinisher> {
        ++first_runs;
        // An empty finisher is valid, so if the hook did run, setup would go on and only the
        // counter would show it.
        return FirstRunFinisher{};
      })});
  const base::uuid::Uuid member = InsertUser(db->pool(), "MEMBER", true);
  const base::uuid::Uuid inactive = InsertUser(db->pool(), "ADMIN", false);
  const base::uuid::Uuid admin = InsertUser(db->pool(), "ADMIN", true);
  // Three users exist but none is the system administrator, so someone has to be bound first.
  EXPECT_EQ(store.Status(kCtx)->state, kStateBindingRequired);
  struct Case {
    std::string name;
    base::uuid::Uuid id;
    base::Error err;
  };
  // The member is active with the wrong role and the inactive one has the right role, so each of
  // the two conditions is tested alone.
  const Case kCases[] = {
      {"member", member, ErrUserIneligible},
      {"inactive admin", inactive, ErrUserIneligible},
      {"nobody", base::uuid::NewV4(), ErrUserNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(store.BindExisting(kCtx, c.id), c.err));
  }
  ASSERT_FALSE(store.BindExisting(kCtx, admin));
  // The same member was ineligible a moment ago; now the existing administrator decides the answer
  // before the candidate's role does.
  EXPECT_TRUE(base::Is(store.BindExisting(kCtx, member), ErrAlreadyConfigured));
  // People exist here too, but a bound administrator without a password turns the state from
  // binding into setup.
  EXPECT_EQ(store.Status(kCtx)->state, kStateSetupRequired);
  EXPECT_TRUE(base::Is(store.Authenticate(kCtx, "a good password").error(), ErrSetupRequired));

  auto principal = store.Setup(kCtx, "a good password");
  ASSERT_TRUE(principal) << principal.error().Message();
  // Setup gives the bound user its password and creates no second administrator.
  EXPECT_EQ(principal->user_id, admin);
  EXPECT_EQ(first_runs, 0);
  EXPECT_EQ(store.Status(kCtx)->state, kStateLoginRequired);
  EXPECT_EQ(store.Authenticate(kCtx, "a good password")->user_id, admin);
}

// The credentials belong to a user who is not marked as system administrator. Status must report
// this as an error and not as one of the ordinary states.
TEST_F(StoreTest, InconsistentAccountsAreReportedAsSuch) {
  Store store = NewStore();
  const base::uuid::Uuid user = InsertUser(db->pool(), "ADMIN", true);
  ASSERT_TRUE(db->pool().Exec(kCtx,
                              "INSERT INTO local_admin_credentials (user_id, session_version, "
                              "created_at, updated_at) VALUES ($1, 0, now(), now())",
                              base::pg::Param::Uuid(user.ToString())));
  auto status = store.Status(kCtx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrInconsistentState));
}

// With a row in company_binding, stage and host name come from that row instead of the LOCAL and
// null that a fresh database shows.
TEST_F(StoreTest, StatusShowsTheCompanyBinding) {
  ASSERT_TRUE(db->pool().Exec(kCtx,
                              "INSERT INTO company_binding (installation_id, organization_id, "
                              "organization_name, hostname, stage, created_at, updated_at) VALUES "
                              "(gen_random_uuid(), gen_random_uuid(), 'Acme', 'acme.velmaris.com', "
                              "'ACTIVE', now(), now())"));
  auto status = NewStore().Status(kCtx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->company_access_stage, "ACTIVE");
  EXPECT_EQ(status->hostname, "acme.velmaris.com");
}

}  // namespace
}  // namespace platform::localadmin
