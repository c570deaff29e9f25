/*
 * Answers GET and PUT for the extension facts of one PCCES project as JSON. Serve settles the
 * actor, then the actor's access, then the project id, and only then picks a method from
 * kExtensionTable. Both methods end in WriteData, which turns a store result into a body or a
 * mapped error. Read is a single query on the pool, while Update checks, writes and reads back in
 * one transaction; both get their record from ReadExtension. The two lookup statements share
 * kVisibleProject, so they must be given the same three parameters in the same order.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "base/pg/tx.h"
#include "base/unicode/unicode.h"
#include "internal/publicworks/publicworks.h"
#include "platform/auth/acting_user.h"

namespace publicworks {
namespace {

using base::json::Value;

// Counted in bytes, not characters: at three UTF-8 bytes for a typical Chinese character, the
// whole body holds at most 1365 of them.
constexpr std::size_t kMaxExtensionBodyBytes = 4096;

// $2 widens the rule to every PCCES project of a live customer; otherwise the actor ($3) must have
// created the project or a live quote case on it. The project's own active flag plays no part.
constexpr std::string_view kVisibleProject =
    " FROM enterprise_projects p"
    " JOIN enterprise_customers c ON c.id = p.enterprise_customer_id AND c.deleted_at IS NULL"
    " WHERE p.id = $1 AND ($2 OR p.created_by = $3 OR EXISTS (SELECT 1 FROM quote_cases q"
    "  WHERE q.enterprise_project_id = p.id AND q.deleted_at IS NULL AND q.created_by = $3))";

// The inner query yields a row only for a visible PCCES project, and the LEFT JOIN keeps that row
// when no extension exists. A project without facts thus gives one row of NULLs, a hidden one no
// row; an inner join would blur the two. The appended AND binds to the whole rule because its OR
// sits inside parentheses.
const std::string kReadSql =
    "SELECT e.project_code, e.accounting_subject, e.work_location, e.agency_name"
    " FROM (SELECT p.id" +
    std::string(kVisibleProject) +
    " AND p.varnestra_format = 'PCCES') p"
    " LEFT JOIN public_works_project_extensions e ON e.enterprise_project_id = p.id";

// Selects the format instead of filtering on it, leaving Update to compare it.
const std::string kFormatSql = "SELECT p.varnestra_format" + std::string(kVisibleProject);

// The conflict target needs a unique index on enterprise_project_id. EXCLUDED is the row proposed
// by VALUES, so each fact is overwritten, a NULL agency included. At PostgreSQL's default
// isolation, two first PUTs at once end as an insert and an update rather than a duplicate-key
// error.
constexpr std::string_view kUpsertSql =
    "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code,"
    " accounting_subject, work_location, agency_name, updated_at, updated_by)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (enterprise_project_id) DO UPDATE SET"
    " project_code = EXCLUDED.project_code, accounting_subject = EXCLUDED.accounting_subject,"
    " work_location = EXCLUDED.work_location, agency_name = EXCLUDED.agency_name,"
    " updated_at = EXCLUDED.updated_at, updated_by = EXCLUDED.updated_by";

// Both the pool and an open transaction, so that one read serves the GET and the read-back of a
// PUT.
template <typename Querier>
base::Result<ProjectExtension> ReadExtension(Querier& q, const base::Context& ctx,
                                             const base::uuid::Uuid& project,
                                             const quoteaccess::Access& access) {
  // $2 is the reading right here, which can be wider than the is_admin that Update passes in the
  // same place.
  const base::pg::Param params[] = {base::pg::Param::Uuid(project.ToString()),
                                    access.CanViewAllQuotes(),
                                    base::pg::Param::Uuid(access.actor_id.ToString())};
  base::Result<base::pg::Rows> rows = q.QueryParams(ctx, kReadSql, params);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read PCCES project extension"));
  // Unknown, hidden and non-PCCES projects all end here, so the answer does not reveal that a
  // project exists.
  if (rows->empty()) return base::Fail(ErrProjectExtensionNotFound);
  // Columns are taken by position: the Get calls must stay in the order of kReadSql's SELECT list.
  base::pg::RowScanner s((*rows)[0]);
  ProjectExtension out;
  out.enterprise_project_id = project;
  // Read as optional because the columns are NULL when the LEFT JOIN found no extension; the three
  // texts then become "".
  out.project_code = s.Get<std::optional<std::string>>().value_or("");
  out.accounting_subject = s.Get<std::optional<std::string>>().value_or("");
  out.work_location = s.Get<std::optional<std::string>>().value_or("");
  // Keeps NULL as nullopt, so that the JSON shows null rather than an empty text.
  out.agency_name = s.Get<std::optional<std::string>>();
  // Get returns bare values, so a failed scan shows only here; out must not be used before this
  // check.
  if (base::Error err = s.Finish("PCCES project extension")) return base::Fail(err);
  return out;
}

// Clients can count on all five members being present, since a missing agency is written as null
// instead of being dropped.
Value ExtensionJson(const ProjectExtension& e) {
  return Value::Object()
      .Set("enterpriseProjectId", Value::String(e.enterprise_project_id.ToString()))
      .Set("projectCode", Value::String(e.project_code))
      .Set("accountingSubject", Value::String(e.accounting_subject))
      .Set("workLocation", Value::String(e.work_location))
      .Set("agencyName", e.agency_name ? Value::String(*e.agency_name) : Value::Null());
}

// Serves both the access lookup in Serve and the store calls, hence the quoteaccess errors beside
// the store's own. A wrapped query failure matches none of these entries and is left to
// WriteMappedError.
void WriteStoreError(base::http::ResponseWriter& w, const base::Error& err) {
  const base::http::ErrorMapping kMappings[] = {
      {ErrProjectExtensionNotFound, 404, "NOT_FOUND"},
      {quoteaccess::ErrNotFound, 404, "NOT_FOUND"},
      {quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {quoteaccess::ErrForbidden, 403, "FORBIDDEN"},
  };
  base::http::WriteMappedError(w, err, kMappings, "publicworks project extension");
}

// A PUT that creates the row also answers 200, not 201, since both routes come through here.
void WriteData(base::http::ResponseWriter& w, const base::Result<ProjectExtension>& data) {
  if (!data) return WriteStoreError(w, data.error());
  base::http::WriteJsonBody(w, 200,
                            base::json::Write(Value::Object().Set("data", ExtensionJson(*data))));
}

// Makes an absent member and a blank one equal: nullopt and "  " both give "", and "  P-1 " gives
// "P-1".
std::string Trimmed(const std::optional<std::string>& s) {
  return s ? std::string(base::unicode::TrimSpace(*s)) : std::string();
}

// nullopt for a body that is too long, not one object of the four members, or followed by more.
std::optional<ProjectExtensionInput> DecodeExtensionRequest(base::http::Request& req) {
  base::Result<std::string> body = req.ReadBody(kMaxExtensionBodyBytes);
  if (!body) return std::nullopt;
  std::optional<std::string> code, subject, location, agency;
  const base::Error err =
      base::json::DecodeStrict(*body, kMaxExtensionBodyBytes, [&](const Value& v) {
        base::json::ObjectDecoder d(v, "");
        // All four are optional to the decoder, so a missing projectCode passes here and is
        // refused later with 422, not 400.
        d.Optional("projectCode", code);
        d.Optional("accountingSubject", subject);
        d.Optional("workLocation", location);
        d.Optional("agencyName", agency);
        // Finish reports members that were not asked for, so {"extra":1} beside valid ones fails
        // the whole body.
        return d.Finish();
      });
  if (err) return std::nullopt;
  ProjectExtensionInput in{Trimmed(code), Trimmed(subject), Trimmed(location), std::nullopt};
  // A blank agency stays nullopt and is stored as NULL, never as an empty text.
  if (std::string a = Trimmed(agency); !a.empty()) in.agency_name = std::move(a);
  return in;
}

// Holds no state of a single request, and its methods are const, so one instance serves all
// requests.
class ProjectExtensionHandler {
 public:
  ProjectExtensionHandler(std::shared_ptr<ProjectExtensionStore> store,
                          std::shared_ptr<quoteaccess::AccessResolver> access)
      : store_(std::move(store)), access_(std::move(access)) {}

  // Defined below the table: the table needs the addresses of the two route methods, and Serve
  // needs the table.
  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // The routes of kExtensionTable, given the actor, the actor's access and the project.
  void ShowExtension(base::http::ResponseWriter& w, base::http::Request& req,
                     const base::uuid::Uuid&, const quoteaccess::Access& access,
                     const base::uuid::Uuid& project) const {
    WriteData(w, store_->Read(req.ctx, project, access));
  }

  void ChangeExtension(base::http::ResponseWriter& w, base::http::Request& req,
                       const base::uuid::Uuid& actor, const quoteaccess::Access& access,
                       const base::uuid::Uuid& project) const {
    const std::optional<ProjectExtensionInput> input = DecodeExtensionRequest(req);
    if (!input) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    // The texts are trimmed by now, so "  " counts as empty. The agency is not checked because it
    // may be missing. Refusing here means that no transaction is opened.
    if (input->project_code.empty() || input->accounting_subject.empty() ||
        input->work_location.empty()) {
      return base::http::WriteJsonError(w, 422, "VALIDATION_ERROR");
    }
    // The actor is recorded as updated_by, while access decides whether the change is allowed.
    WriteData(w, store_->Update(req.ctx, actor, project, access, *input));
  }

 private:
  std::shared_ptr<ProjectExtensionStore> store_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
};

using ExtensionServe = void (ProjectExtensionHandler::*)(base::http::ResponseWriter&,
                                                         base::http::Request&,
                                                         const base::uuid::Uuid&,
                                                         const quoteaccess::Access&,
                                                         const base::uuid::Uuid&) const;

// Runs from inside the table's Find when no route matches the method.
void WriteExtensionMethodNotAllowed(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET pattern, fits no route here.
constexpr auto kExtensionTable = base::http::MakeRouteTable<ExtensionServe>(
    {
        {"GET /api/v1/pcces-projects/{projectId}", &ProjectExtensionHandler::ShowExtension},
        {"PUT /api/v1/pcces-projects/{projectId}", &ProjectExtensionHandler::ChangeExtension},
    },
    base::http::UnroutedAnswer<&WriteExtensionMethodNotAllowed>());

// The order fixes which error wins: a DELETE without an actor gets 401 and one with a malformed id
// gets 400; 405 comes only after those checks pass.
void ProjectExtensionHandler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
  base::Result<quoteaccess::Access> access = access_->Resolve(req.ctx, *actor);
  // A resolver failure, such as an inactive user, is answered before the project id is even
  // parsed.
  if (!access) return WriteStoreError(w, access.error());
  base::Result<base::uuid::Uuid> project = base::uuid::ParseAnyForm(req.PathValue("projectId"));
  if (!project) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
  // Null means that Find has already written the 405 to w, so nothing more may be written.
  if (const ExtensionServe* serve = kExtensionTable.Find(w, req)) {
    (this->**serve)(w, req, *actor, *access, *project);
  }
}

}  // namespace

// The span points into kExtensionTable, which has static storage, so it stays valid for the life
// of the program.
const std::span<const std::string_view> kProjectExtensionRoutes = kExtensionTable.Patterns();

ProjectExtensionStore::ProjectExtensionStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

// Needs no transaction, as visibility and facts come from one statement and hence one snapshot.
base::Result<ProjectExtension> ProjectExtensionStore::Read(const base::Context& ctx,
                                                           const base::uuid::Uuid& project,
                                                           const quoteaccess::Access& access) {
  return ReadExtension(pool_, ctx, project, access);
}

// Each return before Commit leaves the change uncommitted, a failed read-back included.
base::Result<ProjectExtension> ProjectExtensionStore::Update(const base::Context& ctx,
                                                             const base::uuid::Uuid& actor,
                                                             const base::uuid::Uuid& project,
                                                             const quoteaccess::Access& access,
                                                             const ProjectExtensionInput& input) {
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin PCCES project extension update"));
  // Changing is for administrators alone; others only on their own projects and cases.
  const base::pg::Param who[] = {base::pg::Param::Uuid(project.ToString()), access.is_admin,
                                 base::pg::Param::Uuid(access.actor_id.ToString())};
  base::Result<base::pg::Rows> format = tx->QueryParams(ctx, kFormatSql, who);
  if (!format) return base::Fail(base::Wrap(format.error(), "read PCCES project format"));
  if (format->empty()) return base::Fail(ErrProjectExtensionNotFound);
  base::pg::RowScanner s((*format)[0]);
  const std::string varnestra_format = s.Get<std::string>();
  if (base::Error err = s.Finish("PCCES project format")) return base::Fail(err);
  // A visible STANDARD project gets the same error as a hidden one, matching the format filter in
  // kReadSql.
  if (varnestra_format != "PCCES") return base::Fail(ErrProjectExtensionNotFound);
  const base::Time now = clock_();
  // The arguments fill $1 to $7 in order. The clock's time is passed in microseconds, and a
  // nullopt agency becomes NULL, which clears a stored one.
  base::Result<std::int64_t> written = tx->Exec(
      ctx, kUpsertSql, base::pg::Param::Uuid(project.ToString()), input.project_code,
      input.accounting_subject, input.work_location, input.agency_name,
      base::pg::Param::Timestamptz(now.UnixMicros()), base::pg::Param::Uuid(actor.ToString()));
  if (!written) return base::Fail(base::Wrap(written.error(), "write PCCES project extension"));
  // Must go through tx: the upsert is not committed yet, so a read from the pool would return the
  // old facts or none.
  base::Result<ProjectExtension> stored = ReadExtension(*tx, ctx, project, access);
  if (!stored) return stored;
  // The record is answered only once the commit succeeds, so a 200 never reports a change that was
  // lost.
  if (base::Error err = tx->Commit(ctx)) {
    return base::Fail(base::Wrap(err, "commit PCCES project extension"));
  }
  return stored;
}

base::http::Handler NewProjectExtensionHandler(
    std::shared_ptr<ProjectExtensionStore> store,
    std::shared_ptr<quoteaccess::AccessResolver> access) {
  auto handler =
      std::make_shared<const ProjectExtensionHandler>(std::move(store), std::move(access));
  // Capturing the shared pointer by value keeps the handler, and through it the store and
  // resolver, alive as long as any copy of the returned function.
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->Serve(w, req);
  };
}

}  // namespace publicworks
