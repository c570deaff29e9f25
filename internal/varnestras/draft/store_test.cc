/*
 * Runs a draft store against a PostgreSQL database and checks both the answers it gives and the
 * rows it leaves behind. A test or table case builds its own DraftDatabase, adds the master data
 * it needs, and sends a patched copy of the sample document through Create. The Response that
 * comes back carries the draft id and revision that later Update and Get calls build on, so a
 * create has to succeed before those can be tested. Refusals are compared by error code and, where
 * it matters, by the exact list of field errors, and then the tables are read to see that nothing
 * moved.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/sha2.h"
#include "internal/varnestras/draft/draft.h"
#include "internal/varnestras/draft/draft_testing.h"

namespace varnestras::draft {
namespace {

using namespace ::varnestras::draft::testing;
using base::uuid::Uuid;
using documenttest::At;

// The path names the line by its id and not by its position in the document, so the expected error
// stays the same when other nodes are put before the line.
const FieldError kPriceMismatch{.Path = "/nodes/" + kPricedLine + "/basePriceSnapshot",
                                .Code = "CATALOG_PRICE_SNAPSHOT_MISMATCH",
                                .Message = "The item price snapshot does not match the catalog."};
// Puts `to` in place of each occurrence of `from`, going on after the inserted text so that a
// replacement is not searched again. `from` must not be empty: an empty search text matches at
// every position and the loop would not end.
std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Several relation errors share this message, so the tests tell them apart by path and code.
const std::string kRelation =
    "The enterprise customer, project, and contact relationship is invalid.";
// The error points at the project because the format follows from it: a draft without a project is
// STANDARD, and naming a PCCES project would change that.
const FieldError kFormatImmutable{
    .Path = "/header/enterpriseProjectId",
    .Code = "VARNESTRA_FORMAT_IMMUTABLE",
    .Message = "The varnestra format cannot change after the varnestra history is created."};

// The sample document carries kTaxId, which no customer has yet, so the first create has to add
// one; the customer added beforehand has another tax id and serves the second create.
TEST(DraftStore, CreateStoresTheCaseAndTheDraftOfTheSettledDocument) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid existing = db.AddCustomer("87654321", "Kept Legal Name Ltd");

  base::Result<Response> r = db.Create(Doc(), "key-1");
  ASSERT_TRUE(r) << r.error().Message();
  const std::string customer =
      db.Text("SELECT id::text FROM enterprise_customers WHERE tax_id = $1", kTaxId);
  // The id of the new customer is written back into the document, although the client did not send
  // it.
  EXPECT_EQ(At(r->Document, "/header/customer/enterpriseCustomerId"), Q(customer));
  // Calculating the answered document again must change nothing. This shows that the store answers
  // the settled document and not the one it was sent.
  auto calculated = calculation::Calculate(r->Document);
  ASSERT_TRUE(calculated && calculated->FieldErrors.empty());
  EXPECT_EQ(r->Document, calculated->Result.Document);
  EXPECT_EQ(r->Revision, 1);
  EXPECT_EQ(r->GrossTotal, calculated->Result.GrossTotal);
  EXPECT_GT(r->GrossTotal, 0);
  EXPECT_FALSE(r->IdentityLocked);
  EXPECT_EQ(r->VarnestraFormat, "STANDARD");
  EXPECT_FALSE(r->LineResultSource);

  // concat_ws leaves out nulls, which would shift the text unnoticed, so nullable columns are
  // turned into booleans that print as t or f. Here "t IN_PROGRESS t t" means no quote number yet,
  // an open case, created by the owner, and an activity time equal to the creation time.
  EXPECT_EQ(db.Text("SELECT concat_ws(' ', customer_type, enterprise_customer_id, "
                    "quote_number IS NULL, outcome, created_by = $2, latest_activity_at = "
                    "created_at) FROM quote_cases WHERE id = $1",
                    r->QuoteCaseID, db.owner()),
            "ENTERPRISE " + customer + " t IN_PROGRESS t t");
  // A new draft is locked by its creator at the moment of creation, and that same time counts as
  // its first autosave.
  EXPECT_EQ(db.Text("SELECT concat_ws(' ', quote_case_id, revision, locked_by = $2, "
                    "document_schema_version, calculation_version, base_version_id IS NULL, "
                    "locked_at = created_at AND last_autosaved_at = created_at) "
                    "FROM quote_drafts WHERE id = $1",
                    r->DraftID, db.owner()),
            r->QuoteCaseID.ToString() + " 1 t varnestra-document-v1 varnestra-v1 t t");
  // The document is stored as jsonb, which keeps neither member order nor white space, so both
  // sides are brought to one form before they are compared.
  EXPECT_EQ(Normal(db.Text("SELECT document::text FROM quote_drafts WHERE id = $1", r->DraftID)),
            Normal(r->Document));
  // The record is already complete when the create returns, and it points at the draft, not at the
  // case.
  EXPECT_EQ(db.Text("SELECT concat_ws(' ', status, response_status, resource_type, "
                    "resource_id) FROM idempotency_records WHERE idempotency_key = 'key-1'"),
            "COMPLETED 201 QUOTE_DRAFT " + r->DraftID.ToString());

  // A live customer of the tax id is reused as it is, whatever name the document gives.
  base::Result<Response> again = db.Create(Doc({{"/header/customer/taxId", Q("87654321")}}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(At(again->Document, "/header/customer/enterpriseCustomerId"), Q(existing.ToString()));
  // The document's own customer name must not overwrite the stored one: a create reuses master
  // data but does not edit it.
  EXPECT_EQ(db.Text("SELECT legal_name FROM enterprise_customers WHERE id = $1", existing),
            "Kept Legal Name Ltd");
}

// For a project and contact named by id, the master data wins over what the client typed. Both ids
// are sent here together with differing texts, so each text in the answer shows where it was taken
// from.
TEST(DraftStore, CreateWritesTheProjectAndContactOfTheMasterData) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid customer = db.AddCustomer(kTaxId, "Acme");
  const Uuid contact = db.AddContact(customer, "Chen");  // no phone
  const Uuid project = db.AddProject(customer, contact);
  base::Result<Response> r =
      db.Create(Doc({{"/header/enterpriseProjectId", Q(project.ToString())},
                     {"/header/projectName", Q("Typed by the client")},
                     {"/header/customer/enterpriseContactId", Q(contact.ToString())},
                     {"/header/customer/contactName", Q("Typed")},
                     {"/header/customer/phone", Q("0200")}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(At(r->Document, "/header/projectName"),
            Q(db.Text("SELECT name FROM enterprise_projects WHERE id = $1", project)));
  EXPECT_EQ(At(r->Document, "/header/customer/contactName"), Q("Chen"));
  // The contact has no phone, so the typed "0200" is removed altogether instead of being kept or
  // replaced by an empty text.
  EXPECT_EQ(At(r->Document, "/header/customer/phone"), "<missing>");
  EXPECT_EQ(At(r->Document, "/header/customer/email"), Q("pm@example.com"));
  EXPECT_EQ(
      db.Text("SELECT enterprise_project_id::text FROM quote_cases WHERE id = $1", r->QuoteCaseID),
      project.ToString());
}

// Every refusal of a create rolls everything back: no case, draft, customer, inquiry change or
// record survives it.
TEST(DraftStore, CreateRefusals) {
  // One refused create. The setup may change the database before it returns the document, and the
  // two optional functions supply the ids passed along with it.
  struct Case {
    std::string name;
    std::function<std::string(DraftDatabase&)> setup;  // the document
    std::string code;
    // An empty list means that the refusal carries no field errors, except in the calculation
    // case, where the list is not used.
    std::vector<FieldError> field_errors;
    std::function<std::optional<Uuid>(DraftDatabase&)> inquiry = nullptr;
    std::function<std::optional<Uuid>(DraftDatabase&)> historical = nullptr;
  };
  // Builds a customer with two contacts, of whom Chen is responsible for the project. With
  // `other_contact` true the document names Wu, who belongs to the right customer but not to the
  // project.
  const auto enterprise_project = [](DraftDatabase& db, bool other_contact) {
    const Uuid customer = db.AddCustomer(kTaxId, "Acme");
    const Uuid responsible = db.AddContact(customer, "Chen");
    const Uuid other = db.AddContact(customer, "Wu");
    const Uuid project = db.AddProject(customer, responsible);
    return Doc({{"/header/enterpriseProjectId", Q(project.ToString())},
                {"/header/customer/enterpriseContactId",
                 Q((other_contact ? other : responsible).ToString())}});
  };
  const std::vector<Case> kCases = {
      {"price written without its four decimals",
       [](DraftDatabase&) {
         // "100" is the same amount as "100.0000" but still refused, so the price has to match the
         // catalogue as text and not just as a number.
         return Doc({{kPricedSnapshot + "/originalUnitPrice", Q("100")}});
       },
       "VALIDATION_ERROR",
       {kPriceMismatch}},
      {"price entry deactivated",
       [](DraftDatabase& db) {
         // The document is untouched and its price still equals the entry's; the inactive flag
         // alone causes the refusal.
         db.Exec("UPDATE item_price_entries SET is_active = false");
         return Doc();
       },
       "VALIDATION_ERROR",
       {kPriceMismatch}},
      {"item no longer quotable",
       [](DraftDatabase& db) {
         // The price entry stays active here, which shows that the item is checked as well as its
         // price.
         db.Exec("UPDATE items SET can_quote = false");
         return Doc();
       },
       "VALIDATION_ERROR",
       {kPriceMismatch}},
      {"price time another instant",
       [](DraftDatabase&) {
         // The catalogue's instant is 2026-07-01T00:00:00Z, so 08:00 in the same zone is eight
         // hours later and a different time, not another spelling of it.
         return Doc(
             {{kPricedSnapshot + "/sourceRevision/priceUpdatedAt", Q("2026-07-01T08:00:00Z")}});
       },
       "VALIDATION_ERROR",
       {kPriceMismatch}},
      {"other unit on the line",
       [](DraftDatabase&) {
         // The unit is changed on the snapshot and on the line together. The two still agree with
         // each other, which leaves the catalogue's unit as the thing they differ from.
         return Doc({{kPricedSnapshot + "/unit", Q("m3")}, {"/nodes/1/children/0/unit", Q("m3")}});
       },
       "VALIDATION_ERROR",
       {kPriceMismatch}},
      {"calculation field errors",
       [](DraftDatabase&) {
         return Doc({{"/schemaVersion", Q("varnestra-document-v0")}});
       },
       "VALIDATION_ERROR",
       {}},  // compared with the calculation's own below
      {"tax id of a deleted customer",
       [](DraftDatabase& db) {
         // A deleted customer still occupies its tax id: it is not reused, and no second customer
         // is created beside it.
         db.AddCustomer(kTaxId, "Gone", true);
         return Doc();
       },
       "VALIDATION_ERROR",
       {}},
      {"contact without project",
       [](DraftDatabase&) {
         // A contact without a project is an incomplete relation. The next case gives both ids,
         // but they do not belong together, and gets a different code.
         return Doc({{"/header/customer/enterpriseContactId", Q(Uuid().ToString())}});
       },
       "VALIDATION_ERROR",
       {{"/header/customer/enterpriseContactId", "ENTERPRISE_PROJECT_RELATION_INCOMPLETE",
         kRelation}}},
      {"contact not the project's responsible one",
       [&](DraftDatabase& db) { return enterprise_project(db, true); },
       "VALIDATION_ERROR",
       {{"/header/enterpriseProjectId", "ENTERPRISE_PROJECT_RELATION_INVALID", kRelation}}},
      {"project of a personal customer",
       [](DraftDatabase&) {
         // The random project id matches nothing in the database, yet the code says that a project
         // is not allowed: for a personal customer, naming one is already the error.
         return Doc({PersonalCustomer(),
                     {"/header/enterpriseProjectId", Q(base::uuid::NewV4().ToString())}});
       },
       "VALIDATION_ERROR",
       {{"/header/enterpriseProjectId", "ENTERPRISE_PROJECT_NOT_ALLOWED", kRelation}}},
      {"PCCES project while public works is off",
       [](DraftDatabase& db) {
         // The relation itself is valid here. The project's format causes the refusal, because
         // this test leaves pcces_enabled as DraftDatabase sets it.
         const Uuid customer = db.AddCustomer(kTaxId, "Acme");
         const Uuid contact = db.AddContact(customer, "Chen");
         const Uuid project = db.AddProject(customer, contact, "PCCES");
         return Doc({{"/header/enterpriseProjectId", Q(project.ToString())},
                     {"/header/customer/enterpriseContactId", Q(contact.ToString())}});
       },
       "VALIDATION_ERROR",
       {}},
      {"inquiry waiting for the customer",
       [](DraftDatabase&) { return Doc({PersonalCustomer()}); },
       "INVALID_STATE_TRANSITION",
       {},
       [](DraftDatabase& db) { return db.AddInquiry("WAITING_CUSTOMER"); }},
      {"inquiry of an enterprise customer",
       [](DraftDatabase&) { return Doc({PersonalCustomer()}); },
       "INVALID_STATE_TRANSITION",
       {},
       [](DraftDatabase& db) {
         // The status would permit an answer, but the inquiry belongs to an enterprise customer
         // while the document names a personal one.
         return db.AddInquiry("READY_TO_QUOTE", db.AddCustomer("11112222", "Other"));
       }},
      {"inquiry of another enterprise customer",
       [](DraftDatabase&) { return Doc(); },
       "INVALID_STATE_TRANSITION",
       {},
       [](DraftDatabase& db) {
         // Both sides are enterprise customers this time, and they still differ: the inquiry's
         // customer has tax id 11112222 and the document's has kTaxId.
         return db.AddInquiry("READY_TO_QUOTE", db.AddCustomer("11112222", "Other"));
       }},
      {"inquiry missing",
       [](DraftDatabase&) { return Doc(); },
       "INVALID_STATE_TRANSITION",
       {},
       [](DraftDatabase&) { return base::uuid::NewV4(); }},
      {"historical version voided",
       [](DraftDatabase&) { return Doc(); },
       "VALIDATION_ERROR",
       {{"/nodes//basePriceSnapshot", "CATALOG_PRICE_SNAPSHOT_MISMATCH",
         "The item price snapshot does not match the catalog."}},
       nullptr,
       [](DraftDatabase& db) -> std::optional<Uuid> {
         // The version needs a case, so this function runs a successful create of its own. The
         // expected path has nothing where a line id would stand, unlike the mismatches of a
         // single line.
         base::Result<Response> old = db.Create(Doc());
         if (!old) return std::nullopt;
         return db.AddVersion(old->QuoteCaseID, old->Document, 1, true);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftDatabase db;
    ASSERT_TRUE(db.ok());
    // The setup runs first, so rows it adds or changes are in place when the other two functions
    // run.
    const std::string document = c.setup(db);
    const std::optional<Uuid> historical = c.historical ? c.historical(db) : std::nullopt;
    const std::optional<Uuid> inquiry = c.inquiry ? c.inquiry(db) : std::nullopt;
    // The baselines are taken after the preparations, because those insert rows themselves; the
    // voided version case already has one quote case at this point.
    const std::int64_t cases = db.Count("quote_cases"),
                       customers = db.Count("enterprise_customers");
    const std::int64_t records = db.Count("idempotency_records");
    // A case adds at most one inquiry, so the aggregate needs no ordering to give a stable text.
    const std::string inquiries = db.Text("SELECT string_agg(status, ',') FROM inquiry_todos");

    base::Result<Response> r = db.Create(document, "", historical, inquiry);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), c.code);
    if (c.name == "calculation field errors") {
      // The expected errors come from calculating the same document directly. The store must hand
      // them on unchanged, in the same order.
      auto calculated = calculation::Calculate(document);
      ASSERT_TRUE(calculated);
      EXPECT_FALSE(calculated->FieldErrors.empty());
      EXPECT_EQ(FieldErrorsOf(r.error()), calculated->FieldErrors);
    } else {
      EXPECT_EQ(FieldErrorsOf(r.error()), c.field_errors);
    }
    EXPECT_EQ(db.Count("quote_cases"), cases);
    // A case made by the preparations has one draft, so the earlier number of cases is also the
    // expected number of drafts.
    EXPECT_EQ(db.Count("quote_drafts"), cases);
    EXPECT_EQ(db.Count("enterprise_customers"), customers);
    EXPECT_EQ(db.Count("idempotency_records"), records);
    EXPECT_EQ(db.Text("SELECT string_agg(status, ',') FROM inquiry_todos"), inquiries);
  }
}

// An inactive actor, a version the actor may not see and a version that does not exist get the
// same answer, so the caller cannot tell a hidden version from a missing one.
TEST(DraftStore, CreateNeedsAnActiveActorWhoMaySeeThePriceSource) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  db.SetRestriction(true);
  base::Result<Response> old = db.Create(Doc());
  ASSERT_TRUE(old);
  // The version is made from the owner's own case, so the second actor below is refused one that
  // does exist.
  const Uuid version = db.AddVersion(old->QuoteCaseID, old->Document);
  const struct {
    std::string name;
    Uuid actor;
    std::optional<Uuid> historical;
  } kCases[] = {
      {"inactive user", db.AddUser({.active = false}), std::nullopt},
      {"member who may not see the version", db.AddUser({}), version},
      {"no such version", db.owner(), base::uuid::NewV4()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Response> r = db.Create(Doc(), "", c.historical, std::nullopt, c.actor);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "DRAFT_NOT_FOUND");
  }
  // The one case left is the one created above to obtain the version.
  EXPECT_EQ(db.Count("quote_cases"), 1);
}

// Follows an inquiry through its answer: the case points back at it, its status moves on, and the
// move is logged as an event.
TEST(DraftStore, CreateAnsweringAnInquiryLinksItAndMovesIt) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid inquiry = db.AddInquiry("READY_TO_QUOTE");
  base::Result<Response> r = db.Create(Doc({PersonalCustomer()}), "", std::nullopt, inquiry);
  ASSERT_TRUE(r) << r.error().Message();
  // The snapshot is compared as raw jsonb text, whose member order is PostgreSQL's own: shorter
  // names come first, hence name, phone, customerType. The expected literal has to keep that order
  // and spacing.
  EXPECT_EQ(
      db.Text("SELECT concat_ws(' ', c.customer_type, c.personal_customer_snapshot::text, "
              "t.status, t.updated_by = $2) FROM quote_cases c JOIN inquiry_todos t ON "
              "t.id = c.source_inquiry_todo_id WHERE c.id = $1",
              r->QuoteCaseID, db.owner()),
      R"(PERSONAL {"name": "Lin", "phone": "0912", "customerType": "PERSONAL"} QUOTE_CREATED t)");
  EXPECT_EQ(db.Text("SELECT concat_ws(' ', previous_status, new_status, note) FROM "
                    "inquiry_status_events WHERE inquiry_todo_id = $1",
                    inquiry),
            "READY_TO_QUOTE QUOTE_CREATED Varnestra draft created.");

  // The inquiry is answered once; the first case keeps it.
  db.Exec("UPDATE inquiry_todos SET status = 'READY_TO_QUOTE'");
  // The status has just been set back to READY_TO_QUOTE, so it no longer stands in the way. What
  // refuses the second create is the link held by the first case, and that has a code of its own.
  base::Result<Response> second = db.Create(Doc({PersonalCustomer()}), "", std::nullopt, inquiry);
  ASSERT_FALSE(second);
  EXPECT_EQ(CodeOf(second.error()), "INQUIRY_ALREADY_QUOTED");
}

// When a create names a historical version, a line carried over from it is checked against the
// version, while a line new to the document is checked against the current catalogue.
TEST(DraftStore, CreateFromAHistoricalVersionKeepsItsUnchangedPrices) {
  struct Case {
    std::string name;
    std::vector<Patch> patches;  // of the new document
    // The last case is refused although its price of 120 is the catalogue's current one: a carried
    // line must keep the version's snapshot, and being right in the catalogue does not help it.
    bool ok;
  };
  const std::vector<Case> kCases = {
      {"unchanged line at the old price", {}, true},
      {"new line at the current price",
       {{"/nodes/-", R"({"nodeType":"LINE","id":"00000000-0000-4000-8000-000000000099",
           "item":{"itemId":"00000000-0000-4000-8000-0000000000a1","code":"FL-1","name":"Tiles"},
           "unit":"m2","quantity":"1","basePriceSnapshot":{"priceSource":"ITEM_PRICE",
           "itemPriceEntryId":"00000000-0000-4000-8000-0000000000b1",
           "sourceRevision":{"priceUpdatedAt":"2026-09-01T00:00:00Z"},"unit":"m2",
           "originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"120.0000",
           "normalizedNetUnitPrice":"120.0000"},"discountAllocations":[],
           "manualAllocationAdjustment":0,"priceLineTotal":0,"finalLineTotal":0})"}},
       true},
      {"carried line with another snapshot",
       {{kPricedSnapshot + "/originalUnitPrice", Q("120.0000")},
        {kPricedSnapshot + "/normalizedNetUnitPrice", Q("120.0000")},
        {kPricedSnapshot + "/sourceRevision/priceUpdatedAt", Q("2026-09-01T00:00:00Z")}},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftDatabase db;
    ASSERT_TRUE(db.ok());
    base::Result<Response> old = db.Create(Doc());
    ASSERT_TRUE(old) << old.error().Message();
    // The version has to be saved before the price update, so that it keeps 100 while the
    // catalogue goes to 120.
    const Uuid version = db.AddVersion(old->QuoteCaseID, old->Document);
    // The catalogue moved on since the version was saved.
    db.Exec(
        "UPDATE item_price_entries SET original_price = 120, normalized_net_price = 120, "
        "price_updated_at = '2026-09-01T00:00:00Z'");
    base::Result<Response> r = db.Create(Doc(c.patches), "", version);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    // A wrong outcome in the check above does not end the test, so the error is read only if there
    // is one.
    if (!c.ok && !r) {
      EXPECT_EQ(FieldErrorsOf(r.error()), std::vector<FieldError>{kPriceMismatch});
    }
  }
}

// A replay is recognised by actor, key and content together. The steps below vary one of these at
// a time.
TEST(DraftStore, CreateIsIdempotentPerActorAndKey) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  const std::string document = Doc();
  base::Result<Response> first = db.Create(document, "k");
  ASSERT_TRUE(first) << first.error().Message();
  // Autosaved meanwhile: the replay still answers the first answer.
  ASSERT_TRUE(db.Update(*first, Doc({{"/nodes/0/quantity", Q("3")}})));

  // Indenting changes the bytes of the request but not its content, so the create below must count
  // as a replay.
  const std::string spaced =
      base::json::Write(base::json::Parse(document).value(), {.indent = true});
  base::Result<Response> replay = db.Create(spaced, "k");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(Normal(ResponseJson(*replay)), Normal(ResponseJson(*first)));
  // The replay has answered from the record and has not made a second case.
  EXPECT_EQ(db.Count("quote_cases"), 1);

  // Member order counts.
  base::Result<Response> reordered = db.Create(
      documenttest::Patched(
          document, {{"/schemaVersion", ""}, {"/schemaVersion", Q("varnestra-document-v1")}}),
      "k");
  // The two patches leave schemaVersion with the value it had and move only its place in the
  // object. That is enough to make it a different request under a key already used.
  ASSERT_FALSE(reordered);
  EXPECT_EQ(CodeOf(reordered.error()), "IDEMPOTENCY_KEY_REUSED");

  // Another actor's key is another record.
  const Uuid other = db.AddUser({});
  base::Result<Response> theirs = db.Create(document, "k", std::nullopt, std::nullopt, other);
  ASSERT_TRUE(theirs) << theirs.error().Message();
  // The same document and key from another actor make a real second draft, not a replay of the
  // first.
  EXPECT_NE(theirs->DraftID, first->DraftID);

  // A refused create leaves no record: the same key then works for the corrected request.
  ASSERT_FALSE(db.Create(Doc({{kPricedSnapshot + "/originalUnitPrice", Q("100")}}), "k2"));
  ASSERT_TRUE(db.Create(document, "k2"));
  // The three are the owner's "k", the other actor's "k" and the owner's "k2". Neither the
  // reordered request nor the refused one added a record.
  EXPECT_EQ(db.Count("idempotency_records"), 3);
}

// The hash names the document without its white space, with its member order and the response
// writer's escapes, and the two ids in canonical form.
TEST(DraftStore, CreateHashesTheCompactRequest) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  base::Result<Response> old = db.Create(Doc());
  ASSERT_TRUE(old);
  const Uuid version = db.AddVersion(old->QuoteCaseID, old->Document);
  // The writer escapes U+2028 itself; the request carries it raw.
  const std::string compact = Doc({{"/header/customer/name", Q("Acme <Taipei>\u2028& Co")}});
  // The steps below rely on the compact text holding the six-character escape and not the raw
  // character, so this is checked first.
  ASSERT_NE(compact.find("\\u2028"), std::string::npos);
  const std::string escaped =
      Replaced(Replaced(Replaced(compact, "<", "\\u003c"), ">", "\\u003e"), "&", "\\u0026");
  // Builds the request actually sent: indented, with the brackets and ampersand left raw and
  // U+2028 put back as the character itself.
  const std::string spaced = Replaced(
      base::json::Write(base::json::Parse(compact).value(), {.html_safe = false, .indent = true}),
      "\\u2028", "\u2028");
  // If the two texts were equal, the hash would prove nothing about how the request is brought
  // into its compact form.
  ASSERT_NE(spaced, compact);
  ASSERT_TRUE(db.Create(spaced, "hash", version)) << "create";
  // The hashed object holds the document first and then both ids. An id that was not given stays
  // in it as null instead of being left out.
  EXPECT_EQ(db.Text("SELECT request_hash FROM idempotency_records WHERE idempotency_key = 'hash'"),
            base::crypto::Sha256Hex("{\"document\":" + escaped +
                                    ",\"historicalPriceSourceVersionId\":\"" + version.ToString() +
                                    "\",\"sourceInquiryTodoId\":null}"));
}

// A create makes its actor the lock holder, so the owner can read the draft. An administrator gets
// the same answer as for a draft that does not exist.
TEST(DraftStore, GetAnswersTheLockHolderOnly) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  base::Result<Response> r = db.Create(Doc());
  ASSERT_TRUE(r);
  // Read back from jsonb, and also while the case is closed.
  db.Exec("UPDATE quote_cases SET outcome = 'LOST'");
  // Reading does not depend on the outcome of the case; only an update is refused once the case is
  // closed.
  base::Result<Response> got = db.store().Get(db.ctx(), r->DraftID, db.owner());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Normal(ResponseJson(*got)), Normal(ResponseJson(*r)));

  const struct {
    std::string name;
    Uuid draft, actor;
  } kRefused[] = {
      {"an administrator", r->DraftID, db.AddAdmin()},
      {"another member", r->DraftID, db.AddUser({})},
      {"no such draft", base::uuid::NewV4(), db.owner()},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    base::Result<Response> refused = db.store().Get(db.ctx(), c.draft, c.actor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), "DRAFT_NOT_FOUND");
  }
}

// An update may exchange the customer altogether: the case goes from enterprise to personal, and
// its columns must follow the document.
TEST(DraftStore, UpdateRecalculatesAndMovesTheCaseWithTheDocument) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  base::Result<Response> r = db.Create(Doc());
  ASSERT_TRUE(r);
  base::Result<Response> saved =
      db.Update(*r, Doc({PersonalCustomer(), {"/nodes/0/quantity", Q("3")}}));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Revision, 2);
  EXPECT_GT(saved->GrossTotal, r->GrossTotal);
  // The total in the answer and the one inside the document come from the same calculation and
  // must not drift apart.
  EXPECT_EQ(At(saved->Document, "/totals/grossTotal"), std::to_string(saved->GrossTotal));
  // The old enterprise reference has to be cleared when the personal snapshot is written, or the
  // case would name two customers.
  EXPECT_EQ(db.Text("SELECT concat_ws(' ', customer_type, enterprise_customer_id IS NULL, "
                    "personal_customer_snapshot ->> 'name', latest_activity_at > created_at, "
                    "updated_at = latest_activity_at) FROM quote_cases"),
            "PERSONAL t Lin t t");
  // The autosave moves the draft's update time but leaves locked_at at the creation time: saving
  // does not take the lock anew.
  EXPECT_EQ(db.Text("SELECT concat_ws(' ', revision, last_autosaved_at = updated_at, "
                    "updated_at > created_at, locked_at = created_at) FROM quote_drafts"),
            "2 t t t");
  base::Result<Response> got = db.store().Get(db.ctx(), r->DraftID, db.owner());
  ASSERT_TRUE(got);
  EXPECT_EQ(Normal(ResponseJson(*got)), Normal(ResponseJson(*saved)));
}

// The lock comes first, then the revision, then the case's outcome; nothing is written.
TEST(DraftStore, UpdateRefusalsInOrder) {
  struct Case {
    std::string name;
    std::string actor;  // "owner", "admin", "member"
    // Added to the current revision, 2: an offset of -1 sends 1 and an offset of 1 sends 3. A
    // revision that is too high is refused just like an old one.
    std::int64_t revision_offset;
    std::string outcome;
    std::string code;
  };
  const std::vector<Case> kCases = {
      {"administrator", "admin", 0, "IN_PROGRESS", "DRAFT_LOCKED"},
      {"administrator with a stale revision", "admin", -1, "LOST", "DRAFT_LOCKED"},
      {"member without the edit right", "member", 0, "IN_PROGRESS", "DRAFT_NOT_FOUND"},
      {"revision one higher", "owner", 1, "IN_PROGRESS", "REVISION_CONFLICT"},
      {"revision one lower", "owner", -1, "LOST", "REVISION_CONFLICT"},
      {"closed case", "owner", 0, "LOST", "INVALID_STATE_TRANSITION"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftDatabase db;
    ASSERT_TRUE(db.ok());
    base::Result<Response> r = db.Create(Doc());
    ASSERT_TRUE(r);
    // Moves the draft on to revision 2, so that the offset of -1 below names a revision the draft
    // really had.
    ASSERT_TRUE(db.Update(*r, Doc()));  // revision 2
    db.Exec("UPDATE quote_cases SET outcome = $1", c.outcome);
    // An administrator learns that the draft is locked, while a plain member is told that there is
    // none, so the two need separate actors.
    const Uuid actor = c.actor == "admin"    ? db.AddAdmin()
                       : c.actor == "member" ? db.AddUser({})
                                             : db.owner();
    // The copy keeps the draft id and changes only the revision, which is how an outdated client
    // would call.
    Response stale = *r;
    stale.Revision = 2 + c.revision_offset;
    base::Result<Response> refused =
        db.Update(stale, Doc({{"/nodes/0/quantity", Q("5")}}), {}, actor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), c.code);
    // The revision stands still at 2, so the refused quantity was not saved.
    EXPECT_EQ(db.Text("SELECT revision::text FROM quote_drafts"), "2");
  }
}

// Covers when an autosave must match the catalogue. A kept snapshot passes without it, a changed
// one has to be listed for refresh and match, and a new line has to match from the start.
TEST(DraftStore, UpdateCatalogueRules) {
  const std::string kNewLine = "00000000-0000-4000-8000-000000000099";
  // A second line for the catalogue's item at its present price and time. It passes as long as the
  // entry is active.
  const std::string new_priced_line = R"({"nodeType":"LINE","id":")" + kNewLine + R"(",
           "item":{"itemId":"00000000-0000-4000-8000-0000000000a1","code":"FL-1","name":"Tiles"},
           "unit":"m2","quantity":"1","basePriceSnapshot":{"priceSource":"ITEM_PRICE",
           "itemPriceEntryId":"00000000-0000-4000-8000-0000000000b1",
           "sourceRevision":{"priceUpdatedAt":"2026-07-01T00:00:00Z"},"unit":"m2",
           "originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"100.0000",
           "normalizedNetUnitPrice":"100.0000"},"discountAllocations":[],
           "manualAllocationAdjustment":0,"priceLineTotal":0,"finalLineTotal":0})";
  // Differs from the shared mismatch in its path alone, so a test can tell which of two lines was
  // reported.
  const FieldError new_line_mismatch{.Path = "/nodes/" + kNewLine + "/basePriceSnapshot",
                                     .Code = kPriceMismatch.Code,
                                     .Message = kPriceMismatch.Message};
  struct Case {
    std::string name;
    std::string catalogue_change;  // SQL run after the create
    std::vector<Patch> patches;
    // Ids of the lines whose snapshots the client says it has taken from the catalogue anew.
    std::vector<std::string> refresh;
    std::vector<FieldError> field_errors;  // none: accepted
  };
  // The sample document writes this time with another offset, so patching in
  // "2026-07-01T00:00:00Z" changes the text but not the instant.
  const std::string kOffset = kPricedSnapshot + "/sourceRevision/priceUpdatedAt";
  // Without a refresh the snapshot must be the very same text, so even the same instant in another
  // spelling is refused; with one, it is compared with the catalogue as an instant and passes.
  // Listing a line does not excuse a renamed item. A catalogue line cannot become a one-time line
  // under its own id, but it may be removed and a one-time line added under a new one.
  const std::vector<Case> kCases = {
      {"kept line after its entry was deactivated",
       "UPDATE item_price_entries SET is_active = false",
       {},
       {},
       {}},
      {"kept line refreshed after its entry was deactivated",
       "UPDATE item_price_entries SET is_active = false",
       {},
       {kPricedLine},
       {}},
      {"changed line refreshed after its entry was deactivated",
       "UPDATE item_price_entries SET is_active = false",
       {{kOffset, Q("2026-07-01T00:00:00Z")}},
       {kPricedLine},
       {kPriceMismatch}},
      {"same instant at another offset, not refreshed",
       "",
       {{kOffset, Q("2026-07-01T00:00:00Z")}},
       {},
       {kPriceMismatch}},
      {"same instant at another offset, refreshed",
       "",
       {{kOffset, Q("2026-07-01T00:00:00Z")}},
       {kPricedLine},
       {}},
      {"refreshed to a price the catalogue does not hold",
       "",
       {{kPricedSnapshot + "/originalUnitPrice", Q("90.0000")}},
       {kPricedLine},
       {kPriceMismatch}},
      {"refreshed to the catalogue's new price",
       "UPDATE item_price_entries SET original_price = 90, normalized_net_price = 90",
       {{kPricedSnapshot + "/originalUnitPrice", Q("90.0000")},
        {kPricedSnapshot + "/normalizedNetUnitPrice", Q("90.0000")}},
       {kPricedLine},
       {}},
      {"kept line with another item name",
       "",
       {{"/nodes/1/children/0/item/name", Q("Tile")}},
       {kPricedLine},
       {kPriceMismatch}},
      {"catalogue line turned one-time under its id",
       "",
       {{kPricedSnapshot,
         R"({"priceSource":"ONE_TIME","unit":"m2","originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"100","normalizedNetUnitPrice":"100"})"},
        {"/nodes/1/children/0/item/itemId", "null"},
        {"/nodes/1/children/0/item/code", "null"}},
       {},
       {kPriceMismatch}},
      {"catalogue line removed, one-time line added under a new id",
       "",
       {{"/nodes/1/children/0/id", Q(kNewLine)},
        {"/nodes/1/children/0/basePriceSnapshot",
         R"({"priceSource":"ONE_TIME","unit":"m2","originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"100","normalizedNetUnitPrice":"100"})"},
        {"/nodes/1/children/0/item/itemId", "null"},
        {"/nodes/1/children/0/item/code", "null"},
        {"/discounts", "[]"}},
       {},
       {}},
      {"new line at the current price", "", {{"/nodes/-", new_priced_line}}, {}, {}},
      {"new line after its entry was deactivated",
       "UPDATE item_price_entries SET is_active = false",
       {{"/nodes/-", new_priced_line}},
       {},
       {new_line_mismatch}},
      // The earlier line's catalogue mismatch comes before the later line's own.
      {"first failure in document order",
       "UPDATE item_price_entries SET is_active = false",
       {{"/nodes/0", new_priced_line},
        {"/nodes/1/children/0/item/name", Q("Tile")},
        {"/discounts", "[]"}},
       {},
       {new_line_mismatch}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftDatabase db;
    ASSERT_TRUE(db.ok());
    base::Result<Response> r = db.Create(Doc());
    ASSERT_TRUE(r) << r.error().Message();
    // The catalogue changes after the create, because the create itself needs the document to
    // match it.
    if (!c.catalogue_change.empty()) db.Exec(c.catalogue_change);
    base::Result<Response> saved = db.Update(*r, Doc(c.patches), c.refresh);
    if (c.field_errors.empty()) {
      EXPECT_TRUE(saved) << saved.error().Message();
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(CodeOf(saved.error()), "VALIDATION_ERROR");
    // In the last case two lines are at fault: the new one at /nodes/0 and the renamed one at
    // /nodes/1/children/0. The expected list holds one entry, for the line that comes first.
    EXPECT_EQ(FieldErrorsOf(saved.error()), c.field_errors);
  }
}

// The format belongs to the project, so the rule is tested by changing projects. What counts is
// whether the format changes: adding a standard project to a draft without one is accepted.
TEST(DraftStore, UpdateNeverChangesTheFormat) {
  struct Case {
    std::string name;
    bool start_pcces;    // the draft is created with a PCCES project
    std::string target;  // "pcces", "standard" (a STANDARD project) or "none"
    bool ok;
  };
  const std::vector<Case> kCases = {
      {"no project to a PCCES project", false, "pcces", false},
      {"no project to a standard project", false, "standard", true},
      {"PCCES project dropped", true, "none", false},
      {"PCCES project kept", true, "pcces", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftDatabase db;
    ASSERT_TRUE(db.ok());
    // Has to be switched on before the creates, since a PCCES project is refused while it is off.
    db.formats().pcces_enabled = true;
    const Uuid customer = db.AddCustomer(kTaxId, "Acme");
    const Uuid contact = db.AddContact(customer, "Chen");
    const Uuid pcces = db.AddProject(customer, contact, "PCCES");
    // Both projects share the customer and the contact, so the relation is valid either way and
    // their format is the only difference that matters.
    const Uuid standard = db.AddProject(customer, contact, "STANDARD");
    const auto with = [&](std::optional<Uuid> project) {
      if (!project) return Doc();
      return Doc({{"/header/enterpriseProjectId", Q(project->ToString())},
                  {"/header/customer/enterpriseContactId", Q(contact.ToString())}});
    };
    base::Result<Response> r = db.Create(with(c.start_pcces ? std::optional(pcces) : std::nullopt));
    ASSERT_TRUE(r) << r.error().Message();
    // A draft without a project counts as STANDARD, which is why dropping a PCCES project is also
    // a change of format.
    EXPECT_EQ(r->VarnestraFormat, c.start_pcces ? "PCCES" : "STANDARD");
    const std::optional<Uuid> target = c.target == "pcces"      ? std::optional(pcces)
                                       : c.target == "standard" ? std::optional(standard)
                                                                : std::nullopt;
    base::Result<Response> saved = db.Update(*r, with(target));
    // Must end the test on a mismatch, because the error is read below for the refused cases.
    ASSERT_EQ(saved.has_value(), c.ok) << (saved ? "" : saved.error().Message());
    if (!c.ok) {
      EXPECT_EQ(FieldErrorsOf(saved.error()), std::vector<FieldError>{kFormatImmutable});
    }
  }
}

// A draft reopened from a version keeps its case's customer; a missing project may be added
// once, an existing one stays.
TEST(DraftStore, UpdateOfAReopenedDraftKeepsTheCaseIdentity) {
  struct Case {
    std::string name;
    bool personal;
    bool case_project;           // the case has a project when reopened
    std::vector<Patch> patches;  // of the autosaved document, beyond the case's customer
    bool with_project;           // the autosaved document names the project
    std::string code;            // empty: accepted
    std::vector<FieldError> field_errors = {};
  };
  const std::vector<Case> kCases = {
      {"personal snapshot in another member order",
       true,
       false,
       {{"/header/customer", R"({"phone":"0912","name":"Lin","customerType":"PERSONAL"})"}},
       false,
       ""},
      {"personal customer renamed",
       true,
       false,
       {PersonalCustomer("Wang")},
       false,
       "VALIDATION_ERROR",
       {{"/header/customer", "CUSTOMER_IDENTITY_MISMATCH",
         "The varnestra customer does not match the varnestra case."}}},
      {"enterprise customer with another tax id",
       false,
       false,
       {{"/header/customer/taxId", Q("99990000")}},
       false,
       "VALIDATION_ERROR",
       {{"/header/customer", "CUSTOMER_IDENTITY_MISMATCH",
         "The varnestra customer does not match the varnestra case."}}},
      {"project added to a case without one", false, false, {}, true, ""},
      {"case project dropped",
       false,
       true,
       {},
       false,
       "VALIDATION_ERROR",
       {{"/header/enterpriseProjectId", "ENTERPRISE_PROJECT_REQUIRED", kRelation}}},
      {"case project kept", false, true, {}, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftDatabase db;
    ASSERT_TRUE(db.ok());
    const Uuid customer = db.AddCustomer(kTaxId, "Acme");
    const Uuid contact = db.AddContact(customer, "Chen");
    const Uuid project = db.AddProject(customer, contact);
    std::vector<Patch> start = {PersonalCustomer()};
    std::vector<Patch> project_patches = {
        {"/header/enterpriseProjectId", Q(project.ToString())},
        {"/header/customer/enterpriseContactId", Q(contact.ToString())}};
    // Three starts are possible: a personal customer, an enterprise customer with the project, or
    // the plain sample document, whose tax id matches the customer added above.
    if (!c.personal) start = c.case_project ? project_patches : std::vector<Patch>{};
    base::Result<Response> r = db.Create(Doc(start));
    ASSERT_TRUE(r) << r.error().Message();
    // Reopening returns the response to save against, so the update below uses its draft and
    // revision, not those of the first create.
    const Response reopened = db.Reopen(*r);

    // The document starts out naming the case's own customer, for an enterprise by id, so a
    // mismatch can come only from the patches of the case.
    std::vector<Patch> next =
        c.personal
            ? std::vector<Patch>{PersonalCustomer()}
            : std::vector<Patch>{{"/header/customer/enterpriseCustomerId", Q(customer.ToString())}};
    if (c.with_project) next.insert(next.end(), project_patches.begin(), project_patches.end());
    // These patches go last so that they override the ones before; "Wang" replaces the customer
    // "Lin" set just above.
    next.insert(next.end(), c.patches.begin(), c.patches.end());
    base::Result<Response> saved = db.Update(reopened, Doc(next));
    if (c.code.empty()) {
      ASSERT_TRUE(saved) << saved.error().Message();
      EXPECT_TRUE(saved->IdentityLocked);
      // A project added by the autosave must reach the case itself as well as the document. The
      // dash stands for a case that still has none.
      EXPECT_EQ(db.Text("SELECT coalesce(enterprise_project_id::text, '-') FROM quote_cases"),
                c.with_project ? project.ToString() : "-");
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(CodeOf(saved.error()), c.code);
    EXPECT_EQ(FieldErrorsOf(saved.error()), c.field_errors);
  }
}

// The source must be the same whether it comes from a create, a read or an update, so all three
// answers are compared with one expected value.
TEST(DraftStore, LineResultSourceNeedsAnAcknowledgedLineImport) {
  struct Case {
    std::string name;
    // An import hangs on an inquiry, so `line_import` may be true only where `inquiry` is; the
    // inquiry id is dereferenced below without a check.
    bool inquiry, line_import, acked;
    bool present;
  };
  const Case kCases[] = {
      {"no inquiry", false, false, false, false},
      {"inquiry not from LINE", true, false, false, false},
      {"LINE import of older content acknowledged", true, true, false, false},
      {"LINE import acknowledged", true, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftDatabase db;
    ASSERT_TRUE(db.ok());
    std::optional<Uuid> inquiry;
    if (c.inquiry) inquiry = db.AddInquiry("READY_TO_QUOTE");
    if (c.line_import) db.AddLineImport(*inquiry, c.acked);
    base::Result<Response> r = db.Create(Doc({PersonalCustomer()}), "", std::nullopt, inquiry);
    ASSERT_TRUE(r) << r.error().Message();
    // When present, the source names the inquiry, not the import or its acknowledgement.
    const std::optional<LineResultSource> want =
        c.present ? std::optional(LineResultSource{*inquiry}) : std::nullopt;
    EXPECT_EQ(r->LineResultSource, want);
    base::Result<Response> got = db.store().Get(db.ctx(), r->DraftID, db.owner());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->LineResultSource, want);
    base::Result<Response> saved = db.Update(*r, Doc({PersonalCustomer()}));
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->LineResultSource, want);
  }
}

// The create answers success before the transaction ends, and whether the draft survives is
// decided by the caller's commit or rollback alone.
TEST(DraftStore, CreateInTransactionLeavesTheOutcomeToTheCaller) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    base::Result<base::pg::Tx> tx = db.pool().Begin(db.ctx());
    ASSERT_TRUE(tx);
    base::Result<Response> r =
        db.store().CreateInTransaction(db.ctx(), *tx, {.ActorID = db.owner(), .Document = Doc()});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Revision, 1);
    // Commit and Rollback return an error, so a value that tests false means success.
    ASSERT_FALSE(commit ? tx->Commit(db.ctx()) : tx->Rollback(db.ctx()));
    // Read after the transaction has ended, so it shows what other connections see: nothing after
    // the rollback, one draft after the commit.
    EXPECT_EQ(db.Text("SELECT count(*)::text FROM quote_drafts WHERE id = $1", r->DraftID),
              commit ? "1" : "0");
  }
  // The committed create leaves no record either: this way of creating takes no part in key
  // handling.
  EXPECT_EQ(db.Count("idempotency_records"), 0);

  base::Result<base::pg::Tx> tx = db.pool().Begin(db.ctx());
  ASSERT_TRUE(tx);
  base::Result<Response> refused = db.store().CreateInTransaction(
      db.ctx(), *tx,
      {.ActorID = db.owner(),
       .Document = Doc({{kPricedSnapshot + "/originalUnitPrice", Q("100")}})});
  ASSERT_FALSE(refused);
  // A refusal inside the caller's transaction has the same code as in an ordinary create.
  EXPECT_EQ(CodeOf(refused.error()), "VALIDATION_ERROR");
}

// Two autosaves of one revision on two connections: the draft and case row locks make them run
// one after the other, and the later one finds the revision moved on.
TEST(DraftStore, ConcurrentAutosavesOfOneDraft) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  base::Result<Response> r = db.Create(Doc());
  ASSERT_TRUE(r);

  // Hold the draft's row lock so that both autosaves are under way before either may proceed.
  base::Result<base::pg::Tx> blocker = db.pool().Begin(db.ctx());
  ASSERT_TRUE(blocker);
  // An autosave has to lock this row itself, so it stops here until the blocker lets go.
  ASSERT_TRUE(
      blocker->Exec(db.ctx(), "SELECT 1 FROM quote_drafts WHERE id = $1 FOR UPDATE", r->DraftID));
  // Sized before the threads start, so that each writes to an element of its own and the vector
  // does not move under them. The placeholder error would count as neither success nor conflict.
  std::vector<base::Result<Response>> results(2, base::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // objects captured by reference outlive them until the join.
    threads.emplace_back([&, i] {
      // Both send the revision from the create, 1, with different quantities, 2 and 3, so neither
      // can pass as a repeat of the other.
      results[i] = db.Update(*r, Doc({{"/nodes/0/quantity", Q(std::to_string(i + 2))}}));
    });
  }
  // Both wait on the lock once two backends report a lock wait on it.
  const base::pg::AllowSeveralLeases watcher_beside_the_blocker;
  // The number of polls is limited, so the loop ends even if the two lock waits are not seen.
  for (int polls = 0; polls < 100000; ++polls) {
    // Counts waiting backends of this database alone. The blocker holds its lock and the watcher
    // waits for none, so two means both autosaves.
    if (db.Text("SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND datname = current_database()") == "2") {
      break;
    }
  }
  // Must come before the joins: with the row still locked, the threads could not finish and the
  // joins would wait for good.
  ASSERT_FALSE(blocker->Rollback(db.ctx()));
  for (std::thread& t : threads) t.join();

  // Which autosave gets the lock first is left to the database, so the outcomes are counted and
  // not tied to a thread.
  int ok = 0, conflicts = 0;
  for (const auto& result : results) {
    if (result) ++ok;
    if (!result && CodeOf(result.error()) == "REVISION_CONFLICT") ++conflicts;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, 1);
  // Two autosaves moved the revision by one, from 1 to 2, so the refused one wrote nothing.
  EXPECT_EQ(db.Text("SELECT revision::text FROM quote_drafts"), "2");
}

}  // namespace
}  // namespace varnestras::draft
