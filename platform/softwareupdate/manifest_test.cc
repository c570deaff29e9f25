/*
 * Exercises release manifests from raw text to update decision, along with the version parser and
 * comparison that the decision rests on. Test documents come from the fake feed: a FeedManifest is
 * changed, signed by a ReleaseSigner and handed to ParseManifest, which checks form and field
 * rules but takes no key. Verify then checks the signature, VerifyManifest adds the target check,
 * and DecideRelease accepts only a verified manifest. Tables hold the cases, and errors are
 * matched both by message and by sentinel, so a change to either shows up here.
 */
#include "platform/softwareupdate/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "platform/product/identity_testing.h"
#include "platform/softwareupdate/semver.h"
#include "tests/fakes/release_feed.h"

namespace platform::softwareupdate {
namespace {

using vtest::FeedManifest;
using vtest::ReleaseSigner;

// GoogleTest builds a new fixture object for each test, so envelopes and Key() must come from the
// same signer_ within one test. Another ReleaseSigner has another key, which the "another key"
// case relies on.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { product::ConfigureTestIdentity(); }

  // Decodes the signer's public key to the raw bytes that Verify and VerifyManifest take.
  std::vector<std::uint8_t> Key() const {
    return base::encoding::Base64Decode(signer_.PublicKeyBase64()).value();
  }

  ReleaseSigner signer_;
};

// A text that must begin the error's message ("" when the case must succeed).
struct ParseCase {
  std::string name;
  // Called in the loop rather than while the table is built, and given the fixture's signer, so a
  // case can sign its own document or ignore the signer and return fixed text.
  std::function<std::string(const ReleaseSigner&)> document;
  std::string message_prefix;
  // Points at one of the library's error objects; null for the cases that must succeed.
  const base::Error* sentinel = nullptr;
};

// ParseManifest gets no key here, so each refusal comes from the document's form or values and not
// from a signature that fails to match.
TEST_F(ManifestTest, ParseRefusesEachBrokenRuleWithItsError) {
  // Makes a document function from one edit to a default manifest. The edit comes before signing,
  // so the signature fits the edited values and the edit is the only thing wrong. The inner lambda
  // copies change because it runs long after this call has returned.
  auto with = [](std::function<void(FeedManifest&)> change) {
    return [change](const ReleaseSigner& s) {
      FeedManifest m;
      change(m);
      return s.Envelope(m);
    };
  };
  // The table's lambdas capture this text and manifest_json by reference, so both must outlive the
  // loop below.
  const std::string valid_sig = signer_.Signature(FeedManifest{});
  const std::string manifest_json = ReleaseSigner::Canonical(FeedManifest{});
  const ParseCase kCases[] = {
      {"valid", with([](FeedManifest&) {}), ""},
      {"package URL with a query", with([](FeedManifest& m) { m.packageUrl = "https://h/p?a=1"; }),
       ""},
      {"extra envelope member",
       [&](const ReleaseSigner&) {
         // The manifest and signature are both good here; the unknown member "note" alone must
         // cause the refusal.
         return "{\"manifest\":" + manifest_json + ",\"signature\":\"" + valid_sig +
                "\",\"note\":1}";
       },
       "invalid release manifest: decode envelope: ", &ErrInvalidManifest},
      {"extra manifest member",
       [&](const ReleaseSigner&) {
         // Cuts the manifest's closing brace and writes it again after the new member, which puts
         // "channel" inside the manifest instead of beside it.
         return "{\"manifest\":" + manifest_json.substr(0, manifest_json.size() - 1) +
                ",\"channel\":\"beta\"},\"signature\":\"" + valid_sig + "\"}";
       },
       "invalid release manifest: decode envelope: ", &ErrInvalidManifest},
      {"text for a number",
       [&](const ReleaseSigner&) {
         std::string text = manifest_json;
         // Puts quotes round the default package size; 8 is the number of digits in 52428800. If
         // the default size changes, find returns npos and replace throws, so this text must
         // follow FeedManifest.
         text.replace(text.find("52428800"), 8, "\"52428800\"");
         return "{\"manifest\":" + text + ",\"signature\":\"" + valid_sig + "\"}";
       },
       "invalid release manifest: decode envelope: ", &ErrInvalidManifest},
      {"two objects", [](const ReleaseSigner& s) { return s.Envelope(FeedManifest{}) + " {}"; },
       "invalid release manifest: trailing JSON", &ErrInvalidManifest},
      {"not JSON", [](const ReleaseSigner&) { return std::string("<html>"); },
       "invalid release manifest: decode envelope: ", &ErrInvalidManifest},
      {"unpadded signature",
       [](const ReleaseSigner& s) {
         std::string sig = s.Signature(FeedManifest{});
         // A 64-byte signature leaves one byte over after 21 groups of three, so its base64 ends
         // in two "=" signs. Cutting two characters removes exactly that padding and no data.
         return ReleaseSigner::EnvelopeWith(FeedManifest{}, sig.substr(0, sig.size() - 2));
       },
       "invalid release signature", &ErrInvalidSignature},
      {"url-safe signature",
       [](const ReleaseSigner& s) {
         std::vector<std::uint8_t> raw =
             base::encoding::Base64Decode(s.Signature(FeedManifest{})).value();
         // The top six bits of 0xfb are 111110, or 62, which is "-" in the URL-safe alphabet and
         // "+" in the standard one. Without this the signature might contain no character on which
         // the two alphabets differ.
         raw[0] = 0xfb;  // makes the first character "-" in the URL-safe alphabet
         return ReleaseSigner::EnvelopeWith(FeedManifest{}, base::encoding::Base64UrlEncode(raw));
       },
       "invalid release signature", &ErrInvalidSignature},
      {"63-byte signature",
       [](const ReleaseSigner&) {
         // 63 bytes encode to 84 characters without padding, so the text is well-formed base64 and
         // only its decoded length is wrong.
         return ReleaseSigner::EnvelopeWith(FeedManifest{},
                                            base::encoding::Base64Encode(std::string(63, 'x')));
       },
       "invalid release signature", &ErrInvalidSignature},
      {"format", with([](FeedManifest& m) { m.format = "velmaris-other-release/v1"; }),
       "invalid release manifest: format", &ErrInvalidManifest},
      {"leading v", with([](FeedManifest& m) { m.version = "v1.4.0"; }),
       "invalid manifest version: numeric version is out of range", &ErrInvalidManifestVer},
      {"upper-case commit",
       with([](FeedManifest& m) { m.commit = "0123456789ABCDEF0123456789abcdef01234567"; }),
       "invalid release manifest: commit", &ErrInvalidManifest},
      {"short commit", with([](FeedManifest& m) { m.commit = "0123456"; }),
       "invalid release manifest: commit", &ErrInvalidManifest},
      {"unknown target", with([](FeedManifest& m) { m.target = "linux-arm64"; }),
       "invalid release manifest: target", &ErrInvalidManifest},
      {"http package", with([](FeedManifest& m) { m.packageUrl = "http://h/p.tar.gz"; }),
       "invalid release manifest: package URL", &ErrInvalidManifest},
      {"user information", with([](FeedManifest& m) { m.packageUrl = "https://u@h/p"; }),
       "invalid release manifest: package URL", &ErrInvalidManifest},
      {"fragment", with([](FeedManifest& m) { m.packageUrl = "https://h/p#f"; }),
       "invalid release manifest: package URL", &ErrInvalidManifest},
      {"opaque", with([](FeedManifest& m) { m.packageUrl = "https:h/p"; }),
       "invalid release manifest: package URL", &ErrInvalidManifest},
      {"no host", with([](FeedManifest& m) { m.packageUrl = "https:///p"; }),
       "invalid release manifest: package URL", &ErrInvalidManifest},
      {"upper-case digest", with([](FeedManifest& m) { m.packageSha256 = std::string(64, 'A'); }),
       "invalid release manifest: package SHA-256", &ErrInvalidManifest},
      {"empty package", with([](FeedManifest& m) { m.packageBytes = 0; }),
       "invalid release manifest: package size", &ErrInvalidManifest},
      {"negative package", with([](FeedManifest& m) { m.packageBytes = -1; }),
       "invalid release manifest: package size", &ErrInvalidManifest},
      {"date without time", with([](FeedManifest& m) { m.publishedAt = "2026-12-01"; }),
       "invalid release manifest: publishedAt", &ErrInvalidManifest},
      {"bad minimum", with([](FeedManifest& m) { m.minimumInstalledVersion = "1.0"; }),
       "invalid release manifest: minimumInstalledVersion: version must have major, minor, and "
       "patch",
       &ErrInvalidManifest},
      {"minimum above release", with([](FeedManifest& m) { m.minimumInstalledVersion = "1.5.0"; }),
       "invalid release manifest: minimumInstalledVersion exceeds release version",
       &ErrInvalidManifest},
  };
  // An ASSERT failure returns from the whole test, so later cases do not run; an EXPECT failure
  // lets the loop go on.
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<ReleaseEnvelope> envelope = ParseManifest(c.document(signer_));
    // An empty prefix marks a case that must parse. Every text starts with the empty string, so
    // without this branch the prefix check below would prove nothing.
    if (c.message_prefix.empty()) {
      ASSERT_TRUE(envelope) << envelope.error().Message();
      continue;
    }
    ASSERT_FALSE(envelope);
    // Compares only the start, since the decode errors go on with details after the prefix.
    EXPECT_TRUE(envelope.error().Message().starts_with(c.message_prefix))
        << envelope.error().Message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(envelope.error(), *c.sentinel));
    }
  }
}

// The signature is made over the canonical bytes, yet it must also hold for an envelope with
// reordered, spaced members. Verify therefore has to work from the parsed values and not from the
// received text.
TEST_F(ManifestTest, SignatureCoversTheValuesNotTheMemberOrder) {
  const FeedManifest m;
  struct Case {
    std::string name;
    std::string document;
    std::vector<std::uint8_t> key;
    std::string error;  // "" for a valid signature
  } const kCases[] = {
      {"as signed", signer_.Envelope(m), Key(), ""},
      {"members reordered and spaced", signer_.Envelope(m, true), Key(), ""},
      {"another key", signer_.Envelope(m),
       base::encoding::Base64Decode(ReleaseSigner().PublicKeyBase64()).value(),
       "invalid release signature"},
      {"short key", signer_.Envelope(m), std::vector<std::uint8_t>(31, 1),
       "invalid release signature: public key length"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<ReleaseEnvelope> envelope = ParseManifest(c.document);
    // Parsing must succeed even in the cases with a wrong key: judging the signature is left to
    // Verify.
    ASSERT_TRUE(envelope) << envelope.error().Message();
    base::Error err = envelope->Verify(c.key);
    // Success is an error object with an empty message, so one comparison serves both the valid
    // and the refused cases.
    EXPECT_EQ(err.Message(), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(base::Is(err, ErrInvalidSignature));
    }
  }

  // Every member is covered: the same signature over a manifest with one value changed fails.
  const std::string signature = signer_.Signature(m);
  // Each edit keeps the manifest within ParseManifest's rules, so only Verify can notice it. The
  // format member is not in the list because a different format is already refused while parsing.
  const std::vector<std::function<void(FeedManifest&)>> changes = {
      [](FeedManifest& x) { x.version = "1.4.1"; },
      [](FeedManifest& x) { x.commit[0] = '1'; },
      [](FeedManifest& x) { x.target = "windows-x64"; },
      [](FeedManifest& x) { x.packageUrl += "&b=2"; },
      [](FeedManifest& x) { x.packageSha256[0] = 'b'; },
      [](FeedManifest& x) { x.packageBytes += 1; },
      [](FeedManifest& x) { x.publishedAt = "2026-12-01T08:00:01Z"; },
      [](FeedManifest& x) { x.minimumInstalledVersion = "1.0.1"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    // Starts from the unchanged manifest each time; otherwise the edits would add up and a member
    // the signature missed could hide behind an earlier edit.
    FeedManifest changed = m;
    changes[i](changed);
    base::Result<ReleaseEnvelope> envelope =
        ParseManifest(ReleaseSigner::EnvelopeWith(changed, signature));
    ASSERT_TRUE(envelope) << envelope.error().Message();
    EXPECT_TRUE(base::Is(envelope->Verify(Key()), ErrInvalidSignature));
  }
}

// Fills the struct by hand because values such as "f" would not get through ParseManifest. Commit
// and PackageSHA256 stay empty to show that empty members are still written.
TEST_F(ManifestTest, CanonicalBytesAreFixedOrderCompactAndGoEscaped) {
  ReleaseManifest m;
  m.Format = "f";
  m.Version = "1.0.0";
  m.Target = "t\b\f\n\r\t\x01\"\\";
  m.PackageURL = "https://h/p?a=1&b=<2>";
  m.PackageBytes = 42;
  // The two Chinese characters stay as plain UTF-8, while the line separators U+2028 and U+2029
  // are escaped.
  m.PublishedAt = "\u53f0\u5317\u2028\u2029";
  // The byte 0xff cannot occur in valid UTF-8, so it is replaced by U+FFFD, written as an escape.
  m.MinimumInstalledVersion = std::string("\xff", 1) + "z";
  // These bytes are what gets signed, so a change in member order, spacing or escaping would make
  // existing signatures fail.
  EXPECT_EQ(m.CanonicalBytes().value(),
            "{\"format\":\"f\",\"version\":\"1.0.0\",\"commit\":\"\","
            "\"target\":\"t\\b\\f\\n\\r\\t\\u0001\\\"\\\\\","
            "\"packageUrl\":\"https://h/p?a=1\\u0026b=\\u003c2\\u003e\",\"packageSha256\":\"\","
            "\"packageBytes\":42,\"publishedAt\":\"\u53f0\u5317\\u2028\\u2029\","
            "\"minimumInstalledVersion\":\"\\ufffdz\"}");
  // The fake feed's signer writes the same bytes for an ordinary manifest.
  FeedManifest feed;
  base::Result<ReleaseEnvelope> envelope = ParseManifest(signer_.Envelope(feed));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->Manifest.CanonicalBytes().value(), ReleaseSigner::Canonical(feed));
}

// Both calls use the same correctly signed manifest and key, so the target argument alone decides
// the outcome.
TEST_F(ManifestTest, VerifyManifestRequiresTheInstalledTarget) {
  FeedManifest mac;
  mac.target = "macos-arm64";
  base::Result<VerifiedManifest> wrong =
      VerifyManifest(signer_.Envelope(mac), Key(), "windows-x64");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrTargetMismatch));

  base::Result<VerifiedManifest> right =
      VerifyManifest(signer_.Envelope(mac), Key(), "macos-arm64");
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_TRUE(right->verified());
  EXPECT_EQ(right->Manifest().Target, "macos-arm64");
  // A default-constructed VerifiedManifest exists without any check having run, so holding one
  // proves nothing until verified() is true.
  EXPECT_FALSE(VerifiedManifest().verified());
}

// Runs each case through real signing and verification before deciding. 1.2.9 is older than
// release 1.4.0 but below the minimum 1.3.0, so it gets an error; 1.3.0 meets the minimum exactly
// and gets AVAILABLE.
TEST_F(ManifestTest, DecideReleaseComparesInstalledWithReleaseAndMinimum) {
  struct Case {
    std::string installed, release, minimum;
    std::string decision;  // "" when an error is expected
    const base::Error* error = nullptr;
  } const kCases[] = {
      {"1.2.3", "1.2.3", "1.0.0", "UP_TO_DATE"},
      {"1.2.3", "1.2.4", "1.0.0", "AVAILABLE"},
      {"1.2.3+build.9", "1.2.3", "1.0.0", "UP_TO_DATE"},
      {"1.2.3-rc.1", "1.2.3", "1.0.0", "AVAILABLE"},
      {"1.2.3", "1.2.2", "1.0.0", "", &ErrVersionDowngrade},
      {"1.2.9", "1.4.0", "1.3.0", "", &ErrMinimumVersion},
      {"1.3.0", "1.4.0", "1.3.0", "AVAILABLE"},
      {"development", "1.4.0", "1.0.0", "", &ErrInvalidInstalledVer},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.installed + " against " + c.release + " (minimum " + c.minimum + ")");
    FeedManifest m;
    m.version = c.release;
    m.minimumInstalledVersion = c.minimum;
    base::Result<VerifiedManifest> verified =
        VerifyManifest(signer_.Envelope(m), Key(), "linux-x64");
    ASSERT_TRUE(verified) << verified.error().Message();
    base::Result<std::string_view> decision = DecideRelease(c.installed, *verified);
    if (c.error == nullptr) {
      ASSERT_TRUE(decision) << decision.error().Message();
      EXPECT_EQ(*decision, c.decision);
    } else {
      ASSERT_FALSE(decision);
      EXPECT_TRUE(base::Is(decision.error(), *c.error)) << decision.error().Message();
    }
  }
  // An unverified manifest must be refused as a signature error, not judged by its empty version.
  base::Result<std::string_view> unverified = DecideRelease("1.0.0", VerifiedManifest());
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(base::Is(unverified.error(), ErrInvalidSignature));
}

// Checks each pair in both directions, so a comparison that is right only one way round fails. "Z"
// ranks below "a" because identifiers compare by ASCII value, 90 against 97.
TEST(SemanticVersion, RanksBySemVerPrecedence) {
  // Each pair: the first ranks below the second (or equals it, when marked).
  struct Case {
    std::string lower, higher;
    bool equal = false;
  } const kCases[] = {
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha.2", "1.0.0-alpha.10"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-1", "1.0.0-alpha"},
      {"1.0.0-alpha", "1.0.0-beta"},
      {"1.0.0-Z", "1.0.0-a"},
      {"1.0.0-9", "1.0.0-10"},
      {"1.9.9", "1.10.0"},
      {"2.0.0", "10.0.0"},
      {"0.0.1", "0.1.0"},
      {"1.0.0+build.7", "1.0.0", true},
      {"18446744073709551615.0.0", "18446744073709551615.0.0", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lower + " vs " + c.higher);
    auto a = ParseSemanticVersion(c.lower);
    auto b = ParseSemanticVersion(c.higher);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(CompareSemanticVersions(*a, *b), c.equal ? 0 : -1);
    EXPECT_EQ(CompareSemanticVersions(*b, *a), c.equal ? 0 : 1);
  }
}

// The expected text also fixes which check speaks first. "v1.2.3" has its three parts and fails
// only when "v" is read as a number, hence "out of range"; 18446744073709551616 is one more than
// 64 bits can hold.
TEST(SemanticVersion, RefusesAnythingButStrictSyntax) {
  struct Case {
    std::string text, error;
  } const kCases[] = {
      {"", "invalid semantic version"},
      {"1.2.3 ", "invalid semantic version"},
      {"1.2.3\n", "invalid semantic version"},
      {"1.2.3+", "invalid build metadata"},
      {"1.2.3+a..b", "invalid build metadata"},
      {"1.2.3+a_b", "invalid build metadata"},
      {"1.2.3-", "invalid prerelease"},
      {"1.2.3-01", "invalid prerelease"},
      {"1.2.3-a.$", "invalid prerelease"},
      {"1.2", "version must have major, minor, and patch"},
      {"1.2.3.4", "version must have major, minor, and patch"},
      {"01.2.3", "numeric version has a leading zero or is empty"},
      {"1..3", "numeric version has a leading zero or is empty"},
      {"v1.2.3", "numeric version is out of range"},
      {"18446744073709551616.0.0", "numeric version is out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto v = ParseSemanticVersion(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.error);
  }
  // A lone "0" is a legal identifier, the second hyphen belongs to "a-b" because only the first
  // one starts the prerelease, and the build part leaves no trace.
  auto ok = ParseSemanticVersion("1.2.3-0.a-b.0+sha.5114f85");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->prerelease, (std::vector<std::string>{"0", "a-b", "0"}));
}

}  // namespace
}  // namespace platform::softwareupdate
