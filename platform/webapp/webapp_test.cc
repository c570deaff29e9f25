/*
 * Builds a small folder tree on disk for each test and drives a WebApp over it in process, with
 * recorded responses in place of a listener. The fixture writes a web folder and, beside it, a
 * folder that two symlinks point to; the tests make a WebApp from the first and compare status,
 * body and chosen headers. The start page is read when the WebApp is made, while other files are
 * looked up per request, so the order of writing files, calling New and changing them decides what
 * a test shows.
 */
#include "platform/webapp/webapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/http/httptest.h"

namespace platform::webapp {
namespace {

namespace fs = std::filesystem;

// Differs from the text of docs/index.html, so a body tells the start page from a folder's own
// index.
constexpr char kIndex[] = "<!doctype html><title>Varnestra</title>";
constexpr char kAppJs[] = "console.log('app');\n";
constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kNotFound[] = "404 page not found\n";

// Creates missing parent folders, so nested paths can be written in any order, and replaces an
// existing file. The stream is a temporary: it is closed by the end of the statement, so the bytes
// are on disk for the next call.
void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A web folder beside a folder outside it that symlinks try to reach.
class WebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/webapp-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // One level below the root, so that "/../outside/secret.txt" would name an existing file if
    // dot segments could climb out.
    web_ = root_ + "/web";
    WriteFile(web_ + "/index.html", kIndex);
    WriteFile(web_ + "/assets/app.js", kAppJs);
    WriteFile(web_ + "/robots.txt", "User-agent: *\n");
    // A folder with an index of its own: "/docs" still gets the start page, because a folder is
    // not a regular file.
    WriteFile(web_ + "/docs/index.html", "docs");
    WriteFile(root_ + "/outside/secret.txt", "secret");
    fs::create_symlink(root_ + "/outside/secret.txt", web_ + "/leak.txt");
    fs::create_symlink(root_ + "/outside", web_ + "/out");
  }
  // remove_all deletes a symlink itself and does not follow it.
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, web_;
};

TEST_F(WebAppTest, Routes) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // nullptr: not checked
    std::string body;
    const char* location = nullptr;
  };
  // The method is judged before the path: DELETE under "api/" is a 405, although GET there is a
  // 404. Dot segments and doubled slashes are resolved before the lookup, so
  // "/quotes/../assets/app.js" ends at assets/app.js.
  const Case cases[] = {
      {"GET", "/", 200, kHtml, kIndex},
      {"GET", "/quotes/123", 200, kHtml, kIndex},
      {"GET", "/quotes/123/", 200, kHtml, kIndex},
      {"GET", "/settings?tab=users", 200, kHtml, kIndex},
      {"HEAD", "/settings", 200, kHtml, ""},
      {"GET", "/quotes/123.json", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/assets/missing.js", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/assets/", 404, nullptr, kNotFound},
      {"GET", "/assets", 404, nullptr, kNotFound},
      {"GET", "/assets/deep/route", 404, nullptr, kNotFound},
      {"GET", "/healthcheck", 404, nullptr, kNotFound},
      {"GET", "/health/ready", 404, nullptr, kNotFound},
      {"GET", "/api/v1/b2b-gateway", 404, nullptr, kNotFound},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", kAppJs},
      {"GET", "/assets//./app.js", 200, "text/javascript; charset=utf-8", kAppJs},
      {"GET", "/quotes/../assets/app.js", 200, "text/javascript; charset=utf-8", kAppJs},
      {"GET", "/robots.txt", 200, "text/plain; charset=utf-8", "User-agent: *\n"},
      {"POST", "/settings", 405, nullptr, ""},
      {"DELETE", "/api/v1/items", 405, nullptr, ""},
      {"PUT", "/assets/app.js", 405, nullptr, ""},
      {"GET", "/index.html", 301, nullptr, "", "./"},
      {"GET", "/index.html?x=1", 301, nullptr, "", "./?x=1"},
      {"GET", "/docs/index.html", 301, nullptr, "", "./"},
      {"GET", "/docs", 200, kHtml, kIndex},
      {"GET", "/docs/missing.html", 404, nullptr, kNotFound},
      // Symlinks out of the folder resolve to nothing, whatever they point at.
      {"GET", "/leak.txt", 404, nullptr, kNotFound},
      {"GET", "/out/secret.txt", 404, nullptr, kNotFound},
      {"GET", "/../outside/secret.txt", 404, nullptr, kNotFound},
  };
  auto app = WebApp::New(web_);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  base::http::Handler handler = app->AsHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    base::http::ResponseRecorder rec;
    auto req = base::http::NewRequest(c.method, c.target);
    handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    if (c.content_type) {
      EXPECT_EQ(rec.header().Get("Content-Type"), c.content_type);
    }
    if (c.location) {
      EXPECT_EQ(rec.header().Get("Location"), c.location);
    }
    if (c.status == 405) {
      EXPECT_FALSE(rec.header().Has("Allow"));
    }
    EXPECT_FALSE(rec.header().Has("Cache-Control"));
  }
}

TEST_F(WebAppTest, FilesGetConditionalAndRangeAnswers) {
  auto app = WebApp::New(web_);
  ASSERT_TRUE(app.has_value());
  struct Case {
    const char* header;
    const char* value;
    int status;
    std::string body;
  };
  // A range includes both its ends, so bytes 0 to 6 are the seven letters of "console". The file
  // was written moments ago: a date in 2100 is later than its modification time and gives 304, one
  // in 1970 is earlier and gives the whole file.
  const Case cases[] = {
      {"Range", "bytes=0-6", 206, "console"},
      {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT", 304, ""},
      {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT", 200, kAppJs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    base::http::ResponseRecorder rec;
    auto req = base::http::NewRequest("GET", "/assets/app.js");
    req.header.Set(c.header, c.value);
    app->ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST_F(WebAppTest, StartPageIsFixedWhenBuilt) {
  auto app = WebApp::New(web_);
  ASSERT_TRUE(app.has_value());
  // Replaced after New, so a body equal to kIndex can only come from memory.
  WriteFile(web_ + "/index.html", "replaced");
  base::http::ResponseRecorder rec;
  auto req = base::http::NewRequest("GET", "/settings");
  app->ServeHTTP(rec, req);
  EXPECT_EQ(rec.body(), kIndex);
}

TEST_F(WebAppTest, NewNeedsARegularIndexInsideTheFolder) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& root, const std::string& web);
  };
  const Case cases[] = {
      {"missing",
       [](const std::string&, const std::string& web) { fs::remove(web + "/index.html"); }},
      {"a folder",
       [](const std::string&, const std::string& web) {
         fs::remove(web + "/index.html");
         fs::create_directory(web + "/index.html");
       }},
      {"a symlink out of the folder",
       [](const std::string& root, const std::string& web) {
         fs::remove(web + "/index.html");
         fs::create_symlink(root + "/outside/secret.txt", web + "/index.html");
       }},
      {"no web folder", [](const std::string&, const std::string& web) { fs::remove_all(web); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages the tree and needs a fresh one. TearDown goes first, because SetUp
    // overwrites root_ and the old folder's name would be lost.
    TearDown();
    SetUp();
    c.prepare(root_, web_);
    auto app = WebApp::New(web_);
    ASSERT_FALSE(app.has_value());
    EXPECT_TRUE(app.error().Message().starts_with("read web index: ")) << app.error().Message();
    // The symlink's target has this word in both its name and its content, so neither may reach
    // the message.
    EXPECT_EQ(app.error().Message().find("secret"), std::string::npos);
  }
}

TEST_F(WebAppTest, LoadFromEnvironment) {
  ::unsetenv(kWebDirVariable);
  auto none = LoadFromEnvironment();
  // The outer has_value belongs to the Result, the inner one to the optional: an unset variable is
  // a success that holds nothing.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ::setenv(kWebDirVariable, "", 1);
  EXPECT_FALSE(LoadFromEnvironment().value().has_value());

  ::setenv(kWebDirVariable, web_.c_str(), 1);
  auto loaded = LoadFromEnvironment();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->index(), kIndex);

  // The folder exists but has no index.html, so the failure comes from reading the index.
  const std::string empty = root_ + "/empty";
  fs::create_directory(empty);
  ::setenv(kWebDirVariable, empty.c_str(), 1);
  auto failed = LoadFromEnvironment();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("load web application: read web index: "))
      << failed.error().Message();
  ::unsetenv(kWebDirVariable);
}

}  // namespace
}  // namespace platform::webapp
