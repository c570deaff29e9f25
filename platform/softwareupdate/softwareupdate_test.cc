/*
 * Runs the update handler against an in-memory state row and the fixture's feed, with real
 * HTTP-shaped requests in and JSON answers out. Most cases follow one path: arrange the feed, the
 * metadata file or the row, call a route, Restore or RunScheduler, then compare the shown status
 * with what the row holds afterwards. The two can differ, which is why both are asserted. A fixed
 * clock and a recording wait function take real time out of the schedule. The feed's hit counter
 * and the store's read and save counters show what a call left alone.
 */
#include "platform/softwareupdate/softwareupdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/timeutil/rfc3339.h"
#include "platform/softwareupdate/update_fixture_testing.h"

namespace platform::softwareupdate {
namespace {

using namespace std::chrono_literals;

// The row in memory, for the branches the table's constraints rule out and for failures.
class FakeStateStore : public StateStore {
 public:
  // The count goes up before the failure switch is looked at, so a refused read still counts as
  // the table being touched.
  base::Result<PersistentState> Read(const base::Context&) override {
    std::lock_guard lock(mu);
    ++reads;
    if (fail_read) return base::Fail("connection refused");
    return row;
  }
  // Follows the same rule as the conditional UPDATE of the database store: a slot equal to or
  // below the stored one is refused and the row stays as it was. A successful claim already
  // records CHECK_FAILED and drops the envelope, so a check that stops after claiming leaves a
  // failure behind. Claims are not counted in saves.
  base::Result<bool> ClaimAutomaticSlot(const base::Context&, std::int64_t slot,
                                        base::Time attempt_at) override {
    std::lock_guard lock(mu);
    if (row.LastAutomaticSlot && *row.LastAutomaticSlot >= slot) return false;
    row.LastAutomaticSlot = slot;
    row.LastAutomaticAttemptAt = attempt_at;
    row.ReleaseState = kCheckFailed;
    row.ReleaseEnvelope.clear();
    return true;
  }
  // A failing save is counted but leaves the row untouched, so the tests can tell an attempted
  // overwrite from a completed one.
  base::Error SaveRelease(const base::Context&, std::string_view state,
                          std::string_view envelope) override {
    std::lock_guard lock(mu);
    ++saves;
    if (fail_save) return base::Error("database is read-only");
    row.ReleaseState = state;
    row.ReleaseEnvelope = envelope;
    return {};
  }

  std::mutex mu;
  // The tests set and read the row directly, between handler calls and without taking mu. A null
  // slot means that no week has been claimed yet.
  PersistentState row{.InstallationAnchor = base::Time::FromUnixSeconds(1'790'000'000),
                      .LastAutomaticSlot = std::nullopt,
                      .LastAutomaticAttemptAt = std::nullopt,
                      .ReleaseState = std::string(kNotChecked),
                      .ReleaseEnvelope = ""};
  bool fail_read = false, fail_save = false;
  int reads = 0, saves = 0;
};

// 2026-11-30T00:53:20Z, nine weeks and some days after the fake row's anchor.
const base::Time kNow = base::Time::FromUnixSeconds(1'796'000'000);

// Meant for status answers: an error answer parses too, but has no data member to dereference.
// Text that does not parse fails the test and yields a default value.
base::json::Value Data(const base::http::ResponseRecorder& rec) {
  auto doc = base::json::Parse(rec.body());
  EXPECT_TRUE(doc) << rec.body();
  return doc ? *doc->Find("data") : base::json::Value();
}

// Keeps a missing member apart from a null one, because the status spells out its unset members as
// null. Numbers come back as their JSON text, so packageBytes can be compared with std::to_string.
std::string Text(const base::json::Value& data, std::string_view member) {
  const base::json::Value* v = data.Find(member);
  if (v == nullptr) return "<absent>";
  if (v->is_null()) return "<null>";
  return std::string(v->is_string() ? v->string_value() : v->number_text());
}

// The store is shared with the handlers under test, so a test can change or inspect the row while
// a handler is using it.
class HandlerTest : public UpdateFixture {
 protected:
  std::shared_ptr<FakeStateStore> store_ = std::make_shared<FakeStateStore>();
};

TEST_F(HandlerTest, DevelopmentModeIsNotConfiguredAndNeverTouchesFeedOrTable) {
  Handler h(Options("development", store_, base::timeutil::FixedClock(kNow)));
  // Comparing the whole body also fixes the member order, the explicit nulls and the closing
  // newline.
  const std::string want =
      "{\"data\":{\"installedVersion\":\"development\",\"installedCommit\":\"working-tree\","
      "\"target\":\"development\",\"releaseState\":\"NOT_CONFIGURED\",\"latestVersion\":null,"
      "\"downloadUrl\":null,\"packageSha256\":null,\"packageBytes\":null,\"publishedAt\":null,"
      "\"signatureVerified\":false,\"installationAnchor\":null,\"lastAutomaticCheckAt\":null,"
      "\"nextAutomaticCheckAt\":null}}\n";
  // A valid newer release is on offer, so the zero hit count below means that the feed was not
  // asked, not that it had nothing to give.
  Publish(Release("1.4.0"));
  EXPECT_FALSE(h.Restore(base::Context::Background()));
  auto next = h.CheckAutomatic(base::Context::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, base::Time());
  // The background context does not end and there is no failure callback, so this line relies on
  // the scheduler leaving before its first wait or report.
  h.RunScheduler(base::Context::Background(), nullptr);  // returns at once
  // The second status read shows that the check in between left no trace in the cache.
  for (auto rec : {Status(h), Check(h), Status(h)}) {
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), want);
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  }
  EXPECT_EQ(feed_->Hits("/latest.json"), 0);
  EXPECT_EQ(store_->reads + store_->saves, 0);
}

TEST_F(HandlerTest, AnswersOnlyItsTwoRequestsAndAnEmptyCheckBody) {
  Handler h(Options("development", store_, nullptr));
  // The refusals come in two kinds: a wrong method, path or query is 404, while a wrong body on
  // the right request is 400. A bare question mark already counts as a query. Four whitespace
  // characters pass as an empty body, but 1025 blanks are refused for their length alone.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;  // "" for a status answer
  } const kCases[] = {
      {"GET", "/api/v1/software-update", "", 200, ""},
      {"POST", "/api/v1/software-update/check", "", 200, ""},
      {"POST", "/api/v1/software-update/check", " \r\n\t", 200, ""},
      {"POST", "/api/v1/software-update/check", "{}", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/software-update/check", "null", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/software-update/check", " x", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/software-update/check", std::string(1025, ' '), 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/software-update?x=1", "", 404, "NOT_FOUND"},
      {"GET", "/api/v1/software-update?", "", 404, "NOT_FOUND"},
      {"POST", "/api/v1/software-update/check?force=1", "", 404, "NOT_FOUND"},
      {"HEAD", "/api/v1/software-update", "", 404, "NOT_FOUND"},
      {"DELETE", "/api/v1/software-update", "", 404, "NOT_FOUND"},
      {"GET", "/api/v1/software-update/check", "", 404, "NOT_FOUND"},
      {"POST", "/api/v1/software-update", "", 404, "NOT_FOUND"},
      {"GET", "/api/v1/software-update/", "", 404, "NOT_FOUND"},
  };
  for (const Case& c : kCases) {
    // The body is cut to eight characters to keep the oversized case from flooding the trace.
    SCOPED_TRACE(c.method + " " + c.target + " [" + c.body.substr(0, 8) + "]");
    auto rec = Send(h, c.method, c.target, c.body);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    if (c.code.empty()) {
      EXPECT_EQ(Text(Data(rec), "releaseState"), "NOT_CONFIGURED");
    } else {
      EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
    }
  }
}

TEST_F(HandlerTest, InvalidInstalledMetadataFailsBothRoutes) {
  Publish(Release("1.4.0"));
  // Each arrangement spoils the metadata in one way. The text "} {" closes the JSON object and
  // opens a second one, so the file holds two values.
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } const kCases[] = {
      {"extra member", [&] { WriteMetadata("1.2.0", ",\"channel\":\"beta\""); }},
      {"wrong format", [&] { WriteMetadata("1.2.0", "", "velmaris-other-payload-metadata/v1"); }},
      {"unknown target",
       [&] { WriteMetadata("1.2.0", "", "velmaris-sample-payload-metadata/v1", "linux-arm64"); }},
      {"no version", [&] { WriteMetadata(""); }},
      {"two values", [&] { WriteMetadata("1.2.0", "} {"); }},
      {"missing file", [&] { std::filesystem::remove(root_ / "metadata.json"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Handler h(Options("installed", store_, base::timeutil::FixedClock(kNow)));
    // The check has to fail on the metadata before it asks the feed, although a release is
    // published. The hit count at the end of the test confirms it.
    for (auto rec : {Status(h), Check(h)}) {
      EXPECT_EQ(rec.code(), 500);
      EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n");
    }
  }
  // The control: the same handler answers once the metadata is valid again.
  WriteMetadata("1.2.0");
  Handler h(Options("installed", store_, base::timeutil::FixedClock(kNow)));
  EXPECT_EQ(Status(h).code(), 200);
  EXPECT_EQ(feed_->Hits("/latest.json"), 0);
}

// One handler and one row go through all the steps, so their order matters: each step starts from
// the cache, the installed version and the newest accepted publication that earlier steps left.
TEST_F(HandlerTest, ManualChecksDecideSaveAndShowTheRelease) {
  Handler h(Options("installed", store_, base::timeutil::FixedClock(kNow)));
  auto before = Data(Status(h));
  EXPECT_EQ(Text(before, "installedVersion"), "1.2.0");
  EXPECT_EQ(Text(before, "installedCommit"), "abc123");
  EXPECT_EQ(Text(before, "target"), "linux-x64");
  EXPECT_EQ(Text(before, "releaseState"), "NOT_CHECKED");
  EXPECT_EQ(Text(before, "installationAnchor"), "<null>");

  // The shown and the persisted state are separate because a plain status read can disagree with
  // the row. After 1.4.0 is installed, the cached AVAILABLE for 1.4.0 no longer fits and is shown
  // as CHECK_FAILED, while the row keeps AVAILABLE until the next check turns it into UP_TO_DATE.
  // When the row cannot be written, the answer is CHECK_FAILED even though the feed offers a good
  // 1.5.0.
  struct Step {
    std::string name;
    std::function<void()> arrange;
    bool post;              // a check, or only a status read
    std::string state;      // shown
    std::string latest;     // latestVersion shown
    std::string persisted;  // the row's state afterwards
    bool envelope_kept;
  } const kSteps[] = {
      {"a newer release", [&] { Publish(Release("1.4.0")); }, true, "AVAILABLE", "1.4.0",
       "AVAILABLE", true},
      {"upgraded to the advertised version", [&] { WriteMetadata("1.4.0"); }, false, "CHECK_FAILED",
       "<null>", "AVAILABLE", true},
      {"checked again", [] {}, true, "UP_TO_DATE", "1.4.0", "UP_TO_DATE", true},
      {"an older publication", [&] { Publish(Release("1.4.0", "2026-11-30T08:00:00Z")); }, true,
       "CHECK_FAILED", "<null>", "CHECK_FAILED", false},
      {"a newer publication", [&] { Publish(Release("1.5.0", "2026-12-02T08:00:00Z")); }, true,
       "AVAILABLE", "1.5.0", "AVAILABLE", true},
      {"feed answers 404", [&] { feed_->Serve("/latest.json", 404, "{}"); }, true, "CHECK_FAILED",
       "<null>", "CHECK_FAILED", false},
      {"feed moves to another host",
       [&] {
         feed_->Serve("/latest.json", 302, "", "https://other.velmaris.com/latest.json");
         feed_->Serve("/elsewhere.json", 200, signer_.Envelope(Release("1.5.0")));
       },
       true, "CHECK_FAILED", "<null>", "CHECK_FAILED", false},
      {"a downgrade", [&] { Publish(Release("1.3.0", "2026-12-03T08:00:00Z")); }, true,
       "CHECK_FAILED", "<null>", "CHECK_FAILED", false},
      {"the row cannot be written",
       [&] {
         Publish(Release("1.5.0", "2026-12-04T08:00:00Z"));
         store_->fail_save = true;
       },
       true, "CHECK_FAILED", "<null>", "CHECK_FAILED", false},
      {"the row is writable again", [&] { store_->fail_save = false; }, true, "AVAILABLE", "1.5.0",
       "AVAILABLE", true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    s.arrange();
    auto rec = s.post ? Check(h) : Status(h);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    auto data = Data(rec);
    EXPECT_EQ(Text(data, "releaseState"), s.state);
    EXPECT_EQ(Text(data, "latestVersion"), s.latest);
    // The signature counts as verified exactly when a version is shown, so a failed check may not
    // carry the flag over from an earlier release.
    EXPECT_EQ(data.Find("signatureVerified")->bool_value(), s.latest != "<null>");
    // A status read after the check shows the same decision.
    EXPECT_EQ(Text(Data(Status(h)), "releaseState"), s.state);
    EXPECT_EQ(store_->row.ReleaseState, s.persisted);
    EXPECT_EQ(!store_->row.ReleaseEnvelope.empty(), s.envelope_kept);
  }
  EXPECT_EQ(feed_->Hits("/elsewhere.json"), 0);

  // The last step's release is still cached, so its package details can be compared member by
  // member. The publication date is checked against a literal because m is built with the default
  // date.
  auto shown = Data(Status(h));
  const vtest::FeedManifest m = Release("1.5.0");
  EXPECT_EQ(Text(shown, "downloadUrl"), m.packageUrl);
  EXPECT_EQ(Text(shown, "packageSha256"), m.packageSha256);
  EXPECT_EQ(Text(shown, "packageBytes"), std::to_string(m.packageBytes));
  EXPECT_EQ(Text(shown, "publishedAt"), "2026-12-04T08:00:00Z");
  // The envelope is stored byte for byte as the feed sent it, which is what lets Restore verify
  // the signature again later.
  EXPECT_EQ(store_->row.ReleaseEnvelope,
            signer_.Envelope(Release("1.5.0", "2026-12-04T08:00:00Z")));
}

// Restore trusts neither the state nor the envelope alone: the envelope is verified again and must
// lead to the same state for the installed 1.2.0. A row saying AVAILABLE with an envelope for
// 1.2.0 is rejected, since that release would be UP_TO_DATE. States without a release must come
// without an envelope. The over-long case is a good envelope padded with blanks, so only its size
// is wrong.
TEST_F(HandlerTest, RestoreKeepsOnlyADecisionThatStillHolds) {
  const std::string available = signer_.Envelope(Release("1.4.0"));
  const std::string current = signer_.Envelope(Release("1.2.0"));
  struct Case {
    std::string name;
    std::string state, envelope;
    bool fail_save = false;
    std::string shown;       // releaseState after the restore
    bool rewritten;          // saved as CHECK_FAILED without an envelope
    std::string error = "";  // Restore's error
  } const kCases[] = {
      {"available", "AVAILABLE", available, false, "AVAILABLE", false},
      {"up to date", "UP_TO_DATE", current, false, "UP_TO_DATE", false},
      {"not checked", "NOT_CHECKED", "", false, "NOT_CHECKED", false},
      {"failed", "CHECK_FAILED", "", false, "CHECK_FAILED", false},
      {"another key", "AVAILABLE", vtest::ReleaseSigner().Envelope(Release("1.4.0")), false,
       "CHECK_FAILED", true},
      {"decision changed", "AVAILABLE", current, false, "CHECK_FAILED", true},
      {"no envelope", "AVAILABLE", "", false, "CHECK_FAILED", true},
      {"envelope over the cap", "UP_TO_DATE", current + std::string(kMaxFeedBytes, ' '), false,
       "CHECK_FAILED", true},
      {"failed with an envelope", "CHECK_FAILED", available, false, "CHECK_FAILED", true},
      {"unknown state", "CHECKING", "", false, "CHECK_FAILED", true},
      {"rejected and unwritable", "NOT_CHECKED", available, true, "CHECK_FAILED", false,
       "reject persisted software update result: unexpected persisted release envelope\n"
       "database is read-only"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new row for each case starts the save counter at zero, which the exact count below depends
    // on.
    store_ = std::make_shared<FakeStateStore>();
    store_->row.ReleaseState = c.state;
    store_->row.ReleaseEnvelope = c.envelope;
    store_->fail_save = c.fail_save;
    Handler h(Options("installed", store_, base::timeutil::FixedClock(kNow)));
    // An empty message stands for success. A rejected decision that was overwritten is a success
    // too; the error appears when the overwrite fails, and then names both the reason for the
    // rejection and the database failure.
    EXPECT_EQ(h.Restore(base::Context::Background()).Message(), c.error);
    auto data = Data(Status(h));
    EXPECT_EQ(Text(data, "releaseState"), c.shown);
    EXPECT_EQ(Text(data, "latestVersion"), c.shown == "AVAILABLE"    ? "1.4.0"
                                           : c.shown == "UP_TO_DATE" ? "1.2.0"
                                                                     : "<null>");
    EXPECT_EQ(Text(data, "installationAnchor"), "2026-09-21T14:13:20Z");
    if (c.rewritten) {
      EXPECT_EQ(store_->row.ReleaseState, "CHECK_FAILED");
      EXPECT_EQ(store_->row.ReleaseEnvelope, "");
    }
    // One save is expected for a rewrite and also for a refused one; a decision that still holds
    // is not written back.
    EXPECT_EQ(store_->saves, c.rewritten || c.fail_save ? 1 : 0);
  }
  // Restoring works from the stored envelope alone and makes no request.
  EXPECT_EQ(feed_->Hits("/latest.json"), 0);
}

TEST_F(HandlerTest, RestoreReportsWhatStopsIt) {
  store_->fail_read = true;
  Handler unreadable(Options("installed", store_, nullptr));
  EXPECT_EQ(unreadable.Restore(base::Context::Background()).Message(),
            "read software update state: connection refused");

  store_->fail_read = false;
  WriteMetadata("1.2.0", ",\"extra\":1");
  Handler invalid(Options("installed", store_, nullptr));
  // The error is matched by identity rather than text, so added context would not break the test.
  // Unusable metadata says nothing about the stored decision, so the row is not overwritten.
  base::Error err = invalid.Restore(base::Context::Background());
  EXPECT_TRUE(base::Is(err, kInvalidInstalledMetadata)) << err.Message();
  EXPECT_EQ(store_->saves, 0);
}

// The newest accepted publication time is not a column of the row; it comes back from the restored
// envelope. With 1 December 08:00 restored, a feed dated 30 November 23:59:59 is refused, while
// one with the equal time passes, so repeated checks of an unchanged feed keep working.
TEST_F(HandlerTest, RestoredReleaseRaisesTheMarkForStaleFeeds) {
  store_->row.ReleaseState = kAvailable;
  store_->row.ReleaseEnvelope = signer_.Envelope(Release("1.4.0", "2026-12-01T08:00:00Z"));
  Handler h(Options("installed", store_, base::timeutil::FixedClock(kNow)));
  ASSERT_FALSE(h.Restore(base::Context::Background()));
  // Validly signed, but older than what was accepted before the restart: a replayed feed.
  Publish(Release("1.4.0", "2026-11-30T23:59:59Z"));
  EXPECT_EQ(Text(Data(Check(h)), "releaseState"), "CHECK_FAILED");
  Publish(Release("1.4.0", "2026-12-01T08:00:00Z"));
  EXPECT_EQ(Text(Data(Check(h)), "releaseState"), "AVAILABLE");
}

TEST_F(HandlerTest, SchedulerWaitsForTheNextSlotAndRetriesFailuresAfterAMinute) {
  // Fifteen days hold two full weeks, so slot 2 is current and ends on day 21, six days after
  // kNow. The clock stands still, so the second round finds the same slot already claimed and
  // waits the same six days. With bad metadata the first round claims the slot and then fails,
  // giving the 60 second pause; the second has nothing due and reports no further failure.
  const base::Time anchor = kNow - 15 * 24h;
  struct Case {
    std::string name;
    bool valid_metadata;
    std::vector<std::chrono::microseconds> pauses;
    int failures, feed_hits;
  } const kCases[] = {
      {"a due slot, then nothing due", true, {6 * 24h, 6 * 24h}, 0, 1},
      {"invalid metadata after the claim", false, {60s, 6 * 24h}, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Publish(Release("1.4.0"));
    // The feed and its counter live on across the cases, so hits are measured as a difference.
    const int hits_before = feed_->Hits("/latest.json");
    if (c.valid_metadata) {
      WriteMetadata("1.2.0");
    } else {
      WriteMetadata("1.2.0", ",\"extra\":1");
    }
    store_ = std::make_shared<FakeStateStore>();
    store_->row.InstallationAnchor = anchor;

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::chrono::microseconds> pauses;
    HandlerOptions o = Options("installed", store_, base::timeutil::FixedClock(kNow));
    // Stands in for the real pause: it notes the length, and at the last expected pause cancels
    // the context and reports it as ended, which is what makes RunScheduler return.
    o.wait = [&, cancel = cancel](const base::Context&, std::chrono::microseconds pause) {
      pauses.push_back(pause);
      if (pauses.size() == c.pauses.size()) cancel();
      return pauses.size() == c.pauses.size();
    };
    Handler h(std::move(o));
    std::vector<std::string> failures;
    h.RunScheduler(ctx, [&](const base::Error& err) { failures.push_back(err.Message()); });

    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(static_cast<int>(failures.size()), c.failures);
    if (!failures.empty()) {
      EXPECT_EQ(failures[0], "invalid installed metadata");
    }
    EXPECT_EQ(feed_->Hits("/latest.json") - hits_before, c.feed_hits);
    EXPECT_EQ(store_->row.LastAutomaticSlot, 2);
    EXPECT_EQ(store_->row.LastAutomaticAttemptAt, kNow);
    // The claim wrote CHECK_FAILED first. A completed check replaced it with AVAILABLE; the run
    // with bad metadata left it standing.
    EXPECT_EQ(store_->row.ReleaseState, c.feed_hits ? "AVAILABLE" : "CHECK_FAILED");
  }
}

}  // namespace
}  // namespace platform::softwareupdate
