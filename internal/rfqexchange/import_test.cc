/*
 * Runs RFQ imports against a real test database and checks both the returned result and the rows
 * written. Documents are built as JSON text by ImportRFQ, then go in either as an upload through
 * Import or as a gateway delivery through importDocument or ImportFromGateway. The fixture holds
 * the database, the user and the store, and SetUp replaces all three, so a test that needs several
 * empty databases calls it again between steps. Both paths share the import rows keyed by
 * document, which is why several tests send the same bytes twice, in both orders and at once.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/pg/pg.h"
#include "base/timeutil/clock.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "tests/database/test_database.h"

namespace rfqexchange {
namespace {

const base::Context kImportCtx = base::Context::Background();
// This is 2026-05-28T20:26:40Z, earlier than the issuedAt and replyDueAt written by ImportRFQ, so
// the reply deadline still lies ahead at import.
const base::Time kImportTime = base::Time::FromUnixSeconds(1'780'000'000);
constexpr char kImportDocID[] = "3d1f0c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
constexpr char kImportLineA[] = "dddddddd-0000-4000-8000-00000000000a";
constexpr char kImportLineB[] = "dddddddd-0000-4000-8000-00000000000b";
constexpr char kSenderOrg[] = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
constexpr char kSenderInst[] = "22222222-3333-4444-8555-666666666666";

// A valid document whose fields can be changed one at a time before Text() is called. Values are
// spliced in without JSON escaping, so each must already be legal JSON text.
struct ImportRFQ {
  std::string document_id = kImportDocID;
  std::string tax_id = "12345678";
  std::string quantity = "2.5000";
  // A whole member with its trailing comma, because Text() puts it directly before "nodes"; an
  // empty string drops the member and leaves the JSON valid.
  std::string terms = R"("paymentTerms":"月結30天",)";
  // The first name carries a JSON-escaped quote and decodes to plan"a.pdf. The contents decode to
  // "%PDF" and "hi", which the attachment checks compare against.
  std::string attachments =
      R"([{"name":"plan\"a.pdf","mediaType":"application/pdf","contentBase64":"JVBERg=="},)"
      R"({"name":"b.txt","mediaType":"text/plain","contentBase64":"aGk="}])";
  std::string Text() const {
    // An empty tax_id leaves the key out altogether instead of writing an empty value, which is
    // how a buyer without a tax id is expressed.
    const std::string tax = tax_id.empty() ? "" : R"(,"taxId":")" + tax_id + "\"";
    // One line sits inside a GROUP and the other at the top level, so a correct count needs the
    // tree to be walked. The blanks around "Site A", the missing specification of the second line
    // and the absent delivery terms all show up in the expected entry text.
    return R"({"specVersion":"velmaris-rfq/1.0","documentId":")" + document_id +
           R"(","documentNo":"R-7","issuedAt":"2026-12-01T09:00:00Z",)"
           R"("replyDueAt":"2026-12-10T17:00:00+08:00","requestedValidDays":30,)"
           R"("buyer":{"name":"買方公司")" +
           tax +
           R"(},"supplier":{"name":"Us"},)"
           R"("project":{"name":"  Site A ","siteAddress":"台北市"},)" +
           terms +
           R"("nodes":[{"nodeType":"GROUP","id":"eeeeeeee-0000-4000-8000-000000000001","name":"G",)"
           R"("children":[{"nodeType":"LINE","id":")" +
           kImportLineA +
           R"(","itemNo":"1","name":"鋼管","specification":"4吋","unit":"m","quantity":")" +
           quantity +
           R"(","itemKind":"SHIPMENT","pccesCode":"P1"}]},)"
           R"({"nodeType":"LINE","id":")" +
           kImportLineB +
           R"(","itemNo":"2","name":"吊車","unit":"式","quantity":"1","itemKind":"EQUIPMENT"}],)"
           R"("attachments":)" +
           attachments + "}";
  }
};

// Answers each lookup with a preset listing or error and records the question, so tests can check
// what was asked and whether anything was asked at all.
class FakeDirectory final : public Directory {
 public:
  base::Result<platform::b2b::gateway::Recipient> FindByTaxID(const base::Context&,
                                                              std::string_view tax_id,
                                                              std::string_view product) override {
    // Recorded before the error check, so a failing lookup leaves a trace too. The form is tax id,
    // slash, product, as in "12345678/RFQ".
    asked.push_back(std::string(tax_id) + "/" + std::string(product));
    if (err) return base::Fail(err);
    return listed;
  }
  platform::b2b::gateway::Recipient listed;
  base::Error err;
  std::vector<std::string> asked;
};

class ImportTest : public ::testing::Test {
 protected:
  // Besides running before each test, this is called by tests in mid-course to start again on a
  // new database with a new user and store. Rows added earlier are then out of reach, so any
  // arranging has to follow the call.
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    user_ = base::uuid::NewV4();
    // Uploads are made in this user's name, and the import row records the id as the one who
    // confirmed the sender.
    ASSERT_TRUE(db_->pool().Exec(kImportCtx,
                                 "INSERT INTO local_users (id, external_subject, display_name, "
                                 "local_role, created_at, updated_at) "
                                 "VALUES ($1, 'local:rfq', 'Tester', 'ADMIN', now(), now())",
                                 base::pg::Param::Uuid(user_.ToString())));
    // The version reader is null because these tests import and read back but never export a
    // reply.
    store_ = std::make_shared<Store>(db_->pool(), nullptr, base::timeutil::FixedClock(kImportTime));
  }
  // Returns the first column of the query's row. SQL NULL becomes "<null>", and a failed query is
  // reported and yields "?", so the caller's comparison fails instead of the test stopping.
  // Queries cast counts, ids and booleans to text to fit the string read here.
  std::string Text(const std::string& sql) {
    auto row = db_->pool().QueryRow(kImportCtx, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::optional<std::string>>(0).value().value_or("<null>") : "?";
  }
  // Adds a customer with the given tax id. The CASE expressions have no ELSE, so a live customer
  // gets NULL in both deletion columns and a deleted one gets a time and a user.
  void AddCustomer(const std::string& tax_id, bool deleted) {
    ASSERT_TRUE(db_->pool().Exec(
        kImportCtx,
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by, deleted_at, deleted_by) VALUES (gen_random_uuid(), $1, "
        "'Existing Co', now(), $2, now(), $2, CASE WHEN $3 THEN now() END, CASE WHEN $3 THEN "
        "$2::uuid END)",
        tax_id, base::pg::Param::Uuid(user_.ToString()), deleted));
  }
  // Enters below ImportFromGateway, so the caller decides whether the buyer counts as verified and
  // no directory is involved. confirmedBy stays empty, since no user confirms a delivery.
  base::Result<ImportResult> Gateway(const std::string& content, bool verified,
                                     std::string name = "Verified Co") {
    return store_->importDocument(kImportCtx, gatewayActorID, content,
                                  importSource{.channel = "GATEWAY",
                                               .senderOrganizationID = kSenderOrg,
                                               .senderInstallationID = kSenderInst,
                                               .buyerVerified = verified,
                                               .verifiedBuyerName = name});
  }

  std::unique_ptr<vtest::TestDatabase> db_;
  base::uuid::Uuid user_;
  std::shared_ptr<Store> store_;
};

TEST_F(ImportTest, AFileBecomesAnInquiryReadyToQuote) {
  auto r = store_->Import(kImportCtx, user_, ImportRFQ().Text(), true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Duplicate);
  // The GROUP node is not counted, only the two LINE nodes.
  EXPECT_EQ(r->LineCount, 2);
  EXPECT_EQ(r->RFQDocumentNo, "R-7");
  const std::string id = r->InquiryID.ToString();
  const std::string where = " WHERE id = '" + id + "'";
  // The title joins "RFQ R-7", a space and the project name. The name's two leading blanks
  // survive, giving three in a row, while its trailing blank is gone.
  EXPECT_EQ(Text("SELECT title FROM inquiry_todos" + where), "RFQ R-7   Site A");
  EXPECT_EQ(Text("SELECT status FROM inquiry_todos" + where), "READY_TO_QUOTE");
  // With no customer on record for the tax id, the buyer is kept as a snapshot on the inquiry, and
  // an upload does not create a customer.
  EXPECT_EQ(Text("SELECT personal_customer_snapshot::text FROM inquiry_todos" + where),
            R"({"name": "買方公司", "taxId": "12345678"})");
  EXPECT_EQ(Text("SELECT count(*)::text FROM enterprise_customers"), "0");
  EXPECT_EQ(Text("SELECT content FROM inquiry_entries WHERE inquiry_todo_id = '" + id + "'"),
            "詢價單 R-7（檔案匯入）\n買方：買方公司 12345678\n案名：  Site A  台北市\n"
            "回價截止：2026-12-10T17:00:00+08:00；報價有效 30 天\n付款：月結30天；交貨：\n"
            "1 鋼管 4吋 2.5000 m\n2 吊車  1 式\n附件：plan\"a.pdf\n附件：b.txt");
  // The inquiry starts in this status, so its first event has no previous one. Without coalesce
  // the NULL would turn the whole concatenation into NULL.
  EXPECT_EQ(Text("SELECT new_status || coalesce(previous_status, '-') FROM "
                 "inquiry_status_events WHERE inquiry_todo_id = '" +
                 id + "'"),
            "READY_TO_QUOTE-");
  // Proposal ids are the document's own line ids behind the "rfq-line:" prefix, in document order,
  // with the grouped line first.
  EXPECT_EQ(
      Text("SELECT jsonb_path_query_array(accepted_result_snapshot, "
           "'$.lines[*].proposalId')::text FROM inquiry_todos" +
           where),
      std::string(R"(["rfq-line:)") + kImportLineA + R"(", "rfq-line:)" + kImportLineB + "\"]");
  // The key order is that of jsonb, shorter keys first and equal lengths by bytes, not the order
  // in which they were written. The source entry is the one the import itself created.
  EXPECT_EQ(Text("SELECT (accepted_result_snapshot->'lines'->0)::text FROM inquiry_todos" + where),
            R"({"name": "鋼管", "spec": "4吋", "unit": "m", "itemId": null, "quantity": "2.5000", )"
            R"("pccesCode": "P1", "proposalId": "rfq-line:)" +
                std::string(kImportLineA) + R"(", "sourceEntryIds": [")" +
                Text("SELECT id::text FROM inquiry_entries WHERE inquiry_todo_id = '" + id + "'") +
                "\"]}");
  EXPECT_EQ(Text("SELECT channel || ' ' || sender_confirmed_by::text || ' ' || buyer_verified "
                 "FROM rfq_exchange_imports"),
            "FILE " + user_.ToString() + " false");
  // The document is kept byte for byte as received, not re-serialised.
  EXPECT_EQ(Text("SELECT convert_from(content, 'UTF8') FROM rfq_exchange_imports"),
            ImportRFQ().Text());

  auto info = store_->InquiryRFQ(kImportCtx, r->InquiryID);
  ASSERT_TRUE(info) << info.error().Message();
  // The project name is returned as the document has it, outer blanks included, unlike the title.
  EXPECT_EQ(info->ProjectName, "  Site A ");
  EXPECT_EQ(info->Channel, "FILE");
  EXPECT_EQ(info->Attachments, (std::vector<std::string>{"plan\"a.pdf", "b.txt"}));
  EXPECT_TRUE(
      base::Is(store_->InquiryRFQ(kImportCtx, base::uuid::NewV4()).error(), ErrNotRFQQuote));
  struct Case {
    std::int64_t index;
    std::optional<std::string> content;
  };
  // Two attachments make 0 and 1 the valid indexes. Outside that range, on either side, the call
  // succeeds with an empty optional and is not an error.
  for (const Case& c :
       {Case{-1, std::nullopt}, Case{0, "%PDF"}, Case{1, "hi"}, Case{2, std::nullopt}}) {
    SCOPED_TRACE(c.index);
    auto a = store_->InquiryAttachment(kImportCtx, r->InquiryID, c.index);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->has_value(), c.content.has_value());
    if (*a && c.content) {
      EXPECT_EQ((*a)->Content, *c.content);
    }
  }
}

// A large RFQ (its hash taken beside validation) is stored whole under its hash, compressed with
// lz4 where the server offers it, and the choice lasts only as long as the import's transaction.
TEST_F(ImportTest, ALargeDocumentIsStoredWholeUnderItsHash) {
  // A single connection makes the import and the query below share one session, so a compression
  // setting that outlived the import's transaction would be seen by the last column.
  auto one = base::pg::Pool::Open(kImportCtx, db_->url(), {.max_conns = 1});
  ASSERT_TRUE(one) << one.error().Message();
  Store store(*one, nullptr, base::timeutil::FixedClock(kImportTime));
  ImportRFQ large;
  // 2 << 20 is 2,097,152 base64 characters, a multiple of four, so no padding is needed.
  large.attachments = R"([{"name":"plan.pdf","mediaType":"application/pdf","contentBase64":")" +
                      std::string(2 << 20, 'Q') + R"("}])";
  const std::string content = large.Text();
  auto r = store.Import(kImportCtx, user_, content, true);
  ASSERT_TRUE(r) << r.error().Message();
  // The columns are, in order: content unchanged, stored hash equal to the server's own,
  // compression used, compression expected, and the session setting back at its reset value. The
  // expected method is lz4 if the server lists it, otherwise the server's built-in default.
  auto row = one->QueryRow(
      kImportCtx,
      "SELECT content = $1, content_sha256 = encode(sha256(content), 'hex'), "
      "pg_column_compression(content), (SELECT CASE WHEN 'lz4' = ANY(enumvals) THEN 'lz4' ELSE "
      "boot_val END FROM pg_settings WHERE name = 'default_toast_compression'), "
      "current_setting('default_toast_compression') = (SELECT reset_val FROM pg_settings WHERE "
      "name = 'default_toast_compression') FROM rfq_exchange_imports",
      base::pg::Param::Bytea(
          std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_TRUE(row->Get<bool>(0).value());
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_EQ(row->Get<std::string>(2).value(), row->Get<std::string>(3).value());
  EXPECT_TRUE(row->Get<bool>(4).value());
  auto attachment = store.InquiryAttachment(kImportCtx, r->InquiryID, 0);
  ASSERT_TRUE(attachment && *attachment);
  // Four base64 characters carry three bytes, so 2,097,152 characters decode to 1,572,864 bytes.
  EXPECT_EQ((*attachment)->Content.size(), (2u << 20) / 4 * 3);
}

TEST_F(ImportTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string content;
    bool confirmed;
    base::Error error;
  };
  ImportRFQ five;
  five.quantity = "2.12345";
  // The second case is wrong in both ways and still expects ErrSenderNotConfirmed, which fixes the
  // order: confirmation is checked before the content. In the repeated-name case substr(1) cuts
  // the opening brace, so the new documentNo joins the existing one in a single object.
  const Case kCases[] = {
      {"not confirmed", ImportRFQ().Text(), false, ErrSenderNotConfirmed},
      {"not confirmed nor valid", "garbage", false, ErrSenderNotConfirmed},
      {"not json", "garbage", true, ErrInvalidRFQ},
      {"a repeated name", "{\"documentNo\":\"x\"," + ImportRFQ().Text().substr(1), true,
       ErrInvalidRFQ},
      {"five decimals", five.Text(), true, ErrQuantityPrecision},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = store_->Import(kImportCtx, user_, c.content, c.confirmed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.error)) << r.error().Message();
  }
  // One count after the loop covers all the cases, since they share a database.
  EXPECT_EQ(Text("SELECT count(*)::text FROM inquiry_todos"), "0");
}

TEST_F(ImportTest, TheSameDocumentImportsOnce) {
  const std::string content = ImportRFQ().Text();
  auto first = store_->Import(kImportCtx, user_, content, true);
  ASSERT_TRUE(first);
  auto again = store_->Import(kImportCtx, user_, content, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->InquiryID, first->InquiryID);
  // The added blank leaves the JSON meaning the same, so the conflict shows that contents are
  // compared as bytes, not as parsed values.
  auto changed = store_->Import(kImportCtx, user_, content + " ", true);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), ErrRFQConflict));
  // The gateway delivering the same bytes later upgrades the row and keeps the one inquiry.
  auto delivered = Gateway(content, true);
  ASSERT_TRUE(delivered) << delivered.error().Message();
  EXPECT_TRUE(delivered->Duplicate);
  EXPECT_EQ(delivered->InquiryID, first->InquiryID);
  // The row takes on the gateway channel and installation but keeps the user who confirmed the
  // upload. buyer_verified stays false although this delivery was passed as verified, and no
  // customer is created for it.
  EXPECT_EQ(Text("SELECT channel || ' ' || sender_installation_id || ' ' || "
                 "sender_confirmed_by::text || ' ' || buyer_verified FROM rfq_exchange_imports"),
            "GATEWAY " + std::string(kSenderInst) + " " + user_.ToString() + " false");
  EXPECT_EQ(Text("SELECT count(*)::text FROM inquiry_todos"), "1");
  EXPECT_EQ(Text("SELECT count(*)::text FROM enterprise_customers"), "0");
}

TEST_F(ImportTest, AFileAfterTheGatewayChangesNothing) {
  const std::string content = ImportRFQ().Text();
  ASSERT_TRUE(Gateway(content, false));
  auto file = store_->Import(kImportCtx, user_, content, true);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Duplicate);
  // The later upload does not add its confirming user to the gateway's row, so the column is still
  // NULL and shows as "-".
  EXPECT_EQ(Text("SELECT channel || coalesce(sender_confirmed_by::text, '-') FROM "
                 "rfq_exchange_imports"),
            "GATEWAY-");
}

TEST_F(ImportTest, TheBuyerIsLinkedOnlyAsFarAsItIsKnown) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string channel;
    bool verified;
    std::string customer;  // legal name of the linked customer, empty: the personal snapshot
  };
  // An upload links a live customer by tax id but creates none. An unverified delivery does not
  // link even a matching customer, and a verified one links or creates. A deleted customer is
  // neither linked nor replaced, so the buyer falls back to the snapshot.
  const Case kCases[] = {
      {"file, live customer", [&] { AddCustomer("12345678", false); }, "FILE", false,
       "Existing Co"},
      {"file, no customer", [] {}, "FILE", false, ""},
      {"gateway unverified, live customer", [&] { AddCustomer("12345678", false); }, "GATEWAY",
       false, ""},
      {"gateway verified, live customer", [&] { AddCustomer("12345678", false); }, "GATEWAY", true,
       "Existing Co"},
      {"gateway verified, no customer", [] {}, "GATEWAY", true, "Verified Co"},
      {"gateway verified, deleted customer", [&] { AddCustomer("12345678", true); }, "GATEWAY",
       true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty database, and arrange must come after it because AddCustomer writes
    // to the current db_.
    SetUp();
    c.arrange();
    const std::string content = ImportRFQ().Text();
    // The blanks around the verified name must be gone from the customer created, which is
    // expected as "Verified Co".
    auto r = c.channel == "FILE" ? store_->Import(kImportCtx, user_, content, true)
                                 : Gateway(content, c.verified, "  Verified Co ");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Text("SELECT coalesce(c.legal_name, '') FROM inquiry_todos t LEFT JOIN "
                   "enterprise_customers c ON c.id = t.enterprise_customer_id"),
              c.customer);
    // An inquiry has either a linked customer or a personal snapshot, not both and not neither.
    EXPECT_EQ(Text("SELECT (personal_customer_snapshot IS NULL)::text FROM inquiry_todos"),
              c.customer.empty() ? "false" : "true");
  }
}

TEST_F(ImportTest, ARacingUploadAndDeliveryMakeOneInquiry) {
  const std::string content = ImportRFQ().Text();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    SetUp();
    std::promise<void> go;
    // Both threads wait on this shared future, so set_value releases them together and their
    // imports are likely to overlap.
    std::shared_future<void> start = go.get_future().share();
    auto file = std::async(std::launch::async, [&] {
      start.wait();
      return store_->Import(kImportCtx, user_, content, true);
    });
    auto gateway = std::async(std::launch::async, [&] {
      start.wait();
      return Gateway(content, false);
    });
    go.set_value();
    auto a = file.get();
    auto b = gateway.get();
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(a->InquiryID, b->InquiryID);
    // Either side may win, but exactly one must report a duplicate.
    EXPECT_NE(a->Duplicate, b->Duplicate);
    EXPECT_EQ(Text("SELECT count(*)::text FROM inquiry_todos"), "1");
    // Holds for both outcomes: a delivery that comes second upgrades the upload's row, and an
    // upload that comes second leaves the gateway's row alone.
    EXPECT_EQ(Text("SELECT channel FROM rfq_exchange_imports"), "GATEWAY");
  }
}

TEST_F(ImportTest, GatewayDeliveriesCheckTypeIdAndBuyer) {
  FakeDirectory directory;
  platform::b2b::gateway::Received received;
  received.Header.DocumentType = "rfq";
  received.Header.DocumentID = kImportDocID;
  received.Header.Sender = {kSenderOrg, kSenderInst, "key"};
  received.Document = ImportRFQ().Text();

  platform::b2b::gateway::Received reply = received;
  reply.Header.DocumentType = "varnestra";
  EXPECT_EQ(store_->ImportFromGateway(kImportCtx, directory, reply).Message(),
            R"(unexpected gateway document type "varnestra")");
  platform::b2b::gateway::Received other_id = received;
  // Differs from the document's own id only in the last character, so the header and the content
  // disagree.
  other_id.Header.DocumentID = "3d1f0c2a-5b6e-4f70-8a9b-0c1d2e3f4a5c";
  EXPECT_TRUE(base::Is(store_->ImportFromGateway(kImportCtx, directory, other_id), ErrInvalidRFQ));
  EXPECT_EQ(Text("SELECT count(*)::text FROM inquiry_todos"), "0");

  // Listed for the sender, in other letter case: verified, and the customer made under the
  // directory's name.
  directory.listed = {"77777777-8888-4999-8AAA-BBBBBBBBBBBB", "Listed Co",
                      "22222222-3333-4444-8555-666666666666", "RFQ", "ACTIVE"};
  // A false error means success: the delivery was imported and may be acknowledged.
  EXPECT_FALSE(store_->ImportFromGateway(kImportCtx, directory, received));
  // A single entry also shows that the two refused deliveries above never reached the directory.
  EXPECT_EQ(directory.asked, (std::vector<std::string>{"12345678/RFQ"}));
  EXPECT_EQ(Text("SELECT buyer_verified::text FROM rfq_exchange_imports"), "true");
  EXPECT_EQ(Text("SELECT legal_name FROM enterprise_customers"), "Listed Co");
  // The entry text names the way the RFQ arrived, with a different note here than for an uploaded
  // file.
  EXPECT_NE(Text("SELECT content FROM inquiry_entries").find("（經跨公司詢報價收到）"),
            std::string::npos);

  // Listed for another installation: imported, not verified.
  SetUp();
  directory.listed.InstallationID = "99999999-3333-4444-8555-666666666666";
  EXPECT_FALSE(store_->ImportFromGateway(kImportCtx, directory, received));
  EXPECT_EQ(Text("SELECT buyer_verified::text FROM rfq_exchange_imports"), "false");
  EXPECT_EQ(Text("SELECT count(*)::text FROM enterprise_customers"), "0");

  // A directory failure, or no tax id at all: imported, not verified.
  SetUp();
  directory.err = base::Error("gateway down");
  EXPECT_FALSE(store_->ImportFromGateway(kImportCtx, directory, received));
  EXPECT_EQ(Text("SELECT buyer_verified::text FROM rfq_exchange_imports"), "false");
  SetUp();
  // Earlier deliveries have filled the list, so it is emptied to show that a document without a
  // tax id causes no lookup.
  directory.asked.clear();
  ImportRFQ untaxed;
  untaxed.tax_id = "";
  received.Document = untaxed.Text();
  EXPECT_FALSE(store_->ImportFromGateway(kImportCtx, directory, received));
  EXPECT_TRUE(directory.asked.empty());
}

}  // namespace
}  // namespace rfqexchange
