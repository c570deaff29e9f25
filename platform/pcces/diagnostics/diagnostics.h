// Diagnostics of eTender (PCCES) files against a PCCES code dictionary: an analysis that holds
// every pay item and work item against the dictionary and ranks candidate records, the user's
// decisions on its rows, the correction plan those decisions imply, and the jobs' store and HTTP
// side. The analysis never changes either document and never judges prices, quantities or
// signatures; fixed limitation codes in every job and plan tell the client so.
//
// Analyze, ApplyDecisions and BuildCorrectionPlan are pure; the store and the handler hold no
// state besides the pool. All of it is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace base::json {
class Writer;
}  // namespace base::json

namespace platform::pcces::diagnostics {

// The routes this family answers, from the route tables beside the handler; the loopback route
// table registers the same list.
extern const std::span<const std::string_view> kRoutes;

// An upload: two documents of 20 MiB and the form around them, more than the server lets a route
// take unless the route says so.
inline constexpr std::uint64_t kMaxUploadBodyBytes = 40 * 1024 * 1024 + 64 * 1024;
// The routes whose bodies have a cap of their own; the route tables set them with the routes.
extern const std::span<const base::http::RouteBodyLimit> kBodyLimits;

inline const base::Error ErrInvalid = base::Sentinel("invalid diagnostic input");
inline const base::Error ErrNotFound = base::Sentinel("diagnostic job not found");
inline const base::Error ErrConflict = base::Sentinel("diagnostic revision conflict");

// Limits of one analysis.
inline constexpr std::size_t kMaxDocumentBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kMaxRows = 5'000;
inline constexpr std::size_t kMaxRecords = 20'000;
inline constexpr std::size_t kMaxCandidates = 20;

struct Candidate {
  std::string id;  // "dictionary-<ordinal>"
  std::string code, name, unit;
  std::string match;  // "EXACT", "NORMALIZED" or "TEXT_HINT"
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Row {
  std::string id;       // "row-<ordinal>"
  std::string section;  // "DetailList", "ResourceList" or "CostBreakdownList"
  std::string position;
  std::string code, name, unit;
  std::string status;
  std::vector<std::string> reasons;
  std::vector<Candidate> candidates;
  friend bool operator==(const Row&, const Row&) = default;
};

struct Decision {
  std::string row_id;
  std::string action;        // "ACCEPT_CANDIDATE", "KEEP_ORIGINAL" or "SPECIAL_ITEM"
  std::string candidate_id;  // left out of the JSON when empty
  std::string note;          // left out when empty
  bool replace_name = false;
  bool replace_unit = false;
  bool unit_change_confirmed = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Job {
  base::uuid::Uuid id;
  std::int64_t revision = 0;
  std::string source_name, dictionary_name;
  base::Time created_at;
  std::string source_sha256, dictionary_sha256;
  std::string dictionary_version;
  std::string document_type;
  std::string application_version;
  std::map<std::string, std::string> historical_rates;
  bool complete = true;
  std::vector<std::string> limitations;
  std::vector<Row> rows;
  std::vector<Decision> decisions;
  friend bool operator==(const Job&, const Job&) = default;
};

struct DecisionInput {
  std::int64_t revision = 0;
  std::string source_sha256, dictionary_sha256;
  std::vector<Decision> decisions;
};

struct Summary {
  base::uuid::Uuid id;
  std::string source_name;
  base::Time created_at;
  std::int64_t revision = 0;
};

struct CorrectionValues {
  std::string code, name, unit;
  friend bool operator==(const CorrectionValues&, const CorrectionValues&) = default;
};

struct Correction {
  std::string row_id, position;
  CorrectionValues before, after;
  friend bool operator==(const Correction&, const Correction&) = default;
};

struct CorrectionPlan {
  base::uuid::Uuid job_id;
  std::int64_t revision = 0;
  std::string source_sha256, dictionary_sha256;
  std::vector<std::string> limitations;
  std::vector<Correction> corrections;
};

// A new job (revision 1, no decisions, no names or creation time yet) from the two uploads and
// the dictionary's version label; ErrInvalid for anything refused, never a partial job.
base::Result<Job> Analyze(std::string_view etender, std::string_view dictionary,
                          std::string_view dictionary_version);

// job with input's decisions and the next revision; ErrConflict when input was made for another
// revision or other files, ErrInvalid for a refused decision. job itself is left as it is.
base::Result<Job> ApplyDecisions(const Job& job, const DecisionInput& input);

// The code, name and unit changes that job's accepted candidates imply.
base::Result<CorrectionPlan> BuildCorrectionPlan(const Job& job);

// The JSON forms the client and the store read.
std::string JobJson(const Job& job);
base::Result<Job> DecodeJob(std::string_view json);
// A decision update's body: exactly one object, no member beyond the form's (ErrInvalid).
base::Result<DecisionInput> DecodeDecisionInput(std::string_view json);
// The job, a correction plan and a list entry as the next value of a document being written.
void WriteJob(base::json::Writer& out, const Job& job);
void WriteCorrectionPlan(base::json::Writer& out, const CorrectionPlan& plan);
void WriteSummary(base::json::Writer& out, const Summary& summary);

// Where jobs are kept, each readable only by its owner.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Error Create(const base::Context& ctx, const base::uuid::Uuid& owner,
                             const Job& job, std::string_view etender,
                             std::string_view dictionary) = 0;
  // The owner's 50 newest jobs, newest first.
  virtual base::Result<std::vector<Summary>> List(const base::Context& ctx,
                                                  const base::uuid::Uuid& owner) = 0;
  // ErrNotFound also for another owner's job.
  virtual base::Result<Job> Read(const base::Context& ctx, const base::uuid::Uuid& owner,
                                 const base::uuid::Uuid& job_id) = 0;
  // The decisions applied and stored only while the stored revision is still input's.
  virtual base::Result<Job> Update(const base::Context& ctx, const base::uuid::Uuid& owner,
                                   const base::uuid::Uuid& job_id, const DecisionInput& input) = 0;
};

class PostgresStore final : public Repository {
 public:
  explicit PostgresStore(base::pg::Pool pool);

  base::Error Create(const base::Context& ctx, const base::uuid::Uuid& owner, const Job& job,
                     std::string_view etender, std::string_view dictionary) override;
  base::Result<std::vector<Summary>> List(const base::Context& ctx,
                                          const base::uuid::Uuid& owner) override;
  base::Result<Job> Read(const base::Context& ctx, const base::uuid::Uuid& owner,
                         const base::uuid::Uuid& job_id) override;
  base::Result<Job> Update(const base::Context& ctx, const base::uuid::Uuid& owner,
                           const base::uuid::Uuid& job_id, const DecisionInput& input) override;

 private:
  base::pg::Pool pool_;
};

std::shared_ptr<PostgresStore> NewPostgresStore(base::pg::Pool pool);

// Serves kRoutes over store; it reads the path value "jobId" that the route table sets.
// temp_root is where each upload gets its private spill folder ("" for $TMPDIR, else /tmp).
base::http::Handler NewHandler(std::shared_ptr<Repository> store, std::string temp_root = {});

}  // namespace platform::pcces::diagnostics
