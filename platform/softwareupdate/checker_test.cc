/*
 * Exercises the checker against the fixture's feed: paths are served with chosen statuses, bodies
 * and redirects, then checked for the outcome and for how many requests arrived. The construction
 * and OriginOf tests are tables of inputs that need no feed. Expected messages are compared as
 * exact text in the fetch test, so rewording a stage name breaks it.
 */
#include "platform/softwareupdate/checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "platform/softwareupdate/update_fixture_testing.h"

namespace platform::softwareupdate {
namespace {

using vtest::FeedManifest;
using vtest::ReleaseFeed;
using vtest::ReleaseSigner;

// The helpers share the fixture's feed_ and signer_: a checker made here holds signer_'s public
// key, so an envelope from another ReleaseSigner must fail under it.
class CheckerTest : public UpdateFixture {
 protected:
  std::vector<std::uint8_t> Key() const {
    return base::encoding::Base64Decode(signer_.PublicKeyBase64()).value();
  }
  // A construction failure is recorded and returned as null, so a test must assert the pointer
  // before using it.
  std::shared_ptr<ReleaseChecker> Checker(const std::string& path) {
    auto checker = NewReleaseChecker(feed_->URL(path), Key(), feed_->Client());
    EXPECT_TRUE(checker) << checker.error().Message();
    return checker ? *checker : nullptr;
  }
  // /<name>/1 … /<name>/<hops> redirect one to the next (as a path, or as the absolute URL
  // prefix + path), and /<name>/<hops+1> answers the envelope.
  void Chain(const std::string& name, int hops, const std::string& prefix = "") {
    // With 9 hops, /nine/1 to /nine/9 answer 302 and /nine/10 answers 200, which makes ten
    // requests in all.
    for (int i = 1; i <= hops; ++i) {
      feed_->Serve("/" + name + "/" + std::to_string(i), 302, "",
                   prefix + "/" + name + "/" + std::to_string(i + 1));
    }
    feed_->Serve("/" + name + "/" + std::to_string(hops + 1), 200, signer_.Envelope({}));
  }
  // Adds up the requests for steps 1 to length. Pass one more than the number of steps expected to
  // be fetched to include a step that must stay untouched.
  int ChainHits(const std::string& name, int length) const {
    int hits = 0;
    for (int i = 1; i <= length; ++i) hits += feed_->Hits("/" + name + "/" + std::to_string(i));
    return hits;
  }
};

TEST_F(CheckerTest, FetchesAndVerifiesTheFeedWithinItsPolicy) {
  const std::string envelope = signer_.Envelope({});
  // Trailing spaces are JSON white space, so the padded document still parses while filling the
  // cap exactly: 1,048,576 bytes. The extra space in /over.json makes it one byte too long.
  std::string padded = envelope + std::string(kMaxFeedBytes - envelope.size(), ' ');
  feed_->Serve("/latest.json", 200, envelope);
  feed_->Serve("/full.json", 200, padded);
  feed_->Serve("/over.json", 200, padded + " ");
  feed_->Serve("/missing.json", 404, "{}");
  // Well formed, but signed by a different signer, so only the signature check can refuse it.
  feed_->Serve("/unsigned.json", 200, ReleaseSigner().Envelope({}));
  // Correctly signed by signer_ but for another target, so it gets past the signature and fails on
  // the comparison with "linux-x64".
  FeedManifest windows;
  windows.target = "windows-x64";
  feed_->Serve("/windows.json", 200, signer_.Envelope(windows));
  // The next three redirects leave the origin in different ways: another host, plain http, and
  // another port on the same host.
  feed_->Serve("/away.json", 302, "", "https://other.velmaris.com/latest.json");
  feed_->Serve("/plain.json", 302, "", "http://downloads.velmaris.com/latest.json");
  feed_->Serve("/port.json", 302, "", "https://downloads.velmaris.com:8443/latest.json");
  // These two chains sit on either side of the limit: nine redirects end in an answer at the tenth
  // request, ten would need an eleventh.
  Chain("nine", 9);
  Chain("ten", 10);
  // The upper-case host and the written port 443 must reduce to the same origin as the feed URL,
  // so this chain is followed.
  Chain("absolute", 2, "https://DOWNLOADS.velmaris.com:443");

  struct Case {
    std::string path;
    std::string error;  // "" when the check succeeds
    std::string body;   // the envelope it returns
  } const kCases[] = {
      {"/latest.json", "", envelope},
      {"/full.json", "", padded},
      {"/over.json", "release check failed: response", ""},
      {"/missing.json", "release check failed: status", ""},
      {"/unsigned.json", "release check failed: verify", ""},
      {"/windows.json", "release check failed: verify", ""},
      {"/away.json", "release check failed: fetch", ""},
      {"/plain.json", "release check failed: fetch", ""},
      {"/port.json", "release check failed: fetch", ""},
      {"/nine/1", "", envelope},
      {"/ten/1", "release check failed: fetch", ""},
      {"/absolute/1", "", envelope},
  };
  // Each case gets a checker of its own, since the feed URL is fixed at construction. A case with
  // an error text stops at the error checks; the others go on to compare the returned body and the
  // manifest.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto checker = Checker(c.path);
    ASSERT_TRUE(checker);
    base::Result<ReleaseCheckResult> result =
        checker->Check(base::Context::Background(), "linux-x64");
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
      EXPECT_TRUE(base::Is(result.error(), ErrReleaseCheckFailed));
      continue;
    }
    ASSERT_TRUE(result) << result.error().Message();
    // The body must come back byte for byte, padding included, since the envelope is kept exactly
    // as received.
    EXPECT_TRUE(result->envelope == c.body);
    EXPECT_TRUE(result->manifest.verified());
    EXPECT_EQ(result->manifest.Manifest().Version, "1.4.0");
  }
  // A refused redirect is never followed, and a chain ends at its tenth request.
  EXPECT_EQ(feed_->Hits("/latest.json"), 1);
  // Nine redirects plus the final answer.
  EXPECT_EQ(ChainHits("nine", 10), 10);
  // The sum covers steps 1 to 11 but only ten were requested; the next line shows that the step
  // left out is the last.
  EXPECT_EQ(ChainHits("ten", 11), 10);
  EXPECT_EQ(feed_->Hits("/ten/11"), 0);
}

// VerifyEnvelope passes on the precise sentinel, here ErrInvalidSignature, where Check would
// report only the "verify" stage. The zero hit count shows that verifying a kept envelope sends no
// request.
TEST_F(CheckerTest, VerifiesAKeptEnvelopeWithItsKey) {
  auto checker = Checker("/latest.json");
  ASSERT_TRUE(checker);
  EXPECT_TRUE(checker->VerifyEnvelope(signer_.Envelope({}), "linux-x64"));
  auto other = checker->VerifyEnvelope(ReleaseSigner().Envelope({}), "linux-x64");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrInvalidSignature));
  EXPECT_EQ(feed_->Hits("/latest.json"), 0);
}

TEST(NewReleaseChecker, AcceptsOnlyAnHttpsFeedAndA32ByteKey) {
  // The byte value is arbitrary, because construction looks only at the key's length.
  const std::vector<std::uint8_t> key(32, 7);
  struct Case {
    std::string url;
    std::vector<std::uint8_t> key;
    const base::Error* error;  // nullptr: accepted
  } const kCases[] = {
      {"https://downloads.velmaris.com/linux-x64/latest.json", key, nullptr},
      {"  https://downloads.velmaris.com/latest.json\n", key, nullptr},
      {"https://downloads.velmaris.com:8443/latest.json", key, nullptr},
      {"", key, &ErrReleaseFeedNotConfigured},
      {"   ", key, &ErrReleaseFeedNotConfigured},
      {"https://downloads.velmaris.com/latest.json", {}, &ErrReleaseFeedNotConfigured},
      {"http://downloads.velmaris.com/latest.json", key, &ErrReleaseFeedInvalid},
      {"https://downloads.velmaris.com/latest.json?", key, &ErrReleaseFeedInvalid},
      {"https://downloads.velmaris.com/latest.json?v=1", key, &ErrReleaseFeedInvalid},
      {"https://downloads.velmaris.com/latest.json#x", key, &ErrReleaseFeedInvalid},
      {"https://ops@downloads.velmaris.com/latest.json", key, &ErrReleaseFeedInvalid},
      {"https:downloads.velmaris.com/latest.json", key, &ErrReleaseFeedInvalid},
      {"https:///latest.json", key, &ErrReleaseFeedInvalid},
      {"https://downloads.velmaris.com/latest.json", std::vector<std::uint8_t>(31, 7),
       &ErrReleaseFeedInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("\"" + c.url + "\" with a key of " + std::to_string(c.key.size()));
    // No client options are given, so this also covers the default argument; the checker is built
    // but never asked to fetch.
    auto checker = NewReleaseChecker(c.url, c.key);
    if (c.error == nullptr) {
      EXPECT_TRUE(checker) << checker.error().Message();
    } else {
      ASSERT_FALSE(checker);
      EXPECT_TRUE(base::Is(checker.error(), *c.error)) << checker.error().Message();
    }
  }
}

// Covers lower-casing of scheme and host, the default ports and a written one, and text without a
// scheme, which gives an empty origin. An IPv6 host loses its brackets, so the result is a key for
// comparison rather than a URL to fetch.
TEST(OriginOf, NamesSchemeHostAndPort) {
  struct Case {
    std::string url, origin;
  } const kCases[] = {
      {"https://Downloads.Velmaris.com/a", "https://downloads.velmaris.com:443"},
      {"https://downloads.velmaris.com:443/a?b", "https://downloads.velmaris.com:443"},
      {"HTTP://h/a", "http://h:80"},
      {"https://h:8443", "https://h:8443"},
      {"https://[::1]/a", "https://::1:443"},
      {"/relative", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OriginOf(c.url), c.origin);
  }
}

}  // namespace
}  // namespace platform::softwareupdate
