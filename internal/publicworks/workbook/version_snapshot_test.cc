// The public-works version snapshot as the quote save calls it, against the real database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/http/httptest.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/varnestras/save/save_testing.h"
#include "platform/auth/acting_user.h"

namespace publicworks::workbook {
namespace {

namespace save_testing = varnestras::save::testing;
using varnestras::save::testing::SaveDatabase;

// Calls the writer directly, without the save route, once per case and each time for the same
// saved version. The refused cases run first and the complete one last, so the final count also
// shows that the refusals did not get in its way.
TEST(VersionSnapshotWriter, KeepsTheProjectsFieldsOrRefusesAnIncompleteProject) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  // A saved version to hang the snapshots on; the writer does not look at its format.
  const auto drafted = db.AddDrafted();
  auto saved = db.Save(db.CommandFor(drafted.draft, "k"));
  ASSERT_TRUE(saved) << saved.error().Message();
  const base::uuid::Uuid contact = db.AddContact(db.customer());
  // Only the work location varies; nullopt becomes a NULL column, and the other fields are filled
  // so that nothing else can cause a refusal.
  auto project_with = [&](std::optional<std::string> location) {
    const base::uuid::Uuid project = db.AddProject(db.customer(), contact, "PCCES");
    db.Exec(
        "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
        "accounting_subject, work_location, agency_name, updated_at, updated_by) "
        "VALUES ($1, 'P-9', 'Bridges', $2, 'Highway Bureau', now(), $3)",
        project, location, db.owner());
    return project;
  };
  struct Case {
    std::string name;
    std::optional<base::uuid::Uuid> project;
    base::Error want;  // success when empty
  };
  const Case kCases[] = {
      {"no project", std::nullopt, ErrPCCESProjectRequired},
      {"no extension row", db.AddProject(db.customer(), contact, "PCCES"),
       ErrPCCESExtensionRequired},
      {"no work location", project_with(std::nullopt), ErrPCCESExtensionRequired},
      {"complete", project_with("Hualien"), {}},
  };
  VersionSnapshotWriter writer;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has its own transaction. A refused case moves on without committing, so it cannot
    // affect the next one.
    auto tx = db.pool().Begin(db.ctx());
    ASSERT_TRUE(tx);
    base::Error err = writer.SaveVersionSnapshot(db.ctx(), *tx, saved->QuoteVersionID, c.project);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
      // The message must equal the sentinel's own, so the reason, such as "workLocation is blank",
      // must stay out of it and travel only in the detail that As looks up.
      EXPECT_EQ(err.Message(), c.want.Message());
      EXPECT_NE(base::As<varnestras::save::VersionSnapshotValidation>(err), nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // Commit returns an error, so false means success. Without it the count below, which runs
    // outside this transaction, would not see the row.
    ASSERT_FALSE(tx->Commit(db.ctx()));
  }
  // The filter names all four copied fields with distinct values, so a pair of swapped columns
  // would give 0 instead of 1.
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_quote_version_snapshots WHERE "
                     "project_code = 'P-9' AND accounting_subject = 'Bridges' AND work_location = "
                     "'Hualien' AND agency_name = 'Highway Bureau'"),
            1);
}

// Through the save-version route: a PCCES quote saves only while its project's extension holds
// the three required facts, and a refused save leaves nothing behind.
TEST(VersionSnapshotWriter, SaveRouteAnswers422WithoutTheWorkLocation) {
  // Here the writer is handed to the test database as the save hook, so the route reaches it
  // through the store.
  SaveDatabase db(std::make_shared<VersionSnapshotWriter>());
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid contact = db.AddContact(db.customer());
  const base::uuid::Uuid project = db.AddProject(db.customer(), contact, "PCCES");
  // Both the location and the agency are NULL, but only the location should block the save.
  db.Exec(
      "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
      "accounting_subject, work_location, agency_name, updated_at, updated_by) "
      "VALUES ($1, 'P-1', 'Roads', NULL, NULL, now(), $2)",
      project, db.owner());
  // The draft and its document header name the same project and contact.
  const auto drafted = db.AddDrafted(
      {.project = project},
      {.document = db.Document(
           {{"/header/enterpriseProjectId", SaveDatabase::Quoted(project.ToString())},
            {"/header/customer/enterpriseContactId", SaveDatabase::Quoted(contact.ToString())}})});
  const base::http::Handler handler = varnestras::save::NewHandler(db.shared_store());
  const auto save = [&](const std::string& key) {
    base::http::TestRequest req = base::http::NewRequest(
        "POST", "/api/v1/quote-drafts/" + drafted.draft.ToString() + "/save-version",
        R"({"expectedRevision":1})");
    // The handler is called without a mux, so the path value has to be set by hand to match the
    // URL.
    req.SetPathValue("draftId", drafted.draft.ToString());
    req.ctx = platform::auth::WithActorID(req.ctx, db.owner());
    req.header.Set("Idempotency-Key", key);
    base::http::ResponseRecorder rec;
    handler(rec, req);
    return rec;
  };
  auto refused = save("k1");
  EXPECT_EQ(refused.code(), 422) << refused.body();
  EXPECT_NE(refused.body().find("\"VALIDATION_ERROR\""), std::string::npos) << refused.body();
  // The hook's refusal must undo the whole save: no version, calculation result or snapshot, and
  // no idempotency record for "k1" either.
  for (const char* table : {"quote_versions", "calculation_results",
                            "public_works_quote_version_snapshots", "idempotency_records"}) {
    EXPECT_EQ(db.Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The draft itself must survive, since the second attempt saves the same one.
  EXPECT_EQ(db.Count("SELECT count(*) FROM quote_drafts"), 1);

  // Nothing but the location changes between the two attempts, so the different answer can be put
  // down to it.
  db.Exec(
      "UPDATE public_works_project_extensions SET work_location = 'Hualien' "
      "WHERE enterprise_project_id = $1",
      project);
  // A new key makes this a fresh request rather than a repeat of "k1". The body still expects
  // revision 1, so the refused save must have left the draft's revision alone.
  auto saved = save("k2");
  EXPECT_EQ(saved.code(), 201) << saved.body();
  // The NULL agency name arrives in the snapshot as NULL, which shows that it is optional.
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_quote_version_snapshots WHERE "
                     "work_location = 'Hualien' AND agency_name IS NULL"),
            1);
}

}  // namespace
}  // namespace publicworks::workbook
