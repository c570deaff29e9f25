// The analysis half of Store: formal analyses along the BOM links of a material, free-text
// analyses of an AI job's candidates, their listing and deletion.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/error.h"
#include "base/pg/tx.h"
#include "base/timeutil/civil_date.h"
#include "internal/costs/costs.h"
#include "internal/costs/json.h"
#include "internal/costs/rows.h"

namespace costs {
namespace {

using base::decimal::Decimal;
using base::json::Value;
using base::pg::Tx;
using base::uuid::Uuid;

// Creates, previews, lists and deletes cost impact analyses. A formal analysis reads a material
// and its BOM links, turns the price change into a ratio and derives one result per link; a
// free-text analysis checks the submitted candidates against a finished AI job and stores the
// selected ones as related items. Both creations run inside CreateIdempotent, which ties the key,
// the analysis row and its results to one transaction. Names, links and suggestions are kept as
// JSON snapshots, and the listing reads those instead of the current items.
constexpr std::string_view kAnalysisEndpoint = "/api/v1/cost-analyses";
const idempotency::Policy kAnalysisPolicy{
    .key_reused = ErrIdempotencyReused, .pending = base::Error("incomplete cost analysis request")};

// The notes are stored with each result and sent to clients as text, so a changed wording reaches
// new analyses only.
constexpr std::string_view kSameUnitNote = "依相同單位的用量估算";
constexpr std::string_view kNoSameUnitNote = "缺少相同單位的資料，只列為可能相關";
constexpr std::string_view kRelationOnlyNote = "BOM 只有關聯，沒有估算數值";

// AI job documents carry the items offered to the model; they may be far larger than a body.
constexpr std::size_t kMaxJobDocumentBytes = 64 << 20;

// One BOM link of the material, as a formal analysis sees it and stores it in its snapshots.
// Decimal texts are plain, without trailing zeros; empty ones are left out of the JSON.
struct Candidate {
  Uuid link_id{};
  Uuid parent_item_id{};
  std::string parent_code{};
  std::string parent_name{};
  // COST_SHARE and QUANTITY can lead to a figure; any other mode leaves the link a bare relation,
  // see CalculateFormalResult.
  std::string mode{};
  std::string quantity{};
  std::string unit{};
  std::string cost_share{};
  // Joined from material_reference_costs; cost and unit are both empty when the material has no
  // reference cost.
  std::string reference_cost{};
  std::string reference_unit{};
};

// Used twice by CreateAnalysis: for the analysis's list of links and as each result's own
// snapshot. ListAnalysisResults picks parentCode and parentName out of the latter by name, so
// renaming those keys here would leave code and name blank in the listing.
Value CandidateJson(const Candidate& c) {
  Value v = Value::Object()
                .Set("linkId", Value::String(c.link_id.ToString()))
                .Set("parentItemId", Value::String(c.parent_item_id.ToString()))
                .Set("parentCode", Value::String(c.parent_code))
                .Set("parentName", Value::String(c.parent_name))
                .Set("mode", Value::String(c.mode));
  const std::pair<const char*, const std::string*> kOptional[] = {
      {"quantity", &c.quantity},
      {"unit", &c.unit},
      {"costShare", &c.cost_share},
      {"referenceCost", &c.reference_cost},
      {"referenceUnit", &c.reference_unit}};
  for (const auto& [name, text] : kOptional) {
    if (!text->empty()) v.Set(name, Value::String(*text));
  }
  return v;
}

// A formal result before it is stored: exact values, no rounding.
struct FormalResult {
  // POSSIBLE_AMOUNT comes with amount, POSSIBLE_PERCENTAGE with percentage, RELATED_ONLY with
  // neither.
  std::string result_type{};
  std::optional<Decimal> amount{};
  std::optional<Decimal> percentage{};
  std::string_view unit_note{};
};

// The change as a share of the old value: from 80 to 100 it is (100 - 80) / 80 = 0.25. A
// percentage is taken as it stands, without dividing by 100, so 0.25 there means the same change.
// The dereferences rest on ParseChange, which fills the members of the named type and refuses an
// old value that stores as zero.
base::Result<Decimal> AnalysisRatio(const ChangeInput& input) {
  if (input.change_input_type == "PERCENTAGE") return *input.change_percentage;
  return base::decimal::Divide(*input.new_value - *input.old_value, *input.old_value);
}

// Makes the strongest statement the link's data allows. COST_SHARE multiplies ratio and share:
// 0.25 on a share of 0.4 gives 0.1. QUANTITY needs the change per unit in the link's own unit and
// multiplies it by the quantity; without such a change, and for any other mode, the link is only
// reported as related. Units are compared as text and not converted.
base::Result<FormalResult> CalculateFormalResult(const Candidate& c, const ChangeInput& input,
                                                 const Decimal& ratio) {
  if (c.mode == "COST_SHARE") {
    base::Result<Decimal> share = base::decimal::Parse(c.cost_share);
    if (!share) return base::Fail(share.error());
    return FormalResult{.result_type = "POSSIBLE_PERCENTAGE", .percentage = ratio * *share};
  }
  if (c.mode != "QUANTITY") {
    return FormalResult{.result_type = "RELATED_ONLY", .unit_note = kRelationOnlyNote};
  }
  base::Result<Decimal> quantity = base::decimal::Parse(c.quantity);
  if (!quantity) return base::Fail(quantity.error());
  std::optional<Decimal> change;
  // Old and new value are taken per input_unit, so their difference is used directly: a quantity
  // of 3 kg and a change from 10 to 12 per kg give 3 * 2 = 6. A link measured in g gets no amount
  // from the same input.
  if (input.change_input_type == "OLD_NEW_VALUE") {
    if (c.unit == input.input_unit) change = *input.new_value - *input.old_value;
  } else if (!c.reference_cost.empty() && c.unit == c.reference_unit) {
    base::Result<Decimal> cost = base::decimal::Parse(c.reference_cost);
    if (!cost) return base::Fail(cost.error());
    // A percentage needs a price to act on: a reference cost of 20 and a ratio of 0.1 change each
    // unit by 2, so a quantity of 3 gives 6.
    change = *cost * ratio;
  }
  if (!change) return FormalResult{.result_type = "RELATED_ONLY", .unit_note = kNoSameUnitNote};
  return FormalResult{
      .result_type = "POSSIBLE_AMOUNT", .amount = *quantity * *change, .unit_note = kSameUnitNote};
}

struct Material {
  std::string code{};
  std::string name{};
};

// Eligible: a shipment item usable as BOM material and not deleted; being inactive does not
// matter, since a material that is no longer bought can still change the cost of what used it.
base::Result<Material> ReadMaterial(const base::Context& ctx, Tx& tx, const Uuid& id, bool lock) {
  // FOR UPDATE holds the item row until the creating transaction ends, so it cannot be changed or
  // deleted between this check and the insert. The preview passes lock as false, because
  // PostgreSQL refuses FOR UPDATE in a read-only transaction.
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      lock ? "SELECT code, name, item_kind, can_use_as_bom_material, deleted_at IS NULL AS live "
             "FROM items WHERE id = $1 FOR UPDATE"
           : "SELECT code, name, item_kind, can_use_as_bom_material, deleted_at IS NULL AS live "
             "FROM items WHERE id = $1",
      id);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNotFound);
  rows::Reader r((*rows)[0]);
  Material m{.code = r.Text("code"), .name = r.Text("name")};
  // Eligibility is judged on a row that was found, so an unknown id gives ErrNotFound and a known
  // but unsuitable item ErrInvalidPurpose.
  const bool eligible =
      r.Text("item_kind") == "SHIPMENT" && r.Bool("can_use_as_bom_material") && r.Bool("live");
  // Asked before eligible is used; otherwise a column that did not read could pass for an
  // unsuitable item.
  if (r.err()) return base::Fail(r.err());
  if (!eligible) return base::Fail(ErrInvalidPurpose);
  return m;
}

// A parent reached by two links appears for both, each with its own result. The left join keeps
// the links of a material that has no reference cost. Ordering by code and then link id makes the
// order repeatable, and the results follow it. A material without links yields an empty list, not
// an error.
base::Result<std::vector<Candidate>> ListAnalysisCandidates(const base::Context& ctx, Tx& tx,
                                                            const Uuid& material) {
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "SELECT l.id::text AS link, p.id::text AS parent, p.code, p.name, l.mode, "
               "l.quantity::text AS quantity, l.unit, l.cost_share::text AS cost_share, "
               "r.reference_cost::text AS reference_cost, r.unit AS reference_unit "
               "FROM bom_links l JOIN items p ON p.id = l.parent_item_id "
               "LEFT JOIN material_reference_costs r ON r.material_item_id = l.material_item_id "
               "WHERE l.material_item_id = $1 ORDER BY p.code, l.id",
               material);
  if (!rows) return base::Fail(rows.error());
  std::vector<Candidate> candidates;
  for (const base::pg::Row& row : *rows) {
    rows::Reader r(row);
    candidates.push_back(Candidate{.link_id = r.Id("link"),
                                   .parent_item_id = r.Id("parent"),
                                   .parent_code = r.Text("code"),
                                   .parent_name = r.Text("name"),
                                   .mode = r.Text("mode"),
                                   .quantity = rows::Plain(r.Text("quantity")),
                                   .unit = r.Text("unit"),
                                   .cost_share = rows::Plain(r.Text("cost_share")),
                                   .reference_cost = rows::Plain(r.Text("reference_cost")),
                                   .reference_unit = r.Text("reference_unit")});
    if (r.err()) return base::Fail(r.err());
  }
  return candidates;
}

// The material, its candidates and their results, in candidate order.
struct FormalAnalysis {
  Material material{};
  std::vector<Candidate> candidates{};
  // results[i] belongs to candidates[i]; CreateAnalysis and PreviewAnalysis walk the two with one
  // index.
  std::vector<FormalResult> results{};
};

// The shared core of creation and preview, so that both reach the same results from the same data.
// The material is read first, since it may be refused and, for a creation, must be locked before
// its links are read. One candidate that cannot be calculated fails the whole analysis.
base::Result<FormalAnalysis> ComputeFormal(const base::Context& ctx, Tx& tx,
                                           const AnalysisInput& input, bool lock) {
  base::Result<Material> material = ReadMaterial(ctx, tx, input.material_item_id, lock);
  if (!material) return base::Fail(material.error());
  base::Result<std::vector<Candidate>> candidates =
      ListAnalysisCandidates(ctx, tx, input.material_item_id);
  if (!candidates) return base::Fail(candidates.error());
  base::Result<Decimal> ratio = AnalysisRatio(input);
  if (!ratio) return base::Fail(ratio.error());
  FormalAnalysis analysis{.material = std::move(*material), .candidates = std::move(*candidates)};
  for (const Candidate& c : analysis.candidates) {
    base::Result<FormalResult> result = CalculateFormalResult(c, input, *ratio);
    if (!result) return base::Fail(result.error());
    analysis.results.push_back(std::move(*result));
  }
  return analysis;
}

// Writes the analysis row for either source. A formal analysis passes the material and its links;
// a free-text one passes the job id and, as bom_snapshot, the job's request document. That
// snapshot arrives as JSON text, while the others are values serialized here.
base::Error InsertAnalysis(const base::Context& ctx, Tx& tx, const Uuid& id,
                           std::string_view source_type, const std::optional<Uuid>& material,
                           const std::optional<Uuid>& ai_job, const ChangeInput& change,
                           const Value& material_snapshot, std::string_view bom_snapshot,
                           const Value& ai_snapshot, const Value& decision, const Value& summary,
                           const Uuid& actor, base::Time now) {
  // A percentage has no unit; one sent along with it is left out rather than refused, as the
  // other members a change type does not use are.
  const std::string_view unit =
      change.change_input_type == "PERCENTAGE" ? std::string_view() : change.input_unit;
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO cost_analyses (id, source_type, material_item_id, source_ai_job_id, "
      "material_input_snapshot, change_input_type, change_percentage, old_value, new_value, "
      "input_unit, discovered_on, bom_snapshot, ai_suggestion_snapshot, user_decision_snapshot, "
      "result_summary, created_at, created_by) VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8, "
      "$9, $10, $11::date, $12::jsonb, $13::jsonb, $14::jsonb, $15::jsonb, $16, $17)",
      id, source_type, material, ai_job, base::json::Write(material_snapshot),
      change.change_input_type, rows::DecimalOrNull(change.change_percentage),
      rows::DecimalOrNull(change.old_value), rows::DecimalOrNull(change.new_value),
      rows::TextOrNull(unit), base::timeutil::FormatDate(change.discovered_on), bom_snapshot,
      base::json::Write(ai_snapshot), base::json::Write(decision), base::json::Write(summary),
      rows::At(now), actor);
  // Matched by constraint name, so that only a second analysis of the same AI job becomes
  // ErrAnalysisConflict and other violations pass on as they are. The idempotency key does not
  // cover this case, since the second request may come with a new key.
  if (!inserted && base::pg::IsUniqueViolation(inserted.error()) &&
      base::pg::ConstraintName(inserted.error()) == "cost_analyses_source_ai_job_unique") {
    return ErrAnalysisConflict;
  }
  return rows::ErrorOf(inserted);
}

// relation tells the two sources apart: FORMAL_BOM rows carry a link id, AI_INFERENCE rows none.
// The snapshot keeps the item's code and name as they were at creation, and ListAnalysisResults
// reads them from there.
base::Error InsertResult(const base::Context& ctx, Tx& tx, const Uuid& analysis,
                         const Uuid& affected_item, std::string_view relation,
                         const std::optional<Uuid>& link, std::string_view result_type,
                         const std::optional<Decimal>& amount,
                         const std::optional<Decimal>& percentage, const base::pg::Param& unit_note,
                         const Value& snapshot) {
  return rows::ErrorOf(
      tx.Exec(ctx,
              "INSERT INTO cost_analysis_results (id, cost_analysis_id, affected_item_id, "
              "relation_source, source_bom_link_id, result_type, possible_impact_amount, "
              "possible_impact_percentage, unit_note, result_snapshot) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb)",
              base::uuid::NewV4(), analysis, affected_item, relation, link, result_type,
              rows::DecimalOrNull(amount), rows::DecimalOrNull(percentage), unit_note,
              base::json::Write(snapshot)));
}

// The job's documents, read as a free-text analysis needs them; nullopt when they do not read so.
struct AIJob {
  std::string request_document{};  // as stored
  std::string material_description{};
  struct StoredCandidate {
    // Absent when the stored text is no UUID. The entry is kept and still counts towards the size,
    // but it can match no submitted candidate.
    std::optional<Uuid> item_id{};
    std::string reason{};
    std::string uncertainty{};
  };
  std::vector<StoredCandidate> candidates{};
};

// nullopt covers both a missing member and one that is not a string. The view points into object,
// so it must be used or copied while object lives.
std::optional<std::string_view> StringMember(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->string_value();
}

// request_text is taken by value and moved into the job at the end, once parsing is done with it.
// A missing or mistyped member fails the whole document, with one exception: an item id that is a
// string but no UUID is kept as an absent id.
std::optional<AIJob> ReadAIJobDocuments(std::string request_text, std::string_view result_text) {
  const base::json::ReadOptions options{.max_bytes = kMaxJobDocumentBytes};
  base::Result<Value> request = base::json::Parse(request_text, options);
  const base::Result<Value> result = base::json::Parse(result_text, options);
  if (!request || !result || !request->is_object() || !result->is_object()) return std::nullopt;
  const auto description = StringMember(*request, "materialDescription");
  const Value* candidates = result->Find("candidates");
  if (!description || !candidates || !candidates->is_array()) return std::nullopt;
  AIJob job{.material_description = TrimText(*description)};
  for (const Value& c : candidates->elements()) {
    // The object test comes first, so that a stray number or string in the array ends in nullopt
    // instead of a member lookup on it.
    const auto item_id = c.is_object() ? StringMember(c, "itemId") : std::nullopt;
    const auto reason = c.is_object() ? StringMember(c, "reason") : std::nullopt;
    const auto uncertainty = c.is_object() ? StringMember(c, "uncertainty") : std::nullopt;
    if (!item_id || !reason || !uncertainty) return std::nullopt;
    base::Result<Uuid> id = base::uuid::Parse(*item_id);
    job.candidates.push_back({.item_id = id ? std::optional<Uuid>(*id) : std::nullopt,
                              .reason = TrimText(*reason),
                              .uncertainty = TrimText(*uncertainty)});
  }
  job.request_document = std::move(request_text);
  return job;
}

// The submitted candidates are the job's own, in any order: the user may not slip in an item
// the model never proposed, nor change what it said about one.
bool SameAICandidates(const std::vector<AIJob::StoredCandidate>& stored,
                      const std::vector<AICandidateInput>& submitted) {
  // Equal sizes and a match for each submitted entry do not exclude a repeat: [A, A] against [A,
  // B] gives true here. CompleteCandidates, which runs next, refuses repeated ids, and only the
  // two checks together make the lists the same.
  if (stored.size() != submitted.size()) return false;
  for (const AICandidateInput& s : submitted) {
    const std::string reason = TrimText(s.reason);
    const std::string uncertainty = TrimText(s.uncertainty);
    bool found = false;
    for (const AIJob::StoredCandidate& c : stored) {
      if (c.item_id == s.item_id && c.reason == reason && c.uncertainty == uncertainty) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The job must exist, have this task type and have succeeded; otherwise the answer is
// ErrInvalidPurpose, as it is for documents that do not read. A caller therefore cannot tell an
// unknown job from an unfinished one.
base::Result<AIJob> ReadAIJob(const base::Context& ctx, Tx& tx, const Uuid& id) {
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      "SELECT request_document::text AS request, result_document::text AS result FROM ai_jobs "
      "WHERE id = $1 AND task_type = 'MATERIAL_IMPACT_CANDIDATES' AND status = 'SUCCEEDED'",
      id);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrInvalidPurpose);
  rows::Reader r((*rows)[0]);
  std::string request = r.Text("request");
  const std::string result = r.Text("result");
  if (r.err()) return base::Fail(r.err());
  std::optional<AIJob> job = ReadAIJobDocuments(std::move(request), result);
  if (!job) return base::Fail(ErrInvalidPurpose);
  return std::move(*job);
}

// The submitted candidates trimmed and completed with their items' code and name.
base::Result<std::vector<AICandidateInput>> CompleteCandidates(
    const base::Context& ctx, Tx& tx, const std::vector<AICandidateInput>& submitted) {
  std::vector<AICandidateInput> completed;
  std::set<Uuid> seen;
  for (const AICandidateInput& s : submitted) {
    AICandidateInput c = s;
    c.reason = TrimText(s.reason);
    c.uncertainty = TrimText(s.uncertainty);
    // insert returns second as false for an id already seen, so a repeated item is refused, not
    // merged. Reason and uncertainty must have text left after trimming.
    if (!seen.insert(c.item_id).second || c.reason.empty() || c.uncertainty.empty()) {
      return base::Fail(ErrInvalidPurpose);
    }
    // The item is looked up as it is now, not as the job saw it: one that has since been
    // deactivated, deleted or barred from quoting fails the whole request with ErrNotFound, even
    // when the user did not select it.
    base::Result<base::pg::Rows> item =
        tx.Query(ctx,
                 "SELECT code, name FROM items WHERE id = $1 AND can_quote AND is_active "
                 "AND deleted_at IS NULL",
                 c.item_id);
    if (!item) return base::Fail(item.error());
    if (item->empty()) return base::Fail(ErrNotFound);
    rows::Reader r((*item)[0]);
    c.item_code = r.Text("code");
    c.item_name = r.Text("name");
    if (r.err()) return base::Fail(r.err());
    completed.push_back(std::move(c));
  }
  return completed;
}

// Reads back the ai_suggestion_snapshot that CreateFreeTextAnalysis wrote. It is more lenient than
// ReadAIJobDocuments, so one odd entry does not fail the listing: elements that are no objects are
// skipped, mistyped texts stay empty and an unreadable id becomes the default Uuid. Text that does
// not parse as JSON within the size limit is an error.
base::Result<std::vector<AICandidateInput>> ReadCompletedCandidates(std::string_view text) {
  const base::Result<Value> list = base::json::Parse(text, {.max_bytes = kMaxJobDocumentBytes});
  if (!list) return base::Fail(list.error());
  std::vector<AICandidateInput> candidates;
  if (!list->is_array()) return candidates;
  for (const Value& v : list->elements()) {
    if (!v.is_object()) continue;
    AICandidateInput c;
    const std::pair<const char*, std::string*> kTexts[] = {{"itemCode", &c.item_code},
                                                           {"itemName", &c.item_name},
                                                           {"reason", &c.reason},
                                                           {"uncertainty", &c.uncertainty}};
    for (const auto& [name, out] : kTexts) {
      if (const auto s = StringMember(v, name)) *out = *s;
    }
    if (const auto id = StringMember(v, "itemId")) {
      c.item_id = base::uuid::Parse(*id).value_or(Uuid());
    }
    const Value* selected = v.Find("selected");
    c.selected = selected && selected->is_bool() && selected->bool_value();
    candidates.push_back(std::move(c));
  }
  return candidates;
}

// Code and name come from the snapshot, under parentCode and parentName for formal results and
// itemCode and itemName for AI ones, so a later rename of the item does not show. review is worked
// out anew at each call: it is true while the affected item has an active, undeleted price last
// updated before the analysis was created, and turns false once no such price is left.
base::Result<std::vector<AnalysisResult>> ListAnalysisResults(const base::Context& ctx,
                                                              base::pg::Pool& pool,
                                                              const Uuid& analysis) {
  base::Result<base::pg::Rows> rows = pool.Query(
      ctx,
      "SELECT r.id::text AS id, r.affected_item_id::text AS item, "
      "coalesce(r.result_snapshot ->> 'parentCode', r.result_snapshot ->> 'itemCode', '') AS code, "
      "coalesce(r.result_snapshot ->> 'parentName', r.result_snapshot ->> 'itemName', '') AS name, "
      "r.result_type, r.possible_impact_amount::text AS amount, "
      "r.possible_impact_percentage::text AS percentage, r.unit_note, "
      "EXISTS (SELECT 1 FROM item_price_entries p WHERE p.item_id = r.affected_item_id "
      "AND p.is_active AND p.deleted_at IS NULL AND p.price_updated_at < a.created_at) AS review "
      "FROM cost_analysis_results r JOIN cost_analyses a ON a.id = r.cost_analysis_id "
      "WHERE r.cost_analysis_id = $1 ORDER BY code, r.id",
      analysis);
  if (!rows) return base::Fail(rows.error());
  std::vector<AnalysisResult> results;
  for (const base::pg::Row& row : *rows) {
    rows::Reader r(row);
    results.push_back(AnalysisResult{.id = r.Id("id"),
                                     .affected_item_id = r.Id("item"),
                                     .affected_item_code = r.Text("code"),
                                     .affected_item_name = r.Text("name"),
                                     .result_type = r.Text("result_type"),
                                     .possible_impact_amount = r.Text("amount"),
                                     .possible_impact_percentage = r.Text("percentage"),
                                     .unit_note = r.Text("unit_note"),
                                     .price_needs_review = r.Bool("review")});
    if (r.err()) return base::Fail(r.err());
  }
  return results;
}

}  // namespace

namespace {

// Claims the key, runs create inside the same transaction and commits; a replay answers the
// earlier analysis.
base::Result<Uuid> CreateIdempotent(const base::Context& ctx, base::pg::Pool& pool,
                                    const Uuid& actor, std::string_view key,
                                    std::string_view request_bytes, base::Time now,
                                    const std::function<base::Result<Uuid>(Tx&)>& create) {
  // The hash is taken over the request's canonical bytes, so the same key with other values can be
  // told from a replay. Both kinds of analysis use the same endpoint, so they also share one space
  // of keys.
  const idempotency::Request request{.actor = actor,
                                     .method = "POST",
                                     .endpoint = std::string(kAnalysisEndpoint),
                                     .key = std::string(key),
                                     .hash = idempotency::RequestHash(request_bytes)};
  base::Result<idempotency::Outcome> outcome = idempotency::Mutate(
      ctx, pool, kAnalysisPolicy, request, now,
      [&](Tx& t) -> base::Result<idempotency::Completion> {
        base::Result<Uuid> id = create(t);
        if (!id) return base::Fail(id.error());
        return idempotency::Completion{
            .status = 201,
            .document = Value::Object().Set("analysisId", Value::String(id->ToString())),
            .resource_type = "COST_ANALYSIS",
            .resource_id = *id};
      });
  if (!outcome) return base::Fail(outcome.error());
  // The id is taken from the answer document for fresh and replayed requests alike. On a replay
  // create did not run, so the document is where the earlier id is found.
  const Value* id = outcome->answer.document.Find("analysisId");
  if (id == nullptr || !id->is_string()) {
    return base::Fail(base::Error("read stored cost analysis answer"));
  }
  return base::uuid::Parse(id->string_value());
}

}  // namespace

base::Result<Uuid> Store::CreateAnalysis(const base::Context& ctx, const Uuid& actor,
                                         std::string_view key, const AnalysisInput& input,
                                         std::string_view request_bytes, base::Time now) {
  return CreateIdempotent(
      ctx, pool_, actor, key, request_bytes, now, [&](Tx& tx) -> base::Result<Uuid> {
        base::Result<FormalAnalysis> formal = ComputeFormal(ctx, tx, input, true);
        if (!formal) return base::Fail(formal.error());
        Value bom = Value::Array();
        for (const Candidate& c : formal->candidates) bom.Push(CandidateJson(c));
        const Value material = Value::Object()
                                   .Set("code", Value::String(formal->material.code))
                                   .Set("id", Value::String(input.material_item_id.ToString()))
                                   .Set("name", Value::String(formal->material.name));
        const Value summary = Value::Object().Set(
            "formalResultCount", Value::Number(static_cast<int64_t>(formal->results.size())));
        // Made here rather than by the database, because the result rows below need it as well.
        const Uuid id = base::uuid::NewV4();
        if (base::Error err =
                InsertAnalysis(ctx, tx, id, "FORMAL_MATERIAL", input.material_item_id, std::nullopt,
                               input, material, base::json::Write(bom), Value::Array(),
                               Value::Object(), summary, actor, now)) {
          return base::Fail(err);
        }
        // The analysis row goes in before the results, which carry its id. A material without
        // links is stored as an analysis with no results and a formalResultCount of 0.
        for (std::size_t i = 0; i < formal->results.size(); ++i) {
          const Candidate& c = formal->candidates[i];
          const FormalResult& r = formal->results[i];
          if (base::Error err = InsertResult(ctx, tx, id, c.parent_item_id, "FORMAL_BOM", c.link_id,
                                             r.result_type, r.amount, r.percentage,
                                             rows::TextOrNull(r.unit_note), CandidateJson(c))) {
            return base::Fail(err);
          }
        }
        return id;
      });
}

base::Result<Uuid> Store::CreateFreeTextAnalysis(const base::Context& ctx, const Uuid& actor,
                                                 std::string_view key,
                                                 const FreeTextAnalysisInput& input,
                                                 std::string_view request_bytes, base::Time now) {
  return CreateIdempotent(
      ctx, pool_, actor, key, request_bytes, now, [&](Tx& tx) -> base::Result<Uuid> {
        base::Result<AIJob> job = ReadAIJob(ctx, tx, input.ai_job_id);
        if (!job) return base::Fail(job.error());
        // Description and candidates must be those of the job, so that what is stored as the
        // model's suggestion is what the model said. Only selected is the user's own, and it is
        // not compared.
        if (job->material_description != TrimText(input.description) ||
            !SameAICandidates(job->candidates, input.candidates)) {
          return base::Fail(ErrInvalidPurpose);
        }
        base::Result<std::vector<AICandidateInput>> completed =
            CompleteCandidates(ctx, tx, input.candidates);
        if (!completed) return base::Fail(completed.error());

        Value suggestions = Value::Array();
        Value selected_ids = Value::Array();
        // Every candidate goes into the suggestions, chosen or not; the chosen ids are listed
        // apart, for the decision snapshot.
        for (const AICandidateInput& c : *completed) {
          suggestions.Push(AICandidateJson(c));
          if (c.selected) selected_ids.Push(Value::String(c.item_id.ToString()));
        }
        // Counted before selected_ids is moved into the decision snapshot below.
        const auto selected_count = static_cast<int64_t>(selected_ids.elements().size());
        const Value summary =
            Value::Object()
                .Set("aiCandidateCount", Value::Number(static_cast<int64_t>(completed->size())))
                .Set("selectedCount", Value::Number(selected_count));
        const Uuid id = base::uuid::NewV4();
        if (base::Error err = InsertAnalysis(
                ctx, tx, id, "FREE_TEXT", std::nullopt, input.ai_job_id, input,
                Value::Object().Set("description", Value::String(TrimText(input.description))),
                job->request_document, suggestions,
                Value::Object().Set("selectedItemIds", std::move(selected_ids)), summary, actor,
                now)) {
          return base::Fail(err);
        }
        for (const AICandidateInput& c : *completed) {
          // Only chosen items become results: with 5 candidates of which 2 are selected, the
          // analysis lists 5 suggestions and 2 results.
          if (!c.selected) continue;
          // The job's candidates hold texts but no figures, so these results are RELATED_ONLY
          // without amount or percentage, and there is no BOM link to name.
          if (base::Error err = InsertResult(ctx, tx, id, c.item_id, "AI_INFERENCE", std::nullopt,
                                             "RELATED_ONLY", std::nullopt, std::nullopt,
                                             base::pg::Param(""), AICandidateJson(c))) {
            return base::Fail(err);
          }
        }
        return id;
      });
}

base::Result<AnalysisPreview> Store::PreviewAnalysis(const base::Context& ctx,
                                                     const AnalysisInput& input) {
  // Read in a transaction, so that the material and its links are one consistent picture; it
  // writes nothing and is always rolled back.
  base::Result<Tx> tx = pool_.Begin(ctx, {.read_only = true});
  if (!tx) return base::Fail(tx.error());
  base::Result<FormalAnalysis> formal = ComputeFormal(ctx, *tx, input, false);
  (void)tx->Rollback(ctx);
  // Looked at after the rollback, so that the transaction is ended for a failed calculation too.
  if (!formal) return base::Fail(formal.error());
  AnalysisPreview preview{.material_code = formal->material.code,
                          .material_name = formal->material.name};
  // Amounts are written out as calculated, whereas a stored analysis shows them as read back from
  // its columns, so the number of decimals can differ between the two.
  for (std::size_t i = 0; i < formal->results.size(); ++i) {
    const Candidate& c = formal->candidates[i];
    const FormalResult& r = formal->results[i];
    preview.results.push_back(AnalysisResult{
        .affected_item_id = c.parent_item_id,
        .affected_item_code = c.parent_code,
        .affected_item_name = c.parent_name,
        .result_type = r.result_type,
        .possible_impact_amount = r.amount ? r.amount->String() : std::string(),
        .possible_impact_percentage = r.percentage ? r.percentage->String() : std::string(),
        .unit_note = std::string(r.unit_note)});
  }
  return preview;
}

// Returns the newest 100 analyses, with the id as tie-break for equal times. Material data comes
// from the snapshot taken at creation, so a renamed material keeps its old name here. A row that
// does not read fails the whole list.
base::Result<std::vector<Analysis>> Store::ListAnalyses(const base::Context& ctx) {
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT id::text AS id, source_type, material_item_id::text AS material, "
                  "coalesce(material_input_snapshot ->> 'code', '') AS code, "
                  "coalesce(material_input_snapshot ->> 'name', '') AS name, "
                  "coalesce(material_input_snapshot ->> 'description', '') AS description, "
                  "change_input_type, change_percentage::text AS change_percentage, "
                  "old_value::text AS old_value, new_value::text AS new_value, input_unit, "
                  "discovered_on::text AS discovered_on, created_at, "
                  "ai_suggestion_snapshot::text AS suggestions "
                  "FROM cost_analyses ORDER BY created_at DESC, id DESC LIMIT 100");
  if (!rows) return base::Fail(rows.error());
  std::vector<Analysis> analyses;
  for (const base::pg::Row& row : *rows) {
    rows::Reader r(row);
    Analysis a{.id = r.Id("id"),
               .source_type = r.Text("source_type"),
               .material_item_id = r.OptionalId("material"),
               .material_code = r.Text("code"),
               .material_name = r.Text("name"),
               .material_description = r.Text("description"),
               .change_input_type = r.Text("change_input_type"),
               .change_percentage = r.Text("change_percentage"),
               .old_value = r.Text("old_value"),
               .new_value = r.Text("new_value"),
               .input_unit = r.Text("input_unit"),
               .created_at = r.At("created_at")};
    // Both texts are read before r.err() is asked, so that one check covers all columns of the
    // row.
    const std::string discovered_on = r.Text("discovered_on");
    const std::string suggestions = r.Text("suggestions");
    if (r.err()) return base::Fail(r.err());
    base::Result<base::timeutil::CivilDate> day = base::timeutil::ParseDate(discovered_on);
    if (!day) return base::Fail(day.error());
    a.discovered_on = *day;
    // Formal analyses store an empty array in this column, so there is nothing to parse for them.
    if (a.source_type == "FREE_TEXT") {
      base::Result<std::vector<AICandidateInput>> candidates = ReadCompletedCandidates(suggestions);
      if (!candidates) return base::Fail(candidates.error());
      a.ai_candidates = std::move(*candidates);
    }
    base::Result<std::vector<AnalysisResult>> results = ListAnalysisResults(ctx, pool_, a.id);
    if (!results) return base::Fail(results.error());
    a.results = std::move(*results);
    analyses.push_back(std::move(a));
  }
  return analyses;
}

// Results are deleted before the analysis they belong to, in one transaction. Success is judged by
// the second count alone: an analysis may well have no results, but an id without an analysis row
// gives ErrNotFound.
base::Error Store::DeleteAnalysis(const base::Context& ctx, const Uuid& analysis_id) {
  return base::pg::InTx(ctx, pool_, {}, [&](Tx& tx) -> base::Error {
    base::Result<std::int64_t> results =
        tx.Exec(ctx, "DELETE FROM cost_analysis_results WHERE cost_analysis_id = $1", analysis_id);
    if (!results) return results.error();
    base::Result<std::int64_t> deleted =
        tx.Exec(ctx, "DELETE FROM cost_analyses WHERE id = $1", analysis_id);
    if (!deleted) return deleted.error();
    return *deleted == 0 ? ErrNotFound : base::Error();
  });
}

}  // namespace costs
