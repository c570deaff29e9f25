// The import confirmation against the real database, the real customer, draft and access stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/http/httptest.h"
#include "base/log/logger.h"
#include "base/timeutil/taipei.h"
#include "internal/publicworks/publicworks.h"
#include "internal/publicworks/workbook/preview_testing.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "internal/varnestras/save/save.h"
#include "platform/auth/acting_user.h"

namespace publicworks::workbook {
namespace {

using base::uuid::Uuid;
using quoteaccess::testing::QuoteAccessDatabase;

using testing::DetailRow;

// One group row with two priced or unpriced lines under it, and a warning that must not stop a
// confirmation. The odd values are deliberate inputs for later expectations: the padded " P-7 ",
// the blank item number of row 11, the padded " 2 " of row 12, and the empty price of row 12.
Preview BudgetPreview() {
  Preview p;
  p.filename = "b.xml";
  p.sha256 = base::crypto::Sha256Hex("b");
  p.contract_id = std::string(kContractETenderBudgetXML);
  // An engaged but empty list, so the preview says that there are no sheets rather than leaving
  // the member unset. The same holds for the three empty lists below.
  p.sheets.emplace();
  p.issues = std::vector<Issue>{{"WARNING", "X", "預算詳細表", 2, "", "注意"}};
  p.summary_fields = std::vector<SummaryFieldPreview>{{"工程編號", {}, {"B1", " P-7 "}},
                                                      {"施工地點", {}, {"B2", "花蓮"}}};
  // Row 11 costs 105 so that removing 5% tax gives a round 100. NewBody selects exactly the rows
  // 10, 11 and 12, so a row added here needs a selection there too.
  p.detail_rows = std::vector<DetailRowPreview>{DetailRow(10, "壹", "道路工程"),
                                                DetailRow(11, "  ", "挖方", "M3", "10", "105"),
                                                DetailRow(12, " 2 ", "填方", "M3", "2", "")};
  p.analysis_rows.emplace();
  p.analysis_blocks.emplace();
  p.resource_rows.emplace();
  return p;
}

// Wires the confirmation handler to real stores over one test database and seeds an owner, a
// customer and a contact. Tests send requests through Confirm and then read the tables directly
// with Count, Text and Written.
class ConfirmDatabase : public QuoteAccessDatabase {
 public:
  ConfirmDatabase() {
    // Without a database the members stay unset, which is why each test asserts ok() before it
    // calls anything else.
    if (!ok()) return;
    settings_ = std::make_shared<SettingsStore>(pool(), clock().AsClock());
    auto policy = std::make_shared<ProjectFormatPolicy>(settings_);
    auto customers =
        std::make_shared<customers::Store>(pool(), clock().AsClock(), quote_access(), policy);
    auto drafts = std::make_shared<varnestras::draft::PostgresStore>(pool(), clock().AsClock(),
                                                                     quote_access(), policy);
    imports_ = std::make_shared<Store>(pool(), quote_access(), clock().AsClock());
    // The service reads the shared stepping clock unless a test pins its own reading.
    base::Clock confirm_clock = [shared = clock().AsClock(), pinned = pinned_us_] {
      // The pin is read at each call, not at construction, so a test can move the time between
      // confirmations. The lambda shares ownership of the atomic.
      const std::int64_t us = pinned->load();
      return us != kUnpinned ? base::Time::FromUnixMicros(us) : shared();
    };
    // The project and draft creators wrap the same stores that were built above, so a confirmation
    // passes through the ordinary creation code. Taipei is the zone in which the service turns its
    // clock reading into a quote date.
    handler_ = NewConfirmationHandler(std::make_shared<ConfirmationService>(
        pool(), quote_access(), NewProjectCreator(customers), NewDraftCreator(drafts),
        std::move(confirm_clock), base::timeutil::Taipei()));
    // The owner comes first because the customer and contact rows below record this id as their
    // creator.
    owner_ = AddUser({});
    // The feature has to be on for a new confirmation to pass; RefusalsLeaveNothingBehind switches
    // it off again to test the refusal.
    Exec("UPDATE public_works_settings SET enabled = true");
    customer_ = base::uuid::NewV4();
    contact_ = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by) VALUES ($1, '24681357', '花蓮縣政府', now(), $2, now(), $2)",
        customer_, owner_);
    // Inserted after the customer, whose id it carries. NewBody names this contact as the
    // responsible one for the new project.
    Exec(
        "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, is_active, "
        "created_at, created_by, updated_at, updated_by) VALUES ($1, $2, '林先生', true, now(), "
        "$3, now(), $3)",
        contact_, customer_, owner_);
  }
  const Uuid& owner() const { return owner_; }
  // Affects the confirmation service alone: the customer, draft and import stores keep reading the
  // shared clock. There is no way back to the unpinned state within one database object.
  void PinConfirmationClock(base::Time t) { pinned_us_->store(t.UnixMicros()); }

  // A project of the customer with this name, as the catalogue would have it.
  void AddNamedProject(const std::string& name) {
    // The name is stored exactly as given, with no trimming or case folding, so the conflict test
    // controls both sides of the comparison.
    Exec(
        "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
        "responsible_contact_id, is_active, created_at, created_by, updated_at, updated_by, "
        "varnestra_format) VALUES (gen_random_uuid(), $1, $2, $3, true, now(), $4, now(), $4, "
        "'PCCES')",
        customer_, name, contact_, owner_);
  }

  // A PCCES project of the customer, with the extension row when given.
  Uuid AddProject(std::optional<std::vector<std::optional<std::string>>> extension) {
    // The id is made here rather than by the database because it also goes into the name: 'Road '
    // plus the id keeps repeated calls from clashing over a project name.
    const Uuid project = base::uuid::NewV4();
    Exec(
        "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
        "responsible_contact_id, is_active, created_at, created_by, updated_at, updated_by, "
        "varnestra_format) VALUES ($1, $2, 'Road ' || $1, $3, true, now(), $4, now(), $4, "
        "'PCCES')",
        project, customer_, contact_, owner_);
    // No value means no extension row at all, which is a different case from a row whose columns
    // are null.
    if (extension) {
      // The four entries are taken by position as code, subject, location and agency. The vector
      // must hold all four, since the indexing is not bounds checked.
      Exec(
          "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
          "accounting_subject, work_location, agency_name, updated_at, updated_by) "
          "VALUES ($1, $2, $3, $4, $5, now(), $6)",
          project, (*extension)[0], (*extension)[1], (*extension)[2], (*extension)[3], owner_);
    }
    return project;
  }

  // Cuts the NEW project object out of NewBody and puts an EXISTING one in its place. It relies on
  // "project" standing directly before "mapping": the search for the closing brace uses that pair,
  // and the + 1 includes the brace in the cut.
  std::string ExistingBody(const Uuid& project) {
    std::string body = NewBody();
    const size_t from = body.find("\"project\":");
    const size_t to = body.find("},\"mapping\"");
    return body.replace(
        from, to - from + 1,
        R"("project":{"mode":"EXISTING","projectId":")" + project.ToString() + "\"}");
  }

  // Stores the preview as the owner's import, whoever confirms it later. On failure the
  // expectation is recorded and a default id comes back, so the test goes on and fails at its next
  // step as well.
  Uuid AddImport(const Preview& p = BudgetPreview()) {
    auto id = imports_->Create(ctx(), owner_, "<x/>", p);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(Uuid());
  }

  // Rows 11 and 12 are lines at depth 1 below the group at depth 0. The name and basis are pasted
  // into the JSON without escaping, so they must not contain quotes or backslashes.
  std::string NewBody(std::string name = "道路改善", std::string basis = "TAX_INCLUSIVE") {
    return R"({"enterpriseCustomerId":")" + customer_.ToString() +
           R"(","project":{"mode":"NEW","name":")" + name + R"(","responsibleContactId":")" +
           contact_.ToString() +
           R"("},"mapping":{"selections":[{"sourceRow":10,"nodeType":"GROUP","depth":0},)"
           R"({"sourceRow":11,"nodeType":"LINE","depth":1},{"sourceRow":12,"nodeType":"LINE",)"
           R"("depth":1}],"itemNumbering":{"mode":"GENERATED","levels":[{"style":)"
           R"("CHINESE_FINANCIAL","separator":"."},{"style":"ARABIC","separator":"."}]},)"
           R"("pricePresentationBasis":")" +
           basis + R"("}})";
  }

  // On a connection of its own, as a request is.
  base::http::ResponseRecorder Confirm(const Uuid& import, const std::string& key,
                                       const std::string& body,
                                       std::optional<Uuid> actor = std::nullopt) {
    // The handler is called directly, with no router in front, so the path value and the acting
    // user have to be set by hand.
    base::http::TestRequest req = base::http::NewRequest(
        "POST", "/api/v1/pcces-workbook-imports/" + import.ToString() + "/confirm", body);
    req.SetPathValue("importId", import.ToString());
    req.ctx = platform::auth::WithActorID(req.ctx, actor.value_or(owner_));
    // An empty key sends no header at all, which is how the missing key case is produced.
    if (!key.empty()) req.header.Set("Idempotency-Key", key);
    base::http::ResponseRecorder rec;
    handler_(rec, req);
    return rec;
  }

  // A failed query or a null gives -1, a value that no real count can equal, so a broken query
  // cannot pass for an empty table.
  std::int64_t Count(std::string_view sql) {
    auto row = pool().QueryRow(ctx(), sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }
  // Reads the first column of one row. A database null becomes the text "NULL", while a failed
  // query gives an empty string, so the two can be told apart in a failure message.
  std::string Text(std::string_view sql) {
    auto row = pool().QueryRow(ctx(), sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("NULL")
               : "";
  }
  // Rows written by confirmations, table by table.
  std::string Written() {
    // Joins the row counts into one string so that a single comparison covers all the tables. It
    // notices added or removed rows but not changed columns, and it includes projects inserted by
    // the test itself, so the baseline must be taken after the setup.
    std::string out;
    for (const char* table :
         {"public_works_workbook_confirmations", "public_works_workbook_node_mappings",
          "public_works_project_extensions", "idempotency_records", "quote_cases", "quote_drafts",
          "enterprise_projects"}) {
      out += std::string(table) + "=" +
             std::to_string(Count(std::string("SELECT count(*) FROM ") + table)) + " ";
    }
    return out;
  }

 private:
  // Marks that no time is pinned, so this one value cannot itself be used as a pinned time.
  static constexpr std::int64_t kUnpinned = INT64_MIN;
  // Held by shared pointer because the clock lambda inside the service keeps a copy, and atomic
  // because the concurrency test runs two confirmations on separate threads.
  std::shared_ptr<std::atomic<std::int64_t>> pinned_us_ =
      std::make_shared<std::atomic<std::int64_t>>(kUnpinned);
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<Store> imports_;
  base::http::Handler handler_;
  Uuid owner_, customer_, contact_;
};

// Takes the text between "code":" and the next quote; the 8 is the length of that prefix. A body
// without a code gives an empty string, so a wrongly successful answer fails the comparison
// instead of crashing.
std::string Code(const base::http::ResponseRecorder& r) {
  const std::string& b = r.body();
  const size_t at = b.find("\"code\":\"");
  return at == std::string::npos ? "" : b.substr(at + 8, b.find('"', at + 8) - at - 8);
}

TEST(ConfirmationService, ConfirmsOnceAndReplaysTheSameAnswer) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid import = db.AddImport();
  const std::string body = db.NewBody();

  auto first = db.Confirm(import, "k1", body);
  ASSERT_EQ(first.code(), 201) << first.body();
  // The answer must end with a draft at its first revision in the PCCES format.
  EXPECT_NE(first.body().find("\"revision\":1,\"varnestraFormat\":\"PCCES\"}}"), std::string::npos)
      << first.body();
  // The baseline for every step below: neither a replay nor a refusal may add a row to it.
  const std::string after_first = db.Written();

  struct Step {
    std::string name, key, body;
    int status;
    std::string code;
  };
  // All steps run against an import that is already confirmed. The missing key and the undefined
  // member still get their own codes instead of CONFLICT, so those checks come ahead of the one on
  // the import's state. The undefined member is made by dropping the last brace and closing the
  // object again after "x".
  const Step kSteps[] = {
      {"same request again", "k1", body, 201, ""},
      {"same key, another basis", "k1", db.NewBody("道路改善", "TAX_EXCLUSIVE"), 409,
       "IDEMPOTENCY_KEY_REUSED"},
      {"same key, another project name", "k1", db.NewBody("道路改善二"), 409,
       "IDEMPOTENCY_KEY_REUSED"},
      {"new key on a confirmed import", "k2", body, 409, "CONFLICT"},
      {"missing key", "", body, 400, "IDEMPOTENCY_KEY_REQUIRED"},
      {"undefined member", "k3", body.substr(0, body.size() - 1) + R"(,"x":1})", 422,
       "VALIDATION_ERROR"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto got = db.Confirm(import, s.key, s.body);
    EXPECT_EQ(got.code(), s.status) << got.body();
    if (s.status == 201) {
      // A replay must return the first answer unchanged, the new ids included, which would differ
      // if the work had been done twice.
      EXPECT_EQ(got.body(), first.body());
    } else {
      EXPECT_EQ(Code(got), s.code);
    }
    EXPECT_EQ(db.Written(), after_first);
  }

  // What the first confirmation wrote.
  EXPECT_EQ(db.Text("SELECT status FROM public_works_workbook_imports"), "CONFIRMED");
  // The answer is kept in two places, with the confirmation and with the idempotency key, and both
  // must hold the same document.
  EXPECT_EQ(db.Text("SELECT '{\"data\":' || response_snapshot::text || '}' FROM "
                    "public_works_workbook_confirmations"),
            db.Text("SELECT '{\"data\":' || response_document::text || '}' FROM "
                    "idempotency_records"));
  // " P-7 " is stored trimmed. The preview carries no subject and no agency, and those stay null
  // rather than becoming empty strings.
  EXPECT_EQ(db.Text("SELECT concat_ws('|', project_code, coalesce(accounting_subject, 'NULL'), "
                    "work_location, coalesce(agency_name, 'NULL')) FROM "
                    "public_works_project_extensions"),
            "P-7|NULL|花蓮|NULL");
  // The item number is kept as the workbook had it: " 2 " retains its spaces, while the two blanks
  // of row 11 become null.
  EXPECT_EQ(db.Text("SELECT string_agg(source_row || ':' || coalesce(source_item_number, 'NULL'), "
                    "',' ORDER BY source_row) FROM public_works_workbook_node_mappings"),
            "10:壹,11:NULL,12: 2 ");
  // Follows the path from the group of row 10 to its first child, row 11: the tax inclusive 105
  // divided by 1.05 gives 100.0000.
  EXPECT_EQ(db.Text("SELECT d.document->'nodes'->0->'children'->0->'basePriceSnapshot'->>"
                    "'normalizedNetUnitPrice' FROM quote_drafts d"),
            "100.0000");
  EXPECT_EQ(db.Text("SELECT varnestra_format FROM enterprise_projects"), "PCCES");
}

TEST(ConfirmationService, TwoConcurrentConfirmationsOfOneImport) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid import = db.AddImport();
  // The async policy forces a separate thread for each call. The keys and the project names differ
  // too, so the import itself is the one thing the two requests can collide on.
  auto a = std::async(std::launch::async,
                      [&] { return db.Confirm(import, "ka", db.NewBody("甲")).code(); });
  auto b = std::async(std::launch::async,
                      [&] { return db.Confirm(import, "kb", db.NewBody("乙")).code(); });
  std::vector<int> codes = {a.get(), b.get()};
  // Either request may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{201, 409}));
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_confirmations"), 1);
  // The loser's project did not survive its rollback.
  EXPECT_EQ(db.Count("SELECT count(*) FROM enterprise_projects"), 1);
}

TEST(ConfirmationService, RefusalsLeaveNothingBehind) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  // Differs from the clean import by one BLOCKING issue. The WARNING is in both, and the clean one
  // confirms further down, so severity decides.
  Preview blocked = BudgetPreview();
  blocked.issues->push_back({"BLOCKING", "X", "預算詳細表", 3, "", "錯"});
  const Uuid blocking = db.AddImport(blocked);
  const Uuid clean = db.AddImport();
  const std::string before = db.Written();
  struct Case {
    std::string name;
    Uuid import;
    std::string body;
    int status;
    std::string code;
  };
  std::string body = db.NewBody();
  // The last two bodies are edits of the valid one. Changing the first "depth":1} puts row 11 at
  // depth 2 directly after a root at depth 0, so the parent at depth 1 is missing. Changing "NEW"
  // leaves the name and contact in place, which the EXISTING mode does not accept.
  const Case kCases[] = {
      {"blocking issue", blocking, body, 422, "VALIDATION_ERROR"},
      {"no such import", base::uuid::NewV4(), body, 404, "NOT_FOUND"},
      {"depth skips a parent", clean,
       std::string(body).replace(body.find(R"("depth":1})"), 10, R"("depth":2})"), 422,
       "VALIDATION_ERROR"},
      {"existing mode with a name", clean,
       std::string(body).replace(body.find("\"NEW\""), 5, "\"EXISTING\""), 422, "VALIDATION_ERROR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = db.Confirm(c.import, "k-" + c.name, c.body);
    EXPECT_EQ(got.code(), c.status) << got.body();
    EXPECT_EQ(Code(got), c.code);
    // Checked after each case rather than once at the end, so the trace names the refusal that
    // left a row behind.
    EXPECT_EQ(db.Written(), before);
  }
  // Off: not enabled, even for an import that does not exist, while a completed confirmation
  // still replays.
  auto done = db.Confirm(clean, "done", body);
  ASSERT_EQ(done.code(), 201) << done.body();
  // Switched off after one confirmation has completed, so that its key is already on record.
  db.Exec("UPDATE public_works_settings SET enabled = false");
  // The code is not NOT_FOUND, which shows that the setting is checked before the import is looked
  // up.
  EXPECT_EQ(Code(db.Confirm(base::uuid::NewV4(), "k", body)), "PUBLIC_WORKS_NOT_ENABLED");
  // The recorded answer is found before the setting is consulted, so a client that retries after
  // the switch still learns its result.
  auto replayed = db.Confirm(clean, "done", body);
  EXPECT_EQ(replayed.code(), 201);
  EXPECT_EQ(replayed.body(), done.body());
}

// The process log while it is alive, so that a test can read what a refusal told the office.
class CapturedLog {
 public:
  // Points the process-wide logger at an unnamed temporary file. If that file cannot be made, the
  // log output is left alone and Text says so.
  CapturedLog() : file_(std::tmpfile()) {
    if (file_ != nullptr) base::log::Default().SetOutput(fileno(file_));
  }
  ~CapturedLog() {
    // The logger goes back to standard error before the file is closed, since otherwise it would
    // keep writing to a closed descriptor. The previous output is not remembered, so captures do
    // not nest.
    base::log::Default().SetOutput(STDERR_FILENO);
    if (file_ != nullptr) std::fclose(file_);
  }
  std::string Text() const {
    if (file_ == nullptr) return "<no log file>";
    std::string out;
    // The logger's descriptor and this stream share one file position. Reading through to the end
    // puts it back where the next log line belongs, and the rewind lets Text be called repeatedly.
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// A budget that names no accounting subject confirms into a project without one, whose draft
// then cannot be saved as a PCCES version: the save answers the code alone, as it must, and the
// log names the project and the field that the office has to fill in. Filled in, the draft saves.
TEST(ConfirmationService, ASaveOfTheConfirmedDraftLogsTheProjectFieldItLacks) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  auto confirmed = db.Confirm(db.AddImport(), "k1", db.NewBody());
  ASSERT_EQ(confirmed.code(), 201) << confirmed.body();
  // The database holds one draft and one confirmation at this point, so neither query needs a
  // filter.
  const std::string draft = db.Text("SELECT id::text FROM quote_drafts");
  const std::string project =
      db.Text("SELECT enterprise_project_id::text FROM public_works_workbook_confirmations");
  // VersionSnapshotWriter is the part under test here: it connects the save of a draft to the
  // public works fields of its project.
  const base::http::Handler save =
      varnestras::save::NewHandler(std::make_shared<varnestras::save::PostgresStore>(
          db.pool(), db.clock().AsClock(), base::timeutil::Taipei(), db.quote_access(),
          std::make_shared<VersionSnapshotWriter>(), nullptr));
  // Both saves send expected revision 1. The second can succeed with it because the refused save
  // leaves the draft's revision as it was.
  const auto Save = [&](const std::string& key) {
    base::http::TestRequest req = base::http::NewRequest(
        "POST", "/api/v1/quote-drafts/" + draft + "/save-version", R"({"expectedRevision":1})");
    req.SetPathValue("draftId", draft);
    req.ctx = platform::auth::WithActorID(req.ctx, db.owner());
    req.header.Set("Idempotency-Key", key);
    base::http::ResponseRecorder rec;
    save(rec, req);
    return rec;
  };

  // Capturing starts after the confirmation, so the text holds what the saves logged.
  CapturedLog log;
  auto refused = Save("s1");
  EXPECT_EQ(refused.code(), 422) << refused.body();
  // The whole body is compared, so naming the project or the missing field in the answer would
  // fail the test.
  EXPECT_EQ(refused.body(),
            "{\"error\":{\"status\":422,\"code\":\"VALIDATION_ERROR\",\"message\":\"The "
            "varnestra document is invalid.\",\"fieldErrors\":[],\"retryable\":false,"
            "\"traceId\":\"\"}}\n");
  EXPECT_NE(log.Text().find("quote save: draft " + draft +
                            " refused: VALIDATION_ERROR: PCCES export requires project extension "
                            "fields: project " +
                            project + ": accountingSubject is blank\n"),
            std::string::npos)
      << log.Text();

  // Fills in the one field that the log named. The save then goes out under a new key, so it is a
  // fresh attempt and not a retry of the refused one.
  db.Exec("UPDATE public_works_project_extensions SET accounting_subject = '公共建設'");
  auto saved = Save("s2");
  EXPECT_EQ(saved.code(), 201) << saved.body();
}

TEST(ConfirmationService, ExistingProjectMustAgreeWithTheImport) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  using Facts = std::vector<std::optional<std::string>>;
  // The extension is what the project already holds before the confirmation. Only facts that the
  // import carries are compared: "Roads" and "Bureau" have no counterpart in it and do no harm,
  // while a null code against the carried P-7 is a conflict.
  struct Case {
    std::string name;
    std::optional<Facts> extension;  // code, subject, location, agency
    int status;
  };
  // The import carries 工程編號 " P-7 " and 施工地點 "花蓮", nothing else.
  const Case kCases[] = {
      {"no extension row", std::nullopt, 409},
      {"same facts, the rest not carried", Facts{"P-7", "Roads", "花蓮", "Bureau"}, 201},
      {"another code", Facts{"P-8", "Roads", "花蓮", std::nullopt}, 409},
      {"code missing", Facts{std::nullopt, "Roads", "花蓮", std::nullopt}, 409},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Uuid project = db.AddProject(c.extension);
    // Includes updated_at, so rewriting the row with the same values would be noticed too. A
    // project without a row reads as 'none', which also catches a row created by the confirmation.
    const std::string before = db.Text(
        "SELECT coalesce((SELECT concat_ws('|', project_code, work_location, updated_at) FROM "
        "public_works_project_extensions WHERE enterprise_project_id = '" +
        project.ToString() + "'), 'none')");
    // Each case confirms a fresh import into a fresh project, so an earlier success cannot cause a
    // later 409.
    auto got = db.Confirm(db.AddImport(), "k-" + c.name, db.ExistingBody(project));
    EXPECT_EQ(got.code(), c.status) << got.body();
    if (c.status == 201) {
      EXPECT_NE(got.body().find(project.ToString()), std::string::npos);
    }
    // A confirmation into an existing project never changes its extension.
    EXPECT_EQ(
        db.Text(
            "SELECT coalesce((SELECT concat_ws('|', project_code, work_location, updated_at) FROM "
            "public_works_project_extensions WHERE enterprise_project_id = '" +
            project.ToString() + "'), 'none')"),
        before);
  }
}

TEST(ConfirmationService, ColleaguesImportUnderEachVisibilitySetting) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  struct Case {
    std::string name;
    std::optional<bool> restrict;  // nullopt: the company never chose
    Uuid actor;
    int status;
  };
  // For a member, a setting that was never chosen acts like the restriction. An administrator gets
  // through in both of those states.
  const Case kCases[] = {
      {"member, restricted", true, member, 404},
      {"member, never set", std::nullopt, member, 404},
      {"member, not restricted", false, member, 201},
      {"administrator, restricted", true, admin, 201},
      {"administrator, never set", std::nullopt, admin, 201},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Uuid import = db.AddImport();  // created by the owner
    // Set after the import exists, so the setting is judged when the import is confirmed and not
    // when it was created.
    db.SetRestriction(c.restrict);
    const std::string before = db.Written();
    // The same key serves every case, even twice for the administrator with different bodies: a
    // key counts as used for its own import, not across imports. The project name has to vary, or
    // the successful cases would clash.
    auto got = db.Confirm(import, "k", db.NewBody("道路 " + c.name), c.actor);
    EXPECT_EQ(got.code(), c.status) << got.body();
    const std::string status = db.Text(
        "SELECT status || '|' || coalesce(confirmed_by::text, 'NULL') FROM "
        "public_works_workbook_imports WHERE id = '" +
        import.ToString() + "'");
    if (c.status == 201) {
      // The colleague confirmed it and owns what was created.
      EXPECT_EQ(status, "CONFIRMED|" + c.actor.ToString());
      EXPECT_EQ(db.Text("SELECT created_by::text FROM quote_cases WHERE id = (SELECT "
                        "quote_case_id FROM public_works_workbook_confirmations WHERE import_id "
                        "= '" +
                        import.ToString() + "')"),
                c.actor.ToString());
    } else {
      // A hidden import gets the same code as one that does not exist, and it stays open for its
      // owner to confirm.
      EXPECT_EQ(Code(got), "NOT_FOUND");
      EXPECT_EQ(status, "PREVIEW|NULL");
      EXPECT_EQ(db.Written(), before);
    }
  }
}

TEST(ConfirmationService, NewProjectNamedLikeAnExistingOneConflicts) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  db.AddNamedProject("Harbour Works");
  const Uuid import = db.AddImport();
  const std::string before = db.Written();
  // The comparison ignores letter case and surrounding spaces, so all three spellings meet the
  // stored "Harbour Works".
  for (const std::string name : {"Harbour Works", "harbour WORKS", "  Harbour Works  "}) {
    SCOPED_TRACE(name);
    // The bodies differ under one key. If a refused attempt had recorded its key, the second
    // spelling would answer IDEMPOTENCY_KEY_REUSED instead of CONFLICT.
    auto got = db.Confirm(import, "k", db.NewBody(name));
    EXPECT_EQ(got.code(), 409) << got.body();
    EXPECT_EQ(Code(got), "CONFLICT");
    EXPECT_EQ(db.Written(), before);
  }
  // Nothing of the refused attempts survived: the import and the key serve a new name.
  auto got = db.Confirm(import, "k", db.NewBody("Harbour Works II"));
  EXPECT_EQ(got.code(), 201) << got.body();
  // The project inserted at the start plus the one from the accepted name.
  EXPECT_EQ(db.Count("SELECT count(*) FROM enterprise_projects"), 2);
}

TEST(ConfirmationService, QuoteDateIsTheCalendarDateInTaipei) {
  ConfirmDatabase db;
  ASSERT_TRUE(db.ok());
  // Midnight of 2027-01-15 in Taipei is 16:00 of 2027-01-14 in UTC.
  constexpr std::int64_t kTaipeiMidnight = 1'799'942'400'000'000;
  // Eight hours after midnight in Taipei, UTC reaches midnight as well. Between the two instants
  // the dates differ, so a date taken in UTC would fail the second and third cases, and the last
  // one too.
  constexpr std::int64_t kUtcMidnight = kTaipeiMidnight + 8LL * 3600 * 1'000'000;
  struct Case {
    std::string name;
    std::int64_t at_us;
    std::string date;
  };
  const Case kCases[] = {
      {"just before Taipei midnight", kTaipeiMidnight - 1, "2027-01-14"},
      {"at Taipei midnight, UTC still the day before", kTaipeiMidnight, "2027-01-15"},
      {"just after Taipei midnight", kTaipeiMidnight + 1, "2027-01-15"},
      {"just before UTC midnight", kUtcMidnight - 1, "2027-01-15"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Pinned before the confirmation, whose clock reading supplies the quote date. Steps of one
    // microsecond on either side show that the boundary is exact.
    db.PinConfirmationClock(base::Time::FromUnixMicros(c.at_us));
    const Uuid import = db.AddImport();
    auto got = db.Confirm(import, "k", db.NewBody("道路 " + c.name));
    // Stops the test here, because without a confirmation the query below would have no draft to
    // read.
    ASSERT_EQ(got.code(), 201) << got.body();
    EXPECT_EQ(db.Text("SELECT d.document->'header'->>'quoteDate' FROM quote_drafts d JOIN "
                      "public_works_workbook_confirmations c ON c.quote_case_id = "
                      "d.quote_case_id WHERE c.import_id = '" +
                      import.ToString() + "'"),
              c.date);
  }
}

}  // namespace
}  // namespace publicworks::workbook
