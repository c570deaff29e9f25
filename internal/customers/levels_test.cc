/*
 * These tests drive the customer level functions of Store against a CustomersDatabase and check
 * the outcome both through the Store and with direct SQL. The sequential tests follow levels from
 * creation through rule versions, assignment and deletion, and each step builds on the rows left
 * by the steps before it. The concurrency tests hold row locks in a second transaction or start
 * several threads, then check that the waiting calls acted on what had been committed. A
 * base::Error converts to true when something failed, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/customers/customers.h"
#include "internal/customers/customers_testing.h"

namespace customers {
namespace {

using base::uuid::Uuid;
using testing::CustomersDatabase;

// Scans the whole listing for one id and copies the match out. An id that is not listed becomes a
// failure rather than an empty Level, so a caller's ASSERT_TRUE stops the test before any field is
// read.
base::Result<Level> FindLevel(Store& s, const base::Context& ctx, const Uuid& id) {
  base::Result<std::vector<Level>> levels = s.Levels(ctx);
  if (!levels) return base::Fail(levels.error());
  for (const Level& l : *levels) {
    if (l.id == id) return l;
  }
  return base::Fail("level not listed");
}

TEST(Levels, ListingRuleVersionsAndDeletion) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  base::Result<std::vector<Level>> empty = s.Levels(db.ctx());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Gold is added first but carries 2, silver second with 1, so the later ordering check cannot
  // pass by insertion order.
  const Uuid gold = db.AddLevel("GOLD", 2);
  const Uuid silver = db.AddLevel("SILVER", 1);
  base::Result<Level> fresh = FindLevel(s, db.ctx(), gold);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(fresh->is_active);
  // A level without any rule version reports number 0, empty text and no effective time; the first
  // version added gets number 1.
  EXPECT_EQ(fresh->rule_version_no, 0);
  EXPECT_EQ(fresh->rule_text, "");
  EXPECT_FALSE(fresh->rule_effective_at.has_value());
  EXPECT_TRUE(fresh->can_delete);

  // The update turns gold inactive, and both rule versions after it must still be accepted. The
  // listing then shows the second one, number 2 with "8% off".
  ASSERT_FALSE(s.UpdateLevel(db.ctx(), gold, "GOLD", "Gold", 2, false, db.admin()));
  ASSERT_FALSE(s.AddRuleVersion(db.ctx(), gold, "5% off", db.admin()));
  ASSERT_FALSE(s.AddRuleVersion(db.ctx(), gold, "8% off", db.admin()));  // inactive accepts
  base::Result<Level> ruled = FindLevel(s, db.ctx(), gold);
  ASSERT_TRUE(ruled);
  EXPECT_FALSE(ruled->is_active);
  EXPECT_EQ(ruled->rule_version_no, 2);
  EXPECT_EQ(ruled->rule_text, "8% off");
  EXPECT_TRUE(ruled->rule_effective_at.has_value());

  base::Result<std::vector<Level>> ordered = s.Levels(db.ctx());
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 2u);
  EXPECT_EQ((*ordered)[0].id, silver);

  // Gold is inactive by now, yet its name still counts as taken.
  EXPECT_TRUE(
      base::Is(s.UpdateLevel(db.ctx(), silver, "GOLD", "S", 1, true, db.admin()), ErrConflict));
  // Silver was never assigned, so it can be deleted once. After that, deleting, updating and
  // adding a rule version all report it as not found.
  EXPECT_FALSE(s.DeleteUnusedLevel(db.ctx(), silver, db.admin()));
  EXPECT_TRUE(base::Is(s.DeleteUnusedLevel(db.ctx(), silver, db.admin()), ErrNotFound));
  EXPECT_TRUE(
      base::Is(s.UpdateLevel(db.ctx(), silver, "SILVER", "S", 1, true, db.admin()), ErrNotFound));
  EXPECT_TRUE(base::Is(s.AddRuleVersion(db.ctx(), silver, "x", db.admin()), ErrNotFound));
  // Creating SILVER still conflicts after the level of that name was deleted.
  EXPECT_TRUE(base::Is(s.CreateLevel(db.ctx(), "SILVER", "S", 0, db.admin()).error(), ErrConflict));

  // Assigned once and unassigned again: in use for good.
  const Uuid customer = db.AddCustomer("12345678", "Acme");
  ASSERT_FALSE(s.AssignLevel(db.ctx(), customer, gold, db.admin()));
  ASSERT_FALSE(s.AssignLevel(db.ctx(), customer, std::nullopt, db.admin()));
  EXPECT_TRUE(base::Is(s.DeleteUnusedLevel(db.ctx(), gold, db.admin()), ErrLevelInUse));
  base::Result<Level> used = FindLevel(s, db.ctx(), gold);
  ASSERT_TRUE(used);
  EXPECT_FALSE(used->can_delete);
}

TEST(Levels, AssignmentsEndAndStartTogetherAndRepeatsWriteNothing) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid customer = db.AddCustomer("12345678", "Acme");
  const Uuid gold = db.AddLevel("GOLD");
  const Uuid silver = db.AddLevel("SILVER");
  ASSERT_FALSE(s.AddRuleVersion(db.ctx(), gold, "5% off", db.admin()));
  // Counts ended and current rows alike, so a repeat that closed the row and opened a new one
  // would show up as 2.
  auto assignments = [&] {
    return db.Text("SELECT count(*)::text FROM enterprise_customer_level_assignments");
  };

  // Removing the level of a customer that has none succeeds and leaves no row behind.
  ASSERT_FALSE(s.AssignLevel(db.ctx(), customer, std::nullopt, db.admin()));
  EXPECT_EQ(assignments(), "0");
  ASSERT_FALSE(s.AssignLevel(db.ctx(), customer, gold, db.admin()));
  // The count alone would miss an update in place, so the timestamp is kept and compared after the
  // repeated assignment.
  const std::string assigned_at =
      db.Text("SELECT assigned_at::text FROM enterprise_customer_level_assignments");
  ASSERT_FALSE(s.AssignLevel(db.ctx(), customer, gold, db.admin()));
  EXPECT_EQ(assignments(), "1");
  EXPECT_EQ(db.Text("SELECT assigned_at::text FROM enterprise_customer_level_assignments"),
            assigned_at);

  base::Result<Detail> d = s.Detail(db.ctx(), customer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary.level_id, gold);
  EXPECT_EQ(d->summary.level_name, "GOLD");
  EXPECT_EQ(d->summary.rule_text, "5% off");

  ASSERT_FALSE(s.AssignLevel(db.ctx(), customer, silver, db.admin()));
  // The old row must end at the very instant the new one starts, leaving neither a gap nor an
  // overlap. Gold and silver have one row each here, so the self join yields a single answer.
  EXPECT_EQ(db.Text("SELECT (o.ended_at = n.assigned_at)::text "
                    "FROM enterprise_customer_level_assignments o, "
                    "enterprise_customer_level_assignments n "
                    "WHERE o.customer_level_id = $1 AND n.customer_level_id = $2",
                    gold, silver),
            "true");

  // A level that does not exist changes nothing.
  EXPECT_TRUE(
      base::Is(s.AssignLevel(db.ctx(), customer, base::uuid::NewV4(), db.admin()), ErrConflict));
  // Silver must still be the open assignment: the failed call may not have ended it on the way to
  // the error.
  EXPECT_EQ(db.Text("SELECT customer_level_id::text FROM enterprise_customer_level_assignments "
                    "WHERE ended_at IS NULL"),
            silver.ToString());

  // A deleted customer gives ErrNotFound, whereas the unknown level above gave ErrConflict.
  ASSERT_FALSE(s.SetDeleted(db.ctx(), true, customer, db.admin()));
  EXPECT_TRUE(base::Is(s.AssignLevel(db.ctx(), customer, gold, db.admin()), ErrNotFound));
}

TEST(LevelsConcurrency, AnAssignmentDecidesOnTheLevelCommittedBeforeItsLock) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid customer = db.AddCustomer("12345678", "Acme");
  const Uuid gold = db.AddLevel("GOLD");

  // Another writer holds the customer's row and assigns GOLD meanwhile.
  base::Result<base::pg::Tx> other = db.pool().Begin(db.ctx());
  ASSERT_TRUE(other);
  // FOR UPDATE keeps the customer's row locked until this transaction commits, which is what the
  // call in the thread has to wait for.
  ASSERT_TRUE(other->Exec(db.ctx(), "SELECT 1 FROM enterprise_customers WHERE id = $1 FOR UPDATE",
                          customer));
  ASSERT_TRUE(other->Exec(db.ctx(),
                          "INSERT INTO enterprise_customer_level_assignments (id, "
                          "enterprise_customer_id, customer_level_id, assigned_at, assigned_by) "
                          "VALUES (gen_random_uuid(), $1, $2, now(), $3)",
                          customer, gold, db.admin()));

  base::Error removed;
  // This flag is atomic because it is shared while the thread runs. The plain error is read only
  // after join, which orders the thread's write before the read.
  std::atomic<bool> finished = false;
  std::thread remove([&] {
    removed = db.store().AssignLevel(db.ctx(), customer, std::nullopt, db.member());
    finished = true;
  });
  // Committing before the thread blocks would let it find the finished assignment without waiting,
  // and the race would go untested.
  vtest::AwaitLockWaiter(db.pool(), finished);
  EXPECT_FALSE(other->Commit(db.ctx()));
  remove.join();

  // Removing the level came second, so the customer is left without one.
  EXPECT_FALSE(removed) << removed.Message();
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM enterprise_customer_level_assignments "
                    "WHERE ended_at IS NULL"),
            "0");
  // The admin made the assignment and the member removed it, so the member's id here shows that
  // the waiting call closed the row.
  EXPECT_EQ(db.Text("SELECT ended_by::text FROM enterprise_customer_level_assignments"),
            db.member().ToString());
}

TEST(LevelsConcurrency, ARuleVersionWaitingForTheLevelTakesTheNextNumber) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid gold = db.AddLevel("GOLD");

  base::Result<base::pg::Tx> other = db.pool().Begin(db.ctx());
  ASSERT_TRUE(other);
  ASSERT_TRUE(
      other->Exec(db.ctx(), "SELECT 1 FROM customer_levels WHERE id = $1 FOR UPDATE", gold));
  // Version 1 stays invisible to others until the commit. A call that chose its number before
  // getting the lock would also arrive at 1.
  ASSERT_TRUE(other->Exec(db.ctx(),
                          "INSERT INTO customer_level_rule_versions (id, customer_level_id, "
                          "version_no, rule_text, effective_at, created_at, created_by) "
                          "VALUES (gen_random_uuid(), $1, 1, 'first', now(), now(), $2)",
                          gold, db.admin()));

  base::Error added;
  std::atomic<bool> finished = false;
  std::thread add([&] {
    added = db.store().AddRuleVersion(db.ctx(), gold, "second", db.admin());
    finished = true;
  });
  vtest::AwaitLockWaiter(db.pool(), finished);
  EXPECT_FALSE(other->Commit(db.ctx()));
  add.join();

  EXPECT_FALSE(added) << added.Message();
  EXPECT_EQ(db.Text("SELECT string_agg(version_no || ':' || rule_text, ',' ORDER BY version_no) "
                    "FROM customer_level_rule_versions"),
            "1:first,2:second");
}

TEST(LevelsConcurrency, ParallelWritersAreSerialisedWithoutGapsOrSecondCurrentLevels) {
  base::pg::PoolOptions options;
  // Sixteen connections for eight threads leave two per thread, so the writers meet in the
  // database instead of queueing for a connection.
  options.max_conns = 16;
  CustomersDatabase db(options);
  ASSERT_TRUE(db.ok());
  const Uuid customer = db.AddCustomer("12345678", "Acme");
  const std::vector<Uuid> levels = {db.AddLevel("A"), db.AddLevel("B"), db.AddLevel("C")};
  constexpr int kWriters = 8;
  // Sized up front so that each thread writes only its own element; no lock is needed, and the
  // elements are read after the joins.
  std::vector<base::Error> rule_errors(kWriters), assign_errors(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the joins.
    threads.emplace_back([&, i] {
      rule_errors[i] = db.store().AddRuleVersion(db.ctx(), levels[0], "rule", db.admin());
      // With three levels the indexes run 0,1,2,0,1,2,0,1, so neighbouring writers ask for
      // different levels.
      assign_errors[i] =
          db.store().AssignLevel(db.ctx(), customer, levels[i % levels.size()], db.admin());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_FALSE(rule_errors[i]) << rule_errors[i].Message();
    EXPECT_FALSE(assign_errors[i]) << assign_errors[i].Message();
  }
  EXPECT_EQ(db.Text("SELECT string_agg(version_no::text, ',' ORDER BY version_no) "
                    "FROM customer_level_rule_versions"),
            "1,2,3,4,5,6,7,8");
  // Which level wins depends on scheduling, so only the number of open assignments is checked.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM enterprise_customer_level_assignments "
                    "WHERE ended_at IS NULL"),
            "1");
}

}  // namespace
}  // namespace customers
