/*
 * Starts a background job that proposes item numbering for a quote draft, and serves the HTTP
 * route that requests one. Starting a job checks edit access, then locks the draft row, compares
 * revision and lock holder, and reduces the document to a snapshot before an open job is looked
 * for. A new job row is committed before its task starts, and the task works from the snapshot,
 * not from the draft. The route handler validates the request and turns the errors of the start
 * call into HTTP statuses.
 */
#include <utility>

#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/pg/error.h"
#include "internal/ai/inquiry_service.h"
#include "internal/ai/job_common.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/auth/acting_user.h"
#include "platform/members/store.h"

namespace ai {

// The draft-side checks come first and in this order, before an open job is looked for.
base::Result<base::uuid::Uuid> InquiryService::StartItemNumberingProposal(
    const base::Context& ctx, const base::uuid::Uuid& draft, const base::uuid::Uuid& actor,
    std::int64_t expected_revision) {
  // The client is taken before any database work, so a failure here opens no transaction. The same
  // client is later moved into the task.
  auto client = snapshotModel(ctx);
  if (!client) return base::Fail(client.error());
  quoteaccess::Store access(pool_, clock_,
                            std::make_shared<platform::members::Store>(pool_, clock_));
  if (base::Error err = access.RequireDraftEdit(ctx, actor, draft)) return base::Fail(err);

  auto tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The row stays locked until the transaction ends, so the revision, lock holder and document
  // belong together and cannot change before the job row is committed.
  auto row = tx->QueryRow(ctx,
                          "SELECT revision, locked_by::text, document::text FROM quote_drafts "
                          "WHERE id = $1 FOR UPDATE",
                          draft);
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(quoteaccess::ErrNotFound);
    return base::Fail(row.error());
  }
  auto revision = row->Get<std::int64_t>(0);
  auto locked_by = row->Get<std::string>(1);
  auto document = row->Get<std::string>(2);
  if (!revision) return base::Fail(revision.error());
  if (!locked_by) return base::Fail(locked_by.error());
  if (!document) return base::Fail(document.error());
  // The revision is compared before the lock holder, so a caller who is both out of date and
  // without the lock gets the revision conflict (409), not the locked answer (423).
  if (*revision != expected_revision) return base::Fail(ErrItemNumberingDraftRevision);
  if (*locked_by != actor.ToString()) return base::Fail(ErrItemNumberingDraftLocked);
  // Whatever made the snapshot fail, the caller sees one error, which the route answers with 422.
  auto snapshot = itemNumberingSourceSnapshot(*document);
  if (!snapshot) return base::Fail(ErrItemNumberingProposalSource);

  // The revision in the key has just been proved equal to the stored one, so the key describes the
  // document the snapshot was made from.
  const OpenJobKey key{.task_type = kItemNumberingTaskType,
                       .contract_version = kItemNumberingContractVersion,
                       .source_type = "QUOTE_DRAFT",
                       .source = draft,
                       .source_revision = expected_revision,
                       .actor = actor};
  auto claim = reuseOpenJobOrClaimSlot(ctx, *tx, key);
  if (!claim) return base::Fail(claim.error());
  // A reused job returns here: nothing is inserted and no second task is started.
  if (claim->reused) return *claim->reused;
  // This is a reference into the claim, so the claim must stay alive until the slot has been
  // handed to startJobTask.
  SlotGuard& slot = claim->slot;
  auto inserted = insertJob(ctx, *tx, jobOver(key, *snapshot));
  if (!inserted) return base::Fail(inserted.error());
  // The commit has to come before the task starts. Otherwise the task could run for a job row that
  // is not yet visible or never gets stored.
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);

  // The client and the snapshot are moved into the task, so it does not depend on this call's
  // locals. The snapshot may only be moved now, because the insert above still reads it.
  startJobTask(slot,
               {.job = inserted->id,
                .actor = actor,
                .organization = inserted->organization,
                .task_type = kItemNumberingTaskType,
                .contract_version = kItemNumberingContractVersion,
                .log_name = "item numbering",
                .log_code = true,
                .client = std::move(*client)},
               [snapshot = std::move(*snapshot)](
                   const base::Context& job_ctx,
                   platform::ai::ModelClient& model) -> base::Result<std::string> {
                 // A "NEEDS_MANUAL" result is a success and is written as JSON like a proposal;
                 // only an error from the retry loop fails the task.
                 auto proposal = proposeItemNumberingWithRetry(job_ctx, &model, snapshot);
                 if (!proposal) return base::Fail(proposal.error());
                 return base::json::Write(ItemNumberingProposalJSON(*proposal));
               });
  return inserted->id;
}

namespace {

// The route of item numbering proposals.
void StartItemNumberingJob(InquiryService& service, const base::uuid::Uuid& actor,
                           base::http::ResponseWriter& w, base::http::Request& req) {
  auto draft = base::uuid::ParseAnyForm(req.PathValue("draftId"));
  if (!draft) return writeAIError(w, 400, "INVALID_REQUEST");
  // Stays 0 when the member is missing, so the one check for a positive number below refuses a
  // missing, zero or negative revision alike.
  std::int64_t expected = 0;
  const bool decoded =
      decodeAIRequest(req, kItemNumberingBodyLimit, [&expected](const base::json::Value& v) {
        base::json::ObjectDecoder d(v, "");
        std::optional<std::int64_t> revision;
        d.Optional("expectedRevision", revision);
        if (base::Error err = d.Finish()) return err;
        expected = revision.value_or(0);
        return base::Error();
      });
  if (!decoded || expected <= 0) return writeAIError(w, 400, "INVALID_REQUEST");

  auto job = service.StartItemNumberingProposal(req.ctx, *draft, actor, expected);
  if (job) {
    return writeAIData(
        w, 202,
        base::json::Value::Object().Set("jobId", base::json::Value::String(job->ToString())));
  }
  // Errors with a meaning for the caller are matched one by one; whatever matches none of them
  // falls through to the 500 at the end.
  const base::Error& err = job.error();
  if (base::Is(err, quoteaccess::ErrForbidden)) return writeAIError(w, 403, "FORBIDDEN");
  if (base::Is(err, quoteaccess::ErrNotFound) || base::Is(err, base::pg::kNoRows)) {
    return writeAIError(w, 404, "NOT_FOUND");
  }
  if (base::Is(err, ErrItemNumberingDraftRevision)) {
    return writeAIError(w, 409, "REVISION_CONFLICT");
  }
  if (base::Is(err, ErrItemNumberingDraftLocked)) return writeAIError(w, 423, "DRAFT_LOCKED");
  if (base::Is(err, ErrItemNumberingProposalSource)) {
    return writeAIError(w, 422, "VALIDATION_ERROR");
  }
  if (base::Is(err, ErrCapacity)) return writeAIError(w, 429, "AI_CAPACITY_FULL");
  if (base::Is(err, platform::ai::ErrAINotConfigured)) {
    return writeAIError(w, 503, "AI_NOT_CONFIGURED");
  }
  writeAIError(w, 500, "INTERNAL_ERROR");
}

// The body limit given here is the same constant the handler passes to decodeAIRequest, so the two
// stay equal when it changes.
constexpr auto kItemNumberingTable = base::http::MakeRouteTable<JobServe>(
    {{"POST /api/v1/quote-drafts/{draftId}/item-numbering-ai-jobs", &StartItemNumberingJob,
      kItemNumberingBodyLimit}},
    kJobRouteOptions);

}  // namespace

// The exported patterns and limits come from the same table the handler serves, so a route added
// there shows up in all three.
const std::span<const std::string_view> kItemNumberingRoutes = kItemNumberingTable.Patterns();
const std::span<const base::http::RouteBodyLimit> kItemNumberingBodyLimits =
    kItemNumberingTable.BodyLimits();

base::http::Handler NewItemNumberingHandler(std::shared_ptr<InquiryService> service) {
  return jobRouteHandler(std::move(service), kItemNumberingTable);
}

}  // namespace ai
