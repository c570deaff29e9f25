/*
 * Checks the configuration read against a fake environment, and the listen address rules against a
 * table of inputs. The first test counts lookups and compares members with what Variable answers.
 * The second runs each input through configuredVarnestraServerAddress and expects either the exact
 * address or the exact refusal text.
 */
#include "cmd/varnestra-api/configuration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(Configuration, ReadsEachVariableOnceAndDefaultsTheAttachmentDirectory) {
  // The transparent comparator std::less<> lets find take the string_view name without building a
  // string.
  std::map<std::string, std::string, std::less<>> env = {
      {"VARNESTRA_RUNTIME_MODE", "installed"},
      {"VARNESTRA_WEB_DIR", "/srv/web"},
      {"VARNESTRA_EMBEDDING_HELPER_DIR", " /opt/helper "},
      {"VARNESTRA_PROGRAM_DATA_DIR", "/elsewhere"},
  };
  int reads = 0;
  const Configuration config = ReadConfiguration([&](std::string_view name) {
    ++reads;
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  // One lookup for each row of the variable table, so adding a variable changes this number.
  EXPECT_EQ(reads, 10);
  EXPECT_EQ(config.runtime_mode, "installed");
  EXPECT_EQ(config.web_dir, "/srv/web");
  EXPECT_EQ(config.attachment_dir, "data/attachments");
  // The address default is not applied at reading; the member stays empty.
  EXPECT_EQ(config.http_addr, "");
  // Handed on as read: the reader of each value trims it where its rules say so.
  EXPECT_EQ(config.Variable("VARNESTRA_EMBEDDING_HELPER_DIR"), " /opt/helper ");
  // Set in the fake environment but absent from the table, so it must not leak through.
  EXPECT_EQ(config.Variable("VARNESTRA_PROGRAM_DATA_DIR"), "");
}

TEST(ListenAddress, OnlyLoopbackWithAPortAndEveryRefusalIsTheSentinel) {
  struct Case {
    std::string raw;
    std::string want;   // the address, or empty when refused
    std::string error;  // the whole refusal text
  };
  const std::string refused = "varnestra HTTP listener must use 127.0.0.1:port";
  const Case kCases[] = {
      {"", "127.0.0.1:18088", ""},
      {" \t127.0.0.1:9000\n", "127.0.0.1:9000", ""},
      {"127.0.0.1:65535", "127.0.0.1:65535", ""},
      {"127.0.0.1", "", refused + ": missing port in address"},
      {"::1:8080", "", refused + ": too many colons in address"},
      {"localhost:18088", "", refused},
      {"0.0.0.0:18088", "", refused},
      {"[::1]:18088", "", refused},
      {"127.0.0.1:0", "", refused},
      {"127.0.0.1:65536", "", refused},
      {"127.0.0.1:80x", "", refused},
      {"127.0.0.1:+80", "", refused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    auto addr = configuredVarnestraServerAddress(c.raw);
    // An empty want marks a refusal, since an accepted address is never empty.
    if (c.want.empty()) {
      ASSERT_FALSE(addr);
      EXPECT_TRUE(base::Is(addr.error(), kListenerAddress));
      // base::Is matches with or without a reason, so only the full text tells the refusals apart.
      EXPECT_EQ(addr.error().Message(), c.error);
    } else {
      ASSERT_TRUE(addr) << addr.error().Message();
      EXPECT_EQ(*addr, c.want);
    }
  }
}

}  // namespace
