#include "internal/varnestras/save/save.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/varnestras/draft/handler_testing.h"

namespace varnestras::save {
namespace {

using namespace ::varnestras::draft::handlertest;

TEST(SaveHandler, ChecksActorKeyAndDraftIdInThatOrder) {
  base::http::ServeMux mux;
  ASSERT_FALSE(mux.Handle(kRoutes[0], NewHandler(nullptr)));
  const std::string save = std::string(kDraft) + "/save-version";
  const Case kCases[] = {
      {"no actor", "POST", save, false, "k1", 401,
       DraftError(401, "UNAUTHENTICATED", "Authentication is required.")},
      {"no key", "POST", save, true, "", 400,
       DraftError(400, "INVALID_REQUEST", "Idempotency-Key is required.")},
      {"bad id", "POST", "/api/v1/quote-drafts/not-a-uuid/save-version", true, "k1", 400,
       DraftError(400, "INVALID_REQUEST", "The draft ID is invalid.")},
      {"braced id", "POST",
       "/api/v1/quote-drafts/{6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f}/save-version", true, "k1", 400,
       DraftError(400, "INVALID_REQUEST", "The draft ID is invalid.")},
      {"valid", "POST", save, true, "k1", 501, kNotImplementedBody},
  };
  for (const Case& c : kCases) Serve(mux, c);
}

}  // namespace
}  // namespace varnestras::save
