/*
 * Checks that UnavailableCredentialStore answers a read, a replace and a delete alike with
 * ErrCredentialUnavailable, so callers can test for that one error whatever they tried.
 */
#include "internal/lineinquirysync/lineinquirysync.h"

#include <gtest/gtest.h>

namespace lineinquirysync {
namespace {

TEST(UnavailableCredentialStore, NeverHoldsACredential) {
  UnavailableCredentialStore store;
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(store.Read(ctx).error(), ErrCredentialUnavailable));
  EXPECT_TRUE(base::Is(store.Replace(ctx, "token"), ErrCredentialUnavailable));
  EXPECT_TRUE(base::Is(store.Delete(ctx), ErrCredentialUnavailable));
}

}  // namespace
}  // namespace lineinquirysync
