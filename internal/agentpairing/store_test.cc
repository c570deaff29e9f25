/*
 * Checks the token format and the whole life of a pairing against a real test database. The
 * database tests share a fixture that gives each test its own store and a hand-driven clock, so
 * expiry edges can be hit to the microsecond without waiting. Results are checked through the
 * store's own answers and, where the stored form matters, by direct queries on the same pool. One
 * last test runs without a database to see how a failing query is reported.
 */
#include "internal/agentpairing/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "base/encoding/base64.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "tests/database/test_database.h"

namespace agentpairing {
namespace {

using std::chrono::days;
using std::chrono::microseconds;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
base::Time At(std::string_view rfc3339) { return *base::timeutil::ParseRfc3339(rfc3339); }

// The scope is left empty on purpose of the default: tests that expect AGENT_OPERABLE depend on
// Create filling it in.
CreateInput AdminInput(const base::uuid::Uuid& admin, std::int64_t expires_in_days = 0) {
  CreateInput in;
  in.principal_kind = "LOCAL_ADMIN";
  in.principal_id = admin;
  in.label = "build robot";
  in.created_by = admin;
  in.expires_in_days = expires_in_days;
  return in;
}

TEST(Token, IsPrefixAndThirtyTwoRandomBytesAndStoredAsItsSha256) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const Token t = GenerateToken();
    // Five characters of prefix and 43 of base64url text for 32 bytes make 48.
    ASSERT_EQ(t.plain.size(), 48u);
    EXPECT_TRUE(t.plain.starts_with(kTokenPrefix)) << t.plain;
    auto random = base::encoding::Base64RawUrlDecode(t.plain.substr(kTokenPrefix.size()));
    ASSERT_TRUE(random) << t.plain;
    EXPECT_EQ(random->size(), 32u);
    EXPECT_EQ(t.hash, HashToken(t.plain));
    // The set refuses a repeat, so this fails if two of the eight tokens are equal.
    EXPECT_TRUE(seen.insert(t.plain).second);
  }
  // The prefix is part of what is hashed (sha256sum of the text "vagt_abc").
  EXPECT_EQ(HashToken("vagt_abc"),
            "1ff8fa0187a59b88ac818e3bca5107458915c57052e85918d005b59b4f994025");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    // A fatal assertion returns from SetUp here, before the next line would use a missing
    // database. The store takes a null user reader because none of its calls reads it.
    ASSERT_TRUE(db_);
    store_ = std::make_unique<Store>(db_->pool(), clock_.AsClock(), nullptr);
  }

  // Members are destroyed in reverse order, so the store goes before the database that its pool
  // connects to.
  std::unique_ptr<vtest::TestDatabase> db_;
  // Reading this clock does not move it; time passes only through Advance and Set, which makes
  // exact timestamps predictable.
  base::timeutil::SteppingClock clock_{At("2026-12-15T10:20:30.123456Z")};
  std::unique_ptr<Store> store_;
  const base::Context ctx_ = base::Context::Background();
  const base::uuid::Uuid admin_ = base::uuid::NewV4();
};

TEST_F(StoreTest, CreatesListsNewestFirstAndRevokesOnce) {
  const Token first = GenerateToken();
  auto a = store_->Create(ctx_, first.hash, AdminInput(admin_));
  ASSERT_TRUE(a) << a.error().Message();
  // Without this step both rows would have the same created_at, and the random ids would decide
  // which is listed first.
  clock_.Advance(microseconds(1));
  const Token second = GenerateToken();
  CreateInput oauth = AdminInput(admin_);
  oauth.principal_kind = "OAUTH_USER";
  oauth.principal_id = base::uuid::NewV4();
  oauth.label = "";
  auto b = store_->Create(ctx_, second.hash, oauth);
  ASSERT_TRUE(b) << b.error().Message();

  EXPECT_EQ(a->principal_kind, "LOCAL_ADMIN");
  EXPECT_EQ(a->principal_id, admin_);
  EXPECT_EQ(a->scope, "AGENT_OPERABLE");
  EXPECT_EQ(a->label, "build robot");
  EXPECT_EQ(a->created_at, At("2026-12-15T10:20:30.123456Z"));
  EXPECT_EQ(a->created_by, admin_);
  EXPECT_FALSE(a->expires_at || a->revoked_at || a->last_used_at);

  // Only the hash reaches the table; no column holds the token itself.
  auto stored = db_->pool().Query(
      ctx_,
      "SELECT token_hash, row_to_json(p)::text AS whole FROM agent_pairing p ORDER BY "
      "created_at");
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(*(*stored)[0].Get<std::string>("token_hash"), first.hash);
  EXPECT_EQ(*(*stored)[1].Get<std::string>("token_hash"), second.hash);
  // The whole row is searched as JSON text, so a column added later is covered too. The prefix is
  // cut off before the search, so a token stored without it would also be found.
  for (const auto& row : *stored) {
    const std::string whole = *row.Get<std::string>("whole");
    EXPECT_EQ(whole.find(first.plain.substr(kTokenPrefix.size())), std::string::npos);
    EXPECT_EQ(whole.find(second.plain.substr(kTokenPrefix.size())), std::string::npos);
  }

  clock_.Advance(std::chrono::seconds(5));
  // An Error converts to true when it holds an error, so ASSERT_FALSE means that the revocation
  // succeeded.
  ASSERT_FALSE(store_->Revoke(ctx_, a->id));
  auto again = store_->Revoke(ctx_, a->id);
  EXPECT_TRUE(base::Is(again, ErrPairingNotFound)) << again.Message();
  EXPECT_TRUE(base::Is(store_->Revoke(ctx_, base::uuid::NewV4()), ErrPairingNotFound));

  auto list = store_->List(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b->id);
  EXPECT_EQ((*list)[0].principal_kind, "OAUTH_USER");
  EXPECT_FALSE((*list)[0].revoked_at);
  EXPECT_EQ((*list)[1].id, a->id);
  // Creation at 30.123456 s plus 1 microsecond and 5 seconds gives 35.123457 s. The failed second
  // revocation has not changed it.
  EXPECT_EQ((*list)[1].revoked_at, At("2026-12-15T10:20:35.123457Z"));
}

TEST_F(StoreTest, ExpiryIsWholeCalendarDaysUpToTheLastWritableInstant) {
  struct Case {
    std::string name;
    std::string now;
    std::int64_t days;
    std::optional<std::string> expires_at;  // nullopt: never; "refused": kExpiryOutOfRange
  };
  // The two cases around 2,912,094 days pin the rounding. That many days end on 9999-12-31 at
  // 10:20:30, leaving 13:39:29.999999, less than one more day, so 2,912,095 is refused. The
  // largest integer would overflow if the days were multiplied before the check.
  const Case kCases[] = {
      {"zero never expires", "2026-12-15T10:20:30Z", 0, std::nullopt},
      {"negative never expires", "2026-12-15T10:20:30Z", -3, std::nullopt},
      {"one day", "2026-12-15T10:20:30.5Z", 1, "2026-12-16T10:20:30.5Z"},
      {"across a leap day", "2028-02-28T23:00:00Z", 2, "2028-03-01T23:00:00Z"},
      {"last day that fits", "9999-12-30T00:00:00Z", 1, "9999-12-31T00:00:00Z"},
      {"past year 9999", "9999-12-30T00:00:00Z", 2, "refused"},
      {"thousands of years", "2026-12-15T10:20:30Z", 2'900'000, "9966-11-20T10:20:30Z"},
      {"to the last day from now", "2026-12-15T10:20:30Z", 2'912'094, "9999-12-31T10:20:30Z"},
      {"one day too many", "2026-12-15T10:20:30Z", 2'912'095, "refused"},
      {"largest integer", "2026-12-15T10:20:30Z", std::numeric_limits<std::int64_t>::max(),
       "refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_.Set(At(c.now));
    auto got = store_->Create(ctx_, GenerateToken().hash, AdminInput(admin_, c.days));
    // An empty optional compares unequal to any string, so the cases that never expire pass on to
    // the checks below.
    if (c.expires_at == "refused") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), kExpiryOutOfRange)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.expires_at) {
      EXPECT_EQ(got->expires_at, At(*c.expires_at));
    } else {
      EXPECT_FALSE(got->expires_at);
    }
  }
  // Nothing was written for a refused expiry.
  auto count = db_->pool().QueryRow(ctx_, "SELECT count(*) FROM agent_pairing");
  ASSERT_TRUE(count);
  // Ten cases less the three refused ones leave seven rows.
  EXPECT_EQ(*count->Get<std::int64_t>(0), 7);
}

TEST_F(StoreTest, ResolvesOnlyActivePairingsAndStampsEachUse) {
  const Token lasting = GenerateToken();
  auto a = store_->Create(ctx_, lasting.hash, AdminInput(admin_));
  ASSERT_TRUE(a);
  const Token daily = GenerateToken();
  // The clock stands still during the setup, so all three pairings share one creation time and
  // a->created_at can serve as the base for each case below.
  ASSERT_TRUE(store_->Create(ctx_, daily.hash, AdminInput(admin_, 1)));
  const Token revoked = GenerateToken();
  auto r = store_->Create(ctx_, revoked.hash, AdminInput(admin_));
  ASSERT_TRUE(r);
  ASSERT_FALSE(store_->Revoke(ctx_, r->id));

  auto p = store_->ResolveActive(ctx_, lasting.plain);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->kind, "LOCAL_ADMIN");
  EXPECT_EQ(p->id, admin_);
  EXPECT_EQ(p->scope, "AGENT_OPERABLE");

  struct Case {
    std::string name;
    microseconds after_creation;
    std::string token;
    bool active;
  };
  // The two daily cases lie one microsecond apart on either side of the expiry. The hash case
  // shows that someone who has read the table cannot present a stored hash: it is hashed again and
  // matches no row.
  const Case kCases[] = {
      {"lasting", microseconds(0), lasting.plain, true},
      {"daily just before its end", days(1) - microseconds(1), daily.plain, true},
      {"daily at its end", days(1), daily.plain, false},
      {"lasting years later", days(3650), lasting.plain, true},
      {"revoked", microseconds(0), revoked.plain, false},
      {"the hash is not the token", microseconds(0), lasting.hash, false},
      {"unknown", microseconds(0), GenerateToken().plain, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each time is counted from the creation, not from the previous case, so the clock also goes
    // back, as after the case of 3650 days.
    clock_.Set(a->created_at + c.after_creation);
    auto got = store_->ResolveActive(ctx_, c.token);
    if (!c.active) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrPairingNotFound)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    auto used = db_->pool().QueryRow(
        ctx_, "SELECT last_used_at FROM agent_pairing WHERE token_hash = $1", HashToken(c.token));
    ASSERT_TRUE(used);
    // Compares with the time set for this case, so a stamp left by an earlier use of the same
    // token would not pass.
    EXPECT_EQ(used->Get<base::pg::UnixMicros>(0)->value, clock_.Peek().UnixMicros());
  }
}

TEST(StoreWithoutDatabase, ReportsTheDatabaseError) {
  base::timeutil::SteppingClock clock(At("2026-12-15T10:20:30Z"));
  Store store(base::pg::Pool(), clock.AsClock(), nullptr);
  auto got = store.ResolveActive(base::Context::Background(), GenerateToken().plain);
  ASSERT_FALSE(got);
  // A default-constructed pool cannot run the query. That must not look like an unknown token, or
  // callers could not tell an outage from a refusal.
  EXPECT_FALSE(base::Is(got.error(), ErrPairingNotFound));
}

}  // namespace
}  // namespace agentpairing
