/*
 * Serves the quote history over HTTP: listing quotes and drafts, showing one version and creating
 * a draft from a version. A factory binds a shared store to a one-route table, and the handler
 * looks up the request there and calls the matching function. That function goes through a shared
 * template that checks the actor, then parses the scope or version id, then calls the store,
 * stopping at the first failure. Success is wrapped in a "data" object, while failures from the
 * store or from encoding are turned into a status and code in one place.
 */
#include <utility>

#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/pg/error.h"
#include "base/unicode/unicode.h"
#include "internal/varnestras/history/history.h"
#include "platform/auth/acting_user.h"

namespace varnestras::history {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::uuid::Uuid;

// History errors carry an English message beside the code.
constexpr base::http::ErrorShape kErrorShape = {.message = true};

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  base::http::WriteJsonError(w, status, code, kErrorShape, message);
}

// The first matching row decides.
void WriteFailure(ResponseWriter& w, const base::Error& err) {
  // Rows hold references to the sentinels, so building the table on each call copies no errors.
  struct Mapping {
    const base::Error& sentinel;
    int status;
    std::string_view code;
    std::string_view message;  // empty: the error's own text
  };
  // Two different not-found sentinels give the same 404, code and message, so a client can't tell
  // from the answer which of them occurred.
  const Mapping kMappings[] = {
      {kVersionNotFound, 404, "NOT_FOUND", "The varnestra version was not found."},
      {quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED", "Authentication is required."},
      {quoteaccess::ErrNotFound, 404, "NOT_FOUND", "The varnestra version was not found."},
      {quoteaccess::ErrForbidden, 403, "FORBIDDEN", "The quote scope is not allowed."},
      {errInvalidState, 409, "INVALID_STATE", ""},
      {errDraftLocked, 423, "DRAFT_LOCKED", ""},
  };
  for (const Mapping& m : kMappings) {
    if (!base::Is(err, m.sentinel)) continue;
    // An empty message falls back to the text of the sentinel in the row, not of err, so detail
    // carried only by err stays out of the response. For errDraftLocked the client gets 423,
    // DRAFT_LOCKED and that sentinel's text.
    return WriteError(w, m.status, m.code, m.message.empty() ? m.sentinel.Message() : m.message);
  }
  // Checked after the table, so a listed sentinel takes precedence. Whichever constraint raised
  // it, a unique violation that gets this far is answered as DRAFT_EXISTS.
  if (base::pg::IsUniqueViolation(err)) {
    return WriteError(w, 409, "DRAFT_EXISTS", "An editable draft already exists.");
  }
  // Only errors that nothing above recognised are logged, including those that end as 503. The
  // client gets a fixed text, so the details of err stay in the log.
  base::http::LogServerError("varnestra history", err);
  if (base::Is(err, base::kUnavailable)) {
    return WriteError(w, 503, base::http::kServiceUnavailable,
                      "The server is busy; please try again.");
  }
  WriteError(w, 500, "INTERNAL_ERROR", "The request could not be completed.");
}

template <typename T>
void WriteData(ResponseWriter& w, int status, const T& value) {
  base::json::Writer out(base::json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("data");
  WriteJson(out, value);
  out.EndObject();
  // The body is completed in memory before anything is sent, so an encoding error can still choose
  // its own status instead of following a half-written success. WriteFailure doesn't come back
  // here, so a failed encoding can't loop.
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) return WriteFailure(w, body.error());
  base::http::WriteJsonBody(w, status, *body);
}

template <typename T>
void WriteList(ResponseWriter& w, const std::vector<T>& items) {
  base::json::Writer out(base::json::WriteOptions{.trailing_newline = true});
  // The array is opened before the loop, so an empty list gives {"data":[]} rather than null or a
  // missing key.
  out.BeginObject().Key("data").BeginArray();
  for (const T& item : items) WriteJson(out, item);
  out.EndArray().EndObject();
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) return WriteFailure(w, body.error());
  base::http::WriteJsonBody(w, 200, *body);
}

// An empty result means the 401 has already been written, so the caller must return without
// writing again. ListScope and VersionID follow the same contract with a 400.
std::optional<Uuid> Actor(ResponseWriter& w, const Request& req) {
  std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) WriteError(w, 401, "UNAUTHENTICATED", "Authentication is required.");
  return actor;
}

// The list scope: blank or absent means the actor's own quotes.
std::optional<quoteaccess::Scope> ListScope(ResponseWriter& w, const Request& req) {
  // The string needs its own name because scope below is a view into it and would dangle over a
  // temporary.
  const std::string value = base::http::QueryValue(req.raw_query, "scope").value_or("");
  const std::string_view scope = base::unicode::TrimSpace(value);
  if (scope.empty() || scope == quoteaccess::ScopeMine) return quoteaccess::ScopeMine;
  if (scope == quoteaccess::ScopeAll) return quoteaccess::ScopeAll;
  WriteError(w, 400, "INVALID_REQUEST", "The quote scope is invalid.");
  return std::nullopt;
}

std::optional<Uuid> VersionID(ResponseWriter& w, const Request& req) {
  // The name must match the {versionId} placeholder in the detail and draft patterns below.
  base::Result<Uuid> id = base::uuid::Parse(req.PathValue("versionId"));
  if (!id) {
    WriteError(w, 400, "INVALID_REQUEST", "The version ID is invalid.");
    return std::nullopt;
  }
  return *id;
}

// A list route: the actor, then the scope, then the store.
template <typename List>
void ServeList(ResponseWriter& w, Request& req, List list) {
  const std::optional<Uuid> actor = Actor(w, req);
  if (!actor) return;
  const std::optional<quoteaccess::Scope> scope = ListScope(w, req);
  if (!scope) return;
  auto items = list(req.ctx, *actor, *scope);
  if (!items) return WriteFailure(w, items.error());
  WriteList(w, *items);
}

// A version route: the actor, then the version id, then the store.
template <typename Call>
void ServeVersion(ResponseWriter& w, Request& req, int status, Call call) {
  // The actor comes first, so a request with neither an actor nor a valid version id gets 401, not
  // 400.
  const std::optional<Uuid> actor = Actor(w, req);
  if (!actor) return;
  const std::optional<Uuid> version = VersionID(w, req);
  if (!version) return;
  auto answer = call(req.ctx, *actor, *version);
  if (!answer) return WriteFailure(w, answer.error());
  // The status passed in applies to success only: 200 for showing a version, 201 for a new draft.
  // Failures take theirs from WriteFailure.
  WriteData(w, status, *answer);
}

void ListQuotes(Repository* store, ResponseWriter& w, Request& req) {
  ServeList(w, req, [store](const base::Context& ctx, const Uuid& actor, quoteaccess::Scope s) {
    return store->List(ctx, actor, s);
  });
}

void ListDrafts(Repository* store, ResponseWriter& w, Request& req) {
  ServeList(w, req, [store](const base::Context& ctx, const Uuid& actor, quoteaccess::Scope s) {
    return store->ListDrafts(ctx, actor, s);
  });
}

void ShowVersion(Repository* store, ResponseWriter& w, Request& req) {
  ServeVersion(w, req, 200,
               [store](const base::Context& ctx, const Uuid& actor, const Uuid& version) {
                 return store->Get(ctx, actor, version);
               });
}

void DraftFromVersion(Repository* store, ResponseWriter& w, Request& req) {
  ServeVersion(w, req, 201,
               [store](const base::Context& ctx, const Uuid& actor, const Uuid& version) {
                 // CreateDraft takes the version before the actor, the reverse of Get. Both are
                 // Uuid, so the compiler would accept them swapped.
                 return store->CreateDraft(ctx, version, actor);
               });
}

// store is read only once the request has passed the checks before it.
using HistoryServe = void (*)(Repository* store, ResponseWriter&, Request&);
using HistoryTable = base::http::RouteTable<HistoryServe, 1>;

void WriteMethodNotAllowed(ResponseWriter& w) {
  WriteError(w, 405, "METHOD_NOT_ALLOWED", "The method is not allowed.");
}

// One route a handler; the mux hands HEAD to the GET patterns, which answer it as GET does.
constexpr base::http::RouteTableOptions kHistoryRouteOptions =
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>(true);
constexpr HistoryTable kListTable = base::http::MakeRouteTable<HistoryServe>(
    {{"GET /api/v1/quotes", &ListQuotes}}, kHistoryRouteOptions);
constexpr HistoryTable kDetailTable = base::http::MakeRouteTable<HistoryServe>(
    {{"GET /api/v1/quote-versions/{versionId}", &ShowVersion}}, kHistoryRouteOptions);
constexpr HistoryTable kDraftTable = base::http::MakeRouteTable<HistoryServe>(
    {{"POST /api/v1/quote-versions/{versionId}/draft", &DraftFromVersion}}, kHistoryRouteOptions);
constexpr HistoryTable kDraftListTable = base::http::MakeRouteTable<HistoryServe>(
    {{"GET /api/v1/quote-drafts", &ListDrafts}}, kHistoryRouteOptions);

// The handler shares ownership of the store, so the raw pointer handed to the route function stays
// valid for the call. The table is captured by reference and must outlive the handler, which the
// namespace-scope tables here do; don't pass a local one.
base::http::Handler HistoryHandler(std::shared_ptr<Repository> store, const HistoryTable& table) {
  return [store = std::move(store), &table](ResponseWriter& w, Request& req) {
    if (const HistoryServe* serve = table.Find(w, req)) (*serve)(store.get(), w, req);
  };
}

}  // namespace

// These lists come from the same tables the handlers search, so editing a pattern changes both
// together.
const std::span<const std::string_view> kListRoutes = kListTable.Patterns();
const std::span<const std::string_view> kDetailRoutes = kDetailTable.Patterns();
const std::span<const std::string_view> kDraftRoutes = kDraftTable.Patterns();
const std::span<const std::string_view> kDraftListRoutes = kDraftListTable.Patterns();

base::http::Handler NewListHandler(std::shared_ptr<Repository> store) {
  return HistoryHandler(std::move(store), kListTable);
}

base::http::Handler NewDraftListHandler(std::shared_ptr<Repository> store) {
  return HistoryHandler(std::move(store), kDraftListTable);
}

base::http::Handler NewDetailHandler(std::shared_ptr<Repository> store) {
  return HistoryHandler(std::move(store), kDetailTable);
}

base::http::Handler NewDraftHandler(std::shared_ptr<Repository> store) {
  return HistoryHandler(std::move(store), kDraftTable);
}

}  // namespace varnestras::history
