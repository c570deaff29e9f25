// The fixture of the sibling exchange tests: a real case database, a fake product-exchange
// authority over HTTPS, and a sibling installation that writes and signs its documents the way
// the field-report product does (header, envelope, batches and journals written out by hand from
// their published shapes, not through this program's own writers).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/direct/direct.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "tests/executionbilling/namespace_thread.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace executionbilling::sibling::testing {

namespace authority = platform::localtransfer::authority;
using base::json::Value;

// Stands for the sibling in two places that have to agree: the identity of the fixture's signing
// key and the installation column of the catalogue rows that AddCatalogOf inserts.
inline constexpr std::string_view kTuvoInstallation = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
// The trailing newline is part of the value, so it matches a whole response body and not just its
// JSON.
inline constexpr std::string_view kInvalidBody =
    "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n";

// The result carries its own surrounding quotes and escapes, so the builders below splice it in
// bare. Adding quotes around a call would break the JSON.
inline std::string Quote(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

// The case document as stored.
inline Value StoredCaseOf(quoteaccess::testing::QuoteAccessDatabase& db, const std::string& id) {
  // The id has to be a well-formed UUID, because the parse result is dereferenced directly.
  auto row =
      db.pool().QueryRow(db.ctx(), "SELECT document::text FROM execution_billing_cases WHERE id=$1",
                         *base::uuid::Parse(id));
  EXPECT_TRUE(row);
  auto v = base::json::Parse(row->Get<std::string>(0).value_or(""), {.max_bytes = 256 << 20});
  EXPECT_TRUE(v);
  return v ? *v : Value();
}

// The table name is concatenated into the SQL, so pass only fixed names from the test. A failed
// query gives -1, which cannot be mistaken for an empty table's 0.
inline int64_t RowCount(quoteaccess::testing::QuoteAccessDatabase& db, const std::string& table) {
  auto row = db.pool().QueryRow(db.ctx(), "SELECT count(*) FROM " + table);
  EXPECT_TRUE(row);
  return row ? row->Get<int64_t>(0).value_or(-1) : -1;
}

// The parts of a catalogue item that tests vary. AddCatalogOf writes fixed values for the rest,
// such as the name "Slab" and a planned quantity of "10".
struct CatalogItem {
  std::string id;
  int64_t revision;
  std::string unit;
};
// The work catalogue an installation sent the sibling for a case revision, as the outbox holds it.
inline void AddCatalogOf(quoteaccess::testing::QuoteAccessDatabase& db, const std::string& company,
                         const std::string& installation, const std::string& case_id,
                         int64_t revision, const std::vector<CatalogItem>& items) {
  // Object keys are written in alphabetical order at each level, with no whitespace. The bytes
  // matter as well as the content, since the digest stored beside the document is taken over
  // exactly this string.
  std::string doc = R"({"batchId":)" + Quote(base::uuid::NewV4().ToString()) + R"(,"case":{"id":)" +
                    Quote(case_id) + R"(,"name":"Tower","revision":)" + std::to_string(revision) +
                    R"(,"sourceQuoteCaseId":null,"sourceQuoteVersionId":null},)" +
                    R"("createdAt":"2027-01-01T00:00:00Z","format":"tarnvik-work-catalog/v1",)" +
                    R"("items":[)";
  // An empty list leaves "items":[], and two items give one comma between them.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) doc += ',';
    doc += R"({"active":true,"category":"WORK","id":)" + Quote(items[i].id) +
           R"(,"name":"Slab","plannedQuantity":"10","reportingPurpose":"COMPLETION","revision":)" +
           std::to_string(items[i].revision) +
           R"(,"sourceLineId":null,"specification":"","unit":)" + Quote(items[i].unit) + "}";
  }
  doc += R"(],"kind":"WORK_PACKAGE","stages":[]})";
  // The insert names no columns, so the nine values must follow the table's own column order. The
  // row id and the document's batchId are separate random UUIDs, while the revision and case id
  // appear in both the row and the document and have to agree.
  auto done = db.pool().Exec(
      db.ctx(), "INSERT INTO execution_work_catalog_outbox VALUES ($1,$2,$3,$4,$5,$6,$7,$8,now())",
      base::uuid::NewV4(), company, installation, std::string(kTuvoInstallation),
      *base::uuid::Parse(case_id), revision,
      base::pg::Param::Bytea(
          std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())),
      base::crypto::Sha256Hex(doc));
  // A fatal assertion returns only from this helper. The calling test runs on unless it checks for
  // a fatal failure itself.
  ASSERT_TRUE(done) << done.error().Message();
}

// A TCP connection to "ip:port" made on the namespace's thread, so from inside it, as the
// sibling's dialer; direct::kNetworkFailure when it is refused.
inline base::Result<int> DialFrom(executionbilling::testing::NamespaceThread& ns,
                                  const std::string& endpoint) {
  // Connect blocks until the namespace's thread has finished the call. The descriptor can then be
  // used from any thread, because a socket stays in the namespace where it was created, and
  // closing it is up to the caller.
  const int fd = ns.Connect(endpoint);
  if (fd < 0) return base::Fail(platform::localtransfer::direct::kNetworkFailure);
  return fd;
}

// A registered installation key with its private half.
struct SiblingKey {
  base::crypto::Ed25519KeyPair pair;
  authority::Key key;
  // Seed first, then public key: 32 + 32 = 64 raw bytes. They may include zero bytes, so use the
  // string's length and never treat it as C text.
  std::string PrivateKey64() const {
    return std::string(pair.seed.begin(), pair.seed.end()) +
           std::string(pair.public_key.begin(), pair.public_key.end());
  }
};

// What a sibling's header says; the defaults are an honest field-report batch.
struct HeaderSpec {
  // Both ids are drawn when a spec is constructed, so two fresh specs never share them, while
  // reusing or copying one spec keeps them. That is how to build a second message with the same
  // ids.
  std::string message_id = base::uuid::NewV4().ToString();
  std::string transfer_id = base::uuid::NewV4().ToString();
  std::string product = "tuvo";
  std::string payload_type = "FIELD_REPORTS";
  std::string target_scope;            // the fixture's case when empty
  std::string recipient_installation;  // the bound installation when empty
  int64_t created_at = 0;              // the fixture's clock when 0
  // Seconds added to the creation time to give expiresAt: created at 1000, the default yields
  // 1300. A negative value makes a header that expired before it was created.
  int64_t lifetime = 300;
};

// A default record has no item, and Record then writes null for the item revision, quantity and
// unit too, whatever those fields hold here. Set item_id, or go through ItemRecord, for the
// quantity of "1.5" to appear.
struct RecordSpec {
  std::string id = base::uuid::NewV4().ToString();
  int64_t revision = 1;
  std::string item_id;  // null when empty
  int64_t item_revision = 1;
  std::string quantity = "1.5";  // null when empty (also with an item)
  std::string unit = "m";        // null when empty
  std::string note = "poured";
  std::string journal_id = "journal-1";
  std::string record_date = "2027-01-15";
};

// The header the sibling writes for a payload, signed by k, from company towards the recipient
// installation and target scope, created at created (Unix seconds).
inline std::string SiblingHeaderJson(const HeaderSpec& s, std::string_view payload,
                                     const SiblingKey& k, const std::string& company,
                                     const std::string& recipient_installation,
                                     const std::string& target_scope, int64_t created) {
  // The one company argument fills both the sender's and the recipient's company. The digest
  // covers the raw payload, before the envelope encodes it in Base64, and keyGeneration is the
  // literal 1 that MakeKey puts in the key's identity.
  return R"({"protocol":"tarnvik-product-exchange/v1","messageId":)" + Quote(s.message_id) +
         R"(,"transferId":)" + Quote(s.transfer_id) + R"(,"companyId":)" + Quote(company) +
         R"(,"product":)" + Quote(s.product) + R"(,"installationId":)" +
         Quote(k.key.identity.InstallationID) + R"(,"keyId":)" + Quote(k.key.identity.KeyID) +
         R"(,"keyGeneration":1,"actorSubject":)" + Quote(k.key.ActorSubject) +
         R"(,"recipientCompanyId":)" + Quote(company) +
         R"(,"recipientProduct":"varnestra","recipientInstallationId":)" +
         Quote(recipient_installation) + R"(,"targetScope":)" + Quote(target_scope) +
         R"(,"payloadType":)" + Quote(s.payload_type) + R"(,"payloadSha256":)" +
         Quote(base::crypto::Sha256Hex(payload)) + R"(,"createdAt":)" + std::to_string(created) +
         R"(,"expiresAt":)" + std::to_string(created + s.lifetime) + "}";
}

// The signed envelope of a header and its payload.
inline std::string SiblingEnvelope(const std::string& header, std::string_view payload,
                                   const SiblingKey& k) {
  // The signature covers the header's exact bytes, and the same string is embedded below as it
  // stands. Reformatting the header between the two would invalidate the signature. The payload is
  // not signed directly; only the payloadSha256 inside the header ties it to the signature.
  auto sig = base::crypto::Ed25519Sign(k.pair.seed, header);
  return R"({"header":)" + header + R"(,"payload":)" +
         Quote(base::encoding::Base64Encode(payload)) + R"(,"signature":)" +
         Quote(base::encoding::Base64Encode(std::string(sig->begin(), sig->end()))) + "}";
}

// Holds one installation, its sibling and the authority both are registered with. A test turns a
// payload and a HeaderSpec into an envelope with Sign, posts it with Import or Transfer, then
// reads the outcome through StoredCase, Count or ReceiptOf. Database, authority client, store and
// header times share the database's clock, so expiry is judged against one time.
class SiblingExchangeTest : public ::testing::Test {
 protected:
  // The order matters: the client needs the fake's origin, the keys need company_ and
  // installation_, the case needs the served handler and user, and the catalogue needs the case. A
  // fatal assertion here ends the setup early, so later members may still be empty in TearDown.
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto fake = vtest::FakeProductExchangeAuthority::Start(*ca_);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    auto client = authority::New(
        fake_->origin(),
        [](const base::Context&) { return std::string("installation-credential"); },
        fake_->Transport(), db_.clock().AsClock());
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;

    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/sibling-exchange-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tmp_ = dir;
    attachments_ = tmp_ + "/attachments";
    std::filesystem::create_directories(attachments_);

    db_.Bind();
    // One label under the company domain, as a real binding holds it.
    ASSERT_TRUE(
        db_.pool().Exec(db_.ctx(), "UPDATE company_binding SET hostname='acme.velmaris.com'"));
    // The installation id is read back from the database, so the headers, device keys and
    // catalogue rows built from it name the installation that is bound there.
    auto row = db_.pool().QueryRow(db_.ctx(), "SELECT installation_id::text FROM company_binding");
    ASSERT_TRUE(row);
    installation_ = row->Get<std::string>(0).value_or("");
    company_ = db_.organization().ToString();

    store_ = std::make_shared<Store>(db_.pool(), db_.clock().AsClock(), db_.quote_access(), nullptr,
                                     attachments_);
    // The handler and the listener must be given this same object; with one each, they would not
    // see the same pairing state.
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});
    user_ = db_.AddUser({.role = "ADMIN"});

    // Made only after company_ is known, because MakeKey copies it into the key's identity.
    tuvo_ = MakeKey("tuvo", kTuvoInstallation, "tarnvik:" + base::uuid::NewV4().ToString());
    Register(tuvo_.key);
    Authorize(true);

    // The installation's own device keys, made as the exchange device makes them, and the
    // authority's record of them.
    const std::string device_dir = tmp_ + "/product-exchange";
    // The root comes from the same directory and installation id that the store is configured with
    // below. If they differed, the keys registered with the authority would not be the ones in the
    // store's device folder.
    device_root_ = exchange::deviceRoot(device_dir, installation_);
    auto keys = exchange::loadExchangeDeviceKeys(device_root_);
    ASSERT_TRUE(keys) << keys.error().Message();
    own_.identity = {company_, "varnestra", installation_,
                     authority::SigningKeyID(keys->SigningPublicKey()), 1};
    own_.ActorSubject = "installation:" + installation_;
    own_.SigningPublicKey = base::encoding::Base64Encode(keys->SigningPublicKey());
    own_.EncryptionPublicKey = base::encoding::Base64Encode(keys->NoisePublicKey());
    // Counted from the test clock and not the wall clock, so the key stays valid for 365 days of
    // test time whatever today's date is.
    own_.ExpiresAt = db_.clock().Peek() + std::chrono::hours(24 * 365);
    Register(own_);
    exchange::DeviceSettings device;
    device.authority = client_;
    device.device_dir = device_dir;
    store_->SetDeviceSettings(std::move(device));

    // The case comes first because AddCatalog falls back to case_. Catalogue revision 1, item
    // revision 1 and unit "m" match the defaults of Batch and RecordSpec, so Batch({ItemRecord()})
    // refers to an item that exists. Change one side and the other has to follow.
    case_ = NewCase();
    item_ = base::uuid::NewV4().ToString();
    AddCatalog(1, {{item_, 1, "m"}});
  }

  void TearDown() override {
    // TearDown runs even when SetUp stopped at a fatal assertion, so the path may still be empty.
    // The tree holds both the attachments and the device keys.
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  // Only builds the key. The fake authority does not serve it until Register is called, which lets
  // a test sign with a key that is not registered.
  SiblingKey MakeKey(std::string_view product, std::string_view installation, std::string actor) {
    SiblingKey k{base::crypto::Ed25519Generate(), {}};
    k.key.identity = {company_, std::string(product), std::string(installation),
                      authority::SigningKeyID(k.pair.public_key), 1};
    k.key.ActorSubject = std::move(actor);
    k.key.SigningPublicKey = base::encoding::Base64Encode(k.pair.public_key);
    // The private half is dropped at once, so nothing encrypted to this key can be opened by the
    // fixture. Only the signing pair is kept.
    k.key.EncryptionPublicKey =
        base::encoding::Base64Encode(base::crypto::X25519Generate().public_key);
    k.key.ExpiresAt = db_.clock().Peek() + std::chrono::hours(24 * 365);
    return k;
  }
  // The key is turned into JSON at the time of the call. After changing a field, such as the
  // expiry, call Register again or the fake keeps serving the earlier state.
  void Register(const authority::Key& k) {
    fake_->Reply("GET /api/product-exchange/keys/" + k.identity.KeyID,
                 {200, vtest::FakeProductExchangeAuthority::Data(authority::KeyToJson(k))});
  }
  // The check route carries no key id, so this one answer applies to whichever signer is being
  // checked. The outbound check is a separate route, which ReceiptOf answers.
  void Authorize(bool yes) {
    fake_->Reply("POST /api/product-exchange/check",
                 {200, vtest::FakeProductExchangeAuthority::Data(yes ? R"({"authorized":true})"
                                                                     : R"({"authorized":false})")});
  }

  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::string body = "") {
    return served_->Do(method, target, user_, std::move(body));
  }
  // A body that is not JSON fails the test, but a missing "data" member quietly gives a null
  // value, as in an error answer.
  static Value Data(const base::http::ResponseRecorder& rec) {
    base::Result<Value> v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
    EXPECT_TRUE(v) << rec.body();
    const Value* data = v ? v->Find("data") : nullptr;
    return data != nullptr ? *data : Value();
  }
  // Returns the new id without touching case_, and the new case has no catalogue. For a second
  // case, pass its id to AddCatalog before sending batches for it.
  std::string NewCase() {
    const auto rec =
        Do("POST", "/api/v1/execution-cases",
           R"({"name":"Tower","acceptanceBasis":"signed","initialCapabilities":["REVIEW"]})");
    EXPECT_EQ(rec.code(), 201) << rec.body();
    return std::string(Data(rec).Find("id")->string_value());
  }
  // The case as stored.
  Value StoredCase(const std::string& id = "") {
    return StoredCaseOf(db_, id.empty() ? case_ : id);
  }
  int64_t Count(const std::string& table) { return RowCount(db_, table); }

  void AddCatalog(int64_t revision, const std::vector<CatalogItem>& items,
                  const std::string& case_id = "") {
    AddCatalogOf(db_, company_, installation_, case_id.empty() ? case_ : case_id, revision, items);
  }

  // The sibling's writers.
  std::string HeaderJson(const HeaderSpec& s, std::string_view payload,
                         const SiblingKey* signer = nullptr) {
    // Zero means the test clock's current second, so the Unix epoch itself cannot be asked for.
    const int64_t created = s.created_at != 0 ? s.created_at : db_.clock().Peek().UnixSeconds();
    return SiblingHeaderJson(
        s, payload, signer != nullptr ? *signer : tuvo_, company_,
        s.recipient_installation.empty() ? installation_ : s.recipient_installation,
        s.target_scope.empty() ? case_ : s.target_scope, created);
  }
  // Kept apart from HeaderJson so a test can create a mismatch: give the two different payloads
  // and the signature still holds while the digest does not.
  std::string Envelope(const std::string& header, std::string_view payload,
                       const SiblingKey* signer = nullptr) {
    return SiblingEnvelope(header, payload, signer != nullptr ? *signer : tuvo_);
  }
  // Passes the same payload and signer to both steps, so the digest, key id and signature agree.
  // Call HeaderJson and Envelope separately to make them disagree.
  std::string Sign(const HeaderSpec& s, std::string_view payload,
                   const SiblingKey* signer = nullptr) {
    return Envelope(HeaderJson(s, payload, signer), payload, signer);
  }

  std::string Record(const RecordSpec& r) {
    auto nullable = [](const std::string& v) { return v.empty() ? std::string("null") : Quote(v); };
    // An empty item_id forces four fields to null together. With an item, an empty quantity or
    // unit still becomes null on its own. The author is tuvo_'s actor even if another key signs
    // the batch.
    const bool item = !r.item_id.empty();
    return R"({"id":)" + Quote(r.id) + R"(,"revision":)" + std::to_string(r.revision) +
           R"(,"itemId":)" + nullable(r.item_id) + R"(,"itemRevision":)" +
           (item ? std::to_string(r.item_revision) : "null") + R"(,"authorSubject":)" +
           Quote(tuvo_.key.ActorSubject) + R"(,"recordDate":)" + Quote(r.record_date) +
           R"(,"recordedAt":"2027-01-15T08:30:00+08:00","location":"Level 3","purpose":"COMPLETION","quantity":)" +
           (item ? nullable(r.quantity) : "null") + R"(,"unit":)" +
           (item ? nullable(r.unit) : "null") + R"(,"progressStatus":"IN_PROGRESS","note":)" +
           Quote(r.note) + R"(,"evidence":[],"journalId":)" + Quote(r.journal_id) + "}";
  }
  // The default id is evaluated on each call, so two calls give two batches. Pass an explicit id
  // to send the same batch again.
  std::string Batch(const std::vector<std::string>& records,
                    const std::string& batch_id = base::uuid::NewV4().ToString(),
                    int64_t catalog_revision = 1, const std::string& case_id = "") {
    std::string out = R"({"format":"tarnvik-field-reports/v2","kind":"FIELD_REPORTS","batchId":)" +
                      Quote(batch_id) + R"(,"createdAt":"2027-01-15T09:00:00Z","caseId":)" +
                      Quote(case_id.empty() ? case_ : case_id) + R"(,"catalogRevision":)" +
                      std::to_string(catalog_revision) + R"(,"records":[)";
    // Records are spliced in as raw JSON, so each must already be a complete object, as Record
    // returns.
    for (size_t i = 0; i < records.size(); ++i) out += (i > 0 ? "," : "") + records[i];
    return out + "]}";
  }
  // Takes the spec by value and overwrites its item_id, so whatever the caller put there is
  // ignored.
  std::string ItemRecord(RecordSpec r = {}) {
    r.item_id = item_;
    return Record(r);
  }

  // Both arguments are raw JSON arrays inserted without quoting; an empty string would leave
  // invalid JSON, so the defaults are "[]".
  std::string Snapshot(const std::string& photos = "[]", const std::string& labor = "[]") {
    return R"({"format":"velmaris-daily-journal/v1","kind":"DAILY_JOURNAL","siteName":"Tower A","date":"2027-01-15","weather":"sunny","labor":)" +
           labor +
           R"(,"materialsUsed":[{"materialText":"cement","quantityText":"3 bags"}],"materialsArrived":[],"todayWorks":["slab"],"purchaseItems":[],"upcomingWorks":[],"quantities":[{"itemName":"Slab","purpose":"COMPLETION","quantity":"2","unit":"m","revision":1,"status":null,"note":""}],"photos":)" +
           photos + "}";
  }
  // The default journal id is the one RecordSpec uses, so a default record and a default journal
  // point to each other. Unlike Batch, this is tied to case_.
  std::string Journal(const std::string& journal_id = "journal-1", int64_t revision = 1,
                      const std::string& snapshot = "",
                      const std::string& batch_id = base::uuid::NewV4().ToString()) {
    return R"({"format":"tarnvik-daily-journal/v2","kind":"DAILY_JOURNAL","batchId":)" +
           Quote(batch_id) + R"(,"createdAt":"2027-01-15T18:00:00Z","caseId":)" + Quote(case_) +
           R"(,"journalId":)" + Quote(journal_id) + R"(,"sourceRevision":)" +
           std::to_string(revision) + R"(,"snapshot":)" +
           (snapshot.empty() ? Snapshot() : snapshot) + "}";
  }
  // A journal sent with a default HeaderSpec would be declared as FIELD_REPORTS, so pair this
  // header with Journal.
  HeaderSpec JournalHeader() {
    HeaderSpec s;
    s.payload_type = "DAILY_JOURNAL";
    return s;
  }

  base::http::ResponseRecorder Import(const std::string& document) {
    return Do("POST", "/api/v1/execution-cases/" + case_ + "/signed-import", document);
  }
  // The id changes only the case in the URL. The header's target scope and the payload's case id
  // stay as they were signed, so passing another id makes the address disagree with the document.
  base::http::ResponseRecorder Transfer(const std::string& document, const std::string& id = "") {
    return Do("POST", "/api/v1/execution-cases/" + (id.empty() ? case_ : id) + "/signed-transfer",
              document);
  }
  // The receipt payload of a signed-transfer answer, checked the way the sibling checks it.
  platform::localtransfer::receipt::Payload ReceiptOf(const base::http::ResponseRecorder& rec,
                                                      const std::string& document) {
    // The document has to be the very string that was posted, because the receipt is verified
    // against its header, its full text and its transferId.
    const Value data = Data(rec);
    const Value* b64 = data.Find("receiptBase64");
    EXPECT_NE(b64, nullptr) << rec.body();
    // EXPECT_NE does not stop the function, so this return keeps the null pointer from being
    // dereferenced below.
    if (b64 == nullptr) return {};
    auto bytes = base::encoding::Base64Decode(b64->string_value());
    EXPECT_TRUE(bytes);
    auto envelope = platform::localtransfer::receipt::DecodeDocument(document);
    EXPECT_TRUE(envelope);
    auto header = base::json::Parse(envelope->Header);
    const auto transport = *base::uuid::Parse(header->Find("transferId")->string_value());
    // Set before Verify, which is handed the client that talks to this fake. The reply stays in
    // place after the call, so a test that wants an outbound refusal must set its own afterwards.
    fake_->Reply("POST /api/product-exchange/outbound-check",
                 {200, vtest::FakeProductExchangeAuthority::Data(R"({"authorized":true})")});
    auto p = platform::localtransfer::receipt::Verify(
        base::Context::Background(), client_, std::string(bytes->begin(), bytes->end()),
        db_.clock().Peek(), {envelope->Header, document, transport});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : platform::localtransfer::receipt::Payload{};
  }

  // Members are destroyed in reverse order, so the served handler goes before the handler, store,
  // client and fake, and the database goes last. Keep a member below whatever it was built from.
  quoteaccess::testing::QuoteAccessDatabase db_;
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeProductExchangeAuthority> fake_;
  std::shared_ptr<authority::Client> client_;
  std::string tmp_, attachments_, device_root_;
  std::string installation_, company_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::uuid::Uuid user_;
  SiblingKey tuvo_;
  authority::Key own_;
  std::string case_, item_;
};

}  // namespace executionbilling::sibling::testing
