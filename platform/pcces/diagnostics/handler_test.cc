/*
 * Drives the diagnostics HTTP handler end to end, against a test database and a temporary folder
 * on disk. Each test builds its own Fixture, which wires pool, store, handler and mux together,
 * and must check ok() before it sends anything. Requests are built by Form and GoodParts, go
 * through Do into the mux, and come back as recorded answers that DataJob turns into a Job again.
 * The tests then compare those answers with what the store or plain SQL reads from the same
 * database, and look into the temporary folder for files left behind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "platform/auth/acting_user.h"
#include "platform/pcces/diagnostics/diagnostics.h"
#include "platform/pcces/pcces.h"
#include "platform/pcces/pcces_testing.h"
#include "tests/database/test_database.h"

namespace platform::pcces::diagnostics {
namespace {

using base::uuid::Uuid;

// Form writes this between the parts and UploadForm names it in the Content-Type header, so both
// must use the same value. No part's content may contain it as a delimiter line.
constexpr std::string_view kBoundary = "diag-boundary-7f3a";

// One pay item whose code, name and unit equal the single entry of kDictionary. The escaped
// ampersand lets a test follow one special character from XML to the JSON answer.
const std::string kSource = "<ETenderSheet xmlns=\"" + std::string(kETenderNamespace) +
                            "\" documentType=\"budget\"><DetailList><PayItem refItemCode=\"A\">"
                            "<Description>a &amp; b</Description><Unit>m</Unit></PayItem>"
                            "</DetailList></ETenderSheet>";
const std::string kDictionary =
    "<NewDataSet><mrsbaseA><pccesCode>A</pccesCode><cName>a &amp; b</cName><unitName>m</unitName>"
    "</mrsbaseA></NewDataSet>";

// One part of a multipart form. Without a filename the parameter is left out altogether, whereas
// an empty string would be sent as filename="".
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// Builds the request body by plain concatenation. Names and file names go in unescaped, so a quote
// or a line break in them would change the form's structure; backslashes pass through as they are.
std::string Form(const std::vector<FormPart>& parts) {
  std::string out;
  for (const FormPart& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  // The closing delimiter is the boundary with two dashes on both sides. An empty list of parts
  // gives this line alone.
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// The tests change these parts by position: 0 is the budget, 1 the dictionary, 2 the version, and
// pop_back drops the version. Keep the order when adding to them.
std::vector<FormPart> GoodParts(std::string filename = "budget.xml") {
  return {{"file", filename, kSource},
          {"dictionary", "dict.xml", kDictionary},
          {"dictionaryVersion", std::nullopt, "2024-01"}};
}

// The job inside a {"data":…} answer.
Job DataJob(const std::string& body) {
  // The envelope is eight bytes in front and two behind, so a body of 100 bytes leaves 90 for the
  // job. The closing brace and the line break are both part of the expected answer.
  const std::string prefix = R"({"data":)";
  EXPECT_TRUE(body.starts_with(prefix) && body.ends_with("}\n")) << body;
  base::Result<Job> job = DecodeJob(body.substr(prefix.size(), body.size() - prefix.size() - 2));
  EXPECT_TRUE(job) << job.error().Message();
  // A body that does not decode has already failed the test above; the empty Job only lets the
  // caller carry on to its own checks.
  return job.value_or(Job{});
}

// Owns everything one test needs. A constructor cannot use ASSERT macros, so setup trouble shows
// up as ok() being false, and the test has to stop there.
class Fixture {
 public:
  Fixture() : db_(vtest::TestDatabase::Create()) {
    if (!db_) return;
    store_ = NewPostgresStore(db_->pool());
    std::string tmpl = std::filesystem::temp_directory_path() / "diag-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so tmpl holds the real path only after the call. On
    // failure temp_root_ stays empty, which ok() reports.
    if (::mkdtemp(tmpl.data()) != nullptr) temp_root_ = tmpl;
    const base::http::Handler handler = NewHandler(store_, temp_root_);
    // One handler serves all the routes, so it has to tell them apart by itself. A true result
    // from Handle means that the route was not accepted.
    for (std::string_view route : kRoutes) EXPECT_FALSE(mux_.Handle(route, handler));
  }
  ~Fixture() {
    if (!temp_root_.empty()) std::filesystem::remove_all(temp_root_);
  }
  bool ok() const { return db_ != nullptr && !temp_root_.empty(); }
  // Where each upload makes its spill folder; empty again once every request has ended.
  const std::string& temp_root() const { return temp_root_; }
  base::pg::Pool& pool() { return db_->pool(); }
  PostgresStore& store() { return *store_; }

  // disk_room > 0: no file may grow past it while the request is served, as on a full disk.
  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::optional<Uuid> actor, std::string body = "",
                                  std::string content_type = "", std::uint64_t disk_room = 0) {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    // Without an actor the context stays as it was, which is how the tests send a request from
    // nobody.
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    base::http::ResponseRecorder rec;
    // Held in an optional so that the limit exists only when asked for. It ends when Do returns,
    // so the checks and requests after it run without one.
    std::optional<base::http::FileSizeLimit> full_disk;
    if (disk_room > 0) full_disk.emplace(disk_room);
    mux_.ServeHTTP(rec, req);
    return rec;
  }
  base::http::ResponseRecorder Upload(const Uuid& actor, const std::vector<FormPart>& parts) {
    return UploadForm(actor, Form(parts));
  }
  // Takes the raw body, so that a test can send a form that Form itself would not produce, such as
  // one cut short.
  base::http::ResponseRecorder UploadForm(const Uuid& actor, std::string form,
                                          std::uint64_t disk_room = 0) {
    return Do("POST", "/api/v1/pcces-diagnostics", actor, std::move(form),
              "multipart/form-data; boundary=" + std::string(kBoundary), disk_room);
  }
  // A job of user's, made through the handler.
  Job Created(const Uuid& user) {
    const base::http::ResponseRecorder rec = Upload(user, GoodParts());
    EXPECT_EQ(rec.code(), 201) << rec.body();
    return DataJob(rec.body());
  }
  // Counts the jobs of all users. A failed query gives -1, which no real count equals, so the
  // comparison in the test fails instead of passing by chance.
  std::int64_t Jobs() {
    auto row =
        pool().QueryRow(base::Context::Background(), "SELECT count(*) FROM pcces_diagnostic_jobs");
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

 private:
  // Members are destroyed in reverse order: the mux with its handler goes first, then the store,
  // and the database they work on last.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<PostgresStore> store_;
  std::string temp_root_;
  base::http::ServeMux mux_;
};

// The whole body of a 422 answer, line break included. It is the same for every refused upload
// here, whatever the reason.
const std::string kValidation = "{\"error\":{\"code\":\"VALIDATION_ERROR\"}}\n";

// Sends one variation of a good form per case. An accepted one must be stored exactly as answered,
// a refused one must store nothing, and neither may leave a file behind.
TEST(DiagnosticsHandler, Uploads) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid user = base::uuid::NewV4();
  struct Case {
    std::string name;
    std::vector<FormPart> parts;
    int status;
    // Looked at only when the status is 201; refused cases leave it empty.
    std::string source_name;
  };
  std::vector<FormPart> extra = GoodParts();
  extra.push_back({"note", std::nullopt, "x"});
  std::vector<FormPart> nameless = GoodParts();
  nameless.push_back({"", std::nullopt, "x"});
  std::vector<FormPart> twice = GoodParts();
  // Appending a vector's own element is allowed, even when push_back has to move the storage.
  twice.push_back(twice[0]);
  std::vector<FormPart> no_version = GoodParts();
  no_version.pop_back();
  std::vector<FormPart> long_version = GoodParts();
  // 801 one-byte characters, to set against widest_version, whose 200 characters of four bytes
  // make exactly 800 bytes and are accepted.
  long_version[2].content = std::string(801, 'v');
  std::vector<FormPart> widest_version = GoodParts();
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xF0\xA0\x80\x80";  // U+20000, four bytes each
  widest_version[2].content = wide;
  std::vector<FormPart> no_filename = GoodParts();
  no_filename[0].filename.reset();
  std::vector<FormPart> bad_xml = GoodParts();
  bad_xml[0].content = "<ETenderSheet";
  // Over the memory limit, so that the part spills to a file.
  std::vector<FormPart> spilled = GoodParts();
  // The 2,097,152 blanks go in right after the root's opening tag, at offset 12. There they are
  // white space between elements, so the dictionary keeps its one entry and still matches.
  spilled[1].content.insert(std::string_view("<NewDataSet>").size(), std::string(2 << 20, ' '));
  std::vector<FormPart> spilled_bad = spilled;
  // The version comes after the dictionary in the form, so this upload is refused with a large
  // part already received. It shows that the refusal also cleans up.
  spilled_bad[2].content.clear();
  // The two long names lie on either side of the limit: 246 + 4 = 250 bytes are kept, 247 + 4 =
  // 251 bytes are replaced by source.xml.
  const Case kCases[] = {
      {"a Windows path", GoodParts("C:\\Users\\w\\budget.xml"), 201, "budget.xml"},
      {"a name of 250 bytes", GoodParts(std::string(246, 'n') + ".xml"), 201,
       std::string(246, 'n') + ".xml"},
      {"a name of 251 bytes", GoodParts(std::string(247, 'n') + ".xml"), 201, "source.xml"},
      {"no file name", no_filename, 201, "."},
      {"a version of 800 bytes and 200 characters", widest_version, 201, "budget.xml"},
      {"another part", extra, 422, ""},
      {"file twice", twice, 422, ""},
      {"a part without a name", nameless, 422, ""},
      {"no version", no_version, 422, ""},
      {"a version of 801 bytes", long_version, 422, ""},
      {"a file that is no XML", bad_xml, 422, ""},
      {"a spilled dictionary", spilled, 201, "budget.xml"},
      {"a spilled dictionary and a blank version", spilled_bad, 422, ""},
  };
  // Number of accepted cases so far, which is also the expected row count, as the database starts
  // empty and only this loop adds to it.
  std::int64_t stored = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder rec = f.Upload(user, c.parts);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    // Checked after each request, so that a leftover file is blamed on the case that made it.
    EXPECT_TRUE(std::filesystem::is_empty(f.temp_root()));
    if (c.status != 201) {
      EXPECT_EQ(rec.body(), kValidation);
      EXPECT_EQ(f.Jobs(), stored);
      continue;
    }
    ++stored;
    const Job job = DataJob(rec.body());
    EXPECT_EQ(job.source_name, c.source_name);
    EXPECT_EQ(job.dictionary_name, "dict.xml");
    EXPECT_EQ(job.rows.size(), 1u);
    EXPECT_NE(rec.body().find(R"("name":"a \u0026 b")"), std::string::npos) << rec.body();
    base::Result<Job> read = f.store().Read(base::Context::Background(), user, job.id);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, job);
    EXPECT_EQ(f.Jobs(), stored);
  }
  // A form with no parts at all, then a body that is not multipart.
  EXPECT_EQ(f.Upload(user, {}).code(), 422);
  EXPECT_EQ(f.Do("POST", "/api/v1/pcces-diagnostics", user, "x", "text/plain").code(), 422);
}

// A budget file as published, uploaded as a user would: stored and answered as a complete job
// whose coded pay and work items match the dictionary exactly.
TEST(DiagnosticsHandler, AnalysesAPublishedBudget) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid user = base::uuid::NewV4();
  const std::string source = testing::PublishedBudget();
  const std::string dictionary = testing::Testdata("diagnostics/testdata/dictionary.xml");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(dictionary.empty());
  const base::http::ResponseRecorder rec =
      f.Upload(user, {{"file", "中正路人行道.xml", source},
                      {"dictionary", "pcces-codes.xml", dictionary},
                      {"dictionaryVersion", std::nullopt, "113年第1版"}});
  ASSERT_EQ(rec.code(), 201) << rec.body();
  const Job job = DataJob(rec.body());
  // The hash covers the bytes as uploaded, not a parsed or normalised form of them.
  EXPECT_EQ(job.source_sha256, base::crypto::Sha256Hex(source));
  EXPECT_TRUE(job.complete);
  // Joining code and status of each row lets one comparison check the number of rows, their order
  // and their statuses. A row without a code starts with the equals sign, and the last entry keeps
  // its trailing space.
  std::string statuses;
  for (const Row& r : job.rows) statuses += r.code + "=" + r.status + " ";
  EXPECT_EQ(statuses,
            "=NOT_COVERED =NOT_COVERED 0222040003=SOURCE_MATCH 0331000012=SOURCE_MATCH "
            "0242100004=SOURCE_MATCH =NOT_COVERED 0157100001=SOURCE_MATCH =NEEDS_REVIEW "
            "=NOT_COVERED 0222040003=SOURCE_MATCH L00000010=SOURCE_MATCH 0331000012=SOURCE_MATCH "
            "M03310A210=SOURCE_MATCH E00000050=SOURCE_MATCH L00000010=SOURCE_MATCH "
            "M03310A210=SOURCE_MATCH E00000050=SOURCE_MATCH ");
  base::Result<Job> stored = f.store().Read(base::Context::Background(), user, job.id);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, job);
}

// Covers bodies that fail while the form is being read. A form at fault gets 422 and logs nothing,
// while a disk at fault gets 500 and a log line; none of them stores a job.
TEST(DiagnosticsHandler, FormsThatDoNotReadOrCannotBeKept) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid user = base::uuid::NewV4();
  const std::string endless = Form(GoodParts());
  std::vector<FormPart> over_limit = GoodParts();
  // One byte over the largest document allowed, made by padding with blanks at the end.
  over_limit[1].content.resize(kMaxDocumentBytes + 1, ' ');
  // Over the memory limit, so that the part goes to a file.
  std::vector<FormPart> spilled = GoodParts();
  spilled[1].content.insert(std::string_view("<NewDataSet>").size(), std::string(2 << 20, ' '));
  struct Case {
    std::string name;
    std::string form;
    std::uint64_t disk_room;
    int status;
    std::string body;
    std::string logged;  // "" for nothing
  };
  // The last "--" of the form is the tail of the closing delimiter, so cutting there leaves a body
  // that ends in a bare boundary. In the third case the dictionary of more than 2 MiB meets a
  // limit of 65,536 bytes per file.
  const Case kCases[] = {
      {"a form that never ends", endless.substr(0, endless.rfind("--")), 0, 422, kValidation, ""},
      {"a dictionary over 20 MiB", Form(over_limit), 0, 422, kValidation, ""},
      {"the disk refuses the part", Form(spilled), 64 << 10, 500,
       "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n",
       "pcces diagnostics: keep multipart part: write temporary file: File too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case before the request, so that the text checked below belongs to this
    // case alone.
    base::http::LogRecorder log;
    base::http::ResponseRecorder rec = f.UploadForm(user, c.form, c.disk_room);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    EXPECT_TRUE(std::filesystem::is_empty(f.temp_root()));
  }
  EXPECT_EQ(f.Jobs(), 0);
}

// Stores 51 jobs for one user, one more than the list returns, and checks the order, the cut at 50
// and the JSON. The jobs go straight into the store, because the test has to choose their creation
// times.
TEST(DiagnosticsHandler, ListsTheFiftyNewest) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid user = base::uuid::NewV4();
  EXPECT_EQ(f.Do("GET", "/api/v1/pcces-diagnostics", user).body(), "{\"data\":[]}\n");
  // Analysed once; the loop gives the same job a new id, time and name each round.
  base::Result<Job> job = Analyze(kSource, kDictionary, "v");
  ASSERT_TRUE(job);
  std::vector<Uuid> ids;
  for (int i = 0; i < 51; ++i) {
    job->id = base::uuid::NewV4();
    // The last two share their creation time; every other job is a second newer than the last.
    job->created_at = base::Time::FromUnixSeconds(1'700'000'000 + std::min(i, 49));
    job->source_name = "s" + std::to_string(i);
    ASSERT_FALSE(f.store().Create(base::Context::Background(), user, *job, kSource, kDictionary));
    ids.push_back(job->id);
  }
  // A job of some other user, as new as the newest ones. It would push its way into the list if
  // the query did not select by user.
  job->id = base::uuid::NewV4();
  ASSERT_FALSE(f.store().Create(base::Context::Background(), base::uuid::NewV4(), *job, kSource,
                                kDictionary));
  base::Result<std::vector<Summary>> list = f.store().List(base::Context::Background(), user);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 50u);
  // Equal times are ordered by id, larger first. The ids are random, so the expected order has to
  // be worked out on each run.
  const bool first_is_larger = ids[50].ToString() > ids[49].ToString();
  EXPECT_EQ(list->at(0).id, first_is_larger ? ids[50] : ids[49]);
  EXPECT_EQ(list->at(1).id, first_is_larger ? ids[49] : ids[50]);
  // Entries 50 down to 1 fill the list, so the job made first, ids[0], is the one that drops out.
  EXPECT_EQ(list->back().id, ids[1]);
  EXPECT_EQ(list->back().source_name, "s1");
  EXPECT_EQ(list->back().revision, 1);
  const std::string body = f.Do("GET", "/api/v1/pcces-diagnostics", user).body();
  EXPECT_EQ(body.find(ids[0].ToString()), std::string::npos);
  // The text stops after the "s" because either s50 or s49 may come first, depending on the ids.
  EXPECT_TRUE(body.starts_with("{\"data\":[{\"id\":\"" + list->at(0).id.ToString() +
                               "\",\"sourceName\":\"s"))
      << body;
  // The time is that of ids[1], one second after 22:13:20. The closing brace shows that revision
  // is the last member of a summary.
  EXPECT_NE(body.find("\"createdAt\":\"2023-11-14T22:13:21Z\",\"revision\":1}"), std::string::npos);
}

// Checks the GET routes for one job: who may read it, which spellings of its id are taken, and the
// headers that come with it.
TEST(DiagnosticsHandler, ReadsReportsAndCorrections) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid user = base::uuid::NewV4();
  const base::http::ResponseRecorder created = f.Upload(user, GoodParts());
  ASSERT_EQ(created.code(), 201) << created.body();
  const Job job = DataJob(created.body());
  std::string upper = job.id.ToString();
  // The answers must still match the lower-case id, so this shows that the id is parsed and not
  // compared as text.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string path = "/api/v1/pcces-diagnostics/" + upper;
  struct Case {
    std::string name;
    std::string target;
    std::optional<Uuid> actor;
    int status;
    std::string body;  // "" to skip
  };
  const std::string unauthenticated = "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n";
  const std::string not_found = "{\"error\":{\"code\":\"NOT_FOUND\"}}\n";
  // The first case has two things wrong and expects 401, so the user is checked before the id. A
  // job of another user answers just like one that does not exist, which keeps its existence from
  // showing.
  const Case kCases[] = {
      {"no user and a bad id", "/api/v1/pcces-diagnostics/nope", std::nullopt, 401,
       unauthenticated},
      {"no user", "/api/v1/pcces-diagnostics", std::nullopt, 401, unauthenticated},
      {"a bad id", "/api/v1/pcces-diagnostics/nope/report", user, 404, not_found},
      {"another user's job", path, base::uuid::NewV4(), 404, not_found},
      {"an unknown job", "/api/v1/pcces-diagnostics/" + base::uuid::NewV4().ToString(), user, 404,
       not_found},
      {"the job, by its upper-case id", path, user, 200, created.body()},
      {"the job, braced", "/api/v1/pcces-diagnostics/{" + job.id.ToString() + "}", user, 200,
       created.body()},
      {"the report", path + "/report", user, 200, created.body()},
      {"the corrections", path + "/corrections", user, 200,
       "{\"data\":{\"jobId\":\"" + job.id.ToString() + "\",\"revision\":1,\"sourceSHA256\":\"" +
           job.source_sha256 + "\",\"dictionarySHA256\":\"" + job.dictionary_sha256 +
           "\",\"xmlExportAvailable\":false,\"limitations\":[\"OFFICIAL_XML_IMPORT_NOT_VALIDATED\","
           "\"OFFICIAL_SIGNATURE_NOT_VALIDATED\",\"OFFICIAL_RATES_NOT_VALIDATED\","
           "\"REFERENCES_NOT_VALIDATED\"],\"corrections\":[]}}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder rec = f.Do("GET", c.target, c.actor);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    // Only a report that was found is offered as a download. For all other answers the header must
    // be absent, which Get shows as an empty string.
    const bool report = c.target.ends_with("/report") && c.status == 200;
    EXPECT_EQ(rec.header().Get("Content-Disposition"),
              report ? "attachment; filename=pcces-diagnostic-" + job.id.ToString() + ".json" : "");
  }
}

// Checks that a decision update applies only to the revision it was based on, first with two
// requests racing, then one after another.
TEST(DiagnosticsHandler, DecisionUpdates) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid user = base::uuid::NewV4();
  const Job job = f.Created(user);
  ASSERT_EQ(job.revision, 1);
  const std::string path = "/api/v1/pcces-diagnostics/" + job.id.ToString() + "/decisions";
  // Sends the job's own two hashes each time, so the cases differ only in revision, decisions and
  // content type.
  auto body = [&](std::int64_t revision, const std::string& decisions) {
    return "{\"revision\":" + std::to_string(revision) + ",\"sourceSha256\":\"" +
           job.source_sha256 + "\",\"dictionarySha256\":\"" + job.dictionary_sha256 +
           "\",\"decisions\":" + decisions + "}";
  };
  const std::string keep = R"([{"rowId":"row-1","action":"KEEP_ORIGINAL"}])";

  // Both read revision 1 before either writes: the row lock that this transaction holds keeps
  // both conditional updates waiting until it ends.
  base::Result<base::pg::Tx> hold = f.pool().Begin(base::Context::Background());
  ASSERT_TRUE(hold);
  ASSERT_TRUE(hold->Exec(base::Context::Background(),
                         "SELECT 1 FROM pcces_diagnostic_jobs WHERE id = $1 FOR UPDATE",
                         base::pg::Param::Uuid(job.id.ToString())));
  // Each thread writes only its own slot, and the slots are read after join, so no lock is needed.
  int statuses[2] = {0, 0};
  std::string bodies[2];
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop variable changes while the threads run.
    racers.emplace_back([&, i] {
      base::http::ResponseRecorder rec = f.Do("PUT", path, user, body(1, keep), "application/json");
      statuses[i] = rec.code();
      bodies[i] = rec.body();
    });
  }
  const base::pg::AllowSeveralLeases watcher_beside_the_hold;
  // Goes on only when two sessions in this database wait for a lock. Ending the hold earlier could
  // let one request finish before the other had read revision 1, and there would be no race.
  for (;;) {
    auto waiting = f.pool().QueryRow(
        base::Context::Background(),
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
    ASSERT_TRUE(waiting);
    if (waiting->Get<std::int64_t>(0).value_or(0) >= 2) break;
    std::this_thread::yield();
  }
  ASSERT_FALSE(hold->Commit(base::Context::Background()));
  for (std::thread& t : racers) t.join();
  // Either thread may win, so the statuses are sorted to put 200 first. They no longer line up
  // with the bodies after that, which is why the winner is found by its text.
  std::sort(std::begin(statuses), std::end(statuses));
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 409);
  const std::string winner =
      bodies[0].find("REVISION_CONFLICT") == std::string::npos ? bodies[0] : bodies[1];
  const std::string loser = bodies[0] == winner ? bodies[1] : bodies[0];
  EXPECT_EQ(DataJob(winner).revision, 2);
  EXPECT_EQ(loser, "{\"error\":{\"code\":\"REVISION_CONFLICT\"}}\n");

  struct Case {
    std::string name;
    std::string content_type, body;
    int status;
    std::int64_t revision_after;
  };
  // The cases run in order on the same job, which the race left at revision 2. Refused ones leave
  // it there; the last two raise it to 3 and then 4, so moving a case means changing the numbers.
  const Case kCases[] = {
      {"text/plain", "text/plain", body(2, keep), 422, 2},
      {"no content type", "", body(2, keep), 422, 2},
      {"a member a decision lacks", "application/json",
       body(2, R"([{"rowId":"row-1","action":"KEEP_ORIGINAL","why":1}])"), 422, 2},
      {"two objects", "application/json", body(2, keep) + body(2, keep), 422, 2},
      {"a refused decision", "application/json",
       body(2, R"([{"rowId":"row-7","action":"KEEP_ORIGINAL"}])"), 422, 2},
      {"stale", "application/json", body(1, keep), 409, 2},
      {"the same set again, with a charset", "application/json; charset=UTF-8", body(2, keep), 200,
       3},
      {"cleared", "Application/JSON", body(3, "[]"), 200, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder rec = f.Do("PUT", path, user, c.body, c.content_type);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    // The revision is kept twice, in its own column and inside the stored report. Both must move
    // together, and neither may move on a refusal.
    auto row = f.pool().QueryRow(base::Context::Background(),
                                 "SELECT revision, (report->>'revision')::bigint "
                                 "FROM pcces_diagnostic_jobs WHERE id = $1",
                                 base::pg::Param::Uuid(job.id.ToString()));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<std::int64_t>(0).value_or(-1), c.revision_after);
    EXPECT_EQ(row->Get<std::int64_t>(1).value_or(-1), c.revision_after);
  }
  // The revision is the current one, so only the wrong user can be the reason for the 404.
  EXPECT_EQ(f.Do("PUT", path, base::uuid::NewV4(), body(4, keep), "application/json").code(), 404);
}

}  // namespace
}  // namespace platform::pcces::diagnostics
