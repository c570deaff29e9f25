/*
 * Checks the ledger's rules, from text validators and canonical hashing up to commands that change
 * a whole case. The command tests build a case as JSON through DecodeCase, send commands through
 * Exec into Apply and compare the outcome by name with ErrName; several then read the changed tree
 * back. Exec pins the clock to kNow and, by default, the actor to kActor, so timestamps and due
 * dates are predictable. Where a table of steps shares one case, the row order is part of the
 * test, because later rows depend on what earlier ones stored.
 */
#include "internal/executionbilling/ledger/ledger.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding/base64.h"
#include "base/image/encode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "platform/standin/standin.h"

namespace executionbilling::ledger {
namespace {

using base::json::Value;

const base::uuid::Uuid kActor = *base::uuid::Parse("11111111-1111-4111-8111-111111111111");
// Contains letters, unlike kActor, so that its upper-case spelling is a different text; the Grant
// test needs that difference.
const base::uuid::Uuid kOther = *base::uuid::Parse("aaaaaaaa-2222-4222-8222-bbbbbbbbbbbb");
// Its UTC day matters as well as its instant: the ConfirmCondition test has one date condition due
// on this day and one due the day after.
const base::Time kNow = base::Time::FromUnixSeconds(1'800'000'000);  // 2027-01-15T08:00:00Z

// A parse failure is recorded as a non-fatal expectation and a default Value is returned, so the
// calling test goes on and may report further failures caused by the bad text.
Value J(std::string_view text) {
  base::Result<Value> v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// A case the actor holds every capability in, with one line L1 of 10 m.
Value NewCase(std::string_view caps = R"(["MANAGE","FINANCE","REVIEW"])") {
  // The result is dereferenced without a check, so caps has to be the text of a valid JSON array.
  // The case names no source version, and its line starts at the stored revision 0, which the
  // Apply test relies on when it looks at the line's history.
  return *DecodeCase(R"({"id":"c","revision":1,"name":"n","ownerId":"o","acceptanceBasis":"b",)"
                     R"("grants":{")" +
                     kActor.ToString() + R"(":)" + std::string(caps) +
                     R"(},"lines":[{"id":"L1","name":"Wall","unit":"m","contractQuantity":"10",)"
                     R"("revision":0}],"stages":[],"events":[]})");
}

// Runs one command with a fresh operation id, so repeated calls count as separate operations even
// with equal payloads. The expected revision stays 1 although several tests send a second command
// to a case already at revision 2 and want it to succeed; these tests therefore say nothing about
// a stale expected revision.
base::Error Exec(Value& c, std::string_view type, std::string_view payload,
                 const base::uuid::Uuid& actor = kActor) {
  Command cmd{
      .expected_revision = 1, .operation_id = base::uuid::NewV4(), .type = std::string(type)};
  cmd.payload = J(payload);
  cmd.has_payload = true;
  return Apply(c, kNow, actor, cmd);
}

// Turns an error into text that a table can hold. An error that tests false means success and
// becomes "ok"; one that matches a listed sentinel gives that sentinel's message, so added context
// does not disturb the comparison; another error shows its own message, which makes an unexpected
// failure readable in the output.
std::string ErrName(const base::Error& err) {
  if (!err) return "ok";
  for (const base::Error* e : {&ErrInvalid, &ErrForbidden, &ErrNotFound, &ErrConflict}) {
    if (base::Is(err, *e)) return e->Message();
  }
  return err.Message();
}

// A quantity is a plain decimal with at most six digits after the point and a value from 0 to
// 1000000000. Zero passes here, so callers that need a positive amount must check for it
// themselves, as SAVE_LINE does in a later test.
TEST(Quantity, FollowsTheRule) {
  for (std::string_view ok : {"0", "12", "0.5", "1000000000", "999999999.999999"}) {
    EXPECT_TRUE(Quantity(ok)) << ok;
  }
  // Each text breaks one rule: a leading zero, a missing digit on either side of the point, a
  // sign, an exponent, a seventh decimal, a value 0.000001 over the limit, surrounding spaces, or
  // no text at all.
  for (std::string_view bad :
       {"01", "1.", ".5", "-1", "+1", "1e3", "1.1234567", "1000000000.000001", " 1", "1 ", ""}) {
    EXPECT_FALSE(Quantity(bad)) << bad;
  }
}

TEST(NewID, KeepsAnyParserFormAndRefusesNil) {
  // An empty request yields a newly made id in the 36-character form, while the accepted ids below
  // come back exactly as they were given, without being normalized.
  EXPECT_EQ(NewID("")->size(), 36u);
  for (std::string_view ok :
       {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "{aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa}",
        "urn:uuid:aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "aaaaaaaaaaaa4aaa8aaaaaaaaaaaaaaa"}) {
    // A refused id turns into an empty string through value_or, which equals none of the listed
    // texts, so a refusal shows up as a mismatch instead of a bad dereference.
    EXPECT_EQ(NewID(ok).value_or(""), ok);
  }
  EXPECT_FALSE(NewID("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(NewID("line-1"));
}

// The prefix is compared with its exact case and nothing is trimmed, but the part after it may be
// upper case or in braces. A well-formed nil UUID is refused like a missing one.
TEST(Subject, AcceptsOnlyThePrefixAndANonNilUUID) {
  struct Case {
    std::string text;
    bool ok;
  } const kCases[] = {
      {"tarnvik:AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", true},
      {"tarnvik:{aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa}", true},
      {"Tarnvik:aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", false},
      {" tarnvik:aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", false},
      {"tarnvik:aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa ", false},
      {"tarnvik:00000000-0000-0000-0000-000000000000", false},
      {"tarnvik:", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(Subject(c.text), c.ok) << c.text;
}

// Equal content has to hash alike whatever its member order and spacing, because hashes are
// compared to find out whether something changed.
TEST(Hash, IsTheDigestOfCanonicalJSON) {
  EXPECT_EQ(Hash(J(R"({"a":1,"b":[2]})")), Hash(J(R"( { "b" : [ 2 ] , "a" : 1 } )")));
  // Numbers are hashed by their written form, so 1 and 1.0 differ although they are equal in
  // value; likewise an empty list is not the same as null. Code that builds values for hashing has
  // to keep such spellings stable.
  EXPECT_NE(Hash(J(R"({"a":1})")), Hash(J(R"({"a":1.0})")));
  EXPECT_NE(Hash(J(R"({"a":[]})")), Hash(J(R"({"a":null})")));
  EXPECT_EQ(Hash(J(R"({"s":"<>&"})")), HashBytes(R"({"s":"\u003c\u003e\u0026"})"));
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A cost may arrive as amount in major units or as amountMinor, but not both, and is written back
// as amountMinor alone: 12 becomes 12 × 100 = 1200. Both forms share one ceiling, since
// 1000000000000 major units are 100000000000000 minor units; the two over-limit rows lie one unit
// above it.
TEST(DecodeCase, CostAmountsAndMemberRules) {
  struct Case {
    std::string costs;
    bool ok;
    // The trailing comma in the expected text is deliberate: it ends the number, so that 1200
    // cannot match the start of 12000.
    std::string written;  // the costs member as written back
  } const kCases[] = {
      {R"([{"id":"x","amount":12}])", true, R"("amountMinor":1200,)"},
      {R"([{"id":"x","amountMinor":5}])", true, R"("amountMinor":5,)"},
      {R"([{"id":"x","amount":1000000000001}])", false, ""},
      {R"([{"id":"x","amount":-1}])", false, ""},
      {R"([{"id":"x","amount":1,"amountMinor":100}])", false, ""},
      {R"([{"id":"x","amountMinor":100000000000001}])", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.costs);
    base::Result<Value> v = DecodeCase(R"({"id":"c","costs":)" + c.costs + "}");
    // This has to be an ASSERT, since a row that wrongly fails to decode would otherwise reach the
    // dereference of v below.
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) continue;
    const std::string out = EncodeCase(*v);
    EXPECT_NE(out.find(c.written), std::string::npos) << out;
    EXPECT_EQ(out.find("\"amount\""), std::string::npos) << out;
  }
  // Integer members are not coerced: a quoted number and a fraction both make the decoding fail,
  // at the top level and inside a list element.
  EXPECT_FALSE(DecodeCase(R"({"revision":"1"})"));
  EXPECT_FALSE(DecodeCase(R"({"lines":[{"revision":1.5}]})"));
}

// Encoding does not depend on the input's order: members come out in a fixed sequence, unknown
// ones are dropped, missing texts become empty strings and missing lists become null, while a list
// that was present but empty stays []. The keys of grants are sorted, but sourceDocument keeps its
// own order, with z before a.
TEST(EncodeCase, FixedOrderNullsAndDroppedMembers) {
  const Value c =
      *DecodeCase(R"({"unknown":1,"name":"n","id":"c","revision":1,"lines":[],"costs":null,)"
                  R"("grants":{"b":["MANAGE"],"a":[]},"sourceDocument":{"z":1,"a":2}})");
  EXPECT_EQ(
      EncodeCase(c),
      R"({"contractSegments":null,"id":"c","revision":1,"name":"n","ownerId":"",)"
      R"("sourceDocument":{"z":1,"a":2},"acceptanceBasis":"","grants":{"a":[],"b":["MANAGE"]},)"
      R"("capabilities":null,"lines":[],"stages":null,"assignments":null,"reports":null,)"
      R"("costs":null,"dailyJournals":null,"estimates":null,"corrections":null,)"
      R"("payments":null,"invoices":null,"events":null,"imports":null,"feedback":null})");
}

TEST(Apply, EveryCommandStepsTheRevisionOnceWithOneEvent) {
  Value c = NewCase();
  // An error tests true, so ASSERT_FALSE means that the command succeeded. The line stores neither
  // setting, and sending WORK and COMPLETION counts as no change, which shows that a line without
  // them is read that way.
  ASSERT_FALSE(Exec(c, "CONFIGURE_LINE_REPORTING",
                    R"({"lineId":"L1","category":"WORK","reportingPurpose":"COMPLETION"})"));
  EXPECT_EQ(c.Find("revision")->number_text(), "2");
  // Two steps are checked apart here: the case revision rises and an event is logged even though
  // the line itself did not change.
  ASSERT_EQ(c.Find("events")->elements().size(), 1u);
  const Value& e = c.Find("events")->elements()[0];
  EXPECT_EQ(e.Find("type")->string_value(), "CONFIGURE_LINE_REPORTING");
  EXPECT_EQ(e.Find("actorId")->string_value(), kActor.ToString());
  EXPECT_EQ(e.Find("at")->string_value(), "2027-01-15T08:00:00Z");
  // Unchanged settings left the line alone; a real change keeps the old revision in history.
  EXPECT_EQ(EncodeCase(c).find("history"), std::string::npos);
  ASSERT_FALSE(Exec(c, "CONFIGURE_LINE_REPORTING",
                    R"({"lineId":"L1","category":"LABOR","reportingPurpose":"COMPLETION"})"));
  // Looked up again instead of reusing a reference from before the command, because a command may
  // replace the tree that such a reference points into.
  const Value& line = c.Find("lines")->elements()[0];
  // The line was stored with revision 0, which counts as 1. The first real change therefore files
  // the old state as revision 1 and moves the line on to 2.
  EXPECT_EQ(line.Find("revision")->number_text(), "2");
  EXPECT_EQ(base::json::Write(*line.Find("history")),
            R"([{"revision":1,"name":"Wall","unit":"m","quantity":"10"}])");
}

// The rows fix the order of the checks. The capability comes first: ADD_COST without FINANCE is
// forbidden although its payload is also incomplete. The lower-case type shows the same, being
// forbidden to a reviewer and invalid only for a manager.
TEST(Apply, EnvelopeAndPayloadRules) {
  struct Case {
    std::string caps, type, payload, want;
  } const kCases[] = {
      {R"(["MANAGE"])", "grant", "{}", "EXECUTION_INVALID_INPUT"},
      {R"(["REVIEW"])", "grant", "{}", "EXECUTION_FORBIDDEN"},
      {R"(["MANAGE"])", "ADD_COST", "{}", "EXECUTION_FORBIDDEN"},
      {R"(["MANAGE"])", "REVOKE_ASSIGNMENT", R"({"assignmentId":"a","reason":"r","x":1})",
       "EXECUTION_INVALID_INPUT"},
      {R"(["MANAGE"])", "REVOKE_ASSIGNMENT", "[]", "EXECUTION_INVALID_INPUT"},
      {R"(["MANAGE"])", "SUBMIT_ESTIMATE", "{}", "EXECUTION_FORBIDDEN"},
      {R"(["FINANCE"])", "SUBMIT_ESTIMATE", "{}", "EXECUTION_INVALID_INPUT"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.caps + " " + k.type + " " + k.payload);
    Value c = NewCase(k.caps);
    // A refused command must leave no trace, so the whole encoded case is compared, including its
    // revision and events.
    const std::string before = EncodeCase(c);
    EXPECT_EQ(ErrName(Exec(c, k.type, k.payload)), k.want);
    EXPECT_EQ(EncodeCase(c), before);
  }
}

// White space after the payload is fine, but a second document after it is not. Wrong member types
// and empty input fail, and unknown members are refused even inside a nested condition.
TEST(Decode, IsStrict) {
  EXPECT_TRUE(Decode(R"({"lineId":"x"} )", "CONFIGURE_LINE_REPORTING"));
  EXPECT_FALSE(Decode(R"({"lineId":"x"} {})", "CONFIGURE_LINE_REPORTING"));
  EXPECT_FALSE(Decode(R"({"lineId":1})", "CONFIGURE_LINE_REPORTING"));
  EXPECT_FALSE(Decode("", "CONFIGURE_LINE_REPORTING"));
  EXPECT_FALSE(Decode(R"({"id":"s","conditions":[{"extra":1}]})", "SAVE_STAGE"));
}

// A case must keep at least one manager, and a grant of an empty list removes the user's entry.
// The user id is stored as it was sent, and repeated capabilities are kept, as the row with
// FINANCE twice shows.
TEST(Grant, CapabilitiesAndTheLastManager) {
  const std::string other = kOther.ToString();
  std::string upper = kOther.ToString();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Step {
    std::string payload, want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // Text that must occur in the written grants after the last step; when it is empty the check
    // is skipped.
    std::string grants;  // the grants afterwards
  } const kCases[] = {
      {"only manager drops MANAGE",
       {{R"({"userId":")" + kActor.ToString() + R"(","capabilities":["REVIEW"]})",
         "EXECUTION_INVALID_INPUT"}},
       ""},
      {"ADMIN",
       {{R"({"userId":")" + other + R"(","capabilities":["ADMIN"]})", "EXECUTION_INVALID_INPUT"}},
       ""},
      {"nil user",
       {{R"({"userId":"00000000-0000-0000-0000-000000000000","capabilities":[]})",
         "EXECUTION_INVALID_INPUT"}},
       ""},
      {"FINANCE twice",
       {{R"({"userId":")" + other + R"(","capabilities":["FINANCE","FINANCE"]})", "ok"}},
       R"(")" + other + R"(":["FINANCE","FINANCE"])"},
      {"empty list removes",
       {{R"({"userId":")" + other + R"(","capabilities":["REVIEW"]})", "ok"},
        {R"({"userId":")" + other + R"(","capabilities":[]})", "ok"}},
       ""},
      {"one of two managers",
       {{R"({"userId":")" + other + R"(","capabilities":["MANAGE"]})", "ok"},
        {R"({"userId":")" + kActor.ToString() + R"(","capabilities":["REVIEW"]})", "ok"}},
       R"(")" + other + R"(":["MANAGE"])"},
      {"an upper-case key does not count as a manager",
       {{R"({"userId":")" + upper + R"(","capabilities":["MANAGE"]})", "ok"},
        {R"({"userId":")" + kActor.ToString() + R"(","capabilities":["REVIEW"]})",
         "EXECUTION_INVALID_INPUT"}},
       R"(")" + upper + R"(":["MANAGE"])"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Value c = NewCase(R"(["MANAGE"])");
    // The steps of a row run on the same case, so a later step sees the grants that the earlier
    // ones made.
    for (const Step& s : k.steps) EXPECT_EQ(ErrName(Exec(c, "GRANT", s.payload)), s.want);
    const std::string grants = base::json::Write(*c.Find("grants"));
    if (!k.grants.empty()) {
      EXPECT_NE(grants.find(k.grants), std::string::npos) << grants;
    }
    // The missing entry needs its own check, because an empty grants text in the table means that
    // nothing is searched for.
    if (k.name == "empty list removes") {
      EXPECT_EQ(grants.find(other), std::string::npos);
    }
    // Managers are looked up by the canonical lower-case id. The upper-case entry is stored but
    // matches no one, so taking MANAGE from the actor would leave no manager; that step is refused
    // and the actor keeps the capability.
    if (k.name == "an upper-case key does not count as a manager") {
      EXPECT_TRUE(Has(c, kManage, kActor));
      EXPECT_FALSE(Has(c, kManage, kOther));
    }
  }
}

TEST(Assignments, AssignHandoffRevoke) {
  const std::string subject = "tarnvik:33333333-3333-4333-8333-333333333333";
  Value c = NewCase();
  // The payload claims revision 7, yet the stored assignment starts at 1: revisions are counted by
  // the ledger and not taken from the sender.
  const std::string assign = R"({"id":"44444444-4444-4444-8444-444444444444","subject":")" +
                             subject + R"(","displayName":"Chen","lineIds":["L1"],"revision":7})";
  ASSERT_EQ(ErrName(Exec(c, "ASSIGN", assign)), "ok");
  EXPECT_EQ(c.Find("assignments")->elements()[0].Find("revision")->number_text(), "1");
  // Handing the project to a subject that already has an assignment updates that assignment in
  // place, hence still one element, now at revision 2.
  ASSERT_EQ(ErrName(Exec(c, "HANDOFF_PROJECT",
                         R"({"subject":")" + subject + R"(","displayName":"Chen"})")),
            "ok");
  ASSERT_EQ(c.Find("assignments")->elements().size(), 1u);
  EXPECT_EQ(c.Find("assignments")->elements()[0].Find("revision")->number_text(), "2");
  // These rows share the case and run in order. An existing assignment cannot be moved to another
  // subject; a reason made up of an ideographic space counts as blank; and once revoked, the
  // assignment can be neither revoked again nor brought back by assigning under its id.
  struct Case {
    std::string type, payload, want;
  } const kCases[] = {
      {"ASSIGN", R"({"subject":"tarnvik:x","displayName":"a","lineIds":["L1"]})",
       "EXECUTION_INVALID_INPUT"},
      {"ASSIGN", R"({"subject":")" + subject + R"(","displayName":"a","lineIds":["L9"]})",
       "EXECUTION_INVALID_INPUT"},
      {"ASSIGN", R"({"subject":")" + subject + R"(","displayName":"a","lineIds":[]})",
       "EXECUTION_INVALID_INPUT"},
      {"ASSIGN",
       R"({"id":"44444444-4444-4444-8444-444444444444","subject":"tarnvik:55555555-5555-4555-8555-555555555555","displayName":"a","lineIds":["L1"]})",
       "EXECUTION_INVALID_INPUT"},
      {"REVOKE_ASSIGNMENT",
       R"({"assignmentId":"44444444-4444-4444-8444-444444444444","reason":"\u3000"})",
       "EXECUTION_INVALID_INPUT"},
      {"REVOKE_ASSIGNMENT",
       R"({"assignmentId":"44444444-4444-4444-8444-444444444444","reason":"done"})", "ok"},
      {"REVOKE_ASSIGNMENT",
       R"({"assignmentId":"44444444-4444-4444-8444-444444444444","reason":"done"})",
       "EXECUTION_INVALID_INPUT"},
      {"ASSIGN", assign, "EXECUTION_INVALID_INPUT"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.type + " " + k.payload);
    EXPECT_EQ(ErrName(Exec(c, k.type, k.payload)), k.want);
  }
  // With no lines in the case there is nothing to hand off, so the command is refused for an
  // otherwise valid subject.
  Value empty = *DecodeCase(R"({"grants":{")" + kActor.ToString() + R"(":["MANAGE"]},"lines":[]})");
  EXPECT_EQ(ErrName(Exec(empty, "HANDOFF_PROJECT",
                         R"({"subject":")" + subject + R"(","displayName":"C"})")),
            "EXECUTION_INVALID_INPUT");
}

// Saving a line needs a quantity above zero, although the general quantity rule admits zero.
// Giving a contract amount needs more than MANAGE, while an amount of 0 is allowed for an actor
// who holds all three capabilities.
TEST(SaveLine, QuantitiesAndRules) {
  struct Case {
    std::string payload, caps, want;
  } const kCases[] = {
      {R"({"name":"a","unit":"m","contractQuantity":"12"})", "", "ok"},
      {R"({"name":"a","unit":"m","contractQuantity":"0.5"})", "", "ok"},
      {R"({"name":"a","unit":"m","contractQuantity":"1000000000"})", "", "ok"},
      {R"({"name":"a","unit":"m","contractQuantity":"999999999.999999"})", "", "ok"},
      {R"({"name":"a","unit":"m","contractQuantity":"0"})", "", "EXECUTION_INVALID_INPUT"},
      {R"({"name":"a","unit":"m","contractQuantity":"01"})", "", "EXECUTION_INVALID_INPUT"},
      {R"({"name":"a","unit":"m","contractQuantity":"1e3"})", "", "EXECUTION_INVALID_INPUT"},
      {R"({"name":"a","unit":"m","contractQuantity":"1","id":"L1"})", "",
       "EXECUTION_INVALID_INPUT"},
      {R"({"name":"a","unit":"m","contractQuantity":"1","category":"WORK"})", "",
       "EXECUTION_INVALID_INPUT"},
      {R"({"name":" ","unit":"m","contractQuantity":"1"})", "", "EXECUTION_INVALID_INPUT"},
      {R"({"name":"a","unit":"m","contractQuantity":"1","contractAmount":5})", R"(["MANAGE"])",
       "EXECUTION_FORBIDDEN"},
      {R"({"name":"a","unit":"m","contractQuantity":"1","contractAmount":0})", "", "ok"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.payload);
    // Empty caps in a row stand for the default of all three capabilities.
    Value c = k.caps.empty() ? NewCase() : NewCase(k.caps);
    EXPECT_EQ(ErrName(Exec(c, "SAVE_LINE", k.payload)), k.want);
    // A saved line joins L1 and makes two; a refused one must leave L1 alone.
    EXPECT_EQ(c.Find("lines")->elements().size(), k.want == "ok" ? 2u : 1u);
  }
}

// The first table covers single conditions: ids must be unique within the stage, a DATE needs its
// day, a QUANTITY needs a known line and an amount above zero, and dates must exist in the
// calendar, which 30 February does not.
TEST(SaveStage, ConditionsAndTheContractTotal) {
  struct Case {
    std::string payload, want;
  } const kCases[] = {
      {R"({"name":"s","conditions":[{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","kind":"MILESTONE","label":"a"},{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","kind":"MILESTONE","label":"b"}]})",
       "EXECUTION_INVALID_INPUT"},
      {R"({"name":"s","conditions":[{"kind":"PAYMENT","label":"a"}]})", "EXECUTION_INVALID_INPUT"},
      {R"({"name":"s","conditions":[{"kind":"DATE","label":"a"}]})", "EXECUTION_INVALID_INPUT"},
      {R"({"name":"s","conditions":[{"kind":"QUANTITY","label":"a","lineId":"L9","quantity":"1"}]})",
       "EXECUTION_INVALID_INPUT"},
      {R"({"name":"s","conditions":[{"kind":"QUANTITY","label":"a","lineId":"L1","quantity":"0"}]})",
       "EXECUTION_INVALID_INPUT"},
      {R"({"name":"s","expectedOn":"2027-02-30"})", "EXECUTION_INVALID_INPUT"},
      {R"({"name":"s","grossAmount":5,"conditions":[{"kind":"DATE","label":"a","dueOn":"2027-01-15","confirmed":true}]})",
       "ok"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.payload);
    Value c = NewCase();
    EXPECT_EQ(ErrName(Exec(c, "SAVE_STAGE", k.payload)), k.want);
  }
  // A quote of 100,000: stages may only split what existing stages leave.
  Value q = *DecodeCase(
      R"({"sourceVersionId":"v","sourceDocument":{"totals":{"grossTotal":100000}},)"
      R"("grants":{")" +
      kActor.ToString() +
      R"(":["MANAGE","FINANCE","REVIEW"]},)"
      R"("stages":[{"id":"cccccccc-cccc-4ccc-8ccc-cccccccccccc","name":"a","grossAmount":99999,"revision":1,"conditions":[]}]})");
  // The existing stage takes 99999 of 100000, leaving 1. Adding 2 is refused, adding 1 uses the
  // rest up, and after that even a new stage of 0 is refused.
  EXPECT_EQ(ErrName(Exec(q, "SAVE_STAGE", R"({"name":"b","grossAmount":2})")),
            "EXECUTION_INVALID_INPUT");
  EXPECT_EQ(ErrName(Exec(q, "SAVE_STAGE", R"({"name":"b","grossAmount":1})")), "ok");
  EXPECT_EQ(ErrName(Exec(q, "SAVE_STAGE", R"({"name":"c","grossAmount":0})")),
            "EXECUTION_INVALID_INPUT");
  // The amount of a saved stage cannot be altered in this case, not even lowered from 99999 to 5.
  EXPECT_EQ(
      ErrName(Exec(q, "SAVE_STAGE",
                   R"({"id":"cccccccc-cccc-4ccc-8ccc-cccccccccccc","name":"a","grossAmount":5})")),
      "EXECUTION_INVALID_INPUT");
  // Leaving out grossAmount keeps the stored 99999. The confirmed flag in the payload is ignored,
  // since confirming goes through CONFIRM_CONDITION; the stored condition therefore reads false.
  ASSERT_EQ(
      ErrName(Exec(
          q, "SAVE_STAGE",
          R"({"id":"cccccccc-cccc-4ccc-8ccc-cccccccccccc","name":"a2","conditions":[{"kind":"MILESTONE","label":"m","confirmed":true,"reason":"r"}]})")),
      "ok");
  const Value& s1 = q.Find("stages")->elements()[0];
  EXPECT_EQ(s1.Find("revision")->number_text(), "2");
  EXPECT_EQ(s1.Find("grossAmount")->number_text(), "99999");
  EXPECT_FALSE(s1.Find("conditions")->elements()[0].Find("confirmed")->bool_value());
  // Copies the case and leaves the actor only MANAGE. The same amount change that was invalid
  // above is now forbidden, so the capability for amounts is checked before the amount itself.
  Value reviewer = q;
  reviewer.Find("grants")->Set(kActor.ToString(), J(R"(["MANAGE"])"));
  EXPECT_EQ(
      ErrName(Exec(reviewer, "SAVE_STAGE",
                   R"({"id":"cccccccc-cccc-4ccc-8ccc-cccccccccccc","name":"a","grossAmount":5})")),
      "EXECUTION_FORBIDDEN");
}

TEST(ConfirmCondition, Kinds) {
  // R5 is revision 2 of the same source record as R1 and so replaces it. R4 is large enough to
  // matter but unverified.
  const std::string reports =
      R"("reports":[)"
      R"({"id":"R1","sourceRecordId":"a","revision":1,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":"L1","unit":"m","quantity":"4"},)"
      R"({"id":"R2","sourceRecordId":"b","revision":1,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":"L1","unit":"m","quantity":"6"},)"
      R"({"id":"R3","sourceRecordId":"c","revision":1,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":"L1","unit":"m","quantity":"3"},)"
      R"({"id":"R4","sourceRecordId":"d","revision":1,"verification":"UNVERIFIED","purpose":"COMPLETION","lineId":"L1","unit":"m","quantity":"9"},)"
      R"({"id":"R5","sourceRecordId":"a","revision":2,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":"L1","unit":"m","quantity":"1"}])";
  // One stage holds a condition of each kind, with two dates so that both sides of kNow are
  // covered.
  const std::string stages =
      R"("stages":[{"id":"S","name":"s","revision":1,"conditions":[)"
      R"({"id":"Q","kind":"QUANTITY","label":"q","lineId":"L1","quantity":"10","confirmed":false},)"
      R"({"id":"D","kind":"DATE","label":"d","dueOn":"2027-01-15","confirmed":false},)"
      R"({"id":"T","kind":"DATE","label":"t","dueOn":"2027-01-16","confirmed":false},)"
      R"({"id":"V","kind":"DELIVERY","label":"v","confirmed":false},)"
      R"({"id":"M","kind":"MILESTONE","label":"m","confirmed":false}]}])";
  // Q needs 10. R2 and R3 give only 6 + 3 = 9; R4 and R2 give 15, but R4 is unverified; R5, R2 and
  // R3 give 1 + 6 + 3 = 10 and pass. A delivery needs reports, a milestone does not.
  struct Case {
    std::string condition, reports, want;
  } const kCases[] = {
      {"Q", R"(["R2","R3"])", "EXECUTION_INVALID_INPUT"},
      {"Q", R"(["R4","R2"])", "EXECUTION_INVALID_INPUT"},
      {"Q", R"(["R1","R2"])", "EXECUTION_INVALID_INPUT"},  // R1 has a newer revision
      {"Q", R"(["R5","R1"])", "EXECUTION_INVALID_INPUT"},  // one source record twice
      {"Q", R"(["R5","R2","R3"])", "ok"},
      {"D", "[]", "ok"},
      {"T", "[]", "EXECUTION_INVALID_INPUT"},
      {"V", "[]", "EXECUTION_INVALID_INPUT"},
      {"M", "[]", "ok"},
      {"X", "[]", "EXECUTION_NOT_FOUND"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.condition + " " + k.reports);
    Value c =
        *DecodeCase(R"({"grants":{")" + kActor.ToString() +
                    R"(":["REVIEW"]},)"
                    R"("lines":[{"id":"L1","name":"w","unit":"m","contractQuantity":"10"}],)" +
                    reports + "," + stages + "}");
    EXPECT_EQ(ErrName(Exec(c, "CONFIRM_CONDITION",
                           R"({"stageId":"S","conditionId":")" + k.condition +
                               R"(","reason":"ok","reportIds":)" + k.reports + "}")),
              k.want);
  }
}

// The limit of 100000000000000 applies to a single cost and also to the sum of the costs that are
// not voided. The accepted rows add up to 0 + 99999999999999 + 1, exactly the limit, so one more
// unit is refused.
TEST(Costs, AmountsAndVoiding) {
  auto add = [](int64_t minor) {
    return R"({"occurredOn":"2027-01-02","category":"LABOR","description":"d","amountMinor":)" +
           std::to_string(minor) + "}";
  };
  struct Case {
    std::string type, payload, want;
  } const kCases[] = {
      {"ADD_COST", add(0), "ok"},
      {"ADD_COST", R"({"occurredOn":"2027-01-02","category":"LABOR","description":"d"})",
       "EXECUTION_INVALID_INPUT"},
      {"ADD_COST", add(100'000'000'000'001), "EXECUTION_INVALID_INPUT"},
      {"ADD_COST",
       R"({"occurredOn":"2027-01-02","category":"WORK","description":"d","amountMinor":1})",
       "EXECUTION_INVALID_INPUT"},
      {"ADD_COST",
       R"({"occurredOn":"2027-01-02","category":"LABOR","description":"  ","amountMinor":1})",
       "EXECUTION_INVALID_INPUT"},
      {"ADD_COST",
       R"({"occurredOn":"2027-01-02","category":"LABOR","description":"d","payee":")" +
           std::string(2001, 'p') + R"(","amountMinor":1})",
       "EXECUTION_INVALID_INPUT"},
      {"ADD_COST", add(99'999'999'999'999), "ok"},
      {"ADD_COST", add(1), "ok"},
      {"ADD_COST", add(1), "EXECUTION_INVALID_INPUT"},
      {"VOID_COST", R"({"costId":"not-a-uuid"})", "EXECUTION_INVALID_INPUT"},
      {"VOID_COST", R"({"costId":"99999999-9999-4999-8999-999999999999"})", "EXECUTION_NOT_FOUND"},
  };
  Value c = NewCase();
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.payload.substr(0, 120));
    EXPECT_EQ(ErrName(Exec(c, k.type, k.payload)), k.want);
  }
  // Element 1 is the large cost, because refused rows store nothing and the zero cost came first.
  // Voiding it brings the sum down to 1, which leaves room for the 2 added at the end.
  const std::string id(c.Find("costs")->elements()[1].Find("id")->string_value());
  EXPECT_EQ(ErrName(Exec(c, "VOID_COST", R"({"costId":")" + id + R"(","reason":""})")), "ok");
  // Voiding twice is reported as a conflict with the cost's state, unlike an unknown id, which is
  // not found.
  EXPECT_EQ(ErrName(Exec(c, "VOID_COST", R"({"costId":")" + id + R"(","reason":""})")),
            "EXECUTION_REVISION_CONFLICT");
  EXPECT_EQ(ErrName(Exec(c, "ADD_COST", add(2))), "ok");  // the voided cost no longer counts
}

// Makes a real, decodable PNG of the given size, so that photo tests can fail on dimensions or
// declared type instead of on broken data.
std::string Png(uint32_t w, uint32_t h) {
  return base::encoding::Base64Encode(
      base::encoding::ByteView(*base::image::EncodePng({.width = w, .height = h})));
}

// Builds an import payload from a valid journal with one member changed and, if wanted, photos
// added. An empty changes text gives the valid journal itself.
std::string Journal(std::string_view changes, std::string_view photos = "") {
  std::string doc =
      R"({"format":"velmaris-daily-journal/v1","kind":"DAILY_JOURNAL","siteName":"Site","date":"2027-01-02",)"
      R"("weather":"sun","labor":[],"materialsUsed":[],"materialsArrived":[],"todayWorks":[],)"
      R"("purchaseItems":[],"upcomingWorks":[],"quantities":[])";
  if (!photos.empty()) doc += R"(,"photos":)" + std::string(photos);
  doc += "}";
  // changes: a member to replace, as "key":value
  if (!changes.empty()) {
    const std::string key(changes.substr(0, changes.find(':')));
    const size_t at = doc.find(key + ":");
    // A member that the template lacks is added before the closing brace instead, which is how the
    // unknown "extra" member gets in.
    if (at == std::string::npos)
      return R"({"document":)" + doc.insert(doc.size() - 1, "," + std::string(changes)) + "}";
    // The old value is taken to end at the next comma or brace. That holds only while the
    // template's values contain neither, so a template value such as a filled list or an object
    // would be cut short here.
    const size_t end = doc.find_first_of(",}", doc.find(':', at) + 1);
    doc.replace(at, end - at, changes);
  }
  return R"({"document":)" + doc + "}";
}

// A photo must match its declared type and stay within a pixel limit: 4000 × 4000, or 16 million
// pixels, passes and 5000 × 4000, or 20 million, does not. Work units stop at 1000000000.
TEST(DailyJournal, RulesPhotosAndDeduplication) {
  const std::string png = Png(2, 2);
  struct Case {
    std::string payload, want;
  } const kCases[] = {
      {Journal(""), "ok"},
      {Journal(R"("labor":null)"), "EXECUTION_INVALID_INPUT"},
      {Journal(R"("labor":[{"vendorText":"v","workUnits":-1}])"), "EXECUTION_INVALID_INPUT"},
      {Journal(R"("labor":[{"vendorText":"v","workUnits":1000000001}])"),
       "EXECUTION_INVALID_INPUT"},
      {Journal(R"("quantities":[{"itemName":"i","purpose":"COMPLETED","revision":1}])"),
       "EXECUTION_INVALID_INPUT"},
      {Journal(R"("quantities":[{"itemName":"i","purpose":"NOTE","revision":0}])"),
       "EXECUTION_INVALID_INPUT"},
      {Journal(R"("siteName":"\u3000")"), "EXECUTION_INVALID_INPUT"},
      {Journal(R"("extra":1)"), "EXECUTION_INVALID_INPUT"},
      {Journal("", R"([{"name":"p","mimeType":"image/png","dataBase64":")" + png + R"("}])"), "ok"},
      {Journal("", R"([{"name":"p","mimeType":"image/jpeg","dataBase64":")" + png + R"("}])"),
       "EXECUTION_INVALID_INPUT"},
      {Journal("", R"([{"name":null,"mimeType":"image/png","dataBase64":")" + png + R"("}])"),
       "EXECUTION_INVALID_INPUT"},
      {Journal("", R"([{"name":"p","mimeType":"image/png","dataBase64":")" + png + R"(","x":1}])"),
       "EXECUTION_INVALID_INPUT"},
      {Journal("", R"([{"name":"p","mimeType":"image/png","dataBase64":")" + Png(5000, 4000) +
                       R"("}])"),
       "EXECUTION_INVALID_INPUT"},
      {Journal("", R"([{"name":"p","mimeType":"image/png","dataBase64":")" + Png(4000, 4000) +
                       R"("}])"),
       "ok"},
      {Journal("", R"([{"name":"p","mimeType":"image/png","dataBase64":"iVBORw0KGgo="}])"),
       "EXECUTION_INVALID_INPUT"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.payload.substr(0, 200));
    Value c = NewCase();
    EXPECT_EQ(ErrName(Exec(c, "IMPORT_DAILY_JOURNAL", k.payload)), k.want);
  }
  // Each of the six photos is the one accepted on its own above, so only their number can make the
  // import fail.
  std::string six = "[";
  for (int i = 0; i < 6; ++i) {
    six += std::string(i ? "," : "") + R"({"name":"p","mimeType":"image/png","dataBase64":")" +
           png + R"("})";
  }
  Value c = NewCase();
  EXPECT_EQ(ErrName(Exec(c, "IMPORT_DAILY_JOURNAL", Journal("", six + "]"))),
            "EXECUTION_INVALID_INPUT");
  // The second, identical import succeeds without storing another journal, yet still steps the
  // case revision. It goes from 1 to 3, which also shows that the refused import before it did not
  // count.
  ASSERT_EQ(ErrName(Exec(c, "IMPORT_DAILY_JOURNAL", Journal(""))), "ok");
  ASSERT_EQ(ErrName(Exec(c, "IMPORT_DAILY_JOURNAL", Journal(""))), "ok");
  EXPECT_EQ(c.Find("dailyJournals")->elements().size(), 1u);
  EXPECT_EQ(c.Find("revision")->number_text(), "3");
}

// The key ignores the report's id and revision and the letter case of the installation id, so r1
// and r2 are revisions of one source. Another installation gives another key even for the same
// record id.
TEST(ReportKeys, RevisionsShareAKeyInstallationsDoNot) {
  const Value c = *DecodeCase(R"({})");
  const Value r1 = J(
      R"({"id":"a","sourceNamespace":"manual.field-report","sourceProduct":"tuvokestrand","sourceInstallationId":"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA","sourceRecordId":"r","revision":1})");
  const Value r2 = J(
      R"({"id":"b","sourceNamespace":"manual.field-report","sourceProduct":"tuvokestrand","sourceInstallationId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","sourceRecordId":"r","revision":2})");
  const Value r3 = J(
      R"({"id":"c","sourceNamespace":"manual.field-report","sourceProduct":"tuvokestrand","sourceInstallationId":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb","sourceRecordId":"r","revision":1})");
  EXPECT_EQ(ReportSourceKey(c, r1), ReportSourceKey(c, r2));
  EXPECT_NE(ReportSourceKey(c, r1), ReportSourceKey(c, r3));
  // The key is a JSON array of the five parts in canonical form. Quoting keeps the borders between
  // parts clear, and empty parts hold their place.
  EXPECT_EQ(ReportKey("", "p<", "", "n", "r"), R"(["","p\u003c","","n","r"])");
}

}  // namespace
}  // namespace executionbilling::ledger
