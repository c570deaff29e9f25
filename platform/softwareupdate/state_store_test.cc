/*
 * Exercises the persisted update state against a test database, first through the store alone and
 * then through handlers built on it. SetUp adds the database and store to the shared feed, signer
 * and installation folder; a test then saves or publishes a release, drives the store or a
 * handler, and reads the row back to compare it with what was answered. The schedule test moves
 * the row's anchor instead of waiting for weeks to pass. The restart test builds several handlers
 * over one store, so that the row is what carries the decision between them.
 */
#include "platform/softwareupdate/state_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/timeutil/rfc3339.h"
#include "platform/softwareupdate/softwareupdate.h"
#include "platform/softwareupdate/update_fixture_testing.h"
#include "tests/database/test_database.h"

namespace platform::softwareupdate {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

class StateStoreTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    store_ = std::make_shared<PostgresStateStore>(db_->pool(), nullptr);
  }

  // Moves the row's anchor to anchor and its last slot to last (with an attempt time).
  void SetSchedule(base::Time anchor, std::optional<std::int64_t> last) {
    // $1 is used twice: a case with a last slot gets its anchor as the attempt time as well, and a
    // case without one gets NULL in both columns.
    auto done = db_->pool().Exec(
        kCtx,
        "UPDATE software_update_state SET installation_anchor = $1, last_automatic_slot = $2, "
        "last_automatic_attempt_at = CASE WHEN $2::bigint IS NULL THEN NULL ELSE $1 END",
        base::pg::Param::Timestamptz(anchor.UnixMicros()), last);
    ASSERT_TRUE(done) << done.error().Message();
  }

  PersistentState Row() {
    // A failed read is recorded as a test failure, and a default row is returned so that the
    // caller's comparisons still run.
    auto row = store_->Read(kCtx);
    EXPECT_TRUE(row) << row.error().Message();
    return row.value_or(PersistentState{});
  }

  // Declared before store_, so that the store is destroyed ahead of the database whose pool it was
  // given.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<PostgresStateStore> store_;
};

TEST_F(StateStoreTest, KeepsTheDecisionAndClaimsEachSlotOnce) {
  PersistentState fresh = Row();
  EXPECT_EQ(fresh.ReleaseState, "NOT_CHECKED");
  EXPECT_EQ(fresh.LastAutomaticSlot, std::nullopt);
  EXPECT_EQ(fresh.LastAutomaticAttemptAt, std::nullopt);
  EXPECT_EQ(fresh.ReleaseEnvelope, "");

  // The envelope is bytes, kept exactly.
  const std::string envelope("{\"a\":\"\xe5\x8f\xb0\"}\0\xff", 13);
  // An Error is true when it holds a failure, so ASSERT_FALSE means the save went through. The 13
  // bytes include a NUL and 0xff, so cutting at the NUL or insisting on valid UTF-8 would fail the
  // comparison below.
  ASSERT_FALSE(store_->SaveRelease(kCtx, kAvailable, envelope));
  EXPECT_EQ(Row().ReleaseState, "AVAILABLE");
  EXPECT_EQ(Row().ReleaseEnvelope, envelope);

  // The trailing 123,456 microseconds show whether the attempt time keeps its full precision in
  // the database.
  const base::Time at = base::Time::FromUnixMicros(1'796'000'000'123'456);
  struct Claim {
    std::int64_t slot;
    bool claimed;
  } const kClaims[] = {{2, true}, {2, false}, {1, false}, {10, true}, {9, false}};
  // The claims run in order against one row: 2 is won, a repeat of 2 and the older 1 are refused,
  // 10 jumps ahead, and 9 is refused although it was never claimed itself. Going from 2 to 10 also
  // needs a numeric comparison, since as text "10" sorts before "2".
  for (const Claim& c : kClaims) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    // Each claim carries its own time, so finding at + 10s afterwards proves that the refused
    // claim of 9 did not touch the row.
    auto claimed = store_->ClaimAutomaticSlot(kCtx, c.slot, at + std::chrono::seconds(c.slot));
    ASSERT_TRUE(claimed) << claimed.error().Message();
    EXPECT_EQ(*claimed, c.claimed);
  }
  PersistentState claimed = Row();
  EXPECT_EQ(claimed.LastAutomaticSlot, 10);
  EXPECT_EQ(claimed.LastAutomaticAttemptAt, at + 10s);
  // Winning a claim also dropped the envelope saved above, so a check that never finishes leaves a
  // failed check behind and not an old offer.
  EXPECT_EQ(claimed.ReleaseState, "CHECK_FAILED");
  EXPECT_EQ(claimed.ReleaseEnvelope, "");
  // Slots are counted from the anchor, so a claim must not move it.
  EXPECT_EQ(claimed.InstallationAnchor, fresh.InstallationAnchor);

  // The table refuses a decision without its envelope and an unknown state.
  EXPECT_TRUE(store_->SaveRelease(kCtx, kUpToDate, ""));
  EXPECT_TRUE(store_->SaveRelease(kCtx, "CHECKING", ""));
  // CHECK_FAILED rests on no envelope, so it is accepted empty where the two saves above were
  // refused.
  ASSERT_FALSE(store_->SaveRelease(kCtx, kCheckFailed, ""));
  EXPECT_EQ(Row().ReleaseState, "CHECK_FAILED");

  // This comes last because everything above needs the row; Read must now fail and not return
  // defaults.
  auto gone = db_->pool().Exec(kCtx, "DELETE FROM software_update_state");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(store_->Read(kCtx));
}

TEST_F(StateStoreTest, AutomaticCheckRunsOncePerWeeklySlot) {
  Publish(Release("1.4.0"));
  const base::Time now = base::Time::FromUnixSeconds(1'796'000'000);
  struct Case {
    std::string name;
    std::chrono::microseconds age;  // of the anchor
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> claimed;  // the slot afterwards
    std::chrono::microseconds next;       // after the anchor
    int checks;
  } const kCases[] = {
      {"before the first week", 6 * 24h + 23h, std::nullopt, std::nullopt, 7 * 24h, 0},
      {"in the third week", 15 * 24h, std::nullopt, 2, 21 * 24h, 1},
      {"missed weeks", 10 * 7 * 24h, 3, 10, 11 * 7 * 24h, 1},
      {"slot already claimed", 15 * 24h, 2, 2, 21 * 24h, 0},
  };
  // At 15 days, 15 / 7 gives slot 2, which ends on day 21. At 70 days the slot is 10 and ends on
  // day 77, so slots 4 to 9 are passed over with a single check. At 6 days 23 hours the slot is
  // still 0 and nothing is due.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Time anchor = now - c.age;
    SetSchedule(anchor, c.last);
    // Clears the AVAILABLE an earlier case left; the last case makes no check and expects to find
    // NOT_CHECKED.
    ASSERT_FALSE(store_->SaveRelease(kCtx, kNotChecked, ""));
    // A stepping clock: the claim and every status read see a later time than the slot did.
    base::timeutil::SteppingClock clock(now, 1s);
    Handler h(Options("installed", store_, clock.AsClock()));
    // The feed counts over the whole test, so each case measures the difference from this reading.
    const int hits = feed_->Hits("/latest.json");

    // The second call finds the slot already claimed, so it must add no feed request and still
    // return the same next time.
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      auto next = h.CheckAutomatic(kCtx);
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(*next, anchor + c.next);
    }
    EXPECT_EQ(feed_->Hits("/latest.json") - hits, c.checks);
    PersistentState row = Row();
    EXPECT_EQ(row.LastAutomaticSlot, c.claimed);
    EXPECT_EQ(row.ReleaseState, c.checks ? "AVAILABLE" : "NOT_CHECKED");
    auto status = Status(h);
    EXPECT_NE(status.body().find("\"nextAutomaticCheckAt\":\"" +
                                 base::timeutil::FormatRfc3339(anchor + c.next) + "\""),
              std::string::npos)
        << status.body();
    // Without a check the attempt time is still what SetSchedule wrote, null or the anchor, so
    // there is no new time to compare.
    if (c.checks) {
      EXPECT_EQ(row.LastAutomaticAttemptAt, now + 1s);
      EXPECT_NE(status.body().find("\"lastAutomaticCheckAt\":\"" +
                                   base::timeutil::FormatRfc3339(now + 1s) + "\""),
                std::string::npos)
          << status.body();
    }
  }
}

TEST_F(StateStoreTest, DecisionSurvivesARestartUntilItNoLongerVerifies) {
  Publish(Release("1.4.0"));
  {
    // The inner scope destroys this handler before the next one is built, as a restart would.
    Handler first(Options("installed", store_, nullptr));
    ASSERT_FALSE(first.Restore(kCtx));
    EXPECT_NE(Check(first).body().find("\"releaseState\":\"AVAILABLE\""), std::string::npos);
  }
  EXPECT_EQ(Row().ReleaseState, "AVAILABLE");

  Handler restarted(Options("installed", store_, nullptr));
  ASSERT_FALSE(restarted.Restore(kCtx));
  std::string body = Status(restarted).body();
  EXPECT_NE(body.find("\"releaseState\":\"AVAILABLE\",\"latestVersion\":\"1.4.0\""),
            std::string::npos)
      << body;
  // The single request was made by Check on the first handler, so the restarted one took its
  // answer from the stored envelope.
  EXPECT_EQ(feed_->Hits("/latest.json"), 1);

  // A build with another release key no longer believes the kept envelope.
  HandlerOptions rekeyed = Options("installed", store_, nullptr);
  rekeyed.public_key_base64 = vtest::ReleaseSigner().PublicKeyBase64();
  Handler after_key_change(std::move(rekeyed));
  ASSERT_FALSE(after_key_change.Restore(kCtx));
  EXPECT_NE(Status(after_key_change).body().find("\"releaseState\":\"CHECK_FAILED\""),
            std::string::npos);
  // The failed verification is written back to the row and the envelope dropped, while Restore
  // itself reports no error.
  EXPECT_EQ(Row().ReleaseState, "CHECK_FAILED");
  EXPECT_EQ(Row().ReleaseEnvelope, "");

  // Outside installed mode the table is never written.
  ASSERT_FALSE(store_->SaveRelease(kCtx, kAvailable, signer_.Envelope(Release("1.4.0"))));
  Handler development(Options("development", store_, nullptr));
  EXPECT_FALSE(development.Restore(kCtx));
  EXPECT_NE(Check(development).body().find("\"releaseState\":\"NOT_CONFIGURED\""),
            std::string::npos);
  // The AVAILABLE saved just above is still there, although both Restore and Check ran in
  // development mode.
  EXPECT_EQ(Row().ReleaseState, "AVAILABLE");
}

}  // namespace
}  // namespace platform::softwareupdate
