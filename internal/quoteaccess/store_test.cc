/*
 * Checks who may view or edit a quote, what the current user is told and what a list scope means.
 * The object checks are driven by a table that pairs a store method with the field of Quote
 * holding the id it takes, and ExpectOutcome compares the error with one of three outcomes.
 * Database tests add users and quotes first, then may change the visibility setting between calls
 * to the same store, so a change has to show in the next call. The Access rules are tested on
 * plain values without a database.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/quoteaccess/member_view.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace quoteaccess {
namespace {

using base::uuid::Uuid;
using testing::QuoteAccessDatabase;
using testing::UserRow;

// What a check can answer. kNotFound stands both for an object that does not exist and for one the
// actor may not see or edit; there is no separate outcome for a refusal.
enum class Outcome { kAllowed, kNotFound, kUnauthenticated };

std::string Describe(const base::Error& err) { return err ? err.Message() : "allowed"; }

// Compares by the error's identity with base::Is, not by its text; the matrix test compares
// messages separately, where the wording matters.
void ExpectOutcome(const base::Error& err, Outcome want) {
  switch (want) {
    case Outcome::kAllowed:
      EXPECT_FALSE(err) << err.Message();
      break;
    case Outcome::kNotFound:
      EXPECT_TRUE(base::Is(err, ErrNotFound)) << Describe(err);
      break;
    case Outcome::kUnauthenticated:
      EXPECT_TRUE(base::Is(err, ErrUnauthenticated)) << Describe(err);
      break;
  }
}

// One quote case with a version and a draft.
struct Quote {
  Uuid case_id, version, draft;
};

// The case comes first because the version and the draft are inserted by selecting from its row,
// from which they also take their owner. One flag deletes the case and voids the version together;
// the draft is added the same way in both cases.
Quote AddQuote(QuoteAccessDatabase& db, const Uuid& owner, bool deleted_and_voided = false) {
  Quote q;
  q.case_id = db.AddCase(owner, deleted_and_voided);
  q.version = db.AddVersion(q.case_id, 1, deleted_and_voided);
  q.draft = db.AddDraft(q.case_id);
  return q;
}

using CheckFn = base::Error (Store::*)(const base::Context&, const Uuid&, const Uuid&);
// One access check as data: calling fn with the id that object selects from a Quote lets a single
// loop cover the six methods.
struct Check {
  std::string name;
  CheckFn fn;
  Uuid Quote::*object;
  bool edit;
  // Whether an unknown object id is refused before the actor is looked at.
  bool object_first;
};
// The type of fn picks the form of RequireDraftEdit that takes no transaction; the other form is
// called by name in the matrix test.
const Check kChecks[] = {
    {"RequireCaseView", &Store::RequireCaseView, &Quote::case_id, false, false},
    {"RequireCaseEdit", &Store::RequireCaseEdit, &Quote::case_id, true, false},
    {"RequireVersionView", &Store::RequireVersionView, &Quote::version, false, true},
    {"RequireVersionEdit", &Store::RequireVersionEdit, &Quote::version, true, true},
    {"RequireDraftView", &Store::RequireDraftView, &Quote::draft, false, true},
    {"RequireDraftEdit", &Store::RequireDraftEdit, &Quote::draft, true, true},
};

// Runs 3 settings by 10 actors by 6 checks, 180 combinations, over three quotes built once. The
// loops add no users or quotes, so the setting is what moves between rounds.
TEST(Store, AccessMatrixOfCasesVersionsAndDrafts) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid owner = db.AddUser({});
  const Uuid inactive = db.AddUser({.active = false});
  // owned is the plain case, deleted shows that deletion and voiding do not change who has access,
  // and inactive_owned shows that ownership does not help a deactivated user.
  const Quote owned = AddQuote(db, owner);
  const Quote deleted = AddQuote(db, owner, /*deleted_and_voided=*/true);
  const Quote inactive_owned = AddQuote(db, inactive);

  struct Actor {
    std::string name;
    Uuid id;
    Quote quote;
    // Viewing while members are restricted to their own quotes, viewing while they are not,
    // and editing (which the setting never widens).
    Outcome view_restricted, view_open, edit;
  };
  // The role decides, not the organisation: an active ADMIN from another one is allowed
  // throughout. A MEMBER who is not the owner gains viewing when the setting is open but still
  // gets kNotFound on edit. Without an active local user the answer is kUnauthenticated, whatever
  // the role or ownership.
  const Actor kActors[] = {
      {"system administrator with role ADMIN", db.AddSystemAdministrator(), owned,
       Outcome::kAllowed, Outcome::kAllowed, Outcome::kAllowed},
      {"company ADMIN", db.AddAdmin(), owned, Outcome::kAllowed, Outcome::kAllowed,
       Outcome::kAllowed},
      {"ADMIN of another organisation", db.AddUser({.role = "ADMIN", .org = UserRow::Org::kOther}),
       owned, Outcome::kAllowed, Outcome::kAllowed, Outcome::kAllowed},
      {"owner MEMBER", owner, owned, Outcome::kAllowed, Outcome::kAllowed, Outcome::kAllowed},
      {"owner MEMBER, deleted case and voided version", owner, deleted, Outcome::kAllowed,
       Outcome::kAllowed, Outcome::kAllowed},
      {"other MEMBER", db.AddUser({}), owned, Outcome::kNotFound, Outcome::kAllowed,
       Outcome::kNotFound},
      {"other MEMBER, deleted case and voided version", db.AddUser({}), deleted, Outcome::kNotFound,
       Outcome::kAllowed, Outcome::kNotFound},
      {"inactive owner", inactive, inactive_owned, Outcome::kUnauthenticated,
       Outcome::kUnauthenticated, Outcome::kUnauthenticated},
      {"inactive ADMIN", db.AddUser({.role = "ADMIN", .active = false}), owned,
       Outcome::kUnauthenticated, Outcome::kUnauthenticated, Outcome::kUnauthenticated},
      {"no local user", base::uuid::NewV4(), owned, Outcome::kUnauthenticated,
       Outcome::kUnauthenticated, Outcome::kUnauthenticated},
  };
  struct Setting {
    std::string name;
    std::optional<bool> restrict;  // nullopt: the row is missing
  };
  // The missing row last: it cannot come back.
  const Setting kSettings[] = {
      {"restricted", true}, {"open", false}, {"row missing", std::nullopt}};

  for (const Setting& setting : kSettings) {
    db.SetRestriction(setting.restrict);
    for (const Actor& actor : kActors) {
      for (const Check& check : kChecks) {
        SCOPED_TRACE(setting.name + ", " + actor.name + ", " + check.name);
        // A missing row counts as restricted. For a MEMBER who is not the owner, RequireCaseView
        // is expected to give kNotFound under true, kAllowed under false and kNotFound again with
        // the row missing; RequireCaseEdit gives kNotFound in all three.
        const Outcome want = check.edit                        ? actor.edit
                             : setting.restrict.value_or(true) ? actor.view_restricted
                                                               : actor.view_open;
        // The pointer to member is applied to a raw pointer, hence get(), and the parentheses are
        // needed because a call binds tighter than ->*.
        const base::Error err =
            (db.quote_access().get()->*check.fn)(db.ctx(), actor.id, actor.quote.*check.object);
        ExpectOutcome(err, want);
        if (check.name == "RequireDraftEdit") {
          // The form for a caller inside its transaction reads there, and answers alike.
          base::Result<base::pg::Tx> tx = db.pool().Begin(db.ctx());
          ASSERT_TRUE(tx) << tx.error().Message();
          const base::Error in_tx =
              db.quote_access()->RequireDraftEdit(db.ctx(), *tx, actor.id, actor.quote.draft);
          EXPECT_EQ(in_tx.Message(), err.Message());
          ExpectOutcome(in_tx, want);
        }
        // Only a refusal of an object that exists is worth comparing below; allowed and
        // unauthenticated rows skip it. If the two messages differed, a member could tell
        // another's hidden quote from an id that was never used.
        if (want != Outcome::kNotFound) continue;
        // A refusal reads exactly as an object that does not exist.
        const base::Error missing =
            (db.quote_access().get()->*check.fn)(db.ctx(), actor.id, base::uuid::NewV4());
        EXPECT_TRUE(base::Is(missing, ErrNotFound)) << Describe(missing);
        EXPECT_EQ(err.Message(), missing.Message());
      }
    }
  }
}

// No quote is added, so each id is unknown. An ADMIN gets kNotFound even with the widest rights;
// the second actor has no local user, which shows which lookup comes first.
TEST(Store, AnUnknownObjectIsNotFoundForEveryActor) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid nobody = base::uuid::NewV4();
  for (const Check& check : kChecks) {
    SCOPED_TRACE(check.name);
    ExpectOutcome((db.quote_access().get()->*check.fn)(db.ctx(), admin, base::uuid::NewV4()),
                  Outcome::kNotFound);
    // Versions and drafts are looked up before the actor; a case check resolves the actor first.
    ExpectOutcome((db.quote_access().get()->*check.fn)(db.ctx(), nobody, base::uuid::NewV4()),
                  check.object_first ? Outcome::kNotFound : Outcome::kUnauthenticated);
  }
}

// Access to an attachment version is inherited from the quote version that links its attachment,
// and a detached link gives none, even to an ADMIN.
TEST(Store, AttachmentVersionFollowsItsLiveLinks) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid other = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  const Quote quote = AddQuote(db, owner);
  // Linked through its first version; the second is downloadable through the same link.
  const std::vector<Uuid> linked = db.AddAttachment(quote.version, 2);
  const std::vector<Uuid> detached = db.AddAttachment(quote.version, 1, /*detached=*/true);
  const Uuid inactive = db.AddUser({.active = false});

  struct Case {
    std::string name;
    Uuid actor, attachment_version;
    bool restrict;
    Outcome want;
  };
  // linked[1] has no link row of its own, as AddAttachment links the first version; allowing it
  // means access reaches later versions through the attachment. The ADMIN with a detached link
  // runs with the setting open, so that refusal cannot come from the restriction.
  const Case kCases[] = {
      {"owner, linked version", owner, linked[0], true, Outcome::kAllowed},
      {"owner, later version of a linked attachment", owner, linked[1], true, Outcome::kAllowed},
      {"other member, restricted", other, linked[1], true, Outcome::kNotFound},
      {"other member, open", other, linked[1], false, Outcome::kAllowed},
      {"ADMIN, restricted", admin, linked[0], true, Outcome::kAllowed},
      {"owner, detached link", owner, detached[0], true, Outcome::kNotFound},
      {"ADMIN, detached link", admin, detached[0], false, Outcome::kNotFound},
      {"unknown attachment version", admin, base::uuid::NewV4(), true, Outcome::kNotFound},
      {"inactive actor", inactive, linked[0], false, Outcome::kUnauthenticated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db.SetRestriction(c.restrict);
    ExpectOutcome(
        db.quote_access()->RequireAttachmentVersionView(db.ctx(), c.actor, c.attachment_version),
        c.want);
  }
}

TEST(Access, RulesAndListScopes) {
  const Uuid actor = base::uuid::NewV4();
  const Uuid someone = base::uuid::NewV4();
  struct Case {
    std::string name;
    Access access;
    bool view_all, edit_own, edit_other;
    // OwnerOnly of "all"; nullopt for ErrForbidden.
    std::optional<bool> all;
  };
  // The values of Access are actor id, is_admin and the restriction, in that order. For the
  // restricted member {actor, false, true}, asking for "all" is ErrForbidden and not a silently
  // narrowed list; for the other three it gives false, so the list is not limited to own cases.
  // Opening the setting widens viewing but leaves edit_other false.
  const Case kCases[] = {
      {"member, restricted", {actor, false, true}, false, true, false, std::nullopt},
      {"member, open", {actor, false, false}, true, true, false, false},
      {"ADMIN, restricted", {actor, true, true}, true, true, true, false},
      {"ADMIN, open", {actor, true, false}, true, true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.access.CanViewAllQuotes(), c.view_all);
    EXPECT_EQ(c.access.CanEdit(actor), c.edit_own);
    EXPECT_EQ(c.access.CanEdit(someone), c.edit_other);
    // "mine" holds an ADMIN to own cases too.
    base::Result<bool> mine = c.access.OwnerOnly("mine");
    ASSERT_TRUE(mine);
    EXPECT_TRUE(*mine);
    base::Result<bool> all = c.access.OwnerOnly("all");
    if (c.all) {
      ASSERT_TRUE(all);
      EXPECT_EQ(*all, *c.all);
    } else {
      ASSERT_FALSE(all);
      EXPECT_TRUE(base::Is(all.error(), ErrForbidden));
    }
    // Scopes match exactly: other capitals, surrounding spaces and an empty scope are refused with
    // ErrInvalidScope for ADMIN and member alike, rather than falling back to a default.
    for (std::string_view scope : {"ALL", " all", "Mine", "mine ", ""}) {
      SCOPED_TRACE(std::string(scope));
      base::Result<bool> refused = c.access.OwnerOnly(scope);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(base::Is(refused.error(), ErrInvalidScope));
    }
  }
}

TEST(Store, CurrentUserAndAccessFollowRoleAndVisibility) {
  struct Case {
    std::string name;
    std::string role;
    std::optional<bool> restrict;  // nullopt: the setting's row is missing
    bool want_restrict, want_view_all, want_manage;
  };
  const Case kCases[] = {
      {"member, restricted", "MEMBER", true, true, false, false},
      {"member, setting missing", "MEMBER", std::nullopt, true, false, false},
      {"member, open to everyone", "MEMBER", false, false, true, false},
      {"admin, restricted", "ADMIN", true, true, true, true},
      {"admin, setting missing", "ADMIN", std::nullopt, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QuoteAccessDatabase db;
    ASSERT_TRUE(db.ok());
    db.Bind();
    const Uuid id = db.AddUser({.role = c.role, .email = "ann@example.com"});
    // Gives the name and phone known values to compare; Exec reports a failure if the id matches
    // no row.
    db.Exec("UPDATE local_users SET display_name = 'Ann', phone = '02-1234' WHERE id = $1", id);
    db.SetRestriction(c.restrict);

    base::Result<CurrentUser> user = db.quote_access()->CurrentUserOf(db.ctx(), id);
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->id, id);
    EXPECT_EQ(user->display_name, "Ann");
    EXPECT_EQ(user->phone, "02-1234");
    EXPECT_EQ(user->email, "ann@example.com");
    EXPECT_EQ(user->company_access_stage, "ACTIVE");
    EXPECT_EQ(user->restrict_non_admin_to_own_quotes, c.want_restrict);
    EXPECT_EQ(user->permissions.can_view_all_quotes, c.want_view_all);
    EXPECT_EQ(user->permissions.can_manage_company_settings, c.want_manage);

    base::Result<Access> access = db.quote_access()->Resolve(db.ctx(), id);
    ASSERT_TRUE(access) << access.error().Message();
    EXPECT_EQ(access->actor_id, id);
    EXPECT_EQ(access->is_admin, c.role == "ADMIN");
    EXPECT_EQ(access->restrict_non_admin_to_owner, c.want_restrict);

    // The gates' view keeps what the members' current user says and drops the rest.
    base::Result<platform::members::CurrentUser> viewed =
        memberView(db.quote_access()).CurrentUserOf(db.ctx(), id);
    ASSERT_TRUE(viewed) << viewed.error().Message();
    EXPECT_EQ(viewed->id, id);
    EXPECT_EQ(viewed->email, "ann@example.com");
    EXPECT_EQ(viewed->company_access_stage, "ACTIVE");
    EXPECT_EQ(viewed->permissions.can_manage_company_settings, c.want_manage);
  }
}

// A row a gate of the same request handed on answers the user it belongs to without a second
// read (the name differs from the table's to tell them apart); the visibility is still read, and
// another user's row is read as ever.
TEST(Store, CurrentUserComesFromTheRowHandedOnForItsUserOnly) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  db.SetRestriction(true);
  const Uuid ann = db.AddUser({.role = "MEMBER", .email = "ann@example.com"});
  const Uuid bob = db.AddUser({.role = "MEMBER", .email = "bob@example.com"});
  // Read through the members' store, as a gate would, and then altered in memory; the table keeps
  // its own name for her.
  base::Result<platform::members::CurrentUser> row = db.store()->CurrentUserOf(db.ctx(), ann);
  ASSERT_TRUE(row) << row.error().Message();
  row->display_name = "Ann as the gate read her";
  const base::Context ctx = platform::members::WithCurrentUser(db.ctx(), *row);

  base::Result<CurrentUser> handed = db.quote_access()->CurrentUserOf(ctx, ann);
  ASSERT_TRUE(handed) << handed.error().Message();
  EXPECT_EQ(handed->display_name, "Ann as the gate read her");
  EXPECT_EQ(handed->email, "ann@example.com");
  EXPECT_TRUE(handed->restrict_non_admin_to_own_quotes);
  EXPECT_FALSE(handed->permissions.can_view_all_quotes);

  // The same context still holds Ann's row. If the store used it without comparing ids, the call
  // for Bob would be answered with Ann's data.
  base::Result<CurrentUser> read = db.quote_access()->CurrentUserOf(ctx, bob);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->id, bob);
  EXPECT_EQ(read->email, "bob@example.com");
}

TEST(Store, AnActorWhoIsNoActiveUserIsUnauthenticated) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  const std::shared_ptr<Store>& store = db.quote_access();
  // Covers a deactivated ADMIN and an id with no row; both must be refused as unauthenticated by
  // all three ways of reading the user.
  for (const Uuid& id : {db.AddUser({.role = "ADMIN", .active = false}), base::uuid::NewV4()}) {
    SCOPED_TRACE(id.ToString());
    base::Result<CurrentUser> user = store->CurrentUserOf(db.ctx(), id);
    ASSERT_FALSE(user);
    // One error under both names.
    EXPECT_TRUE(base::Is(user.error(), ErrUnauthenticated));
    EXPECT_TRUE(base::Is(user.error(), platform::members::ErrUnauthenticated));
    base::Result<Access> access = store->Resolve(db.ctx(), id);
    ASSERT_FALSE(access);
    EXPECT_TRUE(base::Is(access.error(), ErrUnauthenticated));
    base::Result<platform::members::CurrentUser> viewed =
        memberView(store).CurrentUserOf(db.ctx(), id);
    ASSERT_FALSE(viewed);
    EXPECT_TRUE(base::Is(viewed.error(), platform::members::ErrUnauthenticated));
  }
}

}  // namespace
}  // namespace quoteaccess
