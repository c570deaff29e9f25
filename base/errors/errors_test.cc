/*
 * Checks how errors read and how they are recognised after being wrapped, joined or given new
 * text. Most cases build a small chain, compare its full Message, then search it with Is or As.
 */
#include "base/errors/errors.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kNotFound = Sentinel("quote case not found");
const Error kOther = Sentinel("quote case not found");  // same text, other identity

struct PgDetail {
  std::string sqlstate;
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(Wrap(e, "stage").ok());
}

TEST(ErrorTest, WrapPrefixesStageAndKeepsIdentity) {
  Error e = Wrap(Wrap(kNotFound, "load case"), "save version");
  EXPECT_EQ(e.Message(), "save version: load case: quote case not found");
  EXPECT_TRUE(Is(e, kNotFound));
  EXPECT_FALSE(Is(e, kOther)) << "identity, not text, decides";
  // A plain Error has no identity, so as a target it matches nothing.
  EXPECT_FALSE(Is(e, Error("quote case not found")));
  EXPECT_TRUE(Is(e.Cause(), kNotFound));
}

TEST(ErrorTest, WithMessageReadsItsOwnTextAndKeepsIdentity) {
  // The outer Wrap still adds its stage, but the sentinel's own text is not repeated after the new
  // message.
  Error e = Wrap(WithMessage(kNotFound, "quote case not found: Q-1"), "load");
  EXPECT_EQ(e.Message(), "load: quote case not found: Q-1");
  EXPECT_TRUE(Is(e, kNotFound));
}

TEST(ErrorTest, SentinelOfAKindIsBothAndReadsItsOwnText) {
  const Error kBusy = Sentinel("pool busy", kUnavailable);
  Error e = Wrap(kBusy, "read case");
  EXPECT_EQ(e.Message(), "read case: pool busy");
  EXPECT_TRUE(Is(e, kBusy));
  EXPECT_TRUE(Is(e, kUnavailable));
  // Same text and kind, yet a new Rep and so a new identity.
  EXPECT_FALSE(Is(e, Sentinel("pool busy", kUnavailable))) << "each sentinel is its own";
  // The search runs from an error to its causes, never from a kind back to its sentinels.
  EXPECT_FALSE(Is(kUnavailable, kBusy)) << "the kind is not each of its sentinels";
  EXPECT_FALSE(Is(kNotFound, kUnavailable));
}

TEST(ErrorTest, JoinDropsSuccessAndFindsEachMember) {
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  Error one = Error("a");
  // One error left after dropping successes comes back alone, with no joined list.
  EXPECT_EQ(Join({Error(), one}).Message(), "a");
  Error j = Join({Error("first"), Wrap(kNotFound, "second")});
  EXPECT_EQ(j.Message(), "first\nsecond: quote case not found");
  // The sentinel sits three levels down: outer wrap, joined list, inner wrap.
  EXPECT_TRUE(Is(Wrap(j, "outer"), kNotFound));
}

TEST(ErrorTest, DetailFoundThroughWraps) {
  Error e = Wrap(WithDetail("unique violation", PgDetail{"23505"}), "insert customer");
  const PgDetail* d = As<PgDetail>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sqlstate, "23505");
  // The detail must have exactly the requested type; a chain without one gives nullptr.
  EXPECT_EQ(As<int>(e), nullptr);
  EXPECT_EQ(e.Message(), "insert customer: unique violation");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  // The named return type lets both the Fail result and the plain int convert to Result.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd value");
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value");
}

}  // namespace
}  // namespace base
