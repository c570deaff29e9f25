/*
 * Runs ParseAddress over a table of texts, comparing the display name and address of those it must
 * accept and requiring kInvalidAddress for the rest. Rejected rows leave out the last two fields,
 * which are then empty and not looked at.
 */
#include "base/mail/address.h"

#include <gtest/gtest.h>

#include <string>

namespace base::mail {
namespace {

TEST(ParseAddress, ReadsOneMailbox) {
  struct Case {
    std::string text;
    bool ok;
    std::string name, address;
  };
  const Case kCases[] = {
      {"ann@example.com", true, "", "ann@example.com"},
      {"  ann@example.com\t", true, "", "ann@example.com"},
      {"ann.lee+quotes@mail.example.com", true, "", "ann.lee+quotes@mail.example.com"},
      {"ann@localhost", true, "", "ann@localhost"},
      {"Ann Lee <ann@example.com>", true, "Ann Lee", "ann@example.com"},
      {"\"Lee, Ann\" <ann@example.com>", true, "Lee, Ann", "ann@example.com"},
      {"J. R. R. Tolkien <jrr@example.com>", true, "J. R. R. Tolkien", "jrr@example.com"},
      {"<ann@example.com>", true, "", "ann@example.com"},
      {"\"ann lee\"@example.com", true, "", "ann lee@example.com"},
      {"ann@example.com (Ann Lee)", true, "", "ann@example.com"},
      {"ann@[192.0.2.1]", true, "", "ann@[192.0.2.1]"},
      {"\xE7\x8E\x8B@example.tw", true, "", "\xE7\x8E\x8B@example.tw"},  // 王
      {"", false},
      {"   ", false},
      {"ann", false},
      {"ann@", false},
      {"@example.com", false},
      {"ann@@example.com", false},
      {".ann@example.com", false},
      {"ann.@example.com", false},
      {"ann..lee@example.com", false},
      {"ann@example..com", false},
      {"ann lee@example.com", false},
      {"\"\"@example.com", false},
      {"Ann <ann@example.com", false},
      {"Ann ann@example.com>", false},
      {"ann@example.com, bob@example.com", false},
      {"ann@example.com bob", false},
      {"ann@example.com (unclosed", false},
      {"ann@exa\xFFmple.com", false},
      {"ann@exa\x01mple.com", false},
      {"\"a\x01\"@example.com", false},
      {"Team: ann@example.com;", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Result<Address> got = ParseAddress(c.text);
    // Must be an ASSERT: got is dereferenced below for accepted rows.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(got.error(), kInvalidAddress));
      continue;
    }
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->address, c.address);
  }
}

}  // namespace
}  // namespace base::mail
