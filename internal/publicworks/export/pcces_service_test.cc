// The export service's roads over fakes of its two sources: which loader each operation asks
// with which ids, and every refusal before rendering. The database side is end to end in
// service_test.cc.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"

namespace publicworks::exports {
namespace {

using base::uuid::Uuid;

// Runs the operations of PCCESExportService against two fakes that log each call and return a
// preset answer. An operation first asks the projector, then passes the quote case id found in
// that projection to the project loader, and only then checks and renders. The table of operations
// reduces every outcome to a short text, so that one loop can cover workbook, XML and readiness
// alike. Tests alter the fakes' answers before running an operation and read the logs after it.
const Uuid kActor = base::uuid::Parse("00000000-0000-4000-8000-0000000000aa").value();
const Uuid kDraft = base::uuid::Parse("00000000-0000-4000-8000-0000000000d1").value();
// Differs from the draft's id, so that a mixed-up id shows in the logs.
const Uuid kVersion = base::uuid::Parse("00000000-0000-4000-8000-0000000000e1").value();
// Kept as text because the projection carries the quote id as a string, which the service has to
// parse. The logs compare it with ToString output, so it must stay in the same lower-case form.
const std::string kCase = "00000000-0000-4000-8000-0000000000c1";
// The two messages differ so that the outcome text tells which source failed.
const base::Error kProjectorDown = base::Sentinel("projector down");
const base::Error kDatabaseDown = base::Sentinel("database down");

// A ready quote: one coded line whose amount the resource statistics and totals repeat.
VarnestraExportProjection ReadyProjection() {
  // The figures must agree for the quote to count as ready: 10 × 12.5 = 125 on the line, 125 in
  // the statistic and the net total, and 125 + 6 = 131 gross. Tests start from this and break one
  // thing at a time, or two to see both reported.
  VarnestraExportProjection p;
  p.Source.QuoteID = kCase;
  p.Header.ProjectName = "道路改善工程";
  p.Tree.push_back(testing::Line({.number = "1",
                                  .name = "AC路面刨除",
                                  .unit = "M2",
                                  .quantity = "10",
                                  .price = "12.5",
                                  .budget_total = 125,
                                  .code = "02742"}));
  // The flat list takes the pointer held by the tree node, so both refer to the same line.
  p.Lines.push_back(p.Tree[0].Line);
  workbookexport::ResourceStatistic s;
  s.Code = "02742";
  s.Name = "AC路面刨除";
  s.Unit = "M2";
  s.RowKind = "WORK_ITEM";
  s.Quantity = testing::D("10");
  s.UnitPrice = testing::D("12.5");
  s.Amount = testing::D("125");
  p.ResourceStatistics.push_back(s);
  p.Totals = {.NetTotal = 125, .TaxTotal = 6, .GrossTotal = 131};
  return p;
}

// Both methods return the same answer, so only the log tells the draft road from the formal one.
class FakeProjector : public workbookexport::Projector {
 public:
  base::Result<VarnestraExportProjection> ProjectDraft(const base::Context&, const Uuid& actor,
                                                       const Uuid& draft) override {
    asked.push_back("draft " + actor.ToString() + " " + draft.ToString());
    return answer;
  }
  base::Result<VarnestraExportProjection> ProjectFormal(const base::Context&, const Uuid& actor,
                                                        const Uuid& version) override {
    asked.push_back("formal " + actor.ToString() + " " + version.ToString());
    return answer;
  }
  // A test may replace this with an error or change the projection inside it, as long as it does
  // so before the operation runs.
  base::Result<VarnestraExportProjection> answer = ReadyProjection();
  std::vector<std::string> asked;
};

// Logs the quote case id next to the draft or version id, which shows what the service parsed out
// of the projection. The loader is given no actor, so none is logged.
class FakeProjects : public PCCESProjectRepository {
 public:
  base::Result<PCCESProjectSnapshot> LoadForDraft(const base::Context&, const Uuid& draft,
                                                  const Uuid& quote_case) override {
    asked.push_back("draft " + draft.ToString() + " " + quote_case.ToString());
    return answer;
  }
  base::Result<PCCESProjectSnapshot> LoadForFormal(const base::Context&, const Uuid& version,
                                                   const Uuid& quote_case) override {
    asked.push_back("formal " + version.ToString() + " " + quote_case.ToString());
    return answer;
  }
  // The format and the switch are the two values that let an export through; the refusal cases
  // change one or the other.
  base::Result<PCCESProjectSnapshot> answer =
      PCCESProjectSnapshot{"PCCES", true, {"PW-001", "公共建設", "花蓮市", "花蓮縣政府"}};
  std::vector<std::string> asked;
};

// One operation of the service, its outcome as text: "ok <what>" or the error's message.
struct Operation {
  const char* name;
  // Selects the id and the log prefix that the operation is expected to use.
  bool draft;
  std::function<std::string(PCCESExportService&)> run;
};

std::string Bytes(const base::Result<std::string>& r, std::string_view starts) {
  if (!r) return r.error().Message();
  // Only the opening bytes are compared, enough to tell the two formats apart; the content isn't
  // examined here.
  return r->starts_with(starts) ? "ok" : "unexpected bytes";
}

std::string Readiness(const base::Result<workbookexport::ReadinessResult>& r) {
  if (!r) return r.error().Message();
  // A quote that isn't ready is a successful result here, whereas the exports turn the same state
  // into an error.
  return r->Ready ? "ok" : "not ready";
}

// A name's prefix matters: Refusals takes the readiness expectation for names that start with
// "Readiness" and the export one for the rest.
const Operation kOperations[] = {
    {"ExportDraft", true,
     [](PCCESExportService& s) {
       // A workbook is a zip archive, and those open with the letters PK.
       return Bytes(s.ExportDraft(base::Context::Background(), kActor, kDraft), "PK");
     }},
    {"ExportFormal", false,
     [](PCCESExportService& s) {
       return Bytes(s.ExportFormal(base::Context::Background(), kActor, kVersion), "PK");
     }},
    {"ExportDraftXML", true,
     [](PCCESExportService& s) {
       return Bytes(s.ExportDraftXML(base::Context::Background(), kActor, kDraft), "<?xml");
     }},
    {"ExportFormalXML", false,
     [](PCCESExportService& s) {
       return Bytes(s.ExportFormalXML(base::Context::Background(), kActor, kVersion), "<?xml");
     }},
    {"ReadinessDraft", true,
     [](PCCESExportService& s) {
       return Readiness(s.ReadinessDraft(base::Context::Background(), kActor, kDraft));
     }},
    {"ReadinessFormal", false,
     [](PCCESExportService& s) {
       return Readiness(s.ReadinessFormal(base::Context::Background(), kActor, kVersion));
     }},
};

TEST(PCCESExportServiceTest, EachOperationAsksItsOwnSources) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    // New fakes for each operation, because the logs are compared whole and would otherwise still
    // hold the previous operation's calls.
    auto projector = std::make_shared<FakeProjector>();
    auto projects = std::make_shared<FakeProjects>();
    PCCESExportService service(projector, projects);
    EXPECT_EQ(op.run(service), "ok");
    const std::string id = (op.draft ? kDraft : kVersion).ToString();
    const std::string road = op.draft ? "draft " : "formal ";
    // Comparing the whole log shows that there was exactly one call, on the right road, with the
    // ids in the right order.
    EXPECT_EQ(projector->asked, std::vector<std::string>{road + kActor.ToString() + " " + id});
    EXPECT_EQ(projects->asked, std::vector<std::string>{road + id + " " + kCase});
  }
}

TEST(PCCESExportServiceTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FakeProjector&, FakeProjects&)> change;
    std::string want_export;  // of the four exports
    std::string want_readiness;
    // Whether the project loader is reached. It isn't when the projector fails or the quote case
    // id can't be parsed, since the loader needs that id.
    bool loads = true;
  };
  // Prefixes the refusals made by the export itself; errors from the two sources are expected
  // without it.
  const std::string kInvalid = "workbook export validation failed: ";
  const Case kCases[] = {
      {"the projector's error comes back unchanged",
       [](FakeProjector& p, FakeProjects&) { p.answer = base::Fail(kProjectorDown); },
       "projector down", "projector down", false},
      {"a quote case id that is no uuid",
       [](FakeProjector& p, FakeProjects&) { p.answer->Source.QuoteID = "case-1"; },
       kInvalid + "invalid quote case identity", kInvalid + "invalid quote case identity", false},
      {"the loader's error comes back unchanged",
       [](FakeProjector&, FakeProjects& s) { s.answer = base::Fail(kDatabaseDown); },
       "database down", "database down"},
      {"a STANDARD quote is refused, not reported",
       [](FakeProjector&, FakeProjects& s) { s.answer->VarnestraFormat = "STANDARD"; },
       kInvalid + "varnestra format is \"STANDARD\"",
       kInvalid + "varnestra format is \"STANDARD\""},
      {"a format is quoted with escapes",
       [](FakeProjector&, FakeProjects& s) { s.answer->VarnestraFormat = "pcces\n"; },
       kInvalid + "varnestra format is \"pcces\\n\"",
       kInvalid + "varnestra format is \"pcces\\n\""},
      {"the switch off", [](FakeProjector&, FakeProjects& s) { s.answer->Enabled = false; },
       kInvalid + "export is not ready: PCCES_DISABLED", "not ready"},
  };
  for (const Case& c : kCases) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(std::string(c.name) + " / " + op.name);
      auto projector = std::make_shared<FakeProjector>();
      auto projects = std::make_shared<FakeProjects>();
      // The change works on the same objects the service is about to share, and the test keeps its
      // own pointers so that it can read the logs afterwards.
      c.change(*projector, *projects);
      PCCESExportService service(projector, projects);
      const bool readiness = std::string_view(op.name).starts_with("Readiness");
      EXPECT_EQ(op.run(service), readiness ? c.want_readiness : c.want_export);
      // Also catches a second load, as the count must be exactly one.
      EXPECT_EQ(projects->asked.size(), c.loads ? 1u : 0u);
    }
  }
}

TEST(PCCESExportServiceTest, NotReadyCarriesEveryIssue) {
  auto projector = std::make_shared<FakeProjector>();
  // A name of nothing but spaces counts as missing.
  projector->answer->Header.ProjectName = " ";
  // One short of 125 + 6 = 131, so only the gross total is wrong and the net and tax checks still
  // pass.
  projector->answer->Totals.GrossTotal = 130;
  auto projects = std::make_shared<FakeProjects>();
  PCCESExportService service(projector, projects);
  // Both formats must refuse with the same issues. The fakes aren't changed between the rounds, so
  // one service serves both.
  for (const bool xml : {false, true}) {
    SCOPED_TRACE(xml);
    auto refused = xml ? service.ExportDraftXML(base::Context::Background(), kActor, kDraft)
                       : service.ExportDraft(base::Context::Background(), kActor, kDraft);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), workbookexport::ErrInvalidExport));
    // The issue list has to be reachable from the error itself, beside its match with
    // ErrInvalidExport.
    const ReadinessError* detail = base::As<ReadinessError>(refused.error());
    ASSERT_NE(detail, nullptr);
    // Fatal, because the lines below index both issues. Their order is fixed too: the project name
    // before the totals.
    ASSERT_EQ(detail->Issues.size(), 2u);
    EXPECT_EQ(detail->Issues[0].Code, "PROJECT_NAME_REQUIRED");
    EXPECT_EQ(detail->Issues[0].Field, "projectName");
    EXPECT_EQ(detail->Issues[1].Code, "PCCES_TOTAL_GROSS_MISMATCH");
    EXPECT_EQ(detail->Issues[1].Field, "totals.grossTotal");
  }
}

}  // namespace
}  // namespace publicworks::exports
