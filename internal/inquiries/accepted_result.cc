#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/decimal/decimal.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/inquiries/inquiries.h"
#include "internal/inquiries/store_rows.h"

namespace inquiries {

using base::json::Value;
using base::uuid::Uuid;
using internal::TimeParam;

namespace {

// What one AI proposal allows a kept line: proposalMatch.
struct proposalMatch {
  std::string matchType;
  std::set<Uuid> itemIDs;
  std::set<std::string> sourceEntryIDs;
};

// The match types whose candidates are catalogue items the user picks among.
bool OffersItems(std::string_view match_type) {
  return match_type == "FORMAL_ITEM" || match_type == "MULTIPLE_CANDIDATES";
}

// acceptedQuantityPattern, ^(0|[1-9][0-9]*)(\.[0-9]{1,4})?$: digits without a sign or a leading
// zero (a lone 0 allowed), then optionally a point and one to four decimals, nothing around them.
bool MatchesAcceptedQuantityPattern(std::string_view q) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  if (i < q.size() && q[i] == '0') {
    ++i;
  } else if (i < q.size() && q[i] >= '1' && q[i] <= '9') {
    while (i < q.size() && is_digit(q[i])) ++i;
  } else {
    return false;
  }
  if (i == q.size()) return true;
  if (q[i] != '.') return false;
  const std::size_t decimals = q.size() - i - 1;
  if (decimals < 1 || decimals > 4) return false;
  for (std::size_t j = i + 1; j < q.size(); ++j) {
    if (!is_digit(q[j])) return false;
  }
  return true;
}

bool ValidQuantity(std::string_view q) {
  if (!MatchesAcceptedQuantityPattern(q)) return false;
  base::Result<base::decimal::Decimal> d = base::decimal::Parse(q);
  return d && d->Sign() > 0;
}

bool IsBlank(std::string_view text) { return base::unicode::TrimSpace(text).empty(); }

// The strings of an array member; false when it is neither missing, null nor an array of
// strings. Members other than those read are ignored, as the result document may carry more.
bool ReadStrings(const Value* v, std::vector<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const Value& e : v->elements()) {
    if (!e.is_string()) return false;
    out.emplace_back(e.string_value());
  }
  return true;
}

bool ReadString(const Value* v, std::string& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->string_value();
  return true;
}

// The proposals of the job's result document by proposalId; false when the document does not
// have the shape, a proposalId comes twice or a proposal repeats a source entry.
bool IndexProposals(std::string_view result_document,
                    std::unordered_map<std::string, proposalMatch>& out) {
  base::Result<Value> doc = base::json::Parse(result_document, {.max_bytes = 1 << 26});
  if (!doc || !doc->is_object()) return false;
  const Value* lines = doc->Find("lines");
  if (lines == nullptr || lines->is_null()) return true;
  if (!lines->is_array()) return false;
  for (const Value& line : lines->elements()) {
    // A null element reads as an empty proposal, as the AI side's decoder reads it.
    if (!line.is_null() && !line.is_object()) return false;
    std::string proposal_id;
    std::vector<std::string> sources;
    proposalMatch match;
    if (!ReadString(line.Find("proposalId"), proposal_id)) return false;
    if (!ReadStrings(line.Find("sourceEntryIds"), sources)) return false;
    const Value* m = line.Find("match");
    if (m != nullptr && !m->is_null()) {
      if (!m->is_object()) return false;
      std::vector<std::string> candidates;
      if (!ReadString(m->Find("type"), match.matchType)) return false;
      if (!ReadStrings(m->Find("candidateItemIds"), candidates)) return false;
      for (const std::string& c : candidates) {
        base::Result<Uuid> id = base::uuid::ParseAnyForm(c);
        if (!id) return false;
        match.itemIDs.insert(*id);
      }
    }
    match.sourceEntryIDs.insert(sources.begin(), sources.end());
    if (match.sourceEntryIDs.size() != sources.size()) return false;
    if (!out.emplace(proposal_id, std::move(match)).second) return false;
  }
  return true;
}

bool ValidLine(const AcceptedLine& line, const proposalMatch& proposal) {
  const std::set<std::string> kept(line.source_entry_ids.begin(), line.source_entry_ids.end());
  if (kept.size() != line.source_entry_ids.size() || kept != proposal.sourceEntryIDs) return false;
  if (IsBlank(line.name) || IsBlank(line.unit)) return false;
  if (!ValidQuantity(line.quantity)) return false;
  if (OffersItems(proposal.matchType)) {
    return line.item_id && proposal.itemIDs.contains(*line.item_id);
  }
  return !line.item_id;
}

Value LineJson(const AcceptedLine& line) {
  Value sources = Value::Array();
  for (const std::string& id : line.source_entry_ids) sources.Push(Value::String(id));
  Value v = Value::Object()
                .Set("proposalId", Value::String(line.proposal_id))
                .Set("sourceEntryIds", std::move(sources))
                .Set("name", Value::String(line.name))
                .Set("spec", Value::String(line.spec))
                .Set("quantity", Value::String(line.quantity))
                .Set("unit", Value::String(line.unit))
                .Set("itemId", line.item_id ? Value::String(line.item_id->ToString()) : Value());
  if (!line.pcces_code.empty()) v.Set("pccesCode", Value::String(line.pcces_code));
  if (!line.pcces_resource_code.empty()) {
    v.Set("pccesResourceCode", Value::String(line.pcces_resource_code));
  }
  return v;
}

}  // namespace

bool validAcceptedLines(std::string_view result_document, const std::vector<AcceptedLine>& lines) {
  if (lines.empty()) return false;
  std::unordered_map<std::string, proposalMatch> proposals;
  if (!IndexProposals(result_document, proposals)) return false;
  std::set<std::string> kept;
  for (const AcceptedLine& line : lines) {
    const auto proposal = proposals.find(line.proposal_id);
    if (proposal == proposals.end() || !kept.insert(line.proposal_id).second) return false;
    if (!ValidLine(line, proposal->second)) return false;
  }
  return true;
}

std::string AcceptedResultSnapshotJson(const AcceptedResultInput& input, base::Time accepted_at,
                                       const Uuid& accepted_by) {
  Value lines = Value::Array();
  for (const AcceptedLine& line : input.lines) lines.Push(LineJson(line));
  return base::json::Write(
      Value::Object()
          .Set("sourceAnalysisJobId", Value::String(input.source_analysis_job_id.ToString()))
          .Set("sourceEntriesRevision", Value::Number(input.source_entries_revision))
          .Set("lines", std::move(lines))
          .Set("acceptedAt", Value::String(base::timeutil::FormatRfc3339Nano(accepted_at)))
          .Set("acceptedBy", Value::String(accepted_by.ToString())));
}

namespace {

// validAcceptedFormalItems: every chosen item is live, quotable and has a live price in the
// line's unit. A failed query counts as a refusal, as the acceptance cannot be shown to hold.
bool validAcceptedFormalItems(const base::Context& ctx, base::pg::Tx& tx,
                              const std::vector<AcceptedLine>& lines) {
  for (const AcceptedLine& line : lines) {
    if (!line.item_id) continue;
    base::Result<base::pg::Row> row = tx.QueryRow(
        ctx,
        "SELECT EXISTS (SELECT 1 FROM items i JOIN item_price_entries p ON p.item_id = i.id "
        "WHERE i.id = $1 AND i.can_quote AND i.is_active AND i.deleted_at IS NULL "
        "AND p.unit = $2 AND p.is_active AND p.deleted_at IS NULL)",
        *line.item_id, base::unicode::TrimSpace(line.unit));
    if (!row) return false;
    base::Result<bool> quotable = row->Get<bool>(0);
    if (!quotable || !*quotable) return false;
  }
  return true;
}

}  // namespace

base::Result<Detail> Store::AcceptResult(const base::Context& ctx, const Uuid& inquiry,
                                         const Uuid& actor, const AcceptedResultInput& input) {
  const base::Time now = Now();
  return internal::ChangeThenDetail(ctx, pool_, inquiry, [&](base::pg::Tx& tx) -> base::Error {
    // The inquiry's row lock serialises this with entry changes, the AI job's update and a
    // second acceptance; a row changed meanwhile is tested again after the lock, so a second
    // acceptance finds the snapshot set.
    base::Result<base::pg::Rows> rows =
        tx.Query(ctx,
                 "SELECT j.result_document::text FROM inquiry_todos t JOIN ai_jobs j ON j.id = $2 "
                 "WHERE t.id = $1 AND t.deleted_at IS NULL AND t.entries_revision = $3 "
                 "AND t.accepted_result_snapshot IS NULL AND j.task_type = 'INQUIRY_DECOMPOSE' "
                 "AND j.source_resource_type = 'INQUIRY_TODO' AND j.source_resource_id = t.id "
                 "AND j.source_revision = t.entries_revision AND j.status = 'SUCCEEDED' "
                 "AND j.result_document IS NOT NULL AND j.requested_by = $4 FOR UPDATE OF t",
                 inquiry, input.source_analysis_job_id, input.source_entries_revision, actor);
    if (!rows) return base::Wrap(rows.error(), "read analysis job");
    if (rows->empty()) return ErrStaleAnalysis;
    base::Result<std::string> document = (*rows)[0].Get<std::string>(0);
    if (!document) return base::Wrap(document.error(), "scan analysis result");
    if (!validAcceptedLines(*document, input.lines)) return ErrInvalidAcceptedResult;
    if (!validAcceptedFormalItems(ctx, tx, input.lines)) return ErrInvalidAcceptedResult;
    base::Result<std::int64_t> updated =
        tx.Exec(ctx,
                "UPDATE inquiry_todos SET accepted_result_snapshot = $2::jsonb, updated_at = $3, "
                "updated_by = $4 WHERE id = $1",
                inquiry, AcceptedResultSnapshotJson(input, now, actor), TimeParam(now), actor);
    if (!updated) return base::Wrap(updated.error(), "store accepted result");
    return {};
  });
}

}  // namespace inquiries
