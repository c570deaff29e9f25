#include "platform/localtransfer/authority/authority.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::localtransfer::authority {
namespace {

base::Result<std::string> Credential(const base::Context&) { return std::string("cred"); }

TEST(New, AcceptsOnlyAnHttpsOrigin) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case kCases[] = {
      {"https://authority.example", true},
      {"https://authority.example/", true},
      {"HTTPS://authority.example:8443", true},
      {"https://[::1]:443/", true},
      {"http://authority.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443", false},
      {"authority.example", false},
      {"https://user:pw@authority.example", false},
      {"https://authority.example/api", false},
      {"https://authority.example/?x=1", false},
      {"https://authority.example?", false},
      {"https://authority.example#top", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    base::Result<std::shared_ptr<Client>> client = New(c.url, Credential);
    EXPECT_EQ(client.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(client.error(), ErrUnavailable));
    }
  }
}

TEST(New, RequiresACredentialFunction) {
  base::Result<std::shared_ptr<Client>> client = New("https://authority.example", nullptr);
  ASSERT_FALSE(client);
  EXPECT_TRUE(base::Is(client.error(), ErrUnavailable));
}

TEST(New, OutOfRangeTimeoutsBecomeTheMaximum) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds given, want;
  };
  const Case kCases[] = {
      {nanoseconds(0), kMaxTimeout},    {nanoseconds(-5), kMaxTimeout},
      {nanoseconds(1), nanoseconds(1)}, {std::chrono::seconds(3), std::chrono::seconds(3)},
      {kMaxTimeout, kMaxTimeout},       {kMaxTimeout + nanoseconds(1), kMaxTimeout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.given.count());
    auto client = New("https://authority.example", Credential, HTTPOptions{c.given});
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->timeout(), c.want);
  }
  EXPECT_EQ((*New("https://authority.example", Credential))->timeout(), kMaxTimeout);
}

}  // namespace
}  // namespace platform::localtransfer::authority
