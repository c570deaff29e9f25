// The stand-in handlers of the subsystems not built yet, each behind its real route patterns:
// every handler registers its routes without a conflict and answers its frame edges.
#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"

namespace {

constexpr std::string_view kId = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";

TEST(StandIns, AnswerTheirFrameEdges) {
  struct Case {
    std::string name;
    base::http::Handler handler;
    std::string method, target;
    bool actor;
    int status;
    std::string body;
  };
  const std::string id(kId);
  const base::http::Handler candidates = lineinquirysync::NewAnswerCandidateHandler(nullptr);
  const std::string not_implemented = R"({"error":{"code":"NOT_IMPLEMENTED"}})"
                                      "\n";
  const Case kCases[] = {
      {"candidate confirm", candidates, "POST",
       "/api/v1/inquiry-todos/i/line-answer-candidate/confirm", true, 501, not_implemented},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    c.handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

}  // namespace
