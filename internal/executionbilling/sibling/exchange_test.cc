// The signed-file routes and the inbound transfer path against the test PostgreSQL and a fake
// authority, with documents written and signed as the sibling product writes them.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/image/encode.h"
#include "tests/executionbilling/sibling_testing.h"

namespace executionbilling::sibling::testing {
namespace {

// Posts signed field-report batches and daily journals to the signed-transfer and signed-import
// routes and checks the status, the error body and what is left in the tables and the stored case.
// A test builds a payload with Batch or Journal, wraps it with Sign and sends it through Transfer
// or Import. StoredCase and Count then show whether a refused file left anything behind. Documents
// are kept in a variable where a test needs to send the same bytes twice, because signing again
// makes a different message. Table counts depend on what the same test has sent before, so the
// order of steps within a test matters.
TEST_F(SiblingExchangeTest, MalformedFilesAreInvalidOnBothRoutesBeforeAnyLookup) {
  const std::string payload = Batch({ItemRecord()});
  const std::string header = HeaderJson({}, payload);
  const std::string good = Envelope(header, payload);
  // The signature is made over the header text alone. The payload takes part only through
  // HeaderJson, which is given it when the header is built.
  auto sig = base::crypto::Ed25519Sign(tuvo_.pair.seed, header);
  const std::string b64 = base::encoding::Base64Encode(payload);
  // An Ed25519 signature has 64 bytes. Leaving out the last one keeps the Base64 well formed, so
  // the length is what is wrong with this case.
  const std::string sig63 = base::encoding::Base64Encode(std::string(sig->begin(), sig->end() - 1));
  const std::string sig64 = base::encoding::Base64Encode(std::string(sig->begin(), sig->end()));
  // Builds a properly signed file whose payload type is the only thing out of place, so that the
  // refusal cannot be put down to a bad signature.
  auto typed = [&](std::string type) {
    HeaderSpec s;
    s.payload_type = std::move(type);
    return Sign(s, payload);
  };
  // Most bodies are a good envelope with one thing changed. 16 MiB is 16,777,216 bytes, so padding
  // the good file with spaces to 16,777,217 adds nothing but JSON white space and leaves the size
  // as the only fault.
  struct Case {
    std::string name, body;
  } const kCases[] = {
      {"one byte over 16 MiB", good + std::string(16'777'217 - good.size(), ' ')},
      {"wrapped export", R"({"format":"tarnvik-signed-exchange/v1","documentBase64":)" +
                             Quote(base::encoding::Base64Encode(good)) + "}"},
      {"fourth member", R"({"header":)" + header + R"(,"payload":)" + Quote(b64) +
                            R"(,"signature":)" + Quote(sig64) + R"(,"note":"x"})"},
      {"63-byte signature", R"({"header":)" + header + R"(,"payload":)" + Quote(b64) +
                                R"(,"signature":)" + Quote(sig63) + "}"},
      {"null member",
       R"({"header":)" + header + R"(,"payload":null,"signature":)" + Quote(sig64) + "}"},
      {"trailing data", good + "{}"},
      {"work package", typed("WORK_PACKAGE")},
      {"report results", typed("REPORT_RESULTS")},
      {"transfer receipt", typed("TRANSFER_RECEIPT")},
  };
  // An unknown case: any look-up would answer 404 or 403 instead.
  const std::string unknown = base::uuid::NewV4().ToString();
  for (const Case& c : kCases) {
    // Both routes get the same bytes and must give the same answer, which makes 18 requests for
    // the nine cases.
    for (const char* route : {"signed-transfer", "signed-import"}) {
      SCOPED_TRACE(c.name + " on " + route);
      const auto rec = Do("POST", "/api/v1/execution-cases/" + unknown + "/" + route, c.body);
      EXPECT_EQ(rec.code(), 422);
      EXPECT_EQ(rec.body(), kInvalidBody);
    }
  }
  EXPECT_EQ(Count("execution_tuvo_report_batches"), 0);
}

// Tells the two routes apart by how they treat a transfer id in upper case. The transfer route
// also has to refuse the nil UUID, which is canonical in form but names nothing.
TEST_F(SiblingExchangeTest, TransferIdMustBeCanonicalOnlyForTransfers) {
  std::string upper = base::uuid::NewV4().ToString();
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values, which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& id : {upper, std::string("00000000-0000-0000-0000-000000000000")}) {
    SCOPED_TRACE(id);
    HeaderSpec s;
    s.transfer_id = id;
    // The scope is a fresh id with no case behind it. An answer of 422 instead of 404 therefore
    // shows that the transfer id is checked before the case is looked up.
    s.target_scope = base::uuid::NewV4().ToString();
    const std::string payload = Batch({ItemRecord()});
    const auto rec = Transfer(Sign(s, payload), s.target_scope);
    EXPECT_EQ(rec.code(), 422);
    EXPECT_EQ(rec.body(), kInvalidBody);
  }
  // signed-import does not read transferId at all.
  HeaderSpec s;
  s.transfer_id = upper;
  const auto rec = Import(Sign(s, Batch({ItemRecord()})));
  EXPECT_EQ(rec.code(), 200) << rec.body();
}

// Goes through three answers of the transfer route: 404 for a missing case, 200 with one lasting
// receipt for a repeated file, and 403 once the binding row is gone. The deletion comes last
// because the earlier steps need the binding.
TEST_F(SiblingExchangeTest, TransferAnswersPerCaseAndRepeatsTheFirstReceipt) {
  // A well-formed file for a case that does not exist.
  HeaderSpec missing;
  // The route, the header and the batch all name the same unknown case, so no mismatch between
  // them can hide the 404.
  missing.target_scope = base::uuid::NewV4().ToString();
  auto rec = Transfer(
      Sign(missing, Batch({ItemRecord()}, base::uuid::NewV4().ToString(), 1, missing.target_scope)),
      missing.target_scope);
  EXPECT_EQ(rec.code(), 404) << rec.body();

  const std::string document = Sign({}, Batch({ItemRecord()}));
  const auto first = Transfer(document);
  ASSERT_EQ(first.code(), 200) << first.body();
  // Moving the clock by 30 seconds makes a newly written receipt visible, since it would carry a
  // later time. The equal ReceivedAt below shows that the stored receipt is given back.
  db_.clock().Advance(std::chrono::seconds(30));
  const auto second = Transfer(document);
  ASSERT_EQ(second.code(), 200) << second.body();
  EXPECT_EQ(Count("execution_transfer_receipts"), 1);
  EXPECT_EQ(Count("execution_tuvo_report_batches"), 1);
  const auto a = ReceiptOf(first, document);
  const auto b = ReceiptOf(second, document);
  EXPECT_FALSE(a.ReceiptID.IsNil());
  EXPECT_EQ(a.ReceiptID, b.ReceiptID);
  EXPECT_EQ(a.ReceivedAt, b.ReceivedAt);
  EXPECT_EQ(a.TransportTransferID, b.TransportTransferID);
  // No WHERE clause is needed, because the count above has shown that the table holds a single
  // receipt.
  auto row =
      db_.pool().QueryRow(db_.ctx(), "SELECT receipt_id::text FROM execution_transfer_receipts");
  EXPECT_EQ(row->Get<std::string>(0).value_or(""), a.ReceiptID.ToString());
  // The answered case is the viewer's view with the new report.
  EXPECT_EQ(Data(second).Find("case")->Find("reports")->elements().size(), 1u);

  // Once the installation is no longer bound the same kind of file is refused.
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "DELETE FROM company_binding"));
  // A new document is signed here so that the refusal concerns a first delivery and not the repeat
  // of one that already has a receipt.
  rec = Transfer(Sign({}, Batch({ItemRecord()})));
  EXPECT_EQ(rec.code(), 403) << rec.body();
}

// The transfer is stored but its receipt cannot be given, so the sender is told that the data may
// have been saved and that the same document can be sent again. After the mend, the retry must
// return the receipt id that was already stored.
TEST_F(SiblingExchangeTest, ReceiptUnavailableAfterCommitAnswers503UntilFixed) {
  const std::string unavailable =
      "{\"error\":{\"code\":\"SIGNED_TRANSFER_RECEIPT_UNAVAILABLE\",\"mayHaveSaved\":true,"
      "\"retrySameDocument\":true}}\n";
  // One way to make the receipt unavailable and the way to undo it. The functions capture locals
  // of the test by reference, so they may run only while the test body is active.
  struct Step {
    std::string name;
    std::function<void()> spoil, mend;
  };
  const std::string keys = device_root_ + "/device-keys.json";
  const std::string marker = tmp_ + "/.attachments.varnestra-transfer-quarantine";
  // The marker appears while the transfer commits: the third authority check is the one after
  // the commit.
  std::atomic<int> checks = 0;
  // The key file is renamed and not deleted, so that mending puts back the same keys. In the other
  // step the fake authority creates the marker itself, since the test has no other point at which
  // to act in the middle of a request.
  const Step kSteps[] = {
      {"device keys removed", [&] { std::filesystem::rename(keys, keys + ".away"); },
       [&] { std::filesystem::rename(keys + ".away", keys); }},
      {"marker created after the commit",
       [&] {
         // The count starts again at zero so that the third check belongs to this step's transfer.
         // It is atomic because the fake may answer on a thread other than the test's.
         checks = 0;
         fake_->Handle("POST /api/product-exchange/check",
                       [&](const vtest::FakeProductExchangeAuthority::Seen&) {
                         if (++checks == 3) std::ofstream(marker) << "";
                         return vtest::FakeProductExchangeAuthority::Answer{
                             200,
                             vtest::FakeProductExchangeAuthority::Data(R"({"authorized":true})")};
                       });
       },
       [&] {
         std::filesystem::remove(marker);
         Authorize(true);
       }},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    // A new document for each step gives it a receipt row of its own. With the first step's
    // document, the second step would be a repeat and would commit nothing new.
    const std::string document = Sign({}, Batch({ItemRecord()}));
    step.spoil();
    auto failed = Transfer(document);
    EXPECT_EQ(failed.code(), 503);
    EXPECT_EQ(failed.body(), unavailable);
    EXPECT_EQ(failed.header().Get("Cache-Control"), "no-store");
    // The row is found by the transferId taken from the document's own header. By the second step
    // the table holds two receipts, so reading just any row could compare the wrong one.
    auto stored = db_.pool().QueryRow(
        db_.ctx(), "SELECT receipt_id::text FROM execution_transfer_receipts WHERE transport_id=$1",
        *base::uuid::Parse(
            base::json::Parse(platform::localtransfer::receipt::DecodeDocument(document)->Header)
                ->Find("transferId")
                ->string_value()));
    ASSERT_TRUE(stored) << "the transfer was committed";
    step.mend();
    // The retry sends the same bytes. Equal receipt ids show that it did not create a second
    // receipt.
    const auto retry = Transfer(document);
    ASSERT_EQ(retry.code(), 200) << retry.body();
    EXPECT_EQ(ReceiptOf(retry, document).ReceiptID.ToString(),
              stored->Get<std::string>(0).value_or(""));
  }
}

// Covers the size limits of a batch and then four ways of sending a known record again: the same
// file, the same batch id in a new file, a changed record under the same revision, and an
// unchanged record in a new batch.
TEST_F(SiblingExchangeTest, FieldBatchesReplaysAndConflicts) {
  std::vector<std::string> many;
  // A batch must hold 1 to 500 records, so 501 and none are the nearest sizes outside the range.
  for (int i = 0; i < 501; ++i) many.push_back(Record({}));
  for (const auto& records : {many, std::vector<std::string>{}}) {
    SCOPED_TRACE(records.size());
    const auto rec = Import(Sign({}, Batch(records)));
    EXPECT_EQ(rec.code(), 422) << rec.body();
  }

  // The specification is kept so that later batches can repeat this record with the same id and
  // revision, and so with the same bytes.
  RecordSpec first;
  first.item_id = item_;
  const std::string batch_id = base::uuid::NewV4().ToString();
  const std::string document = Sign({}, Batch({Record(first)}, batch_id));
  ASSERT_EQ(Import(document).code(), 200);
  const int64_t revision = *StoredCase().Find("revision")->Int64();
  // The same envelope is a replay. The intake returns the case before it inserts or writes
  // anything, so neither the revision nor the batch count moves.
  auto again = Import(document);
  EXPECT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(*StoredCase().Find("revision")->Int64(), revision);
  EXPECT_EQ(Count("execution_tuvo_report_batches"), 1);

  // A new message id for an accepted batch id.
  auto rec = Import(Sign({}, Batch({Record(first)}, batch_id)));
  // The batch id finds the earlier row, but the stored header differs from the new one, and that
  // makes it a conflict and not a replay.
  EXPECT_EQ(rec.code(), 409) << rec.body();
  // The same record revision with another note, beside a new record: nothing of it is kept.
  RecordSpec changed = first;
  changed.note = "poured twice";
  // The new record stands first on purpose. Its rows have already been inserted when the second
  // record turns out to conflict, so the unchanged counts below show that the whole transaction
  // was rolled back.
  rec = Import(Sign({}, Batch({ItemRecord(), Record(changed)})));
  EXPECT_EQ(rec.code(), 409) << rec.body();
  EXPECT_EQ(Count("execution_tuvo_report_batches"), 1);
  EXPECT_EQ(Count("execution_tuvo_report_sources"), 1);
  EXPECT_EQ(Count("execution_tuvo_report_revisions"), 1);
  EXPECT_EQ(*StoredCase().Find("revision")->Int64(), revision);

  // A new batch that only repeats the record still raises the revision, without a new report.
  rec = Import(Sign({}, Batch({Record(first)})));
  // The record's hash equals the stored one, so no report is added. The case is still written once
  // for the new batch, which accounts for the one step in revision.
  EXPECT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(*StoredCase().Find("revision")->Int64(), revision + 1);
  EXPECT_EQ(StoredCase().Find("reports")->elements().size(), 1u);
}

TEST_F(SiblingExchangeTest, RecordsBecomeUnverifiedReports) {
  RecordSpec r;
  r.item_id = item_;
  r.record_date = "2027-01-14";
  // The record text is kept because the content hash and the stored record_bytes are compared with
  // exactly these characters further down.
  const std::string record = Record(r);
  RecordSpec note;  // no work item: a note
  const std::string payload = Batch({record, Record(note)});
  ASSERT_EQ(Import(Sign({}, payload)).code(), 200);
  const Value c = StoredCase();
  const auto reports = c.Find("reports")->elements();  // c outlives the span
  ASSERT_EQ(reports.size(), 2u);
  const Value& got = reports[0];
  EXPECT_EQ(got.Find("verification")->string_value(), "UNVERIFIED");
  EXPECT_EQ(got.Find("sourceCompanyId")->string_value(), company_);
  EXPECT_EQ(got.Find("sourceProduct")->string_value(), "tuvo");
  EXPECT_EQ(got.Find("sourceInstallationId")->string_value(), kTuvoInstallation);
  EXPECT_EQ(got.Find("sourceNamespace")->string_value(), "tuvo.field-report");
  EXPECT_EQ(got.Find("sourceRecordId")->string_value(), r.id);
  EXPECT_EQ(got.Find("lineId")->string_value(), item_);
  EXPECT_EQ(got.Find("quantity")->string_value(), "1.5");
  EXPECT_EQ(got.Find("recordDate")->string_value(), "2027-01-14");
  EXPECT_EQ(got.Find("journalId")->string_value(), "journal-1");
  // The hash is of the record's exact bytes in the payload.
  EXPECT_EQ(got.Find("contentHash")->string_value(), base::crypto::Sha256Hex(record));
  // The revision row and the projected report must share one receiver id, which is what links a
  // report in the case to the bytes it came from.
  auto row = db_.pool().QueryRow(
      db_.ctx(),
      "SELECT receiver_record_id::text, record_bytes FROM execution_tuvo_report_revisions WHERE "
      "source_record_id=$1",
      *base::uuid::Parse(r.id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value_or(""), got.Find("id")->string_value());
  auto bytes = row->Get<base::pg::Bytes>(1);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), record);
  // A null itemId becomes an empty lineId in the report, not a null.
  EXPECT_EQ(reports[1].Find("lineId")->string_value(), "");
}

TEST_F(SiblingExchangeTest, RecordKeySetsAndCombinations) {
  const std::string good = ItemRecord();
  // Changes the first match in a good record, so that a case differs from it in one place. If the
  // text is not found the expectation fails, and std::string::replace then throws for the position
  // npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // A null unit is allowed as such, but not beside a quantity. A null note is refused because note
  // is not among the nullable keys. The last case has no work item at all and must pass as a plain
  // note.
  struct Case {
    std::string name, record;
    int status;
  } const kCases[] = {
      {"quantity without unit", replace(R"("unit":"m")", R"("unit":null)"), 422},
      {"missing key", replace(R"("location":"Level 3",)", ""), 422},
      {"extra key", replace(R"("note":)", R"("extra":1,"note":)"), 422},
      {"repeated key", replace(R"("note":)", R"("note":"a","note":)"), 422},
      {"key differing in case", replace(R"("note":)", R"("Note":)"), 422},
      {"null note", replace(R"("note":"poured")", R"("note":null)"), 422},
      {"journal id with a control character", replace(R"("journal-1")", R"("journal\u0001")"), 422},
      {"evidence with an extra key",
       replace(R"("evidence":[])", R"("evidence":[{"id":")" + base::uuid::NewV4().ToString() +
                                       R"(","name":"a.png","mimeType":"image/png","sha256":")" +
                                       base::crypto::Sha256Hex("") +
                                       R"(","contentBase64":"","x":1}])"),
       422},
      {"note without a work item", Record({}), 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rec = Import(Sign({}, Batch({c.record})));
    EXPECT_EQ(rec.code(), c.status) << rec.body();
  }
}

// These files are well formed and signed, but disagree with the catalogue, the case or the
// expected product. They must get 403, not the 422 of a malformed file, and must leave no batch
// behind.
TEST_F(SiblingExchangeTest, CatalogueAndCaseChecks) {
  RecordSpec stale;
  stale.item_id = item_;
  stale.item_revision = 2;
  RecordSpec other_unit;
  other_unit.item_id = item_;
  other_unit.unit = "kg";
  // The other case is created for the test, so its refusal comes from the mismatch with the route
  // and not from a missing case.
  const std::string other_case = NewCase();
  // A sibling installation of another product that the authority would let send.
  const SiblingKey ovk = MakeKey("ovk", base::uuid::NewV4().ToString(), "ovk:operator");
  Register(ovk.key);
  struct Case {
    std::string name, payload;
    HeaderSpec header;
    int status;
    const SiblingKey* signer = nullptr;
  } const kCases[] = {
      {"item revision other than the catalogue's", Batch({Record(stale)}), {}, 403},
      {"unit other than the item's", Batch({Record(other_unit)}), {}, 403},
      {"no catalogue for that revision",
       Batch({ItemRecord()}, base::uuid::NewV4().ToString(), 7),
       {},
       403},
      {"batch for another case",
       Batch({ItemRecord()}, base::uuid::NewV4().ToString(), 1, other_case),
       {},
       403},
      {"upper-case target scope", Batch({ItemRecord()}),
       [&] {
         HeaderSpec s;
         s.target_scope = case_;
         // This is the same UUID in other letters. The intake compares the scope as text with the
         // lower-case form of the case id, so it does not match.
         for (char& ch : s.target_scope) ch = static_cast<char>(std::toupper(ch));
         return s;
       }(),
       403},
      {"signed by another product of the company", Batch({ItemRecord()}),
       [] {
         HeaderSpec s;
         s.product = "ovk";
         return s;
       }(),
       403, &ovk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rec = Import(Sign(c.header, c.payload, c.signer));
    EXPECT_EQ(rec.code(), c.status) << rec.body();
  }
  EXPECT_EQ(Count("execution_tuvo_report_batches"), 0);
}

// Imports revision 1, plants a confirmed condition that cites it, then imports revision 2 of the
// same record. The condition must lose its confirmation.
TEST_F(SiblingExchangeTest, NewerRevisionUnconfirmsConditionsThatCitedTheOlder) {
  RecordSpec r;
  r.item_id = item_;
  ASSERT_EQ(Import(Sign({}, Batch({Record(r)}))).code(), 200);
  Value c = StoredCase();
  const std::string report =
      std::string(c.Find("reports")->elements()[0].Find("id")->string_value());
  // A confirmed condition that cites revision 1, written straight into the stored case.
  const std::string stage = R"([{"id":"s1","name":"First","grossAmount":100,"revision":1,)"
                            R"("conditions":[{"id":"c1","kind":"QUANTITY","label":"Slab",)"
                            R"("confirmed":true,"reportIds":[")" +
                            report + R"("]}]}])";
  ASSERT_TRUE(db_.pool().Exec(
      db_.ctx(),
      "UPDATE execution_billing_cases SET document=jsonb_set(document,'{stages}',$2::jsonb) "
      "WHERE id=$1",
      *base::uuid::Parse(case_), stage));
  // The record id stays the same while the revision rises from 1 to 2, so the cited report counts
  // as older and the condition is marked for review. Both revisions remain as reports, which is
  // why two are expected at the end.
  r.revision = 2;
  r.note = "finished";
  ASSERT_EQ(Import(Sign({}, Batch({Record(r)}))).code(), 200);
  const Value stored = StoredCase();
  const Value& after = stored.Find("stages")->elements()[0].Find("conditions")->elements()[0];
  EXPECT_FALSE(after.Find("confirmed")->bool_value());
  EXPECT_EQ(after.Find("reason")->string_value(), "Source revision changed; review required.");
  EXPECT_EQ(StoredCase().Find("reports")->elements().size(), 2u);
}

std::string PngBase64(uint32_t width, uint32_t height) {
  auto png = base::image::EncodePng({.width = width, .height = height});
  // EXPECT is used because the fatal ASSERT macros of GoogleTest work only in functions that
  // return void.
  EXPECT_TRUE(png);
  return base::encoding::Base64Encode(*png);
}

// A PNG whose header claims a size: only the signature and IHDR, which is all a size check reads.
std::string ClaimedPngBase64(uint32_t width, uint32_t height) {
  auto small = base::image::EncodePng({.width = 1, .height = 1});
  std::string bytes = *small;
  // Writes a 32-bit number with the highest byte first, as PNG stores it. For example, 5000 is
  // 0x1388 and becomes the bytes 00 00 13 88.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // The 8-byte signature, the 4-byte chunk length and the 4-byte chunk type come first, so the
  // width starts at offset 16 and the height at 20.
  put(16, width);
  put(20, height);
  return base::encoding::Base64Encode(bytes);
}

TEST_F(SiblingExchangeTest, JournalsAndTheirPhotos) {
  auto photo = [](const std::string& mime, const std::string& data) {
    return R"({"name":"site.png","mimeType":)" + Quote(mime) + R"(,"dataBase64":)" + Quote(data) +
           "}";
  };
  const std::string small = photo("image/png", PngBase64(4, 3));
  std::string six = "[";
  for (int i = 0; i < 6; ++i) six += (i > 0 ? "," : "") + small;
  six += "]";
  // This is a real JPEG that is sent below under the label image/png, so the declared type and the
  // content disagree.
  auto jpeg = base::image::EncodeJpeg({.width = 4, .height = 3, .channels = 3});
  ASSERT_TRUE(jpeg);
  // The refused journals come first and store nothing. The labour case uses journal-2 because
  // journal-1 has by then been accepted at revision 1, and another snapshot under that revision
  // would answer 409.
  struct Case {
    std::string name, payload;
    int status;
  } const kCases[] = {
      {"journal id with a trailing space", Journal("journal-1 "), 422},
      {"six photos", Journal("journal-1", 1, Snapshot(six)), 422},
      {"a JPEG",
       Journal("journal-1", 1,
               Snapshot("[" + photo("image/png", base::encoding::Base64Encode(*jpeg)) + "]")),
       422},
      {"5000 by 4000 pixels",
       Journal("journal-1", 1,
               Snapshot("[" + photo("image/png", ClaimedPngBase64(5000, 4000)) + "]")),
       422},
      {"labour entry with an extra key",
       Journal("journal-1", 1,
               Snapshot("[]", R"([{"vendorText":"A","workUnits":1,"unitText":"d","x":1}])")),
       422},
      {"no photos key",
       [&] {
         // The text taken out is 12 characters long, including the comma before it, so the
         // remaining JSON stays valid and lacks just the one key.
         std::string j = Journal();
         j.replace(j.find(R"(,"photos":[])"), 12, "");
         return j;
       }(),
       422},
      {"empty photo list", Journal(), 200},
      {"labour entry without unitText",
       Journal("journal-2", 1,
               Snapshot("[" + small + "]", R"([{"vendorText":"A","workUnits":1}])")),
       200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rec = Import(Sign(JournalHeader(), c.payload));
    EXPECT_EQ(rec.code(), c.status) << rec.body();
  }
  const Value stored = StoredCase();
  const auto journals = stored.Find("dailyJournals")->elements();
  // The two accepted cases give two entries in the order in which they were sent, so the second
  // entry is the one with a photo.
  ASSERT_EQ(journals.size(), 2u);
  EXPECT_EQ(journals[0].Find("verification")->string_value(), "VERIFIED_SOURCE");
  EXPECT_EQ(journals[0].Find("importedBy")->string_value(), tuvo_.key.ActorSubject);
  EXPECT_EQ(journals[0].Find("source")->Find("namespace")->string_value(), "tuvo.daily-journal");
  EXPECT_EQ(journals[1].Find("document")->Find("photos")->elements().size(), 1u);
}

TEST_F(SiblingExchangeTest, JournalRevisionsRepeatsAndConflicts) {
  const std::string document = Sign(JournalHeader(), Journal("journal-1", 1));
  ASSERT_EQ(Import(document).code(), 200);
  const int64_t revision = *StoredCase().Find("revision")->Int64();
  EXPECT_EQ(Import(document).code(), 200);
  // The same revision with the same snapshot in a new transfer: recorded, the case unchanged.
  EXPECT_EQ(Import(Sign(JournalHeader(), Journal("journal-1", 1))).code(), 200);
  // The first file and the new transfer are recorded. The replay between them added no row.
  EXPECT_EQ(Count("execution_tuvo_journal_batches"), 2);
  EXPECT_EQ(*StoredCase().Find("revision")->Int64(), revision);
  // Another snapshot under the same revision.
  const auto conflict =
      Import(Sign(JournalHeader(),
                  Journal("journal-1", 1,
                          Snapshot("[]", R"([{"vendorText":"B","workUnits":2,"unitText":"d"}])"))));
  EXPECT_EQ(conflict.code(), 409) << conflict.body();
  // The conflicting file must not leave a batch row either.
  EXPECT_EQ(Count("execution_tuvo_journal_batches"), 2);
  // Revision 2 adds a second entry.
  EXPECT_EQ(Import(Sign(JournalHeader(), Journal("journal-1", 2))).code(), 200);
  // Revision 2 carries the same snapshot as revision 1 and still gets its own entry, because
  // entries are kept by journal and revision and not by content.
  EXPECT_EQ(StoredCase().Find("dailyJournals")->elements().size(), 2u);
  EXPECT_EQ(*StoredCase().Find("revision")->Int64(), revision + 1);
}

}  // namespace
}  // namespace executionbilling::sibling::testing
