/*
 * Sends requests through a mux that serves kRoutes and checks the answers, the stored files, the
 * database rows and the log. Each test starts from a database with two users and one case holding
 * versions 1 and 2, then drives the handler by describing a request as a Call and passing it to
 * Do. Uploads made over HTTP supply the ids that later requests name. Error answers are compared
 * as whole bodies, and refusals are also checked for leaving files and rows as they were. Some
 * tests damage or replace a stored file behind the store's back, so an upload has to come first
 * there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "base/http/http_date.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/log/capture_testing.h"
#include "base/timeutil/rfc3339.h"
#include "internal/attachments/attachments.h"
#include "internal/attachments/attachments_testing.h"
#include "platform/auth/acting_user.h"

namespace attachments {
namespace {

using base::uuid::Uuid;
using testing::AttachmentsDatabase;
using testing::MultipartBody;

// Builds the exact error body, final newline included, because the tests compare whole bodies and
// not just the code inside.
std::string Code(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// The boundary has to be the one MultipartBody writes between its parts. With any other the parser
// would find no parts, and upload tests would get 413 instead of the answer they look for.
const std::string kMultipartType =
    "multipart/form-data; boundary=" + std::string(testing::kBoundary);

// One request as data. The field order matters: the tables below fill it by position, as in
// {"POST", target, body, actor, type, key, range, true}, and designated initializers must follow
// the same order. Add new fields at the end, or a key could silently land in another string field.
struct Call {
  std::string method{}, target{}, body{};
  // Without a value the request carries no acting user, which the handler answers with 401 before
  // it looks at anything else.
  std::optional<Uuid> actor{};
  // Applies to GET calls too unless they set it. An empty string sends no Content-Type header at
  // all.
  std::string content_type = kMultipartType;
  // An empty key sends no Idempotency-Key header, so a POST that leaves it out tests the missing
  // key and not an empty one.
  std::string key{};
  std::string range{};
  bool unknown_length = false;  // sent without a declared length, as a chunked body is
  std::string if_modified_since{};
  std::uint64_t disk_room = 0;  // > 0: no file may grow past it, as on a full disk
};

// GoogleTest builds a new fixture for each test, so keys such as "k1" can recur between tests but
// must differ within one, unless a replay is meant.
class HandlerTest : public ::testing::Test {
 protected:
  // Registers the routes before adding data. A failed ASSERT here ends SetUp, and GoogleTest then
  // skips the test body.
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    for (std::string_view pattern : kRoutes) {
      // Handle returns an error that is false on success, hence ASSERT_FALSE. Each pattern gets a
      // Handler of its own, so the limit on parallel uploads counts per pattern here and not
      // across both upload routes.
      ASSERT_FALSE(mux_.Handle(pattern, NewHandler(db_.attachments())));
    }
    // Only owner_ owns the case. viewer_ is the second user who may read its versions but not
    // change them, until a test turns the restriction on.
    owner_ = db_.AddUser({});
    viewer_ = db_.AddUser({});
    case_ = db_.AddCase(owner_);
    v1_ = db_.AddVersion(case_, 1);
    v2_ = db_.AddVersion(case_, 2);
    // Members see each other's quotes but edit only their own.
    db_.SetRestriction(false);
  }

  // Turns a Call into a request and runs it through the mux on the calling thread, so the answer
  // is complete on return. Going through the mux matters because it fills the path values that the
  // handler reads.
  base::http::ResponseRecorder Do(const Call& c) {
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target, c.body);
    // Puts the actor straight into the request context, so no login or session is needed to act as
    // a user.
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, *c.actor);
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    if (!c.key.empty()) req.header.Set("Idempotency-Key", c.key);
    if (!c.range.empty()) req.header.Set("Range", c.range);
    if (!c.if_modified_since.empty()) req.header.Set("If-Modified-Since", c.if_modified_since);
    // A length of -1 means undeclared. The size cap then has to take effect while the body is
    // being read, since there is no declared size to refuse up front.
    if (c.unknown_length) req.content_length = -1;
    base::http::ResponseRecorder rec;
    // Held in an optional so that a limit exists only for calls that ask for one, and lasts until
    // Do returns. Uploads made before or after it are not affected.
    std::optional<base::http::FileSizeLimit> full_disk;
    if (c.disk_room > 0) full_disk.emplace(c.disk_room);
    mux_.ServeHTTP(rec, req);
    return rec;
  }

  std::string Versions(const Uuid& v) { return "/api/v1/quote-versions/" + v.ToString(); }
  static std::string Content(const Uuid& av) {
    return "/api/v1/attachment-versions/" + av.ToString() + "/content";
  }

  // Uploads onto v as the owner; the result's ids.
  MutationResult Upload(const Uuid& v, const std::string& key, const std::string& filename,
                        const std::string& content, const std::string& mime = "text/plain") {
    // Each call needs a key not yet used in the test: the same key with other content is answered
    // with 409, and with the same content it returns the earlier ids instead of a new attachment.
    base::http::ResponseRecorder rec = Do({.method = "POST",
                                           .target = Versions(v) + "/attachments",
                                           .body = MultipartBody(filename, content, mime),
                                           .actor = owner_,
                                           .key = key});
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. After
    // a failure the test goes on with default ids, so the first failure reported is the one to
    // read.
    EXPECT_EQ(rec.code(), 201) << rec.body();
    return ResultOf(rec.body());
  }

  // Reads the ids by text search instead of a JSON parser, so it relies on the compact form shown
  // below, without spaces around the colon.
  static MutationResult ResultOf(const std::string& body) {
    // {"data":{"attachmentId":"<36>","attachmentVersionId":"<36>"}}
    MutationResult r;
    // Looks for the member name in quotes, a colon and an opening quote, then takes the 36
    // characters of the id. The skip is the name plus four characters: for "attachmentId" that is
    // 12 + 4 = 16. A missing member or an unreadable id gives a default Uuid, so an error body can
    // be passed in without a crash.
    const auto id_after = [&](std::string_view member) {
      const std::size_t at = body.find(std::string("\"") + std::string(member) + "\":\"");
      if (at == std::string::npos) return Uuid();
      return base::uuid::Parse(std::string_view(body).substr(at + member.size() + 4, 36))
          .value_or(Uuid());
    };
    r.attachment_id = id_after("attachmentId");
    r.attachment_version_id = id_after("attachmentVersionId");
    return r;
  }

  // Declared before mux_ and so destroyed after it: the handlers held by the mux let go of the
  // store while the database object still exists.
  AttachmentsDatabase db_;
  base::http::ServeMux mux_;
  // v1_ and v2_ are versions of the same case. The tests for candidates, links and copies carry
  // attachments from one to the other.
  Uuid owner_, viewer_, case_, v1_, v2_;
};

// Malformed ids would give 400 if the path were read first, so a 401 on each call shows that the
// actor is checked before the ids. HEAD is included because it matches no entry of the route
// table, yet must meet the same check.
TEST_F(HandlerTest, EveryRouteWantsAnActingUserFirst) {
  const std::string bad = "/api/v1/quote-versions/not-a-uuid";
  const Call kCalls[] = {
      {"GET", bad + "/attachments"},
      {"POST", bad + "/attachments"},
      {"POST", bad + "/attachments/x/versions"},
      {"GET", bad + "/attachment-candidates"},
      {"POST", bad + "/attachment-links"},
      {"POST", bad + "/attachment-copies"},
      {"GET", "/api/v1/attachment-versions/x/content"},
      {"HEAD", "/api/v1/attachment-versions/x/content"},
  };
  for (const Call& c : kCalls) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec = Do(c);
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(rec.body(), Code("UNAUTHENTICATED"));
  }
}

// Each case is wrong in one respect, and the status shows which check caught it. A viewer posting
// "{}" to the copies route gets 404 and not 422, because access is checked before the body is
// read. A null link body gets 422 and not 400: it decodes to two empty strings, which then fail as
// ids.
TEST_F(HandlerTest, RefusalsWriteNothing) {
  const MutationResult a = Upload(v1_, "k0", "a.txt", "a");
  // Taken after the one upload that succeeds, so what that upload stored belongs to the baseline.
  const std::set<std::string> files = db_.Files();
  const std::int64_t rows = db_.Rows();
  // Added after the row count was taken. The comparison at the end therefore relies on Rows() not
  // counting quote versions.
  const Uuid voided = db_.AddVersion(case_, 3, /*voided=*/true);
  const std::string v1 = Versions(v1_);
  // A valid link body for v1_'s attachment. Cases cut off its closing brace to add a member or
  // padding, so it must end in "}" with nothing after it.
  const std::string link = R"({"attachmentId":")" + a.attachment_id.ToString() +
                           R"(","attachmentVersionId":")" + a.attachment_version_id.ToString() +
                           "\"}";
  const std::string json = "application/json";
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string code;
    std::string logged = "";  // the start of the log line; "" for none
  };
  // HEAD matches no route, so Serve falls back to an edit check on versionId. The content path has
  // none, hence 400; a listing has one, hence 405 for the owner and 404 for the viewer. The 2 MiB
  // part exceeds the 1 MiB memory limit, so it spills to a file and meets the 64 KiB disk limit. A
  // file of 31,457,280 bytes equals the cap by itself, and the multipart framing around it pushes
  // the body over.
  const Case kCases[] = {
      {"version id no uuid",
       {"GET", "/api/v1/quote-versions/x/attachments", "", owner_},
       400,
       "INVALID_REQUEST"},
      {"content id no uuid",
       {"GET", "/api/v1/attachment-versions/x/content", "", owner_},
       400,
       "INVALID_REQUEST"},
      {"attachment id no uuid",
       {"POST", v1 + "/attachments/x/versions", MultipartBody("a.txt", "b"), owner_, kMultipartType,
        "k1"},
       400,
       "INVALID_REQUEST"},
      {"HEAD of the content is no download",
       {"HEAD", Content(a.attachment_version_id), "", owner_},
       400,
       "INVALID_REQUEST"},
      {"HEAD of a listing", {"HEAD", v1 + "/attachments", "", owner_}, 405, "METHOD_NOT_ALLOWED"},
      {"HEAD of a listing for a viewer",
       {"HEAD", v1 + "/attachments", "", viewer_},
       404,
       "NOT_FOUND"},
      {"viewer uploads",
       {"POST", v1 + "/attachments", MultipartBody("a.txt", "b"), viewer_, kMultipartType, "k3"},
       404,
       "NOT_FOUND"},
      {"viewer adds a version",
       {"POST", v1 + "/attachments/" + a.attachment_id.ToString() + "/versions",
        MultipartBody("a.txt", "b"), viewer_, kMultipartType, "k4"},
       404,
       "NOT_FOUND"},
      {"viewer links",
       {"POST", Versions(v2_) + "/attachment-links", link, viewer_, json, "k5"},
       404,
       "NOT_FOUND"},
      {"viewer copies",
       {"POST", Versions(v2_) + "/attachment-copies", "{}", viewer_, json, "k6"},
       404,
       "NOT_FOUND"},
      {"upload of JSON",
       {"POST", v1 + "/attachments", R"({"file":"x"})", owner_, json, "k7"},
       413,
       "FILE_TOO_LARGE"},
      {"malformed multipart",
       {"POST", v1 + "/attachments", "--" + std::string(testing::kBoundary) + "\r\nbroken", owner_,
        kMultipartType, "k8"},
       413,
       "FILE_TOO_LARGE"},
      {"a form that never ends",
       {"POST", v1 + "/attachments",
        MultipartBody("a.txt", "b").substr(0, MultipartBody("a.txt", "b").rfind("--")), owner_,
        kMultipartType, "k8b"},
       413,
       "FILE_TOO_LARGE"},
      {"the disk refuses the part",
       {.method = "POST",
        .target = v1 + "/attachments",
        .body = MultipartBody("a.bin", std::string(2 << 20, 'x')),
        .actor = owner_,
        .key = "k8c",
        .disk_room = 64 << 10},
       500,
       "INTERNAL_ERROR",
       "attachments: keep multipart part: write temporary file: File too large"},
      {"declared over the cap",
       {"POST", v1 + "/attachments", MultipartBody("a.bin", std::string(31'457'280, 'x')), owner_,
        kMultipartType, "k9"},
       413,
       "FILE_TOO_LARGE"},
      {"streamed past the cap",
       {"POST", v1 + "/attachments", MultipartBody("a.bin", std::string(31'457'280, 'x')), owner_,
        kMultipartType, "k10", "", true},
       413,
       "FILE_TOO_LARGE"},
      {"no file field",
       {"POST", v1 + "/attachments", MultipartBody("", "", "", "Plan"), owner_, kMultipartType,
        "k11"},
       422,
       "VALIDATION_ERROR"},
      {"blank file name",
       {"POST", v1 + "/attachments", MultipartBody("   ", "b"), owner_, kMultipartType, "k12"},
       422,
       "VALIDATION_ERROR"},
      {"no key",
       {"POST", v1 + "/attachments", MultipartBody("a.txt", "b"), owner_},
       422,
       "VALIDATION_ERROR"},
      {"media type with a control character",
       {"POST", v1 + "/attachments", MultipartBody("a.txt", "b", "text/plain\x0b"), owner_,
        kMultipartType, "k13"},
       422,
       "VALIDATION_ERROR"},
      {"voided version",
       {"POST", Versions(voided) + "/attachments", MultipartBody("a.txt", "b"), owner_,
        kMultipartType, "k14"},
       409,
       "CASE_STATE_CONFLICT"},
      {"link with an extra member",
       {"POST", Versions(v2_) + "/attachment-links",
        link.substr(0, link.size() - 1) + R"(,"note":"x"})", owner_, json, "k15"},
       400,
       "INVALID_REQUEST"},
      {"link followed by a second value",
       {"POST", Versions(v2_) + "/attachment-links", link + " {}", owner_, json, "k16"},
       400,
       "INVALID_REQUEST"},
      {"link body over 64 KiB",
       {"POST", Versions(v2_) + "/attachment-links",
        link.substr(0, link.size() - 1) + std::string(64 * 1024, ' ') + "}", owner_, json, "k17"},
       400,
       "INVALID_REQUEST"},
      {"link body that is an array",
       {"POST", Versions(v2_) + "/attachment-links", "[]", owner_, json, "k18"},
       400,
       "INVALID_REQUEST"},
      {"link id no uuid",
       {"POST", Versions(v2_) + "/attachment-links",
        R"({"attachmentId":"nope","attachmentVersionId":")" + a.attachment_version_id.ToString() +
            "\"}",
        owner_, json, "k19"},
       422,
       "VALIDATION_ERROR"},
      {"link body null",
       {"POST", Versions(v2_) + "/attachment-links", "null", owner_, json, "k20"},
       422,
       "VALIDATION_ERROR"},
      {"copy without a source",
       {"POST", Versions(v2_) + "/attachment-copies", "{}", owner_, json, "k21"},
       422,
       "VALIDATION_ERROR"},
      {"link onto the version that holds it",
       {"POST", v1 + "/attachment-links", link, owner_, json, "k22"},
       404,
       "NOT_FOUND"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so a line logged by one case cannot be counted against the
    // next.
    base::http::LogRecorder log;
    base::http::ResponseRecorder rec = Do(c.call);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    // A HEAD answer has no body.
    if (c.call.method != "HEAD") {
      EXPECT_EQ(rec.body(), Code(c.code));
    }
    // The server's own failures are logged; refusals of a request are not.
    if (c.logged.empty()) {
      // Compared with the empty string, so an unexpected line of whatever kind fails a case that
      // should be silent.
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
  }
  // Checked once after the whole table. A mismatch says that some case wrote something but not
  // which one; move the checks into the loop to find it.
  EXPECT_EQ(db_.Files(), files);
  EXPECT_EQ(db_.Rows(), rows);
}

// A quote the actor may not see and one that does not exist get the same status and body, so the
// answer does not reveal whether an id is in use.
TEST_F(HandlerTest, QuotesTheActorMayNotSeeAreNotFound) {
  const MutationResult a = Upload(v1_, "k0", "a.txt", "a");
  // From here on viewer_ can no longer read the owner's quotes. The fixture starts with the
  // restriction off.
  db_.SetRestriction(true);
  const std::string v1 = Versions(v1_);
  // The last two calls come from the owner with newly generated ids. They are well formed, so they
  // pass the id check and reach the lookup, unlike the "x" ids that give 400.
  const Call kCalls[] = {
      {"GET", v1 + "/attachments", "", viewer_},
      {"GET", v1 + "/attachment-candidates", "", viewer_},
      {"POST", v1 + "/attachments", MultipartBody("a.txt", "b"), viewer_, kMultipartType, "k1"},
      {"GET", Content(a.attachment_version_id), "", viewer_},
      {"GET", Versions(base::uuid::NewV4()) + "/attachments", "", owner_},
      {"GET", Content(base::uuid::NewV4()), "", owner_},
  };
  for (const Call& c : kCalls) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec = Do(c);
    EXPECT_EQ(rec.code(), 404);
    EXPECT_EQ(rec.body(), Code("NOT_FOUND"));
  }
  // A stored file gone from the disk is not found either.
  std::filesystem::remove(
      db_.attachments()->StoragePath(db_.StorageKey(a.attachment_version_id)).value_or(""));
  // The database row is still there and the owner may see it, so the access check passes and the
  // 404 has to come from opening the file.
  base::http::ResponseRecorder gone =
      Do({.method = "GET", .target = Content(a.attachment_version_id), .actor = owner_});
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.body(), Code("NOT_FOUND"));
}

// A stored file that the disk has shortened is refused whole, before any byte, however large it
// is and whatever part is asked for; the log names the version and its file as damaged once; a
// copy of it stores nothing.
TEST_F(HandlerTest, AStoredFileFoundShortIsAnInternalErrorNamedInTheLog) {
  // size is what gets uploaded and recorded, on_disk what is left of the file afterwards.
  struct Case {
    std::string name;
    std::size_t size, on_disk;
    std::string range;
  };
  // The range case asks for bytes 0 to 99 while 500,000 are still there. Those bytes could be
  // served, yet the file must be refused because it is shorter than recorded. The last case leaves
  // 1,048,575 of 1,048,576 bytes, the smallest loss there can be.
  const Case kCases[] = {
      {"small", 40'000, 20'000, ""},
      {"past the server's buffers", 1 << 20, 500'000, ""},
      {"a range within what is left", 1 << 20, 500'000, "bytes=0-99"},
      {"one byte short", 1 << 20, (1 << 20) - 1, ""},
  };
  // Gives each case its own key. All cases share one database, and a repeated key with other
  // content would be refused with 409 before the test reached its point.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(n++);
    const MutationResult a = Upload(v1_, key, "plan.pdf", std::string(c.size, 'p'));
    const std::string storage_key = db_.StorageKey(a.attachment_version_id);
    // Shortens the file directly on disk, so the database keeps the original size and the two
    // disagree.
    std::filesystem::resize_file(db_.attachments()->StoragePath(storage_key).value_or(""),
                                 c.on_disk);
    // Starts after the upload, so the count of one line below covers the download alone.
    const base::log::Capture log;
    base::http::ResponseRecorder rec = Do({.method = "GET",
                                           .target = Content(a.attachment_version_id),
                                           .actor = owner_,
                                           .range = c.range});
    EXPECT_EQ(rec.code(), 500);
    // Cut short: a body that went out would be pages of content.
    EXPECT_EQ(rec.body().substr(0, 100), Code("INTERNAL_ERROR"));
    EXPECT_FALSE(rec.abandoned());
    const std::string text = log.Text();
    // Each log line ends in a newline, so counting newlines counts lines. Two would mean the
    // damage was reported twice for one request.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(storage_key), std::string::npos) << text;
    EXPECT_NE(text.find(a.attachment_version_id.ToString()), std::string::npos) << text;
    EXPECT_NE(text.find("damaged"), std::string::npos) << text;

    // Taken anew in each round, because the upload at the top of the loop adds a file and rows of
    // its own.
    const std::set<std::string> files = db_.Files();
    const std::int64_t rows = db_.Rows();
    // A copy has to read the source file, so it meets the same damage. It has its own key, since
    // the upload already used the plain one.
    base::http::ResponseRecorder copied =
        Do({.method = "POST",
            .target = Versions(v2_) + "/attachment-copies",
            .body = R"({"attachmentVersionId":")" + a.attachment_version_id.ToString() + "\"}",
            .actor = owner_,
            .content_type = "application/json",
            .key = key + "-copy"});
    EXPECT_EQ(copied.code(), 500) << copied.body().substr(0, 100);
    EXPECT_EQ(db_.Files(), files);
    EXPECT_EQ(db_.Rows(), rows);
  }
}

// mkfifo fails if the path exists, so the stored file must be removed first. A failed ASSERT in
// these helpers leaves only the helper; the test itself carries on.
void MakeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// Binding a Unix socket creates its file, which stays on disk after the descriptor is closed. That
// leaves a path of the socket type with nobody listening.
void MakeSocket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so at least one byte of sun_path stays zero from the initialization above and
  // terminates the copied path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // EXPECT and not ASSERT, so that a failed bind still reaches the close below.
  EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

void MakeFolder(const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)); }

// Whatever stands where a stored file should be and is no regular file is refused at once, as a
// short file is, with the same line in the log, on each route that reads stored files. A FIFO
// above all: a plain open of it holds the handler thread until a writer comes, and with it the
// server's shutdown. Each call runs apart and a writer comes after a generous bound, so a handler
// that waits fails the test instead of holding it.
TEST_F(HandlerTest, AStoredFileThatIsNoRegularFileIsAnInternalErrorAtOnce) {
  // make puts the special file at the path it is given; the path must be free by then.
  struct Case {
    std::string name;
    void (*make)(const std::string& path);
  };
  const Case kCases[] = {{"fifo", MakeFifo}, {"socket", MakeSocket}, {"folder", MakeFolder}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(n++);
    const MutationResult a = Upload(v1_, key, "plan.pdf", "%PDF-1.7");
    const std::string storage_key = db_.StorageKey(a.attachment_version_id);
    const std::string path = db_.attachments()->StoragePath(storage_key).value_or("");
    // Frees the name for make. It also catches an empty path from a failed StoragePath, because
    // remove then returns false.
    ASSERT_TRUE(std::filesystem::remove(path));
    c.make(path);
    // Taken after the swap, so replacing the file does not count as a change made by the handler.
    const std::set<std::string> files = db_.Files();
    const std::int64_t rows = db_.Rows();
    // Covers a whole download, a range and a copy, which all have to open the stored file. The
    // range shows that asking for a few bytes does not get around the check.
    const Call kCalls[] = {
        {.method = "GET", .target = Content(a.attachment_version_id), .actor = owner_},
        {.method = "GET",
         .target = Content(a.attachment_version_id),
         .actor = owner_,
         .range = "bytes=0-3"},
        {.method = "POST",
         .target = Versions(v2_) + "/attachment-copies",
         .body = R"({"attachmentVersionId":")" + a.attachment_version_id.ToString() + "\"}",
         .actor = owner_,
         .content_type = "application/json",
         .key = key + "-copy"},
    };
    for (const Call& call : kCalls) {
      SCOPED_TRACE(call.method + " " + call.target + " " + call.range);
      const base::log::Capture log;
      // launch::async forces a thread of its own. Under the default policy the call could be
      // deferred until get(), and wait_for would then report "deferred" without the handler having
      // started.
      std::future<base::http::ResponseRecorder> answer =
          std::async(std::launch::async, [&] { return Do(call); });
      if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the handler waited on the stored file";
        // Opening the write end releases a handler blocked in opening the FIFO. O_NONBLOCK makes
        // this open fail instead of hanging when no reader is there. Closing it at once gives a
        // reader end of file, so the get() below can return.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      }
      // Waits for the thread to finish, so the log is complete before it is read.
      base::http::ResponseRecorder rec = answer.get();
      EXPECT_EQ(rec.code(), 500);
      EXPECT_EQ(rec.body(), Code("INTERNAL_ERROR"));
      const std::string text = log.Text();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_NE(text.find(storage_key), std::string::npos) << text;
      EXPECT_NE(text.find(a.attachment_version_id.ToString()), std::string::npos) << text;
      EXPECT_NE(text.find("damaged"), std::string::npos) << text;
    }
    // Checked after the three calls, so a copy that failed must have left neither a file nor a row
    // behind.
    EXPECT_EQ(db_.Files(), files);
    EXPECT_EQ(db_.Rows(), rows);
  }
}

TEST_F(HandlerTest, UploadsReplayListAndServeTheirContent) {
  // Twenty different characters whose place can be read off: the digits stand at their own index
  // and "a" is at 10. A range that is off by one therefore gives a visibly different body.
  const std::string content = "0123456789abcdefghij";
  base::http::ResponseRecorder first =
      Do({.method = "POST",
          .target = Versions(v1_) + "/attachments",
          .body = MultipartBody("報價單.txt", content, "text/plain; charset=utf-8", "Quote sheet"),
          .actor = owner_,
          .key = "upload-1"});
  ASSERT_EQ(first.code(), 201) << first.body();
  const MutationResult a = ResultOf(first.body());
  EXPECT_EQ(first.body(), "{\"data\":{\"attachmentId\":\"" + a.attachment_id.ToString() +
                              "\",\"attachmentVersionId\":\"" + a.attachment_version_id.ToString() +
                              "\"}}\n");
  const std::set<std::string> files = db_.Files();
  // The same key with the same request must return the first answer word for word and store no
  // second file, so a client can repeat an upload after losing the answer.
  base::http::ResponseRecorder replay =
      Do({.method = "POST",
          .target = Versions(v1_) + "/attachments",
          .body = MultipartBody("報價單.txt", content, "text/plain; charset=utf-8", "Quote sheet"),
          .actor = owner_,
          .key = "upload-1"});
  EXPECT_EQ(replay.code(), 201);
  EXPECT_EQ(replay.body(), first.body());
  EXPECT_EQ(db_.Files(), files);
  // Same key, but different content. Handing back the earlier ids would tell the client that a
  // file was stored which never was, hence the 409.
  base::http::ResponseRecorder reused = Do({.method = "POST",
                                            .target = Versions(v1_) + "/attachments",
                                            .body = MultipartBody("報價單.txt", "other"),
                                            .actor = owner_,
                                            .key = "upload-1"});
  EXPECT_EQ(reused.code(), 409);
  EXPECT_EQ(reused.body(), Code("IDEMPOTENCY_KEY_REUSED"));

  const MutationResult b = Upload(v1_, "upload-2", "plan.pdf", "%PDF", "application/pdf");
  base::http::ResponseRecorder listed =
      Do({.method = "GET", .target = Versions(v1_) + "/attachments", .actor = viewer_});
  ASSERT_EQ(listed.code(), 200);
  // The expected time is UTC without a fraction of a second, so the comparison below holds only if
  // the answer shows none either.
  const std::string created_at = db_.Text(
      "SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
      "attachment_versions WHERE id = $1",
      a.attachment_version_id);
  // Cuts the listing at the comma before b's entry, leaving a's entry exactly. If b were missing,
  // find would return npos, substr would keep the whole body, and the comparison would fail on the
  // closing brackets. Comparing the text also pins the order of the members, and with it a before
  // b.
  EXPECT_EQ(listed.body().substr(0, listed.body().find(",{\"id\":\"" + b.attachment_id.ToString())),
            "{\"data\":[{\"id\":\"" + a.attachment_id.ToString() +
                "\",\"displayName\":\"Quote sheet\",\"displayOrder\":0,"
                "\"currentAttachmentVersionId\":\"" +
                a.attachment_version_id.ToString() + "\",\"versions\":[{\"id\":\"" +
                a.attachment_version_id.ToString() +
                "\",\"versionNo\":1,\"originalFilename\":\"報價單.txt\","
                "\"mimeType\":\"text/plain; charset=utf-8\",\"sizeBytes\":20,"
                "\"sha256\":\"" +
                db_.Text("SELECT sha256 FROM attachment_versions WHERE id = $1",
                         a.attachment_version_id) +
                "\",\"createdAt\":\"" + created_at + "\"}]}");
  EXPECT_NE(listed.body().find("\"displayOrder\":1"), std::string::npos);

  // Asked for v2_, the list offers what v1_ holds. The viewer may ask because listing needs only
  // the right to view.
  base::http::ResponseRecorder candidates =
      Do({.method = "GET", .target = Versions(v2_) + "/attachment-candidates", .actor = viewer_});
  ASSERT_EQ(candidates.code(), 200);
  EXPECT_NE(candidates.body().find("\"sourceQuoteVersionId\":\"" + v1_.ToString() +
                                   "\",\"sourceVersionNo\":1"),
            std::string::npos)
      << candidates.body();

  // The download, whole and in parts, dated by the version's creation.
  const std::string last_modified = base::http::FormatHTTPDate(std::stoll(
      db_.Text("SELECT extract(epoch FROM created_at)::bigint::text FROM attachment_versions "
               "WHERE id = $1",
               a.attachment_version_id)));
  struct Case {
    std::string name, range;
    int status;
    std::string body, content_range;
  };
  const std::string size = std::to_string(content.size());
  // Ranges count from 0 and include both ends, so with 20 bytes the last is 19. "bytes=-3" starts
  // at 20 - 3 = 17 and gives "hij"; "bytes=15-" runs from 15 to 19. "bytes=20-" starts one past
  // the last byte, so nothing can be served and the answer is 416 with the size alone.
  const Case kCases[] = {
      {"whole", "", 200, content, ""},
      {"range", "bytes=2-5", 206, "2345", "bytes 2-5/" + size},
      {"suffix", "bytes=-3", 206, "hij", "bytes 17-19/" + size},
      {"open end", "bytes=15-", 206, "fghij", "bytes 15-19/" + size},
      // A suffix longer than the file is the whole file (RFC 9110); an empty one is unsatisfiable.
      {"suffix past the start", "bytes=-100", 206, content, "bytes 0-19/" + size},
      {"empty suffix", "bytes=-0", 416, "", "bytes */" + size},
      {"past the end", "bytes=" + size + "-", 416, "", "bytes */" + size},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder rec = Do({.method = "GET",
                                           .target = Content(a.attachment_version_id),
                                           .actor = viewer_,
                                           .content_type = "",
                                           .range = c.range});
    ASSERT_EQ(rec.code(), c.status) << rec.body();
    // Empty for the whole file, because a 200 carries no Content-Range.
    EXPECT_EQ(rec.header().Get("Content-Range"), c.content_range);
    // A 416 carries no part of the file, so the checks on content and its headers do not apply.
    if (c.status == 416) continue;
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
    // The name is not ASCII, so it goes out in the filename* form: three characters of three UTF-8
    // bytes each make nine percent escapes. The plain ASCII name further down uses the simple
    // form.
    EXPECT_EQ(rec.header().Get("Content-Disposition"),
              "attachment; filename*=utf-8''%E5%A0%B1%E5%83%B9%E5%96%AE.txt");
    // The length of what is sent and not of the file: 4 for "bytes=2-5".
    EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.header().Get("Last-Modified"), last_modified);
  }
  base::http::ResponseRecorder whole = Do({.method = "GET",
                                           .target = Content(a.attachment_version_id),
                                           .actor = owner_,
                                           .content_type = ""});
  // Sends the server's own Last-Modified back, as a browser with a cached copy does. The file is
  // no newer than that date, so the answer is 304 without a body or a Content-Length.
  base::http::ResponseRecorder unchanged =
      Do({.method = "GET",
          .target = Content(a.attachment_version_id),
          .actor = owner_,
          .content_type = "",
          .if_modified_since = std::string(whole.header().Get("Last-Modified"))});
  EXPECT_EQ(unchanged.code(), 304);
  EXPECT_EQ(unchanged.body(), "");
  EXPECT_EQ(unchanged.header().Get("Content-Length"), "");

  base::http::ResponseRecorder plain = Do({.method = "GET",
                                           .target = Content(b.attachment_version_id),
                                           .actor = owner_,
                                           .content_type = ""});
  EXPECT_EQ(plain.body(), "%PDF");
  EXPECT_EQ(plain.header().Get("Content-Disposition"), "attachment; filename=plan.pdf");
  EXPECT_EQ(plain.header().Get("Content-Type"), "application/pdf");
}

// The steps build on each other: the link puts the attachment on v2_, the new version is added
// through v2_, and the copy takes that newer version to v3.
TEST_F(HandlerTest, VersionsLinksAndCopiesOverHttp) {
  const MutationResult a = Upload(v1_, "k1", "a.txt", "one");
  const std::string link = R"({"attachmentId":")" + a.attachment_id.ToString() +
                           R"(","attachmentVersionId":")" + a.attachment_version_id.ToString() +
                           "\"}";
  base::http::ResponseRecorder linked = Do({.method = "POST",
                                            .target = Versions(v2_) + "/attachment-links",
                                            .body = link,
                                            .actor = owner_,
                                            .content_type = "application/json",
                                            .key = "k2"});
  ASSERT_EQ(linked.code(), 201) << linked.body();
  // A link shares the attachment instead of duplicating it, so the answer names the same two ids
  // as the upload.
  EXPECT_EQ(ResultOf(linked.body()), a);
  // Uses a new key, so this is no replay of the first link but a second attempt, refused because
  // v2_ already holds the attachment.
  base::http::ResponseRecorder again = Do({.method = "POST",
                                           .target = Versions(v2_) + "/attachment-links",
                                           .body = link,
                                           .actor = owner_,
                                           .content_type = "application/json",
                                           .key = "k3"});
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(again.body(), Code("CASE_STATE_CONFLICT"));

  base::http::ResponseRecorder versioned =
      Do({.method = "POST",
          .target = Versions(v2_) + "/attachments/" + a.attachment_id.ToString() + "/versions",
          .body = MultipartBody("a2.txt", "two"),
          .actor = owner_,
          .key = "k4"});
  ASSERT_EQ(versioned.code(), 201) << versioned.body();
  const MutationResult a2 = ResultOf(versioned.body());
  // Adding a version keeps the attachment's id; the version id is what the copy below names.
  EXPECT_EQ(a2.attachment_id, a.attachment_id);

  const Uuid v3 = db_.AddVersion(case_, 3);
  base::http::ResponseRecorder copied =
      Do({.method = "POST",
          .target = Versions(v3) + "/attachment-copies",
          .body = R"({"attachmentVersionId":")" + a2.attachment_version_id.ToString() +
                  R"(","displayName":"Copy"})",
          .actor = owner_,
          .content_type = "application/json",
          .key = "k5"});
  ASSERT_EQ(copied.code(), 201) << copied.body();
  const MutationResult copy = ResultOf(copied.body());
  // Unlike a link, a copy is an attachment of its own.
  EXPECT_NE(copy.attachment_id, a.attachment_id);
  base::http::ResponseRecorder content = Do({.method = "GET",
                                             .target = Content(copy.attachment_version_id),
                                             .actor = owner_,
                                             .content_type = ""});
  // "two" and not "one": the copy was made from the version named in the request, the second, not
  // from the attachment's first.
  EXPECT_EQ(content.body(), "two");
  // The download name comes from the original file name, so the display name "Copy" does not
  // appear in it.
  EXPECT_EQ(content.header().Get("Content-Disposition"), "attachment; filename=a2.txt");
}

}  // namespace
}  // namespace attachments
