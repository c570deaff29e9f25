#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/json/reader.h"
#include "base/pg/error.h"
#include "base/unicode/unicode.h"
#include "internal/ai/inquiry_job.h"

namespace ai {
namespace {

std::string_view StringMember(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->string_value() : std::string_view();
}

void CollectLines(const base::json::Value& nodes, std::vector<const base::json::Value*>& out) {
  if (!nodes.is_array()) return;
  for (const base::json::Value& node : nodes.elements()) {
    if (!node.is_object()) continue;
    if (StringMember(node, "nodeType") == "LINE") {
      out.push_back(&node);
      continue;
    }
    if (const base::json::Value* children = node.Find("children")) CollectLines(*children, out);
  }
}

// Appends text lower-cased with only its letters and digits kept; invalid bytes are dropped.
// Per code point, so that normalising name, size and unit one after the other gives the
// normalised whole.
void AppendNormalized(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const unsigned char byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      if (byte >= 'A' && byte <= 'Z') {
        out.push_back(static_cast<char>(byte - 'A' + 'a'));
      } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
        out.push_back(static_cast<char>(byte));
      }
      text.remove_prefix(1);
      continue;
    }
    const base::unicode::Rune r = base::unicode::DecodeRune(text);
    if (r.valid) {
      // One code point's lower case fits the string's own buffer: no allocation.
      const std::string lower = base::unicode::ToLower(text.substr(0, r.length));
      const char32_t c = base::unicode::DecodeRune(lower).code_point;
      if (base::unicode::IsLetter(c) || base::unicode::IsDecimalDigit(c)) {
        base::unicode::AppendRune(out, c);
      }
    }
    text.remove_prefix(r.length);
  }
}

// The distinct pairs of neighbouring code points of normalised text, as views into it.
std::vector<std::string_view> DistinctPairs(std::string_view text) {
  std::vector<std::string_view> pairs;
  size_t first = 0;
  size_t first_length = base::unicode::DecodeRune(text).length;
  while (first + first_length < text.size()) {
    const size_t second = first + first_length;
    const size_t second_length = base::unicode::DecodeRune(text.substr(second)).length;
    const std::string_view pair = text.substr(first, first_length + second_length);
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
    first = second;
    first_length = second_length;
  }
  return pairs;
}

std::string_view LineName(const base::json::Value& line) {
  const base::json::Value* item = line.Find("item");
  return item != nullptr && item->is_object() ? StringMember(*item, "name") : std::string_view();
}

}  // namespace

std::string normalizeHistoryText(std::string_view text) {
  std::string out;
  AppendNormalized(out, text);
  return out;
}

std::vector<std::string> historyBigrams(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view pair : DistinctPairs(text)) out.emplace_back(pair);
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t historyMatchScore(std::string_view source, std::string_view name,
                               std::string_view searchable) {
  if (!name.empty() && (source.find(name) != std::string_view::npos ||
                        name.find(source) != std::string_view::npos)) {
    return static_cast<std::int64_t>(base::unicode::RuneCount(name)) + 1000;
  }
  std::int64_t score = 0;
  for (std::string_view pair : DistinctPairs(searchable)) {
    if (source.find(pair) != std::string_view::npos) ++score;
  }
  return score;
}

std::vector<const base::json::Value*> historicalLines(const base::json::Value& nodes) {
  std::vector<const base::json::Value*> out;
  CollectLines(nodes, out);
  return out;
}

HistoricalCandidateRanking::HistoricalCandidateRanking(
    const std::vector<InquirySourceEntry>& entries) {
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += entries[i].Text;
  }
  source_ = normalizeHistoryText(joined);
}

// Score first, then the newer quote; among equals the one offered first stays ahead, so the list
// is what a stable sort of every candidate would begin with.
bool HistoricalCandidateRanking::Ahead(std::int64_t score, base::Time at, const Ranked& other) {
  if (score != other.score) return score > other.score;
  return at.UnixMicros() > other.candidate.LastQuotedAt.UnixMicros();
}

bool HistoricalCandidateRanking::Admits(std::int64_t score, base::Time at) const {
  if (score < 2) return false;
  return best_.size() < maxHistoricalCandidates || Ahead(score, at, best_.back());
}

void HistoricalCandidateRanking::Insert(std::int64_t score, HistoricalCandidate c) {
  if (!Admits(score, c.LastQuotedAt)) return;
  auto at = std::find_if(best_.begin(), best_.end(),
                         [&](const Ranked& other) { return Ahead(score, c.LastQuotedAt, other); });
  best_.insert(at, Ranked{score, std::move(c)});
  if (best_.size() > maxHistoricalCandidates) best_.pop_back();
}

void HistoricalCandidateRanking::Offer(HistoricalCandidate c) {
  const std::string name = normalizeHistoryText(c.Name);
  const std::string searchable = normalizeHistoryText(c.Name + c.Particulars + c.Unit);
  Insert(historyMatchScore(source_, name, searchable), std::move(c));
}

std::vector<HistoricalCandidate> HistoricalCandidateRanking::Take() {
  std::vector<HistoricalCandidate> out;
  out.reserve(best_.size());
  for (Ranked& r : best_) out.push_back(std::move(r.candidate));
  best_.clear();
  return out;
}

std::vector<HistoricalCandidate> rankHistoricalCandidates(
    const std::vector<InquirySourceEntry>& entries, std::vector<HistoricalCandidate> candidates) {
  HistoricalCandidateRanking ranking(entries);
  for (HistoricalCandidate& c : candidates) ranking.Offer(std::move(c));
  return ranking.Take();
}

base::Result<std::vector<HistoricalCandidate>> loadHistoricalCandidates(
    const base::Context& ctx, base::pg::Tx& tx, const std::vector<InquirySourceEntry>& entries,
    const base::uuid::Uuid& actor) {
  // Only the keys of the lines met so far and the best candidates stay: the first line of a key
  // is the newest, and a later one of the same key is never offered. Each version arrives on its
  // own while the server sends the next, so that neither the history nor its decoded documents
  // are ever held whole.
  std::unordered_set<std::string> seen;
  HistoricalCandidateRanking ranking(entries);
  base::json::ReadOptions read;
  read.max_bytes = std::size_t{1} << 30;
  read.max_depth = base::json::kMaxDepthLimit;
  std::string key;
  const base::pg::RowSink each = [&](const base::pg::Row& row) -> base::Error {
    auto number = row.Get<std::string>(0);
    auto saved = row.Get<base::pg::UnixMicros>(1);
    auto text = row.Get<std::string>(2);
    if (!number) return number.error();
    if (!saved) return saved.error();
    if (!text) return text.error();
    const base::Time at = base::Time::FromUnixMicros(saved->value);
    auto parsed = base::json::Parse(*text, read);
    if (!parsed || !parsed->is_object()) return {};
    // Read through a const view: the mutable accessors would copy the tree out of its arena.
    const base::json::Value& document = *parsed;
    const base::json::Value* nodes = document.Find("nodes");
    if (nodes == nullptr) return {};
    for (const base::json::Value* line : historicalLines(*nodes)) {
      const std::string_view name = LineName(*line);
      const std::string_view particulars = StringMember(*line, kParticularsMember);
      const std::string_view unit = StringMember(*line, "unit");
      key.clear();
      AppendNormalized(key, name);
      const size_t name_length = key.size();
      AppendNormalized(key, particulars);
      AppendNormalized(key, unit);
      if (key.empty() || !seen.insert(key).second) continue;
      // The key is the normalised name, size and unit in a row: the text the pairs come from.
      const std::int64_t score =
          historyMatchScore(ranking.source(), std::string_view(key).substr(0, name_length), key);
      if (!ranking.Admits(score, at)) continue;
      ranking.Insert(score, {.CandidateID = "",
                             .QuoteNumber = *number,
                             .Name = std::string(name),
                             .Particulars = std::string(particulars),
                             .Unit = std::string(unit),
                             .LastQuotedAt = at});
    }
    return {};
  };
  // Visibility as the quote lists apply it: administrators see every case, others their own
  // unless the company lifted the restriction; a missing settings row restricts.
  auto streamed =
      tx.QueryEach(ctx,
                   "SELECT c.quote_number, v.saved_at, v.document::text FROM quote_versions v "
                   "JOIN quote_cases c ON c.id = v.quote_case_id "
                   "JOIN local_users u ON u.id = $1 AND u.is_active "
                   "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
                   "WHERE c.deleted_at IS NULL AND c.quote_number IS NOT NULL "
                   "AND s.deleted_at IS NULL AND s.voided_at IS NULL "
                   "AND (u.local_role = 'ADMIN' OR c.created_by = u.id OR NOT COALESCE(("
                   "SELECT restrict_non_admin_to_owner FROM company_quote_visibility_settings "
                   "WHERE singleton), true)) "
                   "ORDER BY v.saved_at DESC, v.id",
                   each, base::pg::Param::Uuid(actor.ToString()));
  if (!streamed) return base::Fail(streamed.error());

  std::vector<HistoricalCandidate> ranked = ranking.Take();
  for (size_t i = 0; i < ranked.size(); ++i) {
    ranked[i].CandidateID = "history-" + std::to_string(i + 1);
  }
  return ranked;
}

}  // namespace ai
