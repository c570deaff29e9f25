// The project-extension routes against the real database and the real quote-access store.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/http/httptest.h"
#include "internal/publicworks/publicworks.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/auth/acting_user.h"

namespace publicworks {
namespace {

using quoteaccess::testing::QuoteAccessDatabase;

// Puts the real handler on top of the quote-access database, with one ordinary user as the creator
// of each project it adds. When the database is not ok, the constructor stops early and handler_
// stays empty, so a test must assert ok() before calling Do.
class ExtensionDatabase : public QuoteAccessDatabase {
 public:
  ExtensionDatabase() {
    if (!ok()) return;
    creator_ = AddUser({});
    // The store gets the fixture's pool and clock, and the resolver reads the same database, so
    // rows changed by a test affect the next request.
    handler_ = NewProjectExtensionHandler(
        std::make_shared<ProjectExtensionStore>(pool(), clock().AsClock()), quote_access());
  }
  const base::uuid::Uuid& creator() const { return creator_; }

  // A project of a fresh customer, created by creator().
  base::uuid::Uuid AddProject(std::string_view format, bool customer_deleted = false) {
    // The ids are made up front because the later rows refer to the earlier ones: the contact to
    // the customer, the project to both. The inserts must keep that order.
    const base::uuid::Uuid customer = base::uuid::NewV4();
    const base::uuid::Uuid contact = base::uuid::NewV4();
    const base::uuid::Uuid project = base::uuid::NewV4();
    // The tax id is a random number padded to eight digits, 42 becoming '00000042', so that
    // customers of one test are unlikely to share one. A CASE without ELSE gives NULL, so
    // deleted_at and deleted_by are either both set or both NULL.
    Exec(
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by, deleted_at, deleted_by) VALUES ($1, lpad((random() * 1e7)::int"
        "::text, 8, '0'), 'Acme', now(), $2, now(), $2, CASE WHEN $3 THEN now() END, "
        "CASE WHEN $3 THEN $2::uuid END)",
        customer, creator_, customer_deleted);
    Exec(
        "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, is_active, "
        "created_at, created_by, updated_at, updated_by) VALUES ($1, $2, 'Contact', true, now(), "
        "$3, now(), $3)",
        contact, customer, creator_);
    // The id in the name keeps project names distinct.
    Exec(
        "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
        "responsible_contact_id, is_active, created_at, created_by, updated_at, updated_by, "
        "varnestra_format) VALUES ($1, $2, 'Road ' || $1, $3, true, now(), $4, now(), $4, $5)",
        project, customer, contact, creator_, std::string(format));
    return project;
  }

  // Calls the handler directly, without a mux. The project is a plain string so that a malformed
  // id can be sent too.
  base::http::ResponseRecorder Do(const std::string& method, const base::uuid::Uuid& actor,
                                  const std::string& project, std::string body = "") {
    base::http::TestRequest req =
        base::http::NewRequest(method, "/api/v1/pcces-projects/" + project, std::move(body));
    // With no mux to match the pattern, the path value that Serve reads has to be set by hand.
    req.SetPathValue("projectId", project);
    // Stands for the sign-in: the actor travels in the request's context.
    req.ctx = platform::auth::WithActorID(req.ctx, actor);
    base::http::ResponseRecorder rec;
    handler_(rec, req);
    return rec;
  }

 private:
  base::uuid::Uuid creator_;
  base::http::Handler handler_;
};

// Builds the exact body, final newline included, so the tests also pin the order of the members.
std::string Data(const base::uuid::Uuid& project, std::string_view members) {
  return R"({"data":{"enterpriseProjectId":")" + project.ToString() + "\"," + std::string(members) +
         "}}\n";
}

// The steps run in order against one project and build on each other: the row left by one PUT is
// what the next GET must show.
TEST(ProjectExtensionHandler, ReadsAndReplacesTheFacts) {
  ExtensionDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid project = db.AddProject("PCCES");
  const std::string id = project.ToString();
  struct Step {
    std::string method, body;
    int status;
    std::string want;  // the data members, or the error code
  };
  // The first GET runs before any extension row exists and expects empty texts, not 404. The
  // refused bodies cover each way to fail: a blank required text gives 422, while an unknown
  // member, a second JSON value and a text of 5000 bytes, above the limit of 4096, give 400.
  const Step kSteps[] = {
      {"GET", "", 200,
       R"("projectCode":"","accountingSubject":"","workLocation":"","agencyName":null)"},
      {"PUT",
       R"({"projectCode":"  P-1 ","accountingSubject":"Roads","workLocation":"Hualien","agencyName":"  "})",
       200,
       R"("projectCode":"P-1","accountingSubject":"Roads","workLocation":"Hualien","agencyName":null)"},
      {"PUT",
       R"({"projectCode":"P-2","accountingSubject":"Roads","workLocation":"Hualien","agencyName":"Bureau"})",
       200,
       R"("projectCode":"P-2","accountingSubject":"Roads","workLocation":"Hualien","agencyName":"Bureau")"},
      {"PUT", R"({"projectCode":"  ","accountingSubject":"Roads","workLocation":"Hualien"})", 422,
       "VALIDATION_ERROR"},
      {"PUT", R"({"projectCode":"P","accountingSubject":"R","workLocation":"H","extra":1})", 400,
       "INVALID_REQUEST"},
      {"PUT", R"({"projectCode":"P","accountingSubject":"R","workLocation":"H"} {})", 400,
       "INVALID_REQUEST"},
      {"PUT",
       R"({"projectCode":"P","accountingSubject":"R","workLocation":")" + std::string(5000, 'x') +
           "\"}",
       400, "INVALID_REQUEST"},
      // The failed PUTs above left the row alone.
      {"GET", "", 200,
       R"("projectCode":"P-2","accountingSubject":"Roads","workLocation":"Hualien","agencyName":"Bureau")"},
      // Leaving the agency out clears it.
      {"PUT", R"({"projectCode":"P-3","accountingSubject":"Roads","workLocation":"Taitung"})", 200,
       R"("projectCode":"P-3","accountingSubject":"Roads","workLocation":"Taitung","agencyName":null)"},
      {"DELETE", "", 405, "METHOD_NOT_ALLOWED"},
  };
  for (const Step& s : kSteps) {
    // Cuts the body to 80 characters so that the 5000-byte one does not flood a failure message.
    SCOPED_TRACE(s.method + " " + s.body.substr(0, 80));
    auto got = db.Do(s.method, db.creator(), id, s.body);
    EXPECT_EQ(got.code(), s.status);
    if (s.status == 200) {
      EXPECT_EQ(got.body(), Data(project, s.want));
    } else {
      EXPECT_EQ(got.body(), "{\"error\":{\"code\":\"" + s.want + "\"}}\n");
    }
  }
}

// Crosses actors, projects and the company's visibility setting, and expects a status for reading
// and for writing in each case.
TEST(ProjectExtensionHandler, WhoFindsWhichProject) {
  ExtensionDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid pcces = db.AddProject("PCCES");
  const base::uuid::Uuid standard = db.AddProject("STANDARD");
  const base::uuid::Uuid deleted = db.AddProject("PCCES", true);
  const base::uuid::Uuid admin = db.AddAdmin();
  const base::uuid::Uuid colleague = db.AddUser({});
  // Did not create the project, so a live quote case is the only thing that can open it to this
  // user.
  const base::uuid::Uuid case_holder = db.AddUser({});
  const base::uuid::Uuid case_id = db.AddCase(case_holder);
  // Ties the case to the PCCES project; without this the EXISTS part of the visibility rule would
  // find nothing. The personal snapshot is cleared as the case becomes an enterprise one.
  db.Exec(
      "UPDATE quote_cases SET customer_type = 'ENTERPRISE', personal_customer_snapshot = "
      "NULL, enterprise_customer_id = p.enterprise_customer_id, enterprise_project_id = p.id "
      "FROM enterprise_projects p WHERE p.id = $1 AND quote_cases.id = $2",
      pcces, case_id);
  const base::uuid::Uuid inactive = db.AddUser({.active = false});
  // A valid body, so that the PUT status depends on access and not on validation.
  const std::string kBody = R"({"projectCode":"P","accountingSubject":"R","workLocation":"H"})";
  struct Case {
    std::string name;
    base::uuid::Uuid actor;
    base::uuid::Uuid project;
    std::optional<bool> restrict;  // nullopt: no setting row, which restricts
    int get, put;
  };
  // Reading and writing differ in one row only: the unrestricted colleague may read but not
  // change. The standard and deleted-customer rows use the administrator, which shows that no
  // right overrides those two conditions.
  const Case kCases[] = {
      {"creator", db.creator(), pcces, std::nullopt, 200, 200},
      {"administrator", admin, pcces, true, 200, 200},
      {"holder of a live case", case_holder, pcces, true, 200, 200},
      {"colleague, restricted", colleague, pcces, std::nullopt, 404, 404},
      {"colleague, not restricted", colleague, pcces, false, 200, 404},
      {"standard project", admin, standard, false, 404, 404},
      {"deleted customer", admin, deleted, false, 404, 404},
      {"inactive user", inactive, pcces, false, 401, 401},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes the setting of the previous case, so that nullopt really means no row.
    ASSERT_TRUE(db.pool().Exec(db.ctx(), "DELETE FROM company_quote_visibility_settings"));
    if (c.restrict) {
      db.Exec(
          "INSERT INTO company_quote_visibility_settings (restrict_non_admin_to_owner, "
          "updated_at) VALUES ($1, now())",
          *c.restrict);
    }
    // Only the codes are compared, so it does not matter that an earlier case may have stored
    // facts for the same project.
    EXPECT_EQ(db.Do("GET", c.actor, c.project.ToString()).code(), c.get);
    EXPECT_EQ(db.Do("PUT", c.actor, c.project.ToString(), kBody).code(), c.put);
  }
  // A malformed id fails in parsing, with 400; the nil UUID on the next line parses, reaches the
  // store and matches no project, hence 404 even for an administrator.
  EXPECT_EQ(db.Do("GET", admin, "not-a-uuid").code(), 400);
  EXPECT_EQ(db.Do("GET", admin, base::uuid::Nil().ToString()).code(), 404);
}

}  // namespace
}  // namespace publicworks
