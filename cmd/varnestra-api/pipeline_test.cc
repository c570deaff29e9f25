// The loopback pipeline: which requests each switch sends where, where each caller check sits in
// the chain, and that the write freeze answers outside the header stages.
#include "cmd/varnestra-api/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/encoding/percent.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "cmd/varnestra-api/attribution.h"

namespace {

// A temporary attachment directory with no transfer markers beside it.
class AttachmentDir {
 public:
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable array and not a string
  // literal. The fresh root means that the data directory holds nothing but the attachments
  // directory.
  AttachmentDir() {
    char tmpl[] = "/tmp/pipeline-test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(path());
  }
  ~AttachmentDir() { std::filesystem::remove_all(root_); }
  std::string path() const { return root_ + "/data/attachments"; }

 private:
  std::string root_;
};

// A handler that appends its name to the body, so that a chain of them spells the route taken.
base::http::Handler Ends(std::string name) {
  return [name](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write(name); };
}
// The mark is written before the inner handler runs, so a body reads from the outermost gate
// inwards: Marks("session") around Ends("routes") yields "session>routes".
base::http::Middleware Marks(std::string name) {
  return [name](base::http::Handler next) -> base::http::Handler {
    return [name, next](base::http::ResponseWriter& w, base::http::Request& req) {
      (void)w.Write(name + ">");
      next(w, req);
    };
  };
}

std::shared_ptr<base::http::ServeMux> Routes() {
  auto mux = std::make_shared<base::http::ServeMux>();
  // Handle returns an error object that tests false on success. The single "/" pattern takes
  // whatever path gets as far as the mux, so "routes" at the end of a body shows that the route
  // table was reached.
  EXPECT_FALSE(mux->Handle("/", Ends("routes")));
  return mux;
}

// The pipeline over named ends, so that a body shows which branch a request took.
base::http::Handler Pipeline(const AttachmentDir& dir, bool frozen_at_start,
                             LoopbackGates gates = {}) {
  return AssembleLoopbackPipeline({
      .attachment_dir = dir.path(),
      .source_frozen_at_start = frozen_at_start,
      .local_admin = Ends("local-admin"),
      .credential_restore = Ends("restore"),
      .routes = Routes(),
      .gates = std::move(gates),
  });
}

struct PipelineAnswer {
  int status;
  std::string body;
  base::http::Header header;
};

// A new recorder for each call keeps the marks of one request out of the body of the next, so one
// pipeline can serve a whole table of cases.
PipelineAnswer Serve(const base::http::Handler& h, std::string method, std::string target) {
  base::http::TestRequest req = base::http::NewRequest(std::move(method), std::move(target));
  base::http::ResponseRecorder rec;
  h(rec, req);
  return {rec.code(), rec.body(), rec.header()};
}

// The marks turn the order of the gates into text that can be compared whole: a gate that is
// missing, doubled or in the wrong place changes the string.
TEST(LoopbackPipeline, SwitchesSendEachPathToItsBranchThroughItsGates) {
  AttachmentDir dir;
  const base::http::Handler pipeline =
      Pipeline(dir, false,
               {.attribution = Marks("attribution"),
                .session = Marks("session"),
                .terms = Marks("terms"),
                .maintenance = Marks("maintenance"),
                .pairing = [](base::http::Handler agent, base::http::Handler other) {
                  // The two handlers are captured by value because the closure runs long after the
                  // pairing function has returned.
                  return [agent, other](base::http::ResponseWriter& w, base::http::Request& req) {
                    (void)w.Write("pairing>");
                    (req.header.Get("Authorization") == "Bearer agent" ? agent : other)(w, req);
                  };
                }});
  struct Case {
    const char* method;
    const char* path;
    const char* route;
  };
  // The third row differs from the second in its last segment alone. It fails both exact
  // comparisons of the restore switch, starts with /api/v1/ and carries no agent token, so it
  // takes pairing, session, terms and maintenance to the routes.
  const Case kCases[] = {
      {"POST", "/api/v1/company-connection/credential-restore",
       "attribution>session>terms>restore"},
      {"GET", "/api/v1/company-connection/credential-restore/collect",
       "attribution>session>terms>restore"},
      {"GET", "/api/v1/company-connection/credential-restore/other",
       "attribution>pairing>session>terms>maintenance>routes"},
      {"POST", "/api/auth/local-admin/session", "attribution>local-admin"},
      {"GET", "/api/auth/anything", "attribution>local-admin"},
      {"GET", "/api/v1/items", "attribution>pairing>session>terms>maintenance>routes"},
      {"GET", "/health", "attribution>routes"},
      {"GET", "/api/other", "attribution>routes"},
      {"GET", "/index.html", "attribution>routes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Serve(pipeline, c.method, c.path).body, c.route);
  }
  // The same path as the items row, now with the agent's token: the session mark disappears while
  // terms and maintenance stay.
  base::http::TestRequest agent = base::http::NewRequest("GET", "/api/v1/items");
  agent.header.Set("Authorization", "Bearer agent");
  base::http::ResponseRecorder rec;
  pipeline(rec, agent);
  EXPECT_EQ(rec.body(), "attribution>pairing>terms>maintenance>routes");
}

TEST(LoopbackPipeline, WithoutGatesEveryBranchIsReachedDirectly) {
  AttachmentDir dir;
  // With gates left at its default, the middleware members and the pairing function are empty, so
  // the bodies hold just the names of the ends.
  const base::http::Handler pipeline = Pipeline(dir, false);
  // DELETE is used because the restore switch compares the path and ignores the method.
  EXPECT_EQ(Serve(pipeline, "DELETE", "/api/v1/company-connection/credential-restore").body,
            "restore");
  EXPECT_EQ(Serve(pipeline, "GET", "/api/auth/x").body, "local-admin");
  EXPECT_EQ(Serve(pipeline, "GET", "/api/v1/x").body, "routes");
}

TEST(LoopbackPipeline, SecurityHeadersOnApiAndHealthOnly) {
  AttachmentDir dir;
  const base::http::Handler pipeline = Pipeline(dir, false);
  struct Case {
    const char* path;
    bool api_headers;
  };
  // /healthz is in the table because the prefix test for /health matches it as well; the last two
  // rows match neither prefix and get nosniff alone.
  const Case kCases[] = {
      {"/api/v1/items", true}, {"/api/auth/x", true},  {"/health", true},
      {"/healthz", true},      {"/index.html", false}, {"/quotes/1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const PipelineAnswer a = Serve(pipeline, "GET", c.path);
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    // The empty expected value stands for a header that was not set.
    EXPECT_EQ(a.header.Get("Cache-Control"), c.api_headers ? "no-store" : "");
    EXPECT_EQ(a.header.Get("Content-Security-Policy"),
              c.api_headers ? "default-src 'none'; frame-ancestors 'none'" : "");
  }
}

// Frozen at start: every unsafe request under /api/ waits, whatever branch it would take, and the
// answer carries none of the inner stages' headers.
TEST(LoopbackPipeline, WriteFreezeAnswersOutsideEveryOtherStage) {
  AttachmentDir dir;
  // Attribution writes a mark here, so a refused body that is exactly the freeze answer also
  // proves that this gate did not run.
  const base::http::Handler pipeline = Pipeline(dir, true, {.attribution = Marks("attribution")});
  struct Case {
    const char* method;
    const char* path;
    bool frozen;
  };
  // The last row has an unsafe method but a path outside /api/, so both halves of the test in
  // Unsafe have a row that lets a request through.
  const Case kCases[] = {
      {"POST", "/api/v1/items", true},
      {"DELETE", "/api/v1/company-connection/credential-restore", true},
      {"POST", "/api/auth/local-admin/session", true},
      {"GET", "/api/v1/items", false},
      {"HEAD", "/api/v1/items", false},
      {"OPTIONS", "/api/v1/items", false},
      {"PATCH", "/health", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const PipelineAnswer a = Serve(pipeline, c.method, c.path);
    if (c.frozen) {
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.body, "TRANSFER_FROZEN\n");
      EXPECT_EQ(a.header.Get("Cache-Control"), "");
    } else {
      // The branch is not checked here; it is enough that the freeze did not answer.
      EXPECT_NE(a.status, 503);
    }
  }
}

TEST(ProductAttribution, EveryAnswerButTheFreezeCarriesIt) {
  AttachmentDir dir;
  // The pipeline is frozen at start, so one handler can show both sides: the GET passes the freeze
  // and the POST does not.
  const base::http::Handler pipeline = Pipeline(dir, true, {.attribution = withProductAttribution});
  PipelineAnswer served = Serve(pipeline, "GET", "/index.html");
  EXPECT_EQ(served.header.Get("X-Product-Attribution"), "VelmarisHQ");
  const std::string tagline(served.header.Get("X-Product-Tagline-Encoded"));
  EXPECT_EQ(base::encoding::PercentDecode(tagline), "報價精準工程安心");
  // Besides decoding correctly, the value must have every byte escaped in upper-case hex. The
  // eight characters take three UTF-8 bytes each, so 24 bytes become 72 characters. A lower-case
  // escape such as %e5 would fail.
  EXPECT_EQ(tagline.find_first_not_of("%0123456789ABCDEF"), std::string::npos) << tagline;
  PipelineAnswer frozen = Serve(pipeline, "POST", "/api/v1/items");
  EXPECT_EQ(frozen.status, 503);
  // The freeze handler returns before calling the attribution wrapper inside it, so the header has
  // no chance to be set.
  EXPECT_FALSE(frozen.header.Has("X-Product-Attribution"));
}

}  // namespace
