/*
 * Checks the key file and the READY proof on a bare temporary directory, with no database or
 * server. GenerateKeys comes first in each test because the challenge must quote the target's own
 * public keys. The tests then read the files beside the attachment directory directly, to see what
 * was stored, with which mode, and that a refusal leaves the binding absent or unchanged.
 */
#include "platform/machinetransfer/steps/target.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding/base64.h"
#include "platform/machinetransfer/crypto/machinetransfer.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::steps {
namespace {

namespace fs = std::filesystem;

// The key and binding files land in root_, next to attachments_ and not inside it, which is why a
// directory of its own is made for each test and removed whole.
class TargetKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/target-keys-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    attachments_ = root_ + "/attachments";
    fs::create_directory(attachments_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads the exact bytes; a file that cannot be opened gives an empty string.
  std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The ids are in upper case while installation_ is in lower case, so a challenge that is
  // accepted also shows that SignReady ignores case when it compares them.
  Challenge ChallengeFor(const PublicKeys& keys) {
    return Challenge{"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
                     "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D",
                     "VARNESTRA",
                     "PREPARING",
                     backup_,
                     keys.targetProofPublicKey,
                     keys.targetEncryptionPublicKey,
                     base::encoding::Base64Encode(std::string(32, 'n'))};
  }

  std::string root_, attachments_;
  const std::string backup_ = std::string(64, 'a');
  const std::string restore_ = std::string(64, 'b');
  const std::string installation_ = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
};

TEST_F(TargetKeysTest, KeysAreMadeOnceAndKeptPrivate) {
  auto first = GenerateKeys(attachments_);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = GenerateKeys(attachments_);
  ASSERT_TRUE(second);
  // Equal public keys on the second call mean that the stored pair was read back, not made anew.
  EXPECT_EQ(first->targetProofPublicKey, second->targetProofPublicKey);
  EXPECT_EQ(first->targetEncryptionPublicKey, second->targetEncryptionPublicKey);
  EXPECT_NE(first->targetProofPublicKey, first->targetEncryptionPublicKey);
  struct stat st {};
  const std::string file = root_ + "/.attachments.varnestra-transfer-target-keys";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so none of
  // those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::remove(file);
  // Something that is not a regular file under this name must be reported, not replaced with new
  // keys.
  fs::create_directory(file);
  EXPECT_TRUE(base::Is(GenerateKeys(attachments_).error(), kInvalidTargetKeyFile));
}

TEST_F(TargetKeysTest, ReadyProofChecksTheChallenge) {
  auto keys = GenerateKeys(attachments_);
  ASSERT_TRUE(keys);
  const Challenge good = ChallengeFor(*keys);
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Challenge&);
    base::Error want;
  };
  // Each case spoils one aspect of a challenge that is otherwise good, so the expected error
  // points at a single check. The short nonce is valid base64 of 31 bytes instead of 32, and the
  // swapped keys are both real keys of this target but in the wrong roles.
  const std::vector<Case> cases = {
      {"verified", [](Challenge& c) { c.State = "VERIFIED"; }, kChallengeMismatch},
      {"rfq", [](Challenge& c) { c.Product = "RFQ"; }, kChallengeMismatch},
      {"other backup", [](Challenge& c) { c.BackupDigest = std::string(64, 'c'); },
       kChallengeMismatch},
      {"not a uuid", [](Challenge& c) { c.ID = "transfer"; }, kChallengeMismatch},
      {"short nonce",
       [](Challenge& c) { c.ProofNonce = base::encoding::Base64Encode(std::string(31, 'n')); },
       kInvalidProofNonce},
      {"other keys",
       [](Challenge& c) { std::swap(c.TargetProofPublicKey, c.TargetEncryptionPublicKey); },
       kTargetKeysMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Challenge challenge = good;
    c.change(challenge);
    auto sig = SignReady(attachments_, challenge, restore_, backup_, installation_);
    ASSERT_FALSE(sig);
    EXPECT_TRUE(base::Is(sig.error(), c.want)) << sig.error().Message();
  }
  // Nothing was bound by a refused proof.
  EXPECT_FALSE(fs::exists(root_ + "/.attachments.varnestra-transfer-target-binding"));
}

TEST_F(TargetKeysTest, ReadyProofSignsTheLowerCaseIdsAndBindsOnce) {
  auto keys = GenerateKeys(attachments_);
  ASSERT_TRUE(keys);
  const Challenge challenge = ChallengeFor(*keys);
  auto sig = SignReady(attachments_, challenge, restore_, backup_, installation_);
  ASSERT_TRUE(sig) << sig.error().Message();
  // r||s is 64 bytes, which base64 turns into 22 groups of four characters, the last one padded:
  // 88.
  EXPECT_EQ(sig->size(), 88u);

  // Built by hand with lower-case ids, although the challenge has them in upper case. The
  // signature verifies only if SignReady lowered both before signing.
  const machinetransfer::crypto::Transfer t{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                            installation_,
                                            "VARNESTRA",
                                            backup_,
                                            restore_,
                                            keys->targetProofPublicKey,
                                            keys->targetEncryptionPublicKey,
                                            challenge.ProofNonce};
  const auto spki = base::encoding::Base64Decode(keys->targetProofPublicKey).value();
  const auto pub = base::crypto::P256PublicFromSPKI(spki).value();
  const auto raw = base::encoding::Base64Decode(*sig).value();
  EXPECT_TRUE(base::crypto::P256VerifySha256(pub, machinetransfer::crypto::ProofMessage(t), raw));

  const std::string binding_path = root_ + "/.attachments.varnestra-transfer-target-binding";
  const std::string binding = Slurp(binding_path);
  // An exact text match fixes the order of the members and the lack of white space, and shows that
  // the transfer id is stored in lower case.
  EXPECT_EQ(binding, R"({"transferId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","backupDigest":")" +
                         backup_ + R"(","manifestDigest":")" + restore_ +
                         R"(","targetProofPublicKey":")" + keys->targetProofPublicKey +
                         R"(","targetEncryptionPublicKey":")" + keys->targetEncryptionPublicKey +
                         "\"}");
  // The same proof again rewrites the same binding; another restore digest does not.
  EXPECT_TRUE(SignReady(attachments_, challenge, restore_, backup_, installation_));
  // The challenge itself is unchanged and holds no restore digest, so its checks pass again and
  // the refusal comes from the binding already on disk.
  auto other = SignReady(attachments_, challenge, std::string(64, 'd'), backup_, installation_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), kBoundToAnotherTransfer));
  EXPECT_EQ(Slurp(binding_path), binding);
}

}  // namespace
}  // namespace platform::machinetransfer::steps
