/*
 * Checks that an actor carried in a context is found only when its UUID is non-nil, and that
 * RequireActingUser either lets a request through untouched or answers it with 401.
 */
#include "platform/auth/acting_user.h"

#include <gtest/gtest.h>

#include "base/http/httptest.h"

namespace platform::auth {
namespace {

TEST(ActorID, OnlyANonNilUuidCounts) {
  const base::Context root = base::Context::Background();
  EXPECT_FALSE(ActorID(root));
  EXPECT_FALSE(ActorID(WithActorID(root, base::uuid::Nil())));

  const base::uuid::Uuid id = base::uuid::NewV4();
  const base::Context ctx = WithActorID(root, id);
  ASSERT_TRUE(ActorID(ctx));
  EXPECT_EQ(*ActorID(ctx), id);
  EXPECT_FALSE(IsPairedAgent(ctx));
  EXPECT_TRUE(IsPairedAgent(WithPairedAgent(ctx)));
  // Marking a context as paired keeps the actor it already carries.
  EXPECT_EQ(*ActorID(WithPairedAgent(ctx)), id);
}

TEST(RequireActingUser, AnswersUnauthenticatedWithoutActor) {
  base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/things");
  base::http::ResponseRecorder rec;
  EXPECT_FALSE(RequireActingUser(rec, req));
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n");

  req.ctx = WithActorID(req.ctx, base::uuid::NewV4());
  base::http::ResponseRecorder ok;
  EXPECT_TRUE(RequireActingUser(ok, req));
  // On success the guard must write nothing, as the handler behind it still has to send its own
  // status.
  EXPECT_FALSE(ok.wrote_header());
}

}  // namespace
}  // namespace platform::auth
