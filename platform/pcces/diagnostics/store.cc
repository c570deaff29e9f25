/*
 * Keeps diagnostic jobs in one PostgreSQL table, a row per job: the job itself as JSON in the
 * report column, with the two source documents beside it as raw bytes. Read rebuilds a job from
 * report alone, and Update goes through Read, applies the decisions in memory and writes the
 * result back. List, Read and Update filter on owner_id, so a job of another owner looks the same
 * as one that does not exist. The pool is the store's one piece of state.
 */
#include <span>
#include <utility>

#include "base/pg/error.h"
#include "base/pg/row.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace platform::pcces::diagnostics {
namespace {

using base::pg::Param;

constexpr int kListSize = 50;

// The span points at the caller's memory and carries its size, so a zero byte inside a document
// does not end it.
Param BytesParam(std::string_view bytes) {
  return Param::Bytea(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

PostgresStore::PostgresStore(base::pg::Pool pool) : pool_(std::move(pool)) {}

std::shared_ptr<PostgresStore> NewPostgresStore(base::pg::Pool pool) {
  return std::make_shared<PostgresStore>(std::move(pool));
}

base::Error PostgresStore::Create(const base::Context& ctx, const base::uuid::Uuid& owner,
                                  const Job& job, std::string_view etender,
                                  std::string_view dictionary) {
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO pcces_diagnostic_jobs (id, owner_id, revision, source_xml, dictionary_xml, "
      "report, created_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7)",
      job.id, owner, job.revision, BytesParam(etender), BytesParam(dictionary), JobJson(job),
      Param::Timestamptz(job.created_at.UnixMicros()));
  if (!inserted) return inserted.error();
  return {};
}

base::Result<std::vector<Summary>> PostgresStore::List(const base::Context& ctx,
                                                       const base::uuid::Uuid& owner) {
  // The id as second sort key settles equal creation times, so the order and the cut at 50 rows do
  // not vary between calls. A report without sourceName gives an empty name instead of NULL.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT id::text, coalesce(report->>'sourceName', ''), created_at, revision "
                  "FROM pcces_diagnostic_jobs WHERE owner_id = $1 "
                  "ORDER BY created_at DESC, id DESC LIMIT $2",
                  owner, kListSize);
  if (!rows) return base::Fail(rows.error());
  std::vector<Summary> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    auto id = row.Get<std::string>(0);
    auto name = row.Get<std::string>(1);
    auto created = row.Get<base::pg::UnixMicros>(2);
    auto revision = row.Get<std::int64_t>(3);
    // One unreadable row fails the whole list; the summaries gathered so far are dropped.
    if (!id || !name || !created || !revision) {
      return base::Fail(base::Error("read diagnostic job summary"));
    }
    base::Result<base::uuid::Uuid> uuid = base::uuid::Parse(*id);
    if (!uuid) return base::Fail(uuid.error());
    out.push_back({*uuid, std::move(*name), base::Time::FromUnixMicros(created->value), *revision});
  }
  return out;
}

base::Result<Job> PostgresStore::Read(const base::Context& ctx, const base::uuid::Uuid& owner,
                                      const base::uuid::Uuid& job_id) {
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx, "SELECT report::text FROM pcces_diagnostic_jobs WHERE id = $1 AND owner_id = $2", job_id,
      owner);
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotFound);
    return base::Fail(row.error());
  }
  base::Result<std::string> report = row->Get<std::string>(0);
  if (!report) return base::Fail(report.error());
  return DecodeJob(*report);
}

base::Result<Job> PostgresStore::Update(const base::Context& ctx, const base::uuid::Uuid& owner,
                                        const base::uuid::Uuid& job_id,
                                        const DecisionInput& input) {
  base::Result<Job> job = Read(ctx, owner, job_id);
  if (!job) return base::Fail(job.error());
  base::Result<Job> next = ApplyDecisions(*job, input);
  if (!next) return base::Fail(next.error());
  // No lock is taken between the read and this write: the revision condition lets exactly one
  // of two updates made from the same revision through.
  base::Result<std::int64_t> updated = pool_.Exec(
      ctx,
      "UPDATE pcces_diagnostic_jobs SET report = $1::jsonb, revision = $2, updated_at = now() "
      "WHERE id = $3 AND owner_id = $4 AND revision = $5",
      JobJson(*next), next->revision, job_id, owner, input.revision);
  if (!updated) return base::Fail(updated.error());
  // Two callers both send revision 3: the first write stores next->revision, and once that differs
  // from 3 the second matches no row and gets ErrConflict. A row deleted since the read ends the
  // same way.
  if (*updated != 1) return base::Fail(ErrConflict);
  return next;
}

}  // namespace platform::pcces::diagnostics
