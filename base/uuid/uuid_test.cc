/*
 * Checks the uuid functions against fixed texts and against each other. Known name-based ids pin
 * the hash input and the version bits, and one of them serves as the sample spelling for both
 * parsers. Several refusal cases keep an accepted length, so they reach the checks behind the
 * length test. Other tests cover random ids, order, hashing and raw bytes.
 */
#include "base/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace base::uuid {
namespace {

// Expected values agree with RFC 9562's example and Python's uuid.uuid5.
TEST(Uuid, V5KnownValues) {
  struct Case {
    Uuid ns;
    std::string_view name, want;
  };
  // The empty name hashes the namespace bytes alone, and the non-ASCII name goes in as the raw
  // bytes of its literal.
  const Case kCases[] = {
      {kNamespaceDns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {kNamespaceDns, "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
      {kNamespaceDns, "台北", "4549ef9b-6417-55f4-87ab-5e4e116306c9"},
      {kNamespaceUrl, "https://example.com/quote/1", "b6bc5d8d-7c30-58f7-bab3-2d64ff9978ed"},
      {kNamespaceOid, "1.3.6.1", "1447fa61-5277-5fef-a9b3-fbc6e44f4af3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Uuid id = V5(c.ns, c.name);
    EXPECT_EQ(id.ToString(), c.want);
    EXPECT_EQ(id.Version(), 5);
  }
}

TEST(Uuid, NamespacesHaveTheirPublishedText) {
  // The third group starts with 1, so these also show that the constructor stores bytes as given
  // and stamps no version.
  EXPECT_EQ(kNamespaceDns.ToString(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kNamespaceUrl.ToString(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kNamespaceOid.ToString(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Nil().ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Nil().IsNil());
  EXPECT_FALSE(kNamespaceDns.IsNil());
}

TEST(Uuid, NewV4SetsVersionAndVariantAndDiffers) {
  // A set drops duplicates, so its final size equals the number of rounds only if no id came
  // twice.
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid id = NewV4();
    std::string text = id.ToString();
    // Position 14 is the high digit of byte 6. Position 19 is that of byte 8, whose top bits 10
    // leave only 8, 9, a or b.
    ASSERT_EQ(text[14], '4') << text;
    ASSERT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParseAcceptsCanonicalTextInEitherCase) {
  const Uuid want = V5(kNamespaceDns, "www.example.com");
  for (std::string_view text :
       {"2ed6657d-e927-568b-95e1-2665a8aea6a2", "2ED6657D-E927-568B-95E1-2665A8AEA6A2",
        "2eD6657d-E927-568b-95e1-2665A8aea6a2"}) {
    SCOPED_TRACE(text);
    auto got = Parse(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    // The case of the digits is not kept: each spelling prints as the same lower-case text.
    EXPECT_EQ(got->ToString(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  }
}

TEST(Uuid, ParseRefusesOtherSpellings) {
  // Some entries keep 36 characters and fail only later: a dash moved to the end or one place
  // early, underscores for dashes, a g, and a plus sign that a lenient number parser might take.
  for (std::string_view text : {
           "",
           "{2ed6657d-e927-568b-95e1-2665a8aea6a2}",
           "urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2",
           "2ed6657de927568b95e12665a8aea6a2",
           "2ed6657d-e927-568b-95e12665a8aea6a2-",
           "2ed6657-de927-568b-95e1-2665a8aea6a2",
           "2ed6657d_e927_568b_95e1_2665a8aea6a2",
           " 2ed6657d-e927-568b-95e1-2665a8aea6a2",
           "2ed6657d-e927-568b-95e1-2665a8aea6a2 ",
           "2ed6657d-e927-568b-95e1-2665a8aea6a",
           "2ed6657g-e927-568b-95e1-2665a8aea6a2",
           "2ed6657d-e927-568b-95e1-2665a8aea6+2",
           "2ed6657d-e927-568b-95e1-2665a8aea6a2a",
       }) {
    SCOPED_TRACE(text);
    auto got = Parse(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kInvalidUuid));
  }
}

TEST(Uuid, ParseAnyFormAcceptsTheUrlSpellings) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused entries include texts of exactly 45, 38 and 32 characters, which enter the branch
  // for their form and fail on its prefix, its braces or a digit.
  const Case kCases[] = {
      {"2ed6657d-e927-568b-95e1-2665a8aea6a2", true},
      {"2ED6657D-E927-568B-95E1-2665A8AEA6A2", true},
      {"{2ed6657d-e927-568b-95e1-2665a8aea6a2}", true},
      {"urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2", true},
      {"URN:UUID:2ed6657d-e927-568b-95e1-2665a8aea6a2", true},
      {"2ed6657de927568b95e12665a8aea6a2", true},
      {"", false},
      {"{2ed6657d-e927-568b-95e1-2665a8aea6a2", false},
      {"(2ed6657d-e927-568b-95e1-2665a8aea6a2)", false},
      {"urn:uuix:2ed6657d-e927-568b-95e1-2665a8aea6a2", false},
      {"urn:uuid:{2ed6657d-e927-568b-95e1-2665a8aea6a}", false},
      {"{2ed6657de927568b95e12665a8aea6a2}", false},
      {"2ed6657de927568b95e12665a8aea6a-", false},
      {"2ed6657de927568b95e12665a8aea6ag", false},
      {" 2ed6657d-e927-568b-95e1-2665a8aea6a2", false},
      {"uri:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2", false},
      {"2ed6657de927568b95e12665a8aea6a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAnyForm(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->ToString(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    } else {
      EXPECT_TRUE(base::Is(got.error(), kInvalidUuid));
    }
  }
}

TEST(Uuid, OrderFollowsTheTextAndHashSeparates) {
  // The ids differ in bytes 15, 9 and 0: an earlier byte outweighs a later one, and 0xff in front
  // must sort last, which a comparison of signed bytes would get wrong.
  const Uuid a = *Parse("00000000-0000-0000-0000-0000000000ff");
  const Uuid b = *Parse("00000000-0000-0000-0001-000000000000");
  const Uuid c = *Parse("ff000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(Nil(), a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, *Parse(a.ToString()));

  std::unordered_set<Uuid> ids = {a, b, c, Nil(), a};
  // Five entries went in, but a is there twice.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_NE(std::hash<Uuid>{}(a), std::hash<Uuid>{}(b));
  EXPECT_NE(std::hash<Uuid>{}(b), std::hash<Uuid>{}(c));
}

TEST(Uuid, FromBytesTakesExactlySixteen) {
  const Uuid id = V5(kNamespaceUrl, "x");
  auto back = FromBytes(id.bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  // One byte fewer and one byte more than the accepted length.
  EXPECT_FALSE(FromBytes(std::vector<std::uint8_t>(15)).has_value());
  EXPECT_FALSE(FromBytes(std::vector<std::uint8_t>(17)).has_value());
}

}  // namespace
}  // namespace base::uuid
