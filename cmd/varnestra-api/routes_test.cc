// The loopback route table, reached through the assembled chain: every pattern of the product's
// table reaches the family the table names, every pattern a family declares reaches that family,
// and the mux's own answers (HEAD by GET, 405 with Allow, 404) hold where no family or the web
// application takes a request.
#include "cmd/varnestra-api/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/uuid/uuid.h"
#include "cmd/varnestra-api/pipeline.h"
#include "platform/auth/acting_user.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace {

// Answers with the field's name, so a response shows which field the mux chose.
base::http::Handler Answering(std::string_view name) {
  // The name is copied into a string that the handler owns, because the handler is stored in a
  // record and runs long after this call, when the viewed characters need not exist any more.
  return [name = std::string(name)](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(name);
  };
}

// A record with every loopback field answering its own name (rfqGateway too, which must stay
// unregistered).
routeHandlers EveryField() {
  // The record starts with its handlers unset, and a required field left so would make
  // registerRoutes fail. Tests that need an absent field take this full record and clear the field
  // afterwards.
  routeHandlers h;
  // The member pointer selects the field to fill, so the answer is the name on the table row. If
  // two rows pointed at the same field, the later one would overwrite the earlier, and the earlier
  // row's patterns would then answer with the wrong name.
  for (const RouteFamily& family : LoopbackRouteFamilies())
    h.*family.field = Answering(family.name);
  // The loop does not reach this field, since the loopback families leave it out. It is filled so
  // that registering it by mistake would show: GET /api/v1/b2b-gateway would then answer
  // rfqGateway instead of webApp.
  h.rfqGateway = Answering("rfqGateway");
  return h;
}

// What a test compares of one response. The member order matters, because the expected answers are
// written positionally as status, body, Allow; allow is empty when the response carries no such
// header.
struct Answer {
  int status;
  std::string body, allow;
};

// Through the whole loopback chain, with caller checks that admit everyone as one actor, so that
// each row shows the family that answers behind the gates.
Answer Serve(const base::http::ServeMux& mux, std::string_view method, std::string_view target) {
  // Takes the place of the session gate. It wraps the next handler and puts an actor into the
  // request's context first, so that whatever runs behind it already finds a caller there. The
  // next handler is captured by value because the wrapper is called after this factory has
  // returned.
  const base::http::Middleware admit = [](base::http::Handler next) -> base::http::Handler {
    return [next](base::http::ResponseWriter& w, base::http::Request& req) {
      // The context is replaced before next runs, since a handler behind the gate would otherwise
      // see the request without an actor. The id is a new random one for each request, so no test
      // can depend on a particular actor.
      req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
      next(w, req);
    };
  };
  // Returns the next handler itself, so the attribution, terms and maintenance gates add nothing
  // to the chain and cannot be the reason for a status or body seen in these tests.
  const base::http::Middleware pass = [](base::http::Handler next) { return next; };
  // The chain is built anew for every call, while the mux is the caller's and is shared between
  // calls. The local admin and credential restore handlers answer with names that no family has,
  // so a request that either of them takes ahead of the mux shows up as a wrong body instead of
  // passing unnoticed.
  const base::http::Handler pipeline = AssembleLoopbackPipeline({
      .attachment_dir = "/nonexistent/varnestra-route-table-test/attachments",
      .source_frozen_at_start = false,
      .local_admin = Answering("localAdmin"),
      .credential_restore = Answering("credentialRestore"),
      // The mux outlives every call here; the pipeline only borrows it.
      .routes = std::shared_ptr<const base::http::ServeMux>(std::shared_ptr<void>(), &mux),
      .gates = {.attribution = pass, .session = admit, .terms = pass, .maintenance = pass},
  });
  base::http::TestRequest req = base::http::NewRequest(std::string(method), std::string(target));
  base::http::ResponseRecorder rec;
  pipeline(rec, req);
  // The recorder is local, so the result holds its own strings. Allow is copied out here for the
  // same reason, as a view into the recorder's headers would dangle once this function returns.
  return {rec.code(), rec.body(), std::string(rec.header().Get("Allow"))};
}

// "/api/v1/x/{id}/y" with every wildcard segment filled, as a client would send it.
std::string Concrete(std::string_view pattern) {
  // A pattern may start with a method and a space or be a bare path. For "GET /api/v1/things/{id}"
  // the space is at 3 and the path starts at 4; with no space the whole pattern is the path.
  const size_t space = pattern.find(' ');
  std::string path(space == std::string_view::npos ? pattern : pattern.substr(space + 1));
  // Each pass replaces one wildcard, braces included, and the search starts again from the front.
  // This ends because the filler contains no brace. In "/api/v1/things/{id}" the brace opens at 15
  // and closes at 18, so 4 characters are replaced and the path becomes "/api/v1/things/w1". Each
  // opening brace needs its closing one.
  for (size_t open; (open = path.find('{')) != std::string::npos;) {
    // The filler must not equal a literal segment that another pattern has in the same place, or
    // the more specific pattern would take the request and the test would report the wrong family.
    path.replace(open, path.find('}', open) - open + 1, "w1");
  }
  // A pattern ending in a slash covers everything below it, so a segment is added to test a path
  // inside the subtree and not only its root. The bare "/" becomes "/w1".
  if (path.ends_with('/')) path += "w1";
  return path;
}

// Takes its cases from the table itself, so a new family or pattern is covered without an edit
// here. For the same reason it cannot notice a pattern that has vanished from a family's header;
// the hand-written rows of the next test do that.
TEST(RouteTable, EveryDeclaredPatternReachesItsFamily) {
  base::http::ServeMux mux;
  // An Error converts to true when something failed, so false means that everything was
  // registered. The assertion stops the test here, because answers from a partly filled mux would
  // only add misleading failures.
  ASSERT_FALSE(registerRoutes(mux, EveryField()));
  for (const RouteFamily& family : LoopbackRouteFamilies()) {
    for (std::span<const std::string_view> list : family.patterns) {
      for (std::string_view pattern : list) {
        SCOPED_TRACE(std::string(family.name) + ": " + std::string(pattern));
        const size_t space = pattern.find(' ');
        // A pattern without a method is not tied to one, so GET stands in for any. Otherwise the
        // method is the text before the space, a view into the pattern, which lives as long as the
        // table.
        const std::string_view method =
            space == std::string_view::npos ? "GET" : pattern.substr(0, space);
        const Answer a = Serve(mux, method, Concrete(pattern));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, family.name);
      }
    }
  }
}

// The product's loopback route table, one row per pattern, with sample values in place of the
// wildcards.
TEST(RouteTable, ServesTheProductTable) {
  // One request and the record field that must answer it. The rows are written by hand and not
  // derived from LoopbackRouteFamilies, so a pattern lost from a header or moved to another family
  // fails here.
  struct Case {
    const char* method;
    const char* path;
    const char* field;
  };
  // Several rows share a path and differ only in the method: GET /api/v1/items belongs to itemList
  // while POST on the same path belongs to itemManagement. Others sit below another family's path,
  // as quote-drafts/d1/workbook does below quote-drafts/d1, and must not be taken by it. A route
  // added to the product needs a row here as well.
  const Case kCases[] = {
      {"GET", "/api/v1/items", "itemList"},
      {"POST", "/api/v1/items", "itemManagement"},
      {"POST", "/api/v1/items/bulk", "itemManagement"},
      {"PATCH", "/api/v1/items/i1", "itemManagement"},
      {"DELETE", "/api/v1/items/i1", "itemManagement"},
      {"POST", "/api/v1/items/i1/restore", "itemManagement"},
      {"POST", "/api/v1/items/i1/prices", "itemManagement"},
      {"GET", "/api/v1/items/i1/photos", "itemManagement"},
      {"PUT", "/api/v1/items/i1/photos/1", "itemManagement"},
      {"DELETE", "/api/v1/items/i1/photos/2", "itemManagement"},
      {"GET", "/api/v1/item-prices", "itemManagement"},
      {"PATCH", "/api/v1/item-prices/p1", "itemManagement"},
      {"GET", "/api/v1/item-prices/p1/changes", "itemManagement"},
      {"GET", "/api/v1/classification-trees", "classification"},
      {"POST", "/api/v1/classification-trees", "classification"},
      {"POST", "/api/v1/classification-trees/t1/nodes", "classification"},
      {"PATCH", "/api/v1/classification-nodes/n1", "classification"},
      {"GET", "/api/v1/enterprise-customers", "customer"},
      {"POST", "/api/v1/enterprise-customers", "customer"},
      {"GET", "/api/v1/enterprise-customers/c1", "customer"},
      {"PATCH", "/api/v1/enterprise-customers/c1", "customer"},
      {"DELETE", "/api/v1/enterprise-customers/c1", "customer"},
      {"POST", "/api/v1/enterprise-customers/c1/restore", "customer"},
      {"POST", "/api/v1/enterprise-customers/c1/aliases", "customer"},
      {"POST", "/api/v1/enterprise-customers/c1/contacts", "customer"},
      {"PATCH", "/api/v1/enterprise-customers/c1/contacts/k1", "customer"},
      {"GET", "/api/v1/enterprise-customers/c1/projects", "customer"},
      {"POST", "/api/v1/enterprise-customers/c1/projects", "customer"},
      {"PATCH", "/api/v1/enterprise-customers/c1/projects/p1", "customer"},
      {"POST", "/api/v1/enterprise-customers/c1/addresses", "customer"},
      {"PATCH", "/api/v1/enterprise-customers/c1/addresses/a1", "customer"},
      {"PUT", "/api/v1/enterprise-customers/c1/level", "customer"},
      {"GET", "/api/v1/customer-levels", "customer"},
      {"POST", "/api/v1/customer-levels", "customer"},
      {"PATCH", "/api/v1/customer-levels/l1", "customer"},
      {"DELETE", "/api/v1/customer-levels/l1", "customer"},
      {"POST", "/api/v1/customer-levels/l1/rule-versions", "customer"},
      {"GET", "/api/v1/bom-items", "cost"},
      {"GET", "/api/v1/bom-links", "cost"},
      {"POST", "/api/v1/bom-links", "cost"},
      {"PATCH", "/api/v1/bom-links/b1", "cost"},
      {"DELETE", "/api/v1/bom-links/b1", "cost"},
      {"PUT", "/api/v1/material-reference-costs/m1", "cost"},
      {"GET", "/api/v1/cost-analyses", "costAnalysis"},
      {"POST", "/api/v1/cost-analyses", "costAnalysis"},
      {"DELETE", "/api/v1/cost-analyses/a1", "costAnalysis"},
      {"POST", "/api/v1/cost-analysis-previews", "costAnalysis"},
      {"GET", "/api/v1/inquiry-todos", "inquiry"},
      {"POST", "/api/v1/inquiry-todos", "inquiry"},
      {"GET", "/api/v1/inquiry-todos/q1", "inquiry"},
      {"PATCH", "/api/v1/inquiry-todos/q1", "inquiry"},
      {"POST", "/api/v1/inquiry-todos/q1/customer-assignment", "inquiry"},
      {"DELETE", "/api/v1/inquiry-todos/q1", "inquiry"},
      {"POST", "/api/v1/inquiry-todos/q1/restore", "inquiry"},
      {"POST", "/api/v1/inquiry-todos/q1/entries", "inquiry"},
      {"DELETE", "/api/v1/inquiry-todos/q1/entries/e1", "inquiry"},
      {"POST", "/api/v1/inquiry-todos/q1/status-changes", "inquiry"},
      {"POST", "/api/v1/inquiry-todos/q1/status-changes/s1/reversal", "inquiry"},
      {"PUT", "/api/v1/inquiry-todos/q1/accepted-result", "inquiry"},
      {"GET", "/api/v1/quote-cases", "caseFlow"},
      {"GET", "/api/v1/quote-project-name-suggestions", "caseFlow"},
      {"GET", "/api/v1/reason-options", "caseFlow"},
      {"POST", "/api/v1/reason-options", "caseFlow"},
      {"PATCH", "/api/v1/reason-options/r1", "caseFlow"},
      {"POST", "/api/v1/quote-cases/c1/outcome", "caseFlow"},
      {"POST", "/api/v1/quote-cases/c1/reopen", "caseFlow"},
      {"POST", "/api/v1/quote-cases/c1/follow-ups", "caseFlow"},
      {"POST", "/api/v1/quote-cases/c1/follow-ups/f1/revoke", "caseFlow"},
      {"DELETE", "/api/v1/quote-cases/c1", "caseFlow"},
      {"POST", "/api/v1/quote-cases/c1/restore", "caseFlow"},
      {"POST", "/api/v1/quote-versions/v1/void", "caseFlow"},
      {"POST", "/api/v1/quote-cases/c1/post-win-status", "caseFlow"},
      {"PUT", "/api/v1/quote-cases/c1/payment-reminder", "caseFlow"},
      {"DELETE", "/api/v1/quote-cases/c1/payment-reminders/r1", "caseFlow"},
      {"GET", "/api/v1/quote-versions/v1/attachments", "attachment"},
      {"POST", "/api/v1/quote-versions/v1/attachments", "attachment"},
      {"POST", "/api/v1/quote-versions/v1/attachments/a1/versions", "attachment"},
      {"GET", "/api/v1/quote-versions/v1/attachment-candidates", "attachment"},
      {"POST", "/api/v1/quote-versions/v1/attachment-links", "attachment"},
      {"POST", "/api/v1/quote-versions/v1/attachment-copies", "attachment"},
      {"GET", "/api/v1/attachment-versions/av1/content", "attachment"},
      {"POST", "/api/v1/quote-drafts", "draftCreate"},
      {"GET", "/api/v1/quote-drafts/d1", "draftDetail"},
      {"PUT", "/api/v1/quote-drafts/d1", "draftUpdate"},
      {"GET", "/api/v1/quote-drafts", "draftList"},
      {"POST", "/api/v1/quote-drafts/d1/save-version", "saveVersion"},
      {"GET", "/api/v1/quotes", "quoteList"},
      {"GET", "/api/v1/quote-versions/v1", "quoteDetail"},
      {"POST", "/api/v1/quote-versions/v1/draft", "quoteDraft"},
      {"GET", "/api/v1/current-user", "quoteAccess"},
      {"PATCH", "/api/v1/current-user", "quoteAccess"},
      {"GET", "/api/v1/company-quote-visibility", "quoteAccess"},
      {"PUT", "/api/v1/company-quote-visibility", "quoteAccess"},
      {"GET", "/api/v1/local-users", "quoteAccess"},
      {"PATCH", "/api/v1/local-users/u1", "quoteAccess"},
      {"DELETE", "/api/v1/local-users/u1", "quoteAccess"},
      {"GET", "/api/v1/member-invites", "quoteAccess"},
      {"POST", "/api/v1/member-invites", "quoteAccess"},
      {"DELETE", "/api/v1/member-invites/i1", "quoteAccess"},
      {"GET", "/api/v1/web-print-templates", "printLayout"},
      {"GET", "/api/v1/company-print-profile", "printLayout"},
      {"PUT", "/api/v1/company-print-profile", "printLayout"},
      {"GET", "/api/v1/company-print-default", "printLayout"},
      {"PUT", "/api/v1/company-print-default", "printLayout"},
      {"GET", "/api/v1/print-image-assets", "printLayout"},
      {"PUT", "/api/v1/print-image-assets/logo", "printLayout"},
      {"POST", "/api/v1/print-spec-validations", "printLayout"},
      {"POST", "/api/v1/print-spec-templates", "printLayout"},
      {"GET", "/api/v1/print-spec-defaults", "printLayout"},
      {"GET", "/api/v1/print-spec-defaults/a4", "printLayout"},
      {"GET", "/api/v1/quote-drafts/d1/workbook", "workbookExport"},
      {"GET", "/api/v1/quote-versions/v1/workbook", "workbookExport"},
      {"GET", "/api/v1/quote-drafts/d1/workbook-readiness", "workbookReadiness"},
      {"GET", "/api/v1/quote-versions/v1/workbook-readiness", "workbookReadiness"},
      {"GET", "/api/v1/pcces-settings", "publicWorksSettings"},
      {"PUT", "/api/v1/pcces-settings", "publicWorksSettings"},
      {"GET", "/api/v1/pcces-projects/p1", "publicWorksProjectExtension"},
      {"PUT", "/api/v1/pcces-projects/p1", "publicWorksProjectExtension"},
      {"POST", "/api/v1/pcces-workbook-imports", "workbookImport"},
      {"GET", "/api/v1/pcces-workbook-imports/w1", "workbookImport"},
      {"GET", "/api/v1/pcces-workbook-imports/w1/preview", "workbookPreview"},
      {"GET", "/api/v1/pcces-workbook-imports/w1/issues", "workbookIssues"},
      {"POST", "/api/v1/pcces-workbook-imports/w1/confirm", "workbookConfirm"},
      {"POST", "/api/v1/pcces-diagnostics", "pccesDiagnostics"},
      {"GET", "/api/v1/pcces-diagnostics", "pccesDiagnostics"},
      {"GET", "/api/v1/pcces-diagnostics/j1", "pccesDiagnostics"},
      {"PUT", "/api/v1/pcces-diagnostics/j1/decisions", "pccesDiagnostics"},
      {"GET", "/api/v1/pcces-diagnostics/j1/report", "pccesDiagnostics"},
      {"GET", "/api/v1/pcces-diagnostics/j1/corrections", "pccesDiagnostics"},
      {"POST", "/api/v1/inquiry-todos/q1/ai-analysis", "aiInquiry"},
      {"GET", "/api/v1/inquiry-todos/q1/ai-analysis", "aiInquiry"},
      {"GET", "/api/v1/ai-jobs/j1", "aiInquiry"},
      {"POST", "/api/v1/material-impact-ai-jobs", "aiMaterial"},
      {"POST", "/api/v1/discount-ai-jobs", "aiDiscount"},
      {"POST", "/api/v1/quote-drafts/d1/item-numbering-ai-jobs", "aiItemNumbering"},
      {"GET", "/api/v1/ai-provider-configuration", "aiProviderConfiguration"},
      {"PUT", "/api/v1/ai-provider-configuration", "aiProviderConfiguration"},
      {"GET", "/api/v1/ai-provider-schemas", "aiProviderSchemas"},
      {"POST", "/api/v1/ai-provider-tests", "aiProviderTests"},
      {"GET", "/api/v1/ai-provider-models", "aiProviderModels"},
      {"GET", "/api/v1/ai-availability", "aiAvailability"},
      {"GET", "/api/v1/smart-varnestra/ai-context", "smartVarnestra"},
      {"GET", "/api/v1/smart-varnestra/item-references/i1", "smartVarnestra"},
      {"PUT", "/api/v1/smart-varnestra/item-references/i1", "smartVarnestra"},
      {"DELETE", "/api/v1/smart-varnestra/item-references/i1", "smartVarnestra"},
      {"POST", "/api/v1/smart-varnestra/item-references/i1/publish", "smartVarnestra"},
      {"POST", "/api/v1/smart-varnestra/item-references/i1/unpublish", "smartVarnestra"},
      {"GET", "/api/v1/smart-varnestra/knowledge-articles", "smartVarnestra"},
      {"POST", "/api/v1/smart-varnestra/knowledge-articles", "smartVarnestra"},
      {"GET", "/api/v1/smart-varnestra/knowledge-articles/k1", "smartVarnestra"},
      {"PATCH", "/api/v1/smart-varnestra/knowledge-articles/k1", "smartVarnestra"},
      {"DELETE", "/api/v1/smart-varnestra/knowledge-articles/k1", "smartVarnestra"},
      {"POST", "/api/v1/smart-varnestra/knowledge-articles/k1/publish", "smartVarnestra"},
      {"POST", "/api/v1/smart-varnestra/knowledge-articles/k1/unpublish", "smartVarnestra"},
      {"GET", "/api/v1/company-connection", "companyConnection"},
      {"POST", "/api/v1/company-connection/pairings", "companyConnection"},
      {"POST", "/api/v1/rfq-exchange/imports", "rfqExchange"},
      {"GET", "/api/v1/rfq-exchange/inquiries/q1", "rfqExchange"},
      {"GET", "/api/v1/rfq-exchange/inquiries/q1/attachments/0", "rfqExchange"},
      {"POST", "/api/v1/quote-versions/v1/rfq-reply", "rfqExchange"},
      {"POST", "/api/v1/quote-versions/v1/rfq-reply.csv", "rfqExchange"},
      {"GET", "/api/v1/line-sync/credential", "lineSyncCredential"},
      {"PUT", "/api/v1/line-sync/credential", "lineSyncCredential"},
      {"GET", "/api/v1/line-sync/settings", "lineSyncSettings"},
      {"PUT", "/api/v1/line-sync/settings", "lineSyncSettings"},
      {"POST", "/api/v1/line-sync/run", "lineSyncRun"},
      {"GET", "/api/v1/inquiry-todos/q1/line-answer-candidate", "lineAnswerCandidate"},
      {"PATCH", "/api/v1/inquiry-todos/q1/line-answer-candidate", "lineAnswerCandidate"},
      {"POST", "/api/v1/inquiry-todos/q1/line-answer-candidate/confirm", "lineAnswerCandidate"},
      {"POST", "/api/v1/inquiry-todos/q1/line-answer-candidate/discard", "lineAnswerCandidate"},
      {"GET", "/api/v1/product-exchange/device", "executionBilling"},
      {"POST", "/api/v1/product-exchange/listener", "executionBilling"},
      {"GET", "/api/v1/execution-source-versions", "executionBilling"},
      {"GET", "/api/v1/execution-cases", "executionBilling"},
      {"POST", "/api/v1/execution-cases", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/commands", "executionBilling"},
      {"POST", "/api/v1/execution-cases/anything/else", "executionBilling"},
      {"GET", "/api/v1/software-update", "softwareUpdate"},
      {"POST", "/api/v1/software-update/check", "softwareUpdate"},
      {"POST", "/api/v1/agent-pairings", "agentPairing"},
      {"GET", "/api/v1/agent-pairings", "agentPairing"},
      {"DELETE", "/api/v1/agent-pairings/a1", "agentPairing"},
      {"GET", "/health", "health"},
      {"GET", "/health/live", "healthLive"},
      {"GET", "/health/ready", "healthReady"},
      {"GET", "/", "webApp"},
      {"GET", "/quotes/123", "webApp"},
      // Not a route on this side: the B2B replies are the public origin's alone.
      {"GET", "/api/v1/b2b-gateway", "webApp"},
      // An unregistered method ends in the web application too while one is configured.
      {"DELETE", "/api/v1/items", "webApp"},
  };
  // One mux serves all the rows. It is filled once and then only read, so the order of the rows
  // does not matter.
  base::http::ServeMux mux;
  ASSERT_FALSE(registerRoutes(mux, EveryField()));
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer a = Serve(mux, c.method, c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.field);
  }
}

// Without a web application the mux answers itself: HEAD by GET, 405 with the registered
// methods, and its plain 404.
TEST(RouteTable, WithoutTheWebApplicationTheMuxAnswers) {
  routeHandlers h = EveryField();
  // Cleared before registration, since registerRoutes reads the record at that moment. The family
  // is optional, so registration still succeeds, but no pattern is left that catches whatever the
  // others do not match.
  h.webApp = nullptr;
  base::http::ServeMux mux;
  ASSERT_FALSE(registerRoutes(mux, h));
  struct Case {
    const char* method;
    const char* path;
    Answer want;
  };
  // The Allow list is gathered over families: for /api/v1/items GET comes from itemList, POST from
  // itemManagement, and HEAD follows from GET. PUT exists only one level below
  // /api/v1/quote-drafts, so on the collection itself it gives 405. A path that no pattern matches
  // under any method gives 404 and no Allow.
  const Case kCases[] = {
      {"HEAD", "/api/v1/items", {200, "", ""}},
      {"DELETE", "/api/v1/items", {405, "Method Not Allowed\n", "GET, HEAD, POST"}},
      {"PUT", "/api/v1/quote-drafts", {405, "Method Not Allowed\n", "GET, HEAD, POST"}},
      {"GET", "/api/v1/b2b-gateway", {404, "404 page not found\n", ""}},
      {"GET", "/", {404, "404 page not found\n", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer a = Serve(mux, c.method, c.path);
    EXPECT_EQ(a.status, c.want.status);
    // For HEAD only the status and Allow are checked. The GET handler serves it and still writes
    // its name, so the empty body in that row is not an expectation about what the recorder holds.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(a.body, c.want.body);
    }
    EXPECT_EQ(a.allow, c.want.allow);
  }
}

TEST(RouteTable, OptionalFamiliesMayBeAbsentOthersMayNot) {
  // Clears the three fields together. With the web application still present, the requests below
  // would reach it and answer 200, and the absence of the other two families would not show.
  routeHandlers optional_absent = EveryField();
  optional_absent.executionBilling = nullptr;
  optional_absent.agentPairing = nullptr;
  optional_absent.webApp = nullptr;
  base::http::ServeMux mux;
  ASSERT_FALSE(registerRoutes(mux, optional_absent));
  // The expected status is 404 and not 405, because an absent family registers none of its
  // patterns, so the path is unknown under every method.
  EXPECT_EQ(Serve(mux, "GET", "/api/v1/execution-cases").status, 404);
  EXPECT_EQ(Serve(mux, "GET", "/api/v1/agent-pairings").status, 404);

  // Starts again from a full record, so that draftCreate is the one missing field and the error
  // can only be about it.
  routeHandlers required_absent = EveryField();
  required_absent.draftCreate = nullptr;
  // A mux of its own is needed: the first already holds these patterns, and registering them again
  // would fail as a conflict before the missing handler was reached.
  base::http::ServeMux other;
  const base::Error err = registerRoutes(other, required_absent);
  ASSERT_TRUE(err);
  // The whole message is compared, so the field's name, the colon and the wording are all fixed by
  // this test.
  EXPECT_EQ(err.Message(), "draftCreate: no handler");
}

// The two patterns differ only in the name of the wildcard, so they match exactly the same
// requests and neither is more specific. Order decides who is blamed: the first family registers,
// and the second meets the conflict and is named.
TEST(RouteTable, PatternClaimedTwiceNamesTheSecondFamily) {
  // The families keep spans over these arrays and do not copy them, so the arrays must outlive the
  // vector.
  constexpr std::string_view kFirst[] = {"GET /api/v1/things/{id}"};
  constexpr std::string_view kSecond[] = {"GET /api/v1/things/{thingId}"};
  const std::vector<RouteFamily> families = {
      {"itemList", &routeHandlers::itemList, {kFirst}},
      {"itemManagement", &routeHandlers::itemManagement, {kSecond}},
  };
  base::http::ServeMux mux;
  const base::Error err = RegisterFamilies(mux, families, EveryField());
  // The kind of the error must still be recognisable after the family's name has been put in front
  // of its message, so both are checked.
  EXPECT_TRUE(base::Is(err, base::http::kPatternConflict)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("itemManagement: ")) << err.Message();
}

// BodyLimit takes a method, a host and a path, and returns the cap of the route that would serve
// them, or 0 when that route declares none.
TEST(RouteTable, BodyCapsGoWithTheirFamily) {
  base::http::ServeMux mux;
  ASSERT_FALSE(registerRoutes(mux, EveryField()));
  // Asked with a host and port, while the calls below pass an empty host; the cap has to be found
  // either way.
  EXPECT_EQ(mux.BodyLimit("POST", "127.0.0.1:18088", "/api/v1/pcces-diagnostics"),
            platform::pcces::diagnostics::kMaxUploadBodyBytes);
  // A whole quote document and its envelope fit the draft and save routes.
  EXPECT_EQ(mux.BodyLimit("POST", "", "/api/v1/quote-drafts"), 32u * 1024 * 1024 + 64 * 1024);
  // The cap is 33,554,432 plus 65,536, or 33,619,968 bytes. The path holds a real value where the
  // pattern has a wildcard, so the cap is looked up by matching and not by comparing text.
  EXPECT_EQ(mux.BodyLimit("PUT", "", "/api/v1/quote-drafts/x"), 32u * 1024 * 1024 + 64 * 1024);
  EXPECT_EQ(mux.BodyLimit("POST", "", "/api/v1/quote-drafts/x/save-version"),
            32u * 1024 * 1024 + 64 * 1024);
  EXPECT_EQ(mux.BodyLimit("POST", "", "/api/v1/discount-ai-jobs"), 1u << 20);
  EXPECT_EQ(mux.BodyLimit("POST", "", "/api/v1/material-impact-ai-jobs"), 64u << 10);
  // This route lies below /api/v1/quote-drafts/d1 yet has its own cap of 4096 bytes, which shows
  // that caps belong to single patterns and are not inherited from a path above.
  EXPECT_EQ(mux.BodyLimit("POST", "", "/api/v1/quote-drafts/d1/item-numbering-ai-jobs"), 4096u);
  // Every other route keeps the server's cap.
  EXPECT_EQ(mux.BodyLimit("GET", "", "/api/v1/pcces-diagnostics"), 0u);
  // The same family caps its POST upload, but this route of it has no cap: declaring one for a
  // pattern leaves the family's other patterns as they were.
  EXPECT_EQ(mux.BodyLimit("PUT", "", "/api/v1/pcces-diagnostics/x/decisions"), 0u);
  EXPECT_EQ(mux.BodyLimit("POST", "", "/api/v1/quote-versions/x/attachments"), 0u);

  constexpr std::string_view kThings[] = {"POST /api/v1/things"};
  // The cap names a pattern that is missing from the family's own list. Registration has to refuse
  // it, because a cap attached to no route would otherwise be lost silently.
  constexpr base::http::RouteBodyLimit kElsewhere[] = {{"POST /api/v1/elsewhere", 10}};
  // The values are positional: after the patterns come optional, here false, and then the body
  // caps. Adding a member to RouteFamily before these would shift them.
  const std::vector<RouteFamily> families = {
      {"itemList", &routeHandlers::itemList, {kThings}, false, kElsewhere},
  };
  base::http::ServeMux other;
  const base::Error err = RegisterFamilies(other, families, EveryField());
  EXPECT_TRUE(base::Is(err, base::http::kInvalidPattern)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("itemList: ")) << err.Message();
}

// Only the two probes that answer at once are said to never block, recognised by their exact
// path; readiness asks the database, and a path that needs cleaning or another method goes to a
// worker like every other route.
TEST(RouteTable, OnlyTheLivenessProbesNeverBlock) {
  struct Case {
    std::string_view method, path;
    bool never_blocks;
  };
  // HEAD counts like GET, since the GET route answers it. "/health/../health" would clean to
  // "/health" but is judged as sent, so it is false, and "/health/" and "/healthz" show that no
  // prefix is enough. A needless false only costs a trip to a worker, whereas a wrong true would
  // run a handler that may wait on the network thread.
  const Case kCases[] = {
      {"GET", "/health", true},        {"HEAD", "/health", true},
      {"GET", "/health/live", true},   {"HEAD", "/health/live", true},
      {"GET", "/health/ready", false}, {"POST", "/health", false},
      {"GET", "/health/", false},      {"GET", "/health/../health", false},
      {"GET", "/healthz", false},      {"GET", "/api/v1/agent-pairings", false},
      {"OPTIONS", "/health", false},   {"GET", "/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    // NeverBlocks is given no mux, so nothing is registered for these rows; its answer comes from
    // the method and path alone.
    EXPECT_EQ(NeverBlocks(c.method, c.path), c.never_blocks);
  }
  // A pattern the listener could not tell by its path alone is refused.
  constexpr std::string_view kWild[] = {"GET /api/v1/things/{id}"};
  // The last value sets never_blocks, and the empty braces before it only fill the place of the
  // body caps. The pattern is a GET and its handler is present, so the wildcard is what causes the
  // refusal.
  const std::vector<RouteFamily> families = {
      {"itemList", &routeHandlers::itemList, {kWild}, false, {}, true},
  };
  base::http::ServeMux mux;
  const base::Error err = RegisterFamilies(mux, families, EveryField());
  // Only the family's name in front is fixed here, neither the kind of the error nor the rest of
  // its wording.
  EXPECT_TRUE(err.Message().starts_with("itemList: ")) << err.Message();
}

}  // namespace
