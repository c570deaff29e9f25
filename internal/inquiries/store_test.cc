/*
 * Exercises the inquiry Store against a real database and checks both what its calls return and
 * what they leave in the tables. Each test opens its own InquiriesDatabase, which supplies the
 * store, a context, two users and a clock, and which plants rows such as jobs, imports and
 * customers. Most rules are checked through tables of cases whose lambdas run later, in a loop,
 * against state prepared above them, so the order of setup and cases matters. The concurrency
 * tests keep a second transaction open on an inquiry's row and run the store call on another
 * thread, to show that it judges the inquiry after the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/inquiries/inquiries.h"
#include "internal/inquiries/inquiries_testing.h"

namespace inquiries {
namespace {

using base::uuid::Uuid;
using testing::InquiriesDatabase;

// Reduces a Result to its error, so that calls with different result types fit one table of
// refusals. Success becomes the empty error, the same thing SetDeleted returns when it succeeds.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Keeps the order in which the detail lists the entries, so one comparison against a literal list
// checks the numbers, their order and the gaps that cancellations leave.
std::vector<std::int64_t> EntryNumbers(const Detail& d) {
  std::vector<std::int64_t> out;
  for (const Entry& e : d.entries) out.push_back(e.entry_no);
  return out;
}

// Puts an accepted result and a current analysis on the inquiry, as an acceptance and a
// finished AI job of its current revision leave them.
void GiveAnalysisAndResult(InquiriesDatabase& db, const Uuid& inquiry) {
  // The revision is read from the row, not passed in, so the planted analysis belongs to the
  // current revision however many changes came before. The column is cast to text because Text
  // hands back a string.
  const std::int64_t revision = std::stoll(
      db.Text("SELECT entries_revision::text FROM inquiry_todos WHERE id = $1", inquiry));
  const Uuid job = db.AddJob(inquiry, {.revision = revision});
  db.SetCurrentAnalysis(inquiry, job, revision);
  // A snapshot with no lines is enough, because the tests only need to tell a value from NULL.
  db.Exec("UPDATE inquiry_todos SET accepted_result_snapshot = '{\"lines\":[]}' WHERE id = $1",
          inquiry);
}

// Looks at the stored rows and not at a Detail, so an analysis that was merely left out of the
// answer would still be found.
void ExpectAnalysisAndResultGone(InquiriesDatabase& db, const Uuid& inquiry) {
  EXPECT_EQ(
      db.Text("SELECT count(*)::text FROM inquiry_current_analysis WHERE inquiry_todo_id = $1",
              inquiry),
      "0");
  // concat_ws skips NULL arguments, so the empty string means both columns are NULL. If either
  // still held a value, its text would show up here.
  EXPECT_EQ(db.Text("SELECT concat_ws(',', current_analysis_job_id, accepted_result_snapshot) "
                    "FROM inquiry_todos WHERE id = $1",
                    inquiry),
            "");
}

TEST(Store, ANewInquiryStartsAtRevisionOneWithItsEntryAndCreatingEvent) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Detail d = db.CreatePersonal("Shelves", "READY_TO_QUOTE");
  EXPECT_EQ(d.summary.entries_revision, 1);
  EXPECT_EQ(d.summary.CustomerType(), "PERSONAL");
  EXPECT_EQ(d.summary.customer_name, "Ann Lee");
  EXPECT_EQ(d.summary.status, "READY_TO_QUOTE");
  EXPECT_EQ(d.missing_information, "");
  // This is a JSON null, not an empty optional: the member exists in every Detail and is asked
  // through is_null().
  EXPECT_TRUE(d.accepted_result_snapshot.is_null());
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].entry_no, 1);
  EXPECT_EQ(d.entries[0].entry_type, "ORIGINAL_INQUIRY");
  EXPECT_EQ(d.entries[0].content, "Need 20 shelves");
  ASSERT_EQ(d.status_events.size(), 1u);
  // The creating event has no status before it, which sets it apart from an event that repeats a
  // status.
  EXPECT_FALSE(d.status_events[0].previous_status);
  EXPECT_EQ(d.status_events[0].new_status, "READY_TO_QUOTE");
  EXPECT_FALSE(d.status_events[0].reversed_at);
  // One reading of the clock for every row of the creation.
  EXPECT_EQ(d.summary.updated_at, d.entries[0].created_at);
  // The test clock steps on every reading, so a second reading during the creation would make
  // these times differ.
  EXPECT_EQ(d.summary.updated_at, d.status_events[0].created_at);
}

// Walks one inquiry through two appends, a cancellation and another append. The steps build on
// each other and can't be reordered or run alone.
TEST(Store, EntryNumbersAreNeverReusedAndEveryChangeClearsTheAnalysis) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid id = db.CreatePersonal().summary.id;
  // Written by the step "append 3" and read by "cancel 3". Both lambdas capture it by reference,
  // so the cancellation sees the id that exists when it runs, not the empty one present when the
  // table is built.
  Uuid third;
  struct Step {
    std::string name;
    std::function<base::Result<Detail>()> change;
    std::int64_t revision;
    std::vector<std::int64_t> listed;
  };
  // Revisions count changes while entry numbers count entries ever written. Creation leaves
  // revision 1 and entry 1; after the four steps the revision is 5, but the last entry gets number
  // 4, because the cancelled 3 stays taken and is missing from the list.
  const Step kSteps[] = {
      {"append 2",
       [&] { return s.AddEntry(db.ctx(), "CUSTOMER_SUPPLEMENT", "Also hooks", id, db.user()); },
       2,
       {1, 2}},
      {"append 3",
       [&] {
         base::Result<Detail> d = s.AddEntry(db.ctx(), "USER_NOTE", "Call back", id, db.user());
         if (d) third = d->entries.back().id;
         return d;
       },
       3,
       {1, 2, 3}},
      {"cancel 3", [&] { return s.DeleteEntry(db.ctx(), id, third, db.user()); }, 4, {1, 2}},
      {"append 4",
       [&] { return s.AddEntry(db.ctx(), "USER_CORRECTION", "Only 10", id, db.other_user()); },
       5,
       {1, 2, 4}},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    // Planted again before every step, since the step before has cleared it. Planted once, only
    // the first step would prove anything.
    GiveAnalysisAndResult(db, id);
    base::Result<Detail> d = step.change();
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->summary.entries_revision, step.revision);
    EXPECT_EQ(EntryNumbers(*d), step.listed);
    EXPECT_TRUE(d->accepted_result_snapshot.is_null());
    ExpectAnalysisAndResultGone(db, id);
  }
  // The last step is the only one made by the other user, so this shows that the row names its
  // latest writer.
  EXPECT_EQ(db.Text("SELECT updated_by::text FROM inquiry_todos WHERE id = $1", id),
            db.other_user().ToString());
}

TEST(Store, OnlyLaterLiveEntriesOfTheInquiryCanBeCancelled) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Detail d = db.CreatePersonal();
  const Uuid id = d.summary.id;
  base::Result<Detail> added = s.AddEntry(db.ctx(), "USER_NOTE", "Note", id, db.user());
  ASSERT_TRUE(added);
  const Uuid note = added->entries.back().id;
  // This is the one cancellation that succeeds. It takes the revision to 3: creation gives 1, the
  // note 2 and its cancellation 3.
  ASSERT_TRUE(s.DeleteEntry(db.ctx(), id, note, db.user()));
  const Detail other = db.CreatePersonal("Other");
  const Detail deleted = db.CreatePersonal("Deleted");
  // SetDeleted returns a bare error, so a false value here means that it succeeded.
  ASSERT_FALSE(s.SetDeleted(db.ctx(), true, deleted.summary.id, db.user()));
  struct Case {
    std::string name;
    Uuid inquiry, entry;
    base::Error want;
  };
  // The first four cases address a live inquiry and share one error, so a caller can't learn from
  // it whether an entry is unknown, foreign or already cancelled. The last case names an original
  // entry, which alone would give ErrEntryNotDeletable; ErrNotFound shows that the missing inquiry
  // takes precedence.
  const Case kCases[] = {
      {"the original inquiry", id, d.entries[0].id, ErrEntryNotDeletable},
      {"cancelled already", id, note, ErrEntryNotDeletable},
      {"an entry of another inquiry", id, other.entries[0].id, ErrEntryNotDeletable},
      {"no such entry", id, base::uuid::NewV4(), ErrEntryNotDeletable},
      {"a deleted inquiry", deleted.summary.id, deleted.entries[0].id, ErrNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Detail> r = s.DeleteEntry(db.ctx(), c.inquiry, c.entry, db.user());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Message();
  }
  // The refusals left the revision where the one cancellation put it.
  EXPECT_EQ(db.Text("SELECT entries_revision::text FROM inquiry_todos WHERE id = $1", id), "3");
}

TEST(Store, OnlyTheLatestOrdinaryStatusChangeIsReversible) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  // Each case sets up its own inquiry and names the event to reverse.
  struct Case {
    std::string name;
    // Brings the new inquiry into the state of the case and returns the id of the event that the
    // loop then tries to reverse.
    std::function<Uuid(const Uuid& inquiry, const Detail& created)> prepare;
    bool reversible;
  };
  // Makes an ordinary status change and returns the id of its event, which the detail lists last.
  // A failed change is recorded and yields an empty id, so the missing detail isn't dereferenced.
  // EXPECT is used because ASSERT can't return from a lambda that has a result.
  auto change = [&](const Uuid& id, std::string_view status) {
    base::Result<Detail> d = s.ChangeStatus(db.ctx(), status, "", id, db.user());
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->status_events.back().id : Uuid();
  };
  // Being the latest event is not enough. The change to QUOTE_CREATED is the latest and matches
  // the current status, yet it is refused for the status it leads to. Only the last case goes on
  // to the checks of a successful reversal.
  const Case kCases[] = {
      {"the creating event", [&](const Uuid&, const Detail& d) { return d.status_events[0].id; },
       false},
      {"an older event",
       [&](const Uuid& id, const Detail&) {
         const Uuid first = change(id, "WAITING_CUSTOMER");
         // This second change is what makes the first an older event; its own id isn't needed.
         change(id, "READY_TO_QUOTE");
         return first;
       },
       false},
      {"a reversal",
       [&](const Uuid& id, const Detail&) {
         // A reversal appends an event of its own. That event is then the latest, and trying to
         // reverse it shows that an undo can't itself be undone.
         base::Result<Detail> d =
             s.ReverseStatus(db.ctx(), id, change(id, "WAITING_CUSTOMER"), db.user());
         EXPECT_TRUE(d);
         return d ? d->status_events.back().id : Uuid();
       },
       false},
      {"a change to QUOTE_CREATED",
       [&](const Uuid& id, const Detail&) { return change(id, "QUOTE_CREATED"); }, false},
      {"an event whose status is no longer current",
       [&](const Uuid& id, const Detail&) {
         const Uuid event = change(id, "WAITING_CUSTOMER");
         // Plain SQL changes the status without writing an event, so the latest event still says
         // WAITING_CUSTOMER while the inquiry says CANCELLED. A change through the store would
         // have added a newer event and tested the older-event case again.
         db.Exec("UPDATE inquiry_todos SET status = 'CANCELLED' WHERE id = $1", id);
         return event;
       },
       false},
      {"an unknown event",
       [&](const Uuid& id, const Detail&) {
         // Gives the inquiry an event that could be reversed, so the refusal must come from the id
         // and not from a lack of candidates.
         change(id, "WAITING_CUSTOMER");
         return base::uuid::NewV4();
       },
       false},
      {"the latest ordinary change",
       [&](const Uuid& id, const Detail&) { return change(id, "WAITING_CUSTOMER"); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Detail created = db.CreatePersonal();
    const Uuid id = created.summary.id;
    const Uuid event = c.prepare(id, created);
    base::Result<Detail> r = s.ReverseStatus(db.ctx(), id, event, db.user());
    if (!c.reversible) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrStatusNotReversible)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // The inquiry returns to the status it had before the reversed event, here the one it was
    // created with.
    EXPECT_EQ(r->summary.status, "NEEDS_FOLLOW_UP");
    // The events are the creation at index 0, the change to WAITING_CUSTOMER at 1 and the reversal
    // at 2. Nothing is removed: the reversed event stays in the history and gains a mark.
    ASSERT_EQ(r->status_events.size(), 3u);
    const StatusEvent& reversed = r->status_events[1];
    const StatusEvent& reversal = r->status_events[2];
    EXPECT_EQ(reversed.id, event);
    // The mark on the old event and the new event carry the same time, so with a stepping clock
    // both must come from one reading.
    EXPECT_EQ(reversed.reversed_at, reversal.created_at);
    EXPECT_EQ(reversal.reverses_event_id, event);
    EXPECT_EQ(reversal.previous_status, "WAITING_CUSTOMER");
    EXPECT_EQ(reversal.new_status, "NEEDS_FOLLOW_UP");
    EXPECT_EQ(reversal.note, "");
    // A later ordinary change is reversible again.
    EXPECT_TRUE(s.ReverseStatus(db.ctx(), id, change(id, "NO_RESPONSE"), db.user()));
  }
  // Neither the inquiry nor the event exists, and the inquiry decides the error.
  // ErrStatusNotReversible is for an inquiry that was found.
  base::Result<Detail> missing =
      s.ReverseStatus(db.ctx(), base::uuid::NewV4(), base::uuid::NewV4(), db.user());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

TEST(Store, AStatusMayFollowItself) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid id = db.CreatePersonal("T", "READY_TO_QUOTE").summary.id;
  base::Result<Detail> d =
      db.store().ChangeStatus(db.ctx(), "READY_TO_QUOTE", "checked again", id, db.user());
  ASSERT_TRUE(d) << d.error().Message();
  // Repeating the current status still writes an event, so the note given with it is kept in the
  // history.
  ASSERT_EQ(d->status_events.size(), 2u);
  EXPECT_EQ(d->status_events[1].previous_status, "READY_TO_QUOTE");
  EXPECT_EQ(d->status_events[1].new_status, "READY_TO_QUOTE");
  EXPECT_EQ(d->status_events[1].note, "checked again");
}

TEST(Store, ADeletedInquiryIsListedOnRequestAndRefusesEveryChange) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Detail d = db.CreatePersonal();
  const Uuid id = d.summary.id;
  const Uuid live = db.CreatePersonal("Live").summary.id;
  // A live customer, and below an import for the inquiry, meet the other conditions of an
  // assignment. Its refusal can then only come from the deletion.
  const Uuid customer = db.AddCustomer("12345678", "Acme");
  db.AddLineImport(id);
  ASSERT_FALSE(s.SetDeleted(db.ctx(), true, id, db.user()));

  base::Result<std::vector<Summary>> live_only = s.List(db.ctx(), false);
  ASSERT_TRUE(live_only);
  ASSERT_EQ(live_only->size(), 1u);
  EXPECT_EQ((*live_only)[0].id, live);
  base::Result<std::vector<Summary>> all = s.List(db.ctx(), true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The deletion is the latest change.
  EXPECT_EQ((*all)[0].id, id);
  // A caller that asks for deleted inquiries too can tell them from live ones by this time.
  EXPECT_TRUE((*all)[0].deleted_at);

  struct Refusal {
    std::string name;
    std::function<base::Error()> call;
    base::Error want;
  };
  // Deleting needs a live inquiry and restoring a deleted one; in the wrong state both report
  // ErrNotFound instead of passing as a change without effect. That is why deleting twice and
  // restoring the live inquiry stand in this table.
  const Refusal kRefusals[] = {
      {"get", [&] { return ErrorOf(s.Get(db.ctx(), id)); }, ErrNotFound},
      {"update", [&] { return ErrorOf(s.Update(db.ctx(), id, db.user(), {.title = "T"})); },
       ErrNotFound},
      {"assign",
       [&] { return ErrorOf(s.AssignEnterpriseCustomer(db.ctx(), id, db.user(), customer)); },
       ErrNotFound},
      {"append", [&] { return ErrorOf(s.AddEntry(db.ctx(), "USER_NOTE", "x", id, db.user())); },
       ErrNotFound},
      {"cancel", [&] { return ErrorOf(s.DeleteEntry(db.ctx(), id, d.entries[0].id, db.user())); },
       ErrNotFound},
      {"change status",
       [&] { return ErrorOf(s.ChangeStatus(db.ctx(), "CANCELLED", "", id, db.user())); },
       ErrNotFound},
      {"reverse",
       [&] { return ErrorOf(s.ReverseStatus(db.ctx(), id, d.status_events[0].id, db.user())); },
       ErrNotFound},
      // An acceptance cannot tell a missing inquiry from any other stale condition.
      {"accept",
       [&] {
         return ErrorOf(s.AcceptResult(
             db.ctx(), id, db.user(),
             {.source_analysis_job_id = db.AddJob(id, {}), .source_entries_revision = 1}));
       },
       ErrStaleAnalysis},
      {"delete again", [&] { return s.SetDeleted(db.ctx(), true, id, db.user()); }, ErrNotFound},
      {"restore a live one", [&] { return s.SetDeleted(db.ctx(), false, live, db.user()); },
       ErrNotFound},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const base::Error err = r.call();
    EXPECT_TRUE(base::Is(err, r.want)) << err.Message();
  }

  ASSERT_FALSE(s.SetDeleted(db.ctx(), false, id, db.user()));
  base::Result<Detail> back = s.Get(db.ctx(), id);
  ASSERT_TRUE(back) << back.error().Message();
  // One entry means that neither the refused append nor the refused cancellation left a trace, and
  // that deletion had kept the entries.
  EXPECT_EQ(back->entries.size(), 1u);
  EXPECT_FALSE(back->summary.deleted_at);
}

TEST(Store, TheListNamesCustomersAndImportChannels) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid gone = db.AddCustomer("12345678", "Gone Ltd", true);
  // Creation accepts a customer that is itself deleted, whereas AssignEnterpriseCustomer refuses
  // one with ErrCustomerUnavailable. The list must therefore still find the name of a deleted
  // customer.
  base::Result<Detail> enterprise = s.Create(db.ctx(), db.user(),
                                             {.enterprise_customer_id = gone,
                                              .title = "E",
                                              .status = "NEEDS_FOLLOW_UP",
                                              .original_inquiry = "x"});
  ASSERT_TRUE(enterprise) << enterprise.error().Message();
  const Uuid line = db.CreatePersonal("L").summary.id;
  db.AddLineImport(line);
  const Uuid file = db.CreatePersonal("F").summary.id;
  db.AddRfqImport(file, "FILE");
  const Uuid gateway = db.CreatePersonal("G").summary.id;
  db.AddRfqImport(gateway, "GATEWAY");
  // A snapshot without a name is valid input and shows as an empty customer name in the list, not
  // as an error.
  base::Result<Detail> nameless = s.Create(db.ctx(), db.user(),
                                           {.personal_customer_snapshot = "{}",
                                            .title = "N",
                                            .status = "CANCELLED",
                                            .original_inquiry = "x"});
  ASSERT_TRUE(nameless) << nameless.error().Message();

  base::Result<std::vector<Summary>> list = s.List(db.ctx(), false);
  ASSERT_TRUE(list) << list.error().Message();
  struct Want {
    std::string title, customer_type, customer_name;
    bool line;
    // Empty unless the inquiry came from an RFQ import. A LINE import shows in the flag above and
    // leaves the channel empty.
    std::optional<std::string> channel;
  };
  // Newest change first: the clock steps on every reading.
  const Want kWant[] = {
      {"N", "PERSONAL", "", false, std::nullopt},
      {"G", "PERSONAL", "Ann Lee", false, "GATEWAY"},
      {"F", "PERSONAL", "Ann Lee", false, "FILE"},
      {"L", "PERSONAL", "Ann Lee", true, std::nullopt},
      {"E", "ENTERPRISE", "Gone Ltd", false, std::nullopt},
  };
  // Must stop the test on a mismatch, because the loop and the check after it index the list by
  // position.
  ASSERT_EQ(list->size(), std::size(kWant));
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].title);
    const Summary& got = (*list)[i];
    EXPECT_EQ(got.title, kWant[i].title);
    EXPECT_EQ(got.CustomerType(), kWant[i].customer_type);
    EXPECT_EQ(got.customer_name, kWant[i].customer_name);
    EXPECT_EQ(got.is_line_inquiry, kWant[i].line);
    EXPECT_EQ(got.rfq_channel, kWant[i].channel);
  }
  EXPECT_EQ((*list)[4].enterprise_customer_id, gone);
}

TEST(Store, ACustomerIdOfNoCustomerCreatesNothing) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  base::Result<Detail> d = db.store().Create(db.ctx(), db.user(),
                                             {.enterprise_customer_id = base::uuid::NewV4(),
                                              .title = "E",
                                              .status = "NEEDS_FOLLOW_UP",
                                              .original_inquiry = "x"});
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrUnknownCustomer)) << d.error().Message();
  // The count covers the whole table, so zero shows that the refused creation left no inquiry
  // behind, not even an unlisted one.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM inquiry_todos"), "0");
}

TEST(Store, OnlyImportedInquiriesGetACustomerAssigned) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid acme = db.AddCustomer("12345678", "Acme");
  const Uuid gone = db.AddCustomer("23456789", "Gone", true);
  const Uuid line = db.CreatePersonal().summary.id;
  db.AddLineImport(line);
  const Uuid rfq = db.CreatePersonal().summary.id;
  db.AddRfqImport(rfq, "FILE");
  const Uuid typed = db.CreatePersonal().summary.id;
  struct Case {
    std::string name;
    Uuid inquiry, customer;
    base::Error want;  // empty: assigned
  };
  // The order matters for the LINE inquiry: its refusals come before its assignment, and the last
  // case assigns it once more when it is already an enterprise inquiry. An import, not the present
  // customer type, is what permits the assignment.
  const Case kCases[] = {
      {"entered by a user", typed, acme, ErrCustomerAssignmentNotAllowed},
      {"a deleted customer", line, gone, ErrCustomerUnavailable},
      {"no such customer", line, base::uuid::NewV4(), ErrCustomerUnavailable},
      {"no such inquiry", base::uuid::NewV4(), acme, ErrNotFound},
      {"from LINE", line, acme, {}},
      {"from an RFQ", rfq, acme, {}},
      {"again, to the same customer", line, acme, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Detail> d = s.AssignEnterpriseCustomer(db.ctx(), c.inquiry, db.user(), c.customer);
    if (c.want) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(base::Is(d.error(), c.want)) << d.error().Message();
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->summary.CustomerType(), "ENTERPRISE");
    EXPECT_EQ(d->summary.customer_name, "Acme");
    EXPECT_TRUE(d->personal_customer_snapshot.is_null());
  }
  // The refused inquiry keeps its personal customer in the row, while the assigned ones have lost
  // their snapshot.
  EXPECT_EQ(
      db.Text("SELECT personal_customer_snapshot->>'name' FROM inquiry_todos WHERE id = $1", typed),
      "Ann Lee");
}

TEST(Store, AnUpdateReplacesTheFourFieldsAsAWhole) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid id = db.CreatePersonal().summary.id;
  const base::timeutil::CivilDate day{2027, 3, 1};
  base::Result<Detail> first = s.Update(db.ctx(), id, db.user(),
                                        {.title = "New",
                                         .missing_information = "sizes",
                                         .questions = "colour?",
                                         .next_follow_up_on = day});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->missing_information, "sizes");
  EXPECT_EQ(first->summary.next_follow_up_on, day);
  // Only the title is given. Fields left out are cleared and not kept, so a caller must send all
  // four each time.
  base::Result<Detail> second = s.Update(db.ctx(), id, db.user(), {.title = "Newer"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->summary.title, "Newer");
  EXPECT_EQ(second->missing_information, "");
  EXPECT_EQ(second->questions, "");
  EXPECT_FALSE(second->summary.next_follow_up_on);
  // concat_ws skips NULL but not empty strings: two empty strings would give a comma. The empty
  // result therefore shows that cleared texts are stored as NULL, although the detail returns them
  // as empty strings.
  EXPECT_EQ(db.Text("SELECT concat_ws(',', missing_information, questions, next_follow_up_on) "
                    "FROM inquiry_todos WHERE id = $1",
                    id),
            "");
  // An update doesn't touch the entries, so the revision that an acceptance is compared with stays
  // at 1.
  EXPECT_EQ(second->summary.entries_revision, 1);
}

TEST(Store, TheTimelinePlacesLineMessagesAndDeliveredAnswersByTheirTimes) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Detail d = db.CreatePersonal();
  const Uuid id = d.summary.id;
  const Uuid line_import = db.AddLineImport(id);
  base::Result<Detail> added = s.AddEntry(db.ctx(), "CUSTOMER_SUPPLEMENT", "More", id, db.user());
  ASSERT_TRUE(added);
  const Entry supplement = added->entries.back();
  // The supplement's earliest message came long before the entry was written.
  const base::Time received = d.summary.updated_at - std::chrono::hours(2);
  // The later message is inserted first, so taking the first row found would give the wrong time.
  // The earliest of the two has to win.
  db.AddLineMessage(line_import, supplement.id, received + std::chrono::minutes(5));
  db.AddLineMessage(line_import, supplement.id, received);
  // One hour before the creation lies between the supplement's message, two hours before it, and
  // the original entry. The expected order is thus supplement, answer, original, the reverse of
  // the order in which they were written.
  const base::Time answered = d.summary.updated_at - std::chrono::hours(1);
  const Uuid answer = db.AddDeliveredAnswer(line_import, id, 1, "We have them", answered);
  // A second answer that is still pending. It must not reach the timeline, which is why three
  // entries are expected below and not four.
  db.Exec(
      "INSERT INTO line_gateway_answer_outbox (id, line_gateway_import_id, gateway_rfq_id, "
      "source_hash, local_inquiry_todo_id, answer_revision, input_document, idempotency_key, "
      "status, created_at) VALUES (gen_random_uuid(), $1, gen_random_uuid(), "
      "'sha256:' || repeat('C', 64), $2, 2, '{}', 'pending-answer', 'AI_PENDING', now())",
      line_import, id);

  base::Result<Detail> got = s.Get(db.ctx(), id);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->entries.size(), 3u);
  EXPECT_EQ(got->entries[0].id, supplement.id);
  EXPECT_EQ(got->entries[0].created_at, received);
  EXPECT_EQ(got->entries[1].id, answer);
  EXPECT_EQ(got->entries[1].entry_type, "AI_ANSWER");
  // The original inquiry has number 1 as well, so in a timeline with answers a number alone
  // doesn't identify an entry.
  EXPECT_EQ(got->entries[1].entry_no, 1);
  EXPECT_EQ(got->entries[1].content, "We have them");
  EXPECT_EQ(got->entries[1].created_at, answered);
  EXPECT_EQ(got->entries[2].entry_type, "ORIGINAL_INQUIRY");
}

// Runs op on a thread of its own while other holds the inquiry's row lock, commits other once op
// waits for the lock (or has ended without waiting), and says whether op waited.
bool RunBehindLock(InquiriesDatabase& db, base::pg::Tx& other, const std::function<void()>& op) {
  // Written by the thread and read here while it may still be running, hence atomic.
  std::atomic<bool> finished = false;
  std::thread behind([&] {
    op();
    finished = true;
  });
  vtest::AwaitLockWaiter(db.pool(), finished);
  // Read before the commit, because the commit frees op to finish and the flag would then no
  // longer tell whether it had waited.
  const bool waited = !finished.load();
  // Releases the row lock that op waits for. A failure here must not leave the function, since
  // destroying a thread that hasn't been joined ends the program.
  EXPECT_FALSE(other.Commit(db.ctx()));
  // After the join the caller may read what op wrote to its captured variables, without further
  // locking.
  behind.join();
  return waited;
}

TEST(StoreConcurrency, AnAppendWaitsForAnotherWriterAndNumbersAfterIt) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid id = db.CreatePersonal().summary.id;

  // The LINE sync appends a supplement in its own transaction, which stays open.
  base::Result<base::pg::Tx> sync = db.pool().Begin(db.ctx());
  ASSERT_TRUE(sync);
  // Takes number 2 in the open transaction, where other connections can't see it yet.
  base::Result<Entry> supplement = Store::AppendEntryInTransaction(
      db.ctx(), *sync, "CUSTOMER_SUPPLEMENT", "From LINE", id, db.user(), db.clock().Now());
  ASSERT_TRUE(supplement) << supplement.error().Message();
  EXPECT_EQ(supplement->entry_no, 2);

  // Starts as a failure, so the checks below can't pass unless the thread really stored a result.
  base::Result<Detail> appended = base::Fail("not run");
  EXPECT_TRUE(RunBehindLock(db, *sync, [&] {
    appended = db.store().AddEntry(db.ctx(), "USER_NOTE", "Mine", id, db.other_user());
  }));
  ASSERT_TRUE(appended) << appended.error().Message();
  // Number 2 belongs to the sync and 3 to the waiting append. Had the append chosen its number
  // before it got the lock, it would have seen only entry 1 and picked 2 as well.
  EXPECT_EQ(EntryNumbers(*appended), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(appended->summary.entries_revision, 3);
}

TEST(StoreConcurrency, ACancellationWaitingOnAnotherOfTheSameEntryIsRefused) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid id = db.CreatePersonal().summary.id;
  base::Result<Detail> added = db.store().AddEntry(db.ctx(), "USER_NOTE", "Note", id, db.user());
  ASSERT_TRUE(added);
  const Uuid note = added->entries.back().id;

  // Another writer cancels the same entry under the inquiry's lock and has not committed yet.
  base::Result<base::pg::Tx> other = db.pool().Begin(db.ctx());
  ASSERT_TRUE(other);
  // Takes the same row lock that DeleteEntry needs and holds it until the commit in RunBehindLock.
  ASSERT_TRUE(other->Exec(db.ctx(), "SELECT 1 FROM inquiry_todos WHERE id = $1 FOR UPDATE", id));
  ASSERT_TRUE(other->Exec(db.ctx(),
                          "INSERT INTO inquiry_entry_cancellations (inquiry_entry_id, "
                          "cancelled_at, cancelled_by) VALUES ($1, now(), $2)",
                          note, db.user()));

  base::Result<Detail> cancelled = base::Fail("not run");
  EXPECT_TRUE(RunBehindLock(db, *other, [&] {
    cancelled = db.store().DeleteEntry(db.ctx(), id, note, db.other_user());
  }));
  // When the wait ends, the other cancellation is committed. The entry looked live when the call
  // began, so the refusal shows that it is judged under the lock.
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), ErrEntryNotDeletable)) << cancelled.error().Message();
}

TEST(StoreConcurrency, AnAcceptanceWaitingOnAnAppendFindsItsRevisionStale) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Detail d = db.CreatePersonal();
  const Uuid id = d.summary.id;
  // The job's document proposes p1 from the original entry, and the request below names the same
  // proposal and entry. The two agree, which leaves the revision as the reason for a refusal.
  const Uuid job = db.AddJob(
      id, {.result_document = R"({"lines":[{"proposalId":"p1","sourceEntryIds":[")" +
                              d.entries[0].id.ToString() + R"("],"match":{"type":"NO_MATCH"}}]})"});

  base::Result<base::pg::Tx> sync = db.pool().Begin(db.ctx());
  ASSERT_TRUE(sync);
  // Moves the inquiry from revision 1 to 2, unseen by others until the commit.
  ASSERT_TRUE(Store::AppendEntryInTransaction(db.ctx(), *sync, "CUSTOMER_SUPPLEMENT", "More", id,
                                              db.user(), db.clock().Now()));

  base::Result<Detail> accepted = base::Fail("not run");
  EXPECT_TRUE(RunBehindLock(db, *sync, [&] {
    // The request is built for revision 1, which is still the committed one when the call starts.
    // Once it has the lock the row says 2, so comparing the revision before the wait would accept
    // a result that ignores the new entry.
    accepted = db.store().AcceptResult(db.ctx(), id, db.user(),
                                       {.source_analysis_job_id = job,
                                        .source_entries_revision = 1,
                                        .lines = {{.proposal_id = "p1",
                                                   .source_entry_ids = {d.entries[0].id.ToString()},
                                                   .name = "Shelf",
                                                   .quantity = "2",
                                                   .unit = "pcs"}}});
  }));
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), ErrStaleAnalysis)) << accepted.error().Message();
}

}  // namespace
}  // namespace inquiries
