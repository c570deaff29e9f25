/*
 * Checks which cases the list returns, in what order and with which parts, and which project names
 * are suggested for a customer. Each test builds its own CaseDatabase, stops unless it is ok,
 * seeds users, cases and versions through the helpers, then reads back through db.cases(); one
 * also drives the HTTP handler. Expected lists are mostly written as quote numbers joined in list
 * order, which makes order part of the check. Seeding order therefore matters: a case added later
 * counts as more recently active and is listed before the earlier ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/caseflow_testing.h"
#include "platform/auth/acting_user.h"

namespace caseflow {
namespace {

using base::uuid::Uuid;
using testing::CaseDatabase;
using testing::GroupNode;
using testing::Keyed;
using testing::LineNode;

using testing::kCtx;

// The listed cases' quote numbers in list order.
std::string Numbers(const base::Result<std::vector<Case>>& cases) {
  // A failed list turns into text no expected value holds, so it cannot pass for an empty one and
  // its message shows in the mismatch.
  if (!cases) return "error: " + cases.error().Message();
  std::string out;
  for (const Case& c : cases.value()) out += (out.empty() ? "" : " ") + c.quote_number;
  return out;
}

TEST(List, SearchesTheRepresentativeVersion) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid acme = db.AddCustomer("12345678", "Acme Builders");
  const Uuid harbour = db.AddProject(acme, "Harbour Wall");
  // an item code three groups deep in its only version.
  const Uuid nested = db.AddCaseRow({.owner = admin, .quote_number = "Q-1"});
  db.AddVersionRow(
      nested,
      {.nodes =
           "[" + GroupNode({GroupNode({GroupNode({LineNode("PIPE-250", "Steel pipe")})})}) + "]"});
  // the code only in a version voided after a newer usable one was saved.
  const Uuid voided =
      db.AddCaseRow({.owner = admin, .quote_number = "Q-2", .customer = acme, .project = harbour});
  // The version's own name "Quay" hides the project's "Harbour Wall", so "harbour" finds Q-3 alone
  // although both cases share the project.
  db.AddVersionRow(
      voided,
      {.version_no = 1, .nodes = "[" + LineNode("VALVE-9", "Valve") + "]", .project_name = "Quay"});
  // A usable version sorts before a voided one whatever their numbers, so version 1 stands for Q-2
  // and "valve" matches while "bolt" does not.
  db.AddVersionRow(
      voided, {.version_no = 2, .nodes = "[" + LineNode("BOLT-1", "Bolt") + "]", .voided = true});
  // a backslash in an item name, the project name only on the enterprise project.
  const Uuid slash =
      db.AddCaseRow({.owner = admin, .quote_number = "Q-3", .customer = acme, .project = harbour});
  // Four backslashes in this literal are two in the JSON text and one in the stored name, which
  // reads 50\75 fitting.
  db.AddVersionRow(
      slash, {.nodes = "[" + LineNode("X-1", "50\\\\75 fitting") + "]", .address = "12 Dock Road"});
  // no version at all.
  db.AddCaseRow({.owner = admin, .quote_number = "Q-4", .personal_name = "Chen 100%"});
  // Hides caseflow::Case for the rest of this test. An empty want means the search succeeds and
  // finds nothing.
  struct Case {
    std::string search, want;
  };
  // The wildcards stay live: "P%250" becomes %P%250% and matches PIPE-250, and a lone "%" matches
  // every case. A backslash is doubled instead, so 100\% looks for a real backslash after 100,
  // which "Chen 100%" lacks.
  const Case kCases[] = {
      {"pipe-250", "Q-1"},
      {"  PIPE-250 ", "Q-1"},
      {"valve", "Q-2"},
      {"bolt", ""},  // only in the voided version
      {"quay", "Q-2"},
      {"harbour", "Q-3"},  // the project's own name when the version names none
      {"12345678", "Q-3 Q-2"},
      {"dock", "Q-3"},
      {"acme", "Q-3 Q-2"},
      {"chen", "Q-4"},
      {"%", "Q-4 Q-3 Q-2 Q-1"},
      {"q-_", "Q-4 Q-3 Q-2 Q-1"},
      {"P%250", "Q-1"},
      {"\\", "Q-3"},
      {"50\\75", "Q-3"},
      {"100\\%", ""},  // the backslash is itself, not an escape of the %
      {"trailing\\", ""},
      {"", "Q-4 Q-3 Q-2 Q-1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.search);
    // An admin asking for "all" is held to no owner, so the search alone decides what is left out.
    EXPECT_EQ(
        Numbers(db.cases().ListForActorFiltered(kCtx, "all", false, admin, {.search = c.search})),
        c.want);
  }
  struct Filter {
    std::string name;
    ListFilters filters;
    std::string want;
  };
  // Filters left unset drop out of the query, and those set must hold together: acme alone gives
  // Q-3 and Q-2, and adding "valve" leaves Q-2.
  const Filter kFilters[] = {
      {"customer", {.enterprise_customer_id = acme}, "Q-3 Q-2"},
      {"project", {.enterprise_project_id = harbour}, "Q-3 Q-2"},
      {"another customer", {.enterprise_customer_id = base::uuid::NewV4()}, ""},
      {"outcome", {.outcome = "IN_PROGRESS"}, "Q-4 Q-3 Q-2 Q-1"},
      {"outcome lost", {.outcome = "LOST"}, ""},
      {"customer and search", {.search = "valve", .enterprise_customer_id = acme}, "Q-2"},
  };
  for (const Filter& f : kFilters) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Numbers(db.cases().ListForActorFiltered(kCtx, "all", false, admin, f.filters)),
              f.want);
  }
}

// A list longer than the batches its parts are read in: every case comes once, in order, with
// its own version and none of another's; a sink that refuses a case stops the list there.
TEST(List, ALongListKeepsEachCaseWithItsOwnParts) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  // With batches of 500 this makes two full ones and a last one of 100, so both batch boundaries
  // and a short final batch are covered. Raise it if kListBatch grows.
  constexpr int kCases = 1100;
  std::map<Uuid, std::int64_t> gross_of;
  std::vector<Uuid> newest_first;
  for (int i = 1; i <= kCases; ++i) {
    const Uuid id = db.AddCaseRow({.owner = admin});
    // The single installment of i comes back as the version's gross_total, giving each case a
    // total no other case has; a version attached to the wrong case then shows.
    db.AddVersionRow(id, {.installments = {{base::uuid::NewV4().ToString(), i}}});
    gross_of[id] = i;
    // Going in at the front leaves the vector in list order, latest created first.
    newest_first.insert(newest_first.begin(), id);
  }
  std::vector<Uuid> listed;
  base::Error err = db.cases().ListForActorEach(kCtx, "all", false, admin, {}, [&](Case&& c) {
    listed.push_back(c.id);
    EXPECT_EQ(c.versions.size(), 1u) << c.quote_number;
    // ASSERT macros need a function returning void, which this sink is not, so the index is
    // guarded by hand.
    if (!c.versions.empty()) {
      // An id that was never seeded would look up as 0, and seeded totals start at 1, so it cannot
      // match by accident.
      EXPECT_EQ(c.versions[0].gross_total, gross_of[c.id]);
    }
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Message();
  // One comparison covers order, missing cases and repeated ones.
  EXPECT_EQ(listed, newest_first);

  const base::Error enough = base::Error("enough");
  int handed = 0;
  err = db.cases().ListForActorEach(kCtx, "all", false, admin, {}, [&](Case&&) {
    // Case 700 is the 200th of the second batch, so the refusal comes midway through a batch whose
    // parts are already read.
    return ++handed == 700 ? enough : base::Error();
  });
  EXPECT_EQ(err.Message(), "enough");
  // The refused case is counted too; 701 would mean the sink was called again after its error.
  EXPECT_EQ(handed, 700);

  // The request ends once the first slice of the answer is out: the rest of the list fails, and
  // the answer is given up rather than closed as if it were whole.
  struct LeavingClient : base::http::ResponseRecorder {
    base::CancelFunc leave;
    // Records the data before cancelling, so the first slice is kept and the write itself reports
    // no failure because of the cancellation. What ends the answer is the cancelled context.
    base::Error Write(std::string_view data) override {
      base::Error err = ResponseRecorder::Write(data);
      leave();
      return err;
    }
  };
  base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/quote-cases?scope=all");
  auto [ctx, cancel] = base::WithCancel(platform::auth::WithActorID(req.ctx, admin));
  req.ctx = ctx;
  LeavingClient rec;
  // Has to be set before the handler runs, because Write calls it unconditionally.
  rec.leave = cancel;
  NewHandler(db.shared_cases())(rec, req);
  // The status went out with the first slice, before the list failed, so only abandoned() tells
  // this answer from a complete one.
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(rec.abandoned());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(rec.body().rfind("{\"data\":[{", 0), 0u) << rec.body().substr(0, 100);
}

TEST(List, ShowsTheVersionThatStandsForTheCase) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid case_id = db.AddCaseRow({.owner = admin});
  const std::string stage = base::uuid::NewV4().ToString();
  const Uuid first = db.AddVersionRow(
      case_id, {.version_no = 1,
                .installments = {{stage, 1000}, {base::uuid::NewV4().ToString(), 50}},
                .project_name = "First"});
  const Uuid second = db.AddVersionRow(case_id, {.version_no = 2, .project_name = "Second"});
  // Returns an empty Case when the list fails or does not hold exactly one, after the EXPECT has
  // recorded the failure.
  const auto only = [&] {
    base::Result<std::vector<Case>> cases = db.cases().List(kCtx);
    EXPECT_TRUE(cases && cases->size() == 1);
    return cases && cases->size() == 1 ? (*cases)[0] : Case{};
  };
  struct Step {
    std::string name;
    std::optional<Uuid> void_version;
    std::string project;
    std::optional<Uuid> latest;
  };
  // The steps build on each other: each starts from the voids made before it, so their order
  // cannot change. The latest version goes from second to first to none, while the project name
  // goes back to "Second" at the end because the higher number wins among voided versions.
  const Step kSteps[] = {
      {"both usable", std::nullopt, "Second", second},
      {"newest voided", second, "First", first},
      // Every version voided: the newest voided one stands for the case.
      {"all voided", first, "Second", std::nullopt},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    if (s.void_version) {
      ASSERT_FALSE(
          db.cases().VoidVersion(kCtx, Keyed(admin), std::nullopt, *s.void_version, "typo"));
    }
    const Case c = only();
    EXPECT_EQ(c.project_name, s.project);
    EXPECT_EQ(c.latest_version_id, s.latest);
    // Voided versions stay in the list, where only deleted ones are left out, and the highest
    // number still comes first.
    ASSERT_EQ(c.versions.size(), 2u);
    EXPECT_EQ(c.versions[0].id, second);
  }
  const Case c = only();
  const Version& v1 = c.versions[1];
  EXPECT_EQ(v1.version_no, 1);
  // The total is the sum of the two installments, 1000 + 50.
  EXPECT_EQ(v1.gross_total, 1050);
  EXPECT_EQ(v1.quote_date, (base::timeutil::CivilDate{2027, 1, 1}));
  // A missing end date must arrive as no value rather than as a failed date parse; version 2 below
  // covers a date that is present.
  EXPECT_EQ(v1.valid_until, std::nullopt);
  EXPECT_EQ(c.versions[0].valid_until, (base::timeutil::CivilDate{2027, 2, 1}));
  EXPECT_EQ(v1.void_reason, "typo");
  ASSERT_EQ(v1.installments.size(), 2u);
  EXPECT_EQ(v1.installments[0].id, stage);
  EXPECT_EQ(v1.installments[0].gross_amount, 1000);
  EXPECT_EQ(v1.installments[0].description, "Paid on delivery");
  EXPECT_TRUE(c.versions[0].installments.empty());
  // Two voids have run by now, so this also shows that voiding adds no event to the case.
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(c.owner_id, admin);
}

TEST(List, ScopeOrderAndDeletedCases) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid member = db.AddUser({});
  const Uuid other = db.AddUser({});
  // Activity follows creation: a later row is newer.
  db.AddCaseRow({.owner = member, .quote_number = "M-old"});
  db.AddCaseRow({.owner = other, .quote_number = "O-1"});
  const Uuid newest = db.AddCaseRow({.owner = member, .quote_number = "M-new"});
  const Uuid gone_first = db.AddCaseRow({.owner = member, .quote_number = "M-gone-1"});
  const Uuid gone_second = db.AddCaseRow({.owner = member, .quote_number = "M-gone-2"});
  // This case must reach the table without a quote number, the one thing that makes the query drop
  // it; no expected list below names it.
  db.AddCaseRow({.owner = member, .quote_number = "-"});
  // Deleted cases follow the live ones in order of deletion, not activity, so M-gone-1 comes
  // before the more recently created M-gone-2.
  ASSERT_FALSE(db.cases().DeleteCase(kCtx, Keyed(admin), gone_first));
  ASSERT_FALSE(db.cases().DeleteCase(kCtx, Keyed(admin), gone_second));
  // M-new is already the newest live case, so the expected order holds whether or not a follow-up
  // counts as activity.
  ASSERT_FALSE(db.cases().CreateFollowUp(kCtx, Keyed(member), newest, {.note = "called"}));
  struct Row {
    std::string name;
    std::optional<bool> restrict;  // the company setting; nullopt: its row deleted
    Uuid actor;
    std::string scope;
    bool include_deleted;
    std::string want;
  };
  // A missing setting row restricts a member just as true does. "mine" holds even an admin to
  // their own cases, here none, and scope names are case-sensitive.
  const Row kRows[] = {
      {"mine", true, member, "mine", false, "M-new M-old"},
      {"mine with deleted", true, member, "mine", true, "M-new M-old M-gone-1 M-gone-2"},
      {"all while restricted", true, member, "all", false, "forbidden"},
      {"all without the setting row", std::nullopt, member, "all", false, "forbidden"},
      {"all once opened", false, member, "all", false, "M-new O-1 M-old"},
      {"an admin's mine", true, admin, "mine", false, ""},
      {"an admin's all", true, admin, "all", false, "M-new O-1 M-old"},
      {"scope in capitals", true, admin, "ALL", false, "invalid scope"},
  };
  for (const Row& c : kRows) {
    SCOPED_TRACE(c.name);
    db.SetRestriction(c.restrict);
    base::Result<std::vector<Case>> listed =
        db.cases().ListForActor(kCtx, c.scope, c.include_deleted, c.actor);
    if (!listed && base::Is(listed.error(), quoteaccess::ErrForbidden)) {
      EXPECT_EQ("forbidden", c.want);
    } else if (!listed && base::Is(listed.error(), quoteaccess::ErrInvalidScope)) {
      EXPECT_EQ("invalid scope", c.want);
    } else {
      // Any other error lands here too and fails the comparison through its "error: " text.
      EXPECT_EQ(Numbers(listed), c.want);
    }
    if (c.restrict.has_value() && !*c.restrict) db.SetRestriction(true);
    // Puts the deleted row back, so the next entry does not start without a setting.
    if (!c.restrict.has_value()) {
      db.Exec(
          "INSERT INTO company_quote_visibility_settings (singleton, "
          "restrict_non_admin_to_owner, updated_at) VALUES (true, true, now())");
    }
  }
  // The scope is valid, so the refusal comes from the unknown actor, who is resolved before the
  // list begins its transaction.
  EXPECT_TRUE(base::Is(db.cases().ListForActor(kCtx, "mine", false, base::uuid::NewV4()).error(),
                       quoteaccess::ErrUnauthenticated));
  // This call takes no actor, so neither owner nor company setting narrows it and O-1 appears
  // beside the member's cases.
  EXPECT_EQ(Numbers(db.cases().ListIncludingDeleted(kCtx)), "M-new O-1 M-old M-gone-1 M-gone-2");
}

TEST(Suggestions, OneNamePerSpellingNewestFirst) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid member = db.AddUser({});
  const Uuid acme = db.AddCustomer("12345678", "Acme");
  const Uuid other = db.AddCustomer("87654321", "Other");
  // Each call adds a newer case than the one before, so call order decides which spelling is kept
  // and which names fall past the limit.
  const auto add = [&](const Uuid& owner, const Uuid& customer, std::optional<std::string> name,
                       bool deleted = false) {
    const Uuid case_id = db.AddCaseRow({.owner = owner, .customer = customer, .deleted = deleted});
    db.AddVersionRow(case_id, {.project_name = std::move(name)});
  };
  // Trimmed and lowercased, this equals the "Harbour Wall" added later, whose spelling is kept
  // because it is newer.
  add(member, acme, "harbour wall  ");
  add(member, acme, "  ");
  add(member, acme, std::nullopt);
  add(admin, acme, "Office Tower");
  add(member, other, "Elsewhere");
  add(member, acme, "Deleted Site", true);
  add(member, acme, "Harbour Wall");
  // These 25 are the newest names, so the limit of 20 is reached at "Site 5" and the older names
  // are never read.
  for (int i = 0; i < 25; ++i) add(admin, acme, "Site " + std::to_string(i));
  base::Result<std::vector<std::string>> mine =
      db.cases().ListProjectNameSuggestionsForActor(kCtx, "mine", member, acme);
  ASSERT_TRUE(mine) << mine.error().Message();
  // The member's other rows drop out as blank, unnamed, deleted, or another customer's, and
  // "Office Tower" belongs to the admin.
  EXPECT_EQ(*mine, (std::vector<std::string>{"Harbour Wall"}));
  base::Result<std::vector<std::string>> all =
      db.cases().ListProjectNameSuggestionsForActor(kCtx, "all", admin, acme);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 20u);
  EXPECT_EQ(all->front(), "Site 24");
  // Suggestions follow the same scope rule as the list, so a member cannot learn others' project
  // names through them while restricted.
  EXPECT_TRUE(
      base::Is(db.cases().ListProjectNameSuggestionsForActor(kCtx, "all", member, acme).error(),
               quoteaccess::ErrForbidden));
}

}  // namespace
}  // namespace caseflow
