// Sibling reports proved again when they are confirmed or given feedback, the verifier's own
// refusals, and the product listener's entrance.
#include <string>

#include "tests/executionbilling/sibling_testing.h"

namespace executionbilling::sibling::testing {
namespace {

// Starts from a case that holds one imported, unconfirmed sibling report, whose id is kept in
// report_. Commands go through the HTTP route, so the tests see the status codes a client would
// get.
class SiblingReportProof : public SiblingExchangeTest {
 protected:
  void SetUp() override {
    SiblingExchangeTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the import would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Import(Sign({}, Batch({ItemRecord()}))).code(), 200);
    const Value c = StoredCase();
    report_ = std::string(c.Find("reports")->elements()[0].Find("id")->string_value());
  }

  // Reads the case's revision just before sending, so a command is not turned down for a stale
  // revision after the tests have changed the case. The payload is spliced in as raw JSON text and
  // must already be valid JSON.
  base::http::ResponseRecorder Command(const std::string& type, const std::string& payload) {
    const int64_t revision = *StoredCase().Find("revision")->Int64();
    return Do("POST", "/api/v1/execution-cases/" + case_ + "/commands",
              R"({"expectedRevision":)" + std::to_string(revision) + R"(,"operationId":")" +
                  base::uuid::NewV4().ToString() + R"(","type":")" + type + R"(","payload":)" +
                  payload + "}");
  }
  base::http::ResponseRecorder Confirm() {
    return Command("CONFIRM_REPORT",
                   R"({"reportId":")" + report_ +
                       R"(","reason":"checked on site","manualSourceConfirmed":false})");
  }
  base::http::ResponseRecorder Feedback() {
    return Command(
        "ADD_FEEDBACK",
        R"({"recordId":")" + report_ +
            R"(","itemId":null,"stageId":null,"assignmentId":"","kind":"INFO","message":"thanks"})");
  }
  // Changes the stored report in place.
  void SetReport(const std::string& path, const std::string& json) {
    // The path is a key inside the first report: "quantity" becomes {reports,0,quantity}. The
    // value is cast to jsonb, so a string must bring its own quotes, as in "9" with the quotes
    // included.
    ASSERT_TRUE(db_.pool().Exec(
        db_.ctx(),
        "UPDATE execution_billing_cases SET document=jsonb_set(document,$2::text[],$3::jsonb) "
        "WHERE id=$1",
        *base::uuid::Parse(case_), "{reports,0," + path + "}", json));
  }
  void DropReportDate() {
    // The #- operator removes the key altogether instead of setting it to null, which is why a
    // later Find can return nullptr.
    ASSERT_TRUE(db_.pool().Exec(
        db_.ctx(),
        "UPDATE execution_billing_cases SET document=document #- '{reports,0,recordDate}' WHERE "
        "id=$1",
        *base::uuid::Parse(case_)));
  }
  std::string report_;
};

TEST_F(SiblingReportProof, ConfirmingLongAfterTheWindowStillStandsOnTheSignedSource) {
  // Six hours puts the confirmation long after the batch was signed. It succeeds because the
  // stored batch is checked as of its acceptance time and not as of now.
  db_.clock().Advance(std::chrono::hours(6));
  DropReportDate();
  const auto rec = Confirm();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value c = StoredCase();
  const Value& r = c.Find("reports")->elements()[0];
  EXPECT_EQ(r.Find("verification")->string_value(), "CONFIRMED");
  // The missing record date came back from the signed record.
  EXPECT_EQ(r.Find("recordDate")->string_value(), "2027-01-15");
}

TEST_F(SiblingReportProof, FeedbackLeavesAMissingDateAlone) {
  DropReportDate();
  const auto rec = Feedback();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value c = StoredCase();
  // Feedback passes no report to repair, so the key must still be absent after the command
  // succeeds.
  EXPECT_EQ(c.Find("reports")->elements()[0].Find("recordDate"), nullptr);
  EXPECT_EQ(c.Find("feedback")->elements().size(), 1u);
}

// Each row breaks one link of the proof, expects both commands to be refused, and then has all the
// spoiled places mended so that the next row starts from an intact report.
TEST_F(SiblingReportProof, BrokenProofsAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  } const kCases[] = {
      {"quantity changed in the case", [&] { SetReport("quantity", R"("9")"); }},
      {"note changed in the case", [&] { SetReport("note", R"("other")"); }},
      {"unit changed in the case", [&] { SetReport("unit", R"("kg")"); }},
      {"sibling product without its namespace", [&] { SetReport("sourceNamespace", R"("")"); }},
      {"signing key revoked since",
       [&] {
         // Works on a copy, so that tuvo_.key stays unrevoked and can be registered again when the
         // row is mended.
         authority::Key revoked = tuvo_.key;
         revoked.Revoked = true;
         Register(revoked);
       }},
      {"catalogue no longer matches its hash",
       [&] {
         // Replaces the hash in the outbox and leaves the payload alone, so the two no longer
         // agree.
         ASSERT_TRUE(db_.pool().Exec(db_.ctx(),
                                     "UPDATE execution_work_catalog_outbox SET payload_hash=$1",
                                     std::string(64, '0')));
       }},
      {"stored record bytes changed",
       [&] {
         // One trailing space leaves the JSON meaning the same but changes the bytes, which shows
         // that the proof rests on the exact bytes and not on the parsed record.
         ASSERT_TRUE(db_.pool().Exec(
             db_.ctx(),
             "UPDATE execution_tuvo_report_revisions SET record_bytes=record_bytes||' '"));
       }},
  };
  auto bytes_row =
      db_.pool().QueryRow(db_.ctx(), "SELECT record_bytes FROM execution_tuvo_report_revisions");
  ASSERT_TRUE(bytes_row);
  // Taken before any row runs, because the last row alters these bytes and they could not be
  // recovered from the table afterwards.
  const base::pg::Bytes record = *bytes_row->Get<base::pg::Bytes>(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The whole document is kept, so one write can undo whichever field the row changes.
    const Value before = StoredCase();
    c.spoil();
    const auto confirm = Confirm();
    // Confirmation and feedback share the same proof, so both must answer 403 for the same damage.
    EXPECT_EQ(confirm.code(), 403) << confirm.body();
    const auto feedback = Feedback();
    EXPECT_EQ(feedback.code(), 403) << feedback.body();
    // A refused command must leave the report as it was, still unconfirmed.
    EXPECT_EQ(StoredCase().Find("reports")->elements()[0].Find("verification")->string_value(),
              "UNVERIFIED");
    // Mend for the next row.
    Register(tuvo_.key);
    // The mending steps run after each row whether or not that row touched the place, so the rows
    // need no undo code of their own.
    ASSERT_TRUE(db_.pool().Exec(db_.ctx(),
                                "UPDATE execution_billing_cases SET document=$2::jsonb WHERE id=$1",
                                *base::uuid::Parse(case_), base::json::Write(before)));
    // Computes the hash from the stored payload again, which repairs the row without a saved copy.
    auto catalog = db_.pool().Exec(
        db_.ctx(),
        "UPDATE execution_work_catalog_outbox SET payload_hash=encode(sha256(payload),'hex')");
    ASSERT_TRUE(catalog);
    // Has no WHERE clause, so it relies on the fixture having imported a single record.
    ASSERT_TRUE(db_.pool().Exec(db_.ctx(),
                                "UPDATE execution_tuvo_report_revisions SET record_bytes=$1",
                                base::pg::Param::Bytea(record)));
  }
  // Feedback on an item names no report: nothing to prove, even with the key revoked.
  authority::Key revoked = tuvo_.key;
  revoked.Revoked = true;
  Register(revoked);
  // With the key revoked, any attempt at a sibling proof would answer 403. A 422 therefore shows
  // that the command got past the reverifier without one.
  const auto plain = Command(
      "ADD_FEEDBACK", R"({"recordId":null,"itemId":")" + item_ +
                          R"(","stageId":null,"assignmentId":"","kind":"INFO","message":"x"})");
  // Refused by the command itself (item feedback names an assignment), not by a sibling proof.
  EXPECT_EQ(plain.code(), 422) << plain.body();
}

TEST_F(SiblingExchangeTest, VerifierRefusals) {
  // One Exchange is used throughout while settings and binding change under it, so the test also
  // shows that tuvoVerifierFor looks at their current state on each call.
  const Exchange x(*store_);
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(x.tuvoVerifierFor(ctx, "FIELD_REPORTS"));
  EXPECT_TRUE(x.tuvoVerifierFor(ctx, "DAILY_JOURNAL"));
  // The lower-case spelling shows that payload types are compared exactly, letter case included.
  for (const char* type : {"REPORT_RESULTS", "field_reports", "WORK_PACKAGE"}) {
    SCOPED_TRACE(type);
    auto v = x.tuvoVerifierFor(ctx, type);
    ASSERT_FALSE(v);
    // Checks the kind of error as well, so that a failure of settings or database would not pass
    // for a refused type.
    EXPECT_TRUE(base::Is(v.error(), verification::ErrRejected));
  }
  // Without a device authority nothing verifies.
  exchange::DeviceSettings none;
  store_->SetDeviceSettings(none);
  EXPECT_FALSE(x.tuvoVerifierFor(ctx, "FIELD_REPORTS"));
  exchange::DeviceSettings bare;
  bare.authority = client_;
  // Puts an authority back, so that its absence cannot explain the refusals that follow.
  store_->SetDeviceSettings(bare);
  // A binding that is not active, or none.
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "UPDATE company_binding SET stage='COMPANY_PENDING'"));
  EXPECT_FALSE(x.tuvoVerifierFor(ctx, "FIELD_REPORTS"));
  // The previous step left a row in the wrong stage; this one removes the row, which is a separate
  // case for the loader.
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "DELETE FROM company_binding"));
  EXPECT_FALSE(x.tuvoVerifierFor(ctx, "FIELD_REPORTS"));
}

TEST_F(SiblingExchangeTest, VerifierChecksTheBindingAgainAndTheScopeBeforeTheAuthority) {
  const Exchange x(*store_);
  const base::Context ctx = base::Context::Background();
  const std::string payload = Batch({ItemRecord()});
  // Signs the shared payload under the given header and checks it with a newly built verifier.
  // EXPECT is used because ASSERT cannot appear in a lambda that returns a value.
  auto verify = [&](const HeaderSpec& s) {
    auto env = platform::localtransfer::receipt::DecodeDocument(Sign(s, payload));
    auto v = x.tuvoVerifierFor(ctx, "FIELD_REPORTS");
    EXPECT_TRUE(v);
    return v->Verify(ctx, *env).has_value();
  };
  EXPECT_TRUE(verify({}));
  // The successful run above may have asked the authority, so its requests are dropped before the
  // refusals are watched.
  fake_->ClearSeen();
  HeaderSpec unknown;
  // A well-formed id that belongs to no case.
  unknown.target_scope = base::uuid::NewV4().ToString();
  EXPECT_FALSE(verify(unknown));
  HeaderSpec upper;
  upper.target_scope = case_;
  // The same id in capitals names the same UUID, yet it must be refused: the scope has to be in
  // canonical spelling.
  for (char& ch : upper.target_scope) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(verify(upper));
  for (const auto& seen : fake_->seen()) {
    EXPECT_NE(seen.path, "/api/product-exchange/check") << "the authority was asked";
  }
  // The binding moves to another installation between building and verifying.
  auto env = platform::localtransfer::receipt::DecodeDocument(Sign({}, payload));
  // Built while the binding still matches, so the refusal below can come only from Verify reading
  // the binding again.
  auto v = x.tuvoVerifierFor(ctx, "FIELD_REPORTS");
  ASSERT_TRUE(v);
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "UPDATE company_binding SET installation_id=$1",
                              base::uuid::NewV4()));
  EXPECT_FALSE(v->Verify(ctx, *env));
}

TEST_F(SiblingExchangeTest, TransfersTheUploaderMayNotMake) {
  const auto member = db_.AddUser({});
  // Gives the member a grant that lets the case be read but not managed, which separates the two
  // refusals below.
  ASSERT_TRUE(db_.pool().Exec(
      db_.ctx(),
      "UPDATE execution_billing_cases SET document=jsonb_set(document,ARRAY['grants',$2::text],"
      "'[\"FINANCE\"]') WHERE id=$1",
      *base::uuid::Parse(case_), member.ToString()));
  const auto stranger = db_.AddUser({});
  const std::string document = Sign({}, Batch({ItemRecord()}));
  const std::string target = "/api/v1/execution-cases/" + case_ + "/signed-transfer";
  // The member can see the case but lacks the manage right, hence 403. The stranger gets 404, the
  // same answer as for a case that does not exist.
  EXPECT_EQ(served_->Do("POST", target, member, document).code(), 403);
  EXPECT_EQ(served_->Do("POST", target, stranger, document).code(), 404);
  // A file addressed to another case the user also manages.
  const std::string other = NewCase();
  // The user may manage both cases, so the refusal comes from the signed scope differing from the
  // case in the URL.
  EXPECT_EQ(Transfer(document, other).code(), 403);
  // A file whose own window ended before its first upload.
  HeaderSpec old;
  // Signed 400 seconds in the past on the test clock and never uploaded before, so there is no
  // earlier acceptance time to judge it by.
  old.created_at = db_.clock().Peek().UnixSeconds() - 400;
  EXPECT_EQ(Transfer(Sign(old, Batch({ItemRecord()}))).code(), 403);
  // A marker refuses before anything is read.
  const std::string marker = tmp_ + "/.attachments.varnestra-transfer-source-freeze";
  // The file is left empty: its presence alone blocks transfers. It must be removed again before
  // the upload that is meant to succeed.
  std::ofstream(marker) << "";
  EXPECT_EQ(Transfer(document).code(), 403);
  std::filesystem::remove(marker);
  // None of the refusals above may have recorded an acceptance.
  EXPECT_EQ(Count("execution_transfer_receipts"), 0);
  // Accepted once, the same file is answered long after its window.
  ASSERT_EQ(Transfer(document).code(), 200);
  db_.clock().Advance(std::chrono::hours(2));
  // The repeat finds the stored acceptance and is checked as of that time, so two more hours on
  // the clock make no difference.
  EXPECT_EQ(Transfer(document).code(), 200);
}

TEST_F(SiblingExchangeTest, ListenerHandOver) {
  const auto admin = db_.AddUser({.role = "ADMIN"});
  const std::string endpoint = "192.168.1.20:9443";
  // Installation, endpoint and updater must equal the values passed to receiveTuvoForListener
  // below, because the transaction looks the row up by all three.
  ASSERT_TRUE(db_.pool().Exec(
      db_.ctx(),
      "INSERT INTO execution_exchange_listener (installation_id, endpoint, enabled, updated_by, "
      "updated_at) VALUES ($1,$2,true,$3,now())",
      installation_, endpoint, admin));
  // Builds the transfer as a carrier would deliver it, with the transport id taken from the signed
  // header and the digest taken over the whole document.
  auto received = [&](const std::string& document) {
    auto portable = portableSignedTransfer(document);
    EXPECT_TRUE(portable);
    return portable->transfer;
  };
  const base::Context ctx = base::Context::Background();
  const std::string document = Sign({}, Batch({ItemRecord()}));
  const auto transfer = received(document);
  auto before = ProductTransferAcceptedAt(*store_, ctx, transfer);
  ASSERT_TRUE(before);
  // An unknown transport id is not an error: the flag is false and the time carries no meaning.
  EXPECT_FALSE(before->second);
  auto receipt = receiveTuvoForListener(*store_, ctx, transfer, installation_, endpoint, admin,
                                        "FIELD_REPORTS");
  ASSERT_TRUE(receipt) << receipt.error().Message();
  auto after = ProductTransferAcceptedAt(*store_, ctx, transfer);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->second);

  // The same transport id with another document.
  auto other = received(Sign({}, Batch({ItemRecord()})));
  // The digest still fits the other document, so the transfer passes the carrier check and fails
  // on the stored document hash.
  other.Transfer.ID = transfer.Transfer.ID;
  auto conflict = ProductTransferAcceptedAt(*store_, ctx, other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ledger::ErrConflict));
  // A payload whose digest the carrier got wrong.
  auto spoiled = transfer;
  // One flipped bit is enough. The digest is checked before the stored acceptance is looked up, so
  // the answer is ErrInvalid even though this transfer was accepted above.
  spoiled.SHA256[0] ^= 1;
  auto invalid = receiveTuvoForListener(*store_, ctx, spoiled, installation_, endpoint, admin,
                                        "FIELD_REPORTS");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(base::Is(invalid.error(), ledger::ErrInvalid));

  // The sql takes the admin's id as its one parameter. Rows that vary just the kind run a
  // statement that changes nothing but still uses the parameter.
  struct Case {
    std::string name;
    std::string sql;
    std::string kind = "FIELD_REPORTS";
  } const kCases[] = {
      {"listener disabled",
       "UPDATE execution_exchange_listener SET enabled=false WHERE updated_by=$1"},
      {"updater no longer an administrator",
       "UPDATE local_users SET local_role='MEMBER' WHERE id=$1"},
      {"updater became the system administrator",
       "UPDATE local_users SET is_system_administrator=true WHERE id=$1"},
      {"journal kind for a field-report batch", "SELECT 1 WHERE $1::uuid IS NOT NULL",
       "DAILY_JOURNAL"},
      {"another payload type", "SELECT 1 WHERE $1::uuid IS NOT NULL", "REPORT_RESULTS"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.pool().Exec(db_.ctx(), c.sql, admin));
    // Signs a new document for each row, so that the refusal is not the answer to a repeat.
    auto fresh = received(Sign({}, Batch({ItemRecord()})));
    auto refused =
        receiveTuvoForListener(*store_, ctx, fresh, installation_, endpoint, admin, c.kind);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ledger::ErrForbidden)) << refused.error().Message();
    // Restores both the user and the listener after each row, so the rows stay independent of
    // their order.
    ASSERT_TRUE(db_.pool().Exec(
        db_.ctx(),
        "UPDATE local_users SET local_role='ADMIN', is_system_administrator=false WHERE id=$1",
        admin));
    ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "UPDATE execution_exchange_listener SET enabled=true"));
  }
  // The same user regaining the role is enough again.
  auto again = receiveTuvoForListener(*store_, ctx, received(Sign({}, Batch({ItemRecord()}))),
                                      installation_, endpoint, admin, "FIELD_REPORTS");
  EXPECT_TRUE(again) << again.error().Message();
}

}  // namespace
}  // namespace executionbilling::sibling::testing
