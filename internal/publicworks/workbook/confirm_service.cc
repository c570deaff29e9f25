/*
 * Turns a previewed workbook import into a quote draft under a new or existing project, and serves
 * this over one POST route. The handler settles the acting user, ConfirmImport decodes and checks
 * the request, and ConfirmationService::Confirm does the work in a single database transaction.
 * Confirm claims the idempotency key, locks the import, settles the project, builds the document,
 * creates the draft and records the result, in that order. An error return before the commit
 * leaves none of those writes stored. A repeated request gets the stored answer back instead of a
 * second draft.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/pg/row_scanner.h"
#include "base/timeutil/civil_date.h"
#include "base/unicode/unicode.h"
#include "internal/publicworks/publicworks.h"
#include "internal/publicworks/workbook/workbook.h"
#include "platform/auth/acting_user.h"

namespace publicworks::workbook {
namespace {

using base::json::Value;
namespace numbering = varnestras::numbering;

// About 100,000 selections; a larger body is refused rather than decoded.
constexpr std::size_t kMaxConfirmationBodyBytes = 16 << 20;

// Returns an owned string, so the result may outlive the view it was given.
std::string TrimmedString(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

// The hashed form: the four members in order, a NEW project's empty name left out, nil ids as
// their text; the rule in its own JSON form.
std::string RequestHashJson(const ConfirmationCommand& c) {
  // The texts go in as sent, so a project name with a trailing space hashes differently from the
  // same name without it, although both would create the same name. Reordering the selections
  // changes the hash too. The actor and the key are not part of it; Confirm passes them to the
  // claim separately.
  base::json::Writer w;
  w.BeginObject();
  w.Key("importId").String(c.import_id.ToString());
  w.Key("enterpriseCustomerId").String(c.enterprise_customer_id.ToString());
  w.Key("project").BeginObject();
  w.Key("mode").String(c.project.mode);
  w.Key("projectId").String(c.project.project_id.ToString());
  if (!c.project.name.empty()) w.Key("name").String(c.project.name);
  w.Key("responsibleContactId").String(c.project.responsible_contact_id.ToString());
  w.EndObject();
  w.Key("mapping").BeginObject();
  w.Key("selections").BeginArray();
  for (const NodeSelection& s : c.mapping.selections) {
    w.BeginObject();
    w.Key("sourceRow").Int(s.source_row);
    w.Key("nodeType").String(s.node_type);
    w.Key("depth").Int(s.depth);
    w.EndObject();
  }
  w.EndArray();
  w.Key("itemNumbering").Raw(numbering::ToJson(c.mapping.item_numbering));
  w.Key("pricePresentationBasis").String(c.mapping.price_presentation_basis);
  w.EndObject();
  w.EndObject();
  return std::move(w).Finish().value_or("");
}

// Writes out only after the text has parsed, so a failed decode leaves the caller's id as it was.
// The path is wrapped into the error to tell which member was refused.
base::Error DecodeUuid(const Value& v, const std::string& path, base::uuid::Uuid& out) {
  std::string text;
  if (base::Error err = base::json::DecodeInto(v, path, text)) return err;
  auto id = base::uuid::Parse(text);
  if (!id) return base::Wrap(id.error(), path);
  out = *id;
  return {};
}

// All three members are required here, unlike those of the request around it, because ValidRequest
// does not look inside the selections.
base::Error DecodeSelection(const Value& v, const std::string& path, NodeSelection& out) {
  base::json::ObjectDecoder d(v, path);
  d.Required("sourceRow", out.source_row);
  d.Required("nodeType", out.node_type);
  d.Required("depth", out.depth);
  return d.Finish();
}

// Strict: only the members of the request, one JSON value.
base::Error DecodeRequest(std::string_view body, ConfirmationCommand& c) {
  // An absent member is no error at this stage: it leaves the default in c for ValidRequest to
  // judge, so a body without enterpriseCustomerId decodes and is then refused for its nil id. The
  // actor, import id and key are not read from the body; ConfirmImport sets them beforehand.
  return base::json::DecodeStrict(body, kMaxConfirmationBodyBytes, [&](const Value& v) {
    base::json::ObjectDecoder d(v, "");
    d.OptionalWith("enterpriseCustomerId", [&](const Value& m, const std::string& p) {
      return DecodeUuid(m, p, c.enterprise_customer_id);
    });
    d.OptionalWith("project", [&](const Value& m, const std::string& p) {
      // The nested decoder starts from the path of its parent, so an error inside project names
      // the whole path.
      base::json::ObjectDecoder pd(m, p);
      pd.OptionalWith("mode", [&](const Value& x, const std::string& xp) {
        return base::json::DecodeInto(x, xp, c.project.mode);
      });
      pd.OptionalWith("projectId", [&](const Value& x, const std::string& xp) {
        return DecodeUuid(x, xp, c.project.project_id);
      });
      pd.OptionalWith("name", [&](const Value& x, const std::string& xp) {
        return base::json::DecodeInto(x, xp, c.project.name);
      });
      pd.OptionalWith("responsibleContactId", [&](const Value& x, const std::string& xp) {
        return DecodeUuid(x, xp, c.project.responsible_contact_id);
      });
      return pd.Finish();
    });
    d.OptionalWith("mapping", [&](const Value& m, const std::string& p) {
      base::json::ObjectDecoder md(m, p);
      md.Optional<NodeSelection>("selections", c.mapping.selections, DecodeSelection);
      md.OptionalWith("itemNumbering", [&](const Value& x, const std::string& xp) {
        return numbering::FromJson(x, xp, c.mapping.item_numbering);
      });
      md.OptionalWith("pricePresentationBasis", [&](const Value& x, const std::string& xp) {
        return base::json::DecodeInto(x, xp, c.mapping.price_presentation_basis);
      });
      return md.Finish();
    });
    return d.Finish();
  });
}

// Checks the decoded request as a whole. NEW needs a name and a contact and no project id;
// EXISTING needs a project id and neither of the others, so a request can't mix the two. Whether
// the selections fit the workbook is left to the document builder.
bool ValidRequest(const ConfirmationCommand& c) {
  if (c.enterprise_customer_id.IsNil()) return false;
  const ConfirmationProject& p = c.project;
  if (p.mode == "NEW") {
    // A name of spaces alone is refused for NEW, as the project would get the trimmed text. For
    // EXISTING the raw name is tested, so even a single space there is refused.
    if (TrimmedString(p.name).empty() || !p.project_id.IsNil() ||
        p.responsible_contact_id.IsNil()) {
      return false;
    }
  } else if (p.mode == "EXISTING") {
    if (p.project_id.IsNil() || !p.name.empty() || !p.responsible_contact_id.IsNil()) return false;
  } else {
    return false;
  }
  return !c.mapping.selections.empty() &&
         c.mapping.item_numbering.Mode == numbering::kModeGenerated &&
         (c.mapping.price_presentation_basis == "TAX_EXCLUSIVE" ||
          c.mapping.price_presentation_basis == "TAX_INCLUSIVE");
}

// Reads back the text ConfirmationResponseJson made for an earlier confirmation, so the member
// names must stay in step with WriteConfirmationResponse. All members are required: making a new
// one required here would turn replays of answers already stored into errors.
base::Result<ConfirmationResponse> DecodeResponse(std::string_view json) {
  ConfirmationResponse r;
  // The limit is one more than the text's own length, so size is never the reason a stored answer
  // is refused.
  base::Error err = base::json::DecodeStrict(json, json.size() + 1, [&](const Value& v) {
    base::json::ObjectDecoder d(v, "");
    const auto id = [&](std::string_view name, base::uuid::Uuid& out) {
      d.RequiredWith(
          name, [&out](const Value& x, const std::string& p) { return DecodeUuid(x, p, out); });
    };
    id("importId", r.import_id);
    id("customerId", r.customer_id);
    id("projectId", r.project_id);
    id("quoteCaseId", r.quote_case_id);
    id("draftId", r.draft_id);
    d.Required("revision", r.revision);
    d.Required("varnestraFormat", r.varnestra_format);
    return d.Finish();
  });
  if (err) return base::Fail(base::Wrap(err, "decode stored confirmation"));
  return r;
}

// What the document header needs to know of customer, project and contact, read from the database
// rather than taken from the request. An absent tax id is held as an empty string.
struct ProjectHeader {
  std::string customer_name, tax_id, project_name;
  base::uuid::Uuid project_id, contact_id;
};

// Reads the header facts of a project and checks in the same query that it may be used: the
// project is active and belongs to this customer, the customer is not deleted, and the responsible
// contact is active and the customer's own. If one of these fails there is no row and the answer
// is not found, without saying which. Confirm calls it for a project it has just created as well,
// so both modes meet the same conditions.
base::Result<ProjectHeader> ExistingPCCESProjectHeader(const base::Context& ctx, base::pg::Tx& tx,
                                                       const base::uuid::Uuid& customer,
                                                       const base::uuid::Uuid& project) {
  auto rows = tx.Query(
      ctx,
      "SELECT c.legal_name, c.tax_id, p.name, p.responsible_contact_id, p.varnestra_format "
      "FROM enterprise_projects p JOIN enterprise_customers c ON c.id = p.enterprise_customer_id "
      "JOIN enterprise_contacts k ON k.id = p.responsible_contact_id "
      "AND k.enterprise_customer_id = c.id AND k.is_active "
      "WHERE p.id = $1 AND c.id = $2 AND p.is_active AND c.deleted_at IS NULL",
      project, customer);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read confirmation project"));
  if (rows->empty()) return base::Fail(ErrConfirmationNotFound);
  // The values are taken in the order of the SELECT list, so a column added there needs its read
  // at the same place here.
  base::pg::RowScanner s((*rows)[0]);
  ProjectHeader h;
  h.customer_name = s.Get<std::string>();
  h.tax_id = s.Get<std::optional<std::string>>().value_or("");
  h.project_name = s.Get<std::string>();
  h.contact_id = s.Id();
  const std::string format = s.Get<std::string>();
  if (base::Error err = s.Finish("confirmation project")) return base::Fail(err);
  // A project of another format does exist for this customer, so it counts as an invalid request
  // and not as a missing project.
  if (format != "PCCES") return base::Fail(ErrConfirmationInvalid);
  h.project_id = project;
  return h;
}

// The four facts of the summary sheet by their headers, and which headers the import carries.
struct ExtensionMetadata {
  // Keyed by header text; Confirm fills in the values already trimmed.
  std::map<std::string, std::string> values;
  bool Carries(const std::string& header) const { return values.contains(header); }
  // Gives an empty string both for a header the import lacks and for one with a blank value;
  // Carries tells the two apart.
  std::string Get(const std::string& header) const {
    auto it = values.find(header);
    return it == values.end() ? std::string() : it->second;
  }
};
// These four are lookup keys and must equal the header texts of the preview character for
// character, or the field counts as not carried.
const std::string kProjectCode = "工程編號";
const std::string kAccountingSubject = "會計科目";
const std::string kWorkLocation = "施工地點";
const std::string kAgencyName = "主辦機關";

// Tells whether an existing project's stored facts agree with the workbook. A project without an
// extension row does not match. The row stays locked until the transaction ends, so what was
// compared can't change before the commit.
base::Result<bool> ProjectExtensionMatches(const base::Context& ctx, base::pg::Tx& tx,
                                           const base::uuid::Uuid& project,
                                           const ExtensionMetadata& m) {
  auto rows =
      tx.Query(ctx,
               "SELECT project_code, accounting_subject, work_location, agency_name FROM "
               "public_works_project_extensions WHERE enterprise_project_id = $1 FOR UPDATE",
               project);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read project extension"));
  if (rows->empty()) return false;
  base::pg::RowScanner s((*rows)[0]);
  const auto code = s.Get<std::optional<std::string>>();
  const auto subject = s.Get<std::optional<std::string>>();
  const auto location = s.Get<std::optional<std::string>>();
  const auto agency = s.Get<std::optional<std::string>>();
  if (base::Error err = s.Finish("project extension")) return base::Fail(err);
  // A header the import lacks is not compared. One it carries must equal the stored text, and a
  // NULL column equals nothing: a carried "臺北市" fails against NULL just as it does against another
  // city.
  const auto required = [&](const std::string& header, const std::optional<std::string>& stored) {
    return !m.Carries(header) || (stored && *stored == m.Get(header));
  };
  return required(kProjectCode, code) && required(kAccountingSubject, subject) &&
         required(kWorkLocation, location) &&
         (!m.Carries(kAgencyName) || agency.value_or("") == m.Get(kAgencyName));
}

// Blank text is stored as NULL, while other text goes in as it is, without trimming.
base::pg::Param TextOrNull(const std::string& s) {
  return TrimmedString(s).empty() ? base::pg::Param(std::nullopt) : base::pg::Param(s);
}

// Turns the builder's refusals into the one invalid error the endpoint knows, adding the builder's
// own message after a colon so that ConfirmImport can log the reason. Errors not listed come back
// unchanged, so a new refusal in the builder needs its entry here to be answered as 422.
base::Error MapDocumentBuildError(const base::Error& err) {
  for (const base::Error* e :
       {&ErrMappingIncomplete, &ErrMappingDuplicateSourceRow, &ErrInvalidTree, &ErrInvalidDecimal4,
        &ErrUnsupportedAnalysisRows, &ErrUnsupportedResourceRows, &ErrInvalidAnalysisBlocks,
        &ErrInvalidDocumentHeader, &ErrInvalidNumberingRule, &ErrInvalidImportID}) {
    if (base::Is(err, *e)) {
      return base::WithMessage(ErrConfirmationInvalid,
                               ErrConfirmationInvalid.Message() + ": " + err.Message());
    }
  }
  return err;
}

// Translates the customer store's errors, so that a bad contact or name ends as a 4xx answer of
// this endpoint. Conflict and not found keep their meaning; the rest pass through unchanged.
base::Error MapCustomerProjectError(const base::Error& err) {
  if (base::Is(err, customers::ErrInvalidProject) ||
      base::Is(err, customers::ErrInvalidVarnestraFormat) ||
      base::Is(err, customers::ErrProjectFormatNotAllowed)) {
    return ErrConfirmationInvalid;
  }
  if (base::Is(err, customers::ErrConflict)) return ErrConfirmationConflict;
  if (base::Is(err, customers::ErrNotFound)) return ErrConfirmationNotFound;
  return err;
}

// Both known cases end as 409 but under different codes: a reused key has its own, while an
// incomplete claim is answered as an ordinary conflict.
base::Error MapIdempotencyError(const base::Error& err) {
  if (base::Is(err, publicworks::ErrConfirmationIdempotencyKeyReused)) {
    return ErrConfirmationIdempotencyKeyReused;
  }
  if (base::Is(err, publicworks::ErrConfirmationIdempotencyIncomplete)) {
    return ErrConfirmationConflict;
  }
  return err;
}

// Lets the service create projects through an interface while the customer store does the work in
// the caller's transaction.
class ProjectCreatorAdapter : public TransactionProjectCreator {
 public:
  explicit ProjectCreatorAdapter(std::shared_ptr<customers::Store> store)
      : store_(std::move(store)) {}
  base::Result<base::uuid::Uuid> CreateProjectInTransaction(
      const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& customer,
      const base::uuid::Uuid& actor, std::string_view name, const base::uuid::Uuid& contact,
      bool is_active, std::string_view format) override {
    // The store takes its arguments in another order than this method. Customer, actor and contact
    // share one type, so swapping them would still compile.
    auto project = store_->CreateProjectInTransaction(ctx, tx, name, is_active, customer, actor,
                                                      contact, customers::VarnestraFormat(format));
    if (!project) return base::Fail(project.error());
    return project->id;
  }

 private:
  std::shared_ptr<customers::Store> store_;
};

// Passes the draft command on together with the caller's transaction, so the draft is undone with
// everything else if a later step fails.
class DraftCreatorAdapter : public TransactionDraftCreator {
 public:
  explicit DraftCreatorAdapter(std::shared_ptr<varnestras::draft::PostgresStore> store)
      : store_(std::move(store)) {}
  base::Result<varnestras::draft::Response> CreateInTransaction(
      const base::Context& ctx, base::pg::Tx& tx,
      const varnestras::draft::TransactionCreateCommand& cmd) override {
    return store_->CreateInTransaction(ctx, tx, cmd);
  }

 private:
  std::shared_ptr<varnestras::draft::PostgresStore> store_;
};

// Maps the confirmation errors to status and code. Three of them share 409, so a client has to
// tell them apart by the code.
void WriteConfirmationError(base::http::ResponseWriter& w, const base::Error& err) {
  const base::http::ErrorMapping kMappings[] = {
      {ErrConfirmationNotFound, 404, "NOT_FOUND"},
      {ErrConfirmationInvalid, 422, "VALIDATION_ERROR"},
      {ErrConfirmationNotEnabled, 409, "PUBLIC_WORKS_NOT_ENABLED"},
      {ErrConfirmationIdempotencyKeyReused, 409, "IDEMPOTENCY_KEY_REUSED"},
      {ErrConfirmationConflict, 409, "CONFLICT"},
  };
  base::http::WriteMappedError(w, err, kMappings, "publicworks confirmation");
}

// Writes both the HTTP answer and the stored copy, which keeps a replayed answer equal in content
// to the first one.
void WriteConfirmationResponse(base::json::Writer& w, const ConfirmationResponse& r) {
  w.BeginObject();
  w.Key("importId").String(r.import_id.ToString());
  w.Key("customerId").String(r.customer_id.ToString());
  w.Key("projectId").String(r.project_id.ToString());
  w.Key("quoteCaseId").String(r.quote_case_id.ToString());
  w.Key("draftId").String(r.draft_id.ToString());
  w.Key("revision").Int(r.revision);
  w.Key("varnestraFormat").String(r.varnestra_format);
  w.EndObject();
}

}  // namespace

// The text goes into the confirmation's snapshot and into the idempotency record, where
// DecodeResponse later reads it.
std::string ConfirmationResponseJson(const ConfirmationResponse& r) {
  base::json::Writer w;
  WriteConfirmationResponse(w, r);
  return std::move(w).Finish().value_or("");
}

std::shared_ptr<TransactionProjectCreator> NewProjectCreator(
    std::shared_ptr<customers::Store> customers) {
  return std::make_shared<ProjectCreatorAdapter>(std::move(customers));
}

std::shared_ptr<TransactionDraftCreator> NewDraftCreator(
    std::shared_ptr<varnestras::draft::PostgresStore> drafts) {
  return std::make_shared<DraftCreatorAdapter>(std::move(drafts));
}

// The clock supplies the timestamps; the zone serves to turn the current time into the calendar
// date of the document.
ConfirmationService::ConfirmationService(base::pg::Pool pool,
                                         std::shared_ptr<quoteaccess::AccessResolver> access,
                                         std::shared_ptr<TransactionProjectCreator> projects,
                                         std::shared_ptr<TransactionDraftCreator> drafts,
                                         base::Clock clock, base::timeutil::Zone location)
    : pool_(std::move(pool)),
      access_(std::move(access)),
      projects_(std::move(projects)),
      drafts_(std::move(drafts)),
      clock_(std::move(clock)),
      location_(location) {}

// Expects a command that has passed ValidRequest and does not repeat those checks: a mode other
// than NEW is handled as an existing project. Access is resolved before the transaction begins, so
// a refused user opens none.
base::Result<ConfirmationResponse> ConfirmationService::Confirm(const base::Context& ctx,
                                                                const ConfirmationCommand& cmd) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, cmd.actor_id);
  // An unknown or inactive user finds nothing; a failed read is no answer about the import.
  if (!access) {
    if (base::Is(access.error(), quoteaccess::ErrUnauthenticated)) {
      return base::Fail(ErrConfirmationNotFound);
    }
    return base::Fail(base::Wrap(access.error(), "resolve confirmation access"));
  }
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin confirmation"));
  // One reading of the clock stamps the claim, the confirmation rows and the completed key alike.
  const base::Time now = clock_();

  const std::string endpoint = publicworks::ConfirmationEndpoint(cmd.import_id);
  // The claim comes before the import is read. After a first success the import is CONFIRMED, so a
  // repeat that went on to the status check would be answered with a conflict instead of its
  // stored result.
  auto claim = publicworks::ClaimConfirmationIdempotency(
      ctx, *tx, cmd.actor_id, endpoint, cmd.idempotency_key, RequestHashJson(cmd), now);
  if (!claim) return base::Fail(MapIdempotencyError(claim.error()));
  // The stored answer is decoded before the commit. On this path neither the import nor the
  // project is read again, so later changes to them don't alter the answer.
  if (claim->replayed) {
    auto stored = DecodeResponse(claim->response);
    if (!stored) return stored;
    if (base::Error err = tx->Commit(ctx)) return base::Fail(base::Wrap(err, "commit replay"));
    return stored;
  }

  // Only the import row is locked: a second confirmation of it waits here and then meets
  // CONFIRMED.
  auto rows = tx->Query(ctx,
                        "SELECT i.preview::text, i.status, i.created_by FROM "
                        "public_works_workbook_imports i JOIN public_works_settings s ON "
                        "s.singleton AND s.enabled WHERE i.id = $1 FOR UPDATE OF i",
                        cmd.import_id);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read confirmed import"));
  // The join yields no row both when the import doesn't exist and when the feature is switched
  // off, so a second query finds out which it was. A missing settings row counts as off.
  if (rows->empty()) {
    auto enabled = tx->Query(ctx, "SELECT enabled FROM public_works_settings WHERE singleton");
    if (!enabled) return base::Fail(base::Wrap(enabled.error(), "read public-works switch"));
    bool on = false;
    if (!enabled->empty()) {
      base::pg::RowScanner s((*enabled)[0]);
      on = s.Get<bool>();
      if (base::Error err = s.Finish("public-works switch")) return base::Fail(err);
    }
    return base::Fail(on ? ErrConfirmationNotFound : ErrConfirmationNotEnabled);
  }
  base::pg::RowScanner s((*rows)[0]);
  const std::string preview_json = s.Get<std::string>();
  const std::string status = s.Get<std::string>();
  const base::uuid::Uuid creator = s.Id();
  if (base::Error err = s.Finish("confirmed import")) return base::Fail(err);
  auto preview = DecodePreview(preview_json);
  if (!preview) return base::Fail(base::Wrap(preview.error(), "decode confirmed import"));

  // Someone else's import is reported as not found, so its existence isn't given away. The check
  // stands before the one on status, or such a user could learn from a conflict that the import
  // had been confirmed.
  if (creator != cmd.actor_id && !access->is_admin && access->restrict_non_admin_to_owner) {
    return base::Fail(ErrConfirmationNotFound);
  }
  if (status != "PREVIEW") return base::Fail(ErrConfirmationConflict);
  // One blocking issue in the stored preview is enough to refuse. Issues of other severities pass,
  // and a preview without an issue list counts as having none.
  for (const Issue& issue : preview->issues.value_or(std::vector<Issue>{})) {
    if (issue.severity == kSeverityBlocking) return base::Fail(ErrConfirmationInvalid);
  }
  ExtensionMetadata metadata;
  for (const SummaryFieldPreview& f :
       preview->summary_fields.value_or(std::vector<SummaryFieldPreview>{})) {
    // A header that occurs twice refuses the import even if both values are equal, because emplace
    // keeps the first and reports the second as not inserted.
    if (!metadata.values.emplace(f.header, TrimmedString(f.value_cell.value)).second) {
      return base::Fail(ErrConfirmationInvalid);
    }
  }

  const bool created = cmd.project.mode == "NEW";
  base::uuid::Uuid project_id = cmd.project.project_id;
  // The project is created first so that its id exists for the header query below, which also sees
  // the uncommitted row because it runs in the same transaction.
  if (created) {
    auto made = projects_->CreateProjectInTransaction(
        ctx, *tx, cmd.enterprise_customer_id, cmd.actor_id, TrimmedString(cmd.project.name),
        cmd.project.responsible_contact_id, true, "PCCES");
    if (!made) return base::Fail(MapCustomerProjectError(made.error()));
    project_id = *made;
  }
  auto header = ExistingPCCESProjectHeader(ctx, *tx, cmd.enterprise_customer_id, project_id);
  if (!header) return base::Fail(header.error());
  // A new project has no stored facts to compare yet; its extension row is written further down.
  if (!created) {
    auto matches = ProjectExtensionMatches(ctx, *tx, project_id, metadata);
    if (!matches) return base::Fail(matches.error());
    if (!*matches) return base::Fail(ErrConfirmationConflict);
  }

  // Lists absent from the preview go to the builder as empty ones, leaving it to decide what a
  // missing part means.
  BuildDocumentInput input;
  input.import_id = cmd.import_id.ToString();
  input.detail_rows = preview->detail_rows.value_or(std::vector<DetailRowPreview>{});
  input.selections = cmd.mapping.selections;
  input.item_numbering = cmd.mapping.item_numbering;
  // The fields are filled by position and several are plain strings, so the order must follow the
  // header type. The date is the local day of location_: in a zone eight hours ahead, 17:00 UTC on
  // 31 March gives 1 April.
  input.header = {base::timeutil::FormatDate(location_.DateAt(clock_())),
                  cmd.enterprise_customer_id.ToString(),
                  header->contact_id.ToString(),
                  header->customer_name,
                  header->tax_id,
                  project_id.ToString(),
                  header->project_name,
                  cmd.mapping.price_presentation_basis};
  input.analysis_rows = preview->analysis_rows.value_or(std::vector<AnalysisRowPreview>{});
  input.analysis_blocks = preview->analysis_blocks.value_or(std::vector<AnalysisBlockPreview>{});
  input.resource_rows = preview->resource_rows.value_or(std::vector<ResourceRowPreview>{});
  auto built = BuildVarnestraDocument(input);
  if (!built) return base::Fail(MapDocumentBuildError(built.error()));

  // Only the document is moved out; built->node_mappings stays usable and is written further down.
  auto draft = drafts_->CreateInTransaction(ctx, *tx, {cmd.actor_id, std::move(built->document)});
  if (!draft) {
    // A validation error of the draft store counts as an invalid request and keeps its message for
    // the log. Another error, or one AsError doesn't recognise, is returned as it is.
    const varnestras::draft::Error* e = varnestras::draft::AsError(draft.error());
    if (e != nullptr && e->Code == varnestras::draft::kValidationError) {
      return base::Fail(base::WithMessage(ErrConfirmationInvalid, draft.error().Message()));
    }
    return base::Fail(draft.error());
  }
  // The response is put together before the remaining writes because its JSON is stored by two of
  // them. The format can be a constant, since the header query has refused projects of other
  // formats.
  ConfirmationResponse response{cmd.import_id,  cmd.enterprise_customer_id,
                                project_id,     draft->QuoteCaseID,
                                draft->DraftID, draft->Revision,
                                "PCCES"};
  const std::string response_json = ConfirmationResponseJson(response);

  const base::pg::Param at = base::pg::Param::Timestamptz(now.UnixMicros());
  // The row has been locked since it was read as PREVIEW, so the status condition still holds
  // here; it keeps the statement from confirming an import twice by itself.
  auto marked =
      tx->Exec(ctx,
               "UPDATE public_works_workbook_imports SET status = 'CONFIRMED', "
               "confirmed_at = $2, confirmed_by = $3 WHERE id = $1 AND status = 'PREVIEW'",
               cmd.import_id, at, cmd.actor_id);
  if (!marked) return base::Fail(base::Wrap(marked.error(), "mark import confirmed"));
  // The id is made here rather than by the database because the node mappings below carry it as
  // well.
  const base::uuid::Uuid confirmation = base::uuid::NewV4();
  auto recorded = tx->Exec(
      ctx,
      "INSERT INTO public_works_workbook_confirmations (id, import_id, enterprise_customer_id, "
      "enterprise_project_id, quote_case_id, response_snapshot, confirmed_at, confirmed_by) "
      "VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8)",
      confirmation, cmd.import_id, cmd.enterprise_customer_id, project_id, draft->QuoteCaseID,
      response_json, at, cmd.actor_id);
  if (!recorded) return base::Fail(base::Wrap(recorded.error(), "insert confirmation"));
  // Stores the workbook's facts for a new project, the ones ProjectExtensionMatches compares when
  // a later import is confirmed into it. An existing project's row is left untouched.
  if (created) {
    auto extension = tx->Exec(
        ctx,
        "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
        "accounting_subject, work_location, agency_name, updated_at, updated_by) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        project_id, TextOrNull(metadata.Get(kProjectCode)),
        TextOrNull(metadata.Get(kAccountingSubject)), TextOrNull(metadata.Get(kWorkLocation)),
        TextOrNull(metadata.Get(kAgencyName)), at, cmd.actor_id);
    if (!extension) return base::Fail(base::Wrap(extension.error(), "insert project extension"));
  }
  // Every id is checked before the one insert, so a refused id writes no mapping at all.
  std::string mappings = "[";
  // The mappings travel as one JSON array in a single parameter, so their number doesn't change
  // the statement. A mapping of row 2 with item number 1 and no code becomes {"r":2,"n":"<node
  // id>","i":"1","c":null}.
  for (const NodeMapping& m : built->node_mappings) {
    if (!base::uuid::Parse(m.node_id)) {
      return base::Fail(base::WithMessage(ErrConfirmationInvalid,
                                          ErrConfirmationInvalid.Message() + ": node mapping id"));
    }
    base::json::Writer w;
    w.BeginObject();
    w.Key("r").Int(m.source_row);
    w.Key("n").String(m.node_id);
    w.Key("i");
    // A JSON null comes out of ->> as SQL NULL, so a blank number or code is stored as absent.
    // Text that isn't blank is kept untrimmed.
    if (TrimmedString(m.source_item_number).empty()) {
      w.Null();
    } else {
      w.String(m.source_item_number);
    }
    w.Key("c");
    if (TrimmedString(m.external_item_code).empty()) {
      w.Null();
    } else {
      w.String(m.external_item_code);
    }
    w.EndObject();
    // A length of 1 means only the opening bracket is there, so the first element gets no comma
    // before it.
    if (mappings.size() > 1) mappings += ",";
    mappings += std::move(w).Finish().value_or("null");
  }
  mappings += "]";
  // The database unpacks the array into one row per element and casts row number and node id. An
  // empty array inserts nothing and is no error.
  auto mapped = tx->Exec(ctx,
                         "INSERT INTO public_works_workbook_node_mappings (confirmation_id, "
                         "source_sheet, source_row, node_id, source_item_number, "
                         "external_item_code) SELECT $1, $2, (m->>'r')::int, (m->>'n')::uuid, "
                         "m->>'i', m->>'c' FROM jsonb_array_elements($3::jsonb) m",
                         confirmation, std::string(kDetailSheet), mappings);
  if (!mapped) return base::Fail(base::Wrap(mapped.error(), "insert node mappings"));
  // The key is completed in the same transaction as the work it stands for. If the commit fails,
  // claim and answer vanish together with the draft, and the same key can be tried again.
  if (base::Error err = publicworks::CompleteConfirmationIdempotency(
          ctx, *tx, claim->id, response_json, 201, "PCCES_QUOTE_CASE", draft->QuoteCaseID, now)) {
    return base::Fail(err);
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(base::Wrap(err, "commit confirmation"));
  return response;
}

namespace {

// The confirmation, given the acting user. service is read only once the request is whole.
void ConfirmImport(ConfirmationService* service, const base::uuid::Uuid& actor,
                   base::http::ResponseWriter& w, base::http::Request& req) {
  ConfirmationCommand cmd;
  cmd.actor_id = actor;
  auto import_id = base::uuid::ParseAnyForm(req.PathValue("importId"));
  if (!import_id || import_id->IsNil()) {
    return base::http::WriteJsonError(w, 422, "VALIDATION_ERROR");
  }
  cmd.import_id = *import_id;
  cmd.idempotency_key = TrimmedString(req.header.Get("Idempotency-Key"));
  // A missing or blank key is the one fault answered with 400; bad ids and bodies get 422.
  if (cmd.idempotency_key.empty()) {
    return base::http::WriteJsonError(w, 400, "IDEMPOTENCY_KEY_REQUIRED");
  }
  base::Result<std::string> body = req.ReadBody(kMaxConfirmationBodyBytes);
  // The order matters: DecodeRequest fills cmd and yields an error, true in a condition, when it
  // fails, and ValidRequest may look at cmd only after that.
  if (!body || DecodeRequest(*body, cmd) || !ValidRequest(cmd)) {
    return base::http::WriteJsonError(w, 422, "VALIDATION_ERROR");
  }
  base::Result<ConfirmationResponse> confirmed = service->Confirm(req.ctx, cmd);
  if (!confirmed) {
    // The answer is the code alone, so a refused mapping would leave the office with no reason
    // at all; the builder's words (which detail row, which rule) go to the log instead.
    if (base::Is(confirmed.error(), ErrConfirmationInvalid)) {
      base::log::Info("publicworks confirmation: import {} refused: {}", cmd.import_id.ToString(),
                      confirmed.error().Message());
    }
    return WriteConfirmationError(w, confirmed.error());
  }
  // A replay is answered with 201 too, as the result of Confirm doesn't tell it from a first
  // confirmation.
  base::http::WriteJsonData(w, 201, [&confirmed](base::json::Writer& out) {
    WriteConfirmationResponse(out, *confirmed);
  });
}

// The route is POST alone; anything else, HEAD included, answers 405 naming it.
void WriteConfirmMethodNotAllowed(base::http::ResponseWriter& w, std::string_view allow) {
  w.header().Set("Allow", allow);
  base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
}

// Both kinds of miss lead to the same 405: the not_found callback names POST itself because it is
// handed no list of allowed methods.
constexpr auto kConfirmTable =
    base::http::MakeRouteTable<void (*)(ConfirmationService*, const base::uuid::Uuid&,
                                        base::http::ResponseWriter&, base::http::Request&)>(
        {{"POST /api/v1/pcces-workbook-imports/{importId}/confirm", &ConfirmImport}},
        {.method_not_allowed = &WriteConfirmMethodNotAllowed,
         .not_found = [](base::http::ResponseWriter& w) {
           WriteConfirmMethodNotAllowed(w, "POST");
         }});

}  // namespace

// Taken from the table itself, so the published patterns can't drift from those that are
// dispatched.
const std::span<const std::string_view> kConfirmRoutes = kConfirmTable.Patterns();

// The handler shares ownership of the service, so the raw pointer lent to ConfirmImport stays
// valid for the whole call. The user is checked before the route, so a request without one gets no
// 405 for a wrong method.
base::http::Handler NewConfirmationHandler(std::shared_ptr<ConfirmationService> service) {
  return [service](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    const std::optional<base::uuid::Uuid> actor = platform::auth::ActingUserID(req);
    if (!actor || actor->IsNil()) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
    // Find gives null on a miss and nothing more is done here; the answer comes from the table's
    // callbacks.
    if (const auto* serve = kConfirmTable.Find(w, req)) (*serve)(service.get(), *actor, w, req);
  };
}

}  // namespace publicworks::workbook
