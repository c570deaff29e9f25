// The save route and the calculate function, without a database: the handler over a store that
// records what it is asked, and CalculateDocument over sources built in the test.
#include "internal/varnestras/save/save.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/documenttest.h"
#include "platform/auth/acting_user.h"

namespace varnestras::save {
namespace {

using documenttest::Fixture;
using documenttest::Patched;

// Runs the save handler behind a real mux with an in-memory store, then calls CalculateDocument
// and FormatQuoteNumber directly. Handler tests compare whole response bodies, so member order,
// escaping and the final newline are pinned along with codes and messages. Each table case gets
// its own RecordingStore, so recorded commands never leak between cases. The calculation tests
// take their expected results and field errors largely from calculation::Calculate on the same
// document, so they check how the save carries the engine's answer, not the arithmetic.
constexpr std::string_view kDraftId = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
constexpr std::string_view kInquiry = "0b7a4e0c-2f52-4f7e-9c6b-3f1d2a9e8c70";

// Stands in for the database store: it keeps each command it is handed and answers either the
// canned response or the error a test puts in fail.
class RecordingStore : public Store {
 public:
  // The command is recorded before fail is looked at, so a refused save still shows what the
  // handler passed on. The calculate function is never run here; only whether it is callable is
  // noted.
  base::Result<Response> SaveVersion(const base::Context&, const Command& command,
                                     const Calculate& calculate) override {
    commands.push_back(command);
    got_calculate = static_cast<bool>(calculate);
    if (fail) return base::Fail(fail);
    return response;
  }
  std::vector<Command> commands;
  bool got_calculate = false;
  // A default-constructed error counts as no error, so a store answers successfully until a test
  // assigns one.
  base::Error fail;
  // These values and kSaved describe the same answer and must change together. SavedAt is
  // 1,800,000,000 seconds and 123,456 microseconds after the epoch, which is
  // 2027-01-15T08:00:00.123456Z. HTTPStatus becomes the status line and does not appear in the
  // body.
  Response response{.HTTPStatus = 201,
                    .QuoteCaseID = *base::uuid::Parse("00000000-0000-4000-8000-0000000000c5"),
                    .QuoteNumber = "Q-20270115-007",
                    .QuoteVersionID = *base::uuid::Parse("00000000-0000-4000-8000-0000000000f1"),
                    .VersionNo = 2,
                    .NetTotal = 100,
                    .TaxTotal = 5,
                    .GrossTotal = 105,
                    .SavedAt = base::Time::FromUnixMicros(1'800'000'000'123'456)};
};

// Counts reads, so a test can tell that the handler never looked at the body.
class CountingBody : public base::http::StringBodyReader {
 public:
  using StringBodyReader::StringBodyReader;
  // Counts the call before delegating, so a read that yields no bytes still shows that the handler
  // touched the body.
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    return StringBodyReader::Read(buf, n);
  }
  int reads = 0;
};

// Builds the full error envelope the handler must send. The arguments are pasted in without
// escaping, so message must already be valid inside a JSON string and field_errors must be a
// complete JSON array. Retryable false and an empty traceId are fixed, as each expected error here
// has them.
std::string ErrorBody(int status, std::string_view code, std::string_view message,
                      std::string_view field_errors = "[]") {
  return "{\"error\":{\"status\":" + std::to_string(status) + ",\"code\":\"" + std::string(code) +
         "\",\"message\":\"" + std::string(message) +
         "\",\"fieldErrors\":" + std::string(field_errors) +
         ",\"retryable\":false,\"traceId\":\"\"}}\n";
}

// The success body for RecordingStore's default response, byte for byte, with the microseconds
// kept in savedAt.
const std::string kSaved =
    "{\"data\":{\"quoteCaseId\":\"00000000-0000-4000-8000-0000000000c5\",\"quoteNumber\":"
    "\"Q-20270115-007\",\"quoteVersionId\":\"00000000-0000-4000-8000-0000000000f1\","
    "\"versionNo\":2,\"netTotal\":100,\"taxTotal\":5,\"grossTotal\":105,\"savedAt\":"
    "\"2027-01-15T08:00:00.123456Z\"}}\n";

// What a request produced, plus how many times the handler read from the body; zero proves it
// decided without it.
struct Served {
  int status;
  std::string body;
  int body_reads;
};

// Sends one POST through the mux to a handler over the given store. With actor false the context
// carries no actor at all, and with key unset the header is absent, which is a different case from
// a header holding only blanks.
Served Serve(RecordingStore& store, std::string_view draft_id, bool actor,
             std::optional<std::string> key, std::string body) {
  base::http::ServeMux mux;
  // The store lives on the caller's stack, so the shared_ptr gets a deleter that does nothing; an
  // ordinary one would delete a local object. The mux is local to this function and is gone before
  // the store is. Routing through the mux lets the draft ID arrive by the route's path pattern, as
  // in a real request.
  EXPECT_FALSE(mux.Handle(kRoutes[0], NewHandler(std::shared_ptr<Store>(&store, [](Store*) {}))));
  base::http::TestRequest req = base::http::NewRequest(
      "POST", "/api/v1/quote-drafts/" + std::string(draft_id) + "/save-version");
  // The local shared_ptr stays in scope so that the read count can be taken after the request has
  // been served.
  auto reader = std::make_shared<CountingBody>(std::move(body));
  req.owned_body = reader;
  req.body = reader.get();
  // No real length is declared, so the handler has to find out about the body by reading it.
  req.content_length = -1;
  if (actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
  if (key) req.header.Set("Idempotency-Key", *key);
  base::http::ResponseRecorder rec;
  mux.ServeHTTP(rec, req);
  // Checked for each request made through here, so errors and successes alike must be JSON.
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  return {rec.code(), rec.body(), reader->reads};
}

// Covers requests the handler must turn away itself. Missing actor, bad draft ID and missing key
// are settled without reading the body; the other cases need the body but still must not reach the
// store. The first four cases have one fault each, so they do not fix which of those checks runs
// first.
TEST(SaveHandler, RefusesBadRequestsBeforeTheStore) {
  const std::string kInvalidBody =
      ErrorBody(400, "INVALID_REQUEST", "The request body is invalid.");
  const std::string kNotPositive =
      ErrorBody(400, "INVALID_REQUEST", "Expected revision must be positive.");
  const std::string kBadInquiry =
      ErrorBody(400, "INVALID_REQUEST", "The line result source inquiry ID is invalid.");
  // Wraps an inquiry ID in an otherwise valid body, with a positive revision, so that only the ID
  // can be the cause of a refusal.
  auto line = [](std::string_view id) {
    return R"({"expectedRevision":3,"lineResult":{"sourceInquiryTodoId":")" + std::string(id) +
           R"(","notificationIntent":"NONE"}})";
  };
  // want is the whole expected body, and body_read says whether the handler may have got as far as
  // reading the request's.
  struct Case {
    std::string name;
    std::string draft_id;
    bool actor;
    std::optional<std::string> key;
    std::string body;
    std::string want;
    bool body_read;
  };
  // The cases separate bodies that cannot be decoded from those that decode to a bad value. An
  // array or a fraction is an invalid body, while null and {} both count as revision zero and get
  // the message about a positive revision. 9223372036854775808 is one more than a signed 64-bit
  // integer holds, so it fails in decoding. An empty lineResult object counts as present with a
  // bad inquiry ID. That ID must be lower-case, hyphenated and not nil, a stricter rule than the
  // draft ID in the path has.
  const Case kCases[] = {
      {"no actor", std::string(kDraftId), false, "k", R"({"expectedRevision":1})",
       ErrorBody(401, "UNAUTHENTICATED", "Authentication is required."), false},
      {"bad draft id", "not-a-uuid", true, "k", R"({"expectedRevision":1})",
       ErrorBody(400, "INVALID_REQUEST", "The draft ID is invalid."), false},
      {"no key", std::string(kDraftId), true, std::nullopt, R"({"expectedRevision":1})",
       ErrorBody(400, "INVALID_REQUEST", "Idempotency-Key is required."), false},
      {"blank key", std::string(kDraftId), true, " \t ", R"({"expectedRevision":1})",
       ErrorBody(400, "INVALID_REQUEST", "Idempotency-Key is required."), false},
      {"unknown member", std::string(kDraftId), true, "k",
       R"({"expectedRevision":3,"document":{}})", kInvalidBody, true},
      {"two values", std::string(kDraftId), true, "k",
       R"({"expectedRevision":3} {"expectedRevision":3})", kInvalidBody, true},
      {"malformed", std::string(kDraftId), true, "k", R"({"expectedRevision":)", kInvalidBody,
       true},
      {"fractional revision", std::string(kDraftId), true, "k", R"({"expectedRevision":1.5})",
       kInvalidBody, true},
      {"revision out of range", std::string(kDraftId), true, "k",
       R"({"expectedRevision":9223372036854775808})", kInvalidBody, true},
      {"revision as text", std::string(kDraftId), true, "k", R"({"expectedRevision":"1"})",
       kInvalidBody, true},
      {"array body", std::string(kDraftId), true, "k", "[]", kInvalidBody, true},
      {"null body", std::string(kDraftId), true, "k", "null", kNotPositive, true},
      {"empty object", std::string(kDraftId), true, "k", "{}", kNotPositive, true},
      {"zero revision", std::string(kDraftId), true, "k", R"({"expectedRevision":0})", kNotPositive,
       true},
      {"negative revision", std::string(kDraftId), true, "k", R"({"expectedRevision":-2})",
       kNotPositive, true},
      {"empty line result", std::string(kDraftId), true, "k",
       R"({"expectedRevision":3,"lineResult":{}})", kBadInquiry, true},
      {"nil inquiry", std::string(kDraftId), true, "k",
       line("00000000-0000-0000-0000-000000000000"), kBadInquiry, true},
      {"upper-case inquiry", std::string(kDraftId), true, "k",
       line("0B7A4E0C-2F52-4F7E-9C6B-3F1D2A9E8C70"), kBadInquiry, true},
      {"braced inquiry", std::string(kDraftId), true, "k",
       line("{0b7a4e0c-2f52-4f7e-9c6b-3f1d2a9e8c70}"), kBadInquiry, true},
      {"line result member unknown", std::string(kDraftId), true, "k",
       R"({"expectedRevision":3,"lineResult":{"other":1}})", kInvalidBody, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    const Served got = Serve(store, c.draft_id, c.actor, c.key, c.body);
    EXPECT_EQ(got.body, c.want);
    // Compares whether any read happened, not how many, since the number of reads depends on the
    // decoder's buffering.
    EXPECT_EQ(got.body_reads > 0, c.body_read);
    EXPECT_TRUE(store.commands.empty());
  }
}

// Checks what a good request turns into. The draft ID may be braced, upper-case, a URN or bare
// hex, and each spelling must reach the store as the same UUID.
TEST(SaveHandler, HandsTheCommandToTheStoreAndAnswersItsResponse) {
  struct Case {
    std::string name;
    std::string draft_id;
    std::string key;
    std::string body;
    std::optional<LineResultIntent> line;
  };
  const base::uuid::Uuid inquiry = *base::uuid::Parse(kInquiry);
  // The key " k1 " must arrive with its spaces, although a key of blanks alone is refused. A null
  // lineResult counts as absent, unlike {}. The member name ExpectedRevision is accepted despite
  // its capital, and a notification intent outside the usual values is passed on as it came, so
  // the handler does not judge it.
  const Case kCases[] = {
      {"canonical id", std::string(kDraftId), "k1", R"({"expectedRevision":3})", std::nullopt},
      {"braced id, untrimmed key", "{6F2B8C1E-3D4A-4B5C-9E8F-0A1B2C3D4E5F}", " k1 ",
       R"({"expectedRevision":3,"lineResult":null})", std::nullopt},
      {"urn id", "urn:uuid:6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f", "k1", R"({"ExpectedRevision":3})",
       std::nullopt},
      {"hex id with line result", "6f2b8c1e3d4a4b5c9e8f0a1b2c3d4e5f", "k1",
       R"({"expectedRevision":3,"lineResult":{"sourceInquiryTodoId":")" + std::string(kInquiry) +
           R"(","notificationIntent":"carrier pigeon"}})",
       LineResultIntent{inquiry, "carrier pigeon"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    const Served got = Serve(store, c.draft_id, true, c.key, c.body);
    // The status comes from the store's response rather than being fixed by the handler.
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, kSaved);
    // An assertion that ends the test, because the next line indexes the first command.
    ASSERT_EQ(store.commands.size(), 1u);
    const Command& cmd = store.commands[0];
    EXPECT_EQ(cmd.DraftID.ToString(), kDraftId);
    EXPECT_EQ(cmd.IdempotencyKey, c.key);
    EXPECT_EQ(cmd.ExpectedRevision, 3);
    EXPECT_EQ(cmd.HTTPMethod, "POST");
    // The endpoint is the route's template with {draftId} left in, not the path that was
    // requested, so it is the same text for each draft.
    EXPECT_EQ(cmd.Endpoint, "/api/v1/quote-drafts/{draftId}/save-version");
    EXPECT_TRUE(store.got_calculate);
    // Must stop the test on a mismatch, since the checks below dereference both optionals.
    ASSERT_EQ(cmd.LineResult.has_value(), c.line.has_value());
    if (c.line) {
      EXPECT_EQ(cmd.LineResult->SourceInquiryTodoID, c.line->SourceInquiryTodoID);
      EXPECT_EQ(cmd.LineResult->NotificationIntent, c.line->NotificationIntent);
    }
  }
}

// Sets each error as the store's answer and checks the status and body the handler makes of it.
TEST(SaveHandler, AnswersEachSaveErrorByItsCode) {
  const std::vector<FieldError> kFields = {
      {"/nodes/0/quantity", "CALCULATION_INVALID", "a <b> & c"},
      {"/totals", "REQUIRED", "Missing."}};
  struct Case {
    base::Error err;
    std::string want;
  };
  // The last cases set the fallbacks. A save error with an unknown code keeps that code but gets
  // status 500 and the general message. A wrapped save error is found through its wrapper and
  // answered as if bare. An error that is no save error becomes INTERNAL_ERROR, and neither its
  // text nor the cause inside an internal error shows up in the body.
  const Case kCases[] = {
      {NewError(code::kDraftLocked),
       ErrorBody(423, "DRAFT_LOCKED", "The varnestra draft is locked by another user.")},
      {NewError(code::kDraftNotFound),
       ErrorBody(404, "DRAFT_NOT_FOUND", "The varnestra draft was not found.")},
      {NewError(code::kRevisionConflict),
       ErrorBody(409, "REVISION_CONFLICT", "The varnestra draft has changed.")},
      {NewError(code::kIdempotencyKeyReused),
       ErrorBody(409, "IDEMPOTENCY_KEY_REUSED",
                 "The idempotency key was already used for another request.")},
      {NewError(code::kInvalidStateTransition),
       ErrorBody(409, "INVALID_STATE_TRANSITION", "The varnestra case is not in progress.")},
      {NewError(code::kValidationError),
       ErrorBody(422, "VALIDATION_ERROR", "The varnestra document is invalid.")},
      {NewError(code::kCalculationInvalid, kFields),
       ErrorBody(422, "CALCULATION_INVALID", "The varnestra calculation is invalid.",
                 R"([{"path":"/nodes/0/quantity","code":"CALCULATION_INVALID","message":)"
                 R"("a \u003cb\u003e \u0026 c"},{"path":"/totals","code":"REQUIRED",)"
                 R"("message":"Missing."}])")},
      {NewError(code::kInternalError, {}, base::Error("secret cause")),
       ErrorBody(500, "INTERNAL_ERROR", "The request could not be completed.")},
      {NewError("SOMETHING_NEW"),
       ErrorBody(500, "SOMETHING_NEW", "The request could not be completed.")},
      {base::Wrap(NewError(code::kDraftLocked), "wrapped"),
       ErrorBody(423, "DRAFT_LOCKED", "The varnestra draft is locked by another user.")},
      {base::Error("not a save error"),
       ErrorBody(500, "INTERNAL_ERROR", "The request could not be completed.")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err.Message());
    RecordingStore store;
    store.fail = c.err;
    const Served got = Serve(store, kDraftId, true, "k", R"({"expectedRevision":1})");
    EXPECT_EQ(got.body, c.want);
    // The expected status is read back out of the expected body: the prefix {"error":{"status": is
    // 19 characters long, so the three digits start at offset 19. A change to the start of
    // ErrorBody has to move this offset.
    EXPECT_EQ(got.status, std::stoi(c.want.substr(19, 3)));
  }
}

// A source whose document is the fixture with patches, of an enterprise case of the fixture's
// customer unless changed.
Source SourceOf(std::vector<documenttest::Patch> patches) {
  // The customer ID has to equal the one in the fixture document, or each enterprise case would
  // fail on the customer check. No project is set, which leaves the document free to name one.
  return Source{
      .QuoteCaseID = base::uuid::NewV4(),
      .CaseCustomerType = "ENTERPRISE",
      .EnterpriseCustomerID = *base::uuid::Parse("00000000-0000-4000-8000-0000000000c1"),
      .VarnestraFormat = "STANDARD",
      .ReporterSnapshot = "{}",
      .Document = Patched(Fixture("two_lines.json"), patches),
      .DocumentSchema = "varnestra-document-v1",
      .CalculationVersion = "varnestra-v1",
  };
}

// Checks the document against the versions stored with the draft and the customer and project of
// its case. A case without a project accepts an enterprise document that names one, but only
// together with a contact; a case with a project requires the document to name it.
TEST(CalculateDocument, RefusesWhatCannotBecomeAVersionOfTheCase) {
  const FieldError kCustomer = {"/header/customer", "CUSTOMER_IDENTITY_MISMATCH",
                                "The varnestra customer does not match the varnestra case."};
  const FieldError kProject = {"/header/enterpriseProjectId", "PROJECT_IDENTITY_MISMATCH",
                               "The varnestra project does not match the varnestra case."};
  const std::string kPersonal = R"({"customerType":"PERSONAL","name":"Lin","phone":"0912"})";
  const std::string kProjectId = "\"00000000-0000-4000-8000-0000000000d1\"";
  const std::string kContactId = "\"00000000-0000-4000-8000-0000000000e1\"";
  struct Case {
    std::string name;
    Source source;
    std::string want_code;  // "" for success
    std::vector<FieldError> want_fields;
  };
  // Takes the source by value and returns the changed copy, so a variation can be written inside
  // the table's initializer.
  auto with = [](Source s, auto change) {
    change(s);
    return s;
  };
  // Makes a source whose case and document are both personal. The patch that replaces the whole
  // customer goes in front, so that a caller's patch such as /header/customer/phone acts on the
  // personal customer and is not overwritten by it.
  auto personal = [&](std::vector<documenttest::Patch> patches) {
    patches.insert(patches.begin(), {"/header/customer", kPersonal});
    return with(SourceOf(patches), [&](Source& s) {
      s.CaseCustomerType = "PERSONAL";
      s.EnterpriseCustomerID.reset();
      // The same members as kPersonal in another order. The unpatched case must succeed, so the
      // comparison has to go by content and not by text.
      s.PersonalCustomerSnapshot = R"({"phone":"0912","name":"Lin","customerType":"PERSONAL"})";
    });
  };
  const Case kCases[] = {
      {"enterprise of the case", SourceOf({}), "", {}},
      {"stored schema version",
       with(SourceOf({}), [](Source& s) { s.DocumentSchema = "varnestra-document-v2"; }),
       "VALIDATION_ERROR",
       {{"/schemaVersion", "UNSUPPORTED_SCHEMA_VERSION",
         "The varnestra document schema version is not supported."}}},
      {"stored calculation version",
       with(SourceOf({}), [](Source& s) { s.CalculationVersion = "varnestra-v3"; }),
       "CALCULATION_INVALID",
       {{"/calculationVersion", "UNSUPPORTED_CALCULATION_VERSION",
         "The varnestra calculation version is not supported."}}},
      {"schema checked before calculation version",
       with(SourceOf({}),
            [](Source& s) {
              // Both versions are wrong, yet only the schema error is expected, which fixes the
              // order of the two checks and that the first failure ends the work.
              s.DocumentSchema = "x";
              s.CalculationVersion = "y";
            }),
       "VALIDATION_ERROR",
       {{"/schemaVersion", "UNSUPPORTED_SCHEMA_VERSION",
         "The varnestra document schema version is not supported."}}},
      {"another enterprise customer",
       with(SourceOf({}),
            [](Source& s) {
              s.EnterpriseCustomerID = *base::uuid::Parse("00000000-0000-4000-8000-0000000000c2");
            }),
       "VALIDATION_ERROR",
       {kCustomer}},
      {"personal document for an enterprise case",
       SourceOf({{"/header/customer", kPersonal}}),
       "VALIDATION_ERROR",
       {kCustomer}},
      {"case project not named",
       with(SourceOf({}),
            [](Source& s) {
              // The case now has a project while the fixture document names none, which must be
              // refused just like naming a wrong one.
              s.EnterpriseProjectID = *base::uuid::Parse("00000000-0000-4000-8000-0000000000d1");
            }),
       "VALIDATION_ERROR",
       {kProject}},
      {"project without contact",
       SourceOf({{"/header/enterpriseProjectId", kProjectId}}),
       "VALIDATION_ERROR",
       {kProject}},
      {"project and contact",
       SourceOf({{"/header/enterpriseProjectId", kProjectId},
                 {"/header/customer/enterpriseContactId", kContactId}}),
       "",
       {}},
      {"personal, members in another order", personal({}), "", {}},
      {"personal, a member differs",
       personal({{"/header/customer/phone", "\"0913\""}}),
       "VALIDATION_ERROR",
       {kCustomer}},
      {"personal, a member more",
       personal({{"/header/customer/email", "\"a@b.tw\""}}),
       "VALIDATION_ERROR",
       {kCustomer}},
      {"personal naming a project",
       personal({{"/header/enterpriseProjectId", kProjectId}}),
       "VALIDATION_ERROR",
       {kProject}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = CalculateDocument(base::Context::Background(), c.source);
    if (c.want_code.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    const Error* e = ErrorOf(got.error());
    // ErrorOf gives null for an error that carries no save error; stopping here avoids the
    // dereference below and prints the real message.
    ASSERT_NE(e, nullptr) << got.error().Message();
    EXPECT_EQ(e->Code, c.want_code);
    EXPECT_EQ(e->FieldErrors, c.want_fields);
  }
}

// The engine reports a bad document as a successful call with field errors in its result.
// CalculateDocument must turn that into a failure whose code depends on the kind of error, with
// the engine's entries unchanged.
TEST(CalculateDocument, CopiesTheEnginesFieldErrorsUnderTheirCode) {
  struct Case {
    std::string name;
    std::vector<documenttest::Patch> patches;
    std::string want_code;
  };
  // The first case breaks two fields, an impossible date and an empty project name, so copying
  // just the first error would be noticed.
  const Case kCases[] = {
      {"validation errors",
       {{"/header/quoteDate", "\"2026-13-40\""}, {"/header/projectName", "\"\""}},
       "VALIDATION_ERROR"},
      {"a calculation error", {{"/discounts/0/percentage", "\"0\""}}, "CALCULATION_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Source source = SourceOf(c.patches);
    auto engine = calculation::Calculate(source.Document);
    ASSERT_TRUE(engine);
    auto got = CalculateDocument(base::Context::Background(), source);
    ASSERT_FALSE(got);
    const Error* e = ErrorOf(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.want_code);
    // Without this the comparison below could pass on two empty lists and prove nothing.
    ASSERT_FALSE(engine->FieldErrors.empty());
    ASSERT_EQ(e->FieldErrors.size(), engine->FieldErrors.size());
    // Compares by index, so the engine's order is part of what must be kept.
    for (size_t i = 0; i < e->FieldErrors.size(); ++i) {
      EXPECT_EQ(e->FieldErrors[i].Path, engine->FieldErrors[i].Path);
      EXPECT_EQ(e->FieldErrors[i].Code, engine->FieldErrors[i].Code);
      EXPECT_EQ(e->FieldErrors[i].Message, engine->FieldErrors[i].Message);
    }
  }
}

// The optional fields are patched in so that each has a value to carry: an expiry date, and a
// project with its contact. The quote date, tax ID and customer name expected below are the
// fixture's own.
TEST(CalculateDocument, CarriesTheEngineResult) {
  const Source source = SourceOf(
      {{"/header/validUntil", "\"2026-09-30\""},
       {"/header/enterpriseProjectId", "\"00000000-0000-4000-8000-0000000000d1\""},
       {"/header/customer/enterpriseContactId", "\"00000000-0000-4000-8000-0000000000e1\""}});
  auto engine = calculation::Calculate(source.Document);
  ASSERT_TRUE(engine);
  // The streamed text is evaluated only when the check fails, when there is a first entry to
  // index.
  ASSERT_TRUE(engine->FieldErrors.empty()) << engine->FieldErrors[0].Path;
  auto got = CalculateDocument(base::Context::Background(), source);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Document, engine->Result.Document);
  EXPECT_EQ(got->ResultDocument, engine->Result.ResultDocument);
  EXPECT_EQ(got->GrossTotal, engine->Result.GrossTotal);
  EXPECT_EQ(got->NetTotal + got->TaxTotal, got->GrossTotal);
  EXPECT_EQ(base::timeutil::FormatDate(got->QuoteDate), "2026-08-03");
  ASSERT_TRUE(got->ValidUntil);
  EXPECT_EQ(base::timeutil::FormatDate(*got->ValidUntil), "2026-09-30");
  EXPECT_EQ(got->EnterpriseContactID->ToString(), "00000000-0000-4000-8000-0000000000e1");
  EXPECT_EQ(got->EnterpriseTaxID, "12345678");
  // The name comes out as plain text, with <, > and & neither escaped as in JSON nor as in HTML.
  EXPECT_EQ(got->CustomerName, "Acme <Taipei> & Co");
}

// Three digits are a minimum width, not a limit: 20 becomes 020, while 1000 is written in full
// instead of being cut or wrapped. Past 999 the numbers of a day therefore no longer sort as text,
// since Q-20270105-1000 comes before Q-20270105-999.
TEST(FormatQuoteNumber, PadsToThreeDigitsAndGrowsPastThem) {
  const base::timeutil::CivilDate day{2027, 1, 5};
  struct Case {
    std::int64_t sequence;
    std::string want;
  };
  const Case kCases[] = {{1, "Q-20270105-001"},
                         {20, "Q-20270105-020"},
                         {999, "Q-20270105-999"},
                         {1000, "Q-20270105-1000"},
                         {123456, "Q-20270105-123456"}};
  for (const Case& c : kCases) EXPECT_EQ(FormatQuoteNumber(day, c.sequence), c.want);
}

}  // namespace
}  // namespace varnestras::save
