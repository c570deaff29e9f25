/*
 * Checks how a saved quote becomes an RFQ reply, first in memory and then against a test database.
 * The BuildReply tests feed a small RFQ and a JSON quote to buildReply and compare bytes or
 * problem lists. The ExportTest cases import the same RFQ, link it to a quote case, add a version
 * made from the same quote builder, and export it through the Store. Tests start from a quote that
 * is valid as it stands and change just what they are about, so the amounts in the builder have to
 * stay consistent with one another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/varnestras/history/history_testing.h"
#include "tests/database/test_database.h"

namespace rfqexchange {
namespace {

// This is 2027-01-15T08:00:00Z, the issuedAt expected in the built reply.
const base::Time kExportTime = base::Time::FromUnixSeconds(1'800'000'000);
constexpr char kExportDocID[] = "4e2f0c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
constexpr char kExportLineA[] = "ffffffff-0000-4000-8000-00000000000a";
constexpr char kExportLineB[] = "ffffffff-0000-4000-8000-00000000000b";
// The default quote has no line with this id, so item 3 is the one that comes out as DECLINED.
constexpr char kExportLineC[] = "ffffffff-0000-4000-8000-00000000000c";

// The buyer's name holds <, & and > so that the JSON escaping shows in the output, and line A's
// "2.5" meets the quote's "2.50" to show that quantities compare by value. The text must satisfy
// the RFQ schema, because ExportRFQ validates it and SetUp imports it.
std::string ExportRFQText() {
  return std::string(R"({"specVersion":"velmaris-rfq/1.0","documentId":")") + kExportDocID +
         R"(","documentNo":"X","issuedAt":"2026-12-01T09:00:00Z",)"
         R"("replyDueAt":"2026-12-10T17:00:00Z","requestedValidDays":30,)"
         R"("buyer":{"name":"Buyer <&>","taxId":"12345678"},"supplier":{"name":"Us"},)"
         R"("project":{"name":"Site"},"nodes":[)"
         R"({"nodeType":"LINE","id":")" +
         kExportLineA +
         R"(","itemNo":"1","name":"Pipe","unit":"m","quantity":"2.5","itemKind":"SHIPMENT"},)"
         R"({"nodeType":"LINE","id":")" +
         kExportLineB +
         R"(","itemNo":"2","name":"Crane","unit":"式","quantity":"1","itemKind":"EQUIPMENT"},)"
         R"({"nodeType":"LINE","id":")" +
         kExportLineC +
         R"(","itemNo":"3","name":"Paint","unit":"L","quantity":"4","itemKind":"OTHER"}],)"
         R"("attachments":[]})";
}

struct QuoteLine {
  // Numbers are kept as text and pasted into the JSON unescaped, so values have to be valid inside
  // a JSON string, and total has to be a bare number.
  std::string id, unit, quantity, basis, original, net, total, note = "";
  // Chooses which member holds the price, manualRowOverride or basePriceSnapshot; the price object
  // itself is the same.
  bool override_price = false;
};

std::string QuoteLineJSON(const QuoteLine& l) {
  std::string price = R"({"originalTaxBasis":")" + l.basis + R"(","originalUnitPrice":")" +
                      l.original + R"(","normalizedNetUnitPrice":")" + l.net + "\"}";
  // finalLineTotal is written without quotes, which makes the export read a JSON number, while the
  // prices and quantity are strings.
  return R"({"nodeType":"LINE","id":")" + l.id + R"(","unit":")" + l.unit + R"(","quantity":")" +
         l.quantity + R"(","note":")" + l.note + R"(",")" +
         (l.override_price ? "manualRowOverride" : "basePriceSnapshot") + "\":" + price +
         R"(,"finalLineTotal":)" + l.total + "}";
}

// The defaults form an exportable quote: 2.5 × 1200 = 3000 and 1 × 52.5 rounds to 53, which makes
// 3053 net. A test that changes a line's amount must also set net and tax, unless it wants a
// problem.
struct Quote {
  std::string calculation = "varnestra-v1";
  std::string valid_until = "2027-01-31";
  std::string discounts = "[]";
  std::string mode = "NONE";
  std::vector<QuoteLine> lines = {
      {kExportLineA, "m", "2.50", "TAX_EXCLUSIVE", "1200", "1200", "3000", "  keep dry "},
      {kExportLineB, "式", "1", "TAX_EXCLUSIVE", "52.5", "52.5", "53"},
  };
  // 5% of 3053 is 152.65, which rounds to 153; gross is written as the sum, 3206.
  std::int64_t net = 3053, tax = 153;
  // The members the export reads, for a version's document or buildReply.
  std::string Members() const {
    // The lines are placed inside a GROUP node, so they are found only if the export descends into
    // children.
    std::string nodes;
    for (const QuoteLine& l : lines) nodes += (nodes.empty() ? "" : ",") + QuoteLineJSON(l);
    return R"("calculationVersion":")" + calculation +
           R"(","nodes":[{"nodeType":"GROUP","id":"g","children":[)" + nodes +
           R"(]}],"discounts":)" + discounts + R"(,"manualAdjustment":{"mode":")" + mode +
           R"("},"tax":{"netTotal":)" + std::to_string(net) + R"(,"taxTotal":)" +
           std::to_string(tax) + R"(,"grossTotal":)" + std::to_string(net + tax) + "}";
  }
  // Covers the three cases of optional text: plain terms are kept, blank delivery terms are
  // dropped, and the note keeps its outer spaces and has its angle brackets escaped.
  std::string Header() const {
    return R"("header":{"validUntil":")" + valid_until +
           R"(","paymentTerms":"30 days","deliveryOrWorkTerms":"  ","externalNote":" <note> "})";
  }
  base::json::Value Value() const {
    auto v = base::json::Parse("{" + Header() + "," + Members() + "}");
    // A malformed fixture is recorded as a failure here, and an empty value is returned so that
    // the calling test can go on to its own assertions.
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : base::json::Value();
  }
};

rfqDocument ExportRFQ() {
  rfqDocument doc;
  // validate both fills doc and proves that the fixture satisfies the RFQ schema; a false result
  // means no error.
  EXPECT_FALSE(validate(ExportRFQText(), rfqSchema(), doc));
  return doc;
}

TEST(BuildReply, PricesLinesThroughThePricingOperations) {
  auto built = buildReply(1, kExportTime, ExportRFQ(), Quote().Value());
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_TRUE(built->problems.empty());
  auto v = base::json::Parse(built->bytes);
  ASSERT_TRUE(v);
  // The document id is random, so it is read from the output and put into the expected text.
  const std::string id(v->Find("documentId")->string_value());
  // Comparing the whole text pins the order of members, the escaping, the four-decimal net prices,
  // and the absence of taxBasis and of the blank delivery terms.
  EXPECT_EQ(
      built->bytes,
      R"({"buyer":{"name":"Buyer \u003c\u0026\u003e","taxId":"12345678"},)"
      R"("documentId":")" +
          id +
          R"(","documentNo":"Q-X","issuedAt":"2027-01-15T08:00:00Z","lines":[)"
          R"({"rfqLineId":"ffffffff-0000-4000-8000-00000000000a","status":"QUOTED",)"
          R"("originalUnitPrice":"1200","normalizedNetUnitPrice":"1200.0000",)"
          R"("lineTotal":"3000","note":"keep dry"},)"
          R"({"rfqLineId":"ffffffff-0000-4000-8000-00000000000b","status":"QUOTED",)"
          R"("originalUnitPrice":"52.5","normalizedNetUnitPrice":"52.5000","lineTotal":"53"},)"
          R"({"rfqLineId":"ffffffff-0000-4000-8000-00000000000c","status":"DECLINED"}],)"
          R"("note":" \u003cnote\u003e ","paymentTerms":"30 days","priceBasis":"TAX_EXCLUSIVE",)"
          R"("rfqDocumentId":"4e2f0c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b","rfqDocumentNo":"X",)"
          R"("specVersion":"velmaris-rfq/1.0","supplier":{"name":"Us"},)"
          R"("totals":{"grossTotal":"3206","netTotal":"3053","taxAmount":"153",)"
          R"("taxRate":"0.05"},"validUntil":"2027-01-31"})");
  // The RFQ's third line has no quote line, so its item number is the one returned.
  EXPECT_EQ(declinedItemNos(ExportRFQText(), built->bytes), (std::vector<std::string>{"3"}));
  auto v3 = buildReply(3, kExportTime, ExportRFQ(), Quote().Value());
  ASSERT_TRUE(v3);
  EXPECT_NE(v3->bytes.find(R"("documentNo":"Q-X-V3")"), std::string::npos);
}

TEST(BuildReply, TaxInclusiveLinesOnlyInTheSecondCalculation) {
  Quote q;
  q.calculation = "varnestra-v2";
  // The inclusive price 52.5 gives 53 gross for one unit, while the saved net price and net total
  // are 50.
  q.lines[1] = {kExportLineB, "式", "1", "TAX_INCLUSIVE", "52.5", "50", "50"};
  // Net 3000 → gross 3150; plus the inclusive 53 → 3203 gross → net 3050, tax 153.
  q.net = 3050;
  q.tax = 153;
  auto built = buildReply(1, kExportTime, ExportRFQ(), q.Value());
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_TRUE(built->problems.empty()) << built->problems[0].Code;
  EXPECT_NE(built->bytes.find(R"("priceBasis":"TAX_INCLUSIVE")"), std::string::npos);
  EXPECT_NE(built->bytes.find(R"("lineTotal":"3000","taxBasis":"TAX_EXCLUSIVE")"),
            std::string::npos);
  EXPECT_NE(built->bytes.find(R"("originalUnitPrice":"52.5","normalizedNetUnitPrice":"50.0000",)"
                              R"("lineTotal":"50","taxBasis":"TAX_INCLUSIVE")"),
            std::string::npos);

  // The first calculation prices the same line net: its normalized net price is the reply's.
  q.calculation = "varnestra-v1";
  // With both lines net, the sum is 3000 + 50 = 3050 and the tax of 152.5 rounds to 153. The saved
  // totals therefore still match and only the way of stating the price changes.
  auto v1 = buildReply(1, kExportTime, ExportRFQ(), q.Value());
  ASSERT_TRUE(v1);
  ASSERT_TRUE(v1->problems.empty());
  EXPECT_NE(v1->bytes.find(R"("priceBasis":"TAX_EXCLUSIVE")"), std::string::npos);
  EXPECT_EQ(v1->bytes.find("taxBasis"), std::string::npos);
  EXPECT_NE(v1->bytes.find(R"("originalUnitPrice":"50","normalizedNetUnitPrice":"50.0000")"),
            std::string::npos);
}

TEST(BuildReply, CollectsEveryProblemThatKeepsTheQuoteFromBeingAReply) {
  // problems is the exact list expected, in order: quote-wide entries come before those of single
  // lines. An empty list means that the quote must be exported.
  struct Case {
    std::string name;
    std::function<void(Quote&)> change;
    std::vector<Problem> problems;
  };
  const Case kCases[] = {
      {"a discount and a unit",
       [](Quote& q) {
         // Two faults at once show that the build goes on after the first problem.
         q.discounts = R"([{"percentage":"5"}])";
         q.lines[0].unit = "M";
       },
       {{"DISCOUNT_NOT_SUPPORTED", "", ""}, {"UNIT_CHANGED", kExportLineA, "1"}}},
      {"another adjustment mode",
       [](Quote& q) { q.mode = "LOCKED_TOTAL"; },
       {{"DISCOUNT_NOT_SUPPORTED", "", ""}}},
      {"row price override is fine",
       [](Quote& q) {
         q.mode = "ROW_PRICE_OVERRIDE";
         q.lines[0].override_price = true;
       },
       {}},
      {"no valid-until", [](Quote& q) { q.valid_until = ""; }, {{"VALID_UNTIL_MISSING", "", ""}}},
      {"quantity",
       [](Quote& q) { q.lines[0].quantity = "2.51"; },
       {{"QUANTITY_CHANGED", kExportLineA, "1"}}},
      {"price", [](Quote& q) { q.lines[1].net = ""; }, {{"PRICE_MISSING", kExportLineB, "2"}}},
      {"line total",
       [](Quote& q) { q.lines[1].total = "52"; },
       {{"LINE_TOTAL_DIFFERS", kExportLineB, "2"}}},
      {"a line nobody asked for",
       [](Quote& q) {
         // The added line leaves the saved totals as they were, yet only EXTRA_QUOTE_LINE is
         // expected, because totals are not compared once another problem is found.
         q.lines.push_back({"extra-line", "m", "1", "TAX_EXCLUSIVE", "1", "1", "1"});
       },
       {{"EXTRA_QUOTE_LINE", "extra-line", ""}}},
      {"totals", [](Quote& q) { q.tax = 152; }, {{"TOTALS_DIFFER", "", ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh quote for each case, so that one change cannot leak into the next.
    Quote q;
    c.change(q);
    auto built = buildReply(1, kExportTime, ExportRFQ(), q.Value());
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(built->problems, c.problems);
    // Bytes are present exactly when there are no problems.
    EXPECT_EQ(built->bytes.empty(), !c.problems.empty());
  }
  Quote not_a_date;
  // February has no 30th day. The date is not empty, so no problem is listed; the schema check
  // fails the call with an error instead.
  not_a_date.valid_until = "2027-02-30";
  auto refused = buildReply(1, kExportTime, ExportRFQ(), not_a_date.Value());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().Message().starts_with("built reply does not match the exchange schema: "));
}

// Holds an administrator, a quote case and an imported RFQ linked to each other; tests add
// versions to the case. db_ is declared before store_, so the store is destroyed before the
// database it uses.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    owner_ = db_.AddAdmin();
    // The store shares the database's clock, so a test can move time forward between two exports.
    store_ = std::make_shared<Store>(db_.pool(), db_.history(), db_.clock().AsClock());
    case_ = db_.AddCase({.owner = owner_, .quote_number = "Q-2027-9"});
    auto imported = store_->Import(db_.ctx(), owner_, ExportRFQText(), true);
    ASSERT_TRUE(imported) << imported.error().Message();
    // The export finds the RFQ by matching this column to the import's inquiry. Without the link
    // every version of the case would be ErrNotRFQQuote.
    db_.Exec("UPDATE quote_cases SET source_inquiry_todo_id = $2 WHERE id = $1",
             base::pg::Param::Uuid(case_.ToString()),
             base::pg::Param::Uuid(imported->InquiryID.ToString()));
  }
  base::uuid::Uuid AddVersion(const Quote& q) {
    varnestras::history::testing::VersionRow row;
    // The row's own totals are set to the same amounts as those in the document's tax member.
    row.net = q.net;
    row.tax = q.tax;
    // jsonb keeps the last of two equal names, so this header replaces the fixture's own.
    row.extra = q.Header() + "," + q.Members();
    return db_.AddVersion(case_, row);
  }
  varnestras::history::testing::HistoryDatabase db_;
  base::uuid::Uuid owner_, case_;
  std::shared_ptr<Store> store_;
};

TEST_F(ExportTest, AVersionIsExportedOnceAndServedAsStored) {
  const base::uuid::Uuid version = AddVersion(Quote());
  auto first = store_->ExportReply(db_.ctx(), owner_, version);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->FileName, "Q-2027-9-v1-reply.json");
  EXPECT_EQ(first->Declined, (std::vector<std::string>{"3"}));
  // A rebuilt reply would have a later issuedAt and another document id, so equal content below
  // proves that the stored bytes were served.
  db_.clock().Advance(std::chrono::hours(1));
  auto again = store_->ExportReply(db_.ctx(), owner_, version);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ContentBase64, first->ContentBase64);
  auto bytes = base::encoding::Base64Decode(first->ContentBase64);
  ASSERT_TRUE(bytes);
  const std::string reply(bytes->begin(), bytes->end());
  EXPECT_NE(reply.find(R"("documentNo":"Q-X")"), std::string::npos);
  // The stored hash must match the stored bytes, and the id column must match the documentId
  // inside them.
  EXPECT_EQ(db_.Count("SELECT count(*) FROM rfq_exchange_replies WHERE content_sha256 = "
                      "encode(sha256(content), 'hex') AND reply_document_id::text = "
                      "convert_from(content, 'UTF8')::jsonb->>'documentId'"),
            1);

  auto csv = store_->ExportReplyCSV(db_.ctx(), owner_, version);
  ASSERT_TRUE(csv) << csv.error().Message();
  EXPECT_EQ(csv->FileName, "Q-2027-9-v1-reply.csv");
  // The CSV starts with a UTF-8 byte order mark, followed by the reply's number. Exporting it
  // reuses the stored reply, so the row count below stays at 1.
  EXPECT_TRUE(csv->Content.starts_with("\xEF\xBB\xBF回價單號,Q-X\r\n"));
  EXPECT_EQ(db_.Count("SELECT count(*) FROM rfq_exchange_replies"), 1);
}

TEST_F(ExportTest, TheLoserOfARacingFirstExportAnswersTheStoredReply) {
  const base::uuid::Uuid version = AddVersion(Quote());
  // The other export's row, written but not yet committed when this export inserts its own.
  auto winner = db_.pool().Begin(db_.ctx());
  ASSERT_TRUE(winner);
  // The content is unlike anything the export would build, so it shows whose reply was returned.
  // The hash is just 64 characters of filler; the export does not read that column.
  ASSERT_TRUE(winner->Exec(
      db_.ctx(),
      "INSERT INTO rfq_exchange_replies (reply_document_id, rfq_exchange_import_id, "
      "quote_version_id, content, content_sha256, exported_at, exported_by) SELECT "
      "gen_random_uuid(), id, $1, convert_to('{\"stored\":1}', 'UTF8'), repeat('a', 64), now(), "
      "$2 FROM rfq_exchange_imports",
      base::pg::Param::Uuid(version.ToString()), base::pg::Param::Uuid(owner_.ToString())));
  std::atomic<bool> finished{false};
  // Starts as a failure, so the assertion below passes only if the thread has assigned a real
  // result.
  base::Result<Reply> loser = base::Fail(base::Error("not run"));
  std::thread exporter([&] {
    loser = store_->ExportReply(db_.ctx(), owner_, version);
    finished = true;
  });
  {
    const base::pg::AllowSeveralLeases watcher;
    // The commit has to come while the exporter is blocked on its insert. If it came earlier, the
    // exporter's first look-up would find the row and the unique violation would not be exercised.
    vtest::AwaitLockWaiter(db_.pool(), finished);
  }
  ASSERT_FALSE(winner->Commit(db_.ctx()));
  // loser is written by the thread without a lock, so it may be read only after the join.
  exporter.join();
  ASSERT_TRUE(loser) << loser.error().Message();
  EXPECT_EQ(loser->ContentBase64, base::encoding::Base64Encode(R"({"stored":1})"));
  EXPECT_EQ(db_.Count("SELECT count(*) FROM rfq_exchange_replies"), 1);
}

TEST_F(ExportTest, AQuoteThatIsNoReplyStoresNothing) {
  Quote q;
  q.valid_until = "";
  const base::uuid::Uuid version = AddVersion(q);
  auto first = store_->ExportReply(db_.ctx(), owner_, version);
  ASSERT_FALSE(first);
  // The problem list travels as a detail of the error, while Is and Message below see the wrapped
  // sentinel.
  const ReplyNotExportable* refused = base::As<ReplyNotExportable>(first.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Problems, (std::vector<Problem>{{"VALID_UNTIL_MISSING", "", ""}}));
  EXPECT_TRUE(base::Is(first.error(), ErrReplyNotExportable));
  EXPECT_EQ(first.error().Message(), "quote version cannot be expressed as an RFQ reply");
  EXPECT_EQ(db_.Count("SELECT count(*) FROM rfq_exchange_replies"), 0);
}

// The RFQ is read beside the version's access check, yet a refused actor gets the check's own
// error, and a written reply that fails its schema check is not stored, though its insert ran.
TEST_F(ExportTest, RefusalsAfterTheLookUpStoreNothing) {
  db_.SetRestriction(true);
  const base::uuid::Uuid other = db_.AddUser({});
  const base::uuid::Uuid version = AddVersion(Quote());
  // Asking the history directly gives the error to compare with, so the test does not depend on
  // its wording.
  auto denied = db_.history()->Get(db_.ctx(), other, version);
  ASSERT_FALSE(denied);
  auto refused = store_->ExportReply(db_.ctx(), other, version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), denied.error().Message());

  Quote not_a_date;
  not_a_date.valid_until = "2027-02-30";
  // The row is sent to the database before the check's result is awaited, so the count of 0 below
  // shows that the transaction was not committed.
  auto invalid = store_->ExportReply(db_.ctx(), owner_, AddVersion(not_a_date));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(
      invalid.error().Message().starts_with("built reply does not match the exchange schema: "))
      << invalid.error().Message();
  EXPECT_EQ(db_.Count("SELECT count(*) FROM rfq_exchange_replies"), 0);
  // The version that can be a reply still is one, stored once.
  auto exported = store_->ExportReply(db_.ctx(), owner_, version);
  ASSERT_TRUE(exported) << exported.error().Message();
  EXPECT_EQ(db_.Count("SELECT count(*) FROM rfq_exchange_replies"), 1);
}

TEST_F(ExportTest, NotAnRFQQuote) {
  // This case is never linked to an imported inquiry, so the look-up returns no row. The CSV
  // export reports the same error because it calls ExportReply first.
  const base::uuid::Uuid other = db_.AddCase({.owner = owner_});
  const base::uuid::Uuid version = db_.AddVersion(other);
  EXPECT_TRUE(base::Is(store_->ExportReply(db_.ctx(), owner_, version).error(), ErrNotRFQQuote));
  EXPECT_TRUE(base::Is(store_->ExportReplyCSV(db_.ctx(), owner_, version).error(), ErrNotRFQQuote));
}

}  // namespace
}  // namespace rfqexchange
