/*
 * Runs the item store against a database and checks both the error a call returns and the rows it
 * leaves behind. A test fills an ItemsDatabase, calls db.store() with an actor and a time from
 * db.Now(), matches errors by kind with base::Is, and reads the stored result with SQL through
 * db.Text or through the list methods. Updates are guarded by versions: a test reads the current
 * updated_at, passes it back as the expected value, and must read it again after a successful
 * change. Many tests are tables of cases over one database, so a case that fails must leave the
 * data as the next one expects it.
 */
#include "internal/items/store.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/items/items_testing.h"

namespace items {
namespace {

using base::uuid::Uuid;
using testing::ErrorOf;
using testing::ErrorText;
using testing::ItemsDatabase;
using testing::Price;
using testing::Quotable;

// Turns rows into "code:unit" strings and keeps their order, so comparing the result also checks
// the sorting. A row without a unit becomes the bare code: "A-1" stands for an item with no price,
// "B-1:kg" for one price of B-1.
std::vector<std::string> Codes(const std::vector<ManagementRow>& rows) {
  std::vector<std::string> out;
  for (const ManagementRow& r : rows) out.push_back(r.code + (r.unit.empty() ? "" : ":" + r.unit));
  return out;
}
// The same for the quotable list, where the unit is appended without a check for an empty one; a
// missing unit would show as a trailing colon.
std::vector<std::string> Codes(const std::vector<Item>& rows) {
  std::vector<std::string> out;
  for (const Item& r : rows) out.push_back(r.code + ":" + r.unit);
  return out;
}

// Builds an update that repeats the fields of a creation, so that a test can change one field and
// know the others stay as they were. The code and the initial prices are not carried over, and
// is_active is set to true, so a test that deactivates an item must clear it afterwards.
UpdateItemInput UpdateOf(const CreateItemInput& c, base::Time expected) {
  return {.expected_item_updated_at = expected,
          .name = c.name,
          .description = c.description,
          .item_kind = c.item_kind,
          .can_quote = c.can_quote,
          .can_use_as_bom_material = c.can_use_as_bom_material,
          .is_floating_price = c.is_floating_price,
          .is_active = true,
          .classification_node_id = c.classification_node_id};
}

// Checks the conversion of a typed amount and tax basis into two texts with four decimals: the
// amount as entered and the amount without tax. It needs no database. The tax-inclusive cases
// correspond to dividing by 1.05, while exclusive amounts pass through unchanged.
TEST(NormalizePrice, EnteredAndNetAmounts) {
  struct Case {
    std::string amount, basis;
    std::string entered, net;  // empty: refused with error
    // Null means the input is accepted, which lets the accepted rows leave this field out.
    const base::Error* error = nullptr;
  };
  // Rounding to four places shows in 100 / 1.05 = 95.23809..., stored as 95.2381, and in 0.0001 /
  // 1.05 = 0.000095..., which rounds back up to 0.0001. A fifth decimal is refused even when it is
  // zero, as in 1.50000. Blanks around the amount and exponents are accepted, so " 1e2 " is 100,
  // but the basis must match exactly in case and spacing.
  const Case kCases[] = {
      {"100", "TAX_INCLUSIVE", "100.0000", "95.2381"},
      {"105", "TAX_INCLUSIVE", "105.0000", "100.0000"},
      {"1.05", "TAX_INCLUSIVE", "1.0500", "1.0000"},
      {"0.0001", "TAX_INCLUSIVE", "0.0001", "0.0001"},
      {"99.99", "TAX_EXCLUSIVE", "99.9900", "99.9900"},
      {" 1e2 ", "TAX_EXCLUSIVE", "100.0000", "100.0000"},
      {"0", "TAX_INCLUSIVE", "0.0000", "0.0000"},
      {"999999999999999.9999", "TAX_EXCLUSIVE", "999999999999999.9999", "999999999999999.9999"},
      {"1.50000", "TAX_EXCLUSIVE", "", "", &kInvalidPrice},
      {"1.23456", "TAX_EXCLUSIVE", "", "", &kInvalidPrice},
      {"-0.01", "TAX_EXCLUSIVE", "", "", &kInvalidPrice},
      {"abc", "TAX_EXCLUSIVE", "", "", &kInvalidPrice},
      {"", "TAX_EXCLUSIVE", "", "", &kInvalidPrice},
      // Beyond numeric(19,4): refused here rather than failing at the database.
      {"1000000000000000", "TAX_EXCLUSIVE", "", "", &kInvalidPrice},
      {"1e15", "TAX_INCLUSIVE", "", "", &kInvalidPrice},
      {"1e1000", "TAX_EXCLUSIVE", "", "", &kInvalidPrice},
      {"10", "tax_inclusive", "", "", &kInvalidTaxBasis},
      {"10", " TAX_EXCLUSIVE", "", "", &kInvalidTaxBasis},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.amount + " " + c.basis);
    const base::Result<NormalizedPrice> got = normalizePrice(c.amount, c.basis);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.error)) << got.error().Message();
      // A refused input has no value, so the loop must not go on to the lines that dereference the
      // result.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->entered, c.entered);
    EXPECT_EQ(got->net, c.net);
  }
}

// Generated codes come from a counter that does not look at codes typed by users. When the counter
// reaches a taken number the creation fails, and that number is used up, so simply trying again
// succeeds with the next one.
TEST(Store, GeneratedCodesSkipTypedOnesOnlyByConflict) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  // An empty code asks the store to generate one; any other text is used as typed.
  const auto create = [&](const std::string& code) {
    return db.store().CreateItem(db.ctx(), db.actor(), Quotable(code, "Pipe"), db.Now());
  };
  ASSERT_TRUE(create(""));
  ASSERT_TRUE(create(""));
  // Takes the very number the counter will hand out next, since the two creations above used 1 and
  // 2.
  ASSERT_TRUE(create("ITM-000003"));
  // The counter yields 3, which is now taken. The store reports the conflict instead of retrying
  // with 4 by itself.
  const base::Result<Uuid> collided = create("");
  ASSERT_FALSE(collided);
  EXPECT_TRUE(base::Is(collided.error(), ErrConflict)) << collided.error().Message();
  ASSERT_TRUE(create(""));
  // ITM-000003 is the typed code and ITM-000004 the one generated after the failure, so the
  // counter was not set back when the creation failed.
  EXPECT_EQ(db.Text("SELECT string_agg(code, ',' ORDER BY code) FROM items"),
            "ITM-000001,ITM-000002,ITM-000003,ITM-000004");
  // The failed creation left nothing behind, not even its price.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM item_price_entries"), "4");
}

// Looks at the columns themselves to show that trimming and price conversion happen before the row
// is written, then checks which sets of initial prices are accepted.
TEST(Store, CreationStoresTheNormalisedForm) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  CreateItemInput in = Quotable(" C-1 ", "Cable");
  in.initial_prices = {Price(" m ", "105", "TAX_INCLUSIVE")};
  const Uuid id = db.Create(in);
  // Joining text with NULL gives NULL in SQL, so coalesce is needed to make a missing description
  // visible in the compared string.
  EXPECT_EQ(
      db.Text("SELECT code || '|' || coalesce(description, 'NULL') FROM items WHERE id = $1", id),
      "C-1|NULL");
  // Both unit columns hold the trimmed "m". The entered 105 is kept as 105.0000, and the net price
  // is 105 / 1.05 = 100.0000. The query has no WHERE because this is still the single price in the
  // table.
  EXPECT_EQ(db.Text("SELECT unit || '|' || normalized_unit || '|' || original_price || '|' ||"
                    " normalized_net_price || '|' || pricing_kind FROM item_price_entries"),
            "m|m|105.0000|100.0000|FIXED");

  struct Case {
    std::string name;
    std::vector<PriceInput> prices;
    const base::Error* error;  // null: created
  };
  // Units are compared after trimming but with their case kept: "m" and "m " collide, while "m"
  // and "M" are two different units of one item.
  const Case kCases[] = {
      {"units equal once trimmed", {Price("m", "1"), Price("m ", "2")}, &ErrConflict},
      {"units differ in case", {Price("m", "1"), Price("M", "2")}, nullptr},
      {"quotable without prices", {}, &ErrPriceRequired},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty code gives a generated one, so the cases cannot collide with each other or with C-1
    // and a conflict must come from the units.
    CreateItemInput item = Quotable("", "Wire");
    item.initial_prices = c.prices;
    const base::Error err = ErrorOf(db.store().CreateItem(db.ctx(), db.actor(), item, db.Now()));
    if (c.error) {
      EXPECT_TRUE(base::Is(err, *c.error)) << ErrorText(err);
    } else {
      EXPECT_FALSE(err) << ErrorText(err);
    }
  }
  // C-1 and the item whose units differ in case. The two refused creations added no row.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM items"), "2");
}

// Follows one item through several updates, with an explicit expected version on each. The steps
// build on each other: a refused update must leave the version alone, because the next step reuses
// it.
TEST(Store, ItemUpdatesFollowVersionsAndPriceRules) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  // An item that is not quotable may be created without a price, which is the starting point for
  // the price rule below.
  CreateItemInput labour{.name = "Fitting", .item_kind = "LABOR", .can_use_as_bom_material = false};
  const Uuid id = db.Create(labour);
  const base::Time v1 = db.Version(id);

  // Switching on quoting for an item without a price is refused. The same input, still holding v1,
  // succeeds afterwards with quoting off, so the refusal did not move the version.
  UpdateItemInput up = UpdateOf(labour, v1);
  up.can_quote = true;
  EXPECT_TRUE(
      base::Is(db.store().UpdateItem(db.ctx(), id, db.actor(), up, db.Now()), ErrPriceRequired));

  // Two updates reading the same clock still leave strictly increasing versions.
  const base::Time now = db.Now();
  up.can_quote = false;
  ASSERT_FALSE(db.store().UpdateItem(db.ctx(), id, db.actor(), up, now));
  const base::Time v2 = db.Version(id);
  // The clock is later than v1 here, so the new version is simply the time passed in.
  EXPECT_EQ(v2, now);
  // The input still expects v1 although the item is now at v2, so this is a conflict even though
  // the content is the same.
  EXPECT_TRUE(base::Is(db.store().UpdateItem(db.ctx(), id, db.actor(), up, now), ErrConflict));
  up.expected_item_updated_at = v2;
  ASSERT_FALSE(db.store().UpdateItem(db.ctx(), id, db.actor(), up, now));
  // The time passed in equals the current version, so it cannot serve as a newer one. The version
  // moves to the old value plus one microsecond instead, which keeps a reader of v2 from
  // overwriting this update.
  EXPECT_EQ(db.Version(id).UnixMicros(), v2.UnixMicros() + 1);

  // The expected version in this input is out of date as well, but an id that matches no item is
  // reported as not found and not as a conflict.
  EXPECT_TRUE(base::Is(db.store().UpdateItem(db.ctx(), Uuid(), db.actor(), up, now), ErrNotFound));
}

// Runs a chain of price updates and checks, after each, the error, whether the price version moved
// and how many change events exist. It then reads the history back to check what the events
// recorded.
TEST(Store, PriceUpdatesWriteEventsOnlyForChangedAmounts) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid item = db.Create(Quotable("P-1", "Panel"));
  const Uuid price = db.PriceOf(item, "m");
  // A second user, so that the name in the history can be tied to the user passed to UpdatePrice.
  const Uuid other_user = db.AddUser("Second");

  struct Step {
    std::string name;
    UpdatePriceInput input;  // expected version filled in from the database unless stale
    // Replaces the expected version with one a microsecond too old.
    bool stale = false;
    const base::Error* error = nullptr;
    // Compared with the version read just before the step, so a refused update and one without
    // effect both have to leave it unchanged.
    bool version_moves = false;
    // A running total over the steps so far, not the number this step adds.
    int events = 0;  // after the step
  };
  // Leaves the expected version unset, because it is known only when the step runs; the loop fills
  // it in.
  const auto in = [](std::string basis, std::string amount, bool active, std::string reason) {
    return UpdatePriceInput{.original_tax_basis = std::move(basis),
                            .original_price = std::move(amount),
                            .is_active = active,
                            .change_reason = std::move(reason)};
  };
  // The order matters, since each step starts from the price the last successful one left. The
  // price begins at 10.0000 without tax. Writing 10.00 is the same amount, so a new reason alone
  // records nothing. Changing just the basis keeps 10 as entered but lowers the net price to 10 /
  // 1.05 = 9.5238, which counts as a change. The two refused steps leave the total at 1, and 21
  // with tax brings it to 2.
  const Step kSteps[] = {
      {"same amount, new reason", in("TAX_EXCLUSIVE", "10.00", true, "why"), false, nullptr, false,
       0},
      {"basis only", in("TAX_INCLUSIVE", "10", true, "  "), false, nullptr, true, 1},
      {"stale version", in("TAX_EXCLUSIVE", "11", true, ""), true, &ErrPriceVersion, false, 1},
      {"last active price of a quotable item", in("TAX_INCLUSIVE", "10", false, ""), false,
       &ErrPriceRequired, false, 1},
      {"new amount", in("TAX_INCLUSIVE", "21", true, " rise "), false, nullptr, true, 2},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    // Read afresh in each round, because a successful step moves the version and the next update
    // must present the new one.
    const base::Time before = db.PriceVersion(price);
    UpdatePriceInput input = s.input;
    input.expected_price_updated_at =
        s.stale ? base::Time::FromUnixMicros(before.UnixMicros() - 1) : before;
    const base::Error err = db.store().UpdatePrice(db.ctx(), price, other_user, input, db.Now());
    if (s.error) {
      EXPECT_TRUE(base::Is(err, *s.error)) << ErrorText(err);
    } else {
      EXPECT_FALSE(err) << ErrorText(err);
    }
    EXPECT_EQ(db.PriceVersion(price) != before, s.version_moves);
    EXPECT_EQ(db.Text("SELECT count(*)::text FROM item_price_change_events"),
              std::to_string(s.events));
  }

  base::Result<std::vector<PriceChange>> changes = db.store().PriceChanges(db.ctx(), price);
  ASSERT_TRUE(changes) << changes.error().Message();
  // Stops the test here if the size is wrong, since the lines below index both entries.
  ASSERT_EQ(changes->size(), 2u);
  // The history is returned newest first, so index 0 is the step to 21 and index 1 the change of
  // basis.
  const PriceChange& newest = (*changes)[0];
  EXPECT_EQ(newest.previous_original_tax_basis, "TAX_INCLUSIVE");
  EXPECT_EQ(newest.previous_original_price, "10.0000");
  // The old net price is 10 / 1.05 rounded to 9.5238, and the new one is 21 / 1.05 = 20.
  EXPECT_EQ(newest.previous_normalized_net_price, "9.5238");
  EXPECT_EQ(newest.new_original_price, "21.0000");
  EXPECT_EQ(newest.new_normalized_net_price, "20.0000");
  // Entered as " rise " and stored trimmed. The reason of two blanks in the earlier event becomes
  // an empty string in the same way.
  EXPECT_EQ(newest.change_reason, "rise");
  EXPECT_EQ(newest.changed_by, "Second");
  EXPECT_EQ((*changes)[1].change_reason, "");
  EXPECT_EQ((*changes)[1].previous_normalized_net_price, "10.0000");
  // A price id that does not exist gives an empty history, not a not-found error.
  base::Result<std::vector<PriceChange>> unknown = db.store().PriceChanges(db.ctx(), Uuid());
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());

  // An item that cannot be quoted may lose its last active price.
  CreateItemInput material{.name = "Bolt",
                           .item_kind = "SHIPMENT",
                           .can_use_as_bom_material = true,
                           .initial_prices = {Price("pc", "1")}};
  const Uuid bolt = db.Create(material);
  const Uuid bolt_price = db.PriceOf(bolt, "pc");
  EXPECT_FALSE(db.store().UpdatePrice(db.ctx(), bolt_price, db.actor(),
                                      {.expected_price_updated_at = db.PriceVersion(bolt_price),
                                       .original_tax_basis = "TAX_EXCLUSIVE",
                                       .original_price = "1",
                                       .is_active = false},
                                      db.Now()));
}

// Adds prices to one item while it is live and while it is deleted. Deleting and restoring report
// not found when the item is already in the requested state, so a repeated call is not silently
// accepted.
TEST(Store, AddPriceAndSoftDeletion) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid item = db.Create(Quotable("A-1", "Anchor"));
  const auto add = [&](const Uuid& id, const std::string& unit) {
    return ErrorOf(db.store().AddPrice(db.ctx(), id, db.actor(), Price(unit, "3"), db.Now()));
  };
  const auto set_deleted = [&](bool deleted) {
    return db.store().SetItemDeleted(db.ctx(), item, db.actor(), deleted, db.Now());
  };
  struct Step {
    std::string name;
    // Runs inside the loop and not while the table is built, so each call sees the state the
    // earlier steps left.
    std::function<base::Error()> run;
    const base::Error* error;
  };
  // The sequence carries the test: "kg" must be added before it can be taken, the restore of a
  // live item has to come before the deletion, and "t" is tried while the item is deleted. That
  // unit is not in use, so the refusal comes from the deletion.
  const Step kSteps[] = {
      {"new unit", [&] { return add(item, "kg"); }, nullptr},
      {"taken unit", [&] { return add(item, "kg"); }, &ErrConflict},
      {"missing item", [&] { return add(Uuid(), "kg"); }, &ErrNotFound},
      {"restore a live item", [&] { return set_deleted(false); }, &ErrNotFound},
      {"delete", [&] { return set_deleted(true); }, nullptr},
      {"delete again", [&] { return set_deleted(true); }, &ErrNotFound},
      {"price for a deleted item", [&] { return add(item, "t"); }, &ErrNotFound},
      {"restore", [&] { return set_deleted(false); }, nullptr},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const base::Error err = s.run();
    if (s.error) {
      EXPECT_TRUE(base::Is(err, *s.error)) << ErrorText(err);
    } else {
      EXPECT_FALSE(err) << ErrorText(err);
    }
  }
  // Restoring must clear both the time and the user of the deletion. The table holds one item, so
  // the query needs no id.
  EXPECT_EQ(db.Text("SELECT (deleted_at IS NULL AND deleted_by IS NULL)::text FROM items"), "true");
}

// While a bill of materials refers to an item as its material, updates that would stop it from
// being one are refused. Other updates still go through.
TEST(Store, BomMaterialInUseKeepsItsKind) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  CreateItemInput steel{.name = "Steel", .item_kind = "SHIPMENT", .can_use_as_bom_material = true};
  const Uuid material = db.Create(steel);
  const Uuid parent = db.Create(Quotable("F-1", "Frame"));
  // The link is written with plain SQL. Its mode is RELATION_ONLY, so a link of this kind is
  // already enough to hold the material in place.
  ASSERT_TRUE(db.pool().Exec(db.ctx(),
                             "INSERT INTO bom_links (id, parent_item_id, material_item_id, mode,"
                             " updated_at, updated_by) VALUES ($1, $2, $3, 'RELATION_ONLY', now(),"
                             " $4)",
                             base::uuid::NewV4(), parent, material, db.actor()));
  struct Case {
    std::string name;
    std::string kind;
    bool material_flag;
    const base::Error* error;
  };
  // The first case changes both the kind and the flag, the second clears the flag alone. The last
  // one repeats the current values and succeeds, which shows that a link does not block updates as
  // such.
  const Case kCases[] = {
      {"kind LABOR", "LABOR", false, &ErrBOMMaterialInUse},
      {"material flag cleared", "SHIPMENT", false, &ErrBOMMaterialInUse},
      {"unchanged", "SHIPMENT", true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The version is read again for each case, so that a stale version cannot be the cause of a
    // refusal.
    UpdateItemInput up = UpdateOf(steel, db.Version(material));
    up.item_kind = c.kind;
    up.can_use_as_bom_material = c.material_flag;
    const base::Error err = db.store().UpdateItem(db.ctx(), material, db.actor(), up, db.Now());
    if (c.error) {
      EXPECT_TRUE(base::Is(err, *c.error)) << ErrorText(err);
    } else {
      EXPECT_FALSE(err) << ErrorText(err);
    }
  }
}

// An item can be placed in a node of the primary tree as long as that node is active. A node that
// exists but does not qualify is reported as not found, just like one that does not exist.
TEST(Store, PrimaryClassificationOnlyInActiveNodes) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid tree = db.Tree("MAIN");
  // The false makes this a tree that is not the primary one. Its node has the same name as the one
  // in MAIN, so the ids must decide.
  const Uuid other_tree = db.Tree("SIDE", false);
  const Uuid node = db.Node(tree, "Pipes");
  const Uuid side_node = db.Node(other_tree, "Pipes");
  CreateItemInput in = Quotable("P-1", "Pipe");
  in.classification_node_id = side_node;
  EXPECT_TRUE(
      base::Is(ErrorOf(db.store().CreateItem(db.ctx(), db.actor(), in, db.Now())), ErrNotFound));
  in.classification_node_id = node;
  const Uuid item = db.Create(in);
  EXPECT_EQ(db.Management()[0].classification_path, "Pipes");

  // Deactivates the node while the item still sits in it, keeping its name and display order.
  ASSERT_FALSE(
      db.store().UpdateClassificationNode(db.ctx(), db.actor(), node, "Pipes", 0, false, db.Now()));
  // The item asks for the node it already has, and the update is still refused. An inactive node
  // therefore blocks saving the item until the classification is changed or removed.
  UpdateItemInput up = UpdateOf(in, db.Version(item));
  EXPECT_TRUE(
      base::Is(db.store().UpdateItem(db.ctx(), item, db.actor(), up, db.Now()), ErrNotFound));
  // The inactive node still shows in the lists.
  EXPECT_EQ(db.QuotableList()[0].classification_node_id, node);
  // Without a node the update goes through, using the same expected version because the refused
  // attempt did not move it. The classification row is deleted and not just emptied.
  up.classification_node_id.reset();
  ASSERT_FALSE(db.store().UpdateItem(db.ctx(), item, db.actor(), up, db.Now()));
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM item_classifications"), "0");
}

// One bulk save mixes creations, updates, added prices and deletions. If one part fails, the whole
// save has to be undone, so the cases put the failing part alongside changes that are valid by
// themselves.
TEST(Store, BulkSaveIsAllOrNothing) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid kept = db.Create(Quotable("K-1", "Kept"));
  // Stays valid through the whole test: no failed save may move it, and the successful save at the
  // end relies on it.
  const base::Time kept_version = db.Version(kept);

  struct Case {
    std::string name;
    BulkSaveInput input;
    const base::Error* error;
  };
  UpdateItemInput rename = UpdateOf(Quotable("", "Renamed"), kept_version);
  // The second case fixes an order between the parts: the update runs first and moves the version,
  // so a deletion that still expects kept_version is a conflict. In the third case a default time
  // stands in for a version the price does not have.
  const Case kCases[] = {
      {"last delete names a missing item",
       {.creates = {Quotable("", "New 1"), Quotable("", "New 2")},
        .item_updates = {{kept, rename}},
        .deletes = {{base::uuid::NewV4(), kept_version}}},
       &ErrNotFound},
      {"delete with the version read before an update in the same save",
       {.item_updates = {{kept, rename}}, .deletes = {{kept, kept_version}}},
       &ErrConflict},
      {"last price update stale",
       {.creates = {Quotable("", "New 3")},
        .price_creates = {{kept, Price("kg", "1")}},
        .price_updates = {{db.PriceOf(kept, "m"),
                           {.expected_price_updated_at = base::Time(),
                            .original_tax_basis = "TAX_EXCLUSIVE",
                            .original_price = "1",
                            .is_active = true}}}},
       &ErrPriceVersion},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = ErrorOf(db.store().BulkSave(db.ctx(), db.actor(), c.input, db.Now()));
    EXPECT_TRUE(base::Is(err, *c.error)) << ErrorText(err);
    // A surviving creation would add a name to this string and a surviving update would show
    // "Renamed", so one comparison covers both.
    EXPECT_EQ(db.Text("SELECT string_agg(name, ',') FROM items"), "Kept");
    EXPECT_EQ(db.Text("SELECT count(*)::text FROM item_price_entries"), "1");
    EXPECT_EQ(db.Version(kept), kept_version);
  }

  // A save with nothing in it succeeds and reports zero for both counts.
  base::Result<BulkSaveResult> empty = db.store().BulkSave(db.ctx(), db.actor(), {}, db.Now());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->saved + empty->deleted, 0);
  // The deletion accepts kept_version although the same save adds a price to that item, so adding
  // a price does not move the item's own version.
  base::Result<BulkSaveResult> saved =
      db.store().BulkSave(db.ctx(), db.actor(),
                          {.creates = {Quotable("", "New")},
                           .price_creates = {{kept, Price("kg", "1")}},
                           .deletes = {{kept, kept_version}}},
                          db.Now());
  ASSERT_TRUE(saved) << saved.error().Message();
  // One created item and one added price make 2; the deletion is counted separately.
  EXPECT_EQ(saved->saved, 2);
  EXPECT_EQ(saved->deleted, 1);
}

// The creates of a bulk save go in a few set statements; whichever row breaks the batch, the
// error is the one that row gives on its own and nothing of the batch stays.
TEST(Store, BulkCreatesFailLikeSingleOnesAndKeepEveryField) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid kept = db.Create(Quotable("K-1", "Kept"));
  const Uuid tree = db.Tree("MAIN");
  const Uuid node = db.Node(tree, "Steel");
  const Uuid side_node = db.Node(db.Tree("SIDE", false), "Side");

  // Takes the input by value, changes the copy and returns it, so that a case can be written as a
  // valid item plus its one defect.
  const auto with = [](CreateItemInput in, const std::function<void(CreateItemInput&)>& change) {
    change(in);
    return in;
  };
  struct Case {
    std::string name;
    // Goes last in a batch of three, behind two valid rows, so the failure has to undo work that
    // is otherwise good.
    CreateItemInput last;
    const base::Error* error;
  };
  // K-1 is taken by the item stored above, while N-1 collides with the first row of the same
  // batch. The remaining rows leave the code empty, so their errors come from the node or the
  // prices.
  const Case kCases[] = {
      {"typed code taken", Quotable("K-1", "Last"), &ErrConflict},
      {"typed code repeated in the batch", Quotable("N-1", "Last"), &ErrConflict},
      {"missing node",
       with(Quotable("", "Last"),
            [](CreateItemInput& c) { c.classification_node_id = base::uuid::NewV4(); }),
       &ErrNotFound},
      {"node outside the primary tree",
       with(Quotable("", "Last"),
            [&](CreateItemInput& c) { c.classification_node_id = side_node; }),
       &ErrNotFound},
      {"negative price",
       with(Quotable("", "Last"),
            [](CreateItemInput& c) { c.initial_prices = {Price("m", "-1")}; }),
       &kInvalidPrice},
      {"one unit twice", Quotable("", "Last", {"m", "m"}), &ErrConflict},
      {"quotable without a price",
       with(Quotable("", "Last"), [](CreateItemInput& c) { c.initial_prices.clear(); }),
       &ErrPriceRequired},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Carries a typed code, a price and a node, so a batch that was not fully undone would show up
    // in the counts of prices or classifications.
    CreateItemInput placed = Quotable("N-1", "First");
    placed.classification_node_id = node;
    const BulkSaveInput input{.creates = {placed, Quotable("", "Second"), c.last}};
    const base::Error err = ErrorOf(db.store().BulkSave(db.ctx(), db.actor(), input, db.Now()));
    EXPECT_TRUE(base::Is(err, *c.error)) << ErrorText(err);
    EXPECT_EQ(db.Text("SELECT string_agg(name, ',') FROM items"), "Kept");
    EXPECT_EQ(db.Text("SELECT count(*)::text FROM item_price_entries"), "1");
    EXPECT_EQ(db.Text("SELECT count(*)::text FROM item_classifications"), "0");
  }

  CreateItemInput first = Quotable("", "A first", {"m", "kg"});
  // Quotes, commas, braces, backslashes and the word NULL have a meaning in PostgreSQL's text form
  // of arrays. The description has to come back exactly as given even when rows are sent as a set.
  first.description = R"(say "hi", {x} \ NULL)";
  first.classification_node_id = node;
  // Replaces the second price with one that needs trimming and conversion: 10.5 with tax is 10.5 /
  // 1.05 = 10.0000 without.
  first.initial_prices[1] = Price(" kg ", "10.5", std::string(kTaxInclusive));
  CreateItemInput typed = Quotable(" T-1 ", "B typed");
  typed.can_use_as_bom_material = true;
  // Has no price and is not quotable, so the batch also contains a row that contributes nothing to
  // the price table.
  CreateItemInput plain{.name = "C plain", .item_kind = "OTHER", .is_floating_price = true};
  ASSERT_TRUE(db.store().BulkSave(
      db.ctx(), db.actor(), {.creates = {first, typed, plain, Quotable("", "D last")}}, db.Now()));
  // Generated codes follow the input order; their numbers are whatever the failures left.
  EXPECT_EQ(db.Text("SELECT string_agg(name, ',' ORDER BY code) FROM items"
                    " WHERE code ~ '^ITM-[0-9]{6}$'"),
            "A first,C plain,D last");
  // Generated codes are reduced to "ITM" because their numbers depend on the failed batches
  // before. concat_ws skips NULL values, so coalesce keeps a missing description from shifting the
  // later fields.
  EXPECT_EQ(db.Text("SELECT string_agg(concat_ws(':', name,"
                    " CASE WHEN code ~ '^ITM-[0-9]{6}$' THEN 'ITM' ELSE code END,"
                    " coalesce(description, '-'),"
                    " coalesce(item_kind, '-'), can_quote, can_use_as_bom_material,"
                    " is_floating_price), '|' ORDER BY name) FROM items WHERE id <> $1",
                    kept),
            R"(A first:ITM:say "hi", {x} \ NULL:SHIPMENT:t:f:f|)"
            "B typed:T-1:-:SHIPMENT:t:t:f|C plain:ITM:-:OTHER:f:f:t|"
            "D last:ITM:-:SHIPMENT:t:f:f");
  // "C plain" is missing here since it has no price to join. The item with two prices shows that
  // each price was attached to its own item and kept its own basis.
  EXPECT_EQ(db.Text("SELECT string_agg(concat_ws(':', i.name, p.unit, p.normalized_unit,"
                    " p.original_tax_basis, p.original_price, p.normalized_net_price), '|'"
                    " ORDER BY i.name, p.unit) FROM item_price_entries p"
                    " JOIN items i ON i.id = p.item_id WHERE i.id <> $1",
                    kept),
            "A first:kg:kg:TAX_INCLUSIVE:10.5000:10.0000|A first:m:m:TAX_EXCLUSIVE:10.0000:10.0000|"
            "B typed:m:m:TAX_EXCLUSIVE:10.0000:10.0000|D last:m:m:TAX_EXCLUSIVE:10.0000:10.0000");
  // The input names just the node, yet the stored row also carries the tree that node belongs to.
  // Of the four new items one was classified, so one row is expected.
  EXPECT_EQ(db.Text("SELECT string_agg(i.name || ':' || (c.classification_tree_id = $1)::text"
                    " || ':' || (c.classification_node_id = $2)::text, '|')"
                    " FROM item_classifications c JOIN items i ON i.id = c.item_id",
                    tree, node),
            "A first:true:true");
}

// The management list has one row per price and one row for an item without prices, sorted by code
// and then unit. Deleted items appear on request.
TEST(Store, ManagementListRowsAndSearch) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db.Management().empty());
  const Uuid tree = db.Tree("MAIN");
  const Uuid steel = db.Node(tree, "Steel works");
  CreateItemInput beam = Quotable("B-1", "Beam", {"m", "kg"});
  beam.description = "rolled steel";
  beam.classification_node_id = steel;
  const Uuid beam_id = db.Create(beam);
  // Has no price, and mentions steel in the description alone, which makes it the counterexample
  // for the search below.
  CreateItemInput bare{.code = "A-1",
                       .name = "Anchor",
                       .description = "for steel",
                       .item_kind = "SHIPMENT",
                       .can_use_as_bom_material = true};
  db.Create(bare);
  const Uuid gone = db.Create(Quotable("C-1", "Clamp", {"set"}));
  ASSERT_FALSE(db.store().SetItemDeleted(db.ctx(), gone, db.actor(), true, db.Now()));

  struct Case {
    std::string search;
    bool include_deleted;
    std::vector<std::string> rows;
  };
  // The search ignores case and surrounding blanks, and looks at code, name, unit and
  // classification path. It works on rows, so "KG" returns one of the two rows of B-1. The
  // characters % and _ act as wildcards: "b_1" finds B-1. A search for "set" finds the clamp's
  // unit when deleted items are included.
  const Case kCases[] = {
      {"", false, {"A-1", "B-1:kg", "B-1:m"}},
      {"  ", false, {"A-1", "B-1:kg", "B-1:m"}},
      {"", true, {"A-1", "B-1:kg", "B-1:m", "C-1:set"}},
      {"%", false, {"A-1", "B-1:kg", "B-1:m"}},
      {"KG", false, {"B-1:kg"}},
      {"b_1", false, {"B-1:kg", "B-1:m"}},
      {"STEEL", false, {"B-1:kg", "B-1:m"}},  // the path, not the description
      {"anch", false, {"A-1"}},
      {"set", false, {}},
      {"set", true, {"C-1:set"}},
      {"'; DROP TABLE items; --", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("search \"" + c.search + "\"");
    EXPECT_EQ(Codes(db.Management(c.search, c.include_deleted)), c.rows);
  }

  const std::vector<ManagementRow> rows = db.Management("", true);
  // With deleted items included the rows are A-1, B-1:kg, B-1:m and C-1:set, and the indexes below
  // rely on that order. A row without a price leaves its price id and time unset and its price
  // text empty.
  const ManagementRow& anchor = rows[0];
  EXPECT_FALSE(anchor.price_entry_id);
  EXPECT_FALSE(anchor.price_updated_at);
  EXPECT_EQ(anchor.original_price, "");
  EXPECT_EQ(anchor.description, "for steel");
  EXPECT_FALSE(anchor.classification_node_id);
  const ManagementRow& kg = rows[1];
  EXPECT_EQ(kg.item_id, beam_id);
  EXPECT_EQ(kg.original_price, "10.0000");
  EXPECT_EQ(kg.classification_path, "Steel works");
  EXPECT_EQ(kg.classification_node_id, steel);
  EXPECT_TRUE(kg.price_is_active);
  EXPECT_FALSE(kg.item_deleted_at);
  EXPECT_TRUE(rows[3].item_deleted_at);
}

// A price needs review when its item is named in the results of a cost analysis newer than the
// price. An affected item without a price is flagged as well, while the analysed material itself
// is not.
TEST(Store, PriceNeedsReviewAfterANewerCostAnalysis) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  CreateItemInput steel{.name = "Steel", .item_kind = "SHIPMENT", .can_use_as_bom_material = true};
  const Uuid material = db.Create(steel);
  const Uuid frame = db.Create(Quotable("F-1", "Frame", {"m", "kg"}));
  const Uuid bare = db.Create(
      {.code = "G-1", .name = "Gate", .item_kind = "SHIPMENT", .can_use_as_bom_material = true});
  // Taken after the items and prices exist, and passed in as created_at, so the analysis is timed
  // by the same clock as the prices it is compared with.
  const base::Time analysed = db.Now();
  const Uuid analysis = base::uuid::NewV4();
  ASSERT_TRUE(db.pool().Exec(
      db.ctx(),
      "INSERT INTO cost_analyses (id, source_type, material_item_id, material_input_snapshot,"
      " change_input_type, change_percentage, discovered_on, bom_snapshot,"
      " ai_suggestion_snapshot, user_decision_snapshot, result_summary, created_at, created_by)"
      " VALUES ($1, 'FORMAL_MATERIAL', $2, '{}', 'PERCENTAGE', 0.1, '2027-01-15', '[]', '[]',"
      " '{}', '{}', $3, $4)",
      analysis, material, base::pg::Param::Timestamptz(analysed.UnixMicros()), db.actor()));
  // Records the two affected items. The steel item is left out, and its row is expected to stay
  // unflagged.
  for (const Uuid& affected : {frame, bare}) {
    ASSERT_TRUE(
        db.pool().Exec(db.ctx(),
                       "INSERT INTO cost_analysis_results (id, cost_analysis_id, affected_item_id,"
                       " relation_source, source_bom_link_id, result_type, result_snapshot)"
                       " VALUES ($1, $2, $3, 'FORMAL_BOM', $1, 'RELATED_ONLY', '{}')",
                       base::uuid::NewV4(), analysis, affected));
  }
  // The kg price moves after the analysis; the m price is older than it.
  const Uuid kg = db.PriceOf(frame, "kg");
  ASSERT_FALSE(db.store().UpdatePrice(db.ctx(), kg, db.actor(),
                                      {.expected_price_updated_at = db.PriceVersion(kg),
                                       .original_tax_basis = "TAX_EXCLUSIVE",
                                       .original_price = "12",
                                       .is_active = true},
                                      db.Now()));
  // The unit is written even when it is empty, so G-1 without a price appears as "G-1:=yes".
  std::vector<std::string> review;
  for (const ManagementRow& r : db.Management()) {
    review.push_back(r.code + ":" + r.unit + "=" + (r.price_needs_review ? "yes" : "no"));
  }
  // F-1:kg was updated after the analysis and is clear, and F-1:m is older and is flagged.
  // ITM-000001 is the steel item, which got a generated code.
  EXPECT_EQ(review,
            (std::vector<std::string>{"F-1:kg=no", "F-1:m=yes", "G-1:=yes", "ITM-000001:=no"}));
}

// The quotable list shows active, quotable items that are not deleted, one row per active price.
// Each excluded item below breaks one of these conditions. Its search covers the description but
// not the unit, the opposite of the management list.
TEST(Store, QuotableListShowsUsablePricesOnly) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db.QuotableList().empty());
  const Uuid tree = db.Tree("MAIN");
  const Uuid metals = db.Node(tree, "Metals");
  const Uuid steel_node = db.Node(tree, "Steel", metals);
  CreateItemInput by_path = Quotable("A-1", "Angle", {"m", "kg"});
  by_path.classification_node_id = steel_node;
  const Uuid angle = db.Create(by_path);
  CreateItemInput by_description = Quotable("B-1", "Bar", {"steel"});
  by_description.description = "STEEL bar";
  db.Create(by_description);
  db.Create(Quotable("C-1", "Steel cap"));
  db.Create(Quotable("D-1", "Disc", {"steel"}));  // the unit alone does not match
  const Uuid inactive = db.Create(Quotable("E-1", "Elbow"));
  CreateItemInput not_quotable{.code = "F-1",
                               .name = "Flange",
                               .item_kind = "SHIPMENT",
                               .can_use_as_bom_material = true,
                               .initial_prices = {Price("m", "1")}};
  db.Create(not_quotable);
  const Uuid deleted = db.Create(Quotable("G-1", "Gasket"));
  ASSERT_FALSE(db.store().SetItemDeleted(db.ctx(), deleted, db.actor(), true, db.Now()));
  // UpdateOf sets is_active to true, so it has to be cleared here. The code passed to Quotable
  // does not matter, because an update input does not carry it.
  UpdateItemInput off = UpdateOf(Quotable("", "Elbow"), db.Version(inactive));
  off.is_active = false;
  ASSERT_FALSE(db.store().UpdateItem(db.ctx(), inactive, db.actor(), off, db.Now()));

  // An item whose only price is inactive is not listed until it is active again.
  CreateItemInput hinge = Quotable("H-1", "Hinge");
  hinge.can_use_as_bom_material = true;
  const Uuid hinge_id = db.Create(hinge);
  const Uuid hinge_price = db.PriceOf(hinge_id, "m");
  UpdateItemInput hinge_up = UpdateOf(hinge, db.Version(hinge_id));
  // Quoting has to be switched off first, since the last active price of a quotable item cannot be
  // deactivated.
  hinge_up.can_quote = false;
  ASSERT_FALSE(db.store().UpdateItem(db.ctx(), hinge_id, db.actor(), hinge_up, db.Now()));
  UpdatePriceInput price_off{.expected_price_updated_at = db.PriceVersion(hinge_price),
                             .original_tax_basis = "TAX_EXCLUSIVE",
                             .original_price = "10",
                             .is_active = false};
  ASSERT_FALSE(db.store().UpdatePrice(db.ctx(), hinge_price, db.actor(), price_off, db.Now()));
  // The update above moved the item's version, so the input needs the current one before it is
  // used again.
  hinge_up.expected_item_updated_at = db.Version(hinge_id);
  hinge_up.can_quote = true;
  // The price row still exists but is inactive, and that does not satisfy the rule that a quotable
  // item needs a price.
  EXPECT_TRUE(base::Is(db.store().UpdateItem(db.ctx(), hinge_id, db.actor(), hinge_up, db.Now()),
                       ErrPriceRequired));

  struct Case {
    std::string search;
    std::vector<std::string> rows;
  };
  // The path is searched as one joined text, so "metals / st" matches across the separator in
  // "Metals / Steel". "steel" finds A-1 by path, B-1 by description and C-1 by name. "elbow" finds
  // nothing because that item is inactive.
  const Case kCases[] = {
      {"", {"A-1:kg", "A-1:m", "B-1:steel", "C-1:m", "D-1:steel"}},
      {" \t", {"A-1:kg", "A-1:m", "B-1:steel", "C-1:m", "D-1:steel"}},
      {"%", {"A-1:kg", "A-1:m", "B-1:steel", "C-1:m", "D-1:steel"}},
      {"steel", {"A-1:kg", "A-1:m", "B-1:steel", "C-1:m"}},
      {"metals / st", {"A-1:kg", "A-1:m"}},
      {"elbow", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("search \"" + c.search + "\"");
    EXPECT_EQ(Codes(db.QuotableList(c.search)), c.rows);
  }
  // The first row is A-1 with "kg": units are sorted even though "m" was given first.
  const Item first = db.QuotableList()[0];
  EXPECT_EQ(first.id, angle);
  EXPECT_EQ(first.classification_path, "Metals / Steel");
  EXPECT_EQ(first.classification_node_id, steel_node);
  EXPECT_EQ(first.normalized_net_price, "10.0000");

  // Reuses the input that deactivated the price, with a fresh version, because that update moved
  // the old one.
  price_off.expected_price_updated_at = db.PriceVersion(hinge_price);
  price_off.is_active = true;
  ASSERT_FALSE(db.store().UpdatePrice(db.ctx(), hinge_price, db.actor(), price_off, db.Now()));
  // hinge_up is sent unchanged after its earlier refusal. It is accepted because neither that
  // refusal nor the price update moved the item's version.
  ASSERT_FALSE(db.store().UpdateItem(db.ctx(), hinge_id, db.actor(), hinge_up, db.Now()));
  EXPECT_EQ(Codes(db.QuotableList("hinge")), std::vector<std::string>{"H-1:m"});
}

// Checks that both lists return a large result completely, and that a caller can stop a list
// partway through.
TEST(Store, ListsStreamPastOneBatch) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  BulkSaveInput many;
  // Codes are generated in input order and padded to six digits, so sorting them as text matches
  // the order of creation and the first and last rows can be predicted.
  for (int i = 0; i < 1203; ++i) many.creates.push_back(Quotable("", "Item"));
  ASSERT_TRUE(db.store().BulkSave(db.ctx(), db.actor(), many, db.Now()));
  const std::vector<ManagementRow> rows = db.Management();
  ASSERT_EQ(rows.size(), 1203u);
  EXPECT_EQ(rows.front().code, "ITM-000001");
  EXPECT_EQ(rows.back().code, "ITM-001203");
  EXPECT_EQ(db.QuotableList().size(), 1203u);

  // A sink's error stops the list and comes back unchanged.
  const base::Error stop = base::Sentinel("stop");
  // Counts the calls to the sink. The third call returns the error, and a final count of 3 shows
  // that no further row was delivered after it.
  int seen = 0;
  EXPECT_TRUE(
      base::Is(db.store().List(db.ctx(), "",
                               [&](const Item&) { return ++seen == 3 ? stop : base::Error(); }),
               stop));
  EXPECT_EQ(seen, 3);
}

// Two connections at once: the database's sequence and row locks, not luck, keep these apart.
TEST(Store, ConcurrentWritersLoseNothing) {
  base::pg::PoolOptions options;
  // The two threads need separate connections, or their calls could not overlap in the database.
  options.max_conns = 4;
  ItemsDatabase db(options);
  ASSERT_TRUE(db.ok());
  // Runs two functions at about the same moment: each thread waits at the latch until the other
  // has arrived. Both are joined before the return, so the callers may capture locals by reference
  // and read the results afterwards without a lock.
  const auto together = [](const std::function<void()>& a, const std::function<void()>& b) {
    std::latch start(2);
    std::thread ta([&] {
      start.arrive_and_wait();
      a();
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b();
    });
    ta.join();
    tb.join();
  };

  // Both start as failures, so a call that did not run cannot be mistaken for a success.
  base::Result<Uuid> first = base::Fail("not run"), second = base::Fail("not run");
  together(
      [&] { first = db.store().CreateItem(db.ctx(), db.actor(), Quotable("", "A"), db.Now()); },
      [&] { second = db.store().CreateItem(db.ctx(), db.actor(), Quotable("", "B"), db.Now()); });
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(db.Text("SELECT count(DISTINCT code)::text FROM items"), "2");

  BulkSaveInput bulk;
  // A batch of 40 gives the single creation below a chance to draw a code while the batch is still
  // drawing its own.
  for (int i = 0; i < 40; ++i) bulk.creates.push_back(Quotable("", "Bulk"));
  base::Result<BulkSaveResult> saved = base::Fail("not run");
  base::Result<Uuid> single = base::Fail("not run");
  together(
      [&] { saved = db.store().BulkSave(db.ctx(), db.actor(), bulk, db.Now()); },
      [&] { single = db.store().CreateItem(db.ctx(), db.actor(), Quotable("", "One"), db.Now()); });
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_TRUE(single) << single.error().Message();
  // 2 items from before, 40 from the batch and 1 single creation make 43, all with different
  // codes.
  EXPECT_EQ(db.Text("SELECT count(DISTINCT code)::text FROM items"), "43");

  // Two updates from the same version: the row lock orders them and the second sees a conflict.
  const Uuid item = *first;
  // The version is read once, before the threads start, so both updates expect the same one.
  const UpdateItemInput up = UpdateOf(Quotable("", "Renamed"), db.Version(item));
  base::Error a, b;
  together([&] { a = db.store().UpdateItem(db.ctx(), item, db.actor(), up, db.Now()); },
           [&] { b = db.store().UpdateItem(db.ctx(), item, db.actor(), up, db.Now()); });
  // Exactly one of the two may succeed, and it does not matter which; the next line picks the one
  // that failed.
  EXPECT_NE(a.ok(), b.ok()) << ErrorText(a) << " / " << ErrorText(b);
  EXPECT_TRUE(base::Is(a.ok() ? b : a, ErrConflict));
}

// Builds three trees, tries the changes that must be refused, and then checks the complete
// listing. The listing depends on everything before it, including the one rename that succeeds
// among the cases.
TEST(Store, ClassificationTreesAndNodes) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  // Without trees the call succeeds with an empty list.
  base::Result<std::vector<ClassificationTree>> none = db.store().ListClassificationTrees(db.ctx());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The trees and nodes are created in an order that differs from the expected listing, so the
  // listing has to be sorted to pass. Codes follow creation: "Only" gets number 1 and A gets 2,
  // through to 7 for the A below B.
  const Uuid side = db.Tree("SIDE", false);
  const Uuid main = db.Tree("MAIN");
  db.Tree("EMPTY", false);
  const Uuid first = db.Node(side, "Only");
  // The last argument is the display order. With 1, A is listed after Y and Z, which have 0,
  // although its name sorts before theirs.
  const Uuid a = db.Node(main, "A", std::nullopt, 1);
  const Uuid b = db.Node(main, "B", a);
  db.Node(main, "C", b);
  db.Node(main, "Z", std::nullopt, 0);
  db.Node(main, "Y", std::nullopt, 0);
  db.Node(main, "A", b);  // a child may share a root's name

  // Passes an empty code, so that one is generated and a refusal must come from the tree, the
  // parent or the name.
  const auto create = [&](const Uuid& tree, std::optional<Uuid> parent, const std::string& name) {
    return ErrorOf(db.store().CreateClassificationNode(db.ctx(), db.actor(), tree, parent, "", name,
                                                       0, db.Now()));
  };
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    const base::Error* error;
  };
  // Names must differ among siblings, and among the roots of a tree, but a child may have its
  // parent's name. A parent has to belong to the tree the node is created in. Renaming B to "A"
  // changes the paths of the nodes below it too: "A / B / C" is listed as "A / A / C".
  const Case kCases[] = {
      {"second primary tree",
       [&] {
         return ErrorOf(
             db.store().CreateClassificationTree(db.ctx(), db.actor(), "X", "X", true, db.Now()));
       },
       &ErrClassificationConflict},
      {"taken tree code",
       [&] {
         return ErrorOf(db.store().CreateClassificationTree(db.ctx(), db.actor(), "SIDE", "S",
                                                            false, db.Now()));
       },
       &ErrClassificationConflict},
      {"two roots alike", [&] { return create(main, std::nullopt, "Z"); },
       &ErrClassificationConflict},
      {"siblings alike", [&] { return create(main, a, "B"); }, &ErrClassificationConflict},
      {"parent in another tree", [&] { return create(side, a, "New"); }, &ErrNotFound},
      {"unknown tree", [&] { return create(base::uuid::NewV4(), std::nullopt, "New"); },
       &ErrNotFound},
      {"a child renamed to its parent's name",
       [&] {
         return db.store().UpdateClassificationNode(db.ctx(), db.actor(), b, "A", 0, true,
                                                    db.Now());
       },
       nullptr},
      {"unknown node",
       [&] {
         return db.store().UpdateClassificationNode(db.ctx(), db.actor(), base::uuid::NewV4(), "N",
                                                    0, true, db.Now());
       },
       &ErrNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = c.run();
    if (c.error) {
      EXPECT_TRUE(base::Is(err, *c.error)) << ErrorText(err);
    } else {
      EXPECT_FALSE(err) << ErrorText(err);
    }
  }
  // Deactivates the tree with plain SQL. New nodes are then refused as if the tree did not exist,
  // yet the listing below still includes it with its node.
  ASSERT_TRUE(db.pool().Exec(db.ctx(),
                             "UPDATE classification_trees SET is_active = false"
                             " WHERE id = $1",
                             side));
  EXPECT_TRUE(base::Is(create(side, std::nullopt, "New"), ErrNotFound));

  base::Result<std::vector<ClassificationTree>> trees =
      db.store().ListClassificationTrees(db.ctx());
  ASSERT_TRUE(trees) << trees.error().Message();
  // Flattens trees and nodes into one list, with tree codes in brackets, so that a single
  // comparison checks grouping, order, codes and paths.
  std::vector<std::string> listed;
  for (const ClassificationTree& t : *trees) {
    listed.push_back("[" + t.code + "]");
    for (const ClassificationNode& n : t.nodes) listed.push_back(n.code + " " + n.path);
  }
  // One code sequence serves every tree. The primary tree comes first, then by name; within a
  // tree by the display orders from the root, equal ones by name.
  EXPECT_EQ(listed, (std::vector<std::string>{"[MAIN]", "CAT-000006 Y", "CAT-000005 Z",
                                              "CAT-000002 A", "CAT-000003 A / A",
                                              "CAT-000007 A / A / A", "CAT-000004 A / A / C",
                                              "[EMPTY]", "[SIDE]", "CAT-000001 Only"}));
  // Index 2 is the SIDE tree, third in the listing, and its one node must carry the id returned
  // when it was created.
  EXPECT_EQ((*trees)[2].nodes[0].id, first);
}

}  // namespace
}  // namespace items
