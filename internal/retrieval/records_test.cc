/*
 * Checks the tenant key parser and the vector check through two tables, whose rows each run in
 * their own trace scope so that a failure names its row. Accepted rows compare the returned value;
 * refused rows test the kind of error with base::Is, and the tenant table also fixes the exact
 * message.
 */
#include "internal/retrieval/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace retrieval {
namespace {

// Component 0 carries the whole length: sum of squares = norm2.
std::vector<float> WithNorm(double norm2, std::size_t n = 512) {
  std::vector<float> v(n, 0.0f);
  v[0] = static_cast<float>(std::sqrt(norm2));
  return v;
}

TEST(CanonicalTenantKey, AcceptsUnboundAndCompanyUUIDs) {
  struct Case {
    std::string key;
    std::string want;  // empty: refused with "…: tenant key"
  };
  // Outer blanks and the spelling of the uuid are forgiven, but the words before it are not:
  // "Unbound" with a capital is refused, and so is the nil uuid.
  const Case kCases[] = {
      {"  unbound\t", "unbound"},
      {"company:8F9A6B80-1648-4F67-9A16-2D28E69E1A21",
       "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21"},
      {"company:8f9a6b8016484f679a162d28e69e1a21", "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21"},
      {"company:00000000-0000-0000-0000-000000000000", ""},
      {"company:", ""},
      {"company:acme", ""},
      {"Unbound", ""},
      {"", ""},
      {"tenant:8f9a6b80-1648-4f67-9a16-2d28e69e1a21", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    auto got = CanonicalTenantKey(c.key);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidInput));
      EXPECT_EQ(got.error().Message(), "invalid retrieval input: tenant key");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ValidateVector, DimensionFinitenessAndUnitLength) {
  struct Case {
    std::string name;
    std::vector<float> vector;
    const base::Error* want;  // nullptr: accepted
  };
  // One bad component in an otherwise unit vector. NaN compares false with any limit, so a check
  // written only as "off by more than" would let it through.
  std::vector<float> nan = WithNorm(1);
  nan[7] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf = WithNorm(1);
  inf[3] = std::numeric_limits<float>::infinity();
  // The tolerance bears on the sum of squares: 1.02 means a length of about 1.00995, within 0.01
  // of 1, and is still refused.
  const Case kCases[] = {
      {"unit", WithNorm(1), nullptr},
      {"0.995", WithNorm(0.995), nullptr},
      {"1.02", WithNorm(1.02), &ErrEmbeddingVector},
      {"0.98", WithNorm(0.98), &ErrEmbeddingVector},
      {"511 components", WithNorm(1, 511), &ErrEmbeddingDimension},
      {"513 components", WithNorm(1, 513), &ErrEmbeddingDimension},
      {"not a number", nan, &ErrEmbeddingVector},
      {"infinite", inf, &ErrEmbeddingVector},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateVector(c.vector, 512);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.vector);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace retrieval
