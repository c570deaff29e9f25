/*
 * Seals documents with newly generated keys, opens them again, and checks both the bytes and the
 * errors that come back. The shared fixture holds a buyer that signs and a seller that decrypts; a
 * test seals from one to the other, then opens the result as it is or after altering one part. An
 * altered header is usually signed again with the buyer's seed, since the signature check would
 * otherwise answer before the check under test. A second fixture runs a Python reference as a
 * child process and exchanges hex-coded fields with it through files in a temporary directory, to
 * compare the two implementations byte for byte.
 */
#include "platform/b2b/envelope/b2benvelope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"

namespace platform::b2b::envelope {
namespace {

namespace fs = std::filesystem;
using base::encoding::HexEncode;

// Makes an owning copy of a view, so that key material can be joined with +, cut with substr or
// stored in a case table.
std::string Bytes(base::encoding::ByteView v) { return std::string(v.chars()); }

// Bad hex records a failure that shows the text and yields an empty string, so the test goes on
// without dereferencing an empty result.
std::string FromHex(std::string_view text) {
  auto bytes = base::encoding::HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// One installation's two key pairs and the party it is in a route.
struct Installation {
  // The instances below name just org and id, so these initialisers run for each of them and give
  // it key pairs of its own. Copying an Installation would keep the same keys.
  base::crypto::Ed25519KeyPair signing = base::crypto::Ed25519Generate();
  base::crypto::X25519KeyPair encryption = base::crypto::X25519Generate();
  std::string org, id;

  // Seal wants seed and public key joined, 32 + 32 = 64 bytes, while Ed25519Sign, as called in
  // Resigned, takes the bare seed.
  std::string SigningKey() const { return Bytes(signing.seed) + Bytes(signing.public_key); }
  // The key id depends on the role: the signing key names a sender, the encryption key a
  // recipient. Swapping the two would make Seal refuse the route, as its keys must match the ids.
  Party AsSender() const { return {org, id, KeyID(signing.public_key)}; }
  Party AsRecipient() const { return {org, id, KeyID(encryption.public_key)}; }
};

// googletest constructs a new fixture for each test, so the key pairs differ from test to test and
// nothing carries over between them.
class EnvelopeTest : public ::testing::Test {
 protected:
  Installation buyer_{.org = "3f6c0a52-4d3b-4c1e-9a57-0d0c6e1f2a11", .id = "inst-buyer"};
  Installation seller_{.org = "9b2e7c44-1f0a-4e7d-8c3b-5a6d7e8f9012", .id = "inst-seller"};

  // The buyer is the sender here. The recipient's key id comes from `to`, so Seal has to be given
  // the encryption key of that same installation.
  Route RouteTo(const Installation& to, std::string id = "rfq-2026-0001") const {
    return {"rfq", std::move(id), buyer_.AsSender(), to.AsRecipient()};
  }
  // Returns a value, so the fatal ASSERT macros cannot be used here. A failed seal is recorded and
  // an empty envelope goes back to the caller. The streamed message is evaluated only when the
  // expectation fails, so error() is not called on a success.
  Envelope MustSeal(std::string_view document) const {
    auto env = Seal(document, RouteTo(seller_), seller_.encryption.public_key, buyer_.SigningKey());
    EXPECT_TRUE(env.has_value()) << env.error().Message();
    return env.value_or(Envelope{});
  }
  // Binds to the const overload of Open, so the caller's envelope stays intact and can be altered
  // or opened again.
  base::Result<Opened> OpenAsSeller(const Envelope& env) const {
    return Open(env, buyer_.signing.public_key, seller_.AsRecipient(),
                seller_.encryption.private_key);
  }
  // std::move selects the overload that decrypts in the envelope's own buffer and consumes it.
  // Callers that still need theirs pass a copy.
  base::Result<Opened> OpenAsSellerInPlace(Envelope&& env) const {
    return Open(std::move(env), buyer_.signing.public_key, seller_.AsRecipient(),
                seller_.encryption.private_key);
  }
  // A header changed and signed again by the real sender, so only the check under test fails.
  Envelope Resigned(Envelope env, const std::string& header) const {
    env.Header = header;
    // Signs the bytes exactly as given, even if they are no longer valid JSON. The ciphertext is
    // left alone, so the hash in the header still matches unless the header change touches it.
    auto sig = base::crypto::Ed25519Sign(buyer_.signing.seed, header);
    env.Signature = Bytes(*sig);
    return env;
  }
};

// Changes the first match only. Text that is not found is recorded as a failure, because a case
// would otherwise go on with an unaltered header. Quotes in the search text matter: "rfq" with
// both quotes matches the document type and not the start of "rfq-2026-0001".
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST_F(EnvelopeTest, SealsAndOpens) {
  const std::string document = R"({"documentNo":"RFQ-1","lines":[]})";
  const Envelope env = MustSeal(document);
  EXPECT_EQ(env.Signature.size(), 64u);
  // The ciphertext is as long as the document, with 16 bytes of tag behind it.
  EXPECT_EQ(env.Ciphertext.size(), document.size() + 16);
  auto opened = OpenAsSeller(env);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->Document, document);
  EXPECT_EQ(opened->Header.Version, "velmaris-b2b-envelope/1");
  EXPECT_EQ(opened->Header.DocumentID, "rfq-2026-0001");
  EXPECT_EQ(opened->Header.Sender, buyer_.AsSender());
  // Unpadded base64 needs 43 characters for 32 bytes (256 bits at 6 bits each, rounded up) and
  // exactly 32 characters for the 24 bytes of the nonce.
  EXPECT_EQ(opened->Header.EphemeralPublicKey.size(), 43u);
  EXPECT_EQ(opened->Header.Nonce.size(), 32u);
  EXPECT_EQ(opened->Header.CiphertextSHA256, base::crypto::Sha256Hex(env.Ciphertext));
  // Parsing alone and a full opening must report the same header, compared member by member.
  EXPECT_EQ(*ParseHeader(env), opened->Header);
}

TEST_F(EnvelopeTest, KeyIDIsTheUnpaddedBase64UrlSha256OfTheKey) {
  // RFC 8032 test 1's public key.
  const std::string key =
      FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string id = KeyID(key);
  EXPECT_EQ(id.size(), 43u);
  // Recomputes the id from its two steps, so a change of hash or of base64 alphabet in KeyID shows
  // up here even if the length stays 43.
  EXPECT_EQ(id, base::encoding::Base64RawUrlEncode(base::crypto::Sha256(key)));
  EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
}

// Zero bytes of document are valid input and do not count as a missing one: the tag alone is
// sealed, and it still opens to an empty string.
TEST_F(EnvelopeTest, EmptyDocumentIsJustTheTag) {
  const Envelope env = MustSeal("");
  EXPECT_EQ(env.Ciphertext.size(), 16u);
  auto opened = OpenAsSeller(env);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Document, "");
}

TEST_F(EnvelopeTest, SizeCapComesBeforeTheKeys) {
  // The limit is inclusive: 26,214,400 bytes are sealed into 26,214,416 and open again, while one
  // byte more is refused.
  const std::string limit(MaxPlaintextBytes, 'x');
  const Envelope env = MustSeal(limit);
  EXPECT_EQ(env.Ciphertext.size(), MaxPlaintextBytes + 16);
  EXPECT_EQ(OpenAsSeller(env)->Document.size(), MaxPlaintextBytes);
  // Keys that match nothing: the size is refused first.
  auto over = Seal(limit + "x", RouteTo(seller_), "short", "short");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrTooLarge));
}

// The same document on the same route must still get a new ephemeral key and nonce per call. The
// signatures differ as a consequence: Ed25519 is deterministic, so equal headers under one key
// would give equal signatures.
TEST_F(EnvelopeTest, TwoSealsShareNothingRandom) {
  const Envelope a = MustSeal("same"), b = MustSeal("same");
  const Header ha = *ParseHeader(a), hb = *ParseHeader(b);
  EXPECT_NE(ha.EphemeralPublicKey, hb.EphemeralPublicKey);
  EXPECT_NE(ha.Nonce, hb.Nonce);
  EXPECT_NE(a.Ciphertext, b.Ciphertext);
  EXPECT_NE(a.Signature, b.Signature);
}

TEST_F(EnvelopeTest, SealRefusesKeysThatDoNotMatchTheRoute) {
  const Installation other{.org = "o", .id = "other"};
  struct Case {
    const char* name;
    std::string recipient_key, signing_key;
  };
  // Each case spoils one key and leaves the other right. The first two have the right length but
  // the wrong id; the last two have the wrong length, 31 instead of 32 bytes and 32 instead of 64.
  // Length and id mismatches share one message.
  const Case kCases[] = {
      {"another recipient key", Bytes(other.encryption.public_key), buyer_.SigningKey()},
      {"another signing key", Bytes(seller_.encryption.public_key), other.SigningKey()},
      {"recipient key of 31 bytes", Bytes(seller_.encryption.public_key).substr(1),
       buyer_.SigningKey()},
      {"signing seed only", Bytes(seller_.encryption.public_key), Bytes(buyer_.signing.seed)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = Seal("doc", RouteTo(seller_), c.recipient_key, c.signing_key);
    ASSERT_FALSE(env.has_value());
    EXPECT_TRUE(base::Is(env.error(), ErrInvalidEnvelope));
    EXPECT_EQ(env.error().Message(), "invalid b2b envelope: keys do not match the route");
  }
}

TEST_F(EnvelopeTest, SealValidatesTheRoute) {
  struct Case {
    const char* name;
    void (*change)(Route&);
  };
  // Each change leaves the keys and their ids correct, so the refusal can come only from the field
  // checks. Type names are compared with their case, which is why "RFQ" fails where "rfq" passes.
  const Case kCases[] = {
      {"upper-case type", [](Route& r) { r.DocumentType = "RFQ"; }},
      {"unknown type", [](Route& r) { r.DocumentType = "invoice"; }},
      {"empty id", [](Route& r) { r.DocumentID.clear(); }},
      {"empty sender organisation", [](Route& r) { r.Sender.OrganizationID.clear(); }},
      {"empty recipient installation", [](Route& r) { r.Recipient.InstallationID.clear(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Route route = RouteTo(seller_);
    c.change(route);
    auto env = Seal("doc", route, seller_.encryption.public_key, buyer_.SigningKey());
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().Message(), "invalid b2b envelope: header fields");
  }
  // The second accepted type, sealed with the same keys, shows that the refusals above do not come
  // from a check that knows "rfq" alone.
  Route quote = RouteTo(seller_);
  quote.DocumentType = "varnestra";
  EXPECT_TRUE(Seal("doc", quote, seller_.encryption.public_key, buyer_.SigningKey()).has_value());
}

// Each case breaks one thing, so the first failing step of opening decides the error.
TEST_F(EnvelopeTest, OpenRefusesEachFault) {
  const Envelope good = MustSeal("the document");
  const std::string header = good.Header;
  const Header parsed = *ParseHeader(good);
  // Two hex digits make one byte, so 46, 50 and 62 digits give 23, 25 and 31 bytes. The base64
  // itself is well formed; just the decoded length is wrong.
  const std::string nonce = base::encoding::Base64RawUrlEncode(FromHex(std::string(46, 'a')));
  const std::string nonce25 = base::encoding::Base64RawUrlEncode(FromHex(std::string(50, 'a')));
  const std::string eph31 = base::encoding::Base64RawUrlEncode(FromHex(std::string(62, 'b')));
  std::string upper_hash = parsed.CiphertextSHA256;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  // The result denotes the same hash in upper case, which opening must still refuse.
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Envelope env;
    base::Error sentinel;
    std::string message;
  };
  Envelope flipped_ciphertext = good;
  // The signature covers the header only, so it still verifies here and the hash comparison is
  // what fails.
  flipped_ciphertext.Ciphertext[3] ^= 1;
  Envelope flipped_header = good;
  // Index 10 is the colon after "version", which the flip turns into a semicolon. The header is
  // then broken JSON as well, yet a signature error is expected, so the signature has to be
  // checked before the header is parsed.
  flipped_header.Header[10] ^= 1;
  Envelope short_signature = good;
  short_signature.Signature.pop_back();
  // The header without its closing brace, so that a case can append a member and close the object
  // again.
  const std::string bare = header.substr(0, header.size() - 1);
  // The re-signed cases show how far opening gets. A changed document id passes the signature, the
  // parse and the hash, because the ciphertext is untouched, and fails only in decryption, where
  // the header is authenticated along with the document. The duplicate member is refused outright,
  // so no reader has to choose between two document ids.
  const std::vector<Case> kCases = {
      {"ciphertext byte", flipped_ciphertext, ErrInvalidEnvelope,
       "invalid b2b envelope: ciphertext hash"},
      {"header byte", flipped_header, ErrInvalidSignature, "invalid b2b envelope signature"},
      {"signature of 63 bytes", short_signature, ErrInvalidSignature, ""},
      {"extra member", Resigned(good, bare + R"(,"extra":"x"})"), ErrInvalidEnvelope,
       "invalid b2b envelope: header"},
      {"second value", Resigned(good, header + " {}"), ErrInvalidEnvelope,
       "invalid b2b envelope: header"},
      {"duplicate member", Resigned(good, bare + R"(,"documentId":"rfq-2"})"), ErrInvalidEnvelope,
       "invalid b2b envelope: header"},
      {"extra party member",
       Resigned(good, Replace(header, R"("sender":{)", R"("sender":{"role":"buyer",)")),
       ErrInvalidEnvelope, "invalid b2b envelope: header"},
      {"upper-case type", Resigned(good, Replace(header, R"("rfq")", R"("RFQ")")),
       ErrInvalidEnvelope, "invalid b2b envelope: header fields"},
      {"null document id", Resigned(good, Replace(header, R"("rfq-2026-0001")", "null")),
       ErrInvalidEnvelope, "invalid b2b envelope: header fields"},
      {"upper-case hash", Resigned(good, Replace(header, parsed.CiphertextSHA256, upper_hash)),
       ErrInvalidEnvelope, "invalid b2b envelope: ciphertext hash"},
      {"nonce of 23 bytes", Resigned(good, Replace(header, parsed.Nonce, nonce)),
       ErrInvalidEnvelope, "invalid b2b envelope: key material"},
      {"nonce of 25 bytes", Resigned(good, Replace(header, parsed.Nonce, nonce25)),
       ErrInvalidEnvelope, "invalid b2b envelope: key material"},
      {"padded nonce", Resigned(good, Replace(header, parsed.Nonce, parsed.Nonce + "=")),
       ErrInvalidEnvelope, "invalid b2b envelope: key material"},
      {"ephemeral key of 31 bytes",
       Resigned(good, Replace(header, parsed.EphemeralPublicKey, eph31)), ErrInvalidEnvelope,
       "invalid b2b envelope: ephemeral key"},
      {"document id changed under the signature",
       Resigned(good, Replace(header, "rfq-2026-0001", "rfq-2026-0002")), ErrDecrypt,
       "b2b envelope cannot be decrypted"},
      // The all-zero point gives an all-zero secret.
      {"small-order ephemeral key",
       Resigned(good, Replace(header, parsed.EphemeralPublicKey,
                              base::encoding::Base64RawUrlEncode(std::string(32, '\0')))),
       ErrDecrypt, "b2b envelope cannot be decrypted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both forms of Open must report the same error for the same fault. The in-place form gets a
    // copy, since it consumes its argument and the case is needed unchanged.
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "copied");
      auto opened = in_place ? OpenAsSellerInPlace(Envelope(c.env)) : OpenAsSeller(c.env);
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(base::Is(opened.error(), c.sentinel)) << opened.error().Message();
      // An empty message means that only the sentinel is compared, as for the signature of 63
      // bytes.
      if (!c.message.empty()) {
        EXPECT_EQ(opened.error().Message(), c.message);
      }
    }
  }
}

// Documents past a megabyte are hashed beside the cipher, piece by piece; the header must carry
// the hash of every ciphertext byte and the tag, whichever form opens it.
TEST_F(EnvelopeTest, LargeDocumentHashesEveryByteBesideTheCipher) {
  // 3,145,805 bytes: three whole megabytes and a tail of 77, so the last piece is a short one.
  std::string document(3 * 1024 * 1024 + 77, '\0');
  // Kept modulo 256 this runs 5, 18, 31 and so on. As 13 is odd, all 256 byte values occur before
  // the pattern repeats.
  for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 13 + 5);
  const Envelope env = MustSeal(document);
  ASSERT_EQ(env.Ciphertext.size(), document.size() + 16);
  // Hashes the finished ciphertext in one go and compares that with the hash that sealing put in
  // the header.
  EXPECT_EQ(ParseHeader(env)->CiphertextSHA256, base::crypto::Sha256Hex(env.Ciphertext));

  auto copied = OpenAsSeller(env);
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print megabytes of both
  // strings.
  EXPECT_TRUE(copied->Document == document);
  auto in_place = OpenAsSellerInPlace(Envelope(env));
  ASSERT_TRUE(in_place.has_value()) << in_place.error().Message();
  EXPECT_TRUE(in_place->Document == document);
  EXPECT_EQ(in_place->Header, copied->Header);

  Party other = seller_.AsRecipient();
  other.InstallationID = "inst-other";
  struct Case {
    const char* name;
    std::size_t flip;
    Party recipient;
  };
  // The offsets cover both ends of the document, the very last byte of the tag (size + 15 in a
  // ciphertext of size + 16) and a byte in the middle.
  const Case kCases[] = {
      {"first byte", 0, seller_.AsRecipient()},
      {"last document byte", document.size() - 1, seller_.AsRecipient()},
      {"tag byte", document.size() + 15, seller_.AsRecipient()},
      // A changed ciphertext is reported as such before the recipient is looked at.
      {"byte changed, addressed elsewhere", 2 * 1024 * 1024, other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Envelope changed = env;
    changed.Ciphertext[c.flip] ^= 0x40;
    for (const bool place : {false, true}) {
      SCOPED_TRACE(place ? "in place" : "copied");
      // The temporary copy picks the in-place overload and the named variable the const one, so
      // `changed` survives both rounds.
      auto opened = place ? Open(Envelope(changed), buyer_.signing.public_key, c.recipient,
                                 seller_.encryption.private_key)
                          : Open(changed, buyer_.signing.public_key, c.recipient,
                                 seller_.encryption.private_key);
      ASSERT_FALSE(opened.has_value());
      // A changed byte breaks the tag too, which alone would give ErrDecrypt. Expecting the hash
      // message fixes the precedence: the hash result is reported first, even where hashing and
      // decryption run side by side.
      EXPECT_EQ(opened.error().Message(), "invalid b2b envelope: ciphertext hash");
    }
  }
}

TEST_F(EnvelopeTest, ParseHeaderChecksNoSignature) {
  Envelope env = MustSeal("doc");
  // Has the right length but does not sign this header, so the parse would fail here if it looked
  // at signatures.
  env.Signature = std::string(64, '\0');
  EXPECT_TRUE(ParseHeader(env).has_value());
  // The header still carries the hash of the shorter ciphertext, so one added byte is enough for a
  // mismatch.
  env.Ciphertext.push_back('x');
  EXPECT_EQ(ParseHeader(env).error().Message(), "invalid b2b envelope: ciphertext hash");
}

TEST_F(EnvelopeTest, SenderKeyIdMustNameTheVerifyingKey) {
  // Same organisation and installation id as the buyer, but with key pairs of its own.
  const Installation impostor{.org = buyer_.org, .id = buyer_.id};
  // Signed by the impostor, but its header names the buyer's key.
  Route route = RouteTo(seller_);
  route.Sender = impostor.AsSender();
  // Seal refuses a key id that does not belong to the signing key, so the envelope is first sealed
  // honestly as the impostor. The header is then rewritten to name the buyer's key and signed
  // again.
  auto env = Seal("doc", route, seller_.encryption.public_key, impostor.SigningKey());
  ASSERT_TRUE(env.has_value());
  Header h = *ParseHeader(*env);
  h.Sender.KeyID = buyer_.AsSender().KeyID;
  std::string header = CanonicalHeader(h);
  env->Header = header;
  env->Signature = Bytes(*base::crypto::Ed25519Sign(impostor.signing.seed, header));
  // Verified with the impostor's own public key, the signature itself is good. Opening must fail
  // because the key id in the header is not the id of the key that was passed in.
  auto opened = Open(*env, impostor.signing.public_key, seller_.AsRecipient(),
                     seller_.encryption.private_key);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(base::Is(opened.error(), ErrInvalidSignature));
}

TEST_F(EnvelopeTest, WrongRecipient) {
  const Envelope env = MustSeal("doc");
  const auto older_key = base::crypto::X25519Generate();
  Party other_installation = seller_.AsRecipient();
  other_installation.InstallationID = "inst-other";
  Party older = seller_.AsRecipient();
  older.KeyID = KeyID(older_key.public_key);
  struct Case {
    const char* name;
    Party recipient;
    std::string private_key;
  };
  // In the second case party and private key fit each other but not the header. In the third the
  // party is right and only the private key is foreign; that must be reported as a wrong recipient
  // and not as a failed decryption. An empty key gets the same answer.
  const Case kCases[] = {
      {"another installation", other_installation, Bytes(seller_.encryption.private_key)},
      {"an older key of the same installation", older, Bytes(older_key.private_key)},
      {"the right party with another private key", seller_.AsRecipient(),
       Bytes(older_key.private_key)},
      {"no private key", seller_.AsRecipient(), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto opened = Open(env, buyer_.signing.public_key, c.recipient, c.private_key);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(base::Is(opened.error(), ErrWrongRecipient)) << opened.error().Message();
  }
}

TEST(CanonicalHeader, WritesTheFormatsEscapes) {
  Header h;
  h.Version = "velmaris-b2b-envelope/1";
  h.DocumentType = "rfq";
  h.DocumentID =
      std::string("a<b>c&d\n\"\\\b\f\r\t\x01\x1f/\xE2\x80\xA8\xE2\x80\xA9\xFF\xE5\xB7\xA5");
  h.Sender = {"o", "i", "k"};
  // Empty members are still written, as "", and never left out; the signed bytes depend on it.
  h.Recipient = {"", "", ""};
  EXPECT_EQ(CanonicalHeader(h),
            R"({"version":"velmaris-b2b-envelope/1","documentType":"rfq","documentId":)"
            R"("a\u003cb\u003ec\u0026d\n\"\\\b\f\r\t\u0001\u001f/\u2028\u2029\ufffd)"
            "\xE5\xB7\xA5"
            R"(","sender":{"organizationId":"o","installationId":"i","keyId":"k"},)"
            R"("recipient":{"organizationId":"","installationId":"","keyId":""},)"
            R"("ephemeralPublicKey":"","nonce":"","ciphertextSha256":""})");
}

// The reference in testdata/ is written from the format alone, in another language and with
// other libraries; sealing with one and opening with the other shows that the bytes agree.
class ReferenceTest : public EnvelopeTest {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("b2benvelope-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Runs after a failed ASSERT in the test body too, so the directory does not stay behind.
  void TearDown() override { fs::remove_all(dir_); }

  // Field values cross to the script as hex, because control characters and invalid UTF-8 would
  // not survive as plain JSON strings.
  static std::string Hex(std::string_view s) { return HexEncode(s); }
  static std::string PartyJson(const Party& p) {
    return R"({"organizationId":")" + Hex(p.OrganizationID) + R"(","installationId":")" +
           Hex(p.InstallationID) + R"(","keyId":")" + Hex(p.KeyID) + R"("})";
  }
  // Runs the reference on ops (a JSON array text) and returns its results.
  std::vector<base::json::Value> Reference(const std::string& ops) {
    { std::ofstream(dir_ / "in.json") << R"({"ops":)" << ops << "}"; }
    const std::string script =
        std::string(VARNESTRA_SOURCE_DIR) + "/platform/b2b/envelope/testdata/reference_envelope.py";
    const std::string command = "/usr/bin/python3 " + script + " " + (dir_ / "in.json").string() +
                                " " + (dir_ / "out.json").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::stringstream out;
    out << std::ifstream(dir_ / "out.json").rdbuf();
    auto doc = base::json::Parse(out.str());
    EXPECT_TRUE(doc.has_value()) << out.str();
    std::vector<base::json::Value> results;
    if (doc) {
      // Callers match results to their ops by index, so the order has to be kept.
      for (const auto& r : doc->Find("results")->elements()) results.push_back(r);
    }
    return results;
  }
  // An absent member reads as an empty string, which lets a test expect "" for "error" on success.
  static std::string Member(const base::json::Value& v, std::string_view name) {
    const auto* m = v.Find(name);
    return m ? std::string(m->string_value()) : "";
  }

  fs::path dir_;
};

// Values a serialiser gets wrong first: HTML characters, a line feed, a control character, a
// line separator and CJK text.
const std::string kTrickyId = "rfq <1> & \"2\"\n\x01\xE2\x80\xA8工程";

TEST_F(ReferenceTest, ReferenceSealsWeOpen) {
  // The test supplies the ephemeral key and the nonce, so it can check below that the header
  // carries the public half of this very key.
  const auto ephemeral = base::crypto::X25519Generate();
  const std::string nonce = FromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Route route = RouteTo(seller_, kTrickyId);
  // Puts HTML characters into a party as well as into the document id. Opening still succeeds,
  // because the caller identifies the sender by public key alone and passes no sender party to
  // compare.
  route.Sender.InstallationID = "inst-<buyer>&";
  const std::string document = "{\"title\":\"詢價單\"}";
  auto ops =
      "["
      R"({"op":"seal","document":")" +
      Hex(document) + R"(","route":{"version":"",)" + R"("documentType":")" +
      Hex(route.DocumentType) + R"(","documentId":")" + Hex(route.DocumentID) + R"(","sender":)" +
      PartyJson(route.Sender) + R"(,"recipient":)" + PartyJson(route.Recipient) +
      R"(},"recipientPublic":")" + Hex(Bytes(seller_.encryption.public_key)) +
      R"(","signingSeed":")" + Hex(Bytes(buyer_.signing.seed)) + R"(","ephemeralPrivate":")" +
      Hex(Bytes(ephemeral.private_key)) + R"(","nonce":")" + Hex(nonce) + R"("}])";
  auto results = Reference(ops);
  ASSERT_EQ(results.size(), 1u);
  Envelope env{FromHex(Member(results[0], "header")), FromHex(Member(results[0], "signature")),
               FromHex(Member(results[0], "ciphertext"))};
  auto opened = OpenAsSeller(env);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message() << "\n" << env.Header;
  EXPECT_EQ(opened->Document, document);
  EXPECT_EQ(opened->Header.DocumentID, kTrickyId);
  EXPECT_EQ(opened->Header.Sender.InstallationID, "inst-<buyer>&");
  EXPECT_EQ(opened->Header.EphemeralPublicKey,
            base::encoding::Base64RawUrlEncode(ephemeral.public_key));
  // Our serialisation of what we read is the reference's signed bytes.
  EXPECT_EQ(CanonicalHeader(opened->Header), env.Header);
}

TEST_F(ReferenceTest, WeSealReferenceOpens) {
  struct Case {
    const char* name;
    std::string id, want_id;
  };
  const Case kCases[] = {
      {"tricky text", kTrickyId, kTrickyId},
      // We seal the replacement character for an invalid byte, which every reader keeps.
      {"invalid byte", "rfq-\xFF-1", "rfq-\xEF\xBF\xBD-1"},
  };
  std::string ops = "[";
  std::vector<std::string> documents;
  for (const auto& c : kCases) {
    // The case name makes the documents differ, so results returned in the wrong order would be
    // noticed.
    const std::string document = std::string("document ") + c.name;
    documents.push_back(document);
    auto env =
        Seal(document, RouteTo(seller_, c.id), seller_.encryption.public_key, buyer_.SigningKey());
    ASSERT_TRUE(env.has_value());
    if (ops.size() > 1) ops += ",";
    ops += R"({"op":"open","header":")" + Hex(env->Header) + R"(","signature":")" +
           Hex(env->Signature) + R"(","ciphertext":")" + Hex(env->Ciphertext) +
           R"(","senderPublic":")" + Hex(Bytes(buyer_.signing.public_key)) + R"(","recipient":)" +
           PartyJson(seller_.AsRecipient()) + R"(,"recipientPrivate":")" +
           Hex(Bytes(seller_.encryption.private_key)) + R"("})";
  }
  auto results = Reference(ops + "]");
  ASSERT_EQ(results.size(), std::size(kCases));
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(Member(results[i], "error"), "");
    EXPECT_EQ(FromHex(Member(results[i], "document")), documents[i]);
    EXPECT_EQ(FromHex(Member(results[i], "documentId")), kCases[i].want_id);
  }
}

// A writer that escapes an invalid byte as the format says produces an envelope that no reader
// can open: the parsed value is U+FFFD, whose canonical form is its raw bytes, so the
// associated data differs. Both sides agree on that, which is what interoperating means here.
TEST_F(ReferenceTest, AnInvalidByteSealedAsAnEscapeOpensNowhere) {
  const auto ephemeral = base::crypto::X25519Generate();
  const std::string id = "rfq-\xFF-1";
  const Route route = RouteTo(seller_, id);
  std::string seal =
      R"({"op":"seal","document":")" + Hex("doc") + R"(","route":{"version":"",)" +
      R"("documentType":")" + Hex("rfq") + R"(","documentId":")" + Hex(id) + R"(","sender":)" +
      PartyJson(route.Sender) + R"(,"recipient":)" + PartyJson(route.Recipient) +
      R"(},"recipientPublic":")" + Hex(Bytes(seller_.encryption.public_key)) +
      R"(","signingSeed":")" + Hex(Bytes(buyer_.signing.seed)) + R"(","ephemeralPrivate":")" +
      Hex(Bytes(ephemeral.private_key)) + R"(","nonce":")" + Hex(std::string(24, '\x07')) + R"("})";
  auto sealed = Reference("[" + seal + "]");
  ASSERT_EQ(sealed.size(), 1u);
  Envelope env{FromHex(Member(sealed[0], "header")), FromHex(Member(sealed[0], "signature")),
               FromHex(Member(sealed[0], "ciphertext"))};
  EXPECT_NE(env.Header.find(R"("rfq-\ufffd-1")"), std::string::npos) << env.Header;
  auto ours = OpenAsSeller(env);
  ASSERT_FALSE(ours.has_value());
  // The signature and the hash both hold, so the refusal has to come from decryption.
  EXPECT_TRUE(base::Is(ours.error(), ErrDecrypt));
  auto theirs = Reference(
      "["
      R"({"op":"open","header":")" +
      Hex(env.Header) + R"(","signature":")" + Hex(env.Signature) + R"(","ciphertext":")" +
      Hex(env.Ciphertext) + R"(","senderPublic":")" + Hex(Bytes(buyer_.signing.public_key)) +
      R"(","recipient":)" + PartyJson(seller_.AsRecipient()) + R"(,"recipientPrivate":")" +
      Hex(Bytes(seller_.encryption.private_key)) + R"("}])");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(Member(theirs[0], "error"), "decrypt");
}

TEST_F(ReferenceTest, CanonicalFormsAgree) {
  // C0 AF is an overlong form and ED A0 80 an encoded surrogate, both invalid in UTF-8. The two
  // sides must agree not only on replacing them but also on how many replacement characters they
  // write.
  const std::string values[] = {kTrickyId, "\b\f\r\t\x1f\\/", "\xE2\x80\xA9 ok \xC0\xAF",
                                "\xED\xA0\x80 surrogate", "plain"};
  std::string ops = "[";
  std::vector<Header> headers;
  for (const auto& v : values) {
    // Each value goes into the document id and into one field of either party. CanonicalHeader
    // does not validate, so "e" and "n" can stand where real key material would be required.
    Header h{"velmaris-b2b-envelope/1", "rfq", v, {v, "i", "k"}, {"o", v, "k"}, "e", "n", ""};
    headers.push_back(h);
    if (ops.size() > 1) ops += ",";
    ops += R"({"op":"canonical","header":{"version":")" + Hex(h.Version) + R"(","documentType":")" +
           Hex(h.DocumentType) + R"(","documentId":")" + Hex(h.DocumentID) + R"(","sender":)" +
           PartyJson(h.Sender) + R"(,"recipient":)" + PartyJson(h.Recipient) +
           R"(,"ephemeralPublicKey":")" + Hex(h.EphemeralPublicKey) + R"(","nonce":")" +
           Hex(h.Nonce) + R"(","ciphertextSha256":""}})";
  }
  auto results = Reference(ops + "]");
  ASSERT_EQ(results.size(), headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CanonicalHeader(headers[i]), FromHex(Member(results[i], "header")));
  }
}

}  // namespace
}  // namespace platform::b2b::envelope
