/*
 * Runs the file handler and ServeContent against a recorder and compares status, header fields and
 * body, mostly from tables of cases. The fixture builds a fresh directory tree for each test and
 * runs its tests once per resolve mode, through a handler over real files. The ServeContent tests
 * skip path lookup and pass content straight in, with a fixed modification time so that date
 * headers have known answers. Tests share no state, so they can run in any order.
 */
#include "base/http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/http/http_date.h"
#include "base/http/httptest.h"

namespace base::http {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& data) {
  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of this
  // statement, so the data is in the file before a handler can open it.
  std::ofstream(p, std::ios::binary) << data;
}

// A served root and, beside it, a secret that no request may reach.
class FileServerTest : public ::testing::TestWithParam<ResolveMode> {
 protected:
  // The tree holds one entry for each kind of lookup: plain files, a directory with an index
  // (sub), one without (dir), links that lead outside the root, one that stays inside, and a FIFO.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fileserver-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so it needs the string's own
    // writable buffer, and tmpl holds the created path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "sub");
    WriteFile(base_ / "secret.txt", "secret");
    WriteFile(root_ / "index.html", "<p>home</p>");
    WriteFile(root_ / "a.txt", "hello");
    WriteFile(root_ / "STYLE.CSS", "p{}");
    WriteFile(root_ / "sub" / "index.html", "<p>sub</p>");
    WriteFile(root_ / "dir" / "file.bin", "x");
    // An absolute target, a relative one and a linked parent directory are three separate ways out
    // of the root; inner is the contrast, a link whose target stays beneath it.
    fs::create_symlink(base_ / "secret.txt", root_ / "escape");
    fs::create_symlink("../secret.txt", root_ / "relescape");
    fs::create_directory_symlink(base_, root_ / "dirlink");
    fs::create_symlink("a.txt", root_ / "inner");
    // A FIFO exists under the root but is not a regular file. A plain blocking open of it for
    // reading would wait for a writer, so a handler that did so would hang here rather than fail.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }
  // remove_all deletes symlinks themselves and does not follow them, so dirlink, which points back
  // at base_, causes no loop.
  void TearDown() override { fs::remove_all(base_); }

  ResponseRecorder Get(std::string_view method, std::string_view target,
                       FileServerOptions opts = {}) {
    // The test parameter overrides whatever resolve mode the caller put in opts, so a test cannot
    // step out of the mode it is being run for.
    opts.resolve = GetParam();
    Handler h = FileServer(root_.string(), opts);
    TestRequest req = NewRequest(method, target);
    ResponseRecorder rec;
    h(rec, req);
    return rec;
  }

  fs::path base_, root_;
};

TEST_P(FileServerTest, ServesFilesAndRefusesEverythingElse) {
  bool walk = GetParam() == ResolveMode::kWalk;
  struct Case {
    std::string method, target;
    int status;
    std::string body;         // checked for 200
    std::string type_or_loc;  // Content-Type for 200, Location for 301
  };
  // The 400 rows show that a dot-dot segment is refused outright, even when percent-encoded or
  // when /dir/.. would stay inside the root. The 405 for DELETE on a missing file shows that the
  // method is judged before the lookup.
  const Case kCases[] = {
      {"GET", "/a.txt", 200, "hello", "text/plain; charset=utf-8"},
      {"HEAD", "/a.txt", 200, "hello", "text/plain; charset=utf-8"},
      {"GET", "/STYLE.CSS", 200, "p{}", "text/css; charset=utf-8"},
      {"GET", "/dir/file.bin", 200, "x", "application/octet-stream"},
      {"GET", "/", 200, "<p>home</p>", "text/html; charset=utf-8"},
      {"GET", "/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"GET", "/sub?x=1", 301, "", "sub/?x=1"},
      {"GET", "/a.txt/", 301, "", "../a.txt"},
      {"GET", "/dir/", 404, "", ""},
      {"GET", "/missing", 404, "", ""},
      {"GET", "/escape", 404, "", ""},
      {"GET", "/relescape", 404, "", ""},
      {"GET", "/dirlink/secret.txt", 404, "", ""},
      {"GET", "/pipe", 404, "", ""},
      // The type follows the name asked for, not the symlink target.
      {"GET", "/inner", walk ? 404 : 200, "hello", "application/octet-stream"},
      {"GET", "/../secret.txt", 400, "", ""},
      {"GET", "/%2e%2e/secret.txt", 400, "", ""},
      {"GET", "/dir/..", 400, "", ""},
      {"GET", "/a%00.txt", 400, "", ""},
      {"POST", "/a.txt", 405, "", ""},
      {"DELETE", "/missing", 405, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec = Get(c.method, c.target);
    EXPECT_EQ(rec.code(), c.status);
    // Checked whatever the status is, so an error body that repeated a target such as
    // /../secret.txt would fail here as well as a leak of the file.
    EXPECT_EQ(rec.body().find("secret"), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(rec.body(), c.method == "HEAD" ? "" : c.body);
      EXPECT_EQ(rec.header().Get("Content-Type"), c.type_or_loc);
      // The length is that of the full content even for HEAD: HEAD /a.txt must give an empty body
      // and a Content-Length of 5.
      EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(rec.header().Get("Accept-Ranges"), "bytes");
      // The files were written moments ago, so the exact time is unknown and the field only has to
      // parse.
      EXPECT_TRUE(ParseHTTPDate(rec.header().Get("Last-Modified")).has_value());
    }
    if (c.status == 301) {
      // Locations are relative, so they still hold when the handler is mounted under a prefix:
      // sub/?x=1 seen from /sub leads to /sub/?x=1, and ../a.txt seen from /a.txt/ leads to
      // /a.txt.
      EXPECT_EQ(rec.header().Get("Location"), c.type_or_loc);
    }
    if (c.status == 405) {
      EXPECT_EQ(rec.header().Get("Allow"), "GET, HEAD");
    }
  }
}

TEST_P(FileServerTest, LargeFileGoesOutInChunks) {
  std::string big(300 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte chunk, so a chunk
  // that is repeated or sent out of order changes the body.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  WriteFile(root_ / "big.bin", big);
  FileServerOptions opts;
  opts.chunk_bytes = 64 * 1024;
  ResponseRecorder rec = Get("GET", "/big.bin", opts);
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(rec.body() == big);
  // 300 * 1024 + 7 is 307207 bytes: four chunks of 65536 make 262144, and a fifth write carries
  // the remaining 45063.
  EXPECT_EQ(rec.write_calls(), 5u);
}

TEST_P(FileServerTest, ModificationTimeDrivesConditionalGet) {
  ::timespec times[2] = {{784111777, 0}, {784111777, 0}};
  // Sets access and modification time to the same instant as the header below, with zero
  // nanoseconds because HTTP dates carry whole seconds. Equal times count as not modified, hence
  // the 304.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
  Handler h = FileServer(root_.string(), {.resolve = GetParam()});
  TestRequest req = NewRequest("GET", "/a.txt");
  req.header.Set("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  ResponseRecorder rec;
  h(rec, req);
  EXPECT_EQ(rec.code(), 304);
  EXPECT_EQ(rec.header().Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(rec.body(), "");
}

// The two concrete modes are named outright; kAuto would pick between them by kernel and leave one
// untested on a given machine.
INSTANTIATE_TEST_SUITE_P(Modes, FileServerTest,
                         ::testing::Values(ResolveMode::kOpenat2, ResolveMode::kWalk),
                         [](const auto& info) {
                           return info.param == ResolveMode::kWalk ? std::string("Walk")
                                                                   : std::string("Openat2");
                         });

// Only the last extension of the last path component counts: a.html.exe is not HTML, and the dot
// in dir.html/file belongs to the directory.
TEST(ContentTypeFor, UsesTheTable) {
  struct Case {
    std::string name, want;
  };
  const Case kCases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"x/app.mjs", "text/javascript; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"p.PNG", "image/png"},
      {"p.jpeg", "image/jpeg"},
      {"p.jpg", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"m.wasm", "application/wasm"},
      {"r.txt", "text/plain; charset=utf-8"},
      {"q.pdf", "application/pdf"},
      {"noext", "application/octet-stream"},
      {"a.html.exe", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentTypeFor(c.name), c.want);
  }
}

// Owns copies of the results, since the recorder ends with the helper that fills this in.
struct Served {
  int status;
  std::string body;
  Header header;
};

Served ServeString(std::string data, std::vector<std::pair<std::string, std::string>> headers,
                   std::string etag = "", std::string method = "GET") {
  TestRequest req = NewRequest(method, "/f.txt");
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  ResponseRecorder rec;
  // ServeContent takes the tag from the response header, so it must be set before the call. An
  // empty etag leaves the field out altogether, which is the case without a validator.
  if (!etag.empty()) rec.header().Set("ETag", etag);
  StringContent content(std::move(data));
  ServeContent(rec, req, "f.txt", 784111777, content);
  return {rec.code(), rec.body(), rec.header()};
}

TEST(ServeContent, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // With 10 bytes, -3 starts at 10 - 3 = 7, while -30 and 8-100 are cut to what exists. In 0-1,20-
  // the second range lies past the end and is dropped, leaving one range and a 206. A well-formed
  // range that misses the content gets 416 with the size in Content-Range; a malformed one,
  // including a number too large for 64 bits, gets 416 without it.
  const Case kCases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes= 2-2 ", 206, "2", "bytes 2-2/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"bytes=0-1,20-", 206, "01", "bytes 0-1/10"},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"bytes=abc", 416, "invalid range\n", ""},
      {"bytes=-", 416, "invalid range\n", ""},
      {"bytes=99999999999999999999-", 416, "invalid range\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.range);
    Served s = ServeString("0123456789", {{"Range", c.range}});
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.header.Get("Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // Empty content has no byte 0 to offer, yet the open range is answered with a plain 200 and not
  // a 416.
  Served empty = ServeString("", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 200);
}

TEST(ServeContent, Preconditions) {
  // kT is the modification time ServeString passes, 784111777, and kBefore is one second earlier,
  // so the cases sit on either side of the comparison.
  const std::string kT = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string etag;
    int status;
  };
  // If-None-Match compares weakly, so W/"v1" matches "v1", while If-Match needs a strong match and
  // gives 412. When both are sent, If-None-Match decides and If-Modified-Since is ignored. A stale
  // If-Range drops the range and sends the whole content.
  const Case kCases[] = {
      {"inm match", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {"inm weak match", {{"If-None-Match", "\"x\", W/\"v1\""}}, "\"v1\"", 304},
      {"inm star", {{"If-None-Match", "*"}}, "\"v1\"", 304},
      {"inm other", {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200},
      {"inm without etag", {{"If-None-Match", "\"v1\""}}, "", 200},
      {"inm wins over ims",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kT}},
       "\"v1\"",
       200},
      {"im match", {{"If-Match", "\"v1\""}}, "\"v1\"", 200},
      {"im other", {{"If-Match", "\"v2\""}}, "\"v1\"", 412},
      {"im weak is not strong", {{"If-Match", "W/\"v1\""}}, "\"v1\"", 412},
      {"im without etag", {{"If-Match", "\"v1\""}}, "", 412},
      {"ims same", {{"If-Modified-Since", kT}}, "", 304},
      {"ims earlier", {{"If-Modified-Since", kBefore}}, "", 200},
      {"ims unparsable", {{"If-Modified-Since", "yesterday"}}, "", 200},
      {"ius earlier", {{"If-Unmodified-Since", kBefore}}, "", 412},
      {"ius same", {{"If-Unmodified-Since", kT}}, "", 200},
      {"if-range etag match", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, "\"v1\"", 206},
      {"if-range etag stale", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, "\"v1\"", 200},
      {"if-range date match", {{"Range", "bytes=0-0"}, {"If-Range", kT}}, "", 206},
      {"if-range date stale", {{"Range", "bytes=0-0"}, {"If-Range", kBefore}}, "", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Served s = ServeString("0123456789", c.headers, c.etag);
    EXPECT_EQ(s.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(s.body, "");
      EXPECT_FALSE(s.header.Has("Content-Type"));
      // With an ETag the validator is the tag; Last-Modified is dropped as Go does.
      EXPECT_EQ(s.header.Has("Last-Modified"), c.etag.empty());
    }
    if (c.status == 200) {
      EXPECT_EQ(s.body, "0123456789");
    }
  }
  // For a method other than GET or HEAD a matching If-None-Match means 412, not 304. ServeContent
  // does not refuse POST itself; the 405 comes from FileServer.
  Served post = ServeString("x", {{"If-None-Match", "\"v1\""}}, "\"v1\"", "POST");
  EXPECT_EQ(post.status, 412);
}

// Content that holds fewer bytes than it claims, read from a file or through ReadAt: once the
// header is out, the answer is given up rather than closed as if the part sent were the whole.
TEST(ServeContent, ContentThatEndsShortIsGivenUp) {
  // Claims 20 bytes but yields 10 from offset 0 and fails at later offsets, so the error arrives
  // only once the first part has been read.
  struct HalfSource : ContentSource {
    std::uint64_t size() const override { return 20; }
    Result<size_t> ReadAt(std::uint64_t offset, char* buf, size_t n) override {
      if (offset > 0) return Fail("disk read failed");
      std::fill_n(buf, std::min<size_t>(n, 10), 'h');
      return std::min<size_t>(n, 10);
    }
  };
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("0123456789", file), 0);
  // FileContent reads through the descriptor, so bytes still in the stdio buffer would be
  // invisible to it.
  ASSERT_EQ(std::fflush(file), 0);
  FileContent whole_file(::fileno(file), 10);
  // Both sources borrow one descriptor. Reads go by explicit offset, so neither the position left
  // by fputs nor the earlier case affects this one.
  FileContent short_file(::fileno(file), 20);
  HalfSource half;
  struct Case {
    std::string name;
    ContentSource* content;
    bool given_up;
  };
  const Case kCases[] = {
      {"a whole file", &whole_file, false},
      {"a file shorter than its size", &short_file, true},
      {"a read that fails midway", &half, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRequest req = NewRequest("GET", "/f.txt");
    ResponseRecorder rec;
    ServeContent(rec, req, "f.txt", 784111777, *c.content);
    EXPECT_EQ(rec.abandoned(), c.given_up);
    // The claimed size, 20 for the short ones, has already been announced when the shortfall
    // shows, which is why giving up is the only signal left.
    EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(c.content->size()));
  }
  std::fclose(file);
}

}  // namespace
}  // namespace base::http
