/*
 * Exercises the history store against a test database. One test races two CreateDraft calls on the
 * same case and then compares the answers with the rows left behind; the other reads a version
 * through the VersionReader interface as its owner and as another user, with the restriction on
 * and then off. Each test builds its own HistoryDatabase.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/varnestras/history/history.h"
#include "internal/varnestras/history/history_testing.h"

namespace varnestras::history {
namespace {

using base::uuid::Uuid;
using testing::HistoryDatabase;

// Two reopenings of one case at once, each on its own connection: the case lock makes the
// second find the first one's draft, so the same user gets it twice and anyone else is refused.
TEST(Store, ConcurrentReopeningsOfOneCase) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  struct Case {
    std::string name;
    Uuid first, second;
  };
  const Case kCases[] = {
      {"one user twice", owner, owner},
      {"the owner and an admin", owner, admin},
  };
  constexpr int kRounds = 5;
  for (const Case& c : kCases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      // A new case each round means no draft from an earlier round is there to be found. Its two
      // versions let the racing calls ask for different ones.
      const Uuid case_id = db.AddCase({.owner = owner});
      const Uuid older = db.AddVersion(case_id);
      const Uuid newer = db.AddVersion(case_id);
      // The database is shared by all rounds, so events pile up and only the difference can be
      // checked.
      const std::int64_t audits_before = db.Count("SELECT count(*) FROM audit_events");

      // Neither thread goes on until both have arrived, which brings the two calls as close
      // together as possible.
      std::latch start(2);
      base::Result<DraftResponse> answers[2];
      const Uuid actors[2] = {c.first, c.second};
      const Uuid versions[2] = {older, newer};
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it. Each thread writes its own
        // slot of answers, so the array needs no lock, and the joins below come before any slot is
        // read.
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          answers[i] = db.history()->CreateDraft(db.ctx(), versions[i], actors[i]);
        });
      }
      for (std::thread& t : threads) t.join();

      // One event is expected even when both calls succeed: finding the existing draft adds none.
      EXPECT_EQ(db.Count("SELECT count(*) FROM audit_events"), audits_before + 1);
      const std::string draft =
          db.Text("SELECT id::text FROM quote_drafts WHERE quote_case_id = $1", case_id);
      // Either thread may win, so the winner is read from the row instead of being assumed from
      // the index.
      const std::string holder =
          db.Text("SELECT locked_by::text FROM quote_drafts WHERE quote_case_id = $1", case_id);
      int succeeded = 0;
      for (int i = 0; i < 2; ++i) {
        if (answers[i]) {
          ++succeeded;
          EXPECT_EQ(answers[i]->DraftID.ToString(), draft);
          EXPECT_EQ(answers[i]->Revision, 1);
          EXPECT_EQ(actors[i].ToString(), holder);
        } else {
          EXPECT_TRUE(base::Is(answers[i].error(), errDraftLocked)) << answers[i].error().Message();
        }
      }
      EXPECT_EQ(succeeded, c.first == c.second ? 2 : 1);
    }
  }
}

// The RFQ reply export reads a version through the store's reader with the view rule.
TEST(Store, VersionReaderAppliesTheViewRule) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid other = db.AddUser({});
  const Uuid version = db.AddVersion(db.AddCase({.owner = owner}), {.net = 500, .tax = 25});
  VersionReader& reader = *db.history();

  base::Result<VersionDetail> own = reader.Get(db.ctx(), owner, version);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->Summary.QuoteVersionID, version);
  // The gross total is the net plus the tax given above: 500 + 25 = 525.
  EXPECT_EQ(own->Summary.GrossTotal, 525);
  EXPECT_EQ(own->Reporter.Name, "Chen Wei");
  EXPECT_FALSE(own->Summary.RFQChannel);
  EXPECT_EQ(base::json::Write(*own->Document.Find("totals")),
            "{\"netTotal\":500,\"taxTotal\":25,\"grossTotal\":525}");

  base::Result<VersionDetail> refused = reader.Get(db.ctx(), other, version);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), quoteaccess::ErrNotFound));
  // The same user and version now succeed, which shows that the refusal came from the view rule
  // and not from a missing row.
  db.SetRestriction(false);
  EXPECT_TRUE(reader.Get(db.ctx(), other, version));
}

}  // namespace
}  // namespace varnestras::history
