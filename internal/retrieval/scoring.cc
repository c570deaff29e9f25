#include "internal/retrieval/scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode/unicode.h"

namespace retrieval {

namespace {

constexpr double kExactWeight = 0.7;
constexpr double kLexicalWeight = 0.2;
constexpr double kEmbeddingWeight = 0.1;
constexpr double kCodeLikeTermScore = 100;
constexpr double kQuotedIDScore = 120;

bool IsASCIIWord(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '#';
}

bool IsCJK(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool IsASCIIAlnum(char c) { return IsASCIILetter(c) || IsASCIIDigit(c); }

// ^[A-Za-z]+[-_./]?[A-Za-z0-9][A-Za-z0-9\-_.:/#]*$ without a regex engine: after the leading
// letters, either two of them (the last one serves as the alphanumeric) or a digit, or a
// separator and an alphanumeric must follow; every later character is of the tail's set.
bool CodeLike(std::string_view s) {
  if (s.size() < 2 || !IsASCIILetter(s[0])) return false;
  for (char c : s) {
    if (!IsASCIIAlnum(c) && c != '-' && c != '_' && c != '.' && c != ':' && c != '/' && c != '#') {
      return false;
    }
  }
  std::size_t letters = 0;
  while (letters < s.size() && IsASCIILetter(s[letters])) ++letters;
  if (letters >= 2) return true;
  if (IsASCIIDigit(s[1])) return true;
  const bool separator = s[1] == '-' || s[1] == '_' || s[1] == '.' || s[1] == '/';
  return separator && s.size() >= 3 && IsASCIIAlnum(s[2]);
}

bool IsIdentifierToken(std::string_view s) {
  for (char c : s) {
    if (IsASCIIDigit(c) || c == '#' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_') {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// Calls emit with each term of text in turn (a term that recurs, each time): ASCII words in lower
// case, and CJK runs as their pairs of neighbours (a lone character as itself).
template <typename Emit>
void ForEachLexicalTerm(std::string_view text, Emit&& emit) {
  std::string word;
  // The CJK run as the bytes where each of its characters starts; a run is contiguous in the text,
  // so a term is the text's own bytes from one start to the start after the next.
  std::vector<std::size_t> run;
  std::size_t run_end = 0;
  const std::string_view all = text;
  auto end_word = [&] {
    if (word.empty()) return;
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    emit(std::string_view(word));
    word.clear();
  };
  auto flush_run = [&] {
    if (run.size() == 1) {
      emit(all.substr(run[0], run_end - run[0]));
    } else {
      for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        const std::size_t end = i + 2 < run.size() ? run[i + 2] : run_end;
        emit(all.substr(run[i], end - run[i]));
      }
    }
    run.clear();
  };
  while (!text.empty()) {
    const auto r = base::unicode::DecodeRune(text);
    const std::size_t len = r.length ? r.length : 1;
    const char32_t c = r.code_point;
    if (IsASCIIWord(c)) {
      flush_run();
      word.push_back(static_cast<char>(c));
    } else {
      end_word();
      if (IsCJK(c)) {
        // A CJK character decodes only from its own valid bytes, which are its UTF-8 form.
        const std::size_t at = all.size() - text.size();
        run.push_back(at);
        run_end = at + len;
      } else {
        flush_run();
      }
    }
    text.remove_prefix(len);
  }
  end_word();
  flush_run();
}

}  // namespace

TermCounts LexicalTerms(std::string_view text) {
  TermCounts terms;
  ForEachLexicalTerm(text, [&](std::string_view term) { ++terms[std::string(term)]; });
  return terms;
}

namespace {

// The statistics over terms already counted, so that a ranking counts each chunk's terms once.
base::Result<CorpusStat> StatsOfTerms(const base::Context& ctx,
                                      const std::vector<TermCounts>& chunk_terms) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  CorpusStat stat;
  double total = 0;
  for (std::size_t i = 0; i < chunk_terms.size(); ++i) {
    if (i % kCancelEvery == 0 && ctx.Done()) return base::Fail(ctx.Err());
    for (const auto& [term, count] : chunk_terms[i]) {
      ++stat.DocFreq[term];
      total += count;
    }
  }
  stat.AvgLen = chunk_terms.empty() ? 1 : total / static_cast<double>(chunk_terms.size());
  return stat;
}

// Whether the label's terms (LexicalTerms) hold the lower-case ASCII term: a code-like term can
// only be one of the label's ASCII words, so only those are looked at, where they stand. Bytes of
// other characters never fall in the ASCII word set, so the bytes show the words' bounds.
bool HasASCIIWord(std::string_view label, std::string_view term) {
  std::size_t i = 0;
  while (i < label.size()) {
    if (!IsASCIIWord(static_cast<unsigned char>(label[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < label.size() && IsASCIIWord(static_cast<unsigned char>(label[end]))) ++end;
    if (end - i == term.size()) {
      bool same = true;
      for (std::size_t k = 0; same && k < term.size(); ++k) {
        char c = label[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == term[k];
      }
      if (same) return true;
    }
    i = end;
  }
  return false;
}

// Whether the lowered query holds id in lower case. Ids are mostly ASCII, whose lower case needs no
// table and no new string; any other id takes the full case mapping.
bool ContainsLowered(std::string_view lowered_query, std::string_view id) {
  char buffer[128];
  if (id.size() > sizeof buffer ||
      std::ranges::any_of(id, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return lowered_query.find(base::unicode::ToLower(id)) != std::string_view::npos;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lowered_query.find(std::string_view(buffer, id.size())) != std::string_view::npos;
}

// The query's terms that can name a code in a label; only these make a label worth reading.
std::vector<std::string_view> CodeLikeTerms(const TermCounts& query) {
  std::vector<std::string_view> out;
  for (const auto& [term, count] : query) {
    if (IsIdentifierToken(term) && CodeLike(term)) out.push_back(term);
  }
  return out;
}

double ExactScoreOf(std::string_view lowered_query, std::span<const std::string_view> code_terms,
                    const Source& source) {
  double score = 0;
  for (std::string_view term : code_terms) {
    if (HasASCIIWord(source.Label, term)) score += kCodeLikeTermScore;
  }
  if (!source.SourceID.empty() && ContainsLowered(lowered_query, source.SourceID)) {
    score += kQuotedIDScore;
  }
  if (!source.CitationID.empty() && ContainsLowered(lowered_query, source.CitationID)) {
    score += kQuotedIDScore;
  }
  return score;
}

double ExactScoreLowered(std::string_view lowered_query, const TermCounts& query,
                         const Source& source) {
  return ExactScoreOf(lowered_query, CodeLikeTerms(query), source);
}

}  // namespace

base::Result<CorpusStat> CorpusStats(const base::Context& ctx, const std::vector<Chunk>& chunks) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::vector<TermCounts> terms;
  terms.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i % kCancelEvery == 0 && ctx.Done()) return base::Fail(ctx.Err());
    terms.push_back(LexicalTerms(chunks[i].Search));
  }
  return StatsOfTerms(ctx, terms);
}

double BM25(const TermCounts& query, const TermCounts& chunk, const CorpusStat& stat,
            std::size_t chunk_count) {
  double length = 0;
  for (const auto& [term, count] : chunk) length += count;
  if (length == 0 || chunk_count == 0) return 0;
  const double n = static_cast<double>(chunk_count);
  double score = 0;
  for (const auto& [term, q] : query) {
    auto f_at = chunk.find(term);
    if (f_at == chunk.end() || f_at->second == 0) continue;
    const double f = f_at->second;
    auto df_at = stat.DocFreq.find(term);
    const double df = df_at == stat.DocFreq.end() ? 0 : df_at->second;
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    score += q * idf * (f * 2.2) / (f + 1.2 * (0.25 + 0.75 * length / stat.AvgLen));
  }
  return score;
}

double ExactScore(std::string_view query_text, const TermCounts& query, const Source& source) {
  return ExactScoreLowered(base::unicode::ToLower(query_text), query, source);
}

double EmbeddingScore(const std::vector<float>& query, const std::vector<float>& chunk) {
  if (query.empty() || query.size() != chunk.size()) return 0;
  double dot = 0;
  for (std::size_t i = 0; i < query.size(); ++i) dot += double{query[i]} * double{chunk[i]};
  dot = std::clamp(dot, -1.0, 1.0);
  return (dot + 1) / 2;
}

void NormalizeScores(std::vector<ScoredChunk>& chunks) {
  double max_exact = 0, max_lexical = 0;
  for (const auto& c : chunks) {
    max_exact = std::max(max_exact, c.ExactScore);
    max_lexical = std::max(max_lexical, c.LexicalScore);
  }
  for (auto& c : chunks) {
    if (max_exact > 0) c.ExactScore /= max_exact;
    if (max_lexical > 0) c.LexicalScore /= max_lexical;
    c.FinalScore = std::clamp(kExactWeight * c.ExactScore + kLexicalWeight * c.LexicalScore +
                                  kEmbeddingWeight * c.EmbeddingScore,
                              0.0, 1.0);
  }
}

base::Result<std::vector<ScoredChunk>> RankChunks(const base::Context& ctx,
                                                  std::string_view query_text,
                                                  const std::vector<float>& query_vector,
                                                  const std::vector<Chunk>& chunks,
                                                  const Vectors& vectors) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  const TermCounts query = LexicalTerms(query_text);
  const std::string lowered = base::unicode::ToLower(query_text);
  // Most queries hold no code-like term, and then no chunk's label needs reading.
  const std::vector<std::string_view> code_terms = CodeLikeTerms(query);
  // BM25 needs of each chunk only its length and the counts of the query's terms, and of the
  // corpus only those terms' document frequencies: counting just these spares a map of every
  // term of every chunk. The terms keep the query map's order, which is the order of BM25's sum.
  std::vector<std::pair<std::string_view, int>> query_terms;
  for (const auto& [term, count] : query) query_terms.emplace_back(term, count);
  const std::size_t q = query_terms.size();
  std::vector<int> lengths(chunks.size()), counts(chunks.size() * q), doc_freq(q);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i % kCancelEvery == 0 && ctx.Done()) return base::Fail(ctx.Err());
    int* own = counts.data() + i * q;
    ForEachLexicalTerm(chunks[i].Search, [&](std::string_view term) {
      ++lengths[i];
      for (std::size_t k = 0; k < q; ++k) {
        if (query_terms[k].first == term) {
          ++own[k];
          break;
        }
      }
    });
    for (std::size_t k = 0; k < q; ++k) doc_freq[k] += own[k] > 0 ? 1 : 0;
    total += lengths[i];
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  const double avg_len =
      chunks.empty() ? 1 : static_cast<double>(total) / static_cast<double>(chunks.size());
  const double n = static_cast<double>(chunks.size());
  // BM25 of chunk i, as BM25() computes it from the full maps.
  auto lexical = [&](std::size_t i) {
    const double length = lengths[i];
    if (length == 0 || chunks.empty()) return 0.0;
    double score = 0;
    for (std::size_t k = 0; k < q; ++k) {
      const int count = counts[i * q + k];
      if (count == 0) continue;
      const double f = count;
      const double df = doc_freq[k];
      const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
      score +=
          query_terms[k].second * idf * (f * 2.2) / (f + 1.2 * (0.25 + 0.75 * length / avg_len));
    }
    return score;
  };
  std::vector<ScoredChunk> scored;
  scored.reserve(chunks.size());
  static const std::vector<float> kNone;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    const Chunk& chunk = chunks[i];
    ScoredChunk s{.Chunk = chunk};
    s.LexicalScore = lexical(i);
    s.ExactScore = ExactScoreOf(lowered, code_terms, chunk.Source);
    auto v = vectors.find(chunk.Key);
    s.EmbeddingScore = EmbeddingScore(query_vector, v == vectors.end() ? kNone : v->second);
    scored.push_back(std::move(s));
  }
  NormalizeScores(scored);
  if (ctx.Done()) return base::Fail(ctx.Err());
  // The order is found on indexes, so that the chunks themselves move once.
  std::vector<std::uint32_t> order(scored.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  bool cancelled = false;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t ia, std::uint32_t ib) {
    if (cancelled || (cancelled = ctx.Done())) return false;
    const ScoredChunk& a = scored[ia];
    const ScoredChunk& b = scored[ib];
    if (a.FinalScore != b.FinalScore) return a.FinalScore > b.FinalScore;
    if (a.ExactScore != b.ExactScore) return a.ExactScore > b.ExactScore;
    if (a.LexicalScore != b.LexicalScore) return a.LexicalScore > b.LexicalScore;
    if (a.EmbeddingScore != b.EmbeddingScore) return a.EmbeddingScore > b.EmbeddingScore;
    if (a.Chunk.Key.CitationID == b.Chunk.Key.CitationID) {
      return a.Chunk.Key.Index < b.Chunk.Key.Index;
    }
    return a.Chunk.Key.CitationID < b.Chunk.Key.CitationID;
  });
  if (cancelled) return base::Fail(ctx.Err());
  std::vector<ScoredChunk> sorted;
  sorted.reserve(scored.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(scored[i]));
  return sorted;
}

bool HasRetrievalEvidence(const ScoredChunk& c) {
  return c.ExactScore > 0 || c.LexicalScore > 0 || c.EmbeddingScore >= kEmbeddingEvidenceThreshold;
}

}  // namespace retrieval
