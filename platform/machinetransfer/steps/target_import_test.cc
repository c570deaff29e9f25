/*
 * Runs ImportTarget end to end against a test database and a loopback HTTP server, with the test
 * playing the connector service. The fixture brings a target to the state just before the import:
 * database rows present, quarantine entered, keys made, binding written. PackageResponse encrypts
 * credentials to the target's own public key, so the real decryption path is exercised. The tests
 * then look at the stores, the quarantine marker and the list of requested paths to see how far an
 * import got.
 */
#include "platform/machinetransfer/steps/target_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "base/crypto/hmac.h"
#include "base/crypto/p256.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/http/server.h"
#include "base/pg/pool.h"
#include "platform/companyconnection/secret.h"
#include "platform/machinetransfer/crypto/machinetransfer.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "tests/database/test_database.h"

namespace platform::machinetransfer::steps {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

const base::Context kImportCtx = base::Context::Background();
const std::string kImportTransfer = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kImportInstallation = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

std::string ImportBytes(std::string_view base64) {
  const auto raw = base::encoding::Base64Decode(base64).value();
  return std::string(raw.begin(), raw.end());
}

// The connector service's package response for transfer t holding plaintext.
std::string PackageResponse(const machinetransfer::crypto::Transfer& t,
                            std::string_view plaintext) {
  // The ephemeral private key and the target's public key give the same shared secret that the
  // target gets from its private key and the ephemeral public key sent in the response.
  const crypto::P256PrivateKey ephemeral = crypto::P256Generate();
  const auto recipient =
      crypto::P256PublicFromSPKI(ImportBytes(t.TargetEncryptionPublicKey)).value();
  auto shared = crypto::P256ECDH(ephemeral, recipient).value();
  // A fixed salt and nonce do here because each call makes a new ephemeral key, so the derived AES
  // key differs from one package to the next.
  const std::string salt(32, '\x11'), nonce(12, '\x22');
  // The context serves twice, as HKDF info and as the additional data of the GCM seal. A package
  // made for a transfer with another proof message therefore does not open.
  const std::string context = machinetransfer::crypto::ProofMessage(t) + "|ONLINE_CREDENTIALS|";
  auto key = crypto::HkdfSha256(shared, salt, context, 32).value();
  std::string sealed = crypto::Aes256GcmSeal(key, nonce, plaintext, context).value();
  // The seal returns the ciphertext with its 16-byte tag at the end, while the response carries
  // them as separate members. A plaintext of 100 bytes gives 116, split into 100 and 16; the tag
  // has to be copied before the resize cuts it off.
  const std::string tag = sealed.substr(sealed.size() - 16);
  sealed.resize(sealed.size() - 16);
  const std::string spki =
      crypto::P256PublicToSPKI(crypto::P256PublicFromPrivate(ephemeral).value()).value();
  using base::encoding::Base64Encode;
  // The sha256 member covers the ciphertext without the tag, since sealed has already been
  // shortened.
  return R"({"data":{"package":{"version":"P256-HKDF-SHA256-AES256-GCM-v1","ephemeralPublicKey":")" +
         Base64Encode(spki) + R"(","salt":")" + Base64Encode(salt) + R"(","nonce":")" +
         Base64Encode(nonce) + R"(","ciphertext":")" + Base64Encode(sealed) + R"(","tag":")" +
         Base64Encode(tag) + R"("},"sha256":")" + crypto::Sha256Hex(sealed) + "\"}}";
}

// Answers a path ending in /package with the package and any other path with the receipt, always
// with the texts last given to Set. It does not look at the request body, so the signatures are
// not checked here. The mutex guards the texts and the path list, which the handler and the test
// both use.
class ImportServer {
 public:
  ImportServer()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) {
          std::lock_guard lock(mu_);
          paths_.push_back(r.path);
          (void)w.Write(r.path.ends_with("/package") ? package_ : receipt_);
        }) {
    // Port 0 lets the system pick a free port, which url() then asks the server for.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    EXPECT_FALSE(server_.Start());
  }
  ~ImportServer() { (void)server_.Shutdown(std::chrono::seconds(2)); }
  // The trailing slash is there to exercise the trimming of BaseURL in ImportTarget.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  void Set(std::string package, std::string receipt) {
    std::lock_guard lock(mu_);
    package_ = std::move(package);
    receipt_ = std::move(receipt);
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::string package_, receipt_;
  std::vector<std::string> paths_;
  // Declared last, so it is built after and destroyed before the mutex and strings its handler
  // uses.
  base::http::Server server_;
};

class MemoryLineStore final : public LineCredentialStore {
 public:
  base::Result<std::string> Read(const base::Context&) override {
    // Empty stands for nothing stored yet, so a read-back succeeds only after a Replace with a
    // value.
    if (value_.empty()) return base::Fail("line credential unavailable");
    return value_;
  }
  base::Error Replace(const base::Context&, std::string_view value) override {
    value_ = std::string(value);
    return {};
  }
  std::string value_;
};

class TargetImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/target-import-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    target_ = root_ + "/attachments";
    fs::create_directories(target_);
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->pool().Exec(
        kImportCtx,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES ($1, gen_random_uuid(), 'Org', 'h', "
        "'ACTIVE', now(), now())",
        kImportInstallation));
    // The import updates only an ACTIVE row of this installation, so without this row it would end
    // in kEnrollmentMissing. The value 'sealed:old' lets a test see that nothing was written.
    ASSERT_TRUE(db_->pool().Exec(
        kImportCtx,
        "INSERT INTO b2b_gateway_state (installation_id, tax_id, encryption_private_key, "
        "signing_seed, enrollment_nonce, credential, stage, created_at, enabled_at) VALUES ($1, "
        "'12345678', '\\x00', '\\x00', 'n', 'sealed:old', 'ACTIVE', now(), now())",
        kImportInstallation));
    // Without the marker ImportTarget refuses at its first check.
    ASSERT_FALSE(markers::Enter(target_));
    auto keys = GenerateKeys(target_);
    ASSERT_TRUE(keys);
    // The digests are 64 repeated hex letters because the import checks their form. The VERIFIED
    // state is no obstacle: BindTarget is called directly, not through SignReady, and ImportTarget
    // does not read the state.
    challenge_ = Challenge{kImportTransfer,
                           kImportInstallation,
                           "VARNESTRA",
                           "VERIFIED",
                           std::string(64, 'a'),
                           keys->targetProofPublicKey,
                           keys->targetEncryptionPublicKey,
                           base::encoding::Base64Encode(std::string(32, 'n'))};
    ASSERT_FALSE(
        BindTarget(target_, {kImportTransfer, challenge_.BackupDigest, restore_,
                             keys->targetProofPublicKey, keys->targetEncryptionPublicKey}));
    // Has to match field by field the Transfer that ImportTarget assembles from the challenge and
    // the binding, or the package built from it would not open.
    transfer_ = machinetransfer::crypto::Transfer{kImportTransfer,
                                                  kImportInstallation,
                                                  "VARNESTRA",
                                                  challenge_.BackupDigest,
                                                  restore_,
                                                  keys->targetProofPublicKey,
                                                  keys->targetEncryptionPublicKey,
                                                  challenge_.ProofNonce};
  }
  void TearDown() override { fs::remove_all(root_); }

  // The extra text is spliced in just before the closing brace, so it must bring its own leading
  // comma, as in ,"lineCredential":"line-2".
  std::string Credentials(std::string_view extra = "") {
    return R"({"installationId":")" + kImportInstallation +
           R"(","product":"VARNESTRA","transferId":")" + kImportTransfer + R"(","backupDigest":")" +
           challenge_.BackupDigest + R"(","tunnelToken":"tunnel-2","installationCredential":")" +
           credential_ + R"(","gatewayCredential":"gateway-2")" + std::string(extra) + "}";
  }
  std::string Receipt(std::string_view state) {
    return R"({"data":{"id":")" + kImportTransfer + R"(","installationId":")" +
           kImportInstallation + R"(","product":"VARNESTRA","state":")" + std::string(state) +
           "\"}}";
  }
  ImportOptions Options() {
    ImportOptions o;
    o.AttachmentDir = target_;
    o.Challenge = challenge_;
    o.Database = &db_->pool();
    o.Restored = [this](const base::Context&) -> base::Result<RestoredTarget> {
      return RestoredTarget{challenge_.BackupDigest, restore_, kImportInstallation};
    };
    o.Connector = &connector_;
    o.Line = &line_;
    o.SealCredential = [](std::string_view plain) -> base::Result<std::string> {
      return "sealed:" + std::string(plain);
    };
    o.UnsealCredential = [](std::string_view stored) -> base::Result<std::string> {
      // Drops the seven characters of "sealed:", so "sealed:gateway-2" opens to "gateway-2".
      return std::string(stored.substr(7));
    };
    o.BaseURL = server_.url();
    return o;
  }
  std::string StoredCredential() {
    return db_->pool()
        .QueryRow(kImportCtx, "SELECT credential FROM b2b_gateway_state")
        ->Get<std::string>(0)
        .value();
  }
  bool Quarantined() { return fs::exists(root_ + "/.attachments.varnestra-transfer-quarantine"); }

  std::string root_, target_;
  const std::string restore_ = std::string(64, 'b');
  const std::string credential_ = "vmic" + std::string(43, 'D');
  std::unique_ptr<vtest::TestDatabase> db_;
  Challenge challenge_;
  machinetransfer::crypto::Transfer transfer_;
  ImportServer server_;
  companyconnection::MemorySecretStore connector_{
      std::string(companyconnection::kIdleConnectorSecret)};
  MemoryLineStore line_;
};

TEST_F(TargetImportTest, ImportsTheCredentialsAndLiftsTheQuarantine) {
  server_.Set(PackageResponse(transfer_, Credentials(R"(,"lineCredential":"line-2")")),
              Receipt("COMPLETED"));
  // A base::Error is true when it holds a failure, so ASSERT_FALSE here means that the import
  // succeeded.
  ASSERT_FALSE(ImportTarget(kImportCtx, Options()));
  EXPECT_EQ(StoredCredential(), "sealed:gateway-2");
  EXPECT_EQ(connector_.Read(kImportCtx).value(),
            *companyconnection::encodeConnectorSecret("tunnel-2", credential_));
  EXPECT_EQ(line_.value_, "line-2");
  EXPECT_FALSE(Quarantined());
  const std::string endpoint =
      "/api/connector/installations/" + kImportInstallation + "/transfers/" + kImportTransfer;
  // Comparing the whole list checks the order as well as that no request was repeated.
  EXPECT_EQ(server_.paths(),
            (std::vector<std::string>{endpoint + "/package", endpoint + "/receipt"}));
}

// By the time the receipt is judged the credentials are already stored; only the marker's removal
// is withheld. This package has no line credential, so the line store must stay empty.
TEST_F(TargetImportTest, AReceiptNotCompletedKeepsTheQuarantine) {
  server_.Set(PackageResponse(transfer_, Credentials()), Receipt("VERIFIED"));
  EXPECT_TRUE(base::Is(ImportTarget(kImportCtx, Options()), kNotCompleted));
  EXPECT_TRUE(Quarantined());
  EXPECT_TRUE(line_.value_.empty());
}

// Each case stops at a different local check. The checks at the end cover all three together: no
// path was requested and the old credential is still in place.
TEST_F(TargetImportTest, RefusalsBeforeAnyRequest) {
  server_.Set(PackageResponse(transfer_, Credentials()), Receipt("COMPLETED"));
  ImportOptions changed = Options();
  changed.Restored = [this](const base::Context&) -> base::Result<RestoredTarget> {
    return RestoredTarget{challenge_.BackupDigest, std::string(64, 'c'), kImportInstallation};
  };
  EXPECT_TRUE(base::Is(ImportTarget(kImportCtx, changed), kSnapshotChanged));
  ImportOptions other = Options();
  // Still 64 valid hex digits, so the refusal comes from the comparison with the binding and not
  // from the form check.
  other.Challenge.BackupDigest = std::string(64, 'e');
  EXPECT_TRUE(base::Is(ImportTarget(kImportCtx, other), kTargetBindingMismatch));
  ImportOptions missing = Options();
  missing.Line = nullptr;
  EXPECT_TRUE(base::Is(ImportTarget(kImportCtx, missing), kCredentialStoresRequired));
  EXPECT_TRUE(server_.paths().empty());
  EXPECT_EQ(StoredCredential(), "sealed:old");
}

}  // namespace
}  // namespace platform::machinetransfer::steps
