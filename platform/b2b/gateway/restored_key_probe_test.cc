/*
 * Runs the probe against a test database and compares the message text it returns, where an empty
 * string means success. SetUp makes fresh key pairs, Enroll stores them in the state table,
 * AddOutbox stores one envelope, and Probe runs the check in a transaction of its own. Rows are
 * deleted between cases that need different ones, because the probe judges whatever the tables
 * hold at that moment.
 */
#include "platform/b2b/gateway/restored_key_probe.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/x25519.h"
#include "base/encoding/hex.h"
#include "base/pg/pool.h"
#include "platform/b2b/envelope/b2benvelope.h"
#include "tests/database/test_database.h"

namespace platform::b2b::gateway {
namespace {

const base::Context kProbeCtx = base::Context::Background();
constexpr char kProbeInstallation[] = "inst-0001";

// Values stored in the clear read back as they are, as the seal package reads legacy values.
base::Result<std::string> ClearValue(std::string_view, std::string_view stored) {
  return std::string(stored);
}

// The length is passed explicitly, so a zero byte inside a key does not cut the string short.
std::string Raw(base::encoding::ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class RestoredKeyProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it again.
    ASSERT_TRUE(db_);
    signing_ = base::crypto::Ed25519Generate();
    encryption_ = base::crypto::X25519Generate();
  }
  // Stores the keys in the clear, passed as hex and decoded to bytea. Only the stage ACTIVE gets a
  // credential and an enabled_at; another stage leaves both NULL. The seed is a parameter so that
  // a test can store a malformed one, while the encryption key is the fixture's. The singleton
  // column is not set here, so its default has to satisfy the probe's WHERE clause.
  void Enroll(std::string_view installation, std::string_view stage, std::string_view seed) {
    const bool active = stage == "ACTIVE";
    // A failed assertion here ends only this helper, and the calling test goes on.
    ASSERT_TRUE(db_->pool().Exec(
        kProbeCtx,
        "INSERT INTO b2b_gateway_state (installation_id, tax_id, encryption_private_key, "
        "signing_seed, enrollment_nonce, credential, stage, created_at, enabled_at) VALUES ($1, "
        "'12345678', decode($2, 'hex'), decode($3, 'hex'), 'n', $4, $5, now(), "
        "CASE WHEN $6 THEN now() END)",
        std::string(installation), base::encoding::HexEncode(encryption_.private_key),
        base::encoding::HexEncode(seed),
        active ? std::optional<std::string>("credential") : std::nullopt, std::string(stage),
        active));
  }
  // One outbox envelope sealed and signed by sealer_seed, whose signature is then replaced by
  // one of resigner_seed over the same header when given.
  void AddOutbox(std::string_view sealer_seed, std::string_view resigner_seed = "") {
    auto pair = base::crypto::Ed25519FromSeed(sealer_seed).value();
    // The recipient can be any party, since the check of a stored envelope reads its header and
    // signature and does not open it.
    const b2b::envelope::Party recipient{"org", "peer",
                                         b2b::envelope::KeyID(encryption_.public_key)};
    // The sender key id follows sealer_seed, and this decides whether the probe verifies the
    // signature at all.
    const b2b::envelope::Party sender{"org", kProbeInstallation,
                                      b2b::envelope::KeyID(pair.public_key)};
    const std::string signing_key = Raw(pair.seed) + Raw(pair.public_key);
    auto envelope = b2b::envelope::Seal("doc", {"rfq", "d1", sender, recipient},
                                        encryption_.public_key, signing_key);
    ASSERT_TRUE(envelope) << envelope.error().Message();
    // The header stays as it was sealed and still names the sealer's key, so only the signature is
    // at odds with it.
    if (!resigner_seed.empty()) {
      envelope->Signature = Raw(base::crypto::Ed25519Sign(resigner_seed, envelope->Header).value());
    }
    ASSERT_TRUE(db_->pool().Exec(
        kProbeCtx,
        "INSERT INTO b2b_gateway_outbox (document_id, document_type, document_sha256, "
        "recipient_organization_id, recipient_installation_id, envelope_header, "
        "envelope_signature, ciphertext, created_at) VALUES ('d1', 'rfq', repeat('a', 64), 'org', "
        "'peer', decode($1, 'hex'), decode($2, 'hex'), decode($3, 'hex'), now())",
        base::encoding::HexEncode(envelope->Header), base::encoding::HexEncode(envelope->Signature),
        base::encoding::HexEncode(envelope->Ciphertext)));
  }
  std::string Probe(const Unsealer& unseal = ClearValue) {
    auto tx = db_->pool().Begin(kProbeCtx, {base::pg::Isolation::kRepeatableRead, true});
    // A transaction that cannot start is returned as text too, so it shows up as a mismatch and
    // not as a pass.
    if (!tx) return tx.error().Message();
    base::Error err = ProbeRestoredKeys(kProbeCtx, *tx, kProbeInstallation, unseal);
    (void)tx->Rollback(kProbeCtx);
    return err.Message();
  }

  // GoogleTest builds a new fixture for each test, so the keys made in SetUp are not shared
  // between tests.
  std::unique_ptr<vtest::TestDatabase> db_;
  base::crypto::Ed25519KeyPair signing_;
  base::crypto::X25519KeyPair encryption_;
};

TEST_F(RestoredKeyProbeTest, EnrolmentMustBeThisInstallationsAndActive) {
  // The table exists but has no row, so this takes the empty-result path and not the to_regclass
  // one.
  EXPECT_EQ(Probe(), "restored B2B enrollment is missing");
  // Differs from kProbeInstallation only in letter case, which shows that the comparison is exact.
  Enroll("INST-0001", "ACTIVE", Raw(signing_.seed));
  EXPECT_EQ(Probe(), "restored B2B keys belong to another installation");
  ASSERT_TRUE(db_->pool().Exec(kProbeCtx, "DELETE FROM b2b_gateway_state"));
  Enroll(kProbeInstallation, "PENDING", Raw(signing_.seed));
  EXPECT_EQ(Probe(), "restored B2B enrollment is not active");
}

TEST_F(RestoredKeyProbeTest, KeysMustSealAndOpenTheProbe) {
  // One byte short of 32. ClearValue passes it through unchanged, and the length check at the
  // start of ProbeKeyMaterial stops it.
  Enroll(kProbeInstallation, "ACTIVE", Raw(signing_.seed).substr(0, 31));
  EXPECT_EQ(Probe(), "invalid restored B2B signing seed");
  ASSERT_TRUE(db_->pool().Exec(kProbeCtx, "DELETE FROM b2b_gateway_state"));
  Enroll(kProbeInstallation, "ACTIVE", Raw(signing_.seed));
  EXPECT_EQ(Probe(), "");  // an empty outbox passes
  // This unsealer fails for every column, so the error seen is that of the credential, the first
  // value to be unsealed. The text before the colon comes from Wrap.
  EXPECT_EQ(Probe([](std::string_view, std::string_view) -> base::Result<std::string> {
              return base::Fail("b2b gateway sealed value cannot be unsealed");
            }),
            "read restored B2B keys: b2b gateway sealed value cannot be unsealed");
}

TEST_F(RestoredKeyProbeTest, NewestOutboxEnvelopeMustCarryTheRestoredSignature) {
  Enroll(kProbeInstallation, "ACTIVE", Raw(signing_.seed));
  const auto other = base::crypto::Ed25519Generate();
  // Names the restored key but was signed with another one.
  AddOutbox(Raw(signing_.seed), Raw(other.seed));
  EXPECT_EQ(Probe(), "restored B2B outbox signature does not match signing key");
  // The probe reads only the newest row by created_at, so the outbox is emptied to leave each
  // envelope as the only candidate.
  ASSERT_TRUE(db_->pool().Exec(kProbeCtx, "DELETE FROM b2b_gateway_outbox"));
  // Names another key: not checked.
  AddOutbox(Raw(other.seed));
  EXPECT_EQ(Probe(), "");
  ASSERT_TRUE(db_->pool().Exec(kProbeCtx, "DELETE FROM b2b_gateway_outbox"));
  // Key id and signature both belong to the restored key, so here verification runs and succeeds,
  // unlike the case above, which passes without it.
  AddOutbox(Raw(signing_.seed));
  EXPECT_EQ(Probe(), "");
}

}  // namespace
}  // namespace platform::b2b::gateway
