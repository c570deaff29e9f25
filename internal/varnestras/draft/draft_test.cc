/*
 * Sends requests through a mux to the draft handler and checks the status and body of each answer,
 * covering the order of its checks and its error shape.
 */
#include "internal/varnestras/draft/draft.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/varnestras/draft/handler_testing.h"

namespace varnestras::draft {
namespace {

using namespace ::varnestras::draft::handlertest;

TEST(DraftHandler, AnswersInTheDraftErrorShape) {
  base::http::ServeMux mux;
  // No store is needed, since the handler does not touch the one it is given; a false result means
  // the route was registered.
  ASSERT_FALSE(mux.Handle("/api/v1/quote-drafts/{draftId}", NewHandler(nullptr)));
  const std::string d(kDraft);
  const Case kCases[] = {
      {"no actor", "GET", d, false, "", 401,
       DraftError(401, "UNAUTHENTICATED", "Authentication is required.")},
      {"delete", "DELETE", d, true, "", 405,
       DraftError(405, "METHOD_NOT_ALLOWED", "The method is not allowed.")},
      {"read", "GET", d, true, "", 501, kNotImplementedBody},
      {"update", "PUT", d, true, "", 501, kNotImplementedBody},
  };
  for (const Case& c : kCases) Serve(mux, c);
}

}  // namespace
}  // namespace varnestras::draft
