// The public-works version snapshot as the quote save calls it, against the real database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/publicworks/workbook/workbook.h"
#include "internal/varnestras/save/save_testing.h"

namespace publicworks::workbook {
namespace {

using varnestras::save::testing::IdParam;
using varnestras::save::testing::SaveDatabase;

TEST(VersionSnapshotWriter, KeepsTheProjectsFieldsOrRefusesAnIncompleteProject) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  // A saved version to hang the snapshots on; the writer does not look at its format.
  const auto drafted = db.AddDrafted();
  auto saved = db.Save(db.CommandFor(drafted.draft, "k"));
  ASSERT_TRUE(saved) << saved.error().Message();
  const base::uuid::Uuid contact = db.AddContact(db.customer());
  auto project_with = [&](std::optional<std::string> location) {
    const base::uuid::Uuid project = db.AddProject(db.customer(), contact, "PCCES");
    db.Exec(
        "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
        "accounting_subject, work_location, agency_name, updated_at, updated_by) "
        "VALUES ($1, 'P-9', 'Bridges', $2, 'Highway Bureau', now(), $3)",
        IdParam(project), location, IdParam(db.owner()));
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
    auto tx = db.pool().Begin(db.ctx());
    ASSERT_TRUE(tx);
    base::Error err = writer.SaveVersionSnapshot(db.ctx(), *tx, saved->QuoteVersionID, c.project);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
      EXPECT_EQ(err.Message(), c.want.Message());
      EXPECT_NE(base::As<varnestras::save::VersionSnapshotValidation>(err), nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(tx->Commit(db.ctx()));
  }
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_quote_version_snapshots WHERE "
                     "project_code = 'P-9' AND accounting_subject = 'Bridges' AND work_location = "
                     "'Hualien' AND agency_name = 'Highway Bureau'"),
            1);
}

}  // namespace
}  // namespace publicworks::workbook
