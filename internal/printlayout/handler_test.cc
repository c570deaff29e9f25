/*
 * Sends HTTP requests to the print layout routes and checks the status, body, headers and log that
 * come back, over a test database. Each test makes a PrintDatabase, checks ok(), then gives its
 * store to an Api, which mounts one handler under the patterns of kRoutes. Requests pass through
 * Api::Serve or Api::UploadForm into a response recorder. Fixed answers are compared as whole
 * strings; Data and Text take apart those that hold fresh ids or times. Row counts and the store's
 * own presets give a second view of the result, apart from what the handler says.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/printdesign/design_testing.h"
#include "internal/printdesign/render.h"
#include "internal/printlayout/printlayout.h"
#include "internal/printlayout/printlayout_testing.h"
#include "platform/auth/acting_user.h"

namespace printlayout {
namespace {

using base::json::Value;
using base::uuid::Uuid;
using testing::kCtx;
using testing::Png;
using testing::PrintDatabase;

// The whole answer, closing newline included, so that tests compare it with ==. code goes in
// unescaped and must hold no quote or backslash.
std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// The message goes through AppendQuoted because spec messages hold quotes themselves, as in
// unsupported specVersion "".
std::string SpecErrorBody(std::string_view message) {
  std::string body = "{\"error\":{\"code\":\"SPEC_VALIDATION_ERROR\",\"message\":";
  base::json::AppendQuoted(body, message);
  return body + "}}\n";
}

// Serves both for request bodies and for expected answers, so a preset can be compared as text
// without regard to how the writer orders or spaces members.
std::string SpecJson(const printdesign::PrintSpec& spec) {
  return base::json::Write(printdesign::ToJson(spec));
}

// Multipart and the Content-Type header in UploadForm must agree on this text, and no part's
// content may hold it as a delimiter line.
constexpr std::string_view kBoundary = "print-boundary";

struct FormPart {
  std::string name;
  std::string filename;  // empty: a plain field
  std::string content;
};

// Joins the parts in the order given, so a test can put the file before the name. Each part is a
// delimiter line, its header, an empty line and the content; lines end in CRLF, as multipart
// requires.
std::string Multipart(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"";
    // The filename is what makes a part a file: the same bytes without it are a plain field, which
    // the upload refuses.
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  // The two hyphens after the last boundary end the form. A test cuts the text just before them to
  // get a form that never ends.
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// The handler behind its route patterns, as the route table mounts it.
class Api {
 public:
  explicit Api(std::shared_ptr<Store> store) {
    const base::http::Handler handler = NewHandler(std::move(store));
    // Handle's result is false when the pattern was taken, so a malformed or clashing pattern
    // fails the test here and not later as a puzzling 404.
    for (std::string_view pattern : kRoutes) EXPECT_FALSE(mux_.Handle(pattern, handler));
  }

  // Runs one request to its end and hands back the recorder. An actor of nullopt sends the request
  // as nobody signed in, and an empty idempotency_key sends no such header.
  base::http::ResponseRecorder Send(std::string_view method, std::string_view target,
                                    std::string body, const std::optional<Uuid>& actor,
                                    std::string_view idempotency_key = {}) const {
    base::http::ResponseRecorder rec;
    Serve(rec, method, target, std::move(body), actor, idempotency_key);
    return rec;
  }
  // As Send, into a recorder that the test has set up.
  void Serve(base::http::ResponseRecorder& rec, std::string_view method, std::string_view target,
             std::string body, const std::optional<Uuid>& actor,
             std::string_view idempotency_key = {}) const {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    // The actor is put straight into the request's context, so no sign-in step runs in these
    // tests.
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    if (!idempotency_key.empty()) req.header.Set("Idempotency-Key", idempotency_key);
    mux_.ServeHTTP(rec, req);
  }

  // For well-formed forms; a test that needs a broken or oversized body builds the text itself and
  // calls UploadForm.
  base::http::ResponseRecorder Upload(std::string_view id, const std::vector<FormPart>& parts,
                                      const Uuid& actor) const {
    return UploadForm(id, Multipart(parts), actor);
  }
  // disk_room > 0: no file may grow past it while the request is served, as on a full disk.
  base::http::ResponseRecorder UploadForm(std::string_view id, std::string form, const Uuid& actor,
                                          std::uint64_t disk_room = 0) const {
    base::http::TestRequest req = base::http::NewRequest(
        "PUT", "/api/v1/print-image-assets/" + std::string(id), std::move(form));
    req.ctx = platform::auth::WithActorID(req.ctx, actor);
    // Set for every upload, even when the form is cut short, so that the refusal comes from the
    // form and not from a missing boundary.
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    base::http::ResponseRecorder rec;
    // Declared outside the if so that the limit lasts until the function returns and covers the
    // whole of ServeHTTP; left empty, it sets no limit.
    std::optional<base::http::FileSizeLimit> full_disk;
    if (disk_room > 0) full_disk.emplace(disk_room);
    mux_.ServeHTTP(rec, req);
    return rec;
  }

 private:
  base::http::ServeMux mux_;
};

// The "data" member of an answer. A body that does not parse fails the test here; a body without
// "data", such as an error, gives a default Value, which the caller's own checks must catch.
Value Data(const base::http::ResponseRecorder& rec) {
  // The limit is 64 MiB, well above the largest answer made here: the 2 MiB image alone takes
  // 2,796,204 Base64 characters.
  base::Result<Value> doc = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
  EXPECT_TRUE(doc) << rec.body().substr(0, 200);
  if (!doc || doc->Find("data") == nullptr) return Value();
  return *doc->Find("data");
}

// A missing or non-string member gives a marker such as "<name missing>" in place of an empty
// string, so that a check for "" cannot pass on an absent member.
std::string Text(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m && m->is_string() ? std::string(m->string_value())
                             : "<" + std::string(key) + " missing>";
}

// Answers that need no stored row, a valid spec's 200 among them, then the sign-in check on each
// route.
TEST(Handler, RequestsRefusedBeforeTheyReachTheStore) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const Uuid actor = db.user();
  // The value alone is 7 MiB (7 x 1,048,576 bytes); the 18 bytes of JSON around it take the body
  // over the cap.
  std::string over_cap = "{\"templateKey\":\"" + std::string(7'340'032, 'a') + "\"}";
  struct Case {
    std::string name, method, target, body;
    bool actor;
    int status;
    std::string want;
  };
  // A request that does not read (extra member, second value, bad Base64, malformed id) is 400;
  // one that reads but holds a refused value is 422. Hence {"templateKey":""} and {} are both 422.
  // The last case has a good name and spec and is refused because Send gets no idempotency key.
  const std::vector<Case> kCases = {
      {"head", "HEAD", "/api/v1/company-print-profile", "", true, 405,
       ErrorBody("METHOD_NOT_ALLOWED")},
      {"head on a preset", "HEAD", "/api/v1/print-spec-defaults/dense-grid", "", true, 405,
       ErrorBody("METHOD_NOT_ALLOWED")},
      {"extra member", "PUT", "/api/v1/company-print-default",
       R"({"templateKey":"dense-grid","x":1})", true, 400, ErrorBody("INVALID_REQUEST")},
      {"two values", "PUT", "/api/v1/company-print-default", R"({"templateKey":"dense-grid"} {})",
       true, 400, ErrorBody("INVALID_REQUEST")},
      {"over 7 MiB", "PUT", "/api/v1/company-print-default", over_cap, true, 400,
       ErrorBody("INVALID_REQUEST")},
      {"not Base64", "PUT", "/api/v1/company-print-profile",
       R"({"legalName":"A","taxId":"12345678","logoData":"a b"})", true, 400,
       ErrorBody("INVALID_REQUEST")},
      {"unknown spec member", "POST", "/api/v1/print-spec-validations",
       R"({"specVersion":"varnestra-print-spec-v2","page":{"marginMm":"12mm","x":""}})", true, 400,
       ErrorBody("INVALID_REQUEST")},
      {"empty key", "PUT", "/api/v1/company-print-default", R"({"templateKey":""})", true, 422,
       ErrorBody("VALIDATION_ERROR")},
      {"absent key", "PUT", "/api/v1/company-print-default", "{}", true, 422,
       ErrorBody("VALIDATION_ERROR")},
      {"preset key in other case", "PUT", "/api/v1/company-print-default",
       R"({"templateKey":"Dense-Grid"})", true, 422, ErrorBody("VALIDATION_ERROR")},
      {"asset id not a uuid", "PUT", "/api/v1/print-image-assets/logo", "", true, 400,
       ErrorBody("INVALID_REQUEST")},
      {"asset body not multipart", "PUT",
       "/api/v1/print-image-assets/" + base::uuid::NewV4().ToString(), "{}", true, 400,
       ErrorBody("INVALID_REQUEST")},
      {"preset in other case", "GET", "/api/v1/print-spec-defaults/Dense-Grid", "", true, 404,
       ErrorBody("NOT_FOUND")},
      {"valid spec", "POST", "/api/v1/print-spec-validations", SpecJson(printdesign::MinimalSpec()),
       true, 200, "{\"data\":{\"valid\":true}}\n"},
      {"another spec version", "POST", "/api/v1/print-spec-validations",
       R"({"specVersion":"Varnestra-print-spec-v2"})", true, 422,
       SpecErrorBody("invalid print spec: unsupported specVersion \"Varnestra-print-spec-v2\" "
                     "(want \"varnestra-print-spec-v2\")")},
      {"template without a key", "POST", "/api/v1/print-spec-templates",
       R"({"name":"A","spec":)" + SpecJson(printdesign::MinimalSpec()) + "}", true, 422,
       SpecErrorBody("invalid input")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec =
        api.Send(c.method, c.target, c.body, c.actor ? std::optional<Uuid>(actor) : std::nullopt);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.want);
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  }
  // Every route wants a signed-in actor before it looks at its path values or body.
  for (std::string_view pattern : kRoutes) {
    SCOPED_TRACE(pattern);
    // A pattern is a method, a space and a path: "PUT /a/{id}" gives the method "PUT" and the
    // target "/a/not-a-uuid".
    const std::size_t space = pattern.find(' ');
    std::string target(pattern.substr(space + 1));
    if (const std::size_t open = target.find('{'); open != std::string::npos) {
      // The + 1 takes the closing brace too. Only the first placeholder of a pattern is filled.
      target.replace(open, target.find('}') - open + 1, "not-a-uuid");
    }
    // Path value and body are both bad on purpose: a handler that looked at either before the
    // actor would answer something other than 401.
    auto rec = api.Send(pattern.substr(0, space), target, "not json", std::nullopt);
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(rec.body(), ErrorBody("UNAUTHENTICATED"));
  }
  // None of the requests above may leave a row behind, the refused template and default included.
  EXPECT_EQ(db.Count("company_print_defaults"), 0);
  EXPECT_EQ(db.Count("web_print_templates WHERE NOT is_system"), 0);
}

// Walks from the list to each preset, so a name that is listed but cannot be fetched fails.
TEST(Handler, PresetsAreServedByKey) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  auto list = api.Send("GET", "/api/v1/print-spec-defaults", "", db.user());
  ASSERT_EQ(list.code(), 200) << list.body();
  const Value infos = Data(list);
  ASSERT_TRUE(infos.is_array());
  ASSERT_EQ(infos.elements().size(), 5u);
  for (const Value& info : infos.elements()) {
    ASSERT_TRUE(info.is_object());
    // Exactly these two members, in this order and with capitals, unlike the camelCase names of
    // the other answers.
    ASSERT_EQ(info.members().size(), 2u);
    EXPECT_EQ(info.members()[0].key, "Name");
    EXPECT_EQ(info.members()[1].key, "Description");
    auto one = api.Send("GET", "/api/v1/print-spec-defaults/" + Text(info, "Name"), "", db.user());
    ASSERT_EQ(one.code(), 200) << one.body();
    // The expected text comes from the registry the store itself holds, so the test needs no
    // change when a preset's spec does.
    auto entry = db.store().presets().Lookup(Text(info, "Name"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(one.body(), "{\"data\":" + SpecJson((*entry)->spec) + "}\n");
  }
}

TEST(Handler, TemplateListPutsPresetsFirstThenUserTemplatesByName) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const std::string spec = SpecJson(printdesign::MinimalSpec());
  std::vector<std::string> ids;
  // Created out of order, so the list has to sort them. By lower(name) "Alpha" precedes "alpha 2"
  // and that precedes "beta", which puts ids[1] first, then ids[2] and ids[0]. Each name gets its
  // own idempotency key, since a shared one would be refused as reused.
  for (const char* name : {"beta", "Alpha", "alpha 2"}) {
    auto rec = api.Send("POST", "/api/v1/print-spec-templates",
                        "{\"name\":\"" + std::string(name) + "\",\"spec\":" + spec + "}", db.user(),
                        std::string("key-") + name);
    // Stops the test on failure, because ids is indexed by creation order below.
    ASSERT_EQ(rec.code(), 201) << rec.body();
    ids.push_back(Text(Data(rec), "templateId"));
  }
  auto rec = api.Send("GET", "/api/v1/web-print-templates", "", db.user());
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value list = Data(rec);
  ASSERT_TRUE(list.is_array());
  struct Want {
    std::string key, name;
    bool system;
  };
  // Byte order of the names: upper case before lower case.
  const Want kWant[] = {
      {"centered-logo", "centered-logo", true},
      {"dense-grid", "dense-grid", true},
      {"formal-sectioned", "formal-sectioned", true},
      {"left-sidebar", "left-sidebar", true},
      {"minimal-editorial", "minimal-editorial", true},
      {ids[1], "Alpha", false},
      {ids[2], "alpha 2", false},
      {ids[0], "beta", false},
  };
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(list.elements().size(), std::size(kWant));
  // Rendered here once more from the same spec: a user template must list exactly the HTML and CSS
  // that RenderSpec makes.
  auto rendered = printdesign::RenderSpec(printdesign::MinimalSpec());
  ASSERT_TRUE(rendered);
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].name);
    const Value& t = list.elements()[i];
    std::vector<std::string> members;
    for (const auto& m : t.members()) members.emplace_back(m.key);
    // Compares names and order together, so an added, dropped or moved member fails.
    EXPECT_EQ(members,
              (std::vector<std::string>{"key", "name", "description", "html", "css", "isSystem"}));
    EXPECT_EQ(Text(t, "key"), kWant[i].key);
    EXPECT_EQ(Text(t, "name"), kWant[i].name);
    EXPECT_EQ(t.Find("isSystem")->bool_value(), kWant[i].system);
    // A preset brings its description from the registry. A user template is created without one
    // and must list an empty string, not leave the member out.
    if (kWant[i].system) {
      EXPECT_EQ(Text(t, "description"), (*db.store().presets().Lookup(kWant[i].key))->description);
    } else {
      EXPECT_EQ(Text(t, "description"), "");
      EXPECT_EQ(Text(t, "html"), rendered->html);
      EXPECT_EQ(Text(t, "css"), rendered->css);
    }
  }
}

// Checks what a second creation answers, depending on whether its idempotency key, its name or its
// body differs from the first.
TEST(Handler, TemplateCreationAnswers) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const std::string spec = SpecJson(printdesign::MinimalSpec());
  const std::string body = R"({"name":"Quote","spec":)" + spec + "}";
  // Uses up the key k1 and the name Quote, on which the cases below depend.
  auto first = api.Send("POST", "/api/v1/print-spec-templates", body, db.user(), "k1");
  ASSERT_EQ(first.code(), 201) << first.body();
  const Value created = Data(first);
  std::vector<std::string> members;
  for (const auto& m : created.members()) members.emplace_back(m.key);
  EXPECT_EQ(members, (std::vector<std::string>{"templateId", "versionId", "versionNo"}));
  struct Case {
    std::string name, body, key;
    int status;
    std::string want;  // empty: the first answer again
  };
  // Under k1 the same body repeats the first answer, while another body is a reused key. QUOTE
  // under a fresh key clashes with Quote, as letter case does not count. k3 is sent with two
  // refused bodies, and the second is answered for its own fault, not as a reused key. An absent
  // spec reads as one whose specVersion is "".
  const Case kCases[] = {
      {"repeated", body, "k1", 201, ""},
      {"key reused", R"({"name":"Other","spec":)" + spec + "}", "k1", 409,
       ErrorBody("IDEMPOTENCY_KEY_REUSED")},
      {"name taken ignoring case", R"({"name":"QUOTE","spec":)" + spec + "}", "k2", 409,
       ErrorBody("VERSION_CONFLICT")},
      {"blank name", R"({"name":"   ","spec":)" + spec + "}", "k3", 422,
       SpecErrorBody("invalid input")},
      {"no spec", R"({"name":"New"})", "k3", 422,
       SpecErrorBody("invalid print spec: unsupported specVersion \"\" "
                     "(want \"varnestra-print-spec-v2\")")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = api.Send("POST", "/api/v1/print-spec-templates", c.body, db.user(), c.key);
    EXPECT_EQ(rec.code(), c.status);
    // The repeat must give the same ids and version number, since the whole body is compared.
    EXPECT_EQ(rec.body(), c.want.empty() ? first.body() : c.want);
  }
  // Still the first template only: the repeat made no second one, and the refused cases stored
  // nothing.
  EXPECT_EQ(db.Count("web_print_templates WHERE NOT is_system"), 1);
}

// Follows one company from no binding, to a profile drawn from the binding, to a saved profile.
TEST(Handler, ProfileFromTheBindingAndItsTaxID) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // With neither a saved row nor a binding the answer is 200 with null, not 404.
  auto none = api.Send("GET", "/api/v1/company-print-profile", "", db.user());
  EXPECT_EQ(none.code(), 200);
  EXPECT_EQ(none.body(), "{\"data\":null}\n");

  db.Bind("Acme <Builders>", "12345678");
  // Nothing is saved yet: name and tax id come from the binding, the palette is the default, and
  // updatedAt is the zero time. The logo and stamp members are left out.
  auto bound = api.Send("GET", "/api/v1/company-print-profile", "", db.user());
  EXPECT_EQ(bound.code(), 200);
  EXPECT_EQ(bound.body(),
            "{\"data\":{\"legalName\":\"Acme \\u003cBuilders\\u003e\",\"taxId\":\"12345678\","
            "\"address\":\"\",\"phone\":\"\",\"email\":\"\",\"uiPalette\":\"INDIGO\","
            "\"updatedAt\":\"0001-01-01T00:00:00Z\",\"taxIdFromCompanyConnection\":true,"
            "\"legalNameFromCompanyConnection\":true}}\n");

  // Width and height differ, so that swapped pixel sizes would show below.
  const std::string stamp = base::encoding::Base64Encode(Png(20, 10));
  struct Case {
    std::string name, body;
    int status;
    std::string code;  // empty: saved
  };
  // With a binding, a profile must repeat its name and tax id exactly. The one accepted case comes
  // last and leaves uiPalette out, which is allowed although PINK is not.
  const Case kCases[] = {
      {"another tax id", R"({"legalName":"Acme <Builders>","taxId":"87654321"})", 422,
       "TAX_ID_FROM_COMPANY_CONNECTION"},
      {"another name", R"({"legalName":"Acme","taxId":"12345678"})", 422,
       "LEGAL_NAME_FROM_COMPANY_CONNECTION"},
      {"bad palette", R"({"legalName":"Acme <Builders>","taxId":"12345678","uiPalette":"PINK"})",
       422, "VALIDATION_ERROR"},
      {"the binding's values",
       R"({"legalName":"Acme <Builders>","taxId":"12345678","invoiceStampData":")" + stamp +
           R"(","invoiceStampWidthMm":12.5})",
       200, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = api.Send("PUT", "/api/v1/company-print-profile", c.body, db.user());
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (!c.code.empty()) {
      EXPECT_EQ(rec.body(), ErrorBody(c.code));
      continue;
    }
    const Value p = Data(rec);
    EXPECT_EQ(Text(p, "invoiceStampData"), stamp);
    ASSERT_NE(p.Find("invoiceStampWidthMm"), nullptr);
    // number_text gives the number's text, so this also fails on a form such as 12.50.
    EXPECT_EQ(p.Find("invoiceStampWidthMm")->number_text(), "12.5");
    // The request never sent pixel sizes: they are worked out from the stamp's own bytes.
    EXPECT_EQ(p.Find("invoiceStampPixelWidth")->number_text(), "20");
    EXPECT_EQ(p.Find("invoiceStampPixelHeight")->number_text(), "10");
    // An image that was not sent is absent from the answer, not an empty string.
    EXPECT_EQ(p.Find("logoData"), nullptr);
    EXPECT_NE(Text(p, "updatedAt"), "0001-01-01T00:00:00Z");
  }
}

TEST(Handler, DefaultAnswers) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // Before any choice is made the default is null, with no preset standing in for it.
  EXPECT_EQ(api.Send("GET", "/api/v1/company-print-default", "", db.user()).body(),
            "{\"data\":null}\n");
  auto put = api.Send("PUT", "/api/v1/company-print-default", R"({"templateKey":"dense-grid"})",
                      db.user());
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(Text(Data(put), "templateKey"), "dense-grid");
  auto get = api.Send("GET", "/api/v1/company-print-default", "", db.user());
  // Equal bodies mean that PUT already answered the stored updatedAt, not a time of its own.
  EXPECT_EQ(get.body(), put.body());
  // A well-formed UUID that is no template's id gets the same answer as a misspelt preset key.
  auto unknown =
      api.Send("PUT", "/api/v1/company-print-default",
               "{\"templateKey\":\"" + base::uuid::NewV4().ToString() + "\"}", db.user());
  EXPECT_EQ(unknown.code(), 422);
  EXPECT_EQ(unknown.body(), ErrorBody("VALIDATION_ERROR"));
}

// Uploads run in order against one database, and the list at the end shows which of them were
// kept.
TEST(Handler, AssetUploadsAndTheList) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // Shared by the first three cases, which are about using an id again; the others take ids of
  // their own.
  const std::string id = base::uuid::NewV4().ToString();
  const std::string png = Png(6, 4);
  // Over 1 MiB, so that the part goes through a temporary file.
  std::string large = Png(16, 16);
  // Zero bytes after the image's end bring it to 2,097,152 bytes. It still passes as a PNG, and
  // the padding is stored with it.
  large.resize(2 << 20, '\0');
  std::string too_large = large;
  // One byte over 10 MiB, which is 10,485,760.
  too_large.resize(10'485'761, '\0');
  struct Case {
    std::string name, id;
    std::vector<FormPart> parts;
    int status;
    std::string code;  // empty: stored
  };
  // The first three cases must stay in this order: store, repeat, conflict. " Logo " is trimmed,
  // so "Logo" counts as a repeat, and the order of the parts does not matter. A form without a
  // file part is 400; a form that reads but lacks a name, or uses the nil id, is 422.
  const Case kCases[] = {
      {"first upload", id, {{"name", "", " Logo "}, {"file", "logo.png", png}}, 200, ""},
      {"same again", id, {{"file", "logo.png", png}, {"name", "", "Logo"}}, 200, ""},
      {"same id, other bytes",
       id,
       {{"name", "", "Logo"}, {"file", "logo.png", Png(6, 5)}},
       409,
       "CONFLICT"},
      {"large file",
       base::uuid::NewV4().ToString(),
       {{"name", "", "Large"}, {"file", "l.png", large}},
       200,
       ""},
      {"10,485,761 bytes",
       base::uuid::NewV4().ToString(),
       {{"name", "", "Huge"}, {"file", "h.png", too_large}},
       422,
       "VALIDATION_ERROR"},
      {"no file part",
       base::uuid::NewV4().ToString(),
       {{"name", "", "Logo"}},
       400,
       "INVALID_REQUEST"},
      {"file as a plain field",
       base::uuid::NewV4().ToString(),
       {{"file", "", png}},
       400,
       "INVALID_REQUEST"},
      {"no name",
       base::uuid::NewV4().ToString(),
       {{"file", "logo.png", png}},
       422,
       "VALIDATION_ERROR"},
      {"nil id",
       base::uuid::Nil().ToString(),
       {{"name", "", "Logo"}, {"file", "l.png", png}},
       422,
       "VALIDATION_ERROR"},
  };
  std::string first_body;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Moves time on between uploads, so a repeat that took a new createdAt would differ from
    // first_body.
    db.clock().Advance(std::chrono::seconds(10));
    auto rec = api.Upload(c.id, c.parts, db.user());
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (!c.code.empty()) {
      EXPECT_EQ(rec.body(), ErrorBody(c.code));
      continue;
    }
    // Only the first two cases get here with this id, as the conflict has left the loop turn
    // above.
    if (c.id == id) {
      // The repeat answers the first upload, its time included.
      if (first_body.empty()) first_body = rec.body();
      EXPECT_EQ(rec.body(), first_body);
    }
  }
  // A further repeat under another file name: only the id, the trimmed name and the bytes decide
  // whether it is the same upload.
  const Value first =
      Data(api.Upload(id, {{"name", "", "Logo"}, {"file", "l.png", png}}, db.user()));
  EXPECT_EQ(Text(first, "id"), id);
  EXPECT_EQ(Text(first, "name"), "Logo");
  EXPECT_EQ(Text(first, "mimeType"), "image/png");
  EXPECT_EQ(Text(first, "data"), base::encoding::Base64Encode(png));
  EXPECT_EQ(first.Find("pixelWidth")->number_text(), "6");
  EXPECT_EQ(first.Find("pixelHeight")->number_text(), "4");

  auto list = api.Send("GET", "/api/v1/print-image-assets", "", db.user());
  ASSERT_EQ(list.code(), 200);
  const Value assets = Data(list);
  ASSERT_TRUE(assets.is_array());
  // Two rows, Logo and Large, so the refused uploads kept nothing. Large was stored later but
  // sorts first by name.
  ASSERT_EQ(assets.elements().size(), 2u);
  EXPECT_EQ(Text(assets.elements()[0], "name"), "Large");
  EXPECT_EQ(Text(assets.elements()[0], "data"), base::encoding::Base64Encode(large));
  // Both sides are parsed values, so they are written out again to compare every member at once,
  // createdAt included.
  EXPECT_EQ(base::json::Write(assets.elements()[1]), base::json::Write(first));
}

// Separates forms that are the client's fault, answered 400 and not logged, from a failure of the
// server's disk, answered 500 and logged.
TEST(Handler, AssetFormsThatDoNotReadOrCannotBeKept) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const std::string png = Png(4, 3);
  const std::string endless = Multipart({{"name", "", "Logo"}, {"file", "l.png", png}});
  // Past 1 MiB a part goes to a temporary file.
  const std::string spilled = png + std::string(2 << 20, '\0');
  struct Case {
    std::string name;
    std::string form;
    // In bytes, as UploadForm takes it; 0 sets no limit.
    std::uint64_t disk_room;
    int status;
    std::string code;
    std::string logged;  // "" for nothing
  };
  // rfind finds the hyphens after the last boundary, so the first form lacks only its end mark.
  // The second is refused as a form, with 400, while a file just over 10 MiB in a smaller form
  // gets 422. In the third the 2 MiB part meets a limit of 65,536 bytes while it is written out.
  const Case kCases[] = {
      {"a form that never ends", endless.substr(0, endless.rfind("--")), 0, 400, "INVALID_REQUEST",
       ""},
      {"a form over 11 MiB",
       Multipart({{"name", "", "Logo"}, {"file", "l.png", png + std::string(11 << 20, '\0')}}), 0,
       400, "INVALID_REQUEST", ""},
      {"the disk refuses the part", Multipart({{"name", "", "Logo"}, {"file", "l.png", spilled}}),
       64 << 10, 500, "INTERNAL_ERROR",
       "print layouts: keep multipart part: write temporary file: File too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made before the request and anew for each case, so it holds only this request's lines.
    base::http::LogRecorder log;
    auto rec = api.UploadForm(base::uuid::NewV4().ToString(), c.form, db.user(), c.disk_room);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_EQ(rec.body(), ErrorBody(c.code));
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      // The cause goes to the log alone; the client's body was checked above to hold just the
      // code.
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
  }
}

// The list's database session ends once the first asset is out: the answer is given up, so that
// the client never takes the assets it got for all of them.
TEST(Handler, AnAssetListWhoseSessionEndsMidwayIsGivenUp) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // Each asset fills a chunk of the answer on its own, and there are more of them than the
  // reader fetches ahead of the writer: the list still needs its session when it ends.
  auto added = db.pool().Exec(
      kCtx,
      "INSERT INTO print_image_assets (id, name, mime_type, image_data, pixel_width, "
      "pixel_height, created_by, created_at) SELECT gen_random_uuid(), 'Asset ' || n, "
      "'image/png', decode(repeat('00', 100000), 'hex'), 1, 1, $1, now() "
      "FROM generate_series(1, 12) n",
      base::pg::Param::Uuid(db.user().ToString()));
  // The rows went in through SQL, past the upload's image checks, which 100,000 zero bytes would
  // not pass. Each makes 133,336 Base64 characters in the answer.
  ASSERT_TRUE(added) << added.error().Message();
  base::http::ResponseRecorder rec;
  int ended = 0;
  // Set before the request starts, and run from inside it once the first chunk is written. The
  // count tells whether a list query was really running then.
  rec.AfterFirstWrite([&] { ended = vtest::EndSessionsRunning(db.pool(), "print_asset_list"); });
  // Serve and not Send, because the recorder needs its hook beforehand.
  api.Serve(rec, "GET", "/api/v1/print-image-assets", "", db.user());
  EXPECT_EQ(ended, 1);
  // The status left with the first chunk and can no longer turn into an error, so abandoning the
  // answer is the only way to tell the client.
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(rec.abandoned());
  // rfind from position 0 asks whether the body starts with this text: the first asset had begun
  // to go out.
  EXPECT_EQ(rec.body().rfind("{\"data\":[{", 0), 0u) << rec.body().substr(0, 100);
}

// An empty list is [] and not null, which the profile and the default use for "none".
TEST(Handler, EmptyAssetListIsAnEmptyArray) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  auto rec = api.Send("GET", "/api/v1/print-image-assets", "", db.user());
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"data\":[]}\n");
}

}  // namespace
}  // namespace printlayout
