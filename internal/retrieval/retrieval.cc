/*
 * Turns a tenant's knowledge context and a query intent into a sealed snapshot of ranked sources.
 * Select builds checked, sorted sources and the query text, then picks a mode by size: a small
 * context passes through whole, while a larger one goes to Hybrid. Hybrid cuts the sources into
 * chunks, drops stale vectors from the index, loads or embeds the rest, ranks the chunks and
 * merges the best back into sources. Chunk keys tie chunks, stored vectors and scores together,
 * and source hashes decide which stored vectors still count. Errors and cancellation end the
 * selection without a partial result.
 */
#include "internal/retrieval/retrieval.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"
#include "internal/retrieval/scoring.h"

namespace retrieval {

namespace {

// These names are written into the snapshot as plain literals. Nothing derives them from the
// scoring code, so a change to weights or term splitting leaves them as they are unless they are
// edited too.
constexpr std::string_view kRankingPolicy = "hybrid-rank-v1";
constexpr std::string_view kLexicalPolicy = "bm25-rune-bigram-ascii-v1";
constexpr std::string_view kIndexVersionPrefix = "smart-varnestra-rag-index-v1/";
constexpr std::string_view kAccessScope = "INSTALLATION_COMPANY";

std::string Trimmed(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

int Runes(std::string_view s) { return static_cast<int>(base::unicode::RuneCount(s)); }

// Compares text, so tenant must already be in canonical form. The match is strict both ways: an
// unbound key with a company context fails just as a company key without one does.
base::Error ValidateContextTenant(const std::string& tenant,
                                  const smartvarnestra::AIContext& context) {
  if (tenant == kTenantUnbound) {
    if (context.company_organization_id) return Wrapped(ErrInvalidInput, "tenant mismatch");
    return {};
  }
  if (!context.company_organization_id ||
      std::string(kTenantCompanyPrefix) + context.company_organization_id->ToString() != tenant) {
    return Wrapped(ErrInvalidInput, "tenant mismatch");
  }
  return {};
}

// Whole microseconds since the epoch; 0 (refused by the source check) for an unset time.
std::int64_t SourceRevision(base::timeutil::Time updated_at) { return updated_at.UnixMicros(); }

// The hash decides whether stored vectors can be reused, since Load returns those with the chunk's
// current hash. A new revision, label or text therefore forces a new embedding; PublishedAt and
// AccessLabels are left out, so changing them alone does not.
std::string SourceHash(const Source& s) {
  const std::string text = s.CitationID + "\n" + s.Kind + "\n" + s.SourceID + "\n" +
                           std::to_string(s.SourceRevision) + "\n" + s.Label + "\n" + s.Text;
  return "sha256:" + base::crypto::Sha256Hex(text);
}

base::Error ValidateSource(const Source& s) {
  // The test for exactly one access label must come before AccessLabels[0] is read below. A
  // revision of 0 stands for an unset update time and is refused here.
  if (s.CitationID.empty() || s.SourceID.empty() || s.Label.empty() || s.Text.empty() ||
      s.SourceRevision <= 0 || s.PublishedAt.UnixMicros() == 0 || s.AccessLabels.size() != 1) {
    return Wrapped(ErrInvalidInput, "source metadata");
  }
  if (!base::uuid::Parse(s.SourceID)) return Wrapped(ErrInvalidInput, "source id");
  if (!CanonicalTenantKey(s.AccessLabels[0])) return Wrapped(ErrInvalidInput, "tenant key");
  return {};
}

llmharness::RetrievalSource RetrievalSourceOf(const Source& s, std::string_view text,
                                              const llmharness::RetrievalScore& score) {
  return {.citation_id = s.CitationID,
          .source_kind = s.Kind,
          .source_id = s.SourceID,
          .source_revision = s.SourceRevision,
          .label = s.Label,
          .text = Trimmed(text),
          .acl_scope = std::string(kAccessScope),
          .access_labels = s.AccessLabels,
          .published_at = s.PublishedAt,
          .retrieval = score};
}

// Consecutive windows of size code points, no overlap; the last one holds the rest.
base::Result<std::vector<Chunk>> Chunks(const base::Context& ctx,
                                        const std::vector<Source>& sources, int size) {
  // Requires size above 0, which New ensures: with 0 the inner loop would take no bytes and the
  // outer one would not end. With size 1800, a text of 4000 code points gives chunks 0, 1 and 2 of
  // 1800, 1800 and 400.
  std::vector<Chunk> out;
  for (const auto& source : sources) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::string_view rest = source.Text;
    int index = 0;
    while (!rest.empty()) {
      std::size_t bytes = 0;
      int runes = 0;
      while (bytes < rest.size() && runes < size) {
        const auto r = base::unicode::DecodeRune(rest.substr(bytes));
        // Counting at least one byte keeps the loop moving even when decoding reports a length of
        // 0.
        bytes += r.length ? r.length : 1;
        ++runes;
      }
      Chunk c;
      c.Key = {source.CitationID, index++};
      c.Source = source;
      c.Text = std::string(rest.substr(0, bytes));
      c.Search = Trimmed(source.Label + "\n" + c.Text);
      // The hash covers the whole source, so an edit in one window makes the stored vectors of its
      // other windows out of date as well.
      c.Hash = source.Hash;
      c.RuneCount = runes;
      out.push_back(std::move(c));
      rest.remove_prefix(bytes);
    }
  }
  return out;
}

// Holds pointers into the ranked vector, which must stay alive and unchanged until the merged
// sources have been built.
struct SelectedSource {
  const Source* source = nullptr;
  std::vector<const ScoredChunk*> chunks;
  const ScoredChunk* best = nullptr;
};

// Greedy pass over chunks in ranking order. A source takes its place when its first chunk is
// accepted, so the output order follows each source's best-placed accepted chunk and not the sum
// of its scores.
base::Result<std::vector<llmharness::RetrievalSource>> MergeRankedChunks(
    const base::Context& ctx, const std::vector<ScoredChunk>& ranked) {
  std::vector<SelectedSource> selected;
  std::map<std::string, std::size_t> position;
  int runes = 0;
  for (const auto& c : ranked) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!HasRetrievalEvidence(c)) continue;
    auto at = position.find(c.Chunk.Key.CitationID);
    // Skips instead of stopping, so a shorter chunk further down may still fit. After eight chunks
    // of 1800 the count is 14400; a ninth would make 16200 and is passed over, but one of 400
    // brings it to 14800. The blank lines added between chunks below are not counted.
    if (runes + c.Chunk.RuneCount > kHybridTextRuneBudget) continue;
    if (at == position.end()) {
      // With the source limit reached, chunks of new sources are skipped, but sources already
      // chosen can still gain chunks.
      if (static_cast<int>(selected.size()) >= kHybridMaxSources) continue;
      position.emplace(c.Chunk.Key.CitationID, selected.size());
      selected.push_back({.source = &c.Chunk.Source, .chunks = {&c}, .best = &c});
    } else {
      SelectedSource& s = selected[at->second];
      s.chunks.push_back(&c);
      if (c.FinalScore > s.best->FinalScore) s.best = &c;
    }
    runes += c.Chunk.RuneCount;
  }
  std::vector<llmharness::RetrievalSource> out;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto& s = selected[i];
    // Chunks were collected by score; sorting by index restores their order in the source. Gaps
    // are not marked: chunks 0 and 2 are joined by the same blank line as 0 and 1.
    std::sort(s.chunks.begin(), s.chunks.end(), [](const ScoredChunk* a, const ScoredChunk* b) {
      return a->Chunk.Key.Index < b->Chunk.Key.Index;
    });
    std::string text;
    for (const ScoredChunk* c : s.chunks) {
      if (!text.empty()) text += "\n\n";
      text += c->Chunk.Text;
    }
    out.push_back(RetrievalSourceOf(*s.source, text,
                                    {.exact_score = s.best->ExactScore,
                                     .lexical_score = s.best->LexicalScore,
                                     .embedding_score = s.best->EmbeddingScore,
                                     .final_score = s.best->FinalScore,
                                     .rank = static_cast<std::int64_t>(i + 1)}));
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Retriever>> New(std::shared_ptr<EmbeddingIndex> index,
                                             std::shared_ptr<Embedder> embedder, Options options) {
  if (!embedder) return base::Fail(Wrapped(ErrInvalidInput, "missing embedder"));
  if (!base::uuid::Parse(base::unicode::TrimSpace(options.job_id))) {
    return base::Fail(Wrapped(ErrInvalidInput, "job id"));
  }
  if (base::unicode::TrimSpace(options.model_id).empty() ||
      base::unicode::TrimSpace(options.model_revision).empty()) {
    return base::Fail(Wrapped(ErrInvalidInput, "missing embedding model"));
  }
  // The defaults must be filled in before model_ is built, because Hybrid and EnsureVectors check
  // vectors against model_.Dimension.
  if (options.dimension <= 0) options.dimension = kDefaultDimension;
  if (options.chunk_size <= 0) options.chunk_size = kDefaultChunkSize;
  if (!options.clock) options.clock = base::timeutil::SystemClock();
  // The constructor is private and New is a friend, so std::make_shared could not be used here.
  std::shared_ptr<Retriever> r(new Retriever());
  r->index_ = std::move(index);
  r->embedder_ = std::move(embedder);
  // Copies from options and so has to run before options is moved away on the next line.
  r->model_ = {options.model_id, options.model_revision, options.dimension};
  r->options_ = std::move(options);
  return r;
}

base::Result<std::vector<Source>> SourcesFromAIContext(const smartvarnestra::AIContext& context,
                                                       std::string_view tenant_key) {
  auto tenant = CanonicalTenantKey(tenant_key);
  if (!tenant) return base::Fail(tenant.error());
  if (base::Error err = ValidateContextTenant(*tenant, context)) return base::Fail(err);
  std::vector<Source> out;
  out.reserve(context.item_references.size() + context.article_paragraphs.size());
  for (const auto& ref : context.item_references) {
    out.push_back({.CitationID = ref.citation_id,
                   .Kind = std::string(llmharness::kSourceItemReference),
                   .SourceID = ref.item_id.ToString(),
                   .SourceRevision = SourceRevision(ref.updated_at),
                   .Label = Trimmed(ref.item_code + " " + ref.item_name),
                   .Text = Trimmed(ref.reference_text),
                   .PublishedAt = ref.published_at});
  }
  for (const auto& p : context.article_paragraphs) {
    std::string label = p.article_title;
    if (!base::unicode::TrimSpace(p.heading).empty()) label += " / " + Trimmed(p.heading);
    out.push_back({.CitationID = p.citation_id,
                   .Kind = std::string(llmharness::kSourceArticleParagraph),
                   .SourceID = p.paragraph_id.ToString(),
                   .SourceRevision = SourceRevision(p.updated_at),
                   .Label = Trimmed(label),
                   .Text = Trimmed(p.body),
                   .PublishedAt = p.published_at});
  }
  // The label is set first because ValidateSource demands it, and hashing waits until the source
  // has passed. One bad source fails the whole call.
  for (auto& s : out) {
    s.AccessLabels = {*tenant};
    if (base::Error err = ValidateSource(s)) return base::Fail(err);
    s.Hash = SourceHash(s);
  }
  // Citation order makes the result independent of the order in the context. In full-context mode
  // it also becomes the rank.
  std::stable_sort(out.begin(), out.end(),
                   [](const Source& a, const Source& b) { return a.CitationID < b.CitationID; });
  return out;
}

// Sorting terms and constraint keys gives the same text for the same intent whatever order they
// came in. Need "pump", terms "P-200" and "A-1" and a constraint max of 5 give the lines "pump",
// "A-1", "P-200" and "max=5". Null constraints and blank terms are left out.
base::Result<std::string> QueryText(const llmharness::QueryIntent& intent) {
  std::vector<std::string> parts;
  if (std::string need = Trimmed(intent.need); !need.empty()) parts.push_back(std::move(need));
  if (intent.explicit_terms) {
    std::vector<std::string> terms = *intent.explicit_terms;
    std::sort(terms.begin(), terms.end());
    for (const auto& t : terms) {
      if (std::string term = Trimmed(t); !term.empty()) parts.push_back(std::move(term));
    }
  }
  if (intent.constraints.is_object()) {
    std::vector<const base::json::Member*> members;
    for (const auto& m : intent.constraints.members()) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    for (const auto* m : members) {
      if (m->value.is_null()) continue;
      auto json = llmharness::CanonicalJSON(m->value);
      if (!json) return base::Fail(Wrapped(ErrInvalidInput, "constraint"));
      parts.push_back(std::string(m->key) + "=" + *json);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "\n";
    text += parts[i];
  }
  if (base::unicode::TrimSpace(text).empty()) {
    return base::Fail(Wrapped(ErrInvalidInput, "query text"));
  }
  return text;
}

base::Result<Result> Retriever::Select(const base::Context& ctx, std::string_view tenant_key,
                                       const llmharness::QueryIntent& intent,
                                       const smartvarnestra::AIContext& context) const {
  if (base::unicode::TrimSpace(tenant_key).empty()) {
    return base::Fail(Wrapped(ErrInvalidInput, "tenant key"));
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto tenant = CanonicalTenantKey(tenant_key);
  if (!tenant) return base::Fail(tenant.error());
  auto sources = SourcesFromAIContext(context, *tenant);
  if (!sources) return base::Fail(sources.error());
  auto query_text = QueryText(intent);
  if (!query_text) return base::Fail(query_text.error());

  Result result;
  result.ItemCount = static_cast<int>(context.item_references.size());
  result.SourceCount = static_cast<int>(sources->size());
  // Counts two code points per source on top of its label and text: 50 sources with labels of 20
  // and texts of 700 make 50 * 722 = 36100, within the 40000 budget.
  for (const auto& s : *sources) result.FullContextRunes += Runes(s.Label) + Runes(s.Text) + 2;
  result.QueryText = *query_text;
  // Both limits must hold: 51 short items already go to hybrid, and so do a few items with very
  // long paragraphs. Exactly 1000 items is still plain hybrid; 1001 is indexed. The two hybrid
  // modes run the same code and differ in the recorded mode and index version.
  if (result.ItemCount <= kFullContextItemLimit &&
      result.FullContextRunes <= kFullContextRuneBudget) {
    result.Mode = kModeFullContext;
  } else if (result.ItemCount > kIndexedItemThreshold) {
    result.Mode = kModeIndexedHybrid;
  } else {
    result.Mode = kModeHybrid;
  }

  std::vector<llmharness::RetrievalSource> selected;
  if (result.Mode == kModeFullContext) {
    std::int64_t rank = 0;
    for (const auto& s : *sources)
      selected.push_back(RetrievalSourceOf(s, s.Text, {.rank = ++rank}));
  } else {
    // Checked here and not in New, so that a retriever without an index can still serve small
    // contexts.
    if (!index_) return base::Fail(ErrEmbeddingIndex);
    auto hybrid = Hybrid(ctx, *tenant, *sources, *query_text);
    if (!hybrid) return base::Fail(hybrid.error());
    selected = std::move(*hybrid);
  }

  auto intent_hash = llmharness::QueryIntentHash(intent);
  if (!intent_hash) return base::Fail(intent_hash.error());
  llmharness::RetrievalSnapshot snapshot{
      .retrieval_snapshot_id = base::uuid::NewV4().ToString(),
      .contract_version = std::string(llmharness::kRetrievalSnapshotContract),
      .retrieval_generation = 1,
      .query_intent_hash = *intent_hash,
      .source_conversation_hash = intent.conversation_hash,
      .created_at = options_.clock(),
      .created_by_job_id = options_.job_id,
      .index_version = std::string(kIndexVersionPrefix) + result.Mode,
      .ranking_policy_version = std::string(kRankingPolicy),
      .embedding_model_id = model_.ID + "@" + model_.Revision,
      .lexical_policy_id = std::string(kLexicalPolicy),
      .sources = std::move(selected),
  };
  auto sealed = llmharness::NewRetrievalSnapshot(snapshot);
  if (!sealed) return base::Fail(sealed.error());
  result.Snapshot = std::move(*sealed);
  return result;
}

base::Result<std::vector<llmharness::RetrievalSource>> Retriever::Hybrid(
    const base::Context& ctx, const std::string& tenant, const std::vector<Source>& sources,
    const std::string& query_text) const {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto chunks = Chunks(ctx, sources, options_.chunk_size);
  if (!chunks) return base::Fail(chunks.error());
  std::vector<ChunkKey> active;
  active.reserve(chunks->size());
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    if (i % kCancelEvery == 0 && ctx.Done()) return base::Fail(ctx.Err());
    active.push_back((*chunks)[i].Key);
  }
  // Receives the keys of the full selection, not just those that rank well; a key left out of
  // active would count as no longer used.
  if (base::Error err = index_->DeleteStale(ctx, tenant, active, model_)) return base::Fail(err);
  auto vectors = EnsureVectors(ctx, tenant, *chunks);
  if (!vectors) return base::Fail(vectors.error());

  // The query is embedded after the passages are complete, so a failure there costs no query call.
  // The size check must precede reading element 0.
  auto query = embedder_->Embed(ctx, platform::embedding::kModeQuery, {query_text});
  if (!query) return base::Fail(query.error());
  if (query->size() != 1) return base::Fail(Wrapped(ErrEmbeddingVector, "query shape"));
  auto query_vector = ValidateVector((*query)[0], model_.Dimension);
  if (!query_vector) return base::Fail(query_vector.error());

  auto ranked = RankChunks(ctx, query_text, *query_vector, *chunks, *vectors);
  if (!ranked) return base::Fail(ranked.error());
  return MergeRankedChunks(ctx, *ranked);
}

// On success the map holds a valid vector for each chunk key: stored ones first, then freshly
// embedded ones for the keys still absent.
base::Result<Vectors> Retriever::EnsureVectors(const base::Context& ctx, const std::string& tenant,
                                               const std::vector<Chunk>& chunks) const {
  Vectors out;
  std::set<ChunkKey> keys;
  for (const auto& c : chunks) keys.insert(c.Key);
  auto loaded = index_->Load(ctx, tenant, chunks, model_);
  if (!loaded) return base::Fail(loaded.error());
  for (auto& [key, vector] : *loaded) {
    if (!keys.contains(key)) continue;
    // A damaged stored vector fails the selection rather than being repaired behind its back.
    auto checked = ValidateVector(vector, model_.Dimension);
    if (!checked) return base::Fail(checked.error());
    out.emplace(key, std::move(*checked));
  }
  std::vector<const Chunk*> missing;
  for (const auto& c : chunks) {
    if (!out.contains(c.Key)) missing.push_back(&c);
  }
  // Works in batches of 64, so 130 missing chunks take calls of 64, 64 and 2. Each batch is stored
  // before the next is embedded; if a later one fails, the earlier vectors stay in the index for
  // another call to load.
  for (std::size_t begin = 0; begin < missing.size(); begin += kPassageBatch) {
    const std::size_t end = std::min(missing.size(), begin + kPassageBatch);
    std::vector<std::string> texts;
    for (std::size_t i = begin; i < end; ++i) texts.push_back(missing[i]->Search);
    auto embedded = embedder_->Embed(ctx, platform::embedding::kModePassage, texts);
    if (!embedded) return base::Fail(embedded.error());
    // The vectors are matched to chunks by position alone, so a differing count has to fail before
    // i - begin is used as an index.
    if (embedded->size() != texts.size()) {
      return base::Fail(Wrapped(ErrEmbeddingVector, "passage shape"));
    }
    std::vector<ChunkVector> batch;
    for (std::size_t i = begin; i < end; ++i) {
      auto checked = ValidateVector((*embedded)[i - begin], model_.Dimension);
      if (!checked) return base::Fail(checked.error());
      // Copies the vector for the index before the next line moves it into the result. Upsert runs
      // after this loop, so one invalid vector keeps its whole batch out of the index.
      batch.push_back({*missing[i], *checked});
      out.emplace(missing[i]->Key, std::move(*checked));
    }
    if (base::Error err = index_->Upsert(ctx, tenant, batch, model_, options_.clock())) {
      return base::Fail(err);
    }
  }
  return out;
}

}  // namespace retrieval
