// AnalysisHandler: cost impact analyses and their previews.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/route_table.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/rfc3339.h"
#include "internal/costs/costs.h"
#include "internal/costs/json.h"
#include "platform/auth/acting_user.h"

namespace costs {
namespace {

using base::json::Value;
using base::uuid::Uuid;

// numeric(19, 8) and numeric(19, 4): digits before the point that the change columns hold.
constexpr int kPercentageIntegerDigits = 11;
constexpr int kValueIntegerDigits = 15;

// One element of candidates as sent. The id is still text and is parsed only for a free-text
// analysis, so a formal request is not refused for a malformed itemId.
struct CandidateRequest {
  std::string item_id;
  std::string reason;
  std::string uncertainty;
  bool selected = false;
};

// The body of both POST routes. A member that is missing or null reads as empty.
struct AnalysisRequest {
  std::string source_type;
  std::string ai_job_id;
  std::string material_item_id;
  std::string material_description;
  std::string change_input_type;
  std::string change_percentage;
  std::string old_value;
  std::string new_value;
  std::string input_unit;
  std::string discovered_on;
  std::optional<std::vector<CandidateRequest>> candidates;  // nullopt: missing or null
};

// Decodes into optionals first and fills out only after Finish reports no error, so a failed
// decode leaves out untouched. A missing selected reads as false: a candidate counts as chosen
// only when the client says so.
base::Error DecodeCandidate(const Value& v, const std::string& path, CandidateRequest& out) {
  std::optional<std::string> item_id, reason, uncertainty;
  std::optional<bool> selected;
  base::json::ObjectDecoder d(v, path);
  d.Optional("itemId", item_id);
  d.Optional("reason", reason);
  d.Optional("uncertainty", uncertainty);
  d.Optional("selected", selected);
  if (base::Error err = d.Finish()) return err;
  out = CandidateRequest{.item_id = item_id.value_or(""),
                         .reason = reason.value_or(""),
                         .uncertainty = uncertainty.value_or(""),
                         .selected = selected.value_or(false)};
  return {};
}

// Reads the body for both POST routes. The cause of a failure is dropped: nullopt is all the
// callers get, and both answer 400 INVALID_REQUEST. Whether the values make sense is left to the
// Parse functions, whose failures answer 422.
std::optional<AnalysisRequest> DecodeAnalysisRequest(base::http::Request& req) {
  std::optional<std::string> texts[10];
  std::optional<std::vector<CandidateRequest>> candidates;
  const base::Error err = Decode(req, [&](base::json::ObjectDecoder& d) {
    // Names and texts are tied by position alone: kNames[5] is changePercentage, and texts[5]
    // fills change_percentage below. A new member must take the same index in both places, and the
    // array bounds must grow with it.
    const std::string_view kNames[10] = {
        "sourceType",       "aiJobId",  "materialItemId", "materialDescription", "changeInputType",
        "changePercentage", "oldValue", "newValue",       "inputUnit",           "discoveredOn"};
    for (int i = 0; i < 10; ++i) d.Optional(kNames[i], texts[i]);
    d.OptionalWith("candidates", [&](const Value& v, const std::string& path) {
      std::vector<CandidateRequest> list;
      if (base::Error e =
              base::json::DecodeArray<CandidateRequest>(v, path, list, DecodeCandidate)) {
        return e;
      }
      // Set only when the array decoded. An empty array gives an engaged, empty list and a missing
      // member stays nullopt; CanonicalRequest writes the two differently, as [] and null,
      // although both mean no candidates to ParseFreeTextAnalysisInput.
      candidates = std::move(list);
      return base::Error();
    });
  });
  if (err) return std::nullopt;
  return AnalysisRequest{.source_type = texts[0].value_or(""),
                         .ai_job_id = texts[1].value_or(""),
                         .material_item_id = texts[2].value_or(""),
                         .material_description = texts[3].value_or(""),
                         .change_input_type = texts[4].value_or(""),
                         .change_percentage = texts[5].value_or(""),
                         .old_value = texts[6].value_or(""),
                         .new_value = texts[7].value_or(""),
                         .input_unit = texts[8].value_or(""),
                         .discovered_on = texts[9].value_or(""),
                         .candidates = std::move(candidates)};
}

// The request as the idempotency record hashes it: every member in a fixed order, whatever the
// body's order, spacing or omissions, so that only the values decide whether two requests are
// the same.
base::Result<std::string> CanonicalRequest(const AnalysisRequest& r) {
  // Members the source type ignores are written too. A formal request repeated under the same key
  // with another aiJobId therefore hashes as a different request.
  base::json::Writer out;
  out.BeginObject();
  const std::pair<std::string_view, const std::string*> kTexts[] = {
      {"sourceType", &r.source_type},
      {"aiJobId", &r.ai_job_id},
      {"materialItemId", &r.material_item_id},
      {"materialDescription", &r.material_description},
      {"changeInputType", &r.change_input_type},
      {"changePercentage", &r.change_percentage},
      {"oldValue", &r.old_value},
      {"newValue", &r.new_value},
      {"inputUnit", &r.input_unit},
      {"discoveredOn", &r.discovered_on}};
  for (const auto& [name, value] : kTexts) out.Key(name).String(*value);
  out.Key("candidates");
  if (!r.candidates) {
    out.Null();
  } else {
    out.BeginArray();
    for (const CandidateRequest& c : *r.candidates) {
      out.BeginObject()
          .Key("itemId")
          .String(c.item_id)
          .Key("reason")
          .String(c.reason)
          .Key("uncertainty")
          .String(c.uncertainty)
          .Key("selected")
          .Bool(c.selected)
          .EndObject();
    }
    out.EndArray();
  }
  out.EndObject();
  return std::move(out).Finish();
}

// The change members of either kind; nullopt when they do not validate. Members that the change
// type does not use are not read.
std::optional<ChangeInput> ParseChange(const AnalysisRequest& r) {
  // The unit is trimmed before it is tested, so one of blanks counts as empty and is refused for
  // OLD_NEW_VALUE. For PERCENTAGE it is kept here and left out by InsertAnalysis.
  ChangeInput change{.change_input_type = r.change_input_type,
                     .input_unit = TrimText(r.input_unit)};
  if (r.change_input_type == "PERCENTAGE") {
    change.change_percentage = ParseDecimal(r.change_percentage);
    // Zero would be a change that changes nothing. The bounds are those of the column: 8 decimals
    // and 11 digits before the point.
    if (!change.change_percentage || change.change_percentage->IsZero() ||
        !FitsColumn(*change.change_percentage, 8, kPercentageIntegerDigits)) {
      return std::nullopt;
    }
  } else if (r.change_input_type == "OLD_NEW_VALUE") {
    // Only the old value is tested for zero, since it is the divisor. A new value of 0 is a valid
    // change: from 10 to 0 the ratio is (0 - 10) / 10 = -1.
    change.old_value = ParseDecimal(r.old_value);
    change.new_value = ParseDecimal(r.new_value);
    // An old value that its column stores as zero would make the stored analysis a division by
    // zero; one the column cannot hold would fail the write.
    if (!change.old_value || !change.new_value || StoresAsZero(*change.old_value, 4) ||
        !FitsColumn(*change.old_value, 4, kValueIntegerDigits) ||
        !FitsColumn(*change.new_value, 4, kValueIntegerDigits) || change.input_unit.empty()) {
      return std::nullopt;
    }
  } else {
    // Covers the empty text too: unlike the source type, the change type has no default.
    return std::nullopt;
  }
  // Parsed for both change types. A missing date reads as empty text, which is no date, so
  // discoveredOn is required.
  base::Result<base::timeutil::CivilDate> day = base::timeutil::ParseDate(r.discovered_on);
  if (!day) return std::nullopt;
  change.discovered_on = *day;
  return change;
}

// Turns a request into the input of a formal analysis, shared by Create and Preview so that both
// refuse the same requests. Only the form is checked; whether the material exists and may be used
// is decided in the store.
std::optional<AnalysisInput> ParseAnalysisInput(const AnalysisRequest& r) {
  base::Result<Uuid> material = base::uuid::Parse(r.material_item_id);
  std::optional<ChangeInput> change = ParseChange(r);
  if (!material || !change) return std::nullopt;
  AnalysisInput input;
  static_cast<ChangeInput&>(input) = std::move(*change);
  input.material_item_id = *material;
  return input;
}

// The free-text counterpart needs a job id, a valid change and a description that is not blank.
// One candidate with an unreadable id fails the whole request, since dropping it would hide a
// difference from the job's list, which the store compares with this one.
std::optional<FreeTextAnalysisInput> ParseFreeTextAnalysisInput(const AnalysisRequest& r) {
  base::Result<Uuid> job = base::uuid::Parse(r.ai_job_id);
  std::optional<ChangeInput> change = ParseChange(r);
  std::string description = TrimText(r.material_description);
  if (!job || !change || description.empty()) return std::nullopt;
  FreeTextAnalysisInput input;
  static_cast<ChangeInput&>(input) = std::move(*change);
  input.ai_job_id = *job;
  input.description = std::move(description);
  for (const CandidateRequest& c : r.candidates.value_or(std::vector<CandidateRequest>())) {
    base::Result<Uuid> item = base::uuid::Parse(c.item_id);
    if (!item) return std::nullopt;
    // Reason and uncertainty go on as sent; the store trims them before comparing and storing.
    input.candidates.push_back(AICandidateInput{.item_id = *item,
                                                .reason = c.reason,
                                                .uncertainty = c.uncertainty,
                                                .selected = c.selected});
  }
  return input;
}

// An absent source type means formal. Both POST routes ask here, so the default is the same for
// creating and previewing.
bool IsFormal(std::string_view source_type) {
  return source_type.empty() || source_type == "FORMAL_MATERIAL";
}

// Shared by the listing and the preview. PreviewAnalysis sets neither id nor price_needs_review,
// as nothing is stored yet, so in a preview those two members carry their defaults.
Value ResultJson(const AnalysisResult& r) {
  return Value::Object()
      .Set("id", Value::String(r.id.ToString()))
      .Set("affectedItemId", Value::String(r.affected_item_id.ToString()))
      .Set("affectedItemCode", Value::String(r.affected_item_code))
      .Set("affectedItemName", Value::String(r.affected_item_name))
      .Set("resultType", Value::String(r.result_type))
      .Set("possibleImpactAmount", Value::String(r.possible_impact_amount))
      .Set("possibleImpactPercentage", Value::String(r.possible_impact_percentage))
      .Set("unitNote", Value::String(r.unit_note))
      .Set("priceNeedsReview", Value::Bool(r.price_needs_review));
}

Value ResultsJson(const std::vector<AnalysisResult>& results) {
  Value list = Value::Array();
  for (const AnalysisResult& r : results) list.Push(ResultJson(r));
  return list;
}

// results and aiCandidates are arrays even when empty, not null; the store fills aiCandidates only
// for FREE_TEXT. materialItemId is null where the analysis has no material, as with free text.
Value AnalysisJson(const Analysis& a) {
  Value candidates = Value::Array();
  for (const AICandidateInput& c : a.ai_candidates) candidates.Push(AICandidateJson(c));
  // The day is sent as the instant it begins in UTC, as clients of the date column expect.
  const std::string discovered_on = base::timeutil::FormatDate(a.discovered_on) + "T00:00:00Z";
  return Value::Object()
      .Set("id", Value::String(a.id.ToString()))
      .Set("sourceType", Value::String(a.source_type))
      .Set("materialItemId",
           a.material_item_id ? Value::String(a.material_item_id->ToString()) : Value::Null())
      .Set("materialCode", Value::String(a.material_code))
      .Set("materialName", Value::String(a.material_name))
      .Set("materialDescription", Value::String(a.material_description))
      .Set("changeInputType", Value::String(a.change_input_type))
      .Set("changePercentage", Value::String(a.change_percentage))
      .Set("oldValue", Value::String(a.old_value))
      .Set("newValue", Value::String(a.new_value))
      .Set("inputUnit", Value::String(a.input_unit))
      .Set("discoveredOn", Value::String(discovered_on))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339Nano(a.created_at)))
      .Set("results", ResultsJson(a.results))
      .Set("aiCandidates", std::move(candidates));
}

// Serve settles what the routes have in common, the acting user and the path id, and hands a Call
// to the method that kAnalysisTable names. The store is the only member and the methods are const,
// so an instance keeps nothing of its own between requests.
class AnalysisHandler {
 public:
  explicit AnalysisHandler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // analysis is that of the path, absent where it names none.
  struct Call {
    base::http::ResponseWriter& w;
    base::http::Request& req;
    // Refers to a local of Serve, so a Call must not outlive the request it was made for.
    const Uuid& actor;
    std::optional<Uuid> analysis;
  };

  // The routes of kAnalysisTable.
  void ListAnalyses(const Call& c) const {
    base::Result<std::vector<Analysis>> analyses = store_->ListAnalyses(c.req.ctx);
    if (!analyses) return WriteData(c.w, 0, analyses.error());
    Value list = Value::Array();
    for (const Analysis& a : *analyses) list.Push(AnalysisJson(a));
    WriteData(c.w, 200, {}, std::move(list));
  }

  void CreateAnalysis(const Call& c) const { Create(c.w, c.req, c.actor); }

  void DeleteAnalysis(const Call& c) const {
    // The nil UUID parses well but is refused like a malformed id. The optional must be tested
    // before it is dereferenced.
    if (!c.analysis || c.analysis->IsNil()) return WriteError(c.w, 400, "INVALID_REQUEST");
    const base::Error err = store_->DeleteAnalysis(c.req.ctx, *c.analysis);
    if (err) return WriteData(c.w, 0, err);
    c.w.WriteHeader(204);
  }

  void PreviewAnalysis(const Call& c) const { Preview(c.w, c.req); }

 private:
  // The answers come in a fixed order: 400 without a key, 400 for a body that does not decode, 422
  // for values that do not validate, then what the store reports. Success is 201 with the id, also
  // for a replay, since the store then returns the earlier analysis.
  void Create(base::http::ResponseWriter& w, base::http::Request& req, const Uuid& actor) const {
    // The key comes first: a client that forgot it learns so even when its body is wrong too.
    const std::string key = TrimText(req.header.Get("Idempotency-Key"));
    if (key.empty()) return WriteError(w, 400, "IDEMPOTENCY_KEY_REQUIRED");
    const std::optional<AnalysisRequest> request = DecodeAnalysisRequest(req);
    if (!request) return WriteError(w, 400, "INVALID_REQUEST");
    const base::Result<std::string> bytes = CanonicalRequest(*request);
    if (!bytes) return WriteError(w, 500, "INTERNAL_ERROR");

    // Starts as an error that no client sees, because each branch below either assigns id or
    // returns.
    base::Result<Uuid> id = base::Fail(base::Error("unknown source type"));
    if (IsFormal(request->source_type)) {
      const std::optional<AnalysisInput> input = ParseAnalysisInput(*request);
      if (!input) return WriteError(w, 422, "VALIDATION_ERROR");
      // The canonical bytes, not the raw body, go to the store for the idempotency hash. The clock
      // is read once, so the claim and the analysis get the same time.
      id = store_->CreateAnalysis(req.ctx, actor, key, *input, *bytes, store_->clock()());
    } else if (request->source_type == "FREE_TEXT") {
      const std::optional<FreeTextAnalysisInput> input = ParseFreeTextAnalysisInput(*request);
      if (!input) return WriteError(w, 422, "VALIDATION_ERROR");
      id = store_->CreateFreeTextAnalysis(req.ctx, actor, key, *input, *bytes, store_->clock()());
    } else {
      return WriteError(w, 422, "VALIDATION_ERROR");
    }
    if (!id) return WriteData(w, 0, id.error());
    WriteData(w, 201, {}, Value::Object().Set("analysisId", Value::String(id->ToString())));
  }

  // Runs the calculation of a formal Create without storing it, so no idempotency key is asked
  // for: a repeat has nothing to duplicate. FREE_TEXT is refused with 422, as only formal analyses
  // are calculated.
  void Preview(base::http::ResponseWriter& w, base::http::Request& req) const {
    const std::optional<AnalysisRequest> request = DecodeAnalysisRequest(req);
    if (!request) return WriteError(w, 400, "INVALID_REQUEST");
    if (!IsFormal(request->source_type)) return WriteError(w, 422, "VALIDATION_ERROR");
    const std::optional<AnalysisInput> input = ParseAnalysisInput(*request);
    if (!input) return WriteError(w, 422, "VALIDATION_ERROR");
    base::Result<AnalysisPreview> preview = store_->PreviewAnalysis(req.ctx, *input);
    if (!preview) return WriteData(w, 0, preview.error());
    WriteData(w, 200, {},
              Value::Object()
                  .Set("materialCode", Value::String(preview->material_code))
                  .Set("materialName", Value::String(preview->material_name))
                  .Set("results", ResultsJson(preview->results)));
  }

  std::shared_ptr<Store> store_;
};

using AnalysisServe = void (AnalysisHandler::*)(const AnalysisHandler::Call&) const;

void WriteAnalysisMethodNotAllowed(base::http::ResponseWriter& w) {
  WriteError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET pattern, fits no route here.
constexpr auto kAnalysisTable = base::http::MakeRouteTable<AnalysisServe>(
    {
        {"GET /api/v1/cost-analyses", &AnalysisHandler::ListAnalyses},
        {"POST /api/v1/cost-analyses", &AnalysisHandler::CreateAnalysis},
        {"DELETE /api/v1/cost-analyses/{analysisId}", &AnalysisHandler::DeleteAnalysis},
        {"POST /api/v1/cost-analysis-previews", &AnalysisHandler::PreviewAnalysis},
    },
    base::http::UnroutedAnswer<&WriteAnalysisMethodNotAllowed>());

// Defined below the table because it looks routes up in it, while the table needs the class's
// methods declared. Without an acting user the answer is 401 before the path is read, and a
// malformed id gives 400 before the route is looked up.
void AnalysisHandler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return WriteError(w, 401, "UNAUTHENTICATED");
  std::optional<Uuid> analysis_id;
  if (const std::string_view text = req.PathValue("analysisId"); !text.empty()) {
    base::Result<Uuid> id = base::uuid::Parse(text);
    if (!id) return WriteError(w, 400, "INVALID_REQUEST");
    analysis_id = *id;
  }
  // Find takes w because an unrouted request is answered from there, with the 405 above; on null
  // nothing more is written here.
  if (const AnalysisServe* serve = kAnalysisTable.Find(w, req)) {
    (this->**serve)(Call{w, req, *actor, analysis_id});
  }
}

}  // namespace

// Taken from the table, so a route added there shows up here without a second list to maintain.
const std::span<const std::string_view> kAnalysisRoutes = kAnalysisTable.Patterns();

base::http::Handler NewAnalysisHandler(std::shared_ptr<Store> store) {
  return Serving(std::make_shared<const AnalysisHandler>(std::move(store)));
}

}  // namespace costs
