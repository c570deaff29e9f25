/*
 * Exercises the customers store against a database, through the calls its users make. A test
 * builds its own CustomersDatabase and stops if that is not ok, then fills it with the fixture's
 * helpers, calls the store, and compares returned values, error sentinels or columns read back
 * with SQL. Two result types read in opposite ways: a base::Error is true when the call failed, so
 * success is EXPECT_FALSE, while a base::Result is true when it holds a value, so success is
 * EXPECT_TRUE.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/customers/customers.h"
#include "internal/customers/customers_testing.h"

namespace customers {
namespace {

using base::uuid::Uuid;
using testing::CaseVersion;
using testing::CustomersDatabase;

// A failed list is recorded as a test failure and then read as empty. Without that record an error
// would pass for the cases that expect no names, such as the search "nothing".
std::vector<std::string> Names(const base::Result<std::vector<Summary>>& list) {
  std::vector<std::string> out;
  if (!list) {
    ADD_FAILURE() << list.error().Message();
    return out;
  }
  for (const Summary& s : *list) out.push_back(s.legal_name);
  return out;
}

// In the search text % and _ keep their LIKE meaning: "B_lt" finds "Bolt_Works" because _ stands
// for the o. The match may lie anywhere in the name, an alias or the tax id, and ignores case.
TEST(Store, SearchKeepsLikeWildcardsAndMatchesAliasesOnce) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid acme = db.AddCustomer("12345678", "Acme Builders");
  db.AddCustomer("23456789", "Bolt_Works");
  db.AddCustomer("34567890", "Beta 100%");
  db.AddCustomer("45678901", "Zeta\\Co");
  ASSERT_FALSE(db.store().AddAlias(db.ctx(), acme, "Eastern Steel", db.admin()));
  ASSERT_FALSE(db.store().AddAlias(db.ctx(), acme, "Eastern Supply", db.admin()));

  struct Case {
    std::string search;
    std::vector<std::string> want;
  };
  // The wanted names stand in name order, because Names keeps the list's order and the comparison
  // is exact. "2345678" finds two customers as it lies inside both 12345678 and 23456789, but not
  // inside 34567890.
  const Case kCases[] = {
      {"", {"Acme Builders", "Beta 100%", "Bolt_Works", "Zeta\\Co"}},
      {"%", {"Acme Builders", "Beta 100%", "Bolt_Works", "Zeta\\Co"}},
      {"B_lt", {"Bolt_Works"}},
      {"t_W", {"Bolt_Works"}},
      {" ", {"Acme Builders", "Beta 100%"}},
      {"eastern", {"Acme Builders"}},                // two aliases match, one customer
      {"2345678", {"Acme Builders", "Bolt_Works"}},  // tax ids
      {"ACME", {"Acme Builders"}},
      {"\\", {"Zeta\\Co"}},  // an ordinary character, not an invalid pattern
      {"nothing", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("search \"" + c.search + "\"");
    EXPECT_EQ(Names(db.store().List(db.ctx(), c.search, false)), c.want);
  }
  EXPECT_EQ(Names(db.store().ListLimited(db.ctx(), "", false, 2)),
            (std::vector<std::string>{"Acme Builders", "Beta 100%"}));
}

// Customers of one name need a second sort key, or their order could change between two calls. The
// ids are sorted here as the store must sort them, so the test holds whatever order the rows were
// added in.
TEST(Store, EqualNamesListInIdOrderAndAnEmptyStoreIsAnEmptyList) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  base::Result<std::vector<Summary>> empty = db.store().List(db.ctx(), "", true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<Uuid> ids = {db.AddCustomer("12345678", "Same"), db.AddCustomer("23456789", "Same"),
                           db.AddCustomer("34567890", "Same")};
  std::sort(ids.begin(), ids.end());
  base::Result<std::vector<Summary>> list = db.store().List(db.ctx(), "", false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*list)[i].id, ids[i]);
}

TEST(Store, DeleteRestoreAndTaxIdsOfDeletedCustomers) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid id = db.AddCustomer("12345678", "Acme");
  Store& s = db.store();
  EXPECT_FALSE(s.SetDeleted(db.ctx(), true, id, db.admin()));
  // Deleting again changes no row, which the store reports as ErrNotFound, so a repeat is told
  // apart from the first delete.
  EXPECT_TRUE(base::Is(s.SetDeleted(db.ctx(), true, id, db.admin()), ErrNotFound));
  EXPECT_TRUE(base::Is(s.Detail(db.ctx(), id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s.Update(db.ctx(), id, "New", "", db.admin()), ErrNotFound));
  EXPECT_TRUE(Names(s.List(db.ctx(), "", false)).empty());
  base::Result<std::vector<Summary>> all = s.List(db.ctx(), "", true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE((*all)[0].deleted_at.has_value());
  EXPECT_EQ(db.Text("SELECT deleted_by::text FROM enterprise_customers WHERE id = $1", id),
            db.admin().ToString());

  // A deleted customer's tax id stays taken.
  EXPECT_TRUE(
      base::Is(s.Create(db.ctx(), "12345678", "Other", "", db.admin()).error(), ErrConflict));
  // An actor that is no local user is a conflict too (a foreign key).
  EXPECT_TRUE(base::Is(s.Create(db.ctx(), "99999999", "Other", "", base::uuid::NewV4()).error(),
                       ErrConflict));

  EXPECT_FALSE(s.SetDeleted(db.ctx(), false, id, db.admin()));
  EXPECT_TRUE(base::Is(s.SetDeleted(db.ctx(), false, id, db.admin()), ErrNotFound));
  EXPECT_EQ(db.Text("SELECT deleted_by::text FROM enterprise_customers WHERE id = $1", id),
            "<null>");
  // The kind of update that was refused while the customer was deleted now succeeds. The empty
  // note is stored as NULL, not as an empty string, which the COALESCE makes visible.
  EXPECT_FALSE(s.Update(db.ctx(), id, "Acme Renamed", "", db.admin()));
  EXPECT_EQ(db.Text("SELECT COALESCE(note, '<null>') FROM enterprise_customers WHERE id = $1", id),
            "<null>");
}

// A deleted customer still takes aliases and edits of its existing contacts and addresses, but no
// new contacts or addresses.
TEST(Store, AliasesContactsAndAddressesFollowTheCustomersState) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid id = db.AddCustomer("12345678", "Acme");
  const Uuid other = db.AddCustomer("23456789", "Other");
  const Uuid contact = db.AddContact(id, "Ann");
  base::Result<Uuid> address =
      s.AddAddress(db.ctx(), id, {.address_type = "Site", .address = "Road 1"}, db.admin());
  ASSERT_TRUE(address);
  ASSERT_FALSE(s.SetDeleted(db.ctx(), true, id, db.admin()));

  // Alias uniqueness is case-sensitive: "ACME" and "acme" are two aliases, and only the second
  // "acme" conflicts. An unknown customer is a conflict as well, not ErrNotFound, because it
  // breaks the foreign key.
  EXPECT_FALSE(s.AddAlias(db.ctx(), id, "ACME", db.admin()));
  EXPECT_FALSE(s.AddAlias(db.ctx(), id, "acme", db.admin()));
  EXPECT_TRUE(base::Is(s.AddAlias(db.ctx(), id, "acme", db.admin()), ErrConflict));
  EXPECT_TRUE(base::Is(s.AddAlias(db.ctx(), base::uuid::NewV4(), "x", db.admin()), ErrConflict));

  EXPECT_TRUE(
      base::Is(s.AddContact(db.ctx(), id, {.name = "Bob"}, db.admin()).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(
      s.AddAddress(db.ctx(), id, {.address_type = "A", .address = "B"}, db.admin()).error(),
      ErrNotFound));
  EXPECT_FALSE(s.UpdateContact(db.ctx(), id, {.id = contact, .name = "Ann B", .is_active = true},
                               db.admin()));
  EXPECT_FALSE(s.UpdateAddress(
      db.ctx(), id, {.id = *address, .address_type = "Office", .address = "Road 2"}, db.admin()));
  // The contact exists but belongs to the first customer, so both the customer id and the contact
  // id must match for an update to find its row.
  EXPECT_TRUE(base::Is(
      s.UpdateContact(db.ctx(), other, {.id = contact, .name = "X", .is_active = true}, db.admin()),
      ErrNotFound));
  EXPECT_TRUE(
      base::Is(s.UpdateAddress(db.ctx(), other,
                               {.id = *address, .address_type = "A", .address = "B"}, db.admin()),
               ErrNotFound));
}

TEST(Store, DetailListsOrderedRecordsAndOnlyShownVersions) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid id = db.AddCustomer("12345678", "Acme");
  ASSERT_FALSE(s.AddAlias(db.ctx(), id, "b", db.admin()));
  ASSERT_FALSE(s.AddAlias(db.ctx(), id, "a", db.admin()));
  db.AddContact(id, "Zed");
  db.AddContact(id, "Old", false);
  db.AddContact(id, "Amy");
  ASSERT_TRUE(
      s.AddContact(db.ctx(), id, {.name = "Opt", .title = "", .is_active = true}, db.admin()));
  const base::Time t0 = base::Time::FromUnixSeconds(1'700'000'000);
  // A version is given as its number, its gross total and, where set, a voided flag: of these
  // three only 1 and 3 may be shown.
  const Uuid older = db.AddQuoteCase(id, db.admin(), t0, {{1, 100}, {2, 210, true}, {3, 300}});
  const Uuid newer = db.AddQuoteCase(id, db.member(), t0 + std::chrono::hours(1), {{1, 50}});
  db.AddQuoteCase(id, db.admin(), t0 + std::chrono::hours(2), {{1, 70, true}});  // all voided
  db.AddQuoteCase(id, db.admin(), t0 + std::chrono::hours(3), {{1, 80}}, true);  // deleted case

  base::Result<Detail> d = s.Detail(db.ctx(), id);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->aliases, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> contacts;
  for (const Contact& c : d->contacts) contacts.push_back(c.name);
  // Active contacts come first and names are sorted within each group; by name alone the inactive
  // Old would stand before Opt.
  EXPECT_EQ(contacts, (std::vector<std::string>{"Amy", "Opt", "Zed", "Old"}));
  EXPECT_EQ(db.Text("SELECT COALESCE(title, '<null>') FROM enterprise_contacts WHERE name = 'Opt'"),
            "<null>");
  // Four cases were added and two remain: the one whose only version is voided and the deleted one
  // are left out. The newest comes first, so the case of t0 plus one hour precedes that of t0.
  ASSERT_EQ(d->cases.size(), 2u);
  EXPECT_EQ(d->cases[0].id, newer);
  EXPECT_EQ(d->cases[1].id, older);
  ASSERT_EQ(d->cases[1].versions.size(), 2u);
  EXPECT_EQ(d->cases[1].versions[0].version_no, 1);
  EXPECT_EQ(d->cases[1].versions[1].version_no, 3);
  EXPECT_EQ(d->cases[1].versions[1].gross_total, 300);
  EXPECT_TRUE(d->addresses.empty());

  // A restricted member sees only the cases the member created.
  base::Result<Detail> mine = s.DetailForActor(db.ctx(), id, db.member());
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->cases.size(), 1u);
  EXPECT_EQ(mine->cases[0].id, newer);
  // An id that belongs to no user is an error, not an actor with nothing to see.
  base::Result<Detail> unknown = s.DetailForActor(db.ctx(), id, base::uuid::NewV4());
  EXPECT_TRUE(base::Is(unknown.error(), quoteaccess::ErrUnauthenticated));
}

// Which customers the recent list holds follows from the quote cases the actor may see, so the
// customer without quotes is in none of the wanted lists.
TEST(Store, RecentListFollowsTheActorsQuoteAccess) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const base::Time t0 = base::Time::FromUnixSeconds(1'700'000'000);
  const Uuid by_admin = db.AddCustomer("12345678", "By Admin");
  const Uuid by_member = db.AddCustomer("23456789", "By Member");
  db.AddCustomer("34567890", "No Quotes");
  db.AddQuoteCase(by_admin, db.admin(), t0 + std::chrono::hours(2), {{1, 100}});
  db.AddQuoteCase(by_member, db.member(), t0, {{1, 100}});

  struct Case {
    std::string name;
    bool restrict;
    bool as_admin;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"restricted member", true, false, {"By Member"}},
      {"admin", true, true, {"By Admin", "By Member"}},
      {"member without restriction", false, false, {"By Admin", "By Member"}},
  };
  // The restriction is a setting of the shared fixture and outlasts a case, so it is set each
  // time, also when false.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db.SetRestriction(c.restrict);
    EXPECT_EQ(
        Names(db.store().ListRecentForActor(db.ctx(), 20, c.as_admin ? db.admin() : db.member())),
        c.want);
  }
  EXPECT_EQ(Names(db.store().ListRecent(db.ctx(), 1)), (std::vector<std::string>{"By Admin"}));
}

// An active project must keep an active responsible contact. The same change of the contact is
// tried twice: refused while the project is active, accepted once the project is inactive, though
// the project still names the contact.
TEST(Store, UpdateContactRefusesToDeactivateTheContactOfAnActiveProject) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid id = db.AddCustomer("12345678", "Acme");
  const Uuid contact = db.AddContact(id, "Ann");
  base::Result<Project> p = s.CreateProject(db.ctx(), "Site A", true, id, db.admin(), contact);
  ASSERT_TRUE(p) << p.error().Message();
  const Contact off{.id = contact, .name = "Ann", .is_active = false};
  EXPECT_TRUE(base::Is(s.UpdateContact(db.ctx(), id, off, db.admin()), ErrInvalidProject));
  ASSERT_TRUE(s.UpdateProject(db.ctx(), "Site A", false, id, p->id, db.admin(), contact));
  EXPECT_FALSE(s.UpdateContact(db.ctx(), id, off, db.admin()));
}

// The format is checked before the policy is asked, and an unknown customer is reported as
// ErrNotFound even when the contact passed with it belongs to someone else.
TEST(Store, ProjectCreationChecksFormatCustomerAndContact) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid id = db.AddCustomer("12345678", "Acme");
  const Uuid other = db.AddCustomer("23456789", "Other");
  const Uuid deleted = db.AddCustomer("34567890", "Gone");
  const Uuid contact = db.AddContact(id, "Ann");
  const Uuid inactive = db.AddContact(id, "Old", false);
  const Uuid others_contact = db.AddContact(other, "Bob");
  const Uuid deleted_contact = db.AddContact(deleted, "Cy");
  ASSERT_FALSE(s.SetDeleted(db.ctx(), true, deleted, db.admin()));
  ASSERT_TRUE(s.CreateProject(db.ctx(), "Tower", true, id, db.admin(), contact));

  struct Case {
    std::string name;
    std::string project, format;
    Uuid customer, contact;
    base::Error want;
    bool policy_asked;
  };
  // Names are compared without regard to case or outer blanks, so " tower " meets the Tower
  // created above. Formats are compared exactly: "pcces" is no format, while "PCCES" is one that
  // the policy may refuse.
  const Case kCases[] = {
      {"same name apart from case and blanks", " tower ", "STANDARD", id, contact, ErrConflict,
       true},
      {"lower-case format", "A", "pcces", id, contact, ErrInvalidVarnestraFormat, false},
      {"empty format", "A", "", id, contact, ErrInvalidVarnestraFormat, false},
      {"public works disabled", "A", "PCCES", id, contact, ErrProjectFormatNotAllowed, true},
      {"inactive contact", "A", "STANDARD", id, inactive, ErrInvalidProject, true},
      {"another customer's contact", "A", "STANDARD", id, others_contact, ErrInvalidProject, true},
      {"no such contact", "A", "STANDARD", id, base::uuid::NewV4(), ErrInvalidProject, true},
      {"deleted customer", "A", "STANDARD", deleted, deleted_contact, ErrNotFound, true},
      {"no such customer", "A", "STANDARD", base::uuid::NewV4(), contact, ErrNotFound, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so its value before the call is kept and the check is
    // whether it rose.
    const int asked = db.policy().asked.load();
    base::Result<Project> p = s.CreateProjectWithFormat(
        db.ctx(), c.project, true, VarnestraFormat(c.format), c.customer, db.admin(), c.contact);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), c.want)) << p.error().Message();
    EXPECT_EQ(db.policy().asked.load() > asked, c.policy_asked);
  }
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM enterprise_projects"), "1");

  // A project name is unique within its customer, not across customers: Tower is accepted again
  // under another one.
  base::Result<Project> same_name =
      s.CreateProject(db.ctx(), "Tower", true, other, db.admin(), others_contact);
  ASSERT_TRUE(same_name) << same_name.error().Message();
  db.policy().pcces_enabled = true;
  base::Result<Project> pcces = s.CreateProjectWithFormat(
      db.ctx(), "Works", false, VarnestraFormat("PCCES"), id, db.admin(), contact);
  ASSERT_TRUE(pcces) << pcces.error().Message();
  EXPECT_EQ(pcces->varnestra_format.text(), "PCCES");
  EXPECT_FALSE(pcces->is_active);
  EXPECT_EQ(pcces->responsible_contact.name, "Ann");
  EXPECT_EQ(pcces->enterprise_customer_id, id);
}

TEST(Store, ProjectUpdatesAndListing) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid id = db.AddCustomer("12345678", "Acme");
  const Uuid other = db.AddCustomer("23456789", "Other");
  const Uuid ann = db.AddContact(id, "Ann");
  const Uuid bob = db.AddContact(id, "Bob");
  const Uuid old = db.AddContact(id, "Old", false);
  base::Result<std::vector<Project>> none = s.ListProjects(db.ctx(), id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  base::Result<Project> b = s.CreateProject(db.ctx(), "B", true, id, db.admin(), ann);
  base::Result<Project> a = s.CreateProject(db.ctx(), "A", true, id, db.admin(), ann);
  ASSERT_TRUE(a && b);

  // The update replaces name, activity and contact together, while the format keeps the value the
  // project was created with.
  base::Result<Project> moved = s.UpdateProject(db.ctx(), "B2", false, id, b->id, db.admin(), bob);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->name, "B2");
  EXPECT_EQ(moved->responsible_contact.name, "Bob");
  EXPECT_FALSE(moved->is_active);
  EXPECT_EQ(moved->varnestra_format.text(), "STANDARD");

  // Three refused updates of project A: through a customer that does not own it, with an inactive
  // contact, and with a name already taken. B2 is inactive and still blocks "b2". The list below
  // shows that A kept its name.
  EXPECT_TRUE(base::Is(s.UpdateProject(db.ctx(), "X", true, other, a->id, db.admin(), ann).error(),
                       ErrNotFound));
  EXPECT_TRUE(base::Is(s.UpdateProject(db.ctx(), "X", true, id, a->id, db.admin(), old).error(),
                       ErrInvalidProject));
  EXPECT_TRUE(base::Is(s.UpdateProject(db.ctx(), "b2", true, id, a->id, db.admin(), ann).error(),
                       ErrConflict));

  base::Result<std::vector<Project>> list = s.ListProjects(db.ctx(), id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "A");  // active first
  EXPECT_EQ((*list)[1].name, "B2");

  ASSERT_FALSE(s.SetDeleted(db.ctx(), true, id, db.admin()));
  EXPECT_TRUE(base::Is(s.ListProjects(db.ctx(), id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s.UpdateProject(db.ctx(), "A", true, id, a->id, db.admin(), ann).error(),
                       ErrNotFound));
}

// The project belongs to the transaction passed in: CreateProjectInTransaction leaves the commit
// or rollback to its caller.
TEST(Store, ProjectCreatedInACallersTransactionSharesItsOutcome) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid id = db.AddCustomer("12345678", "Acme");
  const Uuid ann = db.AddContact(id, "Ann");
  db.policy().pcces_enabled = true;
  // Rollback comes first. Had the first round left its row, the second would meet the same name,
  // and the counts would not be 0 and then 1.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    base::Result<base::pg::Tx> tx = db.pool().Begin(db.ctx());
    ASSERT_TRUE(tx);
    base::Result<Project> p = db.store().CreateProjectInTransaction(
        db.ctx(), *tx, "Budget", true, id, db.admin(), ann, VarnestraFormat("PCCES"));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->name, "Budget");
    ASSERT_FALSE(commit ? tx->Commit(db.ctx()) : tx->Rollback(db.ctx()));
    EXPECT_EQ(db.Text("SELECT count(*)::text FROM enterprise_projects"), commit ? "1" : "0");
  }
}

}  // namespace
}  // namespace customers
