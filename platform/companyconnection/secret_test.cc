/*
 * Tests the text forms of the connector secret, the encoders and decoders, the configurable token
 * prefixes and both stores. The helpers write the JSON by hand, so the expected text does not
 * depend on the encoders under test. Tables feed valid and slightly damaged texts to the validator
 * and to a memory store, and a fixture with a temporary install folder does the same for the
 * machine store. Errors convert to true when set, which is why success appears as EXPECT_FALSE or
 * as a negated call.
 */
#include "platform/companyconnection/secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/timeutil/rfc3339.h"
#include "platform/companyconnection/velmaris.h"
#include "platform/runtimeconfig/secrets.h"

namespace platform::companyconnection {
namespace {

// The prefixes are the built-in ones and the bodies have the required 43 characters. A test that
// changes the configured prefixes must put them back, or these constants stop being valid for
// later tests.
const std::string kSecretCredential = "vmic" + std::string(43, 'C');
const std::string kDeviceSecret = "vmds" + std::string(43, 'D');

// Member order and spacing match what encodeConnectorSecret writes, because a later test compares
// the two as text.
std::string Secret(const std::string& token, const std::string& credential = kSecretCredential) {
  return R"({"tunnelToken":")" + token + R"(","installationCredential":")" + credential + R"("})";
}

// The default expiry has half a second in it, so the comparison with the encoder also shows that
// fractions survive and are written without trailing zeros.
std::string Pending(const std::string& code, const std::string& link,
                    const std::string& expires = "2026-01-02T03:04:05.5Z") {
  return R"({"state":"pairing","pairing":{"id":"p-1","deviceSecret":")" + kDeviceSecret +
         R"(","userCode":")" + code + R"(","verificationUrl":")" + link + R"(","expiresAt":")" +
         expires + R"("}})";
}

TEST(ConnectorSecret, RecognisesTheThreeForms) {
  const std::string link = "https://www.velmaris.com/connect";
  const std::string valid_secret = Secret("token");
  struct Case {
    std::string name, text;
    bool valid;
  };
  // The size rows measure the frame first: Secret("") is 93 bytes, so 931 letters make a text of
  // 1024, the largest allowed, and 932 make 1025. The base64 rows turn on length: 64 characters
  // decode to 48 bytes, and 63 are refused at once. The token of spaces is non-empty but does not
  // survive trimming.
  const Case kCases[] = {
      {"idle object", R"({"state":"idle"})", true},
      {"idle object with spaces", R"({ "state":"idle" })", false},
      {"idle base64 of 48 bytes", std::string(64, 'A'), true},
      {"base64 of 63 characters", std::string(63, 'A'), false},
      {"connector secret", valid_secret, true},
      {"leading space", " " + valid_secret, false},
      {"trailing line feed", valid_secret + "\n", false},
      {"token of spaces", Secret("   "), false},
      {"extra member",
       R"({"tunnelToken":"t","installationCredential":")" + kSecretCredential + R"(","x":1})",
       false},
      {"credential of 42 after the prefix", Secret("t", "vmic" + std::string(42, 'C')), false},
      {"credential of 44 after the prefix", Secret("t", "vmic" + std::string(44, 'C')), false},
      {"credential with another prefix", Secret("t", "abcd" + std::string(43, 'C')), false},
      {"1025 bytes", Secret(std::string(1025 - Secret("").size(), 't')), false},
      {"1024 bytes", Secret(std::string(1024 - Secret("").size(), 't')), true},
      {"pending pairing", Pending("ABCD-EFGH", link), true},
      {"pending on the connector origin",
       Pending("ABCD-EFGH", "https://connector.velmaris.com/connect"), true},
      {"user code without hyphen", Pending("ABCDEFGH", link), false},
      {"link with query", Pending("ABCD-EFGH", link + "?a=1"), false},
      {"link with trailing slash", Pending("ABCD-EFGH", link + "/"), false},
      {"link on another host", Pending("ABCD-EFGH", "https://evil.example.com/connect"), false},
      {"zero expiry", Pending("ABCD-EFGH", link, "0001-01-01T00:00:00Z"), false},
      {"two objects", std::string(R"({"state":"idle"})") + R"({"state":"idle"})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!validateConnectorSecret(c.text), c.valid);
    // A new store for each row starts from idle, so a refused Replace has a known value to fall
    // back on.
    MemorySecretStore store{std::string(kIdleConnectorSecret)};
    const base::Context ctx = base::Context::Background();
    EXPECT_EQ(!store.Replace(ctx, c.text), c.valid);
    // A refused value leaves the held one.
    EXPECT_EQ(*store.Read(ctx), c.valid ? c.text : std::string(kIdleConnectorSecret));
  }
}

// The prefixes are the connector service's: with others configured, the stored forms take the
// tokens that begin with them and no longer those with the built-in ones; a wrong setting names
// itself and changes nothing.
TEST(ConnectorSecret, FollowsTheConfiguredPrefixes) {
  const std::string link = "https://www.velmaris.com/connect";
  // Stands in for the environment: it answers the two prefix variables with the given values and
  // any other name with an empty string.
  const auto env = [](std::string device, std::string installation) {
    return [device, installation](std::string_view name) {
      if (name == kDeviceSecretPrefixVariable) return device;
      if (name == kInstallationCredentialPrefixVariable) return installation;
      return std::string();
    };
  };
  // The user code contains digits here, which the stored form allows beside capitals.
  const auto pending = [&](const std::string& secret) {
    return R"({"state":"pairing","pairing":{"id":"p-1","deviceSecret":")" + secret +
           R"(","userCode":"ABCD-2345","verificationUrl":")" + link +
           R"(","expiresAt":"2026-01-02T03:04:05Z"}})";
  };
  // Success is an empty error. From here on tokens with the new prefixes are valid and those with
  // the built-in ones are not, although the texts themselves have not changed.
  ASSERT_FALSE(ConfigureIssuedPrefixes(env("cnd_", "cni_")));
  EXPECT_FALSE(validateConnectorSecret(Secret("t", "cni_" + std::string(43, 'C'))));
  EXPECT_FALSE(validateConnectorSecret(pending("cnd_" + std::string(43, 'D'))));
  EXPECT_TRUE(validateConnectorSecret(Secret("t")));
  EXPECT_TRUE(validateConnectorSecret(pending(kDeviceSecret)));
  // "cn" is too short and "cnd/" has a character outside the permitted set. Each message names the
  // variable at fault, even when the other one is good.
  EXPECT_EQ(ConfigureIssuedPrefixes(env("cnd_", "cn")).Message(),
            "VARNESTRA_CONNECTOR_INSTALLATION_CREDENTIAL_PREFIX must be 4 characters of A-Z, "
            "a-z, 0-9, \"-\" and \"_\"");
  EXPECT_EQ(ConfigureIssuedPrefixes(env("cnd/", "")).Message(),
            "VARNESTRA_CONNECTOR_DEVICE_SECRET_PREFIX must be 4 characters of A-Z, a-z, 0-9, "
            "\"-\" and \"_\"");
  // Accepted still, so the two failed calls left the earlier setting in force.
  EXPECT_FALSE(validateConnectorSecret(Secret("t", "cni_" + std::string(43, 'C'))));
  // Empty settings bring back the built-in prefixes. The setting is shared by the whole process,
  // so without this line later tests in the same run would see their constants refused.
  ASSERT_FALSE(ConfigureIssuedPrefixes(env("", "")));
  EXPECT_FALSE(validateConnectorSecret(Secret("t")));
  EXPECT_FALSE(validateConnectorSecret(pending(kDeviceSecret)));
}

// Encoding is compared with the handwritten text and then decoded again, so a mistake made alike
// in encoder and decoder would still show.
TEST(ConnectorSecret, EncodersWriteWhatTheDecodersRead) {
  PairingStart p{.ID = "p-1",
                 .DeviceSecret = kDeviceSecret,
                 .UserCode = "ABCD-EFGH",
                 .VerificationURL = "https://www.velmaris.com/connect",
                 .ExpiresAt = *base::timeutil::ParseRfc3339("2026-01-02T03:04:05.5Z")};
  base::Result<std::string> text = encodePendingPairing(p);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, Pending("ABCD-EFGH", "https://www.velmaris.com/connect"));
  base::Result<PairingStart> back = decodePendingPairing(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ExpiresAt, p.ExpiresAt);

  // Only the path differs from the valid link, so the refusal must come from the encoder decoding
  // its own output.
  p.VerificationURL = "https://www.velmaris.com/other";
  EXPECT_TRUE(base::Is(encodePendingPairing(p).error(), ErrConnectorSecretUnavailable));

  base::Result<std::string> secret = encodeConnectorSecret("tok", kSecretCredential);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, Secret("tok"));
  // A line feed at the end of the token is refused on encoding, before it could reach a store.
  EXPECT_FALSE(encodeConnectorSecret("tok\n", kSecretCredential));
}

// Idle and pending are valid values that a store hands out, yet they carry no credential. The
// "unreadable" text gets into the store through its unchecked constructor and is stopped by Read.
// All three give the same error.
TEST(InstallationCredential, OnlyFromAConnectorSecret) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string name, value;
    bool found;
  };
  const Case kCases[] = {
      {"idle", std::string(kIdleConnectorSecret), false},
      {"pending", Pending("ABCD-EFGH", "https://www.velmaris.com/connect"), false},
      {"unreadable", "not a secret", false},
      {"bound", Secret("tok"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemorySecretStore store(c.value);
    base::Result<std::string> got = InstallationCredential(ctx, store);
    if (c.found) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, kSecretCredential);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrConnectorSecretUnavailable));
    }
  }
}

class MachineStoreTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and dir_ is set only after the call. The secrets folder is created up front because the
  // tests write files straight into it.
  void SetUp() override {
    char tmpl[] = "/tmp/connector-secret-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/config/secrets");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  base::Context ctx_ = base::Context::Background();
};

// Walks through one installation's life: no file, first start, a bound secret, then a damaged
// file. Calling CreateIdleIfMissing at each stage shows that only the first call writes.
TEST_F(MachineStoreTest, MissingSecretReadsUnavailableUntilTheFirstStartWritesIdle) {
  MachineSecretStore store(dir_);
  EXPECT_TRUE(base::Is(store.Read(ctx_).error(), ErrConnectorSecretUnavailable));
  EXPECT_TRUE(base::Is(InstallationCredential(ctx_, store).error(), ErrConnectorSecretUnavailable));
  ASSERT_FALSE(store.CreateIdleIfMissing(ctx_));
  EXPECT_EQ(*store.Read(ctx_), kIdleConnectorSecret);

  // A value that is there, readable or not, is never replaced.
  ASSERT_FALSE(store.Replace(ctx_, Secret("tok")));
  ASSERT_FALSE(store.CreateIdleIfMissing(ctx_));
  EXPECT_EQ(*store.Read(ctx_), Secret("tok"));
  {
    // Written directly to the file, since the store itself would refuse such a value.
    std::FILE* f = std::fopen((dir_ + "/config/secrets/connector.dpapi").c_str(), "w");
    std::fputs("garbage", f);
    std::fclose(f);
  }
  // Reports success because the file exists, while the Read that follows still fails: the garbage
  // has been neither replaced nor accepted.
  ASSERT_FALSE(store.CreateIdleIfMissing(ctx_));
  EXPECT_TRUE(base::Is(store.Read(ctx_).error(), ErrConnectorSecretUnavailable));
}

TEST_F(MachineStoreTest, RefusesValuesOfNoForm) {
  MachineSecretStore store(dir_);
  ASSERT_FALSE(store.Replace(ctx_, kIdleConnectorSecret));
  // {} has no unknown member and so passes the first object check; it is refused because the
  // members a decoder looks for are absent. The next line confirms that the idle value written
  // before is still there.
  EXPECT_TRUE(base::Is(store.Replace(ctx_, "{}"), ErrConnectorSecretUnavailable));
  EXPECT_EQ(*store.Read(ctx_), kIdleConnectorSecret);
  // A value of no form written past the store reads as unavailable.
  ASSERT_FALSE(
      platform::runtimeconfig::ReplaceInstalledMachineSecretIn(ctx_, dir_, "connector", "{}"));
  // The bytes come back from storage intact, so it is the store's own validation on reading that
  // refuses them.
  EXPECT_TRUE(base::Is(store.Read(ctx_).error(), ErrConnectorSecretUnavailable));
}

}  // namespace
}  // namespace platform::companyconnection
