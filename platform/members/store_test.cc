/*
 * Runs Store's methods against a MembersDatabase and checks both the error returned and what the
 * tables hold afterwards. Tests set up a binding, users and invites through that helper, call the
 * store, and read rows back with Access or Text. Where a case could disturb the next, the loop
 * builds a new database for each; the other tables share one, and in the deletion test the rows
 * removed stay removed for the later cases. Expected timestamps are taken with Peek before the
 * call that writes them.
 */
#include "platform/members/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/timeutil/rfc3339.h"
#include "platform/members/members_testing.h"

namespace platform::members {
namespace {

using base::uuid::Uuid;
using testing::MembersDatabase;
using testing::UserRow;

// Reduces a Result of whatever type to its plain error, an empty one on success, so calls with
// different return types can be compared in one list.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
// Gives a failed expectation readable text even when the call succeeded and there is no message to
// print.
std::string ErrorText(const base::Error& err) { return err ? err.Message() : "ok"; }
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return ErrorText(ErrorOf(r));
}

// Every member operation refuses whoever is not an active administrator of the bound, active
// company, even when the request itself is well formed and its target exists.
TEST(Store, OnlyAnActiveCompanyAdministratorAdministers) {
  struct Case {
    std::string name;
    std::optional<std::string> stage;  // no binding when empty
    UserRow actor;
  };
  // Each actor misses the requirement in one respect or is the system administrator, who is
  // refused even in an active company with the ADMIN role. The two organisation cases keep role,
  // activity and stage right, so only the comparison with the binding can refuse them.
  const Case kCases[] = {
      {"system administrator, local",
       std::nullopt,
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"}},
      {"system administrator, active company",
       "ACTIVE",
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"}},
      {"admin before binding", std::nullopt, {.role = "ADMIN"}},
      {"admin while pending", "COMPANY_PENDING", {.role = "ADMIN"}},
      {"admin of another organisation", "ACTIVE", {.role = "ADMIN", .org = UserRow::Org::kOther}},
      {"admin without organisation", "ACTIVE", {.role = "ADMIN", .org = UserRow::Org::kNone}},
      {"inactive admin", "ACTIVE", {.role = "ADMIN", .active = false}},
      {"member", "ACTIVE", {.role = "MEMBER"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MembersDatabase db;
    ASSERT_TRUE(db.ok());
    if (c.stage) db.Bind(*c.stage);
    const Uuid actor = db.AddUser(c.actor);
    // A proper administrator, a member and an invite exist in each case, so a refusal cannot be
    // put down to a missing target or an empty table.
    const Uuid admin = db.AddAdmin();
    const Uuid member = db.AddUser({});
    const Uuid invite_id = db.AddInvite(admin);

    Store& s = *db.store();
    // The calls run in the order listed, all of them before the first expectation. Two return a
    // bare Error and the rest go through ErrorOf.
    const std::vector<std::pair<std::string, base::Error>> results = {
        {"list users", ErrorOf(s.ListLocalUsers(db.ctx(), actor))},
        {"update access", ErrorOf(s.UpdateLocalUserAccess(db.ctx(), actor, member,
                                                          {.role = "ADMIN", .is_active = true}))},
        {"delete user", s.DeleteLocalUser(db.ctx(), actor, member)},
        {"invite",
         ErrorOf(s.CreateOrUpdateMemberInvite(db.ctx(), actor, "z@example.com", "MEMBER"))},
        {"list invites", ErrorOf(s.ListMemberInvites(db.ctx(), actor))},
        {"delete invite", s.DeleteMemberInvite(db.ctx(), actor, invite_id)},
    };
    for (const auto& [op, err] : results) {
      SCOPED_TRACE(op);
      EXPECT_TRUE(base::Is(err, ErrForbidden)) << ErrorText(err);
    }
    // The refused update asked for ADMIN, so an unchanged MEMBER shows that nothing was written
    // before the refusal.
    EXPECT_EQ(db.Access(member), "MEMBER true");
    EXPECT_EQ(db.Text("SELECT count(*)::text FROM member_invites"), "1");
  }
}

TEST(Store, ListsTheBoundCompanysPeopleInCreationOrder) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  // This user and the SYSTEM, other-organisation and no-organisation ones below are there to be
  // left out; the inactive user must still appear.
  db.AddSystemAdministrator();
  const Uuid admin = db.AddAdmin();
  db.AddUser({.role = "SYSTEM", .active = false});
  const Uuid inactive = db.AddUser({.active = false});
  db.AddUser({.org = UserRow::Org::kOther});
  db.AddUser({.org = UserRow::Org::kNone});
  const Uuid member = db.AddUser({.email = "m@example.com"});

  base::Result<std::vector<LocalUser>> users = db.store()->ListLocalUsers(db.ctx(), admin);
  ASSERT_TRUE(users) << users.error().Message();
  std::vector<Uuid> ids;
  for (const LocalUser& u : *users) ids.push_back(u.id);
  // Comparing whole vectors checks who is listed and in what order, since the three are expected
  // as they were added.
  EXPECT_EQ(ids, (std::vector<Uuid>{admin, inactive, member}));
  const LocalUser& last = users->back();
  EXPECT_EQ(last.email, "m@example.com");
  EXPECT_EQ(last.role, "MEMBER");
  EXPECT_TRUE(last.is_active);
  EXPECT_FALSE((*users)[1].is_active);
}

// Drives UpdateLocalUserAccess through a table in which the number of administrators and the
// choice of target decide whether the rule applies.
TEST(Store, UpdatesAccessWithinTheLastAdministratorRule) {
  struct Case {
    std::string name;
    bool second_admin;
    bool self;  // the actor changes its own access
    LocalUserAccessInput input;
    // Holds a short word, not a message: "last" stands for ErrLastActiveAdmin and "input" for
    // ErrLocalUserInput in the branches below.
    std::string want_error;  // "" for success
    std::string want_access;
  };
  // The first two rows lose the only administrator in the two possible ways, by role and by
  // activity. The third keeps the role and passes, which also shows that " ADMIN " is trimmed.
  // With a second administrator the same demotion of oneself succeeds.
  const Case kCases[] = {
      {"sole admin to member", false, true, {"MEMBER", true}, "last", "ADMIN true"},
      {"sole admin deactivated", false, true, {"ADMIN", false}, "last", "ADMIN true"},
      {"sole admin stays admin", false, true, {" ADMIN ", true}, "", "ADMIN true"},
      {"with a second admin", true, true, {"MEMBER", true}, "", "MEMBER true"},
      {"demotes the other admin", true, false, {"MEMBER", false}, "", "MEMBER false"},
      {"lower-case role", true, false, {"admin", true}, "input", "ADMIN true"},
      {"unknown role", true, false, {"OWNER", true}, "input", "ADMIN true"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MembersDatabase db;
    ASSERT_TRUE(db.ok());
    db.Bind();
    // Present in each case so that the sole-admin rows also prove that the system administrator is
    // not counted as the one who remains.
    db.AddSystemAdministrator();
    const Uuid actor = db.AddAdmin();
    // The nil id is never used as a target: the rows without a second administrator all have self
    // set.
    const Uuid other = c.second_admin ? db.AddAdmin() : Uuid();
    const Uuid target = c.self ? actor : other;
    // Read before the update, so it can be compared with the updated_at that the call stores.
    const base::Time now = db.clock().Peek();

    base::Result<LocalUser> got =
        db.store()->UpdateLocalUserAccess(db.ctx(), actor, target, c.input);
    if (c.want_error == "last") {
      EXPECT_TRUE(!got && base::Is(got.error(), ErrLastActiveAdmin)) << ErrorText(got);
    } else if (c.want_error == "input") {
      EXPECT_TRUE(!got && base::Is(got.error(), ErrLocalUserInput)) << ErrorText(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->id, target);
      // Takes the part before the space, so "MEMBER false" gives the role MEMBER.
      EXPECT_EQ(got->role, c.want_access.substr(0, c.want_access.find(' ')));
      EXPECT_EQ(got->is_active, c.input.is_active);
      EXPECT_EQ(got->updated_at, now);
    }
    // Checked after refusals as well as successes, so a refused change that was written all the
    // same would fail here.
    EXPECT_EQ(db.Access(target), c.want_access);
  }
}

// Users the listing leaves out must look exactly like an unknown id to an administrator, with
// ErrLocalUser and no hint that they exist.
TEST(Store, AccessUpdateTargetsOnlyListedUsers) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid system_admin = db.AddSystemAdministrator();
  const Uuid actor = db.AddAdmin();
  // The users are created while the table is initialised. One database serves the whole loop
  // because each call is expected to be refused and so to change nothing.
  const struct {
    std::string name;
    Uuid target;
  } kCases[] = {
      {"system identity", db.AddUser({.role = "SYSTEM", .active = false})},
      {"other organisation", db.AddUser({.org = UserRow::Org::kOther})},
      {"no organisation", db.AddUser({.org = UserRow::Org::kNone})},
      {"system administrator", system_admin},
      {"unknown", base::uuid::NewV4()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<LocalUser> got = db.store()->UpdateLocalUserAccess(
        db.ctx(), actor, c.target, {.role = "MEMBER", .is_active = true});
    EXPECT_TRUE(!got && base::Is(got.error(), ErrLocalUser)) << ErrorText(got);
  }
  // The nil id is told apart from an unknown one: it is bad input, refused before the actor or
  // target is looked up.
  base::Result<LocalUser> nil =
      db.store()->UpdateLocalUserAccess(db.ctx(), actor, Uuid(), {"MEMBER", true});
  EXPECT_TRUE(!nil && base::Is(nil.error(), ErrLocalUserInput)) << ErrorText(nil);
}

// Runs the refusals and the deletions on one database, in table order, with the same actor
// throughout.
TEST(Store, DeletesUsersButTheProtectedOnes) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid system_admin = db.AddSystemAdministrator();
  const Uuid actor = db.AddAdmin();
  // An administrator on purpose: others remain, so the last-administrator rule lets the deletion
  // through and the reference from the invite is what stops it.
  const Uuid with_records = db.AddAdmin();
  db.AddInvite(with_records);  // a record that references the user
  const Uuid member = db.AddUser({});
  const Uuid stranger = db.AddUser({.org = UserRow::Org::kOther});
  const Uuid second_admin = db.AddAdmin();

  struct Case {
    std::string name;
    Uuid target;
    // A pointer lets success be written as nullptr while the other rows name the very error
    // expected.
    const base::Error* want;  // nullptr: deleted
  };
  // The refused rows come first, while every user is still there. The user of another organisation
  // is deleted, although UpdateLocalUserAccess would not find it.
  const Case kCases[] = {
      {"self", actor, &ErrCannotDeleteSelf},
      {"system administrator", system_admin, &ErrCannotDeleteSystemAdmin},
      {"user with records", with_records, &ErrMemberHasRecords},
      {"unknown", base::uuid::NewV4(), &ErrLocalUser},
      {"member", member, nullptr},
      {"user of another organisation", stranger, nullptr},
      {"another admin", second_admin, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = db.store()->DeleteLocalUser(db.ctx(), actor, c.target);
    // Read after the call, so "0" proves that the deletion was committed and not only reported.
    const std::string exists =
        db.Text("SELECT count(*)::text FROM local_users WHERE id = $1", c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(exists, "0");
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << ErrorText(err);
    }
  }
  // The deletion refused by the database must leave the row with its role and activity as they
  // were.
  EXPECT_EQ(db.Access(with_records), "ADMIN true");

  // The reserved subject is protected even on a row without the flag.
  ASSERT_TRUE(db.pool().Exec(db.ctx(),
                             "UPDATE local_users SET external_subject = 'local:old' "
                             "WHERE is_system_administrator"));
  // This row lacks the flag and is not the locked system administrator's id, so only the
  // comparison of the subject can refuse it.
  const Uuid reserved = db.AddUser({.subject = "local:admin"});
  EXPECT_TRUE(
      base::Is(db.store()->DeleteLocalUser(db.ctx(), actor, reserved), ErrCannotDeleteSystemAdmin));
}

TEST(Store, DeletingOneselfIsRefusedBeforeThePermissionTest) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  // The user is a plain member and there is no binding, so the permission test would answer
  // ErrForbidden; getting ErrCannotDeleteSelf shows which check comes first.
  const Uuid member = db.AddUser({.org = UserRow::Org::kNone});
  EXPECT_TRUE(base::Is(db.store()->DeleteLocalUser(db.ctx(), member, member), ErrCannotDeleteSelf));
}

// Follows one invite through creation, deactivation, renewal, listing and deletion, so the steps
// depend on each other and on their order.
TEST(Store, InvitesAreStoredLowerCasedAndRenewedByAddress) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid first = db.AddAdmin();
  const Uuid second = db.AddAdmin();

  const base::Time created = db.clock().Peek();
  // Blanks on both sides and mixed case in the address, and a blank before the role, show that
  // both are normalised before they are stored.
  base::Result<MemberInvite> invite =
      db.store()->CreateOrUpdateMemberInvite(db.ctx(), first, "  Ann.Lee@Example.COM ", " ADMIN");
  ASSERT_TRUE(invite) << invite.error().Message();
  EXPECT_EQ(invite->email, "ann.lee@example.com");
  EXPECT_EQ(invite->role, "ADMIN");
  EXPECT_TRUE(invite->is_active);
  EXPECT_EQ(invite->created_by, first);
  EXPECT_EQ(invite->created_at, created);

  // Switched off by hand, since otherwise the renewal could leave is_active alone and still pass.
  ASSERT_TRUE(db.pool().Exec(db.ctx(), "UPDATE member_invites SET is_active = false"));
  const base::Time renewed_at = db.clock().Peek();
  // Uses a different administrator and role, so each renewed field has a value that the first
  // invite did not have.
  base::Result<MemberInvite> renewed =
      db.store()->CreateOrUpdateMemberInvite(db.ctx(), second, "ann.lee@example.com", "MEMBER");
  ASSERT_TRUE(renewed) << renewed.error().Message();
  // The same id proves that the address matched the existing row and that no second invite was
  // added.
  EXPECT_EQ(renewed->id, invite->id);
  EXPECT_EQ(renewed->role, "MEMBER");
  EXPECT_TRUE(renewed->is_active);
  EXPECT_EQ(renewed->created_by, second);
  EXPECT_EQ(renewed->created_at, renewed_at);

  // Created after the renewal, so it must come first in the list; the renewed invite is placed by
  // its new time.
  base::Result<MemberInvite> other =
      db.store()->CreateOrUpdateMemberInvite(db.ctx(), first, "bob@example.com", "MEMBER");
  ASSERT_TRUE(other) << other.error().Message();
  base::Result<std::vector<MemberInvite>> listed = db.store()->ListMemberInvites(db.ctx(), first);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, other->id);  // newest first
  EXPECT_EQ((*listed)[1].id, invite->id);

  // An empty error converts to false, so this expects success. The same call again finds no row
  // and reports ErrLocalUser.
  EXPECT_FALSE(db.store()->DeleteMemberInvite(db.ctx(), first, other->id));
  EXPECT_TRUE(base::Is(db.store()->DeleteMemberInvite(db.ctx(), first, other->id), ErrLocalUser));
  // Of the two invites only the renewed one is left, so the deletion took just the id it was
  // given.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM member_invites"), "1");
}

TEST(Store, MalformedInvitesAreRefusedBeforeThePermissionTest) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  // Nobody here may invite, so anything but ErrLocalUserInput means the input passed.
  const Uuid outsider = db.AddSystemAdministrator();
  // Four rows break the address and two the role, each with the other part valid. The blank
  // address is refused because it is empty after trimming, and the pair of addresses because only
  // one is accepted.
  const struct {
    std::string email, role;
  } kCases[] = {
      {"", "MEMBER"},
      {"   ", "MEMBER"},
      {"not-an-address", "MEMBER"},
      {"a@example.com, b@example.com", "MEMBER"},
      {"a@example.com", "admin"},
      {"a@example.com", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.email + " / " + c.role);
    base::Result<MemberInvite> got =
        db.store()->CreateOrUpdateMemberInvite(db.ctx(), outsider, c.email, c.role);
    EXPECT_TRUE(!got && base::Is(got.error(), ErrLocalUserInput)) << ErrorText(got);
  }
  // An address with a display name does parse, so this input gets past the checks and the refusal
  // comes from the permission test. Profiles are stricter and reject the same text.
  base::Result<MemberInvite> named =
      db.store()->CreateOrUpdateMemberInvite(db.ctx(), outsider, "Ann <ann@example.com>", "MEMBER");
  EXPECT_TRUE(!named && base::Is(named.error(), ErrForbidden)) << ErrorText(named);
}

// Checks how the binding's stage, the role and the system administrator flag combine into the one
// permission, each case with its own database.
TEST(Store, CurrentUserCarriesTheStageAndTheSettingsRight) {
  struct Case {
    std::string name;
    std::optional<std::string> stage;
    UserRow user;
    std::string want_stage;  // "" for ErrUnauthenticated
    bool can_manage;
  };
  // The permission needs all three: the ACTIVE stage, the ADMIN role and no system administrator
  // flag. Without a binding the stage is reported as LOCAL, a value that comes from the query and
  // not from a row.
  const Case kCases[] = {
      {"admin before binding", std::nullopt, {.role = "ADMIN"}, "LOCAL", false},
      {"admin while pending", "COMPANY_PENDING", {.role = "ADMIN"}, "COMPANY_PENDING", false},
      {"admin of the active company", "ACTIVE", {.role = "ADMIN"}, "ACTIVE", true},
      // The organisation is the member administration's test, not this one.
      {"admin of another organisation",
       "ACTIVE",
       {.role = "ADMIN", .org = UserRow::Org::kOther},
       "ACTIVE",
       true},
      {"member", "ACTIVE", {}, "ACTIVE", false},
      {"system administrator",
       "ACTIVE",
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"},
       "ACTIVE",
       false},
      {"inactive admin", "ACTIVE", {.role = "ADMIN", .active = false}, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MembersDatabase db;
    ASSERT_TRUE(db.ok());
    if (c.stage) db.Bind(*c.stage);
    // Copied because the case is const; the e-mail is set here so that each case can check it
    // below.
    UserRow row = c.user;
    row.email = "u@example.com";
    const Uuid id = db.AddUser(row);
    base::Result<CurrentUser> got = db.store()->CurrentUserOf(db.ctx(), id);
    if (c.want_stage.empty()) {
      EXPECT_TRUE(!got && base::Is(got.error(), ErrUnauthenticated)) << ErrorText(got);
      // A refused case has no value to look at, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->email, "u@example.com");
    EXPECT_EQ(got->company_access_stage, c.want_stage);
    EXPECT_EQ(got->permissions.can_manage_company_settings, c.can_manage);
    // Follows the role alone, so it is true for the system administrator as well, although that
    // user may not manage the settings.
    EXPECT_EQ(got->is_admin, c.user.role == "ADMIN");
    EXPECT_EQ(got->is_system_administrator, c.user.system_administrator);
  }
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  base::Result<CurrentUser> unknown = db.store()->CurrentUserOf(db.ctx(), base::uuid::NewV4());
  EXPECT_TRUE(!unknown && base::Is(unknown.error(), ErrUnauthenticated));
  // Pins the exact wording, so changing the message breaks this test.
  EXPECT_EQ(ErrUnauthenticated.Message(), "authenticated user not found");
}

// Tests the limits from both sides: the largest value that fits is stored unchanged, and one more
// is refused.
TEST(Store, ProfileUpdatesAreTrimmedAndChecked) {
  const std::string wang = "\xE7\x8E\x8B";  // 王, three bytes, one character
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // 242 letters plus the 8 bytes of "@example" make 250. Adding ".com" gives 254, the longest
  // allowed, and ".info" gives 255, one too many.
  const std::string local_250 = repeat("a", 242) + "@example";  // 250 bytes
  struct Case {
    std::string name;
    ProfileInput input;
    bool ok;
    // Needed only by accepted cases; the refused ones leave it empty and stop before it is
    // compared.
    ProfileInput stored = {};
  };
  // The 200-character name takes 600 bytes, so it would fail if the limit were counted in bytes.
  // The named and bracketed forms hold a valid address but are not bare.
  const Case kCases[] = {
      {"trimmed",
       {"  Ann Lee ", " 02-1234 ", " ann@example.com\t"},
       true,
       {"Ann Lee", "02-1234", "ann@example.com"}},
      {"empty e-mail", {"Ann", "", ""}, true, {"Ann", "", ""}},
      {"200 characters",
       {repeat(wang, 200), repeat("9", 100), ""},
       true,
       {repeat(wang, 200), repeat("9", 100), ""}},
      {"254-byte e-mail", {"Ann", "", local_250 + ".com"}, true, {"Ann", "", local_250 + ".com"}},
      {"255-byte e-mail", {"Ann", "", local_250 + ".info"}, false},
      {"blank display name", {"   ", "", ""}, false},
      {"201 characters", {repeat(wang, 201), "", ""}, false},
      {"101-character phone", {"Ann", repeat("9", 101), ""}, false},
      {"named address", {"Ann", "", "Ann <ann@example.com>"}, false},
      {"bracketed address", {"Ann", "", "<ann@example.com>"}, false},
      {"no address", {"Ann", "", "ann"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MembersDatabase db;
    ASSERT_TRUE(db.ok());
    // No binding is set up: changing one's own profile depends neither on a company nor on a role.
    const Uuid id = db.AddUser({});
    base::Result<CurrentUser> got = db.store()->UpdateCurrentUser(db.ctx(), id, c.input);
    if (!c.ok) {
      EXPECT_TRUE(!got && base::Is(got.error(), ErrInvalidInput)) << ErrorText(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The returned user was read back after the update, so these compare what the table holds and
    // not an echo of the input.
    EXPECT_EQ(got->display_name, c.stored.display_name);
    EXPECT_EQ(got->phone, c.stored.phone);
    EXPECT_EQ(got->email, c.stored.email);
  }
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  // The input is valid here, so the refusal can only come from the update finding no active row.
  const Uuid inactive = db.AddUser({.active = false});
  base::Result<CurrentUser> got =
      db.store()->UpdateCurrentUser(db.ctx(), inactive, {"Ann", "", ""});
  EXPECT_TRUE(!got && base::Is(got.error(), ErrUnauthenticated)) << ErrorText(got);
}

}  // namespace
}  // namespace platform::members
