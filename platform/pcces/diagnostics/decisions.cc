/*
 * Checks a user's decisions against a job's rows and derives the code, name and unit changes they
 * lead to. ApplyDecisions returns a copy of the job with the new decisions and the next revision;
 * BuildCorrectionPlan runs the stored decisions through it again before relying on them. A single
 * refused decision fails the whole call.
 */
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode/unicode.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace platform::pcces::diagnostics {
namespace {

constexpr std::size_t kMaxNoteRunes = 2'000;

bool IsBlank(std::string_view s) { return base::unicode::TrimSpace(s).empty(); }

const Candidate* FindCandidate(const Row& row, std::string_view id) {
  for (const Candidate& c : row.candidates) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool Valid(const Decision& d, const Row& row) {
  if (base::unicode::RuneCount(d.note) > kMaxNoteRunes) return false;
  if (d.action == "ACCEPT_CANDIDATE") {
    const Candidate* c = FindCandidate(row, d.candidate_id);
    if (c == nullptr) return false;
    if (d.replace_name && IsBlank(c->name)) return false;
    // A confirmation without a unit replacement contradicts itself. Going from m to m2 needs both
    // flags; replacing a unit with an equal one needs no confirmation.
    if (d.unit_change_confirmed && !d.replace_unit) return false;
    if (d.replace_unit) {
      if (IsBlank(c->unit)) return false;
      if (c->unit != row.unit && !d.unit_change_confirmed) return false;
    }
    return true;
  }
  if (d.action != "KEEP_ORIGINAL" && d.action != "SPECIAL_ITEM") return false;
  // Actions that accept nothing must not carry leftovers of an acceptance.
  if (!d.candidate_id.empty() || d.replace_name || d.replace_unit || d.unit_change_confirmed) {
    return false;
  }
  // A special item has to be explained in its note; keeping the original does not.
  return d.action == "KEEP_ORIGINAL" || !IsBlank(d.note);
}

}  // namespace

base::Result<Job> ApplyDecisions(const Job& job, const DecisionInput& input) {
  // Checked first, so outdated input is reported as a conflict even if its decisions are invalid
  // too.
  if (input.revision != job.revision || input.source_sha256 != job.source_sha256 ||
      input.dictionary_sha256 != job.dictionary_sha256) {
    return base::Fail(ErrConflict);
  }
  if (input.decisions.size() > job.rows.size()) return base::Fail(ErrInvalid);
  // The keys are views of the ids inside job, which stays unchanged during the call.
  std::unordered_map<std::string_view, const Row*> rows;
  rows.reserve(job.rows.size());
  for (const Row& r : job.rows) rows.emplace(r.id, &r);
  std::unordered_set<std::string_view> decided;
  for (const Decision& d : input.decisions) {
    const auto row = rows.find(d.row_id);
    // The insert fails for a row decided twice, so each row has at most one decision.
    if (row == rows.end() || !decided.insert(d.row_id).second || !Valid(d, *row->second)) {
      return base::Fail(ErrInvalid);
    }
  }
  Job next = job;
  // Replaces the earlier decisions as a whole; a row left out of input becomes undecided again.
  next.decisions = input.decisions;
  next.revision = job.revision + 1;
  return next;
}

base::Result<CorrectionPlan> BuildCorrectionPlan(const Job& job) {
  base::Result<Job> check =
      ApplyDecisions(job, {job.revision, job.source_sha256, job.dictionary_sha256, job.decisions});
  if (!check) return base::Fail(check.error());
  CorrectionPlan plan;
  plan.job_id = job.id;
  plan.revision = job.revision;
  plan.source_sha256 = job.source_sha256;
  plan.dictionary_sha256 = job.dictionary_sha256;
  plan.limitations = {"OFFICIAL_XML_IMPORT_NOT_VALIDATED", "OFFICIAL_SIGNATURE_NOT_VALIDATED",
                      "OFFICIAL_RATES_NOT_VALIDATED", "REFERENCES_NOT_VALIDATED"};
  if (!job.complete) plan.limitations.emplace_back("UNRECOGNIZED_STRUCTURE");
  std::unordered_map<std::string_view, const Row*> rows;
  for (const Row& r : job.rows) rows.emplace(r.id, &r);
  for (const Decision& d : job.decisions) {
    if (d.action != "ACCEPT_CANDIDATE") continue;
    // The re-validation above found the row and the candidate.
    const Row* row = rows.at(d.row_id);
    for (const std::string& reason : row->reasons) {
      if (reason == "UNRECOGNIZED_STRUCTURE") return base::Fail(ErrInvalid);
    }
    const Candidate* c = FindCandidate(*row, d.candidate_id);
    // The candidate's code is always taken over, so its unit must agree with the row's or be
    // replaced as well.
    if (c->unit != row->unit && !d.replace_unit) return base::Fail(ErrInvalid);
    Correction fix{.row_id = row->id,
                   .position = row->position,
                   .before = {row->code, row->name, row->unit},
                   .after = {c->code, d.replace_name ? c->name : row->name,
                             d.replace_unit ? c->unit : row->unit}};
    // Accepting a candidate that changes nothing adds no correction.
    if (fix.after != fix.before) plan.corrections.push_back(std::move(fix));
  }
  return plan;
}

}  // namespace platform::pcces::diagnostics
