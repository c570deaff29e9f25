/*
 * Turns diagnostic jobs, summaries and correction plans into JSON, and reads jobs and decision
 * updates back from it. Writing goes through a Writer passed down from one function to the next,
 * so an object can be placed inside a larger answer. Reading goes through DecodeStrict with a size
 * limit, then one ObjectDecoder per object, whose errors surface when its Finish is called. Jobs
 * are read strictly, with their members required, while decisions may leave members out. The
 * member names of WriteJob and DecodeJobValue have to stay in step, as one reads what the other
 * writes.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace platform::pcces::diagnostics {
namespace {

using base::json::ObjectDecoder;
using base::json::Value;
using base::json::Writer;

// A stored report holds at most 20 MiB of texts, escaped perhaps sixfold.
constexpr std::size_t kMaxReportBytes = 160u << 20;
// 2,097,152 bytes for a whole decision update, far below the limit for a report.
constexpr std::size_t kMaxDecisionJsonBytes = 2u << 20;

// Writes only the array, so the caller must have written the key just before. An empty list
// becomes [], not null.
void WriteStrings(Writer& out, const std::vector<std::string>& list) {
  out.BeginArray();
  for (const std::string& s : list) out.String(s);
  out.EndArray();
}

// Leaves out members that hold their default, which DecodeDecision fills in again, so a decision
// survives being written and read. The row id and the action are written even when empty.
void WriteDecision(Writer& out, const Decision& d) {
  out.BeginObject();
  out.Key("rowId").String(d.row_id);
  out.Key("action").String(d.action);
  if (!d.candidate_id.empty()) out.Key("candidateId").String(d.candidate_id);
  if (!d.note.empty()) out.Key("note").String(d.note);
  if (d.replace_name) out.Key("replaceName").Bool(true);
  if (d.replace_unit) out.Key("replaceUnit").Bool(true);
  if (d.unit_change_confirmed) out.Key("unitChangeConfirmed").Bool(true);
  out.EndObject();
}

}  // namespace

// Writes each member even when it is empty, because DecodeJobValue requires them all. A member
// added here without one there would make DecodeJob refuse the result.
void WriteJob(Writer& out, const Job& job) {
  out.BeginObject();
  out.Key("id").String(job.id.ToString());
  out.Key("revision").Int(job.revision);
  out.Key("sourceName").String(job.source_name);
  out.Key("dictionaryName").String(job.dictionary_name);
  // Kept to the nanosecond, so that a time read back can equal the one written.
  out.Key("createdAt").String(base::timeutil::FormatRfc3339Nano(job.created_at));
  out.Key("sourceSha256").String(job.source_sha256);
  out.Key("dictionarySha256").String(job.dictionary_sha256);
  out.Key("dictionaryVersion").String(job.dictionary_version);
  out.Key("documentType").String(job.document_type);
  out.Key("applicationVersion").String(job.application_version);
  out.Key("historicalRates").BeginObject();
  // The names of the rates become the member names themselves, so this object has no fixed set of
  // keys.
  for (const auto& [name, value] : job.historical_rates) out.Key(name).String(value);
  out.EndObject();
  out.Key("complete").Bool(job.complete);
  out.Key("limitations");
  WriteStrings(out, job.limitations);
  out.Key("rows").BeginArray();
  for (const Row& r : job.rows) {
    out.BeginObject();
    out.Key("id").String(r.id);
    out.Key("section").String(r.section);
    out.Key("position").String(r.position);
    out.Key("code").String(r.code);
    out.Key("name").String(r.name);
    out.Key("unit").String(r.unit);
    out.Key("status").String(r.status);
    out.Key("reasons");
    WriteStrings(out, r.reasons);
    out.Key("candidates").BeginArray();
    for (const Candidate& c : r.candidates) {
      out.BeginObject();
      out.Key("id").String(c.id);
      out.Key("code").String(c.code);
      out.Key("name").String(c.name);
      out.Key("unit").String(c.unit);
      out.Key("match").String(c.match);
      out.EndObject();
    }
    out.EndArray();
    out.EndObject();
  }
  out.EndArray();
  out.Key("decisions").BeginArray();
  for (const Decision& d : job.decisions) WriteDecision(out, d);
  out.EndArray();
  out.EndObject();
}

namespace {

// Used for both sides of a correction, so that before and after have the same shape.
void WriteValues(Writer& out, const CorrectionValues& v) {
  out.BeginObject();
  out.Key("code").String(v.code);
  out.Key("name").String(v.name);
  out.Key("unit").String(v.unit);
  out.EndObject();
}

// The writer fails only on misuse, which the fixed shapes above cannot commit.
std::string Finish(Writer&& out) { return std::move(out).Finish().value_or(std::string()); }

// Every member may be missing and then takes its default. This holds for rowId and action too, so
// a caller can get a decision in which they are empty and has to judge that itself.
base::Error DecodeDecision(const Value& v, const std::string& path, Decision& d) {
  std::optional<std::string> candidate, note;
  std::optional<bool> replace_name, replace_unit, confirmed;
  std::optional<std::string> row_id, action;
  ObjectDecoder dec(v, path);
  dec.Optional("rowId", row_id);
  dec.Optional("action", action);
  dec.Optional("candidateId", candidate);
  dec.Optional("note", note);
  dec.Optional("replaceName", replace_name);
  dec.Optional("replaceUnit", replace_unit);
  dec.Optional("unitChangeConfirmed", confirmed);
  // The values go into d only after this check, so a decision that fails to decode leaves d
  // unchanged.
  if (base::Error err = dec.Finish()) return err;
  d.row_id = row_id.value_or("");
  d.action = action.value_or("");
  d.candidate_id = candidate.value_or("");
  d.note = note.value_or("");
  d.replace_name = replace_name.value_or(false);
  d.replace_unit = replace_unit.value_or(false);
  d.unit_change_confirmed = confirmed.value_or(false);
  return {};
}

// Decodes straight into c, without temporaries. After an error c may be partly filled, so it is of
// use only when Finish reports none.
base::Error DecodeCandidate(const Value& v, const std::string& path, Candidate& c) {
  ObjectDecoder dec(v, path);
  dec.Required("id", c.id);
  dec.Required("code", c.code);
  dec.Required("name", c.name);
  dec.Required("unit", c.unit);
  dec.Required("match", c.match);
  return dec.Finish();
}

base::Error DecodeRow(const Value& v, const std::string& path, Row& r) {
  ObjectDecoder dec(v, path);
  dec.Required("id", r.id);
  dec.Required("section", r.section);
  dec.Required("position", r.position);
  dec.Required("code", r.code);
  dec.Required("name", r.name);
  dec.Required("unit", r.unit);
  dec.Required("status", r.status);
  dec.Required("reasons", r.reasons);
  // DecodeCandidate is called for the array's elements with a path of their own, which lets an
  // error say where it happened.
  dec.Required<Candidate>("candidates", r.candidates, DecodeCandidate);
  return dec.Finish();
}

// Fills job in two steps: first the members by type, then the id and the time, which arrive as
// text and need parsing. On an error job may be half filled, and DecodeJob does not hand it out.
base::Error DecodeJobValue(const Value& v, Job& job) {
  std::string id, created_at;
  ObjectDecoder dec(v, "");
  dec.Required("id", id);
  dec.Required("revision", job.revision);
  dec.Required("sourceName", job.source_name);
  dec.Required("dictionaryName", job.dictionary_name);
  dec.Required("createdAt", created_at);
  dec.Required("sourceSha256", job.source_sha256);
  dec.Required("dictionarySha256", job.dictionary_sha256);
  dec.Required("dictionaryVersion", job.dictionary_version);
  dec.Required("documentType", job.document_type);
  dec.Required("applicationVersion", job.application_version);
  // The names in this object are data, so they cannot be listed in advance as the other members
  // are. The callback walks through them and accepts string values only.
  dec.RequiredWith("historicalRates", [&](const Value& rates, const std::string& p) -> base::Error {
    if (!rates.is_object()) return base::Error(p + ": not an object");
    for (const base::json::Member& m : rates.members()) {
      std::string value;
      // The path passed on is that of the whole object, so an error points to historicalRates and
      // not to the single rate.
      if (base::Error err = base::json::DecodeInto(m.value, p, value)) return err;
      job.historical_rates[std::string(m.key.view())] = std::move(value);
    }
    return {};
  });
  dec.Required("complete", job.complete);
  dec.Required("limitations", job.limitations);
  dec.Required<Row>("rows", job.rows, DecodeRow);
  dec.Required<Decision>("decisions", job.decisions, DecodeDecision);
  if (base::Error err = dec.Finish()) return err;
  // Comes after Finish, since id is known to be present and a string only once that has succeeded.
  base::Result<base::uuid::Uuid> parsed = base::uuid::Parse(id);
  if (!parsed) return parsed.error();
  job.id = *parsed;
  base::Result<base::Time> at = base::timeutil::ParseRfc3339(created_at);
  if (!at) return at.error();
  job.created_at = *at;
  return {};
}

}  // namespace

// Gives the bare job, without the "data" envelope of an HTTP answer. DecodeJob reads this form.
std::string JobJson(const Job& job) {
  Writer out;
  WriteJob(out, job);
  return Finish(std::move(out));
}

base::Result<Job> DecodeJob(std::string_view json) {
  Job job;
  // The lambda fills the local job by reference. DecodeStrict runs it before returning, so job is
  // complete or the error is set by the next line.
  base::Error err = base::json::DecodeStrict(
      json, kMaxReportBytes, [&](const Value& v) { return DecodeJobValue(v, job); });
  if (err) return base::Fail(base::Wrap(err, "decode diagnostic report"));
  return job;
}

// Reads the body of a decision update. Missing members do not fail here: a missing revision
// becomes 0 and missing hashes become empty, which leaves it to the caller to compare them with
// the job.
base::Result<DecisionInput> DecodeDecisionInput(std::string_view json) {
  DecisionInput input;
  base::Error err =
      base::json::DecodeStrict(json, kMaxDecisionJsonBytes, [&](const Value& v) -> base::Error {
        std::optional<std::int64_t> revision;
        std::optional<std::string> source, dictionary;
        ObjectDecoder dec(v, "");
        dec.Optional("revision", revision);
        dec.Optional("sourceSha256", source);
        dec.Optional("dictionarySha256", dictionary);
        dec.Optional<Decision>("decisions", input.decisions, DecodeDecision);
        if (base::Error e = dec.Finish()) return e;
        input.revision = revision.value_or(0);
        input.source_sha256 = source.value_or("");
        input.dictionary_sha256 = dictionary.value_or("");
        return {};
      });
  // Drops the decoder's message, so bad syntax, an unknown member and an oversized body all look
  // the same to the caller. DecodeJob, by contrast, keeps the cause.
  if (err) return base::Fail(ErrInvalid);
  return input;
}

// The hash members are spelled with SHA256 in capitals here, unlike sourceSha256 and
// dictionarySha256 in a job. Clients see both spellings, so they cannot be unified without
// changing an answer.
void WriteCorrectionPlan(Writer& out, const CorrectionPlan& plan) {
  out.BeginObject();
  out.Key("jobId").String(plan.job_id.ToString());
  out.Key("revision").Int(plan.revision);
  out.Key("sourceSHA256").String(plan.source_sha256);
  out.Key("dictionarySHA256").String(plan.dictionary_sha256);
  // A constant, not a field of the plan: no plan can announce an XML export.
  out.Key("xmlExportAvailable").Bool(false);
  out.Key("limitations");
  WriteStrings(out, plan.limitations);
  out.Key("corrections").BeginArray();
  for (const Correction& c : plan.corrections) {
    out.BeginObject();
    out.Key("rowId").String(c.row_id);
    out.Key("position").String(c.position);
    out.Key("before");
    WriteValues(out, c.before);
    out.Key("after");
    WriteValues(out, c.after);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
}

// The short form used in lists, without rows or decisions. The handler test compares the start and
// the end of this text, so the order of the members matters there.
void WriteSummary(Writer& out, const Summary& s) {
  out.BeginObject();
  out.Key("id").String(s.id.ToString());
  out.Key("sourceName").String(s.source_name);
  out.Key("createdAt").String(base::timeutil::FormatRfc3339Nano(s.created_at));
  out.Key("revision").Int(s.revision);
  out.EndObject();
}

}  // namespace platform::pcces::diagnostics
