#include "platform/runtimeconfig/issued_prefix.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace platform::runtimeconfig {
namespace {

TEST(IssuedPrefix, TheBuiltInValueUnlessASettingOfTheSameLengthAndAlphabetReplacesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::string error;  // "" when accepted
    std::string value;  // afterwards
  };
  const std::string kRule =
      "VARNESTRA_SAMPLE_PREFIX must be 4 characters of A-Z, a-z, 0-9, \"-\" and \"_\"";
  const Case kCases[] = {
      {"unset", std::nullopt, "", "vmxx"},
      {"empty", "", "", "vmxx"},
      {"another issuer's", "ab_9", "", "ab_9"},
      {"upper case and a dash", "VM-Z", "", "VM-Z"},
      {"too short", "vmx", kRule, "vmxx"},
      {"too long", "vmxxy", kRule, "vmxx"},
      {"a blank in it", "vm x", kRule, "vmxx"},
      {"a plus", "vm+x", kRule, "vmxx"},
      {"a character outside ASCII", "vmé", kRule, "vmxx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IssuedPrefix prefix("VARNESTRA_SAMPLE_PREFIX", "vmxx");
    std::map<std::string, std::string, std::less<>> env;
    if (c.setting) env["VARNESTRA_SAMPLE_PREFIX"] = *c.setting;
    const base::Error err = prefix.Configure([&](std::string_view name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(prefix.value(), c.value);
  }
}

TEST(IssuedPrefix, AViewTakenBeforeAChangeStaysValid) {
  IssuedPrefix prefix("VARNESTRA_SAMPLE_PREFIX", "abc");
  ASSERT_FALSE(prefix.Configure([](std::string_view) { return std::string("def"); }));
  const std::string_view before = prefix.value();
  ASSERT_FALSE(prefix.Configure([](std::string_view) { return std::string("ghi"); }));
  EXPECT_EQ(before, "def");
  EXPECT_EQ(prefix.value(), "ghi");
  ASSERT_FALSE(prefix.Configure([](std::string_view) { return std::string(); }));
  EXPECT_EQ(prefix.value(), "abc");
}

}  // namespace
}  // namespace platform::runtimeconfig
