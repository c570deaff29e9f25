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

// Rows fetched per round trip: the versions are read through a cursor so that a large history
// never sits in memory as a whole.
constexpr std::string_view kFetchVersions = "FETCH 200 FROM ai_history_versions";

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

std::u32string Runes(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const base::unicode::Rune r = base::unicode::DecodeRune(text);
    out.push_back(r.valid ? r.code_point : U'\uFFFD');
    text.remove_prefix(r.length);
  }
  return out;
}

std::string LineName(const base::json::Value& line) {
  const base::json::Value* item = line.Find("item");
  return item != nullptr && item->is_object() ? std::string(StringMember(*item, "name")) : "";
}

}  // namespace

std::string normalizeHistoryText(std::string_view text) {
  std::string out;
  for (char32_t c : Runes(base::unicode::ToLower(text))) {
    if (base::unicode::IsLetter(c) || base::unicode::IsDecimalDigit(c)) {
      base::unicode::AppendRune(out, c);
    }
  }
  return out;
}

std::vector<std::string> historyBigrams(std::string_view text) {
  const std::u32string runes = Runes(text);
  std::set<std::string> pairs;
  for (size_t i = 0; i + 1 < runes.size(); ++i) {
    std::string pair;
    base::unicode::AppendRune(pair, runes[i]);
    base::unicode::AppendRune(pair, runes[i + 1]);
    pairs.insert(std::move(pair));
  }
  return {pairs.begin(), pairs.end()};
}

std::int64_t historyMatchScore(std::string_view source, std::string_view name,
                               std::string_view searchable) {
  if (!name.empty() && (source.find(name) != std::string_view::npos ||
                        name.find(source) != std::string_view::npos)) {
    return static_cast<std::int64_t>(base::unicode::RuneCount(name)) + 1000;
  }
  std::int64_t score = 0;
  for (const std::string& pair : historyBigrams(searchable)) {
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

void HistoricalCandidateRanking::Offer(HistoricalCandidate c) {
  const std::string name = normalizeHistoryText(c.Name);
  const std::string searchable = normalizeHistoryText(c.Name + c.Particulars + c.Unit);
  const std::int64_t score = historyMatchScore(source_, name, searchable);
  if (score < 2) return;
  // Score first, then the newer quote; among equals the one offered first stays ahead, so the
  // list is what a stable sort of every candidate would begin with.
  const auto ahead = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.candidate.LastQuotedAt.UnixMicros() > b.candidate.LastQuotedAt.UnixMicros();
  };
  Ranked ranked{score, std::move(c)};
  auto at = std::upper_bound(best_.begin(), best_.end(), ranked, ahead);
  if (at == best_.end() && best_.size() == maxHistoricalCandidates) return;
  best_.insert(at, std::move(ranked));
  if (best_.size() > maxHistoricalCandidates) best_.pop_back();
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
  // Visibility as the quote lists apply it: administrators see every case, others their own
  // unless the company lifted the restriction; a missing settings row restricts.
  auto declared =
      tx.Exec(ctx,
              "DECLARE ai_history_versions NO SCROLL CURSOR FOR "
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
              base::pg::Param::Uuid(actor.ToString()));
  if (!declared) return base::Fail(declared.error());

  // Only the keys of the lines met so far and the best candidates stay: the first line of a key
  // is the newest, and a later one of the same key is never offered.
  std::unordered_set<std::string> seen;
  HistoricalCandidateRanking ranking(entries);
  base::json::ReadOptions read;
  read.max_bytes = std::size_t{1} << 30;
  read.max_depth = base::json::kMaxDepthLimit;
  for (;;) {
    auto rows = tx.Query(ctx, kFetchVersions);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) break;
    for (const base::pg::Row& row : *rows) {
      auto number = row.Get<std::string>(0);
      auto saved = row.Get<base::pg::UnixMicros>(1);
      auto text = row.Get<std::string>(2);
      if (!number) return base::Fail(number.error());
      if (!saved) return base::Fail(saved.error());
      if (!text) return base::Fail(text.error());
      auto document = base::json::Parse(*text, read);
      if (!document || !document->is_object()) continue;
      const base::json::Value* nodes = document->Find("nodes");
      if (nodes == nullptr) continue;
      for (const base::json::Value* line : historicalLines(*nodes)) {
        HistoricalCandidate c{.CandidateID = "",
                              .QuoteNumber = *number,
                              .Name = LineName(*line),
                              .Particulars = std::string(StringMember(*line, kParticularsMember)),
                              .Unit = std::string(StringMember(*line, "unit")),
                              .LastQuotedAt = base::Time::FromUnixMicros(saved->value)};
        std::string key = normalizeHistoryText(c.Name + "|" + c.Particulars + "|" + c.Unit);
        if (key.empty() || !seen.insert(std::move(key)).second) continue;
        ranking.Offer(std::move(c));
      }
    }
  }
  auto closed = tx.Exec(ctx, "CLOSE ai_history_versions");
  if (!closed) return base::Fail(closed.error());

  std::vector<HistoricalCandidate> ranked = ranking.Take();
  for (size_t i = 0; i < ranked.size(); ++i) {
    ranked[i].CandidateID = "history-" + std::to_string(i + 1);
  }
  return ranked;
}

}  // namespace ai
