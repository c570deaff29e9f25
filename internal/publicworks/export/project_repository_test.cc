// The public-works project snapshot of drafts and saved versions, against the real database; the
// versions are saved through the quote save with the public-works snapshot hook.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/varnestras/save/save_testing.h"

namespace publicworks::exports {
namespace {

using varnestras::save::testing::SaveDatabase;

// Flattens a load result into one line, so a table case can compare the format, the switch and all
// four extension fields at once. A failed load becomes "error: " plus its message, which then
// shows in the mismatch. Empty fields stay visible: no extension reads as "|||".
std::string Said(const base::Result<PCCESProjectSnapshot>& s) {
  if (!s) return "error: " + s.error().Message();
  const ExtensionSnapshot& e = s->Extension;
  return s->VarnestraFormat + (s->Enabled ? " on " : " off ") + e.EngineeringNumber + "|" +
         e.AccountingSubject + "|" + e.Location + "|" + e.AuthorityName;
}

// gtest builds a new fixture for each case, so each starts with a project that has an extension,
// one saved version and an unsaved draft on the same quote case.
class ProjectRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok());
    contact = db.AddContact(db.customer());
    project = db.AddProject(db.customer(), contact, "PCCES");
    // The extension and the switch have to be in place before db.Save below, because the version
    // freezes what the project says at that moment.
    AddExtension(project, "P-9", "Bridges", "Hualien", "Highway Bureau");
    // An UPDATE adds no row, so this counts on the settings row being there already; the "on" in
    // the expected strings comes from here.
    db.Exec("UPDATE public_works_settings SET enabled = true, updated_at = now(), updated_by = $1",
            db.owner());
    drafted = DraftFor(project);
    auto saved = db.Save(db.CommandFor(drafted.draft, "k"));
    ASSERT_TRUE(saved) << saved.error().Message();
    version = saved->QuoteVersionID;
    // The save used up its draft; the case's next draft is the one the draft exports read.
    drafted.draft = db.AddDraft(drafted.quote_case, {.document = Document(project)});
  }

  // Location and agency are optional because their columns may be NULL, which the repository reads
  // back as empty text.
  void AddExtension(const base::uuid::Uuid& p, std::string code, std::string subject,
                    std::optional<std::string> location, std::optional<std::string> agency) {
    db.Exec(
        "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
        "accounting_subject, work_location, agency_name, updated_at, updated_by) "
        "VALUES ($1, $2, $3, $4, $5, now(), $6)",
        p, code, subject, location, agency, db.owner());
  }

  // Names the contact that SetUp created, so it can be called only after contact is set.
  std::string Document(const base::uuid::Uuid& p) const {
    return db.Document(
        {{"/header/enterpriseProjectId", SaveDatabase::Quoted(p.ToString())},
         {"/header/customer/enterpriseContactId", SaveDatabase::Quoted(contact.ToString())}});
  }
  // Puts the same project on the quote case and in the draft's document, so the two agree.
  varnestras::save::testing::Drafted DraftFor(const base::uuid::Uuid& p) {
    return db.AddDrafted({.project = p}, {.document = Document(p)});
  }

  // The snapshot writer is handed in as the save's hook, so db.Save in SetUp also stores the
  // snapshot that the version cases read back.
  SaveDatabase db{std::make_shared<workbook::VersionSnapshotWriter>()};
  base::uuid::Uuid contact{}, project{}, version{};
  varnestras::save::testing::Drafted drafted{};
};

// A draft follows its project; a version keeps what its save froze, under its own format, while
// the case still names the project it was saved for. Each step changes the database further.
TEST_F(ProjectRepositoryTest, DraftsFollowTheProjectVersionsKeepTheirSave) {
  PostgresPCCESProjectRepository repo(db.pool());
  // Has the PCCES format but gets no extension row, which lets the fourth step tell a missing
  // extension from a missing project.
  const base::uuid::Uuid other_project = db.AddProject(db.customer(), contact, "PCCES");
  // One change with the Said text expected afterwards from the draft and from the version.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string draft, version;
  };
  const Step kSteps[] = {
      {"as saved", [] {}, "PCCES on P-9|Bridges|Hualien|Highway Bureau",
       "PCCES on P-9|Bridges|Hualien|Highway Bureau"},
      {"project fields edited",
       [&] {
         // The draft follows to P-10 and loses its agency, while the version still answers P-9 and
         // Highway Bureau.
         db.Exec(
             "UPDATE public_works_project_extensions SET project_code = 'P-10', "
             "agency_name = NULL WHERE enterprise_project_id = $1",
             project);
       },
       "PCCES on P-10|Bridges|Hualien|", "PCCES on P-9|Bridges|Hualien|Highway Bureau"},
      {"project format changed",
       [&] {
         // The draft load succeeds and reports STANDARD, so a format other than PCCES is returned
         // to the caller and not refused here.
         db.Exec("UPDATE enterprise_projects SET varnestra_format = 'STANDARD' WHERE id = $1",
                 project);
       },
       "STANDARD on P-10|Bridges|Hualien|", "PCCES on P-9|Bridges|Hualien|Highway Bureau"},
      {"case moved to a project without extension",
       [&] {
         // The case no longer names the project that the version was saved for, so the frozen
         // fields are not shown: both loads give empty extension fields and no error.
         db.Exec("UPDATE quote_cases SET enterprise_project_id = $2 WHERE id = $1",
                 drafted.quote_case, other_project);
       },
       "PCCES on |||", "PCCES on |||"},
      {"settings row gone", [&] { db.Exec("DELETE FROM public_works_settings"); }, "PCCES off |||",
       "PCCES off |||"},
  };
  // The order of the steps matters, since no change is undone: the last step still sees the moved
  // case, and a missing settings row there reads as switched off.
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(Said(repo.LoadForDraft(db.ctx(), drafted.draft, drafted.quote_case)), s.draft);
    EXPECT_EQ(Said(repo.LoadForFormal(db.ctx(), version, drafted.quote_case)), s.version);
  }
}

TEST_F(ProjectRepositoryTest, QuotesWithoutTheirProjectAreRefused) {
  PostgresPCCESProjectRepository repo(db.pool());
  // Used twice: as a case without a project, and as the wrong case for a draft and a version that
  // do exist.
  const auto no_project = db.AddDrafted();
  // This case does have the PCCES project, so only its deletion can explain the refusal.
  const auto deleted = DraftFor(project);
  db.Exec("UPDATE quote_cases SET deleted_at = now(), deleted_by = $2 WHERE id = $1",
          deleted.quote_case, db.owner());
  // The formal flag picks the loader; id is then a version ID, otherwise a draft ID.
  struct Case {
    std::string name;
    bool formal;
    base::uuid::Uuid id, quote_case;
  };
  const Case kCases[] = {
      {"case without project", false, no_project.draft, no_project.quote_case},
      {"deleted case", false, deleted.draft, deleted.quote_case},
      {"draft under another case", false, drafted.draft, no_project.quote_case},
      {"version under another case", true, version, no_project.quote_case},
      {"unknown version", true, base::uuid::NewV4(), drafted.quote_case},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.formal ? repo.LoadForFormal(db.ctx(), c.id, c.quote_case)
                        : repo.LoadForDraft(db.ctx(), c.id, c.quote_case);
    // Stops before error() is called on a load that succeeded, and prints what was loaded.
    ASSERT_FALSE(got) << Said(got);
    EXPECT_EQ(got.error().Message(),
              "workbook export validation failed: PCCES export requires a PCCES project");
    // The one error has to match both sentinels, so callers can test for an invalid export in
    // general or for the missing project in particular.
    EXPECT_TRUE(base::Is(got.error(), workbookexport::ErrInvalidExport));
    EXPECT_TRUE(base::Is(got.error(), workbook::ErrPCCESProjectRequired));
  }
}

TEST(NewExportProjection, TakesTheSnapshotsFieldsAndTheProjectionsLists) {
  VarnestraExportProjection p;
  p.Header.ProjectName = "道路改善";
  p.Totals = {.NetTotal = 100, .TaxTotal = 5, .GrossTotal = 105};
  // The four lists have different lengths (2, 3, 4 and 1), so a list put in the wrong field is
  // caught by its size.
  p.Tree.resize(2);
  p.UnitPriceAnalyses.resize(3);
  p.ResourceStatistics.resize(4);
  p.QuoteLevelAdjustments.resize(1);
  const PCCESProjectSnapshot s{.VarnestraFormat = "PCCES",
                               .Enabled = true,
                               .Extension = {.EngineeringNumber = "P-1",
                                             .AccountingSubject = "公共工程",
                                             .Location = "花蓮",
                                             .AuthorityName = "公路局"}};
  const ExportProjection e = NewExportProjection(s, p);
  EXPECT_EQ(e.ProjectName, "道路改善");
  EXPECT_EQ(
      e.EngineeringNumber + "|" + e.AccountingSubject + "|" + e.Location + "|" + e.AuthorityName,
      "P-1|公共工程|花蓮|公路局");
  EXPECT_EQ(e.Totals, p.Totals);
  // Equal data pointers show that the projection refers to the lists and does not copy them, so p
  // has to outlive e.
  EXPECT_EQ(e.Tree.data(), p.Tree.data());
  EXPECT_EQ(e.Tree.size(), 2u);
  EXPECT_EQ(e.Analyses.data(), p.UnitPriceAnalyses.data());
  EXPECT_EQ(e.Analyses.size(), 3u);
  EXPECT_EQ(e.ResourceStatistics.data(), p.ResourceStatistics.data());
  EXPECT_EQ(e.ResourceStatistics.size(), 4u);
  EXPECT_EQ(e.QuoteAdjustments.data(), p.QuoteLevelAdjustments.data());
  EXPECT_EQ(e.QuoteAdjustments.size(), 1u);
}

}  // namespace
}  // namespace publicworks::exports
