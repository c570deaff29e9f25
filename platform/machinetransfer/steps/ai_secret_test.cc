/*
 * Runs the hand-over of a provider key from a frozen source to a quarantined target, with real
 * marker files in a temporary directory, a test database and a local HTTP server in the connector
 * service's place. The fixture brings both sides to the point where export and import succeed, and
 * the refusal tests then disturb that state or the file and check the error. The values in
 * challenge_ tie it together: they come partly from the target's generated keys and are copied
 * into the target binding, the source binding and the outcome body, so the three agree until a
 * test changes one.
 */
#include "platform/machinetransfer/steps/ai_secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/http/server.h"
#include "base/pg/pool.h"
#include "platform/ai/secret_store.h"
#include "platform/companyconnection/secret.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "tests/database/test_database.h"

namespace platform::machinetransfer::steps {
namespace {

namespace fs = std::filesystem;

const base::Context kAICtx = base::Context::Background();
const std::string kAITransfer = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kAIInstallation = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

std::string AIRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The connector service answering one outcome body for every request.
class AIOutcomeServer {
 public:
  AIOutcomeServer()
      : server_([this](base::http::ResponseWriter& w, base::http::Request&) {
          std::lock_guard lock(mu_);
          (void)w.Write(body_);
        }) {
    // Port 0 lets the system pick a free port, which url() reads back. A base::Error is true when
    // it holds a failure, so EXPECT_FALSE on Start() expects success.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    EXPECT_FALSE(server_.Start());
  }
  ~AIOutcomeServer() { (void)server_.Shutdown(std::chrono::seconds(2)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void Set(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

 private:
  std::mutex mu_;
  std::string body_;
  // Declared last so that it is destroyed first: its handler uses mu_ and body_, which must
  // outlive it.
  base::http::Server server_;
};

class AISecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/ai-secret-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    // Markers are hidden siblings of the attachments directory. Source and target use the same
    // directory name, so each needs its own parent or their markers would share one folder.
    source_ = root_ + "/source/attachments";
    target_ = root_ + "/target/attachments";
    fs::create_directories(source_);
    fs::create_directories(target_);
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->pool().Exec(
        kAICtx,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES ($1, gen_random_uuid(), 'Org', 'h', "
        "'ACTIVE', now(), now())",
        kAIInstallation));

    // The target: quarantined, keyed and bound.
    ASSERT_FALSE(markers::Enter(target_));
    // The keys must exist before the challenge is built, because the challenge carries their
    // public halves.
    auto keys = GenerateKeys(target_);
    ASSERT_TRUE(keys);
    challenge_ = Challenge{kAITransfer,
                           kAIInstallation,
                           "VARNESTRA",
                           "VERIFIED",
                           std::string(64, 'a'),
                           keys->targetProofPublicKey,
                           keys->targetEncryptionPublicKey,
                           base::encoding::Base64Encode(std::string(32, 'n'))};
    // The backup digest is 64 times 'a' and the restore digest 64 times 'b', so a mix-up of the
    // two would show as a mismatch.
    ASSERT_FALSE(
        BindTarget(target_, {kAITransfer, challenge_.BackupDigest, restore_,
                             keys->targetProofPublicKey, keys->targetEncryptionPublicKey}));

    // The source: frozen and bound to the same transfer.
    ASSERT_FALSE(markers::FreezeSource(source_));
    ASSERT_FALSE(markers::WriteAtomicSourceMarker(
        root_ + "/source/.attachments.varnestra-transfer-source-binding",
        markers::EncodeSourceBinding({kAITransfer, kAIInstallation, challenge_.BackupDigest,
                                      challenge_.TargetEncryptionPublicKey,
                                      challenge_.TargetProofPublicKey, challenge_.ProofNonce})));
    // Has to follow the assignment of challenge_, whose digest, keys and nonce are copied into the
    // body at this moment.
    Outcome("VERIFIED");
    ASSERT_FALSE(source_secret_.Replace(kAICtx, "sk-provider-key"));
  }
  void TearDown() override { fs::remove_all(root_); }

  // The body is joined from text without escaping, which works because the inserted values are
  // UUIDs, hex, base64 and plain state names. Only the state varies, so a test can change it while
  // the other members still match.
  void Outcome(std::string_view state) {
    server_.Set(R"({"data":{"transferId":")" + kAITransfer + R"(","installationId":")" +
                kAIInstallation + R"(","product":"VARNESTRA","state":")" + std::string(state) +
                R"(","backupDigest":")" + challenge_.BackupDigest +
                R"(","targetEncryptionPublicKey":")" + challenge_.TargetEncryptionPublicKey +
                R"(","targetProofPublicKey":")" + challenge_.TargetProofPublicKey +
                R"(","proofNonce":")" + challenge_.ProofNonce + R"(","manifestDigest":")" +
                restore_ + "\"}}");
  }
  FinishSourceOptions SourceOptions() {
    return FinishSourceOptions{source_, &connector_, server_.url(), nullptr, nullptr};
  }
  // An empty digest stands for restore_, the value the target is bound to. The callback keeps its
  // own copy of the digest but uses the fixture through this, so it must not outlive the test.
  VerifyRestored Restored(std::string digest = "") {
    if (digest.empty()) digest = restore_;
    return [this, digest](const base::Context&) -> base::Result<RestoredTarget> {
      return RestoredTarget{challenge_.BackupDigest, digest, kAIInstallation};
    };
  }
  base::Error Import(const std::string& file, const VerifyRestored& verify) {
    return ImportAISecret(kAICtx, target_, challenge_, &target_secret_, &db_->pool(), file, verify);
  }

  std::string root_, source_, target_;
  const std::string restore_ = std::string(64, 'b');
  std::unique_ptr<vtest::TestDatabase> db_;
  Challenge challenge_;
  AIOutcomeServer server_;
  companyconnection::MemorySecretStore connector_{
      *companyconnection::encodeConnectorSecret("tunnel", "vmic" + std::string(43, 'C'))};
  // Two separate stores, so a key found in the target's store can only have come through the
  // exported file.
  ai::MemoryProviderSecretStore source_secret_, target_secret_;
};

TEST_F(AISecretTest, ExportThenImportStoresTheKeyOnce) {
  const std::string file = root_ + "/ai-secret.json";
  ASSERT_FALSE(ExportAISecret(kAICtx, SourceOptions(), challenge_, &source_secret_, file));
  ASSERT_FALSE(Import(file, Restored()));
  EXPECT_EQ(target_secret_.Read(kAICtx).value(), "sk-provider-key");
  // The marker names the transfer and the SHA-256 of the file's exact bytes, so even a change of
  // spacing in the file would give another marker.
  EXPECT_EQ(AIRead(root_ + "/target/.attachments.varnestra-transfer-ai-imported"),
            "imported:" + kAITransfer + ":" + base::crypto::Sha256Hex(AIRead(file)));
  // The same file and digest succeeded a moment ago, so the earlier import is what causes this
  // refusal.
  EXPECT_TRUE(base::Is(Import(file, Restored()), kAISecretAlreadyImported));
  // The export never replaces a file.
  const std::string before = AIRead(file);
  EXPECT_TRUE(ExportAISecret(kAICtx, SourceOptions(), challenge_, &source_secret_, file));
  EXPECT_EQ(AIRead(file), before);
}

TEST_F(AISecretTest, ExportRefusals) {
  const std::string file = root_ + "/ai-secret.json";
  Outcome("PREPARING");
  EXPECT_TRUE(base::Is(ExportAISecret(kAICtx, SourceOptions(), challenge_, &source_secret_, file),
                       kVerifiedOutcomeMismatch));
  // Puts the good outcome back, which leaves the missing freeze marker as the reason for the next
  // refusal.
  Outcome("VERIFIED");
  ASSERT_FALSE(markers::RemoveMarker(source_, markers::kSourceFreezeSuffix));
  EXPECT_TRUE(base::Is(ExportAISecret(kAICtx, SourceOptions(), challenge_, &source_secret_, file),
                       kSourceNotFrozen));
  // Neither refusal may leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AISecretTest, ImportRefusals) {
  const std::string file = root_ + "/ai-secret.json";
  ASSERT_FALSE(ExportAISecret(kAICtx, SourceOptions(), challenge_, &source_secret_, file));
  // The file is good, but the restore check reports 64 times 'c' where the target is bound to 64
  // times 'b'.
  EXPECT_TRUE(base::Is(Import(file, Restored(std::string(64, 'c'))), kSnapshotChanged));

  std::string other = AIRead(file);
  // Swaps one 64-character digest for another of equal length, so the file stays valid JSON and
  // differs in that value alone. If the digest were not in the file, find would return npos and
  // replace would throw.
  other.replace(other.find(restore_), 64, std::string(64, 'd'));
  { std::ofstream(root_ + "/other.json") << other; }
  EXPECT_TRUE(base::Is(Import(root_ + "/other.json", Restored()), kAISecretMismatch));
  { std::ofstream(root_ + "/big.json") << std::string(4097, ' '); }
  EXPECT_TRUE(base::Is(Import(root_ + "/big.json", Restored()), kInvalidAISecretFile));
  // A directory given as the file gets the same error as the oversized one.
  EXPECT_TRUE(base::Is(Import(root_, Restored()), kInvalidAISecretFile));
  // None of the refused imports above may have stored a key.
  EXPECT_FALSE(target_secret_.Read(kAICtx));

  // Comes last because it takes the target out of quarantine. The untouched file and the matching
  // digest are used again, so the missing marker is the only obstacle.
  fs::remove(root_ + "/target/.attachments.varnestra-transfer-quarantine");
  EXPECT_TRUE(base::Is(Import(file, Restored()), kVerifiedTargetRequired));
}

}  // namespace
}  // namespace platform::machinetransfer::steps
