// The LINE answer outbox: one job per acknowledged, answer-eligible inquiry version in the reply
// mode "REVIEW_REQUIRED". A job is generated into a price-blind draft (intent, snapshot, answer
// task, validation), waits for a person's review and, once confirmed, is delivered through the
// gateway with the AI notice. Each RunOnce moves at most one job one step; leases and attempt
// limits keep concurrent workers apart. Safe for concurrent use; no loop of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/lineinquirysync/gateway_client.h"
#include "internal/lineinquirysync/importer.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "llmharness/llmharness.h"
#include "platform/ai/model.h"

namespace lineinquirysync {

inline const base::Error ErrAnswerNotEligible =
    base::Sentinel("line sync answer source is not eligible");
inline const base::Error ErrAnswerOutboxLeaseLost =
    base::Sentinel("line sync answer outbox lease lost");

inline constexpr int kAnswerMaxAttempts = 5;

struct AnswerRunSummary {
  std::int64_t Generated = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Errors = 0;
};

// What a sync run drives; the disabled worker of the other reply modes does nothing.
class AnswerRunWorker {
 public:
  virtual ~AnswerRunWorker() = default;
  virtual base::Error Enqueue(const base::Context& ctx, const RFQ& rfq,
                              const ImportResult& result) = 0;
  virtual base::Error Reconcile(const base::Context& ctx) = 0;
  virtual base::Result<AnswerRunSummary> RunOnce(const base::Context& ctx) = 0;
};

std::shared_ptr<AnswerRunWorker> NewDisabledAnswerWorker();

// A model client made from the provider configuration as it stands at the call.
using AnswerModelFactory =
    std::function<base::Result<std::shared_ptr<platform::ai::ModelClient>>(const base::Context&)>;

class PublishedKnowledgeReader {
 public:
  virtual ~PublishedKnowledgeReader() = default;
  virtual base::Result<smartvarnestra::AIContext> ReadAIContext(const base::Context& ctx) = 0;
};

// The answer retrieval: a snapshot of knowledge for the intent under the tenant key.
class RetrievalSelector {
 public:
  virtual ~RetrievalSelector() = default;
  virtual base::Result<llmharness::RetrievalSnapshot> Select(
      const base::Context& ctx, const std::string& tenant, const llmharness::QueryIntent& intent,
      const smartvarnestra::AIContext& context) = 0;
};

struct AnswerWorkerDeps {
  base::pg::Pool pool;
  std::shared_ptr<const SyncClient> reporter = {};
  AnswerModelFactory models = {};                            // empty: generation is not configured
  std::shared_ptr<PublishedKnowledgeReader> knowledge = {};  // none: an empty knowledge context
  std::shared_ptr<RetrievalSelector> retrieval = {};         // none: the retrieval did not start
  base::Clock clock;
};

class AnswerWorker : public AnswerRunWorker {
 public:
  explicit AnswerWorker(AnswerWorkerDeps deps);
  base::Error Enqueue(const base::Context& ctx, const RFQ& rfq,
                      const ImportResult& result) override;
  base::Error Reconcile(const base::Context& ctx) override;
  base::Result<AnswerRunSummary> RunOnce(const base::Context& ctx) override;

 private:
  AnswerWorkerDeps d_;
};

// n is the attempt count after the claim.
std::chrono::seconds answerRetryDelay(int n);

}  // namespace lineinquirysync
