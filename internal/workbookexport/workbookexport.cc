/*
 * Serves a quote draft or saved version as a workbook or XML download, and loads and projects the
 * quote behind it. A request goes through a route table to ExportHandler, which settles the acting
 * user, the profile and the path's id in that order before it calls an exporter. Service asks its
 * repository for the source, turns it into a projection and passes that to the workbook writer.
 * Drafts are calculated on each export, while versions are projected from their stored result and
 * totals. Failures return up this chain, some wrapped with the step that failed, until
 * WriteExportError answers them.
 */
#include "internal/workbookexport/workbookexport.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/document/legacy_sample.h"
#include "platform/auth/acting_user.h"

namespace workbookexport {
namespace {

// DeriveItemNumbers returns this without its "decode saved varnestra" prefix, since the document
// was readable and only lacks the rule.
const base::Error errItemNumberingRequired =
    base::Sentinel("saved varnestra requires item numbering");

constexpr std::string_view kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// ---- Item numbers ------------------------------------------------------------------------

// Recursion is bounded by the reader's depth cap on the document.
base::Error ReadNumberingNodes(const base::json::Value& list, const std::string& path,
                               std::vector<varnestras::numbering::Node>& out) {
  // A null list counts as an empty one, so a node with "children": null is a leaf just like a node
  // without the member.
  if (list.is_null()) return {};
  if (!list.is_array()) return base::Error("json: " + path + " is not an array");
  // The recursion fills n.Children and never out itself, so the reference n stays valid until the
  // next emplace_back.
  out.reserve(list.elements().size());
  for (const base::json::Value& v : list.elements()) {
    if (!v.is_object()) return base::Error("json: " + path + " holds a node that is not an object");
    varnestras::numbering::Node& n = out.emplace_back();
    // Both members are optional: when one is absent or null the node keeps its default value,
    // while any other non-string value fails the whole document.
    for (auto [name, target] : {std::pair{"id", &n.ID}, {"sourceFragment", &n.SourceFragment}}) {
      const base::json::Value* m = v.Find(name);
      if (m == nullptr || m->is_null()) continue;
      if (!m->is_string())
        return base::Error("json: node member " + std::string(name) + " is not a string");
      *target = m->string_value();
    }
    // The path grows by member name only, without an index: a bad list two levels below the root
    // is reported as "/nodes/children/children", whichever parent holds it.
    if (const base::json::Value* children = v.Find("children")) {
      if (base::Error err = ReadNumberingNodes(*children, path + "/children", n.Children)) {
        return err;
      }
    }
  }
  return {};
}

// ---- HTTP --------------------------------------------------------------------------------

void WriteExportError(base::http::ResponseWriter& w, const base::Error& err) {
  // A forbidden quote is answered exactly like a missing one, so the response does not tell the
  // caller that a quote they may not view exists.
  static const base::http::ErrorMapping kMappings[] = {
      {ErrInvalidExport, 422, "INVALID_EXPORT"},
      {quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {quoteaccess::ErrNotFound, 404, "NOT_FOUND"},
      {quoteaccess::ErrForbidden, 404, "NOT_FOUND"},
  };
  base::http::WriteMappedError(w, err, kMappings, "workbook export");
}

// One answer covers a malformed query, a profile that cannot be served and an unreadable id; the
// caller is not told which it was.
void WriteInvalidRequest(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
}

void WriteFile(base::http::ResponseWriter& w, std::string_view content_type,
               const std::string& file_name, const std::string& bytes) {
  // The headers have to be in place before WriteHeader sends the status.
  w.header().Set("Content-Type", content_type);
  // The name holds only letters, digits, "-" and ".", so it needs no quoting.
  w.header().Set("Content-Disposition", "attachment; filename=" + file_name);
  // This counts bytes, not characters, which is what the header requires; bytes holds the finished
  // file, so the length is known before anything is sent.
  w.header().Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(200);
  (void)w.Write(bytes);  // the client went away; nothing is left to tell it
}

// The value of the query's only parameter, profile, given exactly once.
std::optional<std::string> OnlyProfile(std::string_view raw_query) {
  base::Result<std::vector<std::pair<std::string, std::string>>> pairs =
      base::http::ParseQuery(raw_query);
  // "profile=PCCES" yields "PCCES", while "profile=GENERAL&profile=PCCES" and
  // "profile=GENERAL&x=1" hold two pairs and yield nullopt. The value itself is not checked here;
  // the callers compare it with the profiles they serve.
  if (!pairs || pairs->size() != 1 || (*pairs)[0].first != "profile") return std::nullopt;
  return (*pairs)[0].second;
}

// The path's id: the draft's when the route has one, else the version's.
struct PathID {
  // Chooses between the draft and the version method of an exporter, and the matching word in the
  // file name.
  bool draft = false;
  base::uuid::Uuid id{};
};
std::optional<PathID> ReadPathID(const base::http::Request& req) {
  // The version routes have no draftId, so an empty value here means the id must be read from
  // versionId.
  const std::string_view draft = req.PathValue("draftId");
  const bool is_draft = !draft.empty();
  // The file names are later built from the parsed id's ToString, not from the path's text, so the
  // spelling used in the request never reaches a header.
  base::Result<base::uuid::Uuid> id =
      base::uuid::ParseAnyForm(is_draft ? draft : req.PathValue("versionId"));
  if (!id) return std::nullopt;
  return PathID{is_draft, *id};
}

// Holds no state that changes after construction, and its serving methods are const, so one
// instance is shared by both handlers and by concurrent requests.
class ExportHandler {
 public:
  ExportHandler(std::shared_ptr<Exporter> exporter, std::shared_ptr<Exporter> pcces)
      : exporter_(std::move(exporter)), pcces_(std::move(pcces)) {
    // The casts read the member pcces_, because the parameter pcces has already been moved from. A
    // null or unsuitable exporter gives a null pointer, so which profiles can be served is settled
    // once here and the serving methods only test for null.
    xml_ = std::dynamic_pointer_cast<XMLExporter>(pcces_);
    readiness_ = std::dynamic_pointer_cast<ReadinessProvider>(pcces_);
  }

  // Each check that fails writes its own response and returns, so exactly one response is written
  // per request. The exporter runs last, once the user, profile and id are known to be usable.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
    // Set before the first check, so that the error responses carry it as well as the file.
    w.header().Set("Cache-Control", "no-store");
    const std::optional<base::uuid::Uuid> actor = Actor(w, req);
    // Actor has already written the 401, so nothing more may be written here.
    if (!actor) return;
    const std::optional<std::string> profile = OnlyProfile(req.raw_query);
    if (!profile) return WriteInvalidRequest(w);
    // XML goes through a different interface from the two workbook profiles, so it branches off
    // before an Exporter is chosen.
    if (*profile == "PCCES_XML") return ServeXML(w, req, *actor);
    Exporter* exporter = nullptr;
    std::string_view suffix;
    if (*profile == "GENERAL") {
      exporter = exporter_.get();
    } else if (*profile == "PCCES") {
      exporter = pcces_.get();
      suffix = "-pcces";
    }
    // Null covers two cases: a profile that matched no branch, and PCCES when the handler was
    // built without that exporter. Both are a bad request, not a server fault.
    if (exporter == nullptr) return WriteInvalidRequest(w);
    const std::optional<PathID> id = ReadPathID(req);
    if (!id) return WriteInvalidRequest(w);
    base::Result<std::string> file = id->draft ? exporter->ExportDraft(req.ctx, *actor, id->id)
                                               : exporter->ExportFormal(req.ctx, *actor, id->id);
    if (!file) return WriteExportError(w, file.error());
    // A version exported with PCCES is named "varnestra-version-", the id, then "-pcces.xlsx"; a
    // draft exported with GENERAL is "varnestra-draft-", the id, then ".xlsx". The suffix keeps
    // the two workbooks of one quote apart.
    const std::string name = std::string("varnestra-") + (id->draft ? "draft-" : "version-") +
                             id->id.ToString() + std::string(suffix) + ".xlsx";
    WriteFile(w, kXlsxType, name, *file);
  }

  // Follows the same order of checks as ServeHTTP but answers with JSON instead of a file.
  void ServeReadiness(base::http::ResponseWriter& w, base::http::Request& req) const {
    w.header().Set("Cache-Control", "no-store");
    const std::optional<base::uuid::Uuid> actor = Actor(w, req);
    if (!actor) return;
    const std::optional<std::string> profile = OnlyProfile(req.raw_query);
    // The order matters: profile is tested for a value before it is dereferenced. A missing
    // readiness provider is answered as an unsupported profile.
    if (!profile || *profile != "PCCES" || readiness_ == nullptr) return WriteInvalidRequest(w);
    const std::optional<PathID> id = ReadPathID(req);
    if (!id) return WriteInvalidRequest(w);
    base::Result<ReadinessResult> result =
        id->draft ? readiness_->ReadinessDraft(req.ctx, *actor, id->id)
                  : readiness_->ReadinessFormal(req.ctx, *actor, id->id);
    if (!result) return WriteExportError(w, result.error());
    // The lambda borrows result by reference, so it has to run before this method returns.
    base::http::WriteJsonData(
        w, 200, [&result](base::json::Writer& out) { WriteReadinessResult(out, *result); });
  }

 private:
  // The acting user, or nullopt after answering 401; the nil id counts as none.
  static std::optional<base::uuid::Uuid> Actor(base::http::ResponseWriter& w,
                                               const base::http::Request& req) {
    std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
    // Without the test for nil, a request with an empty identity would go on to the exporters as
    // if a user had signed in.
    if (!actor || *actor == base::uuid::Nil()) {
      base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
      return std::nullopt;
    }
    return actor;
  }

  // Relies on ServeHTTP having set Cache-Control, resolved the actor and matched the profile; only
  // the id is still to be read.
  void ServeXML(base::http::ResponseWriter& w, base::http::Request& req,
                const base::uuid::Uuid& actor) const {
    // Null when the exporter passed as pcces is absent or produces workbooks only.
    if (xml_ == nullptr) return WriteInvalidRequest(w);
    const std::optional<PathID> id = ReadPathID(req);
    if (!id) return WriteInvalidRequest(w);
    base::Result<std::string> file = id->draft ? xml_->ExportDraftXML(req.ctx, actor, id->id)
                                               : xml_->ExportFormalXML(req.ctx, actor, id->id);
    if (!file) return WriteExportError(w, file.error());
    const std::string name = std::string("varnestra-") + (id->draft ? "draft" : "version") + "-" +
                             id->id.ToString() + "-pcces.xml";
    WriteFile(w, "application/xml", name, *file);
  }

  // Serves GENERAL; pcces_ below serves PCCES.
  std::shared_ptr<Exporter> exporter_;
  std::shared_ptr<Exporter> pcces_;
  // This and readiness_ are further views of the object in pcces_ and share its ownership, so they
  // cannot outlive it or point to another exporter.
  std::shared_ptr<XMLExporter> xml_;
  std::shared_ptr<ReadinessProvider> readiness_;
};

using ExportServe = void (ExportHandler::*)(base::http::ResponseWriter&,
                                            base::http::Request&) const;

// Shared by both route tables, so an unknown path or a wrong method gets the same JSON error from
// either handler.
constexpr base::http::RouteTableOptions kExportOptions = {
    .head_as_get = true,
    .method_not_allowed =
        [](base::http::ResponseWriter& w, std::string_view) {
          base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
        },
    .not_found =
        [](base::http::ResponseWriter& w) { base::http::WriteJsonError(w, 404, "NOT_FOUND"); },
};

// The draft's or the version's workbook, as the route's id names; the mux hands HEAD to them too.
constexpr auto kExportRoutes = base::http::MakeRouteTable<ExportServe>(
    {
        {"GET /api/v1/quote-drafts/{draftId}/workbook", &ExportHandler::ServeHTTP},
        {"GET /api/v1/quote-versions/{versionId}/workbook", &ExportHandler::ServeHTTP},
    },
    kExportOptions);

// Kept apart from the export table because Handler exposes two separate handlers, each of which
// looks only in its own table.
constexpr auto kReadinessTable = base::http::MakeRouteTable<ExportServe>(
    {
        {"GET /api/v1/quote-drafts/{draftId}/workbook-readiness", &ExportHandler::ServeReadiness},
        {"GET /api/v1/quote-versions/{versionId}/workbook-readiness",
         &ExportHandler::ServeReadiness},
    },
    kExportOptions);

// ---- Repository --------------------------------------------------------------------------

class StoreViewAuthorizer : public ViewAuthorizer {
 public:
  // Adapts the quote-access store to the ViewAuthorizer interface. The store's errors pass through
  // untouched, which lets WriteExportError recognise them.
  explicit StoreViewAuthorizer(std::shared_ptr<quoteaccess::Store> store)
      : store_(std::move(store)) {}
  base::Error RequireDraftView(const base::Context& ctx, const base::uuid::Uuid& actor,
                               const base::uuid::Uuid& draft_id) override {
    return store_->RequireDraftView(ctx, actor, draft_id);
  }
  base::Error RequireVersionView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& version_id) override {
    return store_->RequireVersionView(ctx, actor, version_id);
  }

 private:
  std::shared_ptr<quoteaccess::Store> store_;
};

// A missing row is the quote-access store's not-found, so that the handler answers it as one.
base::Error RowError(const base::Error& err) {
  // Other database errors are returned as they are, so an outage is not reported as a missing
  // quote.
  return base::Is(err, base::pg::kNoRows) ? quoteaccess::ErrNotFound : err;
}

}  // namespace

// The spans own nothing; they come from constexpr tables that last as long as the program, so
// other code may keep them.
const std::span<const std::string_view> kRoutes = kExportRoutes.Patterns();
const std::span<const std::string_view> kReadinessRoutes = kReadinessTable.Patterns();

base::Result<std::vector<varnestras::numbering::Number>> DeriveItemNumbers(
    std::string_view document) {
  // Parsing is capped at the document module's own size limit, so a larger text fails here instead
  // of being read in full into a tree.
  base::Result<base::json::Value> root =
      base::json::Parse(document, {.max_bytes = varnestras::document::kMaxDocumentBytes});
  if (!root) return base::Fail(base::Wrap(root.error(), "decode saved varnestra"));
  if (!root->is_object()) {
    return base::Fail(
        base::Wrap(base::Error("json: document is not an object"), "decode saved varnestra"));
  }
  std::vector<varnestras::numbering::Node> nodes;
  // A document without "nodes" is accepted and leaves the list empty. Nodes are read before the
  // numbering rule, so when both are faulty the node error is the one reported.
  if (const base::json::Value* list = root->Find("nodes")) {
    if (base::Error err = ReadNumberingNodes(*list, "/nodes", nodes)) {
      return base::Fail(base::Wrap(err, "decode saved varnestra"));
    }
  }
  const base::json::Value* numbering = root->Find("itemNumbering");
  if (numbering == nullptr || numbering->is_null()) return base::Fail(errItemNumberingRequired);
  varnestras::numbering::Rule rule;
  // FromJson fills rule through the reference; it is used only after this reports no error.
  if (base::Error err = varnestras::numbering::FromJson(*numbering, "/itemNumbering", rule)) {
    return base::Fail(base::Wrap(err, "decode saved varnestra"));
  }
  return varnestras::numbering::Derive(nodes, rule);
}

std::shared_ptr<ViewAuthorizer> NewViewAuthorizer(std::shared_ptr<quoteaccess::Store> store) {
  return std::make_shared<StoreViewAuthorizer>(std::move(store));
}

PostgresRepository::PostgresRepository(base::pg::Pool pool, std::shared_ptr<ViewAuthorizer> access)
    : pool_(std::move(pool)), access_(std::move(access)) {}

base::Result<DraftSource> PostgresRepository::LoadDraft(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& draft_id) {
  // The view check comes before the query, so a user without the right to view the draft never
  // causes its document to be read.
  if (base::Error err = access_->RequireDraftView(ctx, actor, draft_id)) return base::Fail(err);
  // A draft whose quote case is marked deleted yields no row and so is answered as not found, even
  // though the view check has passed.
  base::Result<base::pg::Row> row =
      pool_.QueryRow(ctx,
                     "SELECT d.quote_case_id::text, d.revision, c.quote_number, d.document::text "
                     "FROM quote_drafts d JOIN quote_cases c ON c.id = d.quote_case_id "
                     "WHERE d.id = $1 AND c.deleted_at IS NULL",
                     draft_id);
  if (!row) return base::Fail(RowError(row.error()));
  // The scanner hands out columns one after another, so the reads below must keep the order and
  // number of the SELECT list; a change to one needs the same change to the other.
  base::pg::RowScanner s(*row);
  DraftSource out;
  out.QuoteCaseID = s.Id();
  out.Revision = s.Get<std::int64_t>();
  // A draft's quote number may be null, so it is read as optional here, whereas LoadFormal
  // requires one.
  const std::optional<std::string> quote_number = s.Get<std::optional<std::string>>();
  const std::string document = s.Get<std::string>();
  // Scan failures surface here rather than at each Get, so the values read above must not be
  // relied on before this check.
  if (base::Error err = s.Finish("quote draft")) return base::Fail(err);
  base::Result<std::string> normalised =
      varnestras::document::NormalizeLegacySample(document, quote_number.value_or(""));
  if (!normalised) return base::Fail(normalised.error());
  out.Document = std::move(*normalised);
  return out;
}

base::Result<FormalSource> PostgresRepository::LoadFormal(const base::Context& ctx,
                                                          const base::uuid::Uuid& actor,
                                                          const base::uuid::Uuid& version_id) {
  if (base::Error err = access_->RequireVersionView(ctx, actor, version_id)) {
    return base::Fail(err);
  }
  // A version may have no state row. The LEFT JOIN keeps it, and its null voided_at and deleted_at
  // then pass the IS NULL tests; an inner join would hide such versions. The calculation result is
  // an inner join, so a version without one counts as not found, as does one that is voided or
  // deleted.
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "SELECT v.quote_case_id::text, v.version_no, c.quote_number, v.document::text, "
      "r.result_document::text, r.calculation_version, r.net_total, r.tax_total, r.gross_total "
      "FROM quote_versions v "
      "JOIN quote_cases c ON c.id = v.quote_case_id "
      "JOIN calculation_results r ON r.id = v.calculation_result_id "
      "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
      "WHERE v.id = $1 AND c.deleted_at IS NULL AND s.voided_at IS NULL AND s.deleted_at IS NULL",
      version_id);
  if (!row) return base::Fail(RowError(row.error()));
  base::pg::RowScanner s(*row);
  FormalSource out;
  out.QuoteCaseID = s.Id();
  out.Version = s.Get<std::int64_t>();
  // A saved version always has its quote number; a null one is a fault, not a quote to repair.
  const std::string quote_number = s.Get<std::string>();
  const std::string document = s.Get<std::string>();
  const std::string result = s.Get<std::string>();
  out.CalculationVersion = s.Get<std::string>();
  // The three totals are consecutive integers of one type, so swapping two reads would compile and
  // scan without an error yet give wrong figures.
  out.NetTotal = s.Get<std::int64_t>();
  out.TaxTotal = s.Get<std::int64_t>();
  out.GrossTotal = s.Get<std::int64_t>();
  if (base::Error err = s.Finish("quote version")) return base::Fail(err);
  base::Result<std::string> normalised =
      varnestras::document::NormalizeLegacySample(document, quote_number);
  if (!normalised) return base::Fail(normalised.error());
  // The result is normalised against the already normalised document, not the stored text, so the
  // document has to come first.
  base::Result<std::string> normalised_result =
      varnestras::document::NormalizeLegacySampleCalculationResult(*normalised, result,
                                                                   quote_number);
  if (!normalised_result) return base::Fail(normalised_result.error());
  // Moved only now, because the call above still reads the normalised document.
  out.Document = std::move(*normalised);
  out.ResultDocument = std::move(*normalised_result);
  return out;
}

// An empty clock falls back to the system clock; a caller that needs fixed times passes its own.
Service::Service(std::shared_ptr<SourceRepository> repository, base::Clock clock,
                 base::timeutil::Zone location)
    : repository_(std::move(repository)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()),
      location_(location) {}

// Load and projection errors pass on without a further prefix, since ProjectDraft has already
// named the failing step; only a failure to write the file is labelled here.
base::Result<std::string> Service::ExportDraft(const base::Context& ctx,
                                               const base::uuid::Uuid& actor,
                                               const base::uuid::Uuid& draft_id) {
  base::Result<VarnestraExportProjection> projection = ProjectDraft(ctx, actor, draft_id);
  if (!projection) return base::Fail(projection.error());
  base::Result<std::string> file = WriteGeneralWorkbook(*projection);
  if (!file) return base::Fail(base::Wrap(file.error(), "write draft workbook"));
  return file;
}

base::Result<std::string> Service::ExportFormal(const base::Context& ctx,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& version_id) {
  base::Result<VarnestraExportProjection> projection = ProjectFormal(ctx, actor, version_id);
  if (!projection) return base::Fail(projection.error());
  base::Result<std::string> file = WriteGeneralWorkbook(*projection);
  if (!file) return base::Fail(base::Wrap(file.error(), "write formal workbook"));
  return file;
}

base::Result<VarnestraExportProjection> Service::ProjectDraft(const base::Context& ctx,
                                                              const base::uuid::Uuid& actor,
                                                              const base::uuid::Uuid& draft_id) {
  // The repository performs the view check, so this must stay the first step and a projection must
  // not be built from a source obtained another way.
  base::Result<DraftSource> draft = repository_->LoadDraft(ctx, actor, draft_id);
  if (!draft) return base::Fail(draft.error());
  base::Result<varnestras::calculation::DocumentCalculation> calculated =
      varnestras::calculation::Calculate(draft->Document);
  if (!calculated) return base::Fail(base::Wrap(calculated.error(), "calculate draft workbook"));
  // Calculate can succeed and still report field errors, so both have to be tested. Three such
  // errors stop the export with "calculate draft workbook: saved document has 3 field errors",
  // rather than giving a workbook with doubtful amounts.
  if (!calculated->FieldErrors.empty()) {
    return base::Fail(fmt::format("calculate draft workbook: saved document has {} field errors",
                                  calculated->FieldErrors.size()));
  }
  // Numbers are derived from the calculated document, not the loaded one, because BuildProjection
  // below works from that same result and the two must describe the same nodes.
  base::Result<std::vector<varnestras::numbering::Number>> numbers =
      DeriveItemNumbers(calculated->Result.Document);
  if (!numbers) return base::Fail(base::Wrap(numbers.error(), "derive draft item numbers"));
  // A draft is identified by its revision, so Version stays 0; ProjectFormal does the reverse. The
  // clock is read once, giving the whole projection a single time.
  BuildSource source{.QuoteID = draft->QuoteCaseID.ToString(),
                     .State = "DRAFT",
                     .Revision = draft->Revision,
                     .Version = 0,
                     .GeneratedAt = clock_(),
                     .GeneratedZone = location_,
                     .ResolvedItemNumbers = std::move(*numbers)};
  base::Result<VarnestraExportProjection> projection = BuildProjection(source, calculated->Result);
  if (!projection) return base::Fail(base::Wrap(projection.error(), "project draft workbook"));
  return projection;
}

base::Result<VarnestraExportProjection> Service::ProjectFormal(const base::Context& ctx,
                                                               const base::uuid::Uuid& actor,
                                                               const base::uuid::Uuid& version_id) {
  // Unlike ProjectDraft, no calculation follows, so a later change to the calculation rules does
  // not alter the amounts exported for a saved version.
  base::Result<FormalSource> version = repository_->LoadFormal(ctx, actor, version_id);
  if (!version) return base::Fail(version.error());
  base::Result<std::vector<varnestras::numbering::Number>> numbers =
      DeriveItemNumbers(version->Document);
  if (!numbers) return base::Fail(base::Wrap(numbers.error(), "derive formal item numbers"));
  BuildSource source{.QuoteID = version->QuoteCaseID.ToString(),
                     .State = "FORMAL",
                     .Revision = 0,
                     .Version = version->Version,
                     .GeneratedAt = clock_(),
                     .GeneratedZone = location_,
                     .ResolvedItemNumbers = std::move(*numbers)};
  // The strings are moved out of version, so this has to follow DeriveItemNumbers, which reads the
  // document. Totals is filled by position: net, tax, gross.
  FormalProjectionEvidence evidence{
      .Document = std::move(version->Document),
      .ResultDocument = std::move(version->ResultDocument),
      .CalculationVersion = std::move(version->CalculationVersion),
      .Totals = {version->NetTotal, version->TaxTotal, version->GrossTotal}};
  base::Result<VarnestraExportProjection> projection = BuildFormalProjection(source, evidence);
  if (!projection) return base::Fail(base::Wrap(projection.error(), "project formal workbook"));
  return projection;
}

Handler NewHandlerWithPCCES(std::shared_ptr<Exporter> exporter, std::shared_ptr<Exporter> pcces) {
  // Both lambdas below hold a copy of this pointer, so the handler lives until the last of them is
  // gone.
  auto h = std::make_shared<const ExportHandler>(std::move(exporter), std::move(pcces));
  return Handler{
      .serve =
          [h](base::http::ResponseWriter& w, base::http::Request& req) {
            // Find returns a pointer to the table's method pointer, hence the double dereference:
            // one star reaches the table entry, and the other belongs to the member call on the
            // shared handler. On null no export method runs.
            if (const ExportServe* serve = kExportRoutes.Find(w, req)) ((*h).**serve)(w, req);
          },
      .readiness =
          [h](base::http::ResponseWriter& w, base::http::Request& req) {
            if (const ExportServe* serve = kReadinessTable.Find(w, req)) ((*h).**serve)(w, req);
          },
  };
}

}  // namespace workbookexport
