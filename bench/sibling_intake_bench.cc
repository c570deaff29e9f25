// Signed sibling documents in. (1) A signed field-report batch of 500 records and about 10 MiB
// imported into a case that already holds 5,000 reports (decode of the envelope, verification
// against a fake authority over HTTPS on loopback, strict reading, the three inbox tables, the
// projection and the case write), beside the case ledger's own IMPORT_REPORTS of the same records
// into a case of the same size, in the same run. (2) The decode and verification of a 16 MiB
// signed envelope, beside a bare Base64 decode of its payload and an Ed25519 verification of its
// header. Needs a migrated database in DATABASE_URL: bench/sibling_intake.sh starts one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/clock.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "platform/localtransfer/verification/verification.h"
#include "platform/members/store.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace {

namespace authority = platform::localtransfer::authority;
namespace verification = platform::localtransfer::verification;
using base::json::Value;
using base::uuid::Uuid;

const base::Context kCtx = base::Context::Background();
// The sending installation's id. The signed header, the ledger batch's source, the authority's key
// identity and the catalogue row all take it from here, so that they agree.
constexpr std::string_view kTuvo = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr int kRecords = 500;
// 15,000 bytes divide by 3, so each record's Base64 is exactly 20,000 characters without padding,
// and 500 records carry 10,000,000.
constexpr size_t kEvidenceBytes = 15'000;  // about 10 MiB of base64 over 500 records

// Returns the text as a complete JSON string, quotes included, so callers add none of their own.
std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

// State that Setup fills and the benchmarks then share. Members are destroyed in reverse order, so
// the store goes before the fake authority, its CA and, last, the database whose pool it was built
// on.
struct World {
  std::optional<bench::Database> db;
  std::unique_ptr<vtest::TestCA> ca;
  std::unique_ptr<vtest::FakeProductExchangeAuthority> fake;
  std::shared_ptr<executionbilling::Store> store;
  std::string company, installation, item, subject;
  base::crypto::Ed25519KeyPair tuvo;
  std::string key_id;
  // Signed batches go into ours_case and ledger imports into peer_case, so neither side's growth
  // changes the size the other works on.
  std::string ours_case, peer_case;
  // The revision the next ledger import into peer_case must state. It carries on from seeding
  // through all benchmark iterations.
  int64_t peer_revision = 0;
  std::string evidence;  // one evidence object, shared by every record
};

World& W() {
  static World w;
  return w;
}

// Both batch builders draw on this, so the two sides import the same fields; the sibling format
// alone adds journalId. The item, its revision 1 and the unit m have to match the catalogue row
// that Setup inserts.
std::string Record(const std::string& id, bool journal) {
  World& w = W();
  std::string r = R"({"id":)" + Quoted(id) + R"(,"revision":1,"itemId":)" + Quoted(w.item) +
                  R"(,"itemRevision":1,"authorSubject":)" + Quoted(w.subject) +
                  R"(,"recordDate":"2027-01-15","recordedAt":"2027-01-15T08:30:00+08:00",)"
                  R"("location":"Level 3","purpose":"COMPLETION","quantity":"1.5","unit":"m",)"
                  R"("progressStatus":"IN_PROGRESS","note":"poured","evidence":[)" +
                  w.evidence + "]";
  if (journal) r += R"(,"journalId":"journal-1")";
  return r + "}";
}

// Fresh ids for each batch keep a repeated import from naming records that an earlier one already
// brought in.
std::vector<std::string> RecordIds(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(base::uuid::NewV4().ToString());
  return ids;
}

std::string SiblingBatch(const std::vector<std::string>& ids) {
  std::string out = R"({"format":"tarnvik-field-reports/v2","kind":"FIELD_REPORTS","batchId":)" +
                    Quoted(base::uuid::NewV4().ToString()) +
                    R"(,"createdAt":"2027-01-15T09:00:00Z","caseId":)" + Quoted(W().ours_case) +
                    R"(,"catalogRevision":1,"records":[)";
  // Appends rather than operator+, which g++ 12 at -O2 flags with a false -Wrestrict.
  for (size_t i = 0; i < ids.size(); ++i) out.append(i > 0 ? "," : "").append(Record(ids[i], true));
  return out + "]}";
}

// Carries no case id of its own: LedgerImport names the target case. Seeding passes evidence =
// false, which keeps the ten batches per case small.
std::string LedgerBatch(const std::vector<std::string>& ids, bool evidence = true) {
  World& w = W();
  std::string out =
      R"({"format":"velmaris-field-exchange/v1","kind":"FIELD_REPORTS","batchId":)" +
      Quoted(base::uuid::NewV4().ToString()) +
      R"(,"createdAt":"2027-01-15T09:00:00Z","source":{"product":"tuvokestrand","installationId":)" +
      Quoted(kTuvo) + R"(,"organizationId":)" + Quoted(w.company) + R"(,"actorSubject":)" +
      Quoted(w.subject) +
      R"(},"caseId":null,"assignmentId":null,"assignmentRevision":null,"records":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string r = Record(ids[i], false);
    // Record embeds the evidence text verbatim, so cutting that exact text leaves "evidence":[]
    // and the JSON stays valid. Setup has to fill w.evidence before the first batch is built.
    if (!evidence) r.replace(r.find(w.evidence), w.evidence.size(), "");
    out += (i > 0 ? "," : "") + r;
  }
  return out + "]}";
}

// Builds a whole envelope around any payload: the header as plain JSON, the payload and the
// signature as Base64. The signature covers the header alone, and the header binds the payload
// through payloadSha256. The header goes into the document byte for byte as it was signed;
// formatting it again in between would break the signature.
std::string Signed(std::string_view payload) {
  World& w = W();
  // One reading of the clock serves both times, so the header spans exactly 300 seconds from
  // signing.
  const int64_t now = base::timeutil::SystemClock()().UnixSeconds();
  const std::string header =
      R"({"protocol":"tarnvik-product-exchange/v1","messageId":)" +
      Quoted(base::uuid::NewV4().ToString()) + R"(,"transferId":)" +
      Quoted(base::uuid::NewV4().ToString()) + R"(,"companyId":)" + Quoted(w.company) +
      R"(,"product":"tuvo","installationId":)" + Quoted(kTuvo) + R"(,"keyId":)" + Quoted(w.key_id) +
      R"(,"keyGeneration":1,"actorSubject":)" + Quoted(w.subject) + R"(,"recipientCompanyId":)" +
      Quoted(w.company) + R"(,"recipientProduct":"varnestra","recipientInstallationId":)" +
      Quoted(w.installation) + R"(,"targetScope":)" + Quoted(w.ours_case) +
      R"(,"payloadType":"FIELD_REPORTS","payloadSha256":)" +
      Quoted(base::crypto::Sha256Hex(payload)) + R"(,"createdAt":)" + std::to_string(now) +
      R"(,"expiresAt":)" + std::to_string(now + 300) + "}";
  auto sig = base::crypto::Ed25519Sign(w.tuvo.seed, header);
  std::string doc = R"({"header":)" + header + R"(,"payload":")";
  // Encodes straight into the document, which spares a second string of up to 16 MiB. The Base64
  // alphabet has no character that JSON must escape, so plain quotes around it are enough.
  base::encoding::AppendBase64Encode(doc, payload);
  doc += R"(","signature":)" +
         Quoted(base::encoding::Base64Encode(std::string(sig->begin(), sig->end()))) + "}";
  return doc;
}

// Parses the batch and runs it as one ledger command. The revision is both input and output: it is
// sent as the expected revision and raised by one on success, so a failed import leaves it as it
// was and the next call still states the right one.
base::Error LedgerImport(const std::string& case_id, int64_t& revision, const std::string& batch) {
  // The parse belongs to the measured work, as decoding the envelope does on the signed side. The
  // limit of 16,777,216 bytes leaves room above the roughly 10 MB of a full batch.
  base::Result<Value> body =
      base::json::Parse(R"({"batch":)" + batch + "}", {.max_bytes = 16 << 20, .max_depth = 64});
  if (!body) return body.error();
  executionbilling::ledger::Command cmd{.expected_revision = revision,
                                        .operation_id = base::uuid::NewV4(),
                                        .type = "IMPORT_REPORTS",
                                        .payload = std::move(*body),
                                        .has_payload = true};
  auto done = W().store->Execute(kCtx, W().db->actor, *base::uuid::Parse(case_id), cmd);
  if (!done) return done.error();
  ++revision;
  return {};
}

// Stops at the first step that fails. The order matters: the database comes before the store, the
// key before the replies that serve it, the evidence before any batch, and the case ids before the
// catalogue row.
bool Setup() {
  World& w = W();
  int code = 0;
  w.db = bench::OpenDatabase("sibling_intake_bench", "bench/sibling_intake.sh", &code);
  if (!w.db) return false;
  auto& pool = w.db->pool;
  w.company = base::uuid::NewV4().ToString();
  w.installation = base::uuid::NewV4().ToString();
  w.item = base::uuid::NewV4().ToString();
  w.subject = "tarnvik:" + base::uuid::NewV4().ToString();
  // Prints which step failed and why, and returns whether it succeeded, so that steps can be
  // chained in one condition.
  auto ok = [](base::Result<int64_t> r, const char* what) {
    if (!r)
      std::fprintf(stderr, "sibling_intake_bench: %s: %s\n", what, r.error().Message().c_str());
    return r.has_value();
  };
  // Binds this database to the company and installation that Signed names as recipient, then makes
  // the benchmark's user an administrator of the same company. The || runs the update once the
  // insert has succeeded.
  if (!ok(pool.Exec(kCtx,
                    "INSERT INTO company_binding (installation_id, organization_id, "
                    "organization_name, hostname, stage, created_at, updated_at) VALUES ($1, $2, "
                    "'Acme', 'acme.velmaris.com', 'ACTIVE', now(), now())",
                    base::pg::Param::Uuid(w.installation), base::pg::Param::Uuid(w.company)),
          "binding") ||
      !ok(pool.Exec(kCtx,
                    "UPDATE local_users SET local_role='ADMIN', is_active=true, "
                    "tarnvik_organization_id=$2 WHERE id=$1",
                    w.db->actor, base::pg::Param::Uuid(w.company)),
          "actor")) {
    return false;
  }
  auto members = std::make_shared<platform::members::Store>(pool, base::timeutil::SystemClock());
  auto access = std::make_shared<quoteaccess::Store>(pool, base::timeutil::SystemClock(), members);
  char dir[] = "/tmp/sibling-bench-XXXXXX";
  // mkdtemp writes the final name over the X characters, hence a writable array and not a string
  // constant.
  if (::mkdtemp(dir) == nullptr) return false;
  w.store = std::make_shared<executionbilling::Store>(pool, base::timeutil::SystemClock(), access,
                                                      nullptr, std::string(dir) + "/attachments");

  auto ca = vtest::TestCA::Create();
  if (!ca) return false;
  // The CA moves to its final place on the heap before the fake authority starts with it, so its
  // address does not change afterwards.
  w.ca = std::make_unique<vtest::TestCA>(std::move(*ca));
  auto fake = vtest::FakeProductExchangeAuthority::Start(*w.ca);
  if (!fake) return false;
  w.fake = std::move(*fake);
  auto client = authority::New(
      w.fake->origin(), [](const base::Context&) { return std::string("credential"); },
      w.fake->Transport());
  if (!client) return false;
  w.tuvo = base::crypto::Ed25519Generate();
  authority::Key key;
  // The key id is derived from the public key. It is kept in w.key_id too, because the signed
  // header, the reply's path and the local verifier must all name the same key.
  key.identity = {w.company, "tuvo", std::string(kTuvo), authority::SigningKeyID(w.tuvo.public_key),
                  1};
  w.key_id = key.identity.KeyID;
  key.ActorSubject = w.subject;
  key.SigningPublicKey = base::encoding::Base64Encode(w.tuvo.public_key);
  // The private half is dropped at once, since nothing here encrypts or decrypts.
  key.EncryptionPublicKey = base::encoding::Base64Encode(base::crypto::X25519Generate().public_key);
  key.ExpiresAt = base::timeutil::SystemClock()() + std::chrono::hours(24);
  // Both replies are fixed: the key is served under the path that ends in its id, and the check
  // answers authorized without looking at the request.
  w.fake->Reply("GET /api/product-exchange/keys/" + w.key_id,
                {200, vtest::FakeProductExchangeAuthority::Data(authority::KeyToJson(key))});
  w.fake->Reply("POST /api/product-exchange/check",
                {200, vtest::FakeProductExchangeAuthority::Data(R"({"authorized":true})")});
  executionbilling::exchange::DeviceSettings device;
  device.authority = *client;
  // The store needs the authority client before BM_SignedBatchIntake builds its Exchange on that
  // store.
  w.store->SetDeviceSettings(device);

  // The content is random despite its .png name. The digest is taken of these raw bytes, not of
  // their Base64 form.
  const std::vector<std::uint8_t> raw = base::crypto::RandomBytes(kEvidenceBytes);
  const std::string content(raw.begin(), raw.end());
  w.evidence = R"({"id":)" + Quoted(base::uuid::NewV4().ToString()) +
               R"(,"name":"slab.png","mimeType":"image/png","sha256":)" +
               Quoted(base::crypto::Sha256Hex(content)) + R"(,"contentBase64":)" +
               Quoted(base::encoding::Base64Encode(content)) + "}";

  // Two cases of 5,000 reports each, made by the ledger's own import.
  for (std::string* id : {&w.ours_case, &w.peer_case}) {
    auto c = w.store->Create(kCtx, w.db->actor, {.name = "Tower", .acceptance_basis = "signed"});
    if (!c) {
      std::fprintf(stderr, "sibling_intake_bench: case: %s\n", c.error().Message().c_str());
      return false;
    }
    *id = std::string(c->Find("id")->string_value());
    // A new case is taken to stand at revision 1, so ten imports of 500 records leave it at 11
    // with 5,000 reports.
    int64_t revision = 1;
    for (int i = 0; i < 10; ++i) {
      if (base::Error err = LedgerImport(*id, revision, LedgerBatch(RecordIds(kRecords), false))) {
        std::fprintf(stderr, "sibling_intake_bench: seed: %s\n", err.Message().c_str());
        return false;
      }
    }
    // The signed intake is called without an expected revision, so ours_case needs none
    // remembered.
    if (id == &w.peer_case) w.peer_revision = revision;
  }
  // Lists the one item that every record reports on. The stored digest is of this same text, so
  // the two must not be built separately. The INSERT names no columns, so the values have to
  // follow the table's own column order.
  const std::string catalog = R"({"case":{"id":)" + Quoted(w.ours_case) +
                              R"(,"revision":1},"items":[{"id":)" + Quoted(w.item) +
                              R"(,"revision":1,"unit":"m"}]})";
  return ok(
      pool.Exec(kCtx,
                "INSERT INTO execution_work_catalog_outbox VALUES ($1,$2,$3,$4,$5,1,"
                "convert_to($6,'UTF8'),$7,now())",
                base::uuid::NewV4(), w.company, w.installation, std::string(kTuvo),
                base::pg::Param::Uuid(w.ours_case), catalog, base::crypto::Sha256Hex(catalog)),
      "catalogue");
}

// Building and signing the document happen while the clock is paused; decoding, verification and
// import are timed. Each iteration leaves 500 more reports in the case: with three iterations and
// three repetitions it grows from 5,000 to 9,500, and the ledger's case grows in step.
void BM_SignedBatchIntake(benchmark::State& state) {
  World& w = W();
  const executionbilling::sibling::Exchange exchange(*w.store);
  const Uuid case_id = *base::uuid::Parse(w.ours_case);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string document = Signed(SiblingBatch(RecordIds(kRecords)));
    state.ResumeTiming();
    auto envelope = platform::localtransfer::receipt::DecodeDocument(document);
    // A decoding error is turned into the import's result type, so one check below handles both
    // failures.
    auto c = envelope ? exchange.ReceiveTuvoReports(kCtx, w.db->actor, case_id, *envelope)
                      : base::Result<Value>(base::Fail(envelope.error()));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    state.counters["bytes"] = static_cast<double>(document.size());
  }
}

void BM_LedgerImportReports(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string batch = LedgerBatch(RecordIds(kRecords));
    state.ResumeTiming();
    // Passes the shared revision by reference, so later repetitions go on from where this one
    // stopped.
    if (base::Error err = LedgerImport(w.peer_case, w.peer_revision, batch)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

// The 16 MiB envelope: a payload of 12 MiB, which base64 makes 16 MiB.
struct Big {
  // The document feeds the full verification; the other three strings hold the same content
  // already taken apart, for the bare comparison.
  std::string document, header, payload_b64;
  base::crypto::Ed25519KeyPair key;
  std::string signature;
};

// Plays both of the verifier's outside roles from memory: it returns the same key whatever id is
// asked for and approves every check. The envelope benchmark thus measures decoding and
// verification without any request to the authority.
class LocalKeys final : public verification::Resolver, public verification::Authorizer {
 public:
  explicit LocalKeys(verification::TrustedKey key) : key_(std::move(key)) {}
  base::Result<verification::TrustedKey> Resolve(const base::Context&,
                                                 std::string_view) const override {
    return key_;
  }
  base::Error Check(const base::Context&, const verification::Identity&, std::string_view,
                    std::string_view, std::string_view) const override {
    return {};
  }

 private:
  verification::TrustedKey key_;
};

// Built once, at the first call, which both benchmarks make before their timed loops. Setup must
// have run, because Signed takes the identities and the key from W().
Big& BigEnvelope() {
  static Big b = [] {
    Big out;
    // The 4,096 bytes taken off leave room for the rest of the document: 12,578,816 bytes become
    // 16,771,756 Base64 characters, 5,460 short of 16 MiB. The payload is not JSON, which does no
    // harm here because neither benchmark reads it as a batch.
    const std::vector<std::uint8_t> raw = base::crypto::RandomBytes((size_t{12} << 20) - 4096);
    const std::string payload(raw.begin(), raw.end());
    out.document = Signed(payload);
    auto env = platform::localtransfer::receipt::DecodeDocument(out.document);
    out.header = env->Header;
    out.signature = env->Signature;
    out.payload_b64 = base::encoding::Base64Encode(payload);
    return out;
  }();
  return b;
}

void BM_EnvelopeDecodeVerify(benchmark::State& state) {
  Big& b = BigEnvelope();
  World& w = W();
  verification::TrustedKey key;
  // Has to repeat the sender's identity as Signed writes it, down to key generation 1.
  key.Identity = {w.company, "tuvo", std::string(kTuvo), w.key_id, 1};
  key.PublicKey = std::string(w.tuvo.public_key.begin(), w.tuvo.public_key.end());
  key.ExpiresAt = base::timeutil::SystemClock()() + std::chrono::hours(1);
  auto local = std::make_shared<LocalKeys>(key);
  // The recipient and the payload type repeat what Signed puts in the header.
  verification::Verifier v{local,
                           local,
                           {w.company, "varnestra", w.installation, "", 0},
                           {"FIELD_REPORTS"},
                           base::timeutil::SystemClock()};
  // Verify takes the envelope by move, so each iteration has to decode a new one.
  for (auto _ : state) {
    auto env = platform::localtransfer::receipt::DecodeDocument(b.document);
    auto ok = env ? v.Verify(kCtx, std::move(*env))
                  : base::Result<verification::Verified>(base::Fail(env.error()));
    if (!ok) {
      state.SkipWithError(ok.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.counters["bytes"] = static_cast<double>(b.document.size());
}

// The least work the envelope could cost: one Base64 decode of the same payload and one signature
// check of the same header, with no JSON scan and no digest of the payload.
void BM_BareBase64AndEd25519(benchmark::State& state) {
  Big& b = BigEnvelope();
  World& w = W();
  for (auto _ : state) {
    auto payload = base::encoding::Base64Decode(b.payload_b64);
    const bool ok =
        payload && base::crypto::Ed25519Verify(w.tuvo.public_key, b.header, b.signature);
    if (!ok) {
      state.SkipWithError("bare verification failed");
      return;
    }
    benchmark::DoNotOptimize(payload);
  }
}

// A fixed count limits how far the two cases grow, since imported records stay. The envelope
// benchmarks leave nothing behind, so they run by time.
BENCHMARK(BM_SignedBatchIntake)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LedgerImportReports)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EnvelopeDecodeVerify)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareBase64AndEd25519)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Without DATABASE_URL a failed setup counts as skipped and exits with 0; with it set, the same
  // failure exits with 1.
  if (!Setup()) return std::getenv("DATABASE_URL") == nullptr ? 0 : 1;
  bench::RatioReporter reporter;
  // Both pairs share the machine's moments: interleaved, three repetitions, medians compared.
  if (!reporter.RunInterleaved(argc, argv, 3)) return 1;
  // The names given to Seconds must stay equal to the registered function names. The 1.5 and 2.0
  // are limits for the printed ratios; main still returns 0 afterwards.
  bench::RatioReporter::PrintAtMost("signed 500-record batch into 5,000 reports / IMPORT_REPORTS",
                                    reporter.Seconds("BM_SignedBatchIntake"),
                                    reporter.Seconds("BM_LedgerImportReports"), 1.5);
  bench::RatioReporter::PrintAtMost("16 MiB envelope decode+verify / base64+Ed25519",
                                    reporter.Seconds("BM_EnvelopeDecodeVerify"),
                                    reporter.Seconds("BM_BareBase64AndEd25519"), 2.0);
  return 0;
}
