// Work-catalogue deliveries through their routes against the test PostgreSQL, a fake
// product-exchange authority and a sibling that signs receipts with its own registered key.
#include "internal/executionbilling/sibling/delivery/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/executionbilling/sibling/delivery/results.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/localtransfer/direct/direct.h"
#include "tests/executionbilling/sibling_delivery_testing.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace executionbilling::sibling::delivery {
namespace {

namespace authority = platform::localtransfer::authority;
namespace receipt = platform::localtransfer::receipt;
namespace verification = platform::localtransfer::verification;
namespace direct = platform::localtransfer::direct;
namespace stream = platform::localtransfer::stream;
using base::json::Value;
using testing::DeliveryHolder;

constexpr std::string_view kDeliveryOwnInstallation = "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d";
// The hex letters in this id matter: RoutesRefuseMalformedRequests upper-cases it and expects a
// refusal, which an id made only of digits could not show.
constexpr std::string_view kDeliveryTuvoInstallation = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kDeliveryLine = "de100000-0000-4000-8000-00000000001e";
// Start of the test clock and base of the expected times. A full window prepared at this instant
// ends at 1'800'000'300.
const base::Time kDeliveryNow = base::Time::FromUnixSeconds(1'800'000'000);

// The exchange identity as the test sets it.
class FakeExchangeIdentity : public ExchangeIdentity {
 public:
  // Gives a key only for a binding in stage ACTIVE, which is why SetUp writes its company_binding
  // row with that stage. The answer is whatever the test last put in registered, so a key can be
  // swapped between two requests.
  base::Result<authority::Key> RegisteredExchangeKey(const base::Context&,
                                                     const DeliveryBinding& binding) override {
    if (binding.stage != "ACTIVE") return base::Fail(ledger::ErrForbidden);
    return registered;
  }
  base::Result<exchange::exchangeDeviceKeys> LoadExchangeDeviceKeys(std::string_view) override {
    return testing::DeliveryDeviceKeys(*own);
  }
  base::Result<std::vector<exchange::PairedTuvo>> PairedTuvoRecipients(
      const base::Context&, const base::uuid::Uuid&, const base::uuid::Uuid&) override {
    return paired;
  }
  // Only the installation named in pin has a confirmed key. Any other recipient is refused, even
  // when paired lists it.
  base::Result<authority::Key> ConfirmedTuvoPin(const base::Context&, std::string_view recipient,
                                                const DeliveryBinding&) override {
    if (recipient != pin.identity.InstallationID) return base::Fail(ledger::ErrForbidden);
    return pin;
  }

  // Not owned. It points at the fixture's own_ and is dereferenced without a check in
  // LoadExchangeDeviceKeys, so it has to be set before the first request.
  const DeliveryHolder* own = nullptr;
  // Starts as a refusal, so a fixture that sets no key gets ErrForbidden instead of an empty key.
  base::Result<authority::Key> registered = base::Fail(ledger::ErrForbidden);
  std::vector<exchange::PairedTuvo> paired;
  authority::Key pin;
};

class SiblingDeliveryTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the authority client needs the fake's origin and
  // transport, the deliveries need the client, identity, helper and store, and the handler needs
  // the store. The case row comes last because CaseDocument reads both user_ and case_.
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto fake = vtest::FakeProductExchangeAuthority::Start(*ca_);
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    auto client = authority::New(
        fake_->origin(), [](const base::Context&) { return std::string("cred"); },
        fake_->Transport(), clock_.AsClock());
    ASSERT_TRUE(client);
    client_ = *client;

    const std::string company = db_.organization().ToString();
    own_ = testing::MakeDeliveryHolder(company, "varnestra", kDeliveryOwnInstallation,
                                       "installation:varnestra", kDeliveryNow);
    tuvo_ = testing::MakeDeliveryHolder(company, "tuvo", kDeliveryTuvoInstallation, "device:tuvo",
                                        kDeliveryNow);
    // Publishes the sibling's key under its key id at the fake authority, so that it can be looked
    // up when a receipt signed with tuvo_'s private key is handled.
    fake_->Reply("GET /api/product-exchange/keys/" + tuvo_.key.identity.KeyID,
                 {200, vtest::FakeProductExchangeAuthority::Data(authority::KeyToJson(tuvo_.key))});
    Authorize(true);
    identity_ = std::make_shared<FakeExchangeIdentity>();
    identity_->own = &own_;
    identity_->registered = own_.key;
    // The one recipient that a delivery can be prepared for. Tests that need another pairing state
    // append to this list.
    identity_->paired = {{std::string(kDeliveryTuvoInstallation), "Site tablet", "PAIRED"}};
    identity_->pin = tuvo_.key;

    root_ = std::filesystem::temp_directory_path() /
            ("sibling-delivery-" + base::uuid::NewV4().ToString());
    // The directory lies one level below root_ so that the marker files written by Mark can stand
    // beside it and still go away with root_ in TearDown.
    std::filesystem::create_directories(root_ / "attachments");
    helper_ = (root_ / "transfer-io").string();
    // Never run, because the send function is replaced in MakeDeliveries. Its presence still
    // counts: SendsNeedTheHelperAndAnOpenGate removes it and gets 503.
    std::ofstream(helper_) << "helper";

    // Must exist before MakeDeliveries, which captures its address and then hands the deliveries
    // back to it.
    store_ = std::make_shared<Store>(db_.pool(), clock_.AsClock(), db_.quote_access(), nullptr,
                                     (root_ / "attachments").string());
    MakeDeliveries();
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});

    user_ = db_.AddUser({});
    db_.Exec(
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES ($1, $2, 'Acme', 'acme.velmaris.com', "
        "'ACTIVE', now(), now())",
        base::pg::Param::Uuid(kDeliveryOwnInstallation), db_.organization());
    case_ = base::uuid::NewV4();
    // Revision 1 stands both in the column and in the document. RaiseRevision and SetCase likewise
    // change the two together.
    db_.Exec(
        "INSERT INTO execution_billing_cases (id, owner_id, revision, document, created_at, "
        "updated_at) VALUES ($1, $2, 1, $3::jsonb, now(), now())",
        case_, user_, CaseDocument(1));
  }
  void TearDown() override {
    // With an error_code the removal reports a failure instead of throwing, so a leftover file
    // cannot turn a passed test into a failed one.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Wires the deliveries to the test's clock, client and identity and puts a replaceable function
  // where the network connection would be. get_case holds the store as a raw pointer, since the
  // store is given deliveries_ in turn and two owning pointers could keep each other alive.
  void MakeDeliveries() {
    SiblingDeliveriesConfig config{
        .pool = db_.pool(),
        .clock = clock_.AsClock(),
        .access = db_.quote_access(),
        .get_case = [store = store_.get()](
                        const base::Context& ctx, const base::uuid::Uuid& actor,
                        const base::uuid::Uuid& id) { return store->Get(ctx, actor, id); },
        .attachment_dir = (root_ / "attachments").string(),
        .authority = client_,
        .identity = identity_,
        .transfer_io_path = helper_,
        .transfer_io_state_dir = (root_ / "io-state").string(),
        .send = [this](const base::Context& ctx, const direct::Client&, const std::string& endpoint,
                       const authority::DirectRequest& request, const stream::Transfer& transfer,
                       const stream::ReceiptCheck& check) -> base::Result<direct::Sent> {
          // Counted before send_ runs, so a refused or broken send counts too, and an unchanged
          // counter shows that no connection was tried.
          ++sends_;
          seen_endpoint_ = endpoint;
          seen_request_ = request;
          // send_ is looked up at each call, which lets a test replace it after SetUp and between
          // two sends. The direct client is dropped; only the context, the transfer and the
          // receipt check are passed on.
          return send_(ctx, transfer, check);
        },
    };
    deliveries_ = std::make_shared<SiblingDeliveries>(std::move(config));
    store_->SetSiblingDeliveries(deliveries_);
  }

  // A case with one line of quantity 10 that user_ may manage. SetCase searches this text for the
  // exact spellings of the empty reports and events arrays, so a change of spacing or key order
  // here has to be matched there.
  std::string CaseDocument(int64_t revision) const {
    return R"({"id":")" + case_.ToString() + R"(","revision":)" + std::to_string(revision) +
           R"(,"name":"北棟","ownerId":")" + user_.ToString() +
           R"(","acceptanceBasis":"signed","grants":{")" + user_.ToString() +
           R"(":["MANAGE"]},"lines":[{"id":")" + std::string(kDeliveryLine) +
           R"(","name":"牆","unit":"m","contractQuantity":"10","revision":1}],)"
           R"("stages":[],"reports":[],"events":[]})";
  }
  // Moves the case on without changing its lines. That is enough for the next Prepare to build a
  // new catalogue and a new attempt, where the same revision would answer the existing one.
  void RaiseRevision(int64_t revision) {
    db_.Exec("UPDATE execution_billing_cases SET revision = $2, document = $3::jsonb WHERE id = $1",
             case_, revision, CaseDocument(revision));
  }
  // The authority answers 200 either way and the decision is in the body, so a refusal is told
  // apart from an unreachable or failing authority. The reply stays in force until the next call.
  void Authorize(bool allowed) {
    fake_->Reply("POST /api/product-exchange/outbound-check",
                 {200, vtest::FakeProductExchangeAuthority::Data(
                           allowed ? R"({"authorized":true})" : R"({"authorized":false})")});
  }

  std::string Base() const {
    return "/api/v1/execution-cases/" + case_.ToString() + "/work-catalog";
  }
  // Sends as user_, who holds MANAGE on the case. The path is relative to the case's work
  // catalogue; the report results have their own prefix in Results.
  base::http::ResponseRecorder Do(const std::string& method, const std::string& path,
                                  std::string body = "") {
    return served_->Do(method, Base() + path, user_, std::move(body));
  }
  static Value Data(const base::http::ResponseRecorder& rec) { return testing::DeliveryData(rec); }
  static std::string Text(const Value& v, std::string_view key) {
    return testing::DeliveryMember(v, key);
  }
  // Gives -1 for a missing member, one that is not a number, or one that does not fit int64, so a
  // comparison with an expected count fails plainly instead of dereferencing null.
  static int64_t Number(const Value& v, std::string_view key) {
    const Value* m = v.is_object() ? v.Find(key) : nullptr;
    return m != nullptr && m->is_number() ? m->Int64().value_or(-1) : -1;
  }
  // Expects 201 for a repeated preparation as well, though that one answers the attempt already
  // stored. The check is not fatal: after a refusal the caller goes on with whatever Data makes of
  // the error body.
  Value Prepare() {
    const auto rec =
        Do("POST", "/deliveries",
           R"({"recipientInstallationId":")" + std::string(kDeliveryTuvoInstallation) + "\"}");
    EXPECT_EQ(rec.code(), 201) << rec.body();
    return Data(rec);
  }
  std::string Column(const std::string& attempt, std::string_view column) {
    return testing::CatalogAttemptColumn(db_, attempt, column);
  }
  // Reads back the stored header, document and transport id of a catalogue attempt, the originals
  // that a receipt has to refer to. Report results live in another table, which this does not
  // read.
  receipt::Expected ExpectedFor(const std::string& attempt) {
    return testing::CatalogAttemptExpected(db_, attempt);
  }
  // The sibling's receipt for the attempt, stating that acceptance.
  std::string SignedReceipt(const std::string& attempt, const receipt::Saved& saved) {
    // Signed with the sibling's private key and dated by the test clock. The callers therefore
    // advance the clock past saved.ReceivedAt first, for example to 10 s when the acceptance is at
    // 7 s.
    base::Result<std::string> r =
        receipt::Sign(base::Context::Background(), client_, tuvo_.Private64(), clock_.Peek(),
                      ExpectedFor(attempt), saved);
    // Not fatal, since an ASSERT cannot be used in a function that returns a value. On failure the
    // caller gets an empty receipt.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : "";
  }
  // Puts a marker beside the attachment directory, named after it with a leading dot: the suffix
  // .varnestra-transfer-quarantine gives .attachments.varnestra-transfer-quarantine in root_. The
  // tests expect 403 while such a file is there.
  void Mark(std::string_view suffix) {
    std::ofstream(root_ / ("." + std::string("attachments") + std::string(suffix))) << "x";
  }

  // One clock for the authority client, the store and the deliveries, so advancing it moves key
  // lifetimes and attempt windows together. Being declared first among the members, it is
  // destroyed last.
  base::timeutil::SteppingClock clock_{kDeliveryNow};
  quoteaccess::testing::QuoteAccessDatabase db_;
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeProductExchangeAuthority> fake_;
  std::shared_ptr<authority::Client> client_;
  DeliveryHolder own_;
  DeliveryHolder tuvo_;
  std::shared_ptr<FakeExchangeIdentity> identity_;
  std::filesystem::path root_;
  std::string helper_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SiblingDeliveries> deliveries_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::uuid::Uuid user_;
  base::uuid::Uuid case_;

  std::atomic<int> sends_{0};
  std::string seen_endpoint_;
  authority::DirectRequest seen_request_;
  // Refuses by default. A test that sends without setting it gets the outcome of a refused
  // session, which RoutesAndWindows relies on for its NOT_CONFIRMED.
  std::function<base::Result<direct::Sent>(const base::Context&, const stream::Transfer&,
                                           const stream::ReceiptCheck&)>
      send_ = [](const base::Context&, const stream::Transfer&, const stream::ReceiptCheck&) {
        return base::Result<direct::Sent>(base::Fail(direct::ErrRejected));
      };
};

TEST_F(SiblingDeliveryTest, PreparingTwiceGivesOneAttemptAndRenewalWaitsForItsWindowToEnd) {
  const Value first = Prepare();
  const std::string id = Text(first, "id");
  EXPECT_EQ(Number(first, "attemptNumber"), 1);
  EXPECT_EQ(Text(first, "status"), "PREPARED");
  EXPECT_EQ(Number(first, "itemCount"), 1);
  EXPECT_EQ(Text(first, "createdAt"), base::timeutil::FormatRfc3339(kDeliveryNow));
  EXPECT_EQ(Text(first, "expiresAt"),
            base::timeutil::FormatRfc3339(kDeliveryNow + std::chrono::seconds(300)));
  // The same case revision and recipient answer the stored attempt; the row count below shows that
  // nothing was added.
  EXPECT_EQ(Text(Prepare(), "id"), id);
  EXPECT_EQ(db_.Text("SELECT count(*)::text FROM execution_work_catalog_deliveries"), "1");

  // The signed header says what the row says.
  const receipt::Expected stored = ExpectedFor(id);
  // Decoded from the bytes kept in the row, so these checks compare what was signed with the
  // columns and not one answer with another.
  base::Result<verification::Header> header =
      verification::DecodeHeader(stored.OriginalHeaderBytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->MessageID, id);
  EXPECT_EQ(header->TransferID, stored.TransportTransferID.ToString());
  EXPECT_EQ(header->CreatedAt, kDeliveryNow.UnixSeconds());
  EXPECT_EQ(header->ExpiresAt - header->CreatedAt, 300);
  EXPECT_EQ(header->PayloadType, "WORK_PACKAGE");
  EXPECT_EQ(header->TargetScope, case_.ToString());

  // Tests the edge of the window. At 299 s the attempt is still open and renewal conflicts; one
  // second later, at exactly 300 s, it has ended and renewal is allowed. The end itself therefore
  // no longer belongs to the window.
  clock_.Advance(std::chrono::seconds(299));
  auto early = Do("POST", "/deliveries/" + id + "/renew");
  EXPECT_EQ(early.code(), 409) << early.body();
  clock_.Advance(std::chrono::seconds(1));
  auto renewed = Do("POST", "/deliveries/" + id + "/renew");
  ASSERT_EQ(renewed.code(), 200) << renewed.body();
  const Value second = Data(renewed);
  EXPECT_EQ(Number(second, "attemptNumber"), 2);
  EXPECT_NE(Text(second, "id"), id);
  // A renewal gets a transport id of its own as well as a new attempt id, so the two attempts
  // cannot be taken for one transfer.
  EXPECT_NE(Column(Text(second, "id"), "transport_id"), stored.TransportTransferID.ToString());
  base::Result<base::Time> created = base::timeutil::ParseRfc3339(Text(second, "createdAt"));
  base::Result<base::Time> expires = base::timeutil::ParseRfc3339(Text(second, "expiresAt"));
  ASSERT_TRUE(created && expires);
  // An upper bound and not an equality: an attempt may be given less than 300 s, as the test of
  // the key's lifetime shows, but not more.
  EXPECT_LE(*expires - *created, std::chrono::seconds(300));
  // Renewal adds a row and leaves the old one as it was. Its status does not tell that it was
  // superseded.
  EXPECT_EQ(Column(id, "status"), "PREPARED");

  // Only the latest attempt can be renewed, and a repeated preparation answers it.
  EXPECT_EQ(Do("POST", "/deliveries/" + id + "/renew").code(), 409);
  EXPECT_EQ(Text(Prepare(), "id"), Text(second, "id"));
  const Value listed = Data(Do("GET", "/deliveries"));
  ASSERT_EQ(listed.elements().size(), 2u);
  // The list starts with the newest attempt.
  EXPECT_EQ(Text(listed.elements()[0], "id"), Text(second, "id"));
}

TEST_F(SiblingDeliveryTest, TheWindowEndsWithTheRegisteredKey) {
  authority::Key short_lived = own_.key;
  // The key ends 90.5 s from now, before the usual 300 s. Windows are kept in whole seconds and
  // rounded down, so the attempt ends at 90 s and does not outlive the key that signed it.
  short_lived.ExpiresAt = kDeliveryNow + std::chrono::seconds(90) + std::chrono::milliseconds(500);
  identity_->registered = short_lived;
  const Value attempt = Prepare();
  EXPECT_EQ(Text(attempt, "expiresAt"),
            base::timeutil::FormatRfc3339(kDeliveryNow + std::chrono::seconds(90)));

  // Without a new revision the second request could be answered with the attempt already stored,
  // and the shorter key would not be tried.
  RaiseRevision(2);
  // 0.7 s rounds down to 0 s, which would make a window that ends as it begins. The preparation is
  // refused with 403 instead of storing such an attempt.
  short_lived.ExpiresAt = kDeliveryNow + std::chrono::milliseconds(700);
  identity_->registered = short_lived;
  const auto refused =
      Do("POST", "/deliveries",
         R"({"recipientInstallationId":")" + std::string(kDeliveryTuvoInstallation) + "\"}");
  EXPECT_EQ(refused.code(), 403) << refused.body();
}

TEST_F(SiblingDeliveryTest, TheOutboxHoldsOneCatalogPerRevision) {
  const std::string first = Text(Prepare(), "outboxId");
  EXPECT_EQ(Text(Prepare(), "outboxId"), first);
  RaiseRevision(2);
  const Value later = Prepare();
  EXPECT_NE(Text(later, "outboxId"), first);
  EXPECT_EQ(Number(later, "caseRevision"), 2);
  // Three preparations, two rows: the first two share revision 1 and therefore one catalogue.
  EXPECT_EQ(db_.Text("SELECT count(*)::text FROM execution_work_catalog_outbox"), "2");

  const std::string payload = db_.Text(
      "SELECT convert_from(payload, 'UTF8') FROM execution_work_catalog_outbox "
      "WHERE id = $1",
      base::pg::Param::Uuid(first));
  base::Result<Value> catalog = base::json::Parse(payload);
  ASSERT_TRUE(catalog);
  // The stored payload is already in canonical form, so writing the parsed value again gives the
  // same bytes. A change in field order or spacing of the builder shows up here.
  EXPECT_EQ(base::json::Canonical(*catalog), payload);
  // The catalogue carries the id of its own outbox row, which ties the signed content to that row.
  EXPECT_EQ(Text(*catalog, "batchId"), first);
  EXPECT_EQ(Text(*catalog, "format"), "tarnvik-work-catalog/v1");
  // The quantity stays the decimal string of the case line's contractQuantity and is not turned
  // into a number.
  EXPECT_EQ(catalog->Find("items")->elements()[0].Find("plannedQuantity")->string_value(), "10");

  // A payload altered in the database is never signed again.
  db_.Exec("UPDATE execution_work_catalog_outbox SET payload = payload || '\\x20'::bytea");
  // The update above adds a space to both rows. The JSON still means the same, so the refusal
  // comes from comparing bytes and not from parsing.
  const auto tampered =
      Do("POST", "/deliveries",
         R"({"recipientInstallationId":")" + std::string(kDeliveryTuvoInstallation) + "\"}");
  EXPECT_EQ(tampered.code(), 409) << tampered.body();
  // The export is refused too, although the attempt's own document was not touched: the outbox
  // payload behind it is compared again on each path tested here.
  EXPECT_EQ(Do("GET", "/deliveries/" + Text(later, "id") + "/export").code(), 409);
}

TEST_F(SiblingDeliveryTest, ExportAnswersTheStoredEnvelopeInsideItsWindow) {
  const std::string id = Text(Prepare(), "id");
  const auto rec = Do("GET", "/deliveries/" + id + "/export");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value doc = Data(rec);
  EXPECT_EQ(Text(doc, "format"), "tarnvik-signed-exchange/v1");
  // The format and the document are the whole answer; a further member would have to be added here
  // on purpose.
  EXPECT_EQ(doc.members().size(), 2u);
  auto decoded = base::encoding::Base64Decode(Text(doc, "documentBase64"));
  ASSERT_TRUE(decoded);
  // Compared byte for byte with the stored document, since an envelope rebuilt at export time
  // could differ from the one first signed.
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), ExpectedFor(id).OriginalDocument);

  // The authority is asked again at export, so a permission withdrawn after the preparation takes
  // effect at once. Restoring it before the clock moves keeps the last refusal down to the window
  // alone.
  Authorize(false);
  EXPECT_EQ(Do("GET", "/deliveries/" + id + "/export").code(), 403);
  Authorize(true);
  clock_.Advance(std::chrono::seconds(300));
  EXPECT_EQ(Do("GET", "/deliveries/" + id + "/export").code(), 409);
}

TEST_F(SiblingDeliveryTest, AStoredAttemptMustStayTheSignedOriginal) {
  const std::string id = Text(Prepare(), "id");
  authority::Key other_generation = own_.key;
  // Same key id and key material with only the generation changed. The stored header names the
  // generation it was signed with, so the attempt no longer matches the registered key and
  // conflicts.
  other_generation.identity.KeyGeneration = 2;
  authority::Key other_public = own_.key;
  // A fresh public key under the unchanged key id. Here the registered key itself does not hold
  // together, which is refused with 403 and not reported as a conflict.
  other_public.SigningPublicKey =
      base::encoding::Base64Encode(base::crypto::Ed25519Generate().public_key);
  // The cases share one attempt and run in order. The intact one comes first as the baseline, and
  // the altered document comes last because nothing restores it.
  struct Case {
    std::string name;
    authority::Key key;
    std::string document_change;
    int status;
  } const kCases[] = {
      {"intact", own_.key, "", 200},
      {"another key generation", other_generation, "", 409},
      {"a signing key of another id", other_public, "", 403},
      {"a document altered in the database", own_.key, "document || '\\x20'::bytea", 409},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    identity_->registered = c.key;
    if (!c.document_change.empty()) {
      // document_change is an SQL expression and not a value, so it is spliced into the statement.
      // It comes only from the table above.
      db_.Exec("UPDATE execution_work_catalog_deliveries SET document = " + c.document_change +
                   " WHERE id = $1",
               base::pg::Param::Uuid(id));
    }
    EXPECT_EQ(Do("GET", "/deliveries/" + id + "/export").code(), c.status);
  }
}

TEST(SiblingDeliveryHeader, StrictKeys) {
  // Only three fields are set. The rest encode as empty strings and zeros, which gives the null
  // case an empty string to replace.
  verification::Header h;
  h.Protocol = "tarnvik-product-exchange/v1";
  h.CreatedAt = 1;
  h.ExpiresAt = 2;
  const std::string full = verification::EncodeHeader(h);
  // Each refused text is cut from the accepted one. expiresAt is written last, so cutting at its
  // last occurrence and closing the brace leaves 16 keys, and dropping the final brace makes room
  // for another member. The repeated expiresAt is otherwise well formed, so that refusal is about
  // the duplicate alone.
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  } const kCases[] = {
      {"all 17 keys", full, true},
      {"the last key missing", full.substr(0, full.rfind(",\"expiresAt\"")) + "}", false},
      {"an eighteenth key", full.substr(0, full.size() - 1) + ",\"extra\":1}", false},
      {"a key twice", full.substr(0, full.size() - 1) + ",\"expiresAt\":3}", false},
      {"a null value", std::string(full).replace(full.find("\"\""), 2, "null"), false},
      {"trailing data", full + "{}", false},
      {"an array", "[" + full + "]", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strictDeliveryHeader(c.bytes), c.accepted);
  }
}

TEST_F(SiblingDeliveryTest, RoutesRefuseMalformedRequests) {
  const std::string id = Text(Prepare(), "id");
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string invalid = "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n";
  const std::string forbidden = "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n";
  const std::string plain = "404 page not found\n";
  auto recipient = [](std::string_view r) {
    return R"({"recipientInstallationId":")" + std::string(r) + "\"}";
  };
  std::string upper_recipient(kDeliveryTuvoInstallation);
  for (char& ch : upper_recipient) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // A pairing that needs repair stays visible in the recipient list, as checked at the end, but
  // cannot be given a delivery.
  identity_->paired.push_back({"11111111-2222-4333-8444-555555555555", "Old", "REPAIR_REQUIRED"});
  // An id in the path has to be a lower-case, non-zero UUID and is judged before the action, so a
  // malformed id with an unknown action gives 422 while a good id with the same action gives 404.
  // An upper-case recipient in the body is only a name that matches no pairing, hence 403. The
  // last receipt is one byte over the 16'335 that are accepted.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } const kCases[] = {
      {"POST", "/deliveries/" + upper + "/send", "", 422, invalid},
      {"GET", "/deliveries/00000000-0000-0000-0000-000000000000/export", "", 422, invalid},
      {"POST", "/deliveries/not-a-uuid/cancel", "", 422, invalid},
      {"POST", "/deliveries/" + id + "/cancel", "", 404, plain},
      {"GET", "/deliveries/" + id + "/send", "", 404, plain},
      {"GET", "/unknown", "", 404, plain},
      {"DELETE", "/deliveries", "", 404, plain},
      {"POST", "/deliveries", recipient("11111111-2222-4333-8444-555555555555"), 403, forbidden},
      {"POST", "/deliveries", recipient("22222222-2222-4333-8444-555555555555"), 403, forbidden},
      {"POST", "/deliveries", recipient(upper_recipient), 403, forbidden},
      {"POST", "/deliveries", R"({"recipientInstallationId":"x","other":1})", 422, invalid},
      {"POST", "/deliveries/" + id + "/receipt", "", 422, invalid},
      {"POST", "/deliveries/" + id + "/receipt", std::string(16'336, 'r'), 422, invalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto rec = Do(c.method, c.path, c.body);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.answer);
    // Holds for refusals and unknown paths as well, not only for answers with data.
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  }
  const Value recipients = Data(Do("GET", "/recipients"));
  ASSERT_EQ(recipients.elements().size(), 2u);
  EXPECT_EQ(Text(recipients.elements()[1], "status"), "REPAIR_REQUIRED");
}

TEST_F(SiblingDeliveryTest, AHandCarriedReceiptConfirmsTheAttemptOnce) {
  const std::string id = Text(Prepare(), "id");
  const receipt::Saved saved{base::uuid::NewV4(), kDeliveryNow + std::chrono::seconds(7)};
  // The receipt is signed 3 s after the acceptance it states, so the two times can be told apart
  // in the checks below.
  clock_.Advance(std::chrono::seconds(10));
  const std::string first = SignedReceipt(id, saved);
  // A real receipt has to fit the body limit whose other side, 16'336 bytes, is tested in
  // RoutesRefuseMalformedRequests.
  ASSERT_LE(first.size(), 16'335u);

  // The same receipt is accepted once the marker is gone, so the refusal comes from the marker and
  // the failed request has left nothing behind that blocks the next.
  Mark(".varnestra-transfer-quarantine");
  EXPECT_EQ(Do("POST", "/deliveries/" + id + "/receipt", first).code(), 403);
  std::filesystem::remove(root_ / ".attachments.varnestra-transfer-quarantine");

  const auto rec = Do("POST", "/deliveries/" + id + "/receipt", first);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(Text(Data(rec), "status"), "RECEIVED");
  base::Result<base::Time> received = base::timeutil::ParseRfc3339(Text(Data(rec), "receivedAt"));
  ASSERT_TRUE(received);
  // The time of receipt is the one the sibling states, 7 s after the start, and not the time of
  // the import at 10 s.
  EXPECT_EQ(*received, saved.ReceivedAt);
  // The expected time goes through the database too, so both sides are printed in the same session
  // time zone and precision.
  EXPECT_EQ(Column(id, "received_at"),
            db_.Text("SELECT $1::timestamptz::text",
                     base::pg::Param::Timestamptz(saved.ReceivedAt.UnixMicros())));

  // The same acceptance again, as sent or signed anew, writes nothing; another one conflicts.
  clock_.Advance(std::chrono::seconds(2));
  // Signed 2 s later for the same acceptance: other bytes, same meaning. This separates a
  // comparison of acceptances from a mere comparison of receipt bytes.
  const std::string resigned = SignedReceipt(id, saved);
  ASSERT_NE(resigned, first);
  // Same time of receipt but another acceptance id, which is enough to make it a conflict.
  const std::string other = SignedReceipt(id, {base::uuid::NewV4(), saved.ReceivedAt});
  const std::string stored = Column(id, "encode(receipt, 'hex')");
  EXPECT_EQ(Do("POST", "/deliveries/" + id + "/receipt", first).code(), 200);
  EXPECT_EQ(Do("POST", "/deliveries/" + id + "/receipt", resigned).code(), 200);
  EXPECT_EQ(Do("POST", "/deliveries/" + id + "/receipt", other).code(), 409);
  // Neither the re-signed receipt nor the conflicting one replaced the first; the bytes stored
  // first remain.
  EXPECT_EQ(Column(id, "encode(receipt, 'hex')"), stored);

  // A receipt for another attempt does not verify against this one.
  RaiseRevision(2);
  const std::string next = Text(Prepare(), "id");
  // The signature is good and the sibling is the right one, but the receipt is bound to the first
  // attempt's header, document and transport id.
  EXPECT_EQ(Do("POST", "/deliveries/" + next + "/receipt", first).code(), 403);
  EXPECT_EQ(Column(next, "status"), "PREPARED");
}

TEST_F(SiblingDeliveryTest, DirectSendRecordsItsOutcome) {
  const std::string id = Text(Prepare(), "id");
  // Both failures answer 200, since the request did its work and the outcome is data in the
  // attempt. NOT_CONFIRMED stands for a refused session, UNCONFIRMED for a break after which the
  // sibling may have stored the transfer. The second case sends the attempt the first left
  // UNKNOWN, so that status allows another try.
  struct Case {
    std::string name;
    base::Error failure;
    std::string code;
  } const kCases[] = {
      {"session refused", direct::ErrRejected, "NOT_CONFIRMED"},
      {"broken after the handshake", base::Join({direct::ErrUnconfirmed, base::Error("eof")}),
       "UNCONFIRMED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Captures the case by reference, which holds because the send finishes within the same turn
    // of the loop.
    send_ = [&](const base::Context&, const stream::Transfer&, const stream::ReceiptCheck&) {
      return base::Result<direct::Sent>(base::Fail(c.failure));
    };
    const auto rec = Do("POST", "/deliveries/" + id + "/send");
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(Text(Data(rec), "status"), "UNKNOWN");
    EXPECT_EQ(Text(Data(rec), "lastError"), c.code);
    EXPECT_EQ(Column(id, "last_error"), c.code);
  }
  // The request put to the direct connection carries the same type, scope and recipient as the
  // signed attempt.
  EXPECT_EQ(seen_request_.PayloadType, "WORK_PACKAGE");
  EXPECT_EQ(seen_request_.TargetScope, case_.ToString());
  EXPECT_EQ(seen_request_.RecipientInstallationID, kDeliveryTuvoInstallation);

  send_ = [](const base::Context&, const stream::Transfer&, const stream::ReceiptCheck&) {
    return base::Result<direct::Sent>(base::Fail(direct::ErrIsolation));
  };
  const auto isolated = Do("POST", "/deliveries/" + id + "/send");
  // Missing isolation is a failure of this installation and not an outcome of the transfer, so the
  // caller gets 503. The reason is still kept in the row.
  EXPECT_EQ(isolated.code(), 503);
  EXPECT_EQ(isolated.body(), "{\"error\":{\"code\":\"ISOLATION_UNAVAILABLE\"}}\n");
  EXPECT_EQ(Column(id, "last_error"), "ISOLATION_UNAVAILABLE");

  // The recipient stores the transfer and answers with its receipt.
  const receipt::Saved saved{base::uuid::NewV4(), kDeliveryNow + std::chrono::seconds(1)};
  clock_.Advance(std::chrono::seconds(3));
  const std::string answer = SignedReceipt(id, saved);
  const receipt::Expected expected = ExpectedFor(id);
  // Plays the recipient: it checks that the stored document is what arrives, then hands the
  // receipt to the caller's check before reporting success. A refused receipt must not come back
  // as Sent, so the error is joined to ErrUnconfirmed.
  send_ = [&](const base::Context& ctx, const stream::Transfer& transfer,
              const stream::ReceiptCheck& check) -> base::Result<direct::Sent> {
    EXPECT_EQ(transfer.Payload, expected.OriginalDocument);
    stream::Delivered ack;
    ack.ID = transfer.ID;
    ack.Receipt = answer;
    if (base::Error err = check(ctx, ack))
      return base::Fail(base::Join({direct::ErrUnconfirmed, err}));
    // The endpoint that was reached goes back with the acknowledgement and ends up in
    // last_endpoint.
    return direct::Sent{ack, "192.168.1.20:4100"};
  };
  const auto sent = Do("POST", "/deliveries/" + id + "/send");
  ASSERT_EQ(sent.code(), 200) << sent.body();
  EXPECT_EQ(Text(Data(sent), "status"), "RECEIVED");
  // Earlier sends left an error on this attempt. Success removes the member altogether instead of
  // answering it empty.
  EXPECT_EQ(Data(sent).Find("lastError"), nullptr);
  EXPECT_EQ(Column(id, "last_endpoint"), "192.168.1.20:4100");
  // The escape encoding leaves plain ASCII without backslashes unchanged, so the column can be
  // compared directly with the receipt text.
  EXPECT_EQ(Column(id, "encode(receipt, 'escape')"), answer);

  // A received attempt is answered as it is, without any connection.
  const int before = sends_;
  const auto again = Do("POST", "/deliveries/" + id + "/send");
  EXPECT_EQ(again.code(), 200);
  EXPECT_EQ(Text(Data(again), "status"), "RECEIVED");
  EXPECT_EQ(sends_, before);

  // The next attempt to that recipient starts from the endpoint that worked.
  RaiseRevision(2);
  const std::string next = Text(Prepare(), "id");
  // Copied at preparation, before anything was sent for this attempt.
  EXPECT_EQ(Column(next, "last_endpoint"), "192.168.1.20:4100");
  send_ = [](const base::Context&, const stream::Transfer&, const stream::ReceiptCheck&) {
    return base::Result<direct::Sent>(base::Fail(direct::ErrRejected));
  };
  EXPECT_EQ(Do("POST", "/deliveries/" + next + "/send").code(), 200);
  // Shows that the stored endpoint is really passed to the send function and does not merely sit
  // in the row.
  EXPECT_EQ(seen_endpoint_, "192.168.1.20:4100");
}

TEST_F(SiblingDeliveryTest, ASendAndAnImportOfOneAttemptExcludeEachOther) {
  const std::string id = Text(Prepare(), "id");
  const receipt::Saved saved{base::uuid::NewV4(), kDeliveryNow + std::chrono::seconds(1)};
  clock_.Advance(std::chrono::seconds(2));
  // Signed before the send so that the other thread has a valid receipt: the 409 it meets can then
  // only come from the send holding the attempt.
  const std::string answer = SignedReceipt(id, saved);
  int during = 0;
  std::string status_during;
  send_ = [&](const base::Context&, const stream::Transfer&,
              const stream::ReceiptCheck&) -> base::Result<direct::Sent> {
    // Another request while this send holds the attempt: its own thread and connection.
    std::thread other([&] {
      during = Do("POST", "/deliveries/" + id + "/receipt", answer).code();
      status_during = Column(id, "status");
    });
    // Joined before the send returns, so the import runs entirely while the attempt is held. The
    // join also makes both captured results visible to this thread.
    other.join();
    return base::Fail(base::Join({direct::ErrUnconfirmed, base::Error("reset")}));
  };
  const auto sent = Do("POST", "/deliveries/" + id + "/send");
  EXPECT_EQ(sent.code(), 200) << sent.body();
  // The import is turned away at once and does not wait for the send to end. Waiting would
  // deadlock here, as the send in turn waits for this thread.
  EXPECT_EQ(during, 409);
  // UNKNOWN is already visible from another connection while the transfer runs. Were the process
  // to stop now, the row would not claim that nothing had been sent.
  EXPECT_EQ(status_during, "UNKNOWN");
  EXPECT_EQ(Column(id, "last_error"), "UNCONFIRMED");
  // Once the send is over the receipt is taken.
  EXPECT_EQ(Do("POST", "/deliveries/" + id + "/receipt", answer).code(), 200);
  EXPECT_EQ(Column(id, "status"), "RECEIVED");
  // The receipt settles the attempt, so the error of the broken send is cleared.
  EXPECT_EQ(Column(id, "last_error"), "");
}

TEST_F(SiblingDeliveryTest, SendsNeedTheHelperAndAnOpenGate) {
  const std::string id = Text(Prepare(), "id");
  std::filesystem::remove(helper_);
  const int before = sends_;
  const auto rec = Do("POST", "/deliveries/" + id + "/send");
  EXPECT_EQ(rec.code(), 503) << rec.body();
  // The attempt is marked UNKNOWN before the helper is found missing, so it leaves PREPARED
  // although the send function was not called and no error is recorded.
  EXPECT_EQ(Column(id, "status"), "UNKNOWN");
  EXPECT_EQ(Column(id, "last_error"), "");
  EXPECT_EQ(sends_, before);
  std::ofstream(helper_) << "helper";

  // A marker that appears while the transfer runs fails the receipt check.
  const receipt::Saved saved{base::uuid::NewV4(), kDeliveryNow + std::chrono::seconds(1)};
  clock_.Advance(std::chrono::seconds(2));
  const std::string answer = SignedReceipt(id, saved);
  // The marker is absent when the send begins and appears before the receipt is checked, so the
  // check has to look at the gate again and not trust its state at the start.
  send_ = [&](const base::Context& ctx, const stream::Transfer& transfer,
              const stream::ReceiptCheck& check) -> base::Result<direct::Sent> {
    Mark(".varnestra-transfer-source-freeze");
    stream::Delivered ack;
    ack.ID = transfer.ID;
    ack.Receipt = answer;
    if (base::Error err = check(ctx, ack))
      return base::Fail(base::Join({direct::ErrUnconfirmed, err}));
    return direct::Sent{ack, "192.168.1.20:4100"};
  };
  const auto frozen = Do("POST", "/deliveries/" + id + "/send");
  // An ordinary ErrUnconfirmed answers 200 with UNCONFIRMED. Here the joined error also carries
  // the closed gate, which takes precedence: 403 and no recorded error, while the attempt stays
  // UNKNOWN.
  EXPECT_EQ(frozen.code(), 403) << frozen.body();
  EXPECT_EQ(Column(id, "status"), "UNKNOWN");
  EXPECT_EQ(Column(id, "last_error"), "");
}

// The intake's side of the results check as the field-report intake keeps batches: the stored
// envelope verified as of its acceptance, its records read with their exact bytes.
class FakeStoredBatches : public StoredReportBatches {
 public:
  // Verifies the envelope first, then compares its header with the batch columns, and only then
  // reads the records. Each failure gives the same ErrForbidden.
  base::Result<std::vector<StoredReportRecord>> VerifiedRecords(
      const base::Context& ctx, base::pg::Tx&, const StoredReportBatch& batch) override {
    // Checked as of accepted_at and not as of now. The batch's envelope ends 240 s after the
    // start, yet a delivery renewed at 300 s still has to be backed by it.
    base::Result<verification::Verified> v = verifier.RevalidateStored(
        ctx, verification::Envelope{batch.header, batch.payload, batch.signature},
        batch.accepted_at);
    if (!v) return base::Fail(ledger::ErrForbidden);
    const verification::Header h = v->Header();
    // A good signature alone does not tie the envelope to this row. The signed company, product,
    // installation, case and message have to agree with the columns, or a genuine batch could
    // stand in for another one.
    if (h.CompanyID != batch.company || h.Product != "tuvo" ||
        h.InstallationID != batch.installation || h.TargetScope != batch.case_id.ToString() ||
        h.MessageID != batch.message_id) {
      return base::Fail(ledger::ErrForbidden);
    }
    // record_spans keeps the byte range of each value, which the loop below needs to cut the
    // records out of the payload.
    base::Result<Value> doc = base::json::Parse(batch.payload, {.record_spans = true});
    if (!doc) return base::Fail(ledger::ErrForbidden);
    std::vector<StoredReportRecord> out;
    for (const Value& r : ledger::tree::List(*doc, "records")) {
      // Cut from the signed bytes, because writing the parsed record again could change spacing or
      // key order and with them the digest.
      std::string raw = batch.payload.substr(r.span().begin, r.span().end - r.span().begin);
      // Taken before raw is moved into the result. The matcher below captures the digest by value
      // because it outlives this turn of the loop.
      const std::string digest = base::crypto::Sha256Hex(raw);
      out.push_back({std::string(ledger::tree::Text(r, "id")), ledger::tree::Integer(r, "revision"),
                     std::move(raw), [digest](const Value& report) {
                       return ledger::tree::Text(report, "contentHash") == digest;
                     }});
    }
    return out;
  }
  verification::Verifier verifier;
};

constexpr std::string_view kResultsRecord = "de100000-0000-4000-8000-0000000000a1";

class ResultsDeliveryTest : public SiblingDeliveryTest {
 protected:
  // Adds to the base fixture an inbound permission, a batch verifier and one stored batch with the
  // report made of it.
  void SetUp() override {
    SiblingDeliveryTest::SetUp();
    // A failed ASSERT only leaves the base SetUp and not this one. Going on would use a client or
    // deliveries that were never made.
    if (HasFatalFailure()) return;
    fake_->Reply("POST /api/product-exchange/check",
                 {200, vtest::FakeProductExchangeAuthority::Data(R"({"authorized":true})")});
    batches_ = std::make_shared<FakeStoredBatches>();
    // Accepts only envelopes of type FIELD_REPORTS addressed to this installation's own identity,
    // on the same clock as everything else.
    batches_->verifier = verification::Verifier{
        client_, client_, own_.key.identity, {"FIELD_REPORTS"}, clock_.AsClock()};
    deliveries_->SetStoredReportBatches(batches_);
    StoreBatch();
  }

  // One signed batch of the sibling with one record, stored as the intake stores it, and the
  // report the case made of it.
  void StoreBatch() {
    // These exact bytes appear in the signed payload, in the revision row and, as a digest, in the
    // case's report. They are kept in one member so that the places agree.
    record_ = R"({"id":")" + std::string(kResultsRecord) + R"(","revision":1,"note":"wall done"})";
    const std::string payload = R"({"records":[)" + record_ + "]}";
    message_ = base::uuid::NewV4().ToString();
    // The sibling is the sender here and this installation the recipient, the reverse of the
    // deliveries under test. The 300 s window runs from 60 s before the start to 240 s after it,
    // and the stored acceptance at 30 s before lies inside.
    const verification::Header h{
        .Protocol = "tarnvik-product-exchange/v1",
        .MessageID = message_,
        .TransferID = base::uuid::NewV4().ToString(),
        .CompanyID = db_.organization().ToString(),
        .Product = "tuvo",
        .InstallationID = std::string(kDeliveryTuvoInstallation),
        .KeyID = tuvo_.key.identity.KeyID,
        .KeyGeneration = 1,
        .ActorSubject = "device:tuvo",
        .RecipientCompanyID = db_.organization().ToString(),
        .RecipientProduct = "varnestra",
        .RecipientInstallationID = std::string(kDeliveryOwnInstallation),
        .TargetScope = case_.ToString(),
        .PayloadType = "FIELD_REPORTS",
        .PayloadSHA256 = base::crypto::Sha256Hex(payload),
        .CreatedAt = kDeliveryNow.UnixSeconds() - 60,
        .ExpiresAt = kDeliveryNow.UnixSeconds() + 240,
    };
    const std::string header = verification::EncodeHeader(h);
    // Only the header is signed. The payload is covered through PayloadSHA256 in it, so altering
    // either one breaks the verification.
    const auto signature = base::crypto::Ed25519Sign(tuvo_.signing.seed, header);
    ASSERT_TRUE(signature);
    const std::string org = db_.organization().ToString();
    // No column list, so the values follow the column order of the table; the same holds for the
    // next two inserts.
    db_.Exec(
        "INSERT INTO execution_tuvo_report_batches VALUES ($1, 'tuvo', $2, $3, $4, $5, $6, $7, "
        "$8, $9, $10)",
        org, std::string(kDeliveryTuvoInstallation), message_, h.TransferID,
        base::pg::Param::Uuid(base::uuid::NewV4().ToString()), case_,
        base::pg::Param::Bytea(
            std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size())),
        base::pg::Param::Bytea(
            std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())),
        base::pg::Param::Bytea(*signature),
        base::pg::Param::Timestamptz((kDeliveryNow - std::chrono::seconds(30)).UnixMicros()));
    db_.Exec(
        "INSERT INTO execution_tuvo_report_sources VALUES ($1, 'tuvo', $2, 'tuvo.field-report', "
        "$3, $4)",
        org, std::string(kDeliveryTuvoInstallation), base::pg::Param::Uuid(kResultsRecord), case_);
    // The id the case gives the sibling's report, distinct from the sibling's own record id. The
    // revision row and the report in SetCase both use it, which links the two.
    receiver_ = base::uuid::NewV4().ToString();
    db_.Exec(
        "INSERT INTO execution_tuvo_report_revisions VALUES ($1, 'tuvo', $2, "
        "'tuvo.field-report', $3, 1, $4, $5, $6, $7)",
        org, std::string(kDeliveryTuvoInstallation), base::pg::Param::Uuid(kResultsRecord),
        base::pg::Param::Uuid(receiver_), base::crypto::Sha256Hex(record_),
        base::pg::Param::Bytea(
            std::span(reinterpret_cast<const uint8_t*>(record_.data()), record_.size())),
        message_);
    // Revision 1 was inserted by the base SetUp without reports. This puts the report in and moves
    // the case to 2.
    SetCase(2, "");
  }
  // The case at that revision with the sibling's report and the feedback given.
  void SetCase(int64_t revision, std::string_view feedback) {
    std::string doc = CaseDocument(revision);
    const std::string report =
        R"({"id":")" + receiver_ + R"(","sourceCompanyId":")" + db_.organization().ToString() +
        R"(","sourceProduct":"tuvo","sourceInstallationId":")" +
        std::string(kDeliveryTuvoInstallation) +
        R"(","sourceNamespace":"tuvo.field-report","sourceRecordId":")" +
        std::string(kResultsRecord) + R"(","revision":1,"contentHash":")" +
        base::crypto::Sha256Hex(record_) + R"(","verification":"UNVERIFIED"})";
    // Replaces the 12 characters of the empty reports array. If CaseDocument no longer held that
    // text, find would give npos and replace would throw, so a mismatch does not pass unnoticed.
    doc.replace(doc.find(R"("reports":[])"), 12, R"("reports":[)" + report + "]");
    // With no feedback the key is left out altogether. Otherwise the array goes in before events,
    // in place of the 11 characters of the empty one.
    if (!feedback.empty()) {
      doc.replace(doc.find(R"("events":[])"), 11,
                  R"("feedback":[)" + std::string(feedback) + R"(],"events":[])");
    }
    db_.Exec("UPDATE execution_billing_cases SET revision = $2, document = $3::jsonb WHERE id = $1",
             case_, revision, doc);
  }
  base::http::ResponseRecorder Results(const std::string& method, const std::string& path,
                                       std::string body = "") {
    return served_->Do(method,
                       "/api/v1/execution-cases/" + case_.ToString() + "/report-results" + path,
                       user_, std::move(body));
  }
  Value PrepareResults() {
    const auto rec =
        Results("POST", "/deliveries",
                R"({"recipientInstallationId":")" + std::string(kDeliveryTuvoInstallation) + "\"}");
    EXPECT_EQ(rec.code(), 201) << rec.body();
    return Data(rec);
  }
  std::string ResultsColumn(const std::string& attempt, std::string_view column) {
    // column comes from the test's own fixed list
    return db_.Text("SELECT " + std::string(column) +
                        "::text FROM execution_report_results_deliveries WHERE id = $1",
                    base::pg::Param::Uuid(attempt));
  }

  std::shared_ptr<FakeStoredBatches> batches_;
  std::string record_;
  std::string message_;
  std::string receiver_;
};

TEST_F(ResultsDeliveryTest, ADeliveryAnswersWhatTheSiblingSent) {
  const Value first = PrepareResults();
  const std::string id = Text(first, "id");
  EXPECT_EQ(Text(first, "status"), "PREPARED");
  // The count of items belongs to the work catalogue; report results leave the member out.
  EXPECT_EQ(first.Find("itemCount"), nullptr);
  EXPECT_EQ(Number(first, "caseRevision"), 2);
  EXPECT_EQ(Text(PrepareResults(), "id"), id);

  const std::string payload =
      db_.Text("SELECT convert_from(payload, 'UTF8') FROM execution_report_results_outbox");
  base::Result<ReportResults> doc = decodeReportResults(payload);
  ASSERT_TRUE(doc) << payload;
  ASSERT_EQ(doc->records.size(), 1u);
  EXPECT_EQ(doc->records[0].sourceRecordId, kResultsRecord);
  // Without feedback the status is the verification state the case holds for the report.
  EXPECT_EQ(doc->records[0].status, "UNVERIFIED");

  // Still answerable after the case moved on while its record stays backed and matching.
  SetCase(3, R"({"id":"de100000-0000-4000-8000-0000000000f1","revision":1,"recordId":")" +
                 receiver_ + R"(","kind":"INFO","message":"seen"})");
  // The case is now at revision 3 with feedback, but the record of the first document is still
  // stored and its digest still matches the report, so the older attempt can be exported.
  const auto exported = Results("GET", "/deliveries/" + id + "/export");
  EXPECT_EQ(exported.code(), 200) << exported.body();
  const Value later = PrepareResults();
  // The feedback and new revision give a new batch, while the first stays as it was.
  EXPECT_NE(Text(later, "outboxId"), Text(first, "outboxId"));

  // A receipt of the sibling confirms it.
  const receipt::Saved saved{base::uuid::NewV4(), kDeliveryNow + std::chrono::seconds(1)};
  clock_.Advance(std::chrono::seconds(2));
  // Read here by hand because ExpectedFor looks only at the catalogue's table.
  auto row = db_.pool().QueryRow(
      db_.ctx(),
      "SELECT header, document, transport_id::text FROM execution_report_results_deliveries "
      "WHERE id = $1",
      base::pg::Param::Uuid(id));
  ASSERT_TRUE(row);
  const auto header = row->Get<base::pg::Bytes>(0).value_or(base::pg::Bytes());
  const auto document = row->Get<base::pg::Bytes>(1).value_or(base::pg::Bytes());
  const receipt::Expected expected{std::string(header.begin(), header.end()),
                                   std::string(document.begin(), document.end()),
                                   *base::uuid::Parse(row->Get<std::string>(2).value_or(""))};
  base::Result<std::string> signed_receipt = receipt::Sign(
      base::Context::Background(), client_, tuvo_.Private64(), clock_.Peek(), expected, saved);
  ASSERT_TRUE(signed_receipt);
  const auto received = Results("POST", "/deliveries/" + id + "/receipt", *signed_receipt);
  EXPECT_EQ(received.code(), 200) << received.body();
  EXPECT_EQ(ResultsColumn(id, "status"), "RECEIVED");
}

TEST_F(ResultsDeliveryTest, StoredBatchesMustStillBackTheDocument) {
  const std::string id = Text(PrepareResults(), "id");
  // Both changes leave the delivery's own rows alone and alter only what backs them. The added
  // space is harmless JSON but changes the digest, and its restore cuts that one byte off again.
  // The broken signature comes last and needs no restore.
  struct Case {
    std::string name;
    std::string change, restore;
  } const kCases[] = {
      {"record bytes altered",
       "UPDATE execution_tuvo_report_revisions SET record_bytes = record_bytes || '\\x20'::bytea",
       "UPDATE execution_tuvo_report_revisions SET record_bytes = "
       "substring(record_bytes from 1 for length(record_bytes) - 1)"},
      {"batch signature broken",
       "UPDATE execution_tuvo_report_batches SET signature = decode(repeat('00', 64), 'hex')", ""},
  };
  // Shows that the export works before any change, so that each 403 below can be put down to the
  // change.
  ASSERT_EQ(Results("GET", "/deliveries/" + id + "/export").code(), 200);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db_.Exec(c.change);
    EXPECT_EQ(Results("GET", "/deliveries/" + id + "/export").code(), 403);
    // A new preparation is refused along with the export, so an attempt already signed gives no
    // way round the lost backing.
    EXPECT_EQ(
        Results("POST", "/deliveries",
                R"({"recipientInstallationId":")" + std::string(kDeliveryTuvoInstallation) + "\"}")
            .code(),
        403);
    if (!c.restore.empty()) db_.Exec(c.restore);
  }
}

TEST_F(ResultsDeliveryTest, ASignedEnvelopeFillsAtMost16MiB) {
  const std::string id = Text(PrepareResults(), "id");
  // Length of padded base64: 3 bytes give 4 characters, 4 bytes give 8.
  const auto b64 = [](size_t n) { return (n + 2) / 3 * 4; };
  // Everything in the document but the payload's base64 keeps its length from one attempt to
  // the next: ids, digests and times of fixed width.
  const size_t payload =
      std::stoul(db_.Text("SELECT length(payload)::text FROM execution_report_results_outbox"));
  // What the envelope takes besides the payload, measured on a real attempt instead of being
  // computed from its fields.
  const size_t fixed = std::stoul(ResultsColumn(id, "length(document)")) - b64(payload);
  // The largest payload whose envelope fits, and one byte more (one more base64 group).
  const size_t fits = (kMaxDeliveryEnvelopeBytes - fixed) / 4 * 3;
  // Whole groups only. With 10 characters left, two groups of 4 fit, so 6 payload bytes take 8
  // characters, while a seventh opens a third group and needs 12.
  ASSERT_LE(fixed + b64(fits), kMaxDeliveryEnvelopeBytes);
  ASSERT_GT(fixed + b64(fits + 1), kMaxDeliveryEnvelopeBytes);
  // The case moves on, so a stored batch is answered as it was built; white space after it is
  // still the same report results to the reader.
  SetCase(3, "");
  // Cuts the payload back to its original length before padding, so it can be called again with a
  // smaller size, as happens below.
  const auto pad_to = [&](size_t size) {
    db_.Exec(
        "UPDATE execution_report_results_outbox SET payload = substring(payload from 1 for "
        "$1::int) "
        "|| convert_to(repeat(' ', $2::int), 'UTF8')",
        static_cast<int64_t>(payload), static_cast<int64_t>(size - payload));
    // Recomputed so that the padded payload agrees with its hash; otherwise the renewal would be
    // refused as altered and the size limit would not be reached.
    db_.Exec(
        "UPDATE execution_report_results_outbox SET payload_hash = encode(sha256(payload), "
        "'hex')");
  };
  // Ends the first attempt's window, since renewal conflicts before that.
  clock_.Advance(std::chrono::seconds(300));
  pad_to(fits + 1);
  const auto over = Results("POST", "/deliveries/" + id + "/renew", "{}");
  EXPECT_EQ(over.code(), 422) << over.body();
  // The envelope that was too large left no attempt behind, so the same attempt can be renewed
  // again with the smaller payload.
  EXPECT_EQ(db_.Text("SELECT count(*)::text FROM execution_report_results_deliveries"), "1");

  pad_to(fits);
  const auto renewed = Results("POST", "/deliveries/" + id + "/renew", "{}");
  ASSERT_EQ(renewed.code(), 200) << renewed.body();
  const std::string next = Text(Data(renewed), "id");
  // Confirms that the fixed part did really keep its length, which the whole calculation rests on.
  EXPECT_EQ(std::stoul(ResultsColumn(next, "length(document)")), fixed + b64(fits));
}

TEST_F(ResultsDeliveryTest, RoutesAndWindows) {
  const std::string id = Text(PrepareResults(), "id");
  const std::string invalid = "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n";
  const std::string plain = "404 page not found\n";
  const std::string r(kDeliveryTuvoInstallation);
  // Stricter than the catalogue's routes: send and renew want an empty JSON object as body, where
  // the catalogue takes none. The order of checks differs as well: an unknown action gives 404
  // even with a malformed id, and a malformed id counts only for a known action.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } const kCases[] = {
      {"POST", "/deliveries", R"({"recipientInstallationId":null})", 422, invalid},
      {"POST", "/deliveries",
       R"({"recipientInstallationId":")" + r + R"(","recipientInstallationId":")" + r + R"("})",
       422, invalid},
      {"POST", "/deliveries", R"({"recipientInstallationId":")" + r + R"(","x":1})", 422, invalid},
      {"POST", "/deliveries", "{}", 422, invalid},
      {"POST", "/deliveries/" + id + "/send", "", 422, invalid},
      {"POST", "/deliveries/" + id + "/send", R"({"a":1})", 422, invalid},
      {"POST", "/deliveries/" + id + "/renew", "", 422, invalid},
      {"POST", "/deliveries/not-a-uuid/cancel", "", 404, plain},
      {"POST", "/deliveries/not-a-uuid/receipt", "receipt", 422, invalid},
      {"POST", "/deliveries/not-a-uuid/send", "{}", 422, invalid},
      {"GET", "/recipients", "", 404, plain},
      {"POST", "/deliveries/" + id + "/receipt", std::string(16'336, 'r'), 422, invalid},
  };
  for (const Case& c : kCases) {
    // The body is cut to 40 characters so that the receipt of 16'336 bytes does not fill the
    // trace.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    auto rec = Results(c.method, c.path, c.body);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.answer);
  }
  // Still the one attempt from the start: no refused request stored anything.
  EXPECT_EQ(db_.Text("SELECT count(*)::text FROM execution_report_results_deliveries"), "1");

  // Report results still PREPARED after their window are renewed, never sent.
  clock_.Advance(std::chrono::seconds(300));
  const int before = sends_;
  // Turned away before the attempt is marked, so it stays PREPARED and can be renewed, and the
  // send function is not called.
  EXPECT_EQ(Results("POST", "/deliveries/" + id + "/send", "{}").code(), 409);
  EXPECT_EQ(ResultsColumn(id, "status"), "PREPARED");
  EXPECT_EQ(sends_, before);
  const auto renewed = Results("POST", "/deliveries/" + id + "/renew", "{}");
  ASSERT_EQ(renewed.code(), 200) << renewed.body();
  const std::string next = Text(Data(renewed), "id");
  const auto sent = Results("POST", "/deliveries/" + next + "/send", "{}");
  EXPECT_EQ(sent.code(), 200) << sent.body();
  // The fixture's default send_ refuses the session, so this shows that the renewed attempt got as
  // far as the connection.
  EXPECT_EQ(Text(Data(sent), "lastError"), "NOT_CONFIRMED");
  EXPECT_EQ(seen_request_.PayloadType, "REPORT_RESULTS");
}

TEST_F(ResultsDeliveryTest, NothingIsAnsweredForARecipientThatSentNothing) {
  // This installation has no stored batch, so there is nothing to answer. That gives 422, where
  // the catalogue refuses a recipient it is not paired with by 403.
  const auto rec = Results("POST", "/deliveries",
                           R"({"recipientInstallationId":"11111111-2222-4333-8444-555555555555"})");
  EXPECT_EQ(rec.code(), 422) << rec.body();
  EXPECT_EQ(db_.Text("SELECT count(*)::text FROM execution_report_results_outbox"), "0");
}

}  // namespace
}  // namespace executionbilling::sibling::delivery
