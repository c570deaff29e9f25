/*
 * Drives the link, item and reference cost routes through a Fixture and compares statuses and
 * exact bodies, then looks into the PostgreSQL tables to see what was stored. Each test builds its
 * own Fixture and adds its items directly. The tables of cases run in order against one database,
 * so a later row may depend on what an earlier one left. The locking tests hold a parent row in a
 * transaction of their own, start writers in threads, wait until the server reports them blocked,
 * and only then let go.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "internal/costs/costs_testing.h"

namespace costs::testing {
namespace {

// Extra is pasted in unchanged before the closing brace, so it must start with a comma, as in
// ,"unit":"x". Nothing is escaped, which also lets a case send a value of the wrong JSON type.
std::string LinkBody(const Uuid& parent, const Uuid& material, std::string_view mode,
                     std::string_view extra = "") {
  return "{\"parentItemId\":\"" + parent.ToString() + "\",\"materialItemId\":\"" +
         material.ToString() + "\",\"mode\":\"" + std::string(mode) + "\"" + std::string(extra) +
         "}";
}
// The share is sent as a JSON string, the form the routes take decimals in.
std::string ShareBody(const Uuid& parent, const Uuid& material, std::string_view share) {
  return LinkBody(parent, material, "COST_SHARE", ",\"costShare\":\"" + std::string(share) + "\"");
}

// A quotable parent P1 and three materials M1 to M3.
std::array<Uuid, 4> ParentAndMaterials(Fixture& f) {
  // Callers unpack the ids by position, so the order matters. The codes sort the same way, which
  // is also the order in which links are listed.
  return {f.AddItem(ParentSpec("P1")), f.AddItem(MaterialSpec("M1")), f.AddItem(MaterialSpec("M2")),
          f.AddItem(MaterialSpec("M3"))};
}

TEST(Handler, AnswersTheEdgesOfItsRoutes) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  // Three kinds of id are told apart below: x is malformed and gets 400, the nil id is well formed
  // but gets 405, and a random id passes the route and finds no row.
  const std::string nil = Uuid().ToString();
  const std::string unknown = base::uuid::NewV4().ToString();
  struct Case {
    std::string method, target, body;
    // False sends the request without a signed-in user, which has to end in 401 before anything
    // else is looked at.
    bool actor;
    int status;
    std::string answer;
  };
  // No items exist in this test, so lists are empty and a valid write can get no further than 404.
  // An undecodable body is 422 on the link route but 400 on the cost route, where 422 is kept for
  // decoded values that break a rule. A cost of "0" passes validation, which its 404 shows, while
  // "-1" and a one followed by fifteen zeros do not.
  const Case kCases[] = {
      {"GET", "/api/v1/bom-items", "", false, 401, ErrorBody("UNAUTHENTICATED")},
      {"GET", "/api/v1/bom-items", "", true, 200, "{\"data\":[]}\n"},
      {"GET", "/api/v1/bom-links", "", true, 400, ErrorBody("INVALID_REQUEST")},
      {"GET", "/api/v1/bom-links?parentItemId=x", "", true, 400, ErrorBody("INVALID_REQUEST")},
      {"GET", "/api/v1/bom-links?parentItemId=" + unknown, "", true, 200, "{\"data\":[]}\n"},
      {"PATCH", "/api/v1/bom-links/x", "{}", true, 400, ErrorBody("INVALID_REQUEST")},
      {"PATCH", "/api/v1/bom-links/" + nil, "{}", true, 405, ErrorBody("METHOD_NOT_ALLOWED")},
      {"PUT", "/api/v1/material-reference-costs/" + nil, "{}", true, 405,
       ErrorBody("METHOD_NOT_ALLOWED")},
      {"HEAD", "/api/v1/bom-items", "", true, 405, ErrorBody("METHOD_NOT_ALLOWED")},
      {"POST", "/api/v1/bom-links", "{", true, 422, ErrorBody("VALIDATION_ERROR")},
      {"POST", "/api/v1/bom-links", "{\"mode\":\"RELATION_ONLY\",\"extra\":\"\"}", true, 422,
       ErrorBody("VALIDATION_ERROR")},
      {"PUT", "/api/v1/material-reference-costs/" + unknown, "{", true, 400,
       ErrorBody("INVALID_REQUEST")},
      {"PUT", "/api/v1/material-reference-costs/" + unknown,
       "{\"unit\":\"支\",\"referenceCost\":1}", true, 400, ErrorBody("INVALID_REQUEST")},
      {"PUT", "/api/v1/material-reference-costs/" + unknown,
       "{\"unit\":\"支\",\"referenceCost\":\"-1\"}", true, 422, ErrorBody("VALIDATION_ERROR")},
      {"PUT", "/api/v1/material-reference-costs/" + unknown,
       "{\"unit\":\" \",\"referenceCost\":\"1\"}", true, 422, ErrorBody("VALIDATION_ERROR")},
      {"PUT", "/api/v1/material-reference-costs/" + unknown,
       "{\"unit\":\"支\",\"referenceCost\":\"1000000000000000\"}", true, 422,
       ErrorBody("VALIDATION_ERROR")},
      {"PUT", "/api/v1/material-reference-costs/" + unknown,
       "{\"unit\":\"支\",\"referenceCost\":\"0\"}", true, 404, ErrorBody("NOT_FOUND")},
      {"DELETE", "/api/v1/bom-links/" + unknown, "", true, 404, ErrorBody("NOT_FOUND")},
  };
  for (const Case& c : kCases) {
    // The body is part of the trace because several cases share one method and target.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Answer a = f.Send(c.method, c.target, c.body, {}, c.actor);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // Over the body cap is a body that does not decode.
  const std::string huge = "{\"note\":\"" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(f.Send("POST", "/api/v1/bom-links", huge).status, 422);
}

TEST(Handler, ValidatesLinksAndChecksTheirItems) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid parent = f.AddItem(ParentSpec("P1"));
  const Uuid material = f.AddItem(MaterialSpec("M1"));
  // Quotable and of a parent kind, but as a material it fails on its kind.
  const Uuid labor_material = f.AddItem(
      {.code = "M2", .kind = "MATERIAL_AND_LABOR", .can_quote = true, .bom_material = false});
  const Uuid unusable = f.AddItem({.code = "M3", .bom_material = false});
  const Uuid inactive = f.AddItem({.code = "M4", .active = false});
  const Uuid deleted = f.AddItem({.code = "M5", .deleted = true});
  // It has a parent kind and may be quoted, so being inactive is the only thing that can turn it
  // away.
  const Uuid inactive_parent = f.AddItem({.code = "P2",
                                          .kind = "SHIPMENT",
                                          .can_quote = true,
                                          .bom_material = false,
                                          .active = false});
  const Uuid unquotable_parent = f.AddItem({.code = "P3", .bom_material = false});
  struct Case {
    std::string name, body;
    int status;
    std::string code;  // "" on success
  };
  // The first cases fail on the body alone, the later ones on the items. Limits are tried on both
  // sides of the column's rounding: 0.0000004 is above zero but becomes 0 at six decimals, as
  // 0.000000004 does at eight, and 1.000000001 is refused although eight decimals would make it 1.
  // The last two cases belong together and must stay in this order, since the second conflicts
  // with the link the first creates.
  const Case kCases[] = {
      {"quantity as a number", LinkBody(parent, material, "QUANTITY", ",\"quantity\":2"), 422,
       "VALIDATION_ERROR"},
      {"zero quantity",
       LinkBody(parent, material, "QUANTITY", ",\"quantity\":\"0\",\"unit\":\"支\""), 422,
       "VALIDATION_ERROR"},
      {"quantity the column rounds to zero",
       LinkBody(parent, material, "QUANTITY", ",\"quantity\":\"0.0000004\",\"unit\":\"支\""), 422,
       "VALIDATION_ERROR"},
      {"quantity beyond the column",
       LinkBody(parent, material, "QUANTITY", ",\"quantity\":\"1e13\",\"unit\":\"支\""), 422,
       "VALIDATION_ERROR"},
      {"quantity without unit", LinkBody(parent, material, "QUANTITY", ",\"quantity\":\"2\""), 422,
       "VALIDATION_ERROR"},
      {"share above one", ShareBody(parent, material, "1.000000001"), 422, "VALIDATION_ERROR"},
      {"share the column rounds to zero", ShareBody(parent, material, "0.000000004"), 422,
       "VALIDATION_ERROR"},
      {"mode in lower case", LinkBody(parent, material, "quantity"), 422, "VALIDATION_ERROR"},
      {"null parent counts as missing",
       "{\"parentItemId\":null,\"materialItemId\":\"" + material.ToString() +
           "\",\"mode\":\"RELATION_ONLY\"}",
       422, "VALIDATION_ERROR"},
      {"link to itself", LinkBody(material, material, "RELATION_ONLY"), 422,
       "INVALID_ITEM_PURPOSE"},
      {"material and labour as material", LinkBody(parent, labor_material, "RELATION_ONLY"), 422,
       "INVALID_ITEM_PURPOSE"},
      {"shipment not usable as material", LinkBody(parent, unusable, "RELATION_ONLY"), 422,
       "INVALID_ITEM_PURPOSE"},
      {"inactive material", LinkBody(parent, inactive, "RELATION_ONLY"), 422,
       "INVALID_ITEM_PURPOSE"},
      {"deleted material", LinkBody(parent, deleted, "RELATION_ONLY"), 422, "INVALID_ITEM_PURPOSE"},
      {"missing material", LinkBody(parent, base::uuid::NewV4(), "RELATION_ONLY"), 404,
       "NOT_FOUND"},
      {"inactive parent", LinkBody(inactive_parent, material, "RELATION_ONLY"), 404, "NOT_FOUND"},
      {"parent that may not be quoted", LinkBody(unquotable_parent, material, "RELATION_ONLY"), 422,
       "INVALID_ITEM_PURPOSE"},
      {"relation with a unit", LinkBody(parent, material, "RELATION_ONLY", ",\"unit\":\"支\""), 201,
       ""},
      {"second link of the pair", LinkBody(parent, material, "RELATION_ONLY"), 409, "BOM_CONFLICT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Answer a = f.Send("POST", "/api/v1/bom-links", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A successful answer carries a generated id, so only its status is compared.
    if (!c.code.empty()) {
      EXPECT_EQ(a.body, ErrorBody(c.code));
    }
  }
  // The unit a relation carried was dropped, not stored.
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM bom_links WHERE unit IS NULL"), "1");
  // Together with the count above this shows that the one accepted case stored a link and none of
  // the refused ones did.
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM bom_links"), "1");
}

TEST(Handler, KeepsTheSharesOfAParentWithinOne) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const auto [parent, m1, m2, m3] = ParentAndMaterials(f);

  // A share of exactly one is accepted and leaves no room for another, which is where the steps
  // below begin.
  const Answer first = f.Send("POST", "/api/v1/bom-links", ShareBody(parent, m1, "1"));
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string link = first.Data("linkId");
  const std::string path = "/api/v1/bom-links/" + link;
  struct Step {
    std::string name, method, target, body;
    int status;
    std::string code;
  };
  // Shares of M1, M2 and M3 through the steps: 1 refuses another 0.1; M1 drops to 0.6 and M2 adds
  // 0.4, which makes 1 again; M1 turns into a quantity and leaves 0.4, so M3 fits with 0.6; M1
  // then asks for 0.1 against 1 and is refused. Each step needs the state left by the one before
  // it.
  const Step kSteps[] = {
      {"second share on a full parent", "POST", "/api/v1/bom-links", ShareBody(parent, m2, "0.1"),
       422, "BOM_COST_SHARE_EXCEEDED"},
      {"the link's own old share is left out", "PATCH", path, ShareBody(parent, m1, "0.6"), 200,
       ""},
      {"the rest fits", "POST", "/api/v1/bom-links", ShareBody(parent, m2, "0.4"), 201, ""},
      {"another parent or material on update", "PATCH", path, ShareBody(parent, m3, "0.6"), 422,
       "INVALID_ITEM_PURPOSE"},
      {"to quantity skips the share check", "PATCH", path,
       LinkBody(parent, m1, "QUANTITY", ",\"quantity\":\"2.5\",\"unit\":\" 支 \""), 200, ""},
      {"then a share that fits only without it", "POST", "/api/v1/bom-links",
       ShareBody(parent, m3, "0.6"), 201, ""},
      {"back to a share counts only the others", "PATCH", path, ShareBody(parent, m1, "0.1"), 422,
       "BOM_COST_SHARE_EXCEEDED"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const Answer a = f.Send(s.method, s.target, s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    if (!s.code.empty()) {
      EXPECT_EQ(a.body, ErrorBody(s.code));
    }
  }
  const Answer links = f.Send("GET", "/api/v1/bom-links?parentItemId=" + parent.ToString());
  ASSERT_EQ(links.status, 200);
  const base::json::Value list = links.json();
  const base::json::Value& data = *list.Find("data");
  // One link per material, sorted by material code, so M1 is first even though it was changed
  // last.
  ASSERT_EQ(data.elements().size(), 3u);
  const base::json::Value& quantity_link = data.elements()[0];
  EXPECT_EQ(quantity_link.Find("id")->string_value(), link);
  EXPECT_EQ(quantity_link.Find("materialCode")->string_value(), "M1");
  EXPECT_EQ(quantity_link.Find("mode")->string_value(), "QUANTITY");
  // The refused last step left M1 a quantity link. Values come back at the scale of their columns,
  // 2.5 as 2.500000, the blanks around the unit are gone, and the share it once had reads as
  // empty.
  EXPECT_EQ(quantity_link.Find("quantity")->string_value(), "2.500000");
  EXPECT_EQ(quantity_link.Find("unit")->string_value(), "支");
  EXPECT_EQ(quantity_link.Find("costShare")->string_value(), "");
  EXPECT_EQ(data.elements()[1].Find("costShare")->string_value(), "0.40000000");

  // An existing link stays editable once its material is deactivated.
  f.Exec("UPDATE items SET is_active = false WHERE id = $1", m1);
  // Only the parent's and the material's lasting purpose are checked on an update, so the
  // deactivation above does not get in the way.
  EXPECT_EQ(f.Send("PATCH", path, LinkBody(parent, m1, "RELATION_ONLY", ",\"note\":\"x\"")).status,
            200);
  EXPECT_EQ(f.Send("DELETE", path).status, 204);
  // The second delete finds no row to lock and says so; repeating a delete is not a silent
  // success.
  EXPECT_EQ(f.Send("DELETE", path).body, ErrorBody("NOT_FOUND"));
}

TEST(Handler, MapsTheShareTotalFailingAtCommit) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const auto [parent, m1, m2, m3] = ParentAndMaterials(f);
  // Shares already over the total, as a writer outside the store could leave them; the next link
  // of that parent, even one without a share, fails the deferred total when it commits.
  f.Exec("ALTER TABLE bom_links DISABLE TRIGGER bom_cost_share_total_check");
  // Two shares of 0.6 make 1.2, which the trigger would refuse if it were enabled.
  for (const Uuid& m : {m1, m2}) {
    f.Exec(
        "INSERT INTO bom_links (id, parent_item_id, material_item_id, mode, cost_share, "
        "updated_at, updated_by) VALUES (gen_random_uuid(), $1, $2, 'COST_SHARE', 0.6, now(), "
        "$3)",
        parent, m, f.user());
  }
  f.Exec("ALTER TABLE bom_links ENABLE TRIGGER bom_cost_share_total_check");
  // A relation has no share, so ValidateShare returns without summing and the insert itself
  // succeeds. The refusal can come only from the deferred check at the commit, which makes this a
  // test of the error mapping outside the transaction.
  const Answer a = f.Send("POST", "/api/v1/bom-links", LinkBody(parent, m3, "RELATION_ONLY"));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, ErrorBody("BOM_COST_SHARE_EXCEEDED"));
  // Just the two rows inserted by hand remain; the failed commit took the new link with it.
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM bom_links"), "2");
}

// Waits, by asking the server, until count sessions of this database wait for a lock, or until
// done says the waiters finished without ever waiting.
bool AwaitLockWaiters(Fixture& f, int count, const std::atomic<int>& done) {
  // The caller holds the lock in a transaction of its own; the watch is another client.
  const base::pg::AllowSeveralLeases watcher;
  for (;;) {
    // Sessions waiting for a row held by another transaction show up with the wait type Lock. The
    // count covers the whole database, so no unrelated session may be waiting there during the
    // test.
    const std::string waiting = f.Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock'");
    if (waiting == std::to_string(count)) return true;
    // Once one writer has finished, the full number can no longer be waiting at the same time.
    // Without this exit a write that takes no lock would keep the loop running forever.
    if (done.load() > 0) return false;
    std::this_thread::yield();
  }
}

TEST(Handler, LocksTheParentOfEveryLinkWrite) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const auto [parent, m1, m2, unused] = ParentAndMaterials(f);
  // The update and delete cases below both work on this link.
  const Answer created = f.Send("POST", "/api/v1/bom-links", ShareBody(parent, m1, "0.5"));
  ASSERT_EQ(created.status, 201);
  const std::string path = "/api/v1/bom-links/" + created.Data("linkId");
  struct Case {
    std::string method, target, body;
    int status;
  };
  // The delete has to be last, because the update before it needs the same link. The shares stay
  // under one throughout, so lock waits are the only thing that can hold a write up.
  const Case kCases[] = {
      {"POST", "/api/v1/bom-links", LinkBody(parent, m2, "RELATION_ONLY"), 201},
      {"PATCH", path, ShareBody(parent, m1, "0.4"), 200},
      {"DELETE", path, "", 204},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    // A share lock on the parent passes the foreign-key checks of the link table; only a write
    // that locks the parent for update waits for it.
    base::Result<base::pg::Tx> holder = f.pool().Begin(f.ctx());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Exec(f.ctx(), "SELECT 1 FROM items WHERE id = $1 FOR SHARE", parent));
    // The flag is atomic because the main thread polls it while the writer runs. The answer is a
    // plain object and is read only after the join.
    std::atomic<int> done{0};
    Answer answer;
    std::thread writer([&] {
      answer = f.Send(c.method, c.target, c.body);
      done = 1;
    });
    // A failed expectation does not end the test here, so the held lock is still released and the
    // writer joined.
    EXPECT_TRUE(AwaitLockWaiters(f, 1, done)) << "the write did not wait for the parent";
    // Rollback returns an error, so false means it worked. It has to come before the join, since
    // the writer waits for this very lock and would never finish.
    ASSERT_FALSE(holder->Rollback(f.ctx()));
    writer.join();
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
}

TEST(Handler, OneOfTwoConcurrentSharesOverOneFails) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const auto [parent, m1, m2, unused] = ParentAndMaterials(f);
  // Both requests are held at the parent until each has its own connection waiting there.
  base::Result<base::pg::Tx> holder = f.pool().Begin(f.ctx());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(f.ctx(), "SELECT 1 FROM items WHERE id = $1 FOR UPDATE", parent));
  std::atomic<int> done{0};
  // Each thread writes only its own element and both are read after the joins, so they need no
  // lock.
  Answer answers[2];
  std::thread a([&] {
    answers[0] = f.Send("POST", "/api/v1/bom-links", ShareBody(parent, m1, "0.6"));
    ++done;
  });
  std::thread b([&] {
    answers[1] = f.Send("POST", "/api/v1/bom-links", ShareBody(parent, m2, "0.6"));
    ++done;
  });
  // Waiting for both ensures that the two requests really overlap; otherwise one could finish
  // before the other starts, and the test would pass without any race.
  EXPECT_TRUE(AwaitLockWaiters(f, 2, done));
  ASSERT_FALSE(holder->Rollback(f.ctx()));
  a.join();
  b.join();
  // Whichever request gets the lock first finds a sum of 0 and stores 0.6. The other sums after
  // it, gets 0.6 + 0.6 = 1.2 and is refused. Which one wins is left open, so the test counts
  // successes instead of naming the winner.
  const int created = (answers[0].status == 201) + (answers[1].status == 201);
  EXPECT_EQ(created, 1) << answers[0].body << answers[1].body;
  for (const Answer& answer : answers) {
    if (answer.status != 201) {
      EXPECT_EQ(answer.status, 422);
      EXPECT_EQ(answer.body, ErrorBody("BOM_COST_SHARE_EXCEEDED"));
    }
  }
  // A single share remains, so the refused request left nothing behind.
  EXPECT_EQ(f.Scalar("SELECT sum(cost_share)::text FROM bom_links"), "0.60000000");
}

TEST(Handler, WritesReferenceCostsWithTheirHistory) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid material = f.AddItem(MaterialSpec("M1"));
  const Uuid inactive = f.AddItem({.code = "M2", .active = false});
  const Uuid unusable = f.AddItem({.code = "M3", .bom_material = false});
  const Uuid deleted = f.AddItem({.code = "M4", .deleted = true});
  const std::string path = "/api/v1/material-reference-costs/" + material.ToString();
  // The unit is sent with a blank on either side; the snapshots compared at the end hold it
  // without them.
  const auto body = [](std::string_view cost, std::string_view note = "") {
    return "{\"unit\":\" 支 \",\"referenceCost\":\"" + std::string(cost) + "\",\"note\":\"" +
           std::string(note) + "\"}";
  };
  struct Step {
    std::string name, target, body;
    int status;
    std::string events;      // events recorded so far
    std::string cost_moved;  // whether cost_updated_at moved ("t"/"f"), "" to skip
  };
  // The event count is a running total over all materials. The first cost of M1 and that of M2 add
  // nothing, since neither replaces a cost, and refused writes add nothing either. "80" after
  // "80.0000" is the same cost at four decimals, whereas a changed note alone counts as a change.
  const Step kSteps[] = {
      {"the first cost records no event", path, body("80.0000"), 200, "0", ""},
      {"the same cost written shorter is a repetition", path, body("80"), 200, "0", "f"},
      {"a new cost records its predecessor", path, body("88.5"), 200, "1", "t"},
      {"only the note changed", path, body("88.5", "新報價"), 200, "2", "t"},
      {"zero is a cost", path, body("0", "新報價"), 200, "3", "t"},
      {"an inactive material may carry one",
       "/api/v1/material-reference-costs/" + inactive.ToString(), body("1"), 200, "3", ""},
      {"not a material", "/api/v1/material-reference-costs/" + unusable.ToString(), body("1"), 422,
       "3", ""},
      {"a deleted material", "/api/v1/material-reference-costs/" + deleted.ToString(), body("1"),
       422, "3", ""},
  };
  std::string before = "none";
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const Answer a = f.Send("PUT", s.target, s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    EXPECT_EQ(f.Scalar("SELECT count(*) FROM material_reference_cost_events"), s.events);
    // This reads the row of M1 whatever the step's target is, which is why steps on other
    // materials skip the comparison of times.
    const std::string at = f.Scalar(
        "SELECT cost_updated_at::text FROM material_reference_costs WHERE material_item_id = $1",
        material);
    if (!s.cost_moved.empty()) {
      EXPECT_EQ(at != before ? "t" : "f", s.cost_moved);
    }
    // Carried over after every step, so each comparison is with the step directly before it.
    before = at;
  }
  // The oldest event is the change from 80 to 88.5. PostgreSQL prints jsonb keys shortest first,
  // so they come out in another order than CostSnapshot sets them.
  EXPECT_EQ(f.Scalar("SELECT previous_snapshot::text FROM material_reference_cost_events "
                     "ORDER BY changed_at LIMIT 1"),
            R"({"note": "", "unit": "支", "referenceCost": "80.0000"})");
  EXPECT_EQ(f.Scalar("SELECT new_snapshot::text FROM material_reference_cost_events "
                     "ORDER BY changed_at LIMIT 1"),
            R"({"note": "", "unit": "支", "referenceCost": "88.5000"})");

  const Uuid parent = f.AddItem(ParentSpec("P1"));
  // Without a kind, and neither quotable nor a material, so the item list has to leave it out.
  f.AddItem({.code = "X1", .kind = "", .bom_material = false});
  const Answer items = f.Send("GET", "/api/v1/bom-items");
  ASSERT_EQ(items.status, 200);
  const base::json::Value list = items.json();
  const base::json::Value& data = *list.Find("data");
  // Six items exist and two are listed. M2 is inactive and stays out despite its cost, M4 is
  // deleted, and M3 and X1 can be neither quoted nor used as a material.
  ASSERT_EQ(data.elements().size(), 2u) << items.body;
  const base::json::Value& m = data.elements()[0];
  EXPECT_EQ(m.Find("code")->string_value(), "M1");
  EXPECT_TRUE(m.Find("canUseAsBomMaterial")->bool_value());
  // The last accepted cost was zero, and it is shown as a number with four decimals, distinct from
  // having no cost.
  EXPECT_EQ(m.Find("referenceCost")->string_value(), "0.0000");
  EXPECT_EQ(m.Find("referenceCostNote")->string_value(), "新報價");
  EXPECT_TRUE(m.Find("costUpdatedAt")->is_string());
  const base::json::Value& p = data.elements()[1];
  EXPECT_EQ(p.Find("id")->string_value(), parent.ToString());
  EXPECT_FALSE(p.Find("canUseAsBomMaterial")->bool_value());
  // P1 has no cost row, so its time is null, not an empty string.
  EXPECT_TRUE(p.Find("costUpdatedAt")->is_null());
}

}  // namespace
}  // namespace costs::testing
