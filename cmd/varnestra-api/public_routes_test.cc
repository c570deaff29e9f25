// The public business route table, reached the way a member reaches it: through the public-origin
// router with a member session of an active company (binding, member and current user in the real
// database). Every route of the product's public table reaches the family the table names; every
// loopback-only route, and every known path with a method it does not register, answers 404 with
// an empty body.
#include "cmd/varnestra-api/public_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/http/httptest.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/auth/member_session.h"
#include "platform/auth/oauth.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"
#include "platform/members/store.h"
#include "platform/publicruntime/router.h"
#include "tests/database/test_database.h"

namespace {

// The same host goes into the binding row, the request and the state handed to ServePublicHTTP, so
// the three agree in every request these tests send.
constexpr char kHost[] = "quotes.velmaris.com";
// Ties the company binding to its users: the binding row and the local_users rows carry this one
// id. A user row with another id would not belong to the company that the host is bound to.
constexpr char kOrganization[] = "0a5b3c1d-2e4f-4a6b-8c7d-9e0f1a2b3c4d";
// Shared by the session reader given to the router and by the SessionManager in Serve that mints
// the cookies. The two must use the same bytes, or the router could not accept the sessions made
// here.
const std::vector<std::uint8_t> kSecret(32, 3);

// The name is copied into a std::string owned by the closure, so the handler does not depend on
// the storage behind the caller's view. The body then tells which handler a request reached, which
// a bare 200 could not.
base::http::Handler Answering(std::string_view name) {
  return [name = std::string(name)](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(name);
  };
}

// Every field of the record answering its own name, the loopback-only ones too, so that a 404
// shows that the table left them out rather than that they were missing.
routeHandlers EveryField() {
  routeHandlers h;
  // family.field is a pointer to a member of routeHandlers, so this one loop fills the record
  // without naming its fields, and a family added to the loopback list is filled as well.
  for (const RouteFamily& family : LoopbackRouteFamilies()) {
    h.*family.field = Answering(family.name);
  }
  // Set by hand because this family is not taken from the loopback list: PublicRouteFamilies adds
  // it itself, right after rfqExchange. Without this line its routes would stay unregistered and
  // their rows would see 404.
  h.rfqGateway = Answering("rfqGateway");
  return h;
}

// GoogleTest builds a new fixture object for each test, so each one has its own database and its
// own member id, and rows written by one test cannot change the result of another. The helpers put
// a request together from these parts: Router builds the router over the database, and Serve signs
// a user in and sends the request.
class PublicRouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    varnestraproduct::ConfigureIdentity();
    db = vtest::TestDatabase::Create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may use db
    // without checking it again.
    ASSERT_TRUE(db);
    const base::Context ctx = base::Context::Background();
    // The binding is written straight into its final ACTIVE stage with the host the requests
    // carry, so no pairing steps have to run first.
    ASSERT_TRUE(db->pool().Exec(ctx,
                                "INSERT INTO company_binding (installation_id, organization_id, "
                                "organization_name, hostname, stage, created_at, updated_at) "
                                "VALUES (gen_random_uuid(), $1, 'Tarnvik Builders', $2, 'ACTIVE', "
                                "now(), now())",
                                base::pg::Param::Uuid(kOrganization), kHost));
    // The member's id already exists at this point, because the field's initializer runs when the
    // fixture is constructed, before SetUp. The row is active, has the role MEMBER and names the
    // organization of the binding above; Serve later issues its session for this same id.
    ASSERT_TRUE(db->pool().Exec(ctx,
                                "INSERT INTO local_users (id, external_subject, display_name, "
                                "local_role, is_active, tarnvik_organization_id, created_at, "
                                "updated_at) VALUES ($1, 'tarnvik:m', 'M', 'MEMBER', true, $2, "
                                "now(), now())",
                                base::pg::Param::Uuid(member.ToString()),
                                base::pg::Param::Uuid(kOrganization)));
  }

  // Takes the record by value, so a test can pass a named record and keep it while the copy is
  // moved into the router. The stores work on this fixture's database; the tests hold the router
  // in a local variable, which is gone before the fixture and its db are destroyed.
  std::shared_ptr<platform::publicruntime::Router> Router(routeHandlers handlers) {
    auto router = newPublicRuntimeRouter({
        .activationEndpoint = "",
        .connectorSecrets = std::make_shared<platform::companyconnection::MemorySecretStore>(
            "{\"state\":\"idle\"}"),
        .bindings = std::make_shared<platform::companyconnection::PostgresBindingStore>(
            db->pool(), base::Clock()),
        .sessionSecrets = std::make_shared<platform::auth::FixedOAuthSessionSecretReader>(kSecret),
        .claimer =
            std::make_shared<platform::auth::PostgresIdentityClaimer>(db->pool(), base::Clock()),
        .localUsers =
            std::make_shared<platform::publicruntime::PostgresLocalUserLoader>(db->pool()),
        .currentUsers = std::make_shared<platform::members::Store>(db->pool(), base::Clock()),
        .lineSyncTrigger = Answering("lineSyncTrigger"),
        .b2bEnrollment = Answering("b2bEnrollment"),
        .b2bTrigger = Answering("b2bTrigger"),
        .credentialProof = Answering("credentialProof"),
        .handlers = std::move(handlers),
    });
    // The streamed message is evaluated on failure alone, so error() is not called on a router
    // that was built.
    EXPECT_TRUE(router) << router.error().Message();
    // A failed build is reported above and comes back as null. EXPECT does not stop the caller,
    // which is why the tests follow each call with ASSERT_TRUE before they dereference the router.
    return router ? *router : nullptr;
  }

  struct Answer {
    int status;
    std::string body;
  };
  // As a signed-in user (the member unless told), with the CSRF proof unless told.
  struct Caller {
    // Left empty, it means the fixture's member; Serve fills it in with value_or(member). A test
    // sets it to act as another row of local_users.
    std::optional<base::uuid::Uuid> user;
    // Turning this off drops the request header alone. The cookies are still sent, so the user
    // stays signed in and a refusal can be put down to the missing proof.
    bool csrf = true;
  };
  Answer Serve(platform::publicruntime::Router& router, std::string_view method,
               std::string_view target) {
    // Passing a Caller selects the overload below, so this call does not come back to itself. The
    // request goes out as the member, with the CSRF proof and without a body.
    return Serve(router, method, target, Caller{}, "");
  }
  Answer Serve(platform::publicruntime::Router& router, std::string_view method,
               std::string_view target, Caller caller, std::string body = "") {
    // This recorder takes the answer of a sign-in that is not sent over the router: Issue writes
    // its Set-Cookie headers into it, and the loop below turns them into what a browser would send
    // back.
    base::http::ResponseRecorder minted;
    // Issue returns an error that tests false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(
        platform::auth::SessionManager(kSecret, {}).Issue(minted, caller.user.value_or(member)));
    std::string cookies, csrf;
    for (std::string_view line : minted.header().Values("Set-Cookie")) {
      // Keeps the name and value and cuts the attributes: "x_csrf=ab; Path=/" becomes "x_csrf=ab".
      // With no semicolon, find gives npos and substr keeps the whole line.
      const std::string pair(line.substr(0, line.find(';')));
      // The value starts after the first equals sign, so a token that itself contains or ends in
      // one is kept whole: "x_csrf=ab=" gives "ab=". The header has to repeat the cookie's value,
      // so it is taken from the same pair that is sent back.
      if (pair.find("_csrf=") != std::string::npos) csrf = pair.substr(pair.find('=') + 1);
      // A Cookie header joins its pairs with "; ", so the separator is put before each pair except
      // the first: two pairs give "a=1; b=2".
      cookies += (cookies.empty() ? "" : "; ") + pair;
    }
    // Read before the body is moved into the request below; afterwards the string's content could
    // no longer be relied on.
    const bool json = !body.empty();
    base::http::TestRequest req =
        base::http::NewRequest(std::string(method), std::string(target), std::move(body));
    req.host = kHost;
    req.header.Set("Cookie", cookies);
    if (caller.csrf) req.header.Set("X-CSRF-Token", csrf);
    // Set for requests with a body alone. The publish call sends none and so goes out without a
    // content type.
    if (json) req.header.Set("Content-Type", "application/json");
    base::http::ResponseRecorder rec;
    // The second half of the state matters as well as the host: the router is told that the public
    // side is ready, so the answers depend on the session, the binding and the routes.
    router.ServePublicHTTP(rec, req, {.hostname = kHost, .ready = true});
    return {rec.code(), rec.body()};
  }

  std::unique_ptr<vtest::TestDatabase> db;
  // A random id per fixture; SetUp stores it in local_users, and Serve uses it when the caller
  // names no user.
  base::uuid::Uuid member = base::uuid::NewV4();
};

// The product's public table, one row per route, with sample values in place of the wildcards;
// a field of "" means the public origin does not serve the route (404, empty body).
TEST_F(PublicRouteTable, ServesThePublicTableAndNothingElse) {
  // The field is compared with the body, so it must be the name given to Answering, which for the
  // business families is the name of the RouteFamily.
  struct Case {
    const char* method;
    const char* path;
    const char* field;
  };
  // Written out by hand and not read from the route lists, so a pattern that is dropped from a
  // list or added to the wrong side shows up here. The print-spec rows show the filter at work:
  // the printLayout handler is present and answers the other layout routes, but patterns with "
  // /api/v1/print-spec-" are left out, so these paths get 404. The rows for removing a local user
  // and for invites do the same for quoteAccess, whose patterns are replaced on this side.
  const Case kCases[] = {
      {"POST", "/api/v1/rfq-exchange/imports", "rfqExchange"},
      {"GET", "/api/v1/rfq-exchange/inquiries/q1", "rfqExchange"},
      {"GET", "/api/v1/rfq-exchange/inquiries/q1/attachments/0", "rfqExchange"},
      {"POST", "/api/v1/quote-versions/v1/rfq-reply", "rfqExchange"},
      {"POST", "/api/v1/quote-versions/v1/rfq-reply.csv", "rfqExchange"},
      {"GET", "/api/v1/b2b-gateway", "rfqGateway"},
      {"POST", "/api/v1/quote-versions/v1/rfq-reply/gateway", "rfqGateway"},
      {"GET", "/api/v1/quote-versions/v1/rfq-reply/gateway", "rfqGateway"},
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
      {"GET", "/api/v1/inquiry-todos/q1/line-answer-candidate", "lineAnswerCandidate"},
      {"PATCH", "/api/v1/inquiry-todos/q1/line-answer-candidate", "lineAnswerCandidate"},
      {"POST", "/api/v1/inquiry-todos/q1/line-answer-candidate/confirm", "lineAnswerCandidate"},
      {"POST", "/api/v1/inquiry-todos/q1/line-answer-candidate/discard", "lineAnswerCandidate"},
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
      {"GET", "/api/v1/quote-drafts/d1/workbook", "workbookExport"},
      {"GET", "/api/v1/quote-versions/v1/workbook", "workbookExport"},
      {"GET", "/api/v1/quote-drafts/d1/workbook-readiness", "workbookReadiness"},
      {"GET", "/api/v1/quote-versions/v1/workbook-readiness", "workbookReadiness"},
      {"GET", "/api/v1/line-sync/credential", "lineSyncCredential"},
      {"PUT", "/api/v1/line-sync/credential", "lineSyncCredential"},
      {"GET", "/api/v1/line-sync/settings", "lineSyncSettings"},
      {"PUT", "/api/v1/line-sync/settings", "lineSyncSettings"},
      {"POST", "/api/v1/line-sync/run", "lineSyncRun"},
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
      {"POST", "/api/v1/quote-drafts", "draftCreate"},
      {"GET", "/api/v1/quote-drafts/d1", "draftDetail"},
      {"GET", "/api/v1/quote-drafts", "draftList"},
      {"PUT", "/api/v1/quote-drafts/d1", "draftUpdate"},
      {"POST", "/api/v1/quote-drafts/d1/save-version", "saveVersion"},
      {"GET", "/api/v1/quotes", "quoteList"},
      {"GET", "/api/v1/quote-versions/v1", "quoteDetail"},
      {"POST", "/api/v1/quote-versions/v1/draft", "quoteDraft"},
      {"GET", "/api/v1/web-print-templates", "printLayout"},
      {"GET", "/api/v1/company-print-profile", "printLayout"},
      {"PUT", "/api/v1/company-print-profile", "printLayout"},
      {"GET", "/api/v1/company-print-default", "printLayout"},
      {"PUT", "/api/v1/company-print-default", "printLayout"},
      {"GET", "/api/v1/print-image-assets", "printLayout"},
      {"PUT", "/api/v1/print-image-assets/logo", "printLayout"},
      {"GET", "/api/v1/current-user", "quoteAccess"},
      {"PATCH", "/api/v1/current-user", "quoteAccess"},
      {"GET", "/api/v1/company-quote-visibility", "quoteAccess"},
      {"PUT", "/api/v1/company-quote-visibility", "quoteAccess"},
      {"GET", "/api/v1/local-users", "quoteAccess"},
      {"PATCH", "/api/v1/local-users/u1", "quoteAccess"},
      {"GET", "/api/v1/product-exchange/device", "executionBilling"},
      {"POST", "/api/v1/product-exchange/pairings", "executionBilling"},
      {"POST", "/api/v1/product-exchange/refresh", "executionBilling"},
      {"GET", "/api/v1/product-exchange/listener", "executionBilling"},
      {"POST", "/api/v1/product-exchange/listener", "executionBilling"},
      {"GET", "/api/v1/product-exchange/lan-pairing", "executionBilling"},
      {"POST", "/api/v1/product-exchange/lan-pairing", "executionBilling"},
      {"DELETE", "/api/v1/product-exchange/lan-pairing", "executionBilling"},
      {"POST", "/api/v1/product-exchange/lan-pairing/confirm", "executionBilling"},
      {"DELETE", "/api/v1/product-exchange/lan-pairing/peers/p1", "executionBilling"},
      {"GET", "/api/v1/execution-source-versions", "executionBilling"},
      {"GET", "/api/v1/execution-cases", "executionBilling"},
      {"POST", "/api/v1/execution-cases", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/commands", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/pricing-preview", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/segment-preview", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/estimates/export.xlsx", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/costs/export.xlsx", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/source-history", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/source-history/export.xlsx", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/assignments/a1/export", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/imports/b1/export", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/signed-import", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/signed-transfer", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/report-results/deliveries", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/report-results/deliveries", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/report-results/deliveries/t1/send", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/report-results/deliveries/t1/renew", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/report-results/deliveries/t1/export", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/report-results/deliveries/t1/receipt",
       "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/work-catalog/deliveries", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/work-catalog/recipients", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/work-catalog/deliveries", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/work-catalog/deliveries/t1/send", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/work-catalog/deliveries/t1/renew", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/work-catalog/deliveries/t1/export", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/work-catalog/deliveries/t1/receipt", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/field-link/status", "executionBilling"},
      {"POST", "/api/v1/execution-cases/c1/field-link/offers", "executionBilling"},
      {"GET", "/api/v1/execution-cases/c1/field-link/pairings", "executionBilling"},
      {"DELETE", "/api/v1/execution-cases/c1/field-link/pairings/f1", "executionBilling"},
      // The signed pre-authentication routes, outside the business table.
      {"POST", "/api/v1/line-sync/trigger", "lineSyncTrigger"},
      {"POST", "/api/v1/b2b-gateway/enrollment", "b2bEnrollment"},
      {"POST", "/api/v1/b2b-gateway/trigger", "b2bTrigger"},
      {"POST", "/api/v1/connector/restore-proof", "credentialProof"},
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
      // Loopback only.
      {"GET", "/api/v1/company-connection", ""},
      {"POST", "/api/v1/company-connection/pairings", ""},
      {"POST", "/api/v1/company-connection/credential-restore", ""},
      {"DELETE", "/api/v1/company-connection/credential-restore", ""},
      {"POST", "/api/v1/company-connection/credential-restore/collect", ""},
      {"GET", "/api/v1/software-update", ""},
      {"POST", "/api/v1/software-update/check", ""},
      {"POST", "/api/v1/agent-pairings", ""},
      {"GET", "/api/v1/agent-pairings", ""},
      {"DELETE", "/api/v1/agent-pairings/a1", ""},
      {"POST", "/api/v1/print-spec-validations", ""},
      {"POST", "/api/v1/print-spec-templates", ""},
      {"GET", "/api/v1/print-spec-defaults", ""},
      {"GET", "/api/v1/print-spec-defaults/a4", ""},
      {"DELETE", "/api/v1/local-users/u1", ""},
      {"GET", "/api/v1/member-invites", ""},
      {"POST", "/api/v1/member-invites", ""},
      {"DELETE", "/api/v1/member-invites/i1", ""},
      {"GET", "/health/live", ""},
      {"GET", "/health/ready", ""},
      {"GET", "/api/auth/local-admin/status", ""},
      {"POST", "/api/auth/local-admin/session", ""},
      // No subtree: a path below the cases that no operation names.
      {"GET", "/api/v1/execution-cases/c1/anything/else", ""},
      {"POST", "/api/v1/product-exchange/other", ""},
      // Known paths, methods they do not register.
      {"PATCH", "/api/v1/items", ""},
      {"DELETE", "/api/v1/quotes", ""},
      {"GET", "/api/v1/line-sync/run", ""},
      {"GET", "/api/v1/b2b-gateway/trigger", ""},
  };
  routeHandlers handlers = EveryField();
  // The record is passed as a copy with the loopback-only handlers filled in, so the router is
  // offered more than it may serve.
  std::shared_ptr<platform::publicruntime::Router> router = Router(handlers);
  ASSERT_TRUE(router);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer a = Serve(*router, c.method, c.path);
    // An empty field name means that the route must be unknown here.
    if (*c.field == '\0') {
      EXPECT_EQ(a.status, 404);
      // A handler made by Answering would have written its name, so the empty body also shows that
      // none of them ran.
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.status, 200);
      // The status alone would also pass if a request landed in the wrong family; the name in the
      // body tells neighbours apart, such as GET and POST on /api/v1/items, which belong to
      // itemList and itemManagement.
      EXPECT_EQ(a.body, c.field);
    }
  }
  // The router's own health probe stands where the loopback health family would.
  const Answer health = Serve(*router, "GET", "/health");
  EXPECT_EQ(health.status, 204);
  EXPECT_EQ(health.body, "");
}

// Each pattern the public families declare reaches its family, and an absent field leaves its
// routes unknown instead of failing the start.
TEST_F(PublicRouteTable, EveryDeclaredPatternReachesItsFamilyAndAbsentFieldsRegisterNothing) {
  std::shared_ptr<platform::publicruntime::Router> router = Router(EveryField());
  ASSERT_TRUE(router);
  // Reads the same lists that the router was built from, so a new pattern is covered without a
  // change here. For the same reason it cannot notice a pattern that has gone missing; the fixed
  // table above is there for that.
  for (const RouteFamily& family : PublicRouteFamilies()) {
    for (std::span<const std::string_view> list : family.patterns) {
      for (std::string_view pattern : list) {
        SCOPED_TRACE(std::string(family.name) + ": " + std::string(pattern));
        // A pattern is a method, a space and a path. For "GET /api/v1/items" the space is at 3, so
        // the method is the first 3 characters and the path starts at 4.
        const size_t space = pattern.find(' ');
        std::string path(pattern.substr(space + 1));
        // Replaces one wildcard per round and ends because the inserted text holds no brace. In
        // "/a/{id}/b" the braces are at 3 and 6, so 6 - 3 + 1 = 4 characters are replaced and the
        // path becomes "/a/w1/b". The sample has no slash, so it fills a single segment.
        for (size_t open; (open = path.find('{')) != std::string::npos;) {
          path.replace(open, path.find('}', open) - open + 1, "w1");
        }
        const Answer a = Serve(*router, pattern.substr(0, space), path);
        EXPECT_EQ(a.status, 200);
        // The names match because EveryField gave each handler the name of its loopback family and
        // the public list keeps those names; for rfqGateway the same text is written in both
        // places.
        EXPECT_EQ(a.body, family.name);
      }
    }
  }

  // A fresh record has empty handlers in its fields. With one of them set, the router must still
  // be built, because the public list marks its families optional; a required family with no
  // handler would not be left out in this way.
  routeHandlers sparse;
  sparse.itemList = Answering("itemList");
  std::shared_ptr<platform::publicruntime::Router> small = Router(sparse);
  // Checks that the missing handlers did not stop the router from being built; the two requests
  // below then show what it serves.
  ASSERT_TRUE(small);
  EXPECT_EQ(Serve(*small, "GET", "/api/v1/items").body, "itemList");
  // The pattern is declared by the quoteList family, whose handler is absent, so the path is
  // unknown and does not end in a call of an empty function.
  EXPECT_EQ(Serve(*small, "GET", "/api/v1/quotes").status, 404);
}

// The knowledge base as company members reach it once the company is active, through the real
// handler and store behind the router's session, CSRF and company checks: a company administrator
// writes and publishes an article, a member reads the published context but may not write, and
// an unsafe request without the CSRF proof never reaches the handler.
TEST_F(PublicRouteTable, CompanyAdministratorsManageKnowledgeThroughThePublicOrigin) {
  // A second user beside the fixture's member. Both are active and belong to the same
  // organization, so the role is the difference that decides between the answers below.
  const base::uuid::Uuid admin = base::uuid::NewV4();
  ASSERT_TRUE(db->pool().Exec(base::Context::Background(),
                              "INSERT INTO local_users (id, external_subject, display_name, "
                              "local_role, is_active, tarnvik_organization_id, created_at, "
                              "updated_at) VALUES ($1, 'tarnvik:a', 'A', 'ADMIN', true, $2, "
                              "now(), now())",
                              base::pg::Param::Uuid(admin.ToString()),
                              base::pg::Param::Uuid(kOrganization)));
  const base::Clock clock = base::timeutil::SystemClock();
  // This store is handed to the access store, and that one to the handler, so both work on the
  // same rows that SetUp and this test have written.
  auto members = std::make_shared<platform::members::Store>(db->pool(), clock);
  auto access = std::make_shared<quoteaccess::Store>(db->pool(), clock, members);
  routeHandlers handlers;
  // Here the field holds the product's own handler over a real store, not one that answers its
  // name, so the statuses and bodies below come from real work on the database. The other fields
  // stay empty and register nothing.
  handlers.smartVarnestra = smartvarnestra::NewHandler(
      std::make_shared<smartvarnestra::Store>(db->pool(), clock), access);
  std::shared_ptr<platform::publicruntime::Router> router = Router(handlers);
  ASSERT_TRUE(router);
  constexpr std::string_view kArticles = "/api/v1/smart-varnestra/knowledge-articles";
  // A raw string keeps the JSON quotes unescaped. The text of the paragraph is what the last check
  // searches for, so the two literals must stay in step.
  const std::string article =
      R"({"title":"保固","paragraphs":[{"paragraphId":"","heading":"","body":"一年保固"}]})";

  // Sent as the administrator, so the role cannot be the cause of the refusal.
  const Answer unproven =
      Serve(*router, "POST", kArticles, {.user = admin, .csrf = false}, article);
  EXPECT_EQ(unproven.status, 403);
  // Two different checks answer 403 in this test, so the code in the body has to be compared to
  // tell which one refused.
  EXPECT_EQ(unproven.body, "{\"error\":{\"code\":\"CSRF_REJECTED\"}}\n");
  // An empty Caller is the fixture's member with the proof included. The request gets past the
  // CSRF check and is refused for the role, as the different code shows.
  const Answer refused = Serve(*router, "POST", kArticles, {}, article);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":{\"code\":\"FORBIDDEN\"}}\n");

  const Answer created = Serve(*router, "POST", kArticles, {.user = admin}, article);
  // Fatal, because the steps below need the id from this body; the body is printed to show the
  // reason for a failure.
  ASSERT_EQ(created.status, 201) << created.body;
  // The search text includes the opening quote of the key, so "paragraphId" in the same body
  // cannot match it. The first match is taken, so this relies on the article's own id coming
  // before the id of anything nested in it.
  const size_t at = created.body.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << created.body;
  // The search text is 6 characters long, so at + 6 is the first character of the value. The
  // textual form of a UUID has 36 characters, 32 hex digits and 4 hyphens, which leaves out the
  // closing quote.
  const std::string id = created.body.substr(at + 6, 36);
  // Publishing is a POST, so it needs the proof as well; csrf keeps its default of true when the
  // caller names just the user. The body is empty.
  const Answer published =
      Serve(*router, "POST", std::string(kArticles) + "/" + id + "/publish", {.user = admin});
  EXPECT_EQ(published.status, 200) << published.body;
  const Answer listed = Serve(*router, "GET", kArticles, {.user = admin});
  EXPECT_EQ(listed.status, 200) << listed.body;
  // The list must contain the id cut from the creation answer, which ties the two answers to the
  // same stored article.
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;

  // Back to the three-argument form, so this request is made by the member who was refused the
  // POST above. It has to come after the publish step, since the context carries what has been
  // published.
  const Answer context = Serve(*router, "GET", "/api/v1/smart-varnestra/ai-context");
  EXPECT_EQ(context.status, 200) << context.body;
  EXPECT_NE(context.body.find("一年保固"), std::string::npos) << context.body;
}

}  // namespace
