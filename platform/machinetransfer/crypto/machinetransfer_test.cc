/*
 * Exercises the transfer record, its proof message and signatures, the credential package and the
 * secret envelope, with real P-256 keys and no mocks. Target plays the receiving machine and holds
 * the private keys behind its record, while ConnectorPackage plays the connector service and seals
 * with the base primitives instead of the code under test. The sealing side takes its context from
 * ProofMessage, so a separate test pins the message's framing down. The refusal tests mostly start
 * from a good value and change one thing, so that a failure points at one rule.
 */
#include "platform/machinetransfer/crypto/machinetransfer.h"

#include <gtest/gtest.h>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"

namespace platform::machinetransfer::crypto {
namespace {

namespace crypto = base::crypto;
using base::encoding::Base64Decode;
using base::encoding::Base64Encode;

// Calls value() without a check, so it is meant for base64 that the test made itself or expects to
// be well formed.
std::string Bytes(std::string_view base64) {
  const auto raw = Base64Decode(base64).value();
  return std::string(raw.begin(), raw.end());
}

// Gives a key's public half in the form the record carries, base64 of a SubjectPublicKeyInfo,
// which is why the result can go straight into a Transfer or a Package.
std::string SpkiText(const crypto::P256PrivateKey& key) {
  return Base64Encode(crypto::P256PublicToSPKI(crypto::P256PublicFromPrivate(key).value()).value());
}

// The two keys are member initializers, so they exist before the constructor body derives their
// public texts. Two Targets share their ids, digests and nonce and differ only in their keys,
// which makes a second one a stranger to the first one's record.
struct Target {
  crypto::P256PrivateKey proof = crypto::P256Generate();
  crypto::P256PrivateKey encryption = crypto::P256Generate();
  Transfer transfer;
  Target() {
    // Each value has the form Validate asks for: lower-case hyphenated ids, 64 lower-case hex
    // digits per digest, two different key texts and a nonce of exactly 32 bytes.
    transfer = Transfer{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                        "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d",
                        "VARNESTRA",
                        std::string(64, 'a'),
                        std::string(64, 'b'),
                        SpkiText(proof),
                        SpkiText(encryption),
                        Base64Encode(std::string(32, '\x42'))};
  }
};

// The connector service's side: a package sealed for transfer's encryption key.
std::pair<Package, std::string> ConnectorPackage(const Transfer& sealed_for,
                                                 std::string_view credentials_json) {
  // Only the public half of this key goes into the package. Open can reach the same shared secret
  // from that half and the target's private encryption key.
  const crypto::P256PrivateKey ephemeral = crypto::P256Generate();
  const auto recipient =
      crypto::P256PublicFromSPKI(Bytes(sealed_for.TargetEncryptionPublicKey)).value();
  auto shared = crypto::P256ECDH(ephemeral, recipient).value();
  // Salt and nonce repeat from call to call, but the ephemeral key is new each time, so the
  // derived AES key still changes.
  const std::string salt(32, '\x11'), nonce(12, '\x22');
  // The context is used twice, as the HKDF info and as the GCM additional data, so one changed
  // field of the record changes both the key and what the tag covers.
  const std::string context = ProofMessage(sealed_for) + "|ONLINE_CREDENTIALS|";
  auto key = crypto::HkdfSha256(shared, salt, context, 32).value();
  std::string sealed = crypto::Aes256GcmSeal(key, nonce, credentials_json, context).value();
  // The seal returns the ciphertext with its 16-byte tag at the end, while the package carries
  // them apart. The tag has to be copied before the resize drops it: 100 bytes of JSON seal to
  // 116, of which the last 16 become the tag and 100 remain.
  const std::string tag = sealed.substr(sealed.size() - 16);
  sealed.resize(sealed.size() - 16);
  Package p{std::string(kSchemeID), SpkiText(ephemeral),  Base64Encode(salt),
            Base64Encode(nonce),    Base64Encode(sealed), Base64Encode(tag)};
  // The hash covers the raw ciphertext after the tag is cut off, not its base64 text.
  return {p, crypto::Sha256Hex(sealed)};
}

// The extra text is spliced in just before the closing brace, so it must be empty or begin with a
// comma. Nothing is escaped; the record's own values contain no quotes or backslashes.
std::string CredentialsJson(const Transfer& t, std::string_view extra = "") {
  return R"({"installationId":")" + t.InstallationID + R"(","product":")" + t.Product +
         R"(","transferId":")" + t.ID + R"(","backupDigest":")" + t.BackupDigest +
         R"(","tunnelToken":"tt","installationCredential":"ic","gatewayCredential":"gc")" +
         std::string(extra) + "}";
}

TEST(TransferValidateTest, EveryFieldHasItsForm) {
  const Target target;
  struct Case {
    std::string name;
    void (*change)(Transfer&);
  };
  // Most changes keep everything else about the field intact. Index 8 of the installation id is
  // its first hyphen, so the length stays 36, and an upper-case F or A is still a hex digit, so
  // only its case can be refused.
  const std::vector<Case> cases = {
      {"upper-case id", [](Transfer& t) { t.ID[0] = 'F'; }},
      {"installation without hyphens", [](Transfer& t) { t.InstallationID[8] = '0'; }},
      {"product", [](Transfer& t) { t.Product = "varnestra"; }},
      {"upper-case digest", [](Transfer& t) { t.BackupDigest[5] = 'A'; }},
      {"short manifest digest", [](Transfer& t) { t.ManifestDigest.pop_back(); }},
      {"same keys", [](Transfer& t) { t.TargetEncryptionPublicKey = t.TargetProofPublicKey; }},
      {"proof key not a key", [](Transfer& t) { t.TargetProofPublicKey = Base64Encode("x"); }},
      {"nonce of 31 bytes", [](Transfer& t) { t.ProofNonce = Base64Encode(std::string(31, 'n')); }},
      {"nonce of 33 bytes", [](Transfer& t) { t.ProofNonce = Base64Encode(std::string(33, 'n')); }},
      // The last character before the padding carries two unused bits; setting one keeps the
      // bytes but makes the text non-canonical.
      {"non-canonical base64",
       [](Transfer& t) {
         // The 32 bytes encode to 44 characters ending in one "=", so size() - 2 is the last
         // character that carries data. The final byte B is 0x42; its low four bits 0010 plus two
         // zero bits give index 8, "I". The increment makes it "J", index 9, which differs only in
         // the unused bits.
         t.ProofNonce = Base64Encode(std::string(31, 'n') + "B");
         t.ProofNonce[t.ProofNonce.size() - 2]++;
       }},
  };
  // The unchanged record must pass first, or the refusals below would prove nothing. A false Error
  // means success.
  EXPECT_FALSE(Validate(target.transfer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t = target.transfer;
    c.change(t);
    EXPECT_TRUE(base::Is(Validate(t), ErrInvalidPackage));
  }
}

TEST(TransferProofTest, MessageFramesNineFields) {
  const Target target;
  const std::string m = ProofMessage(target.transfer);
  // The first field's length, 28 or 0x1c, comes as four bytes with the highest first. The count is
  // passed to the string because the literal begins with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(m.substr(0, 4), std::string("\0\0\0\x1c", 4));
  EXPECT_EQ(m.substr(4, 28), "velmaris-machine-transfer-v1");
  EXPECT_TRUE(m.ends_with(std::string("\0\0\0\x05READY", 9)));
  // Nine 4-byte lengths, the 28-byte label, two ids of 36, the 9 letters of VARNESTRA, two digests
  // of 64 and the 5 of READY make 278 bytes; the encryption key and nonce texts come on top. The
  // proof key's text is not a field of its own.
  EXPECT_EQ(m.size(), 9 * 4 + 28 + 36 + 36 + 9 + 64 + 64 +
                          target.transfer.TargetEncryptionPublicKey.size() +
                          target.transfer.ProofNonce.size() + 5);
}

TEST(TransferProofTest, SignaturesCoverPurposeAndUpperCaseHash) {
  const Target target;
  const auto pub = crypto::P256PublicFromPrivate(target.proof).value();
  const std::string hash(64, 'c');
  auto imported = SignImported(target.transfer, hash, &target.proof);
  ASSERT_TRUE(imported) << imported.error().Message();
  // r and s take 32 bytes each, and 64 bytes become 22 base64 groups of four characters.
  EXPECT_EQ(imported->size(), 88u);
  const std::string sig = Bytes(*imported);
  const std::string base = ProofMessage(target.transfer) + "|IMPORTED|";
  EXPECT_TRUE(crypto::P256VerifySha256(pub, base + std::string(64, 'C'), sig));
  // The lower-case text that was passed in must not verify, which shows that the conversion
  // happens before signing.
  EXPECT_FALSE(crypto::P256VerifySha256(pub, base + hash, sig));

  auto fetch = SignFetch(target.transfer, &target.proof);
  ASSERT_TRUE(fetch);
  const std::string fetch_sig = Bytes(*fetch);
  // A fetch has no hash, so the signed text ends with the bar after the purpose.
  EXPECT_TRUE(crypto::P256VerifySha256(pub, ProofMessage(target.transfer) + "|FETCH|", fetch_sig));

  // The hash must arrive in lower case although it is signed in upper case; one that is already
  // upper case is refused.
  EXPECT_TRUE(base::Is(SignImported(target.transfer, std::string(64, 'C'), &target.proof).error(),
                       ErrInvalidPackage));
  const crypto::P256PrivateKey stranger = crypto::P256Generate();
  // A key that does not belong to the record's proof key text is refused at signing, before a
  // signature that the record could not verify leaves the machine.
  EXPECT_TRUE(base::Is(SignFetch(target.transfer, &stranger).error(), ErrInvalidPackage));
  EXPECT_TRUE(base::Is(SignFetch(target.transfer, nullptr).error(), ErrInvalidPackage));
  EXPECT_TRUE(base::Is(ProofPublicKey(nullptr).error(), kInvalidProofKey));
  EXPECT_TRUE(base::Is(EncryptionPublicKey(nullptr).error(), kInvalidEncryptionKey));
}

TEST(PackageResponseTest, OnlyTheExactShape) {
  const std::string sha(64, 'd');
  // The package object is left open on purpose, so that a case can append a member before closing
  // it. One-letter values are enough because parsing judges the shape and leaves the cryptographic
  // content to Open.
  const std::string package =
      R"({"version":"P256-HKDF-SHA256-AES256-GCM-v1","ephemeralPublicKey":"e","salt":"s",)"
      R"("nonce":"n","ciphertext":"c","tag":"t")";
  const std::string good = R"({"data":{"package":)" + package + R"(},"sha256":")" + sha + "\"}}";
  auto parsed = ParsePackageResponse(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->second, sha);
  EXPECT_EQ(parsed->first.salt, "s");
  std::string padded = good;
  // The spaces go before the last brace, so the body stays valid JSON and only its size can be at
  // fault: 98,305 bytes, one more than 96 KiB.
  padded.insert(padded.size() - 1, std::string(98'305 - good.size(), ' '));
  // In order: an unknown package member, a second value after the document, an upper-case hash, an
  // unknown member beside data, and the oversized body.
  const std::vector<std::string> refused = {
      R"({"data":{"package":)" + package + R"(,"extra":"x"},"sha256":")" + sha + "\"}}",
      good + " {}",
      R"({"data":{"package":)" + package + R"(},"sha256":")" + std::string(64, 'D') + "\"}}",
      R"({"data":{"package":)" + package + R"(},"sha256":")" + sha + R"("},"more":1})",
      padded,
  };
  for (const std::string& body : refused) {
    EXPECT_TRUE(base::Is(ParsePackageResponse(body).error(), ErrInvalidPackage))
        << body.substr(0, 200);
  }
}

TEST(PackageOpenTest, OpensOnlyForItsOwnTransfer) {
  const Target target;
  auto [package, hash] = ConnectorPackage(target.transfer, CredentialsJson(target.transfer));
  auto opened = Open(target.transfer, package, hash, &target.encryption);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->gatewayCredential, "gc");
  EXPECT_FALSE(opened->lineCredential);

  // Sealed for a record that differs in one field: the additional data differs.
  struct Case {
    std::string name;
    void (*change)(Transfer&);
  };
  const std::vector<Case> cases = {
      {"transfer id", [](Transfer& t) { t.ID[0] = '7'; }},
      {"installation", [](Transfer& t) { t.InstallationID[0] = '1'; }},
      {"product", [](Transfer& t) { t.Product = "RFQ"; }},
      {"backup digest", [](Transfer& t) { t.BackupDigest[0] = 'c'; }},
      {"restore digest", [](Transfer& t) { t.ManifestDigest[0] = 'c'; }},
      {"proof nonce", [](Transfer& t) { t.ProofNonce = Base64Encode(std::string(32, 'z')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer other = target.transfer;
    c.change(other);
    // The credentials inside still name the target's own record, and the hash matches this
    // package. Neither check can cause the refusal, so it has to come from the context the package
    // was sealed under.
    auto [p, h] = ConnectorPackage(other, CredentialsJson(target.transfer));
    EXPECT_TRUE(
        base::Is(Open(target.transfer, p, h, &target.encryption).error(), ErrInvalidPackage));
  }
  // Another encryption key for the same record.
  const Target stranger;
  EXPECT_TRUE(base::Is(Open(target.transfer, package, hash, &stranger.encryption).error(),
                       ErrInvalidPackage));
  // The hash is checked before anything is decrypted.
  EXPECT_TRUE(
      base::Is(Open(target.transfer, package, std::string(64, 'e'), &target.encryption).error(),
               ErrInvalidPackage));
}

TEST(PackageOpenTest, LineCredentialRules) {
  Target target;
  struct Case {
    std::string name;
    std::string product;
    std::string extra;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"line for varnestra", "VARNESTRA", R"(,"lineCredential":"lc")", true},
      {"empty line", "VARNESTRA", R"(,"lineCredential":"")", false},
      {"line for rfq", "RFQ", R"(,"lineCredential":"lc")", false},
      {"no line for rfq", "RFQ", "", true},
      {"unknown member", "VARNESTRA", R"(,"other":"x")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The product changes before sealing, so the record, the context and the JSON agree and only
    // the extra member decides the outcome.
    target.transfer.Product = c.product;
    auto [p, h] = ConnectorPackage(target.transfer, CredentialsJson(target.transfer, c.extra));
    auto opened = Open(target.transfer, p, h, &target.encryption);
    EXPECT_EQ(opened.has_value(), c.ok);
    // The RFQ case without the member also opens, but has no line credential to compare.
    if (opened && !c.extra.empty()) {
      EXPECT_EQ(opened->lineCredential, "lc");
    }
  }
}

TEST(SecretEnvelopeTest, SealsForTheTargetOnly) {
  const Target target;
  auto envelope = SealSecret(target.transfer, "AI_PROVIDER_KEY", "sk-provider-key");
  ASSERT_TRUE(envelope) << envelope.error().Message();
  EXPECT_EQ(envelope->version, kSchemeID);
  auto opened = OpenSecret(target.transfer, "AI_PROVIDER_KEY", *envelope, &target.encryption);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "sk-provider-key");

  Transfer other = target.transfer;
  // The new digest is still valid lower-case hex and the key is the right one, so the refusal
  // comes from the decryption itself.
  other.ManifestDigest[0] = 'f';
  auto wrong = OpenSecret(other, "AI_PROVIDER_KEY", *envelope, &target.encryption);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrInvalidPackage));
  // The cipher's own message on the second line shows that decryption was reached; a refusal
  // before that point carries the first line alone.
  EXPECT_EQ(wrong.error().Message(),
            "invalid machine transfer package\ncipher: message authentication failed");

  EXPECT_TRUE(base::Is(SealSecret(target.transfer, "OTHER", "x").error(), ErrInvalidPackage));
  EXPECT_TRUE(
      base::Is(SealSecret(target.transfer, "AI_PROVIDER_KEY", "").error(), ErrInvalidPackage));
  EXPECT_TRUE(
      base::Is(SealSecret(target.transfer, "AI_PROVIDER_KEY", std::string(1025, 'k')).error(),
               ErrInvalidPackage));
  // 16 bytes are a tag with no ciphertext before it; 1041 are 1025 bytes, the secret length
  // refused above, plus a tag.
  for (std::size_t size : {16, 1041}) {
    SCOPED_TRACE(size);
    SecretEnvelope cut = *envelope;
    cut.ciphertext = Base64Encode(std::string(size, 'c'));
    auto refused = OpenSecret(target.transfer, "AI_PROVIDER_KEY", cut, &target.encryption);
    ASSERT_FALSE(refused);
    // No cipher line follows, so the length was refused before any attempt to decrypt.
    EXPECT_EQ(refused.error().Message(), "invalid machine transfer package");
  }
}

}  // namespace
}  // namespace platform::machinetransfer::crypto
