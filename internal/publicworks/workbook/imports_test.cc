// The import store and its routes against the real database, with a hand-written inspector in
// place of the eTender reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/timeutil/rfc3339.h"
#include "internal/publicworks/etender/etender.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace publicworks::workbook {
namespace {

namespace fs = std::filesystem;
using base::uuid::Uuid;
using quoteaccess::testing::QuoteAccessDatabase;

// Part delimiters and the Content-Type header must carry the same boundary, so FilePart, Form and
// the senders below take it from here.
constexpr std::string_view kBoundary = "pwi-b0undary";

// One form part. An empty filename leaves the filename parameter out, which makes the part a plain
// value instead of a file. The line break at the end belongs to the delimiter that follows, so it
// does not count towards the content: a part of exactly 20 MiB stays exactly 20 MiB.
std::string FilePart(std::string_view name, std::string_view filename, std::string_view content) {
  std::string s = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                  std::string(name) + "\"";
  if (!filename.empty()) s += "; filename=\"" + std::string(filename) + "\"";
  s += "\r\nContent-Type: application/xml\r\n\r\n";
  s.append(content);
  return s + "\r\n";
}

// Adds the closing delimiter. A body made of FilePart alone, without Form, is a form that breaks
// off before its end.
std::string Form(std::vector<std::string> parts) {
  std::string body;
  for (const std::string& p : parts) body += p;
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// A preview as an inspection gives it, with n issues and n source rows.
Preview SamplePreview(std::string_view filename, std::string_view bytes, int n) {
  Preview p;
  p.filename = std::string(filename);
  p.sha256 = base::crypto::Sha256Hex(bytes);
  p.contract_id = std::string(kContractETenderBudgetXML);
  // A list that is started but empty is written as [], one left unset as null, so the lists an
  // inspection knows to be empty are started here.
  p.sheets.emplace();
  p.issues.emplace();
  p.summary_fields.emplace();
  p.analysis_rows.emplace();
  p.analysis_blocks.emplace();
  p.resource_rows.emplace();
  for (int i = 1; i <= n; ++i) {
    // Odd issues are BLOCKING and even ones WARNING, and an issue's row equals its place in the
    // list, so a test can tell from the row numbers which slice of the list it was given.
    p.issues->push_back(Issue{i % 2 ? "BLOCKING" : "WARNING", "WORKBOOK_DETAIL_ROW_UNMAPPED",
                              "預算詳細表", i, "", "第" + std::to_string(i) + "列"});
    // The first n / 2 rows lie on the first sheet: for n = 5 these are rows 1 and 2, and rows 3 to
    // 5 lie on the second. The tab and the quotes in the second cell must be escaped in JSON, so
    // they show whether cells survive being stored and read back.
    p.source_rows.push_back(
        SourceRow{i, i <= n / 2 ? "預算總表" : "預算詳細表", i,
                  std::vector<SourceCell>{{"A" + std::to_string(i), "x"},
                                          {"C" + std::to_string(i), "\t\"y\""}}});
  }
  return p;
}

// The database with a store, the upload handlers and a mux on top of it, and a private folder for
// spilled uploads. The inspector is a lambda that reads this object's members, so a test can make
// it fail, run code in the middle of an inspection or count its calls. Tests must check ok()
// first: without a database the store and the routes are not set up.
class ImportsDatabase : public QuoteAccessDatabase {
 public:
  // Checks here are EXPECT, since ASSERT returns from the function it stands in and a constructor
  // does not allow that.
  ImportsDatabase() {
    if (!ok()) return;
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
    // characters.
    char tmpl[] = "/tmp/pwi-imports-test-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    temp_root_ = tmpl;
    store_ = std::make_shared<Store>(pool(), quote_access(), clock().AsClock());
    handlers_ = NewUploadHandler(
        store_,
        [this](std::string_view filename, std::string_view bytes) -> base::Result<Preview> {
          // Counted before the hook and the error, so a failing inspection counts as well. The
          // hook runs next, while the upload is still in its spill folder and before anything is
          // inserted.
          ++inspections_;
          if (during_inspection_) during_inspection_();
          if (inspect_error_) return base::Fail(inspect_error_);
          Preview p = SamplePreview(filename, bytes, 0);
          if (!detail_rows_) p.detail_rows.reset();
          return p;
        },
        UploadOptions{.temp_root = temp_root_});
    // Handle gives back an error, which is false when the pattern was accepted.
    for (std::string_view pattern : kImportRoutes)
      EXPECT_FALSE(mux_.Handle(pattern, handlers_.serve));
    EXPECT_FALSE(mux_.Handle(kPreviewRoutes[0], handlers_.preview));
    EXPECT_FALSE(mux_.Handle(kIssuesRoutes[0], handlers_.issues));
    // The insert in Store::Create refuses while the switch is off, so each test starts with it on.
    SetSwitch(true);
  }
  ~ImportsDatabase() {
    // The folder's name stays empty when the constructor returned early, and then there is nothing
    // to remove.
    if (!temp_root_.empty()) fs::remove_all(temp_root_);
  }

  Store& store() { return *store_; }
  const std::shared_ptr<Store>& shared_store() const { return store_; }
  const UploadHandler& handlers() const { return handlers_; }
  const std::string& temp_root() const { return temp_root_; }
  int inspections() const { return inspections_; }
  void SetInspectError(base::Error err) { inspect_error_ = std::move(err); }
  void OnInspection(std::function<void()> fn) { during_inspection_ = std::move(fn); }
  void WithoutDetailRows() { detail_rows_ = false; }

  // An UPDATE, so it changes an existing settings row but does not bring back one that a test has
  // deleted.
  void SetSwitch(bool on) { Exec("UPDATE public_works_settings SET enabled = $1", on); }
  // nullopt: no setting row at all.
  void SetVisibility(std::optional<bool> restrict) {
    // The old row goes first, so that the insert cannot collide with it and nullopt really leaves
    // the table without one. A failing ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(pool().Exec(ctx(), "DELETE FROM company_quote_visibility_settings"));
    if (restrict) {
      Exec("INSERT INTO company_quote_visibility_settings (singleton, restrict_non_admin_to_owner, "
           "updated_at) VALUES (true, $1, now())",
           *restrict);
    }
  }

  // Sends one request through the mux and gives back what was recorded. Without an actor the
  // context carries no actor id, as for a caller who has not signed in.
  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::optional<Uuid> actor, std::string body = "",
                                  std::string content_type = "", std::uint64_t disk_room = 0) {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    base::http::ResponseRecorder rec;
    // Made only when a limit is asked for, and kept in a local variable so that it lasts until the
    // request has been served and ends with this call.
    std::optional<base::http::FileSizeLimit> full_disk;
    if (disk_room > 0) full_disk.emplace(disk_room);
    mux_.ServeHTTP(rec, req);
    return rec;
  }
  // disk_room > 0: no file may grow past it while the upload is served, as on a full disk.
  base::http::ResponseRecorder Upload(const Uuid& actor, std::string body,
                                      std::uint64_t disk_room = 0) {
    return Do("POST", "/api/v1/pcces-workbook-imports", actor, std::move(body),
              "multipart/form-data; boundary=" + std::string(kBoundary), disk_room);
  }
  // An import of actor's with n issues and n source rows.
  Uuid AddImport(const Uuid& actor, int n) {
    // Goes straight to the store, past the form, the inspector and the import slots, so it leaves
    // the inspection count alone. It still needs the switch to be on.
    auto id = store_->Create(ctx(), actor, "<x/>", SamplePreview("b.xml", "<x/>", n));
    // The text after << is evaluated only when the check fails, so error() is not asked of a
    // result that holds a value.
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(Uuid());
  }
  // Runs a query that gives one number. A failure is reported and answered with -1, which no count
  // can equal, so the caller's comparison fails too.
  std::int64_t Count(std::string_view sql) {
    auto row = pool().QueryRow(ctx(), sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

 private:
  std::string temp_root_;
  std::shared_ptr<Store> store_;
  UploadHandler handlers_;
  base::http::ServeMux mux_;
  int inspections_ = 0;
  // Empty means the inspection succeeds; once set, it is the answer to every later inspection
  // until it is replaced.
  base::Error inspect_error_;
  // May be empty. It is tested before the call, because calling an empty std::function throws.
  std::function<void()> during_inspection_;
  bool detail_rows_ = true;
};

// The whole body including the final line break, so tests that compare with it also notice any
// additional member.
std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// Sends forms around each size limit and of each wrong shape, and checks the status, the body, the
// log and whether the inspector ran. After each of them the spill folder must be empty again.
TEST(UploadHandler, SizeAndFormBoundariesAndTheSpillFolder) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  // While the big file is being inspected, its spill folder is there, private, and holds no
  // file named after the client's file name.
  std::vector<std::string> seen;
  db.OnInspection([&] {
    // Each inspection starts the list anew, so after the loop it holds what the last inspected
    // upload had on disk.
    seen.clear();
    for (const auto& entry : fs::recursive_directory_iterator(db.temp_root())) {
      seen.push_back(entry.path().filename().string());
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      if (entry.is_directory()) {
        // The mask drops the file type bits that stat puts into the same number. What is left must
        // be 0700: the owner may enter the folder, nobody else.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
      }
    }
  });
  // 20 × 1024 × 1024 = 20,971,520 bytes, the largest file that passes; the next case adds a single
  // byte.
  const std::string exactly(kMaxUploadFileBytes, 'x');
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;  // "" for the multipart form
    int status;
    std::string code;             // "" for success
    std::uint64_t disk_room = 0;  // > 0: as on a full disk
    std::string logged = "";      // "" for nothing
  };
  // In the form over 21 MiB no part is too large by itself: 1.5 MiB of note and 20 MiB of file
  // make 21.5 MiB, so it is the limit on the whole form that refuses it. In the last case a part
  // of 2 MiB meets a disk with room for 64 KiB, which is the server's failure and therefore a 500
  // with a line in the log.
  const Case kCases[] = {
      {"a file of exactly 20 MiB", Form({FilePart("file", "budget.xml", exactly)}), "", 201, "", 0,
       "publicworks upload: import slot taken, 1 of 2 busy"},
      {"one byte more", Form({FilePart("file", "budget.xml", exactly + "x")}), "", 413,
       "WORKBOOK_FILE_TOO_LARGE"},
      {"a form over 21 MiB",
       Form({FilePart("note", "", std::string(1536 * 1024, 'n')),
             FilePart("file", "b.xml", exactly)}),
       "", 413, "WORKBOOK_FILE_TOO_LARGE"},
      {"a JSON body", R"({"file":"budget.xml"})", "application/json", 413,
       "WORKBOOK_FILE_TOO_LARGE"},
      {"a form that never ends", FilePart("file", "budget.xml", "<x/>"), "", 413,
       "WORKBOOK_FILE_TOO_LARGE"},
      {"the file under another name", Form({FilePart("upload", "budget.xml", "<x/>")}), "", 422,
       "WORKBOOK_PACKAGE_INVALID"},
      {"a file name of spaces", Form({FilePart("file", "   ", "<x/>")}), "", 422,
       "WORKBOOK_PACKAGE_INVALID"},
      {"a value called file", Form({FilePart("file", "", "<x/>")}), "", 422,
       "WORKBOOK_PACKAGE_INVALID"},
      {"the disk refuses the part",
       Form({FilePart("file", "budget.xml", std::string(2 << 20, 'x'))}), "", 500, "INTERNAL_ERROR",
       64 << 10, "publicworks upload: keep multipart part: write temporary file: File too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through all cases, so each case compares the difference: one inspection
    // for an upload that passes, none for a form refused beforehand.
    const int inspections = db.inspections();
    // Has to exist before the request is sent, since it is the request's own log lines that are
    // compared.
    base::http::LogRecorder log;
    const auto got = c.content_type.empty() ? db.Upload(member, c.body, c.disk_room)
                                            : db.Do("POST", "/api/v1/pcces-workbook-imports",
                                                    member, c.body, c.content_type);
    if (c.logged.empty()) {
      // A form refused for its size or shape is the client's mistake and leaves no trace in the
      // log.
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    EXPECT_EQ(got.code(), c.status) << got.body().substr(0, 200);
    EXPECT_EQ(db.inspections() - inspections, c.code.empty() ? 1 : 0);
    if (!c.code.empty()) {
      EXPECT_EQ(got.body(), ErrorBody(c.code));
    }
    // Nothing is left behind, whichever way the request ended.
    EXPECT_TRUE(fs::is_empty(db.temp_root()));
  }
  // Without this the loop below would pass on an empty list, that is, if the hook had never run or
  // found no folder.
  ASSERT_FALSE(seen.empty());
  for (const std::string& name : seen) {
    EXPECT_EQ(name.find("budget"), std::string::npos) << name;
    EXPECT_TRUE(name.starts_with("varnestra-upload-")) << name;
  }
  // The size is compared inside the database, so the 20 MiB need not be read back. Exactly one row
  // shows that the file at the limit was kept whole.
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_imports WHERE "
                     "octet_length(raw_workbook) = 20971520"),
            1);
}

// Uploads the same file twice and checks the answer against the stored row, byte for byte where
// the upload itself is concerned.
TEST(UploadHandler, StoresTheUploadAndAnswersTheImportBesideThePreview) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  db.WithoutDetailRows();
  // The three escaped bytes are one character in UTF-8. With the line break they show that the
  // content is stored as received, not as text that was converted on the way.
  const std::string content = "<?xml version=\"1.0\"?>\n<budget>\xe6\xa9\x8b</budget>";
  std::vector<std::string> ids;
  for (int n = 0; n < 2; ++n) {
    // The client sends a whole Windows path. Only the part after the last backslash is expected
    // below, in the answer as well as in the original_filename column.
    const auto got = db.Upload(member, Form({FilePart("file", "C:\\plans\\橋梁.xml", content)}));
    ASSERT_EQ(got.code(), 201) << got.body();
    base::Result<base::json::Value> doc = base::json::Parse(got.body());
    ASSERT_TRUE(doc);
    const base::json::Value* data = doc->Find("data");
    ASSERT_NE(data, nullptr);
    // The id is random, so it is taken from the answer and then used both to build the expected
    // body and to find the row.
    const std::string id(data->Find("importId")->string_value());
    ids.push_back(id);
    // The preview's members stand beside the id, not in an object of their own.
    Preview want = SamplePreview("橋梁.xml", content, 0);
    // The upload went through an inspector without detail rows, so the expected preview must leave
    // the list unset too; it is then written as null and not as [].
    want.detail_rows.reset();
    std::string preview = PreviewJson(want);
    // substr(1) drops the preview's opening brace, so its members follow importId in the same
    // object. The preview's own closing brace then ends data, and the last one added here ends the
    // answer.
    EXPECT_EQ(got.body(), R"({"data":{"importId":")" + id + "\"," + preview.substr(1) + "}\n");
    EXPECT_NE(got.body().find(R"("detailRows":null)"), std::string::npos);

    auto row = db.pool().QueryRow(
        db.ctx(),
        "SELECT original_filename, sha256, contract_id, raw_workbook = $2, preview = $3::jsonb, "
        "jsonb_typeof(preview -> 'detailRows'), status, created_by::text, created_at "
        "FROM public_works_workbook_imports WHERE id = $1",
        base::pg::Param::Uuid(id),
        base::pg::Param::Bytea(
            std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())),
        preview);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Get<std::string>(0).value(), "橋梁.xml");
    EXPECT_EQ(row->Get<std::string>(1).value(), base::crypto::Sha256Hex(content));
    EXPECT_EQ(row->Get<std::string>(2).value(), "PCCES_ETENDER_BUDGET_XML_V1");
    EXPECT_TRUE(row->Get<bool>(3).value());
    // Compared as jsonb, where member order and spacing do not matter; the exact text was compared
    // in the answer above.
    EXPECT_TRUE(row->Get<bool>(4).value());
    // The text null is the type of a JSON null that is present. Had the member been missing,
    // jsonb_typeof would have given an SQL NULL and no text at all.
    EXPECT_EQ(row->Get<std::string>(5).value(), "null");
    EXPECT_EQ(row->Get<std::string>(6).value(), "PREVIEW");
    EXPECT_EQ(row->Get<std::string>(7).value(), member.ToString());
  }
  // The same file twice is two imports.
  EXPECT_NE(ids[0], ids[1]);
  // One number for two facts: 1 distinct hash × 10 + 2 rows = 12. Two different hashes would give
  // 22, a single row 11.
  EXPECT_EQ(db.Count("SELECT count(DISTINCT sha256) * 10 + count(*) FROM "
                     "public_works_workbook_imports"),
            12);
}

// Checks how an inspector's error becomes the answer's code. The error may be wrapped and its code
// is still found; an error with no code, or with an empty one, falls back to
// WORKBOOK_PACKAGE_INVALID.
TEST(UploadHandler, InspectionFailuresAnswer422WithTheirCode) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const base::Error kNotBudget = base::Sentinel("not a budget");
  struct Case {
    std::string name;
    base::Error err;
    std::string code;
  };
  const Case kCases[] = {
      {"unreadable", NewError(kCodeContractUnrecognized, kNotBudget),
       "WORKBOOK_CONTRACT_UNRECOGNIZED"},
      {"request form", NewError(kCodeRFQRequestForm), "PCCES_RFQ_REQUEST_FORM"},
      {"wrapped", base::Wrap(NewError(kCodeContractUnrecognized), "inspect"),
       "WORKBOOK_CONTRACT_UNRECOGNIZED"},
      {"an error without a code", kNotBudget, "WORKBOOK_PACKAGE_INVALID"},
      {"an empty code", NewError(""), "WORKBOOK_PACKAGE_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db.SetInspectError(c.err);
    // The content plays no part here: the inspector answers with the error set above, whatever it
    // is given.
    const auto got = db.Upload(member, Form({FilePart("file", "b.xlsx", "PK\x03\x04")}));
    EXPECT_EQ(got.code(), 422);
    EXPECT_EQ(got.body(), ErrorBody(c.code));
  }
  // A refused inspection ends the request before the insert, so none of the five uploads may have
  // left a row.
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_imports"), 0);
}

TEST(UploadHandler, TheSwitchGuardsEveryRouteAndTheInsertItself) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  // Made before the switch goes off, because the store would refuse it afterwards. It gives the
  // reading routes an import that exists, so their 409 can only come from the switch.
  const Uuid existing = db.AddImport(member, 3);
  const std::string base = "/api/v1/pcces-workbook-imports/" + existing.ToString();
  db.SetSwitch(false);
  struct Case {
    std::string method;
    std::string target;
  };
  const Case kCases[] = {
      {"POST", "/api/v1/pcces-workbook-imports"},
      {"GET", base},
      {"GET", base + "/preview"},
      {"GET", base + "/issues"},
      // The switch answers before the id or the paging is looked at.
      {"GET", "/api/v1/pcces-workbook-imports/not-a-uuid/issues?page=0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The upload needs a well-formed form here, so that nothing but the switch can be the reason
    // for the refusal.
    const auto got = c.method == "POST"
                         ? db.Upload(member, Form({FilePart("file", "b.xml", "<x/>")}))
                         : db.Do(c.method, c.target, member);
    EXPECT_EQ(got.code(), 409);
    EXPECT_EQ(got.body(), ErrorBody("PUBLIC_WORKS_NOT_ENABLED"));
  }
  // The switch is looked at before the upload is inspected, so an import that cannot be stored
  // costs no inspection.
  EXPECT_EQ(db.inspections(), 0);

  // Turned off while the file was being inspected: the insert itself refuses.
  db.SetSwitch(true);
  // The hook runs after the handler has found the switch on and before the store inserts. The
  // insert selects from the settings row WHERE enabled, finds none and adds nothing, which the
  // store turns into ErrNotEnabled.
  db.OnInspection([&] { db.SetSwitch(false); });
  const auto raced = db.Upload(member, Form({FilePart("file", "b.xml", "<x/>")}));
  EXPECT_EQ(raced.code(), 409);
  EXPECT_EQ(raced.body(), ErrorBody("PUBLIC_WORKS_NOT_ENABLED"));
  // Only the import made at the start of the test is there; the raced one left nothing.
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_imports"), 1);
  // The same refusal without the handler in front: the store does not depend on its callers having
  // checked the switch.
  base::Result<Uuid> direct =
      db.store().Create(db.ctx(), member, "<x/>", SamplePreview("b", "", 2));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), ErrNotEnabled));

  // Without the settings row nothing can be answered.
  db.OnInspection(nullptr);
  ASSERT_TRUE(db.pool().Exec(db.ctx(), "DELETE FROM public_works_settings"));
  const auto broken = db.Do("GET", base, member);
  // A missing row is not the same as a switch that is off. Enabled cannot read a value and fails,
  // so the answer is 500 and not 409.
  EXPECT_EQ(broken.code(), 500);
  EXPECT_EQ(broken.body(), ErrorBody("INTERNAL_ERROR"));
}

// Reads the source rows back after a good import, then makes the last of three rows fail and
// checks that its import row is gone as well.
TEST(ImportStore, CreateKeepsTheImportAndItsSourceRowsTogetherOrNeither) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid id = db.AddImport(member, 5);
  auto rows =
      db.pool().Query(db.ctx(),
                      "SELECT ordinal, sheet_name, row_number, cells = $2::jsonb FROM "
                      "public_works_workbook_preview_rows WHERE import_id = $1 ORDER BY ordinal",
                      id, R"([{"cell":"A5","value":"x"},{"cell":"C5","value":"\t\"y\""}])");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 5u);
  // Row 2 of 5 is the last one on the first sheet, since 5 / 2 = 2.
  EXPECT_EQ((*rows)[1].Get<std::string>(1).value(), "預算總表");
  EXPECT_EQ((*rows)[4].Get<std::int32_t>(2).value(), 5);
  // The query compares each row's cells with those of row 5, so only the fifth result is expected
  // to be true. The comparison is made in jsonb, after the tab and the quotes have been escaped
  // and read again.
  EXPECT_TRUE((*rows)[4].Get<bool>(3).value());

  // A row the table refuses takes the import with it.
  Preview bad = SamplePreview("b.xml", "<x/>", 3);
  // Only the third row is bad. By then the import row has been inserted in the same transaction,
  // so the failed COPY must undo an insert that had already succeeded.
  bad.source_rows[2].sheet = "Sheet1";
  base::Result<Uuid> refused = db.store().Create(db.ctx(), member, "<x/>", bad);
  ASSERT_FALSE(refused);
  // Both counts are those of the first import: 1 import with 5 source rows.
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_imports"), 1);
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_preview_rows"), 5);
}

// Asks for one import as different users under each visibility setting. Someone who may not see it
// gets the same 404 as for an import that does not exist, so the answer does not reveal that it
// does.
TEST(UploadHandler, WhoSeesWhichImport) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid other = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  const Uuid inactive = db.AddUser({.active = false});
  const Uuid id = db.AddImport(owner, 2);
  struct Case {
    std::string name;
    std::optional<bool> restrict;  // nullopt: no setting row
    std::optional<Uuid> actor;
    std::string import_id;
    int status;
    std::string code;
  };
  // A missing setting row counts as restricted, as the third and fourth cases show with the same
  // 404. The inactive and the unknown user get 401 even while everyone may see everything, because
  // who is asking is settled before what they may see.
  const Case kCases[] = {
      {"owner", true, owner, id.ToString(), 200, ""},
      {"owner, braced id", true, owner, "{" + id.ToString() + "}", 200, ""},
      {"another member while restricted", true, other, id.ToString(), 404, "NOT_FOUND"},
      {"another member without a setting", std::nullopt, other, id.ToString(), 404, "NOT_FOUND"},
      {"another member while open", false, other, id.ToString(), 200, ""},
      {"administrator", true, admin, id.ToString(), 200, ""},
      {"unknown import", false, owner, base::uuid::NewV4().ToString(), 404, "NOT_FOUND"},
      {"not an id", false, owner, "12345", 400, "INVALID_REQUEST"},
      {"inactive user", false, inactive, id.ToString(), 401, "UNAUTHENTICATED"},
      {"unknown user", false, base::uuid::NewV4(), id.ToString(), 401, "UNAUTHENTICATED"},
      {"no actor", false, std::nullopt, id.ToString(), 401, "UNAUTHENTICATED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since the cases share one database and the setting of the previous
    // one would still apply.
    db.SetVisibility(c.restrict);
    // The summary, the source rows and the issues must agree on who may see an import. In the
    // store, Issues and SourceRows both begin with Get, so a change to the rule there reaches all
    // three.
    for (const std::string suffix : {"", "/preview", "/issues"}) {
      SCOPED_TRACE(suffix);
      const auto got =
          db.Do("GET", "/api/v1/pcces-workbook-imports/" + c.import_id + suffix, c.actor);
      EXPECT_EQ(got.code(), c.status);
      if (!c.code.empty()) {
        EXPECT_EQ(got.body(), ErrorBody(c.code));
      }
    }
  }
  // The last case left the setting open; the summary is read as its owner under the strict
  // setting.
  db.SetVisibility(true);
  const auto summary = db.Do("GET", "/api/v1/pcces-workbook-imports/" + id.ToString(), owner);
  base::Result<base::json::Value> doc = base::json::Parse(summary.body());
  ASSERT_TRUE(doc);
  // The time is taken from the answer and put into the expected body, so that comparison proves
  // the members and their order but not the time. The check after it makes sure that the value is
  // a valid RFC 3339 time.
  const std::string at(doc->Find("data")->Find("createdAt")->string_value());
  EXPECT_EQ(summary.body(),
            R"({"data":{"importId":")" + id.ToString() + R"(","filename":"b.xml","sha256":")" +
                base::crypto::Sha256Hex("<x/>") +
                R"(","contractId":"PCCES_ETENDER_BUDGET_XML_V1","status":"PREVIEW",)"
                R"("createdAt":")" +
                at + "\"}}\n");
  EXPECT_TRUE(base::timeutil::ParseRfc3339(at));

  // A confirmed import stays readable.
  db.Exec(
      "UPDATE public_works_workbook_imports SET status = 'CONFIRMED', confirmed_at = now(), "
      "confirmed_by = created_by WHERE id = $1",
      id);
  const auto confirmed = db.Do("GET", "/api/v1/pcces-workbook-imports/" + id.ToString(), owner);
  EXPECT_NE(confirmed.body().find(R"("status":"CONFIRMED")"), std::string::npos);
}

// Runs the same queries against the issues and the source rows, first the pages that exist, then
// pages past the end and queries that must be refused. SamplePreview gives both lists the same row
// numbers, so one expected list serves both routes.
TEST(UploadHandler, PagesOfIssuesAndSourceRows) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const std::string full = db.AddImport(owner, 45).ToString();
  const std::string empty = db.AddImport(owner, 0).ToString();
  struct Case {
    std::string query;
    std::string import_id;
    int status;
    std::vector<std::int64_t> rows = {};  // the items' row numbers
    // Left at zero in the refused cases, which are not compared beyond their error body.
    std::int64_t page = 0, page_size = 0, total_items = 0, total_pages = 0;
  };
  std::vector<std::int64_t> first20, all45;
  // Rows 1 to 20 go into first20 and rows 21 to 45 into all45; the next line puts the first twenty
  // in front, so that all45 ends up as 1 to 45.
  for (int i = 1; i <= 45; ++i) (i <= 20 ? first20 : all45).push_back(i);
  all45.insert(all45.begin(), first20.begin(), first20.end());
  // 45 items in pages of 20 make 45 / 20 = 2 full pages and a third with 5. %2B is an encoded plus
  // sign, so %2B2 is read as +2, that is 2. For the largest page number, (page - 1) × 100 would
  // overflow 64 bits: Issues clamps the offset to 2^28 instead, and SourceRows returns before
  // multiplying, as the page lies past the last one.
  const Case kCases[] = {
      {"", full, 200, first20, 1, 20, 45, 3},
      {"?page=", full, 200, first20, 1, 20, 45, 3},
      {"?page=3&pageSize=20", full, 200, {41, 42, 43, 44, 45}, 3, 20, 45, 3},
      {"?pageSize=100", full, 200, all45, 1, 100, 45, 1},
      {"?page=%2B2&pageSize=44", full, 200, {45}, 2, 44, 45, 2},
      {"?page=4", full, 200, {}, 4, 20, 45, 3},
      {"?page=9223372036854775807&pageSize=100", full, 200, {}, 9223372036854775807, 100, 45, 1},
      {"?page=1", empty, 200, {}, 1, 20, 0, 0},
      {"?page=0", full, 400},
      {"?page=-1", full, 400},
      {"?page=abc", full, 400},
      {"?page=1.5", full, 400},
      {"?page=%2B%2B2", full, 400},
      {"?page=+2", full, 400},  // a form's blank, not a sign
      {"?page=9223372036854775808", full, 400},
      {"?pageSize=101", full, 400},
      {"?pageSize=0", full, 400},
      {"?page=1&page=2", full, 400},
      {"?page=1&sort=row", full, 400},
      {"?page=%zz", full, 400},
      {"?page=1;pageSize=2", full, 400},
      {"?page=1", "not-a-uuid", 400},
  };
  for (const Case& c : kCases) {
    // Both routes must accept and refuse the same queries, and echo the page and its size in the
    // same way.
    for (const std::string route : {"issues", "preview"}) {
      SCOPED_TRACE(route + c.query);
      const auto got = db.Do(
          "GET", "/api/v1/pcces-workbook-imports/" + c.import_id + "/" + route + c.query, owner);
      ASSERT_EQ(got.code(), c.status) << got.body();
      if (c.status != 200) {
        EXPECT_EQ(got.body(), ErrorBody("INVALID_REQUEST"));
        // A refused query has no data member, so the checks below would have nothing to look into.
        continue;
      }
      base::Result<base::json::Value> doc = base::json::Parse(got.body());
      ASSERT_TRUE(doc);
      const base::json::Value& data = *doc->Find("data");
      std::vector<std::int64_t> rows;
      for (const base::json::Value& item : data.Find("items")->elements()) {
        rows.push_back(item.Find("row")->Int64().value());
      }
      EXPECT_EQ(rows, c.rows);
      EXPECT_EQ(data.Find("page")->Int64().value(), c.page);
      EXPECT_EQ(data.Find("pageSize")->Int64().value(), c.page_size);
      EXPECT_EQ(data.Find("totalItems")->Int64().value(), c.total_items);
      EXPECT_EQ(data.Find("totalPages")->Int64().value(), c.total_pages);
    }
  }
  // Items keep their own member order, whatever order the database keeps them in.
  const std::string prefix = "/api/v1/pcces-workbook-imports/" + full;
  // Page 2 of size 1 starts at offset (2 - 1) × 1 = 1, which is the second issue, an even one and
  // therefore a WARNING.
  EXPECT_EQ(db.Do("GET", prefix + "/issues?page=2&pageSize=1", owner).body(),
            R"({"data":{"items":[{"severity":"WARNING","code":"WORKBOOK_DETAIL_ROW_UNMAPPED",)"
            R"("sheet":"預算詳細表","row":2,"header":"","message":"第2列"}],)"
            R"("page":2,"pageSize":1,"totalItems":45,"totalPages":45}})"
            "\n");
  // Page 23 of size 2 starts at offset 44, where one row is left. The 45 rows make 22 full pages
  // and one with a single row, 23 in all.
  EXPECT_EQ(db.Do("GET", prefix + "/preview?page=23&pageSize=2", owner).body(),
            R"({"data":{"items":[{"ordinal":45,"sheet":"預算詳細表","row":45,"cells":)"
            R"([{"cell":"A45","value":"x"},{"cell":"C45","value":"\t\"y\""}]}],)"
            R"("page":23,"pageSize":2,"totalItems":45,"totalPages":23}})"
            "\n");
  // A preview whose issues list was never started has none.
  db.Exec(
      "UPDATE public_works_workbook_imports SET preview = jsonb_set(preview, '{issues}', "
      "'null') WHERE id = $1",
      base::pg::Param::Uuid(full));
  // The store's query counts anything but a JSON array as 0 items, so there are 0 pages as well,
  // and page 1 comes back empty with status 200 instead of failing to decode.
  EXPECT_NE(db.Do("GET", prefix + "/issues", owner).body().find(R"("totalItems":0,"totalPages":0)"),
            std::string::npos);
}

// Calls the eTender inspection directly, without store or handler, and checks what the conversion
// into this package's types keeps: values, the paths they came from, empty against unset lists,
// and error codes.
TEST(InspectBudgetXML, TheETenderPreviewInTheImportsTypesAndCodes) {
  // Pay item A contains pay item B, so the walk has to give a parent and a child; only B has a
  // quantity.
  const std::string doc =
      "<ETenderSheet documentType=\"budget\"><TenderInformation contractNo=\"C-1\">"
      "<ContractTitle language=\"zh-TW\">橋梁</ContractTitle></TenderInformation><DetailList>"
      "<PayItem itemKey=\"A\" itemNo=\"壹\"><PayItem itemKey=\"B\"><Quantity>2</Quantity>"
      "</PayItem></PayItem></DetailList></ETenderSheet>";
  base::Result<Preview> got = InspectBudgetXML("b.xml", doc);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->sha256, base::crypto::Sha256Hex(doc));
  // The lists are optional, so each is checked before it is dereferenced; an ASSERT ends the test
  // there instead of reading an empty optional.
  ASSERT_TRUE(got->summary_fields);
  ASSERT_EQ(got->summary_fields->size(), 4u);
  EXPECT_EQ((*got->summary_fields)[0],
            (SummaryFieldPreview{"工程名稱",
                                 {"TenderInformation/ContractTitle", "工程名稱"},
                                 {"TenderInformation/ContractTitle", "橋梁"}}));
  ASSERT_TRUE(got->detail_rows);
  ASSERT_EQ(got->detail_rows->size(), 2u);
  // A parent comes before its children, so B is the second row. It lies one level below A, hence
  // depth 1. B has no pay item inside it and is a LINE, while A has one and is a GROUP.
  const DetailRowPreview& b = (*got->detail_rows)[1];
  EXPECT_EQ(b.source_row, 2);
  // The cell is a path to the element the value was read from, naming the pay item by its itemKey
  // rather than by its position.
  EXPECT_EQ(b.quantity, (SourceCell{"DetailList/PayItem[@itemKey='B']/Quantity", "2"}));
  EXPECT_EQ(b.node_type, "LINE");
  EXPECT_EQ(b.depth, 1);
  EXPECT_EQ((*got->detail_rows)[0].node_type, "GROUP");
  // The lists an eTender file never fills are empty, not unknown; no pay item at all is null.
  EXPECT_NE(PreviewJson(*got).find(R"("sheets":[],"issues":[],)"), std::string::npos);
  EXPECT_NE(PreviewJson(*got).find(R"("analysisRows":[],"analysisBlocks":[],"resourceRows":[]})"),
            std::string::npos);
  base::Result<Preview> empty = InspectBudgetXML(
      "b.xml", "<ETenderSheet documentType=\"budget\"><DetailList/></ETenderSheet>");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_NE(PreviewJson(*empty).find(R"("detailRows":null)"), std::string::npos);

  // The length is given because the content contains zero bytes: without it the string would end
  // at the first of them, after 4 bytes instead of 6.
  base::Result<Preview> zip = InspectBudgetXML("b.xlsx", std::string("PK\x03\x04\0\0", 6));
  ASSERT_FALSE(zip);
  EXPECT_EQ(CodeOf(zip.error()), "WORKBOOK_CONTRACT_UNRECOGNIZED");
  // The error was made anew with this package's type and code, but over the same cause. The
  // reader's own error must still be found through it, or callers could no longer tell why the
  // file was refused.
  EXPECT_TRUE(base::Is(zip.error(), etender::ErrNotBudget)) << zip.error().Message();
  base::Result<Preview> request = InspectBudgetXML(
      "r.xml",
      "<ETenderSheet documentType=\"request\" applicationName=\" Tarnvik \"><DetailList/>"
      "</ETenderSheet>");
  ASSERT_FALSE(request);
  // The message is the bare code. The file is recognised although its application name has blanks
  // on both sides.
  EXPECT_EQ(request.error().Message(), "PCCES_RFQ_REQUEST_FORM");
}

// The same upload route with InspectBudgetXML behind it, to show that real files come through the
// form, the inspection and the store with the right status and code.
TEST(UploadHandler, AnETenderFileThroughTheRealInspection) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  // The fixture's routes are tied to its hand-written inspector, so this test builds its own
  // handler and mux, but over the same store and spill folder.
  const UploadHandler handlers =
      NewUploadHandler(db.shared_store(), InspectBudgetXML, {.temp_root = db.temp_root()});
  base::http::ServeMux mux;
  ASSERT_FALSE(mux.Handle(kImportRoutes[0], handlers.serve));
  ASSERT_FALSE(mux.Handle(kPreviewRoutes[0], handlers.preview));
  // Every request gets the multipart header, the GET below too; reading a page does not look at
  // it.
  auto send = [&](const std::string& method, const std::string& target, std::string body) {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    req.ctx = platform::auth::WithActorID(req.ctx, member);
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    return rec;
  };
  struct Case {
    std::string name;
    std::string content;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"a budget",
       "<ETenderSheet documentType=\"budget\"><DetailList><PayItem itemKey=\"A\"/>"
       "</DetailList></ETenderSheet>",
       201, ""},
      {"a workbook", std::string("PK\x03\x04\0\0", 6), 422, "WORKBOOK_CONTRACT_UNRECOGNIZED"},
      {"our own request form",
       "<ETenderSheet documentType=\"request\" applicationName=\" Tarnvik \"><DetailList/>"
       "</ETenderSheet>",
       422, "PCCES_RFQ_REQUEST_FORM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file is called budget.xml in every case, the workbook included, so it is the content and
    // not the name that decides.
    const auto got = send("POST", "/api/v1/pcces-workbook-imports",
                          Form({FilePart("file", "budget.xml", c.content)}));
    ASSERT_EQ(got.code(), c.status) << got.body();
    if (!c.code.empty()) {
      EXPECT_EQ(got.body(), ErrorBody(c.code));
      continue;
    }
    // The single pay item has no children and no parent: a LINE at depth 0.
    EXPECT_NE(got.body().find(R"("nodeType":"LINE","depth":0)"), std::string::npos) << got.body();
    base::Result<base::json::Value> doc = base::json::Parse(got.body());
    ASSERT_TRUE(doc);
    const std::string id(doc->Find("data")->Find("importId")->string_value());
    // An eTender import has no source rows.
    EXPECT_EQ(send("GET", "/api/v1/pcces-workbook-imports/" + id + "/preview", "").body(),
              R"({"data":{"items":[],"page":1,"pageSize":20,"totalItems":0,"totalPages":0}})"
              "\n");
  }
  // Three files were sent and two refused, so one import is left.
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_imports"), 1);
}

// Stores an upload and a preview that are both far larger than one COPY piece, and lets the
// database compare the joined result with the original.
TEST(ImportStore, ALargeUploadAndAPreviewInManyPiecesArriveWhole) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  // Every byte value, backslashes and line breaks included, over many pieces.
  std::string bytes(700'001, '\0');
  // 37 is odd, so i × 37 mod 256 runs through all 256 values before it repeats: 0, 37, 74, 111,
  // 148, 185, 222, 3 and so on.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 % 256);
  // Multi-byte texts, so that pieces end inside characters unless cut with care.
  Preview preview = SamplePreview("大.xml", bytes, 0);
  preview.detail_rows.emplace();
  for (int i = 1; i <= 1500; ++i) {
    DetailRowPreview& r = preview.detail_rows->emplace_back();
    r.source_row = i;
    // Between 0 and 6 extra letters shift the texts after them by as many bytes, so the limit of a
    // piece falls on different places inside the three-byte characters. The backslash, the tab and
    // the quote need escaping in JSON, and the backslash and the tab in COPY as well.
    r.description = {"DetailList/PayItem[@itemKey='" + std::to_string(i) + "']/Description",
                     "瀝青混凝土鋪面\\\t\"" + std::string(i % 7, 'x')};
    r.unit = {"u", "平方公尺"};
    r.node_type = "LINE";
    r.depth = i % 3;
  }
  // Has to come before the next line, which moves the preview away.
  const std::string want = PreviewJson(preview);
  RenderedPreview rendered = RenderPreview(std::move(preview));
  // More than two pieces of JSON, so that the copy must go on from one string to the next and does
  // not find everything in the first.
  ASSERT_GT(rendered.json.size(), 2u);
  base::Result<Uuid> id = db.store().Create(db.ctx(), member, bytes, rendered);
  ASSERT_TRUE(id) << id.error().Message();
  auto row =
      db.pool().QueryRow(db.ctx(),
                         "SELECT raw_workbook = $2, preview = $3::jsonb, original_filename "
                         "FROM public_works_workbook_imports WHERE id = $1",
                         *id,
                         base::pg::Param::Bytea(std::span(
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                         want);
  ASSERT_TRUE(row) << row.error().Message();
  // Both comparisons are made in the database, so a failure tells which of the two was damaged,
  // the upload or the preview.
  EXPECT_TRUE(row->Get<bool>(0).value());
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_EQ(row->Get<std::string>(2).value(), "大.xml");
}

// Holds the only slot and shows three things: an upload gives up when its wait ends or its client
// leaves, a form without a file does not wait at all, and the same upload succeeds once the slot
// is back.
TEST(UploadHandler, UploadsPastTheImportSlotsWaitAndAreRefusedWhenNoneComesFree) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  // A gate with a single slot, shared by every handler made below, so that one held slot fills it.
  auto slots = std::make_shared<ImportSlots>(1);
  int inspections = 0;
  // Each call makes a handler with its own waiting time. The inspector counts through a reference
  // to the local variable, so these handlers may be used only within this test.
  auto handler = [&](std::chrono::milliseconds wait) {
    return NewUploadHandler(db.shared_store(),
                            [&](std::string_view filename, std::string_view bytes) {
                              ++inspections;
                              return InspectBudgetXML(filename, bytes);
                            },
                            {.temp_root = db.temp_root(), .slots = slots, .slot_wait = wait})
        .serve;
  };
  const std::string budget = Form({FilePart(
      "file", "b.xml",
      R"(<ETenderSheet documentType="budget"><DetailList><PayItem itemKey="A"/></DetailList>)"
      "</ETenderSheet>")});
  // Calls the handler directly and takes the context from the caller, which lets the test cancel a
  // request while it is being served.
  auto send = [&](const base::http::Handler& h, const base::Context& ctx, std::string body) {
    base::http::TestRequest req =
        base::http::NewRequest("POST", "/api/v1/pcces-workbook-imports", std::move(body));
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    req.ctx = platform::auth::WithActorID(ctx, member);
    base::http::ResponseRecorder rec;
    h(rec, req);
    return rec;
  };

  // An optional, so that the slot can be given back at a chosen moment and not only at the end of
  // the test.
  std::optional<ImportSlots::Slot> held;
  {
    // A wait of zero is enough: the deadline is looked at only while no slot is free.
    base::Result<ImportSlots::Slot> slot =
        slots->Acquire(base::Context::Background(), std::chrono::milliseconds(0));
    ASSERT_TRUE(slot);
    // Moving leaves the result's slot without a gate to release to, so the end of this block does
    // not free the place.
    held.emplace(std::move(*slot));
  }
  struct Case {
    std::string name;
    std::chrono::milliseconds wait;
    std::string body;
    int status;
    std::string code;
  };
  // The second case may wait ten minutes while no slot is free. It still answers at once, because
  // the form is found to have no file before a slot is asked for; if that order changed, the test
  // would hang here.
  const Case kCases[] = {
      {"no slot comes free in time", std::chrono::milliseconds(10), budget, 503,
       "IMPORT_CAPACITY_FULL"},
      {"a form without a file needs no slot", std::chrono::minutes(10),
       Form({FilePart("other", "b.xml", "<x/>")}), 422, "WORKBOOK_PACKAGE_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = send(handler(c.wait), base::Context::Background(), c.body);
    EXPECT_EQ(got.code(), c.status);
    EXPECT_EQ(got.body(), ErrorBody(c.code));
  }
  {
    SCOPED_TRACE("the client goes away while it waits");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::optional<base::http::ResponseRecorder> got;
    // The context is captured by a name of its own, since not every compiler lets a lambda capture
    // a structured binding directly. The upload runs in a second thread because it blocks until
    // this one cancels it.
    std::thread client(
        [&, &ctx = ctx] { got = send(handler(std::chrono::minutes(10)), ctx, budget); });
    while (slots->waiting() == 0) std::this_thread::yield();
    // The loop above has seen the upload waiting, so this ends a wait that has begun. The waiter
    // looks at its context at least every 50 ms and then gives up, long before its ten minutes are
    // over.
    cancel();
    // Joined before the recorder is read, as the other thread writes it.
    client.join();
    ASSERT_TRUE(got);
    // A client that leaves gets the same answer as one whose time ran out: either way the upload
    // got no slot.
    EXPECT_EQ(got->code(), 503);
    EXPECT_EQ(got->body(), ErrorBody("IMPORT_CAPACITY_FULL"));
  }
  // The slot is taken before the inspection, so none of the three uploads so far may have been
  // inspected or stored.
  EXPECT_EQ(inspections, 0);
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_imports"), 0);

  // The slot given back, the same upload goes through.
  held.reset();
  // 10 ms was too short in the first case and is enough now, because a free slot is taken without
  // waiting.
  const auto got =
      send(handler(std::chrono::milliseconds(10)), base::Context::Background(), budget);
  EXPECT_EQ(got.code(), 201) << got.body();
  EXPECT_EQ(inspections, 1);
  EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_workbook_imports"), 1);
}

// Calls the handlers without the mux, so that 405 and 401 come from their own checks and not from
// the routing. All use the upload path, even those for one import: the method and the actor are
// checked before an id is needed.
TEST(UploadHandler, MethodsEachRouteAnswers) {
  ImportsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  struct Case {
    std::string name;
    base::http::Handler handler;
    std::string method;
    std::optional<Uuid> actor;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"upload, no actor", db.handlers().serve, "POST", std::nullopt, 401, "UNAUTHENTICATED"},
      {"upload route, DELETE", db.handlers().serve, "DELETE", member, 405, "METHOD_NOT_ALLOWED"},
      {"upload route, HEAD", db.handlers().serve, "HEAD", member, 405, "METHOD_NOT_ALLOWED"},
      {"preview, POST", db.handlers().preview, "POST", member, 405, "METHOD_NOT_ALLOWED"},
      {"issues, PUT", db.handlers().issues, "PUT", member, 405, "METHOD_NOT_ALLOWED"},
      {"issues, no actor", db.handlers().issues, "GET", std::nullopt, 401, "UNAUTHENTICATED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::TestRequest req =
        base::http::NewRequest(c.method, "/api/v1/pcces-workbook-imports");
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, *c.actor);
    base::http::ResponseRecorder rec;
    c.handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), ErrorBody(c.code));
    // Refusals are JSON like every other answer, so a client can read the code without looking at
    // the status first.
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace publicworks::workbook
