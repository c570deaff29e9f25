// The inquiry decomposition job's records: what the model is given (the inquiry's usable entries,
// the quotable catalogue and similar earlier quote lines) and what it must answer (proposed quote
// lines with their matches), the strict check of an answer against its input, and the historical
// candidates' collection and ranking. Everything here is plain data and pure functions except
// loadHistoricalCandidates and loadInquiryInput, which read inside the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "platform/ai/model.h"

namespace ai {

inline constexpr std::string_view kInquiryTaskType = "INQUIRY_DECOMPOSE";
inline constexpr std::string_view kInquiryContractVersion = "inquiry-decompose-v3";
inline constexpr std::string_view kInquirySchemaName = "inquiry_decompose";
inline constexpr std::int64_t inquiryCompletionTokenLimit = 8000;
inline constexpr size_t maxHistoricalCandidates = 30;

// The member that carries a line's size-and-grade text, in quote documents and in the stored job
// documents alike: both are read by other releases, so the name stays.
inline constexpr std::string_view kParticularsMember = "specification";

struct HistoricalCandidate {
  std::string CandidateID;
  std::string QuoteNumber;
  std::string Name;
  std::string Particulars;  // size and grade (規格)
  std::string Unit;
  base::Time LastQuotedAt;
};

struct InquirySourceEntry {
  std::string EntryID;
  std::string Text;
};

struct CatalogCandidate {
  std::string ItemID;
  std::string Code;
  std::string Name;
  std::string Description;
  std::vector<std::string> Units;
};

struct InquiryModelInput {
  std::vector<InquirySourceEntry> SourceEntries;
  std::vector<CatalogCandidate> CatalogCandidates;
  std::vector<HistoricalCandidate> HistoricalCandidates;
};

struct InquiryMatch {
  std::string Type;
  std::vector<std::string> CandidateItemIDs;
  std::vector<std::string> HistoricalCandidateIDs;
};

struct InquiryLine {
  std::string ProposalID;
  std::vector<std::string> SourceEntryIDs;
  std::string Name;
  std::optional<std::string> Particulars;  // "spec" in the model's answer
  std::optional<std::string> Quantity;
  std::optional<std::string> Unit;
  InquiryMatch Match;
  std::vector<std::string> MissingInformation;
  std::string Uncertainty;
};

struct InquiryAnalysis {
  std::vector<InquiryLine> Lines;
  std::vector<std::string> FollowUpQuestions;
};

// JSON forms, members in declared order; the decoders refuse members the records do not define.
base::json::Value HistoricalCandidateJSON(const HistoricalCandidate& c);
base::json::Value InquiryModelInputJSON(const InquiryModelInput& in);
base::json::Value InquiryAnalysisJSON(const InquiryAnalysis& a);
base::Error DecodeInquiryAnalysis(const base::json::Value& v, InquiryAnalysis& out);
base::Error DecodeInquiryModelInput(const base::json::Value& v, InquiryModelInput& out);

// A new schema object on every call.
base::json::Value inquirySchema();

// ErrModelOutput with the phrase of the first rule the analysis breaks.
base::Error validateInquiryResult(const InquiryAnalysis& analysis, const InquiryModelInput& input);
// The log's reason code of a model-step failure.
std::string inquiryFailureReason(const base::Error& err);

// One model call and its validation.
base::Result<InquiryAnalysis> RunInquiryDecompose(const base::Context& ctx,
                                                  platform::ai::ModelClient& client,
                                                  const InquiryModelInput& input);
// Up to three attempts while the output is invalid.
base::Result<InquiryAnalysis> runInquiryDecomposeWithRetry(const base::Context& ctx,
                                                           platform::ai::ModelClient& client,
                                                           const InquiryModelInput& input);

// Historical candidates.
std::string normalizeHistoryText(std::string_view text);
std::vector<std::string> historyBigrams(std::string_view text);
std::int64_t historyMatchScore(std::string_view source, std::string_view name,
                               std::string_view searchable);
// The quote lines of a quote document's node list, depth-first in document order.
std::vector<const base::json::Value*> historicalLines(const base::json::Value& nodes);
// The best candidates of a stream, at most maxHistoricalCandidates of them: by score, then the
// newer quote, then the order offered; candidates scoring below 2 are dropped.
class HistoricalCandidateRanking {
 public:
  explicit HistoricalCandidateRanking(const std::vector<InquirySourceEntry>& entries);
  // The entries' text, normalised, that candidates are scored against.
  const std::string& source() const { return source_; }
  // Scores the candidate and keeps it when it is among the best so far.
  void Offer(HistoricalCandidate c);
  // Whether a candidate of this score and time would be kept now (so that a caller builds only
  // the candidates that are).
  bool Admits(std::int64_t score, base::Time at) const;
  void Insert(std::int64_t score, HistoricalCandidate c);
  // The kept candidates, best first; the ranking is empty afterwards.
  std::vector<HistoricalCandidate> Take();

 private:
  struct Ranked {
    std::int64_t score;
    HistoricalCandidate candidate;
  };
  static bool Ahead(std::int64_t score, base::Time at, const Ranked& other);
  std::string source_;
  std::vector<Ranked> best_;
};
std::vector<HistoricalCandidate> rankHistoricalCandidates(
    const std::vector<InquirySourceEntry>& entries, std::vector<HistoricalCandidate> candidates);
base::Result<std::vector<HistoricalCandidate>> loadHistoricalCandidates(
    const base::Context& ctx, base::pg::Tx& tx, const std::vector<InquirySourceEntry>& entries,
    const base::uuid::Uuid& actor);

struct LoadedInquiryInput {
  InquiryModelInput input;
  std::int64_t revision = 0;
};
// Locks the inquiry row; kNoRows for a missing or deleted inquiry or an inactive actor.
base::Result<LoadedInquiryInput> loadInquiryInput(const base::Context& ctx, base::pg::Tx& tx,
                                                  const base::uuid::Uuid& inquiry,
                                                  const base::uuid::Uuid& actor);

}  // namespace ai
