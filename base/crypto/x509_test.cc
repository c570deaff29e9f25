/*
 * Tests the certificate and PEM functions through their public interface, mostly as round trips:
 * an identity is made, parsed back and compared with the request. The refusal tests then alter
 * good input in one respect at a time and expect the matching sentinel error. The identities use
 * fresh random keys and serials, so the checks rest on properties and not on fixed bytes.
 */
#include "base/crypto/x509.h"

#include <gtest/gtest.h>

#include "base/crypto/aead.h"

namespace base::crypto {
namespace {

// A fixed time keeps the expected dates exact; neither making nor parsing compares them with the
// clock.
constexpr std::int64_t kX509Start = 1'800'000'000;  // 2027-01-15

// Valid from one minute before the start until 315'576'000 seconds after it, which is 3652.5 days
// or ten years of 365.25 days.
SelfSignedServerRequest X509Request(std::string ip) {
  return {"Velmaris local field link", std::move(ip), kX509Start - 60, kX509Start + 315'576'000};
}

TEST(X509Test, SelfSignedServerCertificateSaysWhatWasAsked) {
  auto identity = MakeSelfSignedP256Server(X509Request("192.168.7.20"));
  ASSERT_TRUE(identity) << identity.error().Message();
  auto info = ParseCertificate(identity->certificate_der);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->subject_common_name, "Velmaris local field link");
  EXPECT_EQ(info->issuer_common_name, "Velmaris local field link");
  EXPECT_EQ(info->not_before, kX509Start - 60);
  EXPECT_EQ(info->not_after, kX509Start + 315'576'000);
  EXPECT_EQ(info->ip_addresses, std::vector<std::string>{"192.168.7.20"});
  EXPECT_TRUE(info->dns_names.empty());
  EXPECT_FALSE(info->is_ca);
  EXPECT_TRUE(info->p256_key);
  EXPECT_TRUE(info->ecdsa_sha256);
  EXPECT_TRUE(info->signed_by_own_key);
  EXPECT_TRUE(info->digital_signature);
  EXPECT_TRUE(info->server_auth);
  // An upper bound and not an equality, because a random serial that starts with a zero byte has a
  // shorter magnitude.
  EXPECT_LE(info->serial_bytes, 16u);
  // The function returns an Error, so false here means that key and certificate match.
  EXPECT_FALSE(CheckCertificateKeyPair(identity->certificate_der, identity->private_key_pkcs8));

  // Two identities never share a serial or a key.
  auto other = MakeSelfSignedP256Server(X509Request("10.1.2.3"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->certificate_der, identity->certificate_der);
  // Both inputs are well formed on their own, so only the comparison of the keys can fail.
  EXPECT_TRUE(Is(CheckCertificateKeyPair(identity->certificate_der, other->private_key_pkcs8),
                 kKeyCertificateMismatch));
  Wipe(identity->private_key_pkcs8);
  Wipe(other->private_key_pkcs8);
}

TEST(X509Test, IpAddressIsOptionalAndMustBeAnAddress) {
  auto none = MakeSelfSignedP256Server(X509Request(""));
  ASSERT_TRUE(none);
  auto info = ParseCertificate(none->certificate_der);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->ip_addresses.empty());
  // The address is already in the shortest form, which is how the parse prints it; a longer
  // spelling would not compare equal.
  auto v6 = MakeSelfSignedP256Server(X509Request("fd00::7"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(ParseCertificate(v6->certificate_der)->ip_addresses,
            std::vector<std::string>{"fd00::7"});
  // A host name is refused, not turned into a DNS entry.
  EXPECT_FALSE(MakeSelfSignedP256Server(X509Request("host.local")));
}

TEST(X509Test, PemRoundTripsAndRefusesAnythingButOneBlock) {
  // 100 bytes leave a remainder of 1 when divided by 3, so the base64 is padded, and its last line
  // is shorter than 64.
  const std::string der(100, '\x5a');
  const std::string pem = PemEncode("CERTIFICATE", der);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  auto back = PemDecodeOne("CERTIFICATE", pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, der);
  EXPECT_EQ(*PemDecodeOne("CERTIFICATE", "\n  " + pem + "\n\n"), der);

  // A well-formed block whose label alone is wrong.
  const std::string key_pem = PemEncode("PRIVATE KEY", der);
  // In the header line case, substr(28) cuts off the BEGIN line, which is 27 characters and a
  // newline, so the rest of the block stays intact and only the header can cause the refusal.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"other type", key_pem},
      {"two blocks", pem + pem},
      {"text after", pem + "x"},
      {"text before", "x" + pem},
      {"header line", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n" + pem.substr(28)},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n*\n-----END CERTIFICATE-----\n"},
      {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PemDecodeOne("CERTIFICATE", c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kInvalidPem));
  }
}

TEST(X509Test, ParseRefusesWhatIsNotOneCertificate) {
  auto identity = MakeSelfSignedP256Server(X509Request("10.0.0.1"));
  ASSERT_TRUE(identity);
  const std::string& der = identity->certificate_der;
  // Empty, one byte short, one byte too long, and not DER at all. The third has a whole
  // certificate in front, so it fails only through the check for trailing bytes.
  for (const std::string& bad : {std::string(), der.substr(0, der.size() - 1), der + '\0',
                                 std::string("not a certificate")}) {
    auto got = ParseCertificate(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kInvalidCertificate));
  }
  // Each call spoils one of the two inputs, which shows that the error names the right one.
  EXPECT_TRUE(Is(CheckCertificateKeyPair(der, "junk"), kInvalidPrivateKey));
  EXPECT_TRUE(
      Is(CheckCertificateKeyPair("junk", identity->private_key_pkcs8), kInvalidCertificate));
  Wipe(identity->private_key_pkcs8);
}

}  // namespace
}  // namespace base::crypto
