// The review of AI answer drafts: the store's locked changes and the four routes.
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/media_type.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"

namespace lineinquirysync {

namespace {

using base::json::Value;
using base::pg::Param;

// Bounds the body twice in decodeAnswerCandidateBody: once when it is read from the request and
// once in the JSON parser.
constexpr std::size_t kMaxCandidateBody = 2048;

// ScanCandidate reads these columns by position, so the order here and the order of its reads must
// change together. Each statement that uses the list has to name the outbox table o, because the
// text goes into SELECT as well as UPDATE ... RETURNING. The list columns are cast to text and
// parsed as JSON on this side.
constexpr std::string_view kCandidateColumns =
    "o.id::text, o.local_inquiry_todo_id::text, o.source_hash, o.answer_revision, o.decision, "
    "o.confirmed_points::text, o.missing_information::text, o.message, o.citations::text, "
    "o.citation_sources::text, o.status, o.created_at";

// The length is 7 characters of "sha256:" plus 64 hex digits, which makes 71. Only upper-case
// digits pass: "sha256:" followed by 64 times 'A' is accepted, the same with 'a' is not. The hash
// is later compared with the stored one as exact text, so a second spelling of the same digest
// could not match.
bool ValidGatewayHash(std::string_view h) {
  if (h.size() != 71 || !h.starts_with("sha256:")) return false;
  for (char c : h.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Reads a column holding a JSON array of strings. Text that does not parse, or does not fit a list
// of strings, fails the whole list; no partial result is returned.
base::Result<std::vector<std::string>> DecodeTexts(const std::string& json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(v.error());
  std::vector<std::string> out;
  if (base::Error err = base::json::DecodeInto(*v, "", out)) return base::Fail(err);
  return out;
}

// Reads the citation sources, an array of objects. Each element must carry all four members;
// Finish reports a missing or mistyped one, and a single bad element fails the whole list.
base::Result<std::vector<AnswerCitationSource>> DecodeSources(const std::string& json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(v.error());
  std::vector<AnswerCitationSource> out;
  base::Error err = base::json::DecodeArray<AnswerCitationSource>(
      *v, "", out, [](const Value& e, const std::string& p, AnswerCitationSource& s) {
        base::json::ObjectDecoder d(e, p);
        d.Required("id", s.ID);
        d.Required("kind", s.Kind);
        d.Required("label", s.Label);
        d.Required("text", s.Text);
        return d.Finish();
      });
  if (err) return base::Fail(err);
  return out;
}

// Turns one row of kCandidateColumns into a candidate. The scanner collects read errors and hands
// them over in Finish, so the reads above that call need no checks of their own.
base::Result<AnswerCandidate> ScanCandidate(const base::pg::Row& row) {
  base::pg::RowScanner s(row);
  AnswerCandidate c;
  c.ID = s.Id();
  c.LocalInquiryID = s.Id();
  c.SourceHash = s.Get<std::string>();
  c.AnswerRevision = s.Get<std::int32_t>();
  // A NULL decision becomes the empty string, as does a NULL message below, so callers can't tell
  // NULL from empty text.
  c.Decision = s.Get<std::optional<std::string>>().value_or("");
  const std::string points = s.Get<std::string>();
  const std::string missing = s.Get<std::string>();
  c.Message = s.Get<std::optional<std::string>>().value_or("");
  const std::string citations = s.Get<std::string>();
  const std::string sources = s.Get<std::string>();
  c.Status = s.Get<std::string>();
  c.CreatedAt = s.Time();
  // Checked before the JSON texts are parsed, so that a column that could not be read is reported
  // as such and not as a list that does not decode.
  if (base::Error err = s.Finish("line answer candidate")) return base::Fail(err);
  auto p = DecodeTexts(points);
  auto m = DecodeTexts(missing);
  auto ci = DecodeTexts(citations);
  auto so = DecodeSources(sources);
  // One fixed message stands for a failure in any of the four lists; the parser's own error is
  // dropped here. The check has to come before the moves below, which dereference all four
  // results.
  if (!p || !m || !ci || !so) return base::Fail("line answer candidate lists do not decode");
  c.ConfirmedPoints = std::move(*p);
  c.MissingInformation = std::move(*m);
  c.Citations = std::move(*ci);
  c.CitationSources = std::move(*so);
  return c;
}

// What a decide function gets to see of the locked draft.
struct answerCandidateRow {
  base::uuid::Uuid id;
  std::string status;
  // True while the import still has the source hash the draft was written for.
  bool current = false;
  std::string message;
};

// Finds the draft by inquiry, source hash and revision together and locks it with its import. An
// unknown inquiry, a hash no draft was made for and a wrong revision all end in the same not-found
// error. The import row is locked too because r.current depends on it: with only the draft locked,
// an import could replace the source hash between this check and the commit, and an outdated
// answer would go through.
base::Result<answerCandidateRow> lockCandidate(const base::Context& ctx, base::pg::Tx& tx,
                                               const base::uuid::Uuid& inquiry_id,
                                               const std::string& source_hash,
                                               std::int64_t revision) {
  auto rows = tx.Query(ctx,
                       "SELECT o.id::text, o.status, i.source_hash = o.source_hash, "
                       "COALESCE(o.message, '') FROM line_gateway_answer_outbox o "
                       "JOIN line_gateway_imports i ON i.id = o.line_gateway_import_id "
                       "WHERE o.local_inquiry_todo_id = $1 AND o.source_hash = $2 "
                       "AND o.answer_revision = $3 FOR UPDATE OF o, i",
                       Param::Uuid(inquiry_id.ToString()), source_hash, revision);
  if (!rows) return base::Fail(rows.error());
  // The hash in the WHERE clause is the draft's own, not the import's. A draft whose import has
  // moved on is therefore still found, and comes back with current false, so callers can tell
  // stale from missing.
  if (rows->empty()) return base::Fail(ErrAnswerCandidateNotFound);
  base::pg::RowScanner s((*rows)[0]);
  answerCandidateRow r;
  r.id = s.Id();
  r.status = s.Get<std::string>();
  r.current = s.Get<bool>();
  r.message = s.Get<std::string>();
  if (base::Error err = s.Finish("locked line answer candidate")) return base::Fail(err);
  return r;
}

// The frame of the three changes: lock, decide, write one statement that returns the candidate.
// decide returns the SET clause ("" for no change) or the refusal.
template <typename Decide, typename... Ps>
base::Result<AnswerCandidate> Change(const base::Context& ctx, base::pg::Pool& pool,
                                     const base::uuid::Uuid& inquiry_id,
                                     const std::string& source_hash, std::int64_t revision,
                                     Decide decide, const Ps&... values) {
  // Every early return below leaves before Commit, so a refusal or a failed statement commits no
  // change.
  auto tx = pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto row = lockCandidate(ctx, *tx, inquiry_id, source_hash, revision);
  if (!row) return base::Fail(row.error());
  // Runs while both rows are locked, so the status and message it judges are still the ones in
  // place when the statement below writes.
  base::Result<std::string> set = decide(*row);
  if (!set) return base::Fail(set.error());
  // An empty SET clause means the draft is already where the caller wants it. The row is then just
  // read back, so a repeated request gets the same kind of answer as the first. The clause is
  // pasted into the statement and must be fixed text; request values belong in the parameters.
  const std::string statement = set->empty()
                                    ? "SELECT " + std::string(kCandidateColumns) +
                                          " FROM line_gateway_answer_outbox o WHERE o.id = $1"
                                    : "UPDATE line_gateway_answer_outbox o SET " + *set +
                                          " WHERE o.id = $1 "
                                          "RETURNING " +
                                          std::string(kCandidateColumns);
  // The SELECT has just $1, and PostgreSQL refuses a statement bound with more parameters than it
  // names, so the values go with the UPDATE alone. The row id takes $1, which makes the first of
  // the values $2 in the SET clauses.
  auto written = set->empty()
                     ? tx->Query(ctx, statement, Param::Uuid(row->id.ToString()))
                     : tx->Query(ctx, statement, Param::Uuid(row->id.ToString()), values...);
  if (!written) return base::Fail(written.error());
  if (written->empty()) return base::Fail(ErrAnswerCandidateNotFound);
  auto candidate = ScanCandidate((*written)[0]);
  // Scanned before the commit: if the written row can't be decoded, the caller gets an error and
  // the change is not kept.
  if (!candidate) return candidate;
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return candidate;
}

// Also catches members left out of the body, which arrive here as an empty hash and revision 0.
bool ValidDecisionInput(const std::string& hash, std::int64_t revision) {
  return ValidGatewayHash(hash) && revision > 0;
}

// An empty list becomes an empty JSON array, not null.
Value Texts(const std::vector<std::string>& list) {
  Value out = Value::Array();
  for (const auto& s : list) out.Push(Value::String(s));
  return out;
}

}  // namespace

// Builds the JSON the routes return for a draft. A decision or message that is NULL in the
// database appears as an empty string, so every member is present in each answer.
Value AnswerCandidateJson(const AnswerCandidate& c) {
  Value sources = Value::Array();
  for (const auto& s : c.CitationSources) {
    sources.Push(Value::Object()
                     .Set("id", Value::String(s.ID))
                     .Set("kind", Value::String(s.Kind))
                     .Set("label", Value::String(s.Label))
                     .Set("text", Value::String(s.Text)));
  }
  return Value::Object()
      .Set("id", Value::String(c.ID.ToString()))
      .Set("localInquiryId", Value::String(c.LocalInquiryID.ToString()))
      .Set("sourceHash", Value::String(c.SourceHash))
      .Set("answerRevision", Value::Number(c.AnswerRevision))
      .Set("decision", Value::String(c.Decision))
      .Set("confirmedPoints", Texts(c.ConfirmedPoints))
      .Set("missingInformation", Texts(c.MissingInformation))
      .Set("message", Value::String(c.Message))
      .Set("citations", Texts(c.Citations))
      .Set("citationSources", std::move(sources))
      .Set("status", Value::String(c.Status))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339Nano(c.CreatedAt)));
}

AnswerCandidateStore::AnswerCandidateStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

// Gives the draft to show for an inquiry, or an empty optional if there is none. The join on the
// source hash leaves out drafts written for an earlier state of the import, and the status list
// leaves out discarded ones. If revisions 1 and 2 both qualify, 2 is returned. It takes no lock,
// so the draft may have changed by the time a decision on it arrives; that decision names hash and
// revision and is checked again under the lock.
base::Result<std::optional<AnswerCandidate>> AnswerCandidateStore::Get(
    const base::Context& ctx, const base::uuid::Uuid& inquiry_id) {
  auto rows = pool_.Query(ctx,
                          "SELECT " + std::string(kCandidateColumns) +
                              " FROM line_gateway_answer_outbox o JOIN line_gateway_imports i "
                              "ON i.id = o.line_gateway_import_id AND i.source_hash = "
                              "o.source_hash WHERE o.local_inquiry_todo_id = $1 AND o.status IN "
                              "('AWAITING_REVIEW', 'SEND_PENDING', 'SEND_IN_FLIGHT') "
                              "ORDER BY o.answer_revision DESC LIMIT 1",
                          Param::Uuid(inquiry_id.ToString()));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<AnswerCandidate>();
  auto c = ScanCandidate((*rows)[0]);
  if (!c) return base::Fail(c.error());
  return std::optional<AnswerCandidate>(std::move(*c));
}

// Replaces the text of a draft that still awaits review. Input is checked before a transaction is
// opened, so malformed values cost no lock.
base::Result<AnswerCandidate> AnswerCandidateStore::UpdateMessage(
    const base::Context& ctx, const base::uuid::Uuid& inquiry_id,
    const AnswerCandidateUpdate& update) {
  if (!ValidDecisionInput(update.SourceHash, update.AnswerRevision) ||
      !validInquiryAnswerMessage(update.Message)) {
    return base::Fail(ErrAnswerCandidateInvalid);
  }
  return Change(
      ctx, pool_, inquiry_id, update.SourceHash, update.AnswerRevision,
      [](const answerCandidateRow& row) -> base::Result<std::string> {
        // Staleness is tested before the status: an outdated draft is reported as stale even if it
        // was also sent or discarded.
        if (!row.current) return base::Fail(ErrAnswerCandidateStale);
        if (row.status != "AWAITING_REVIEW") return base::Fail(ErrAnswerCandidateNotEditable);
        // The status stays as it is, so an edited draft still needs a confirmation. $2 is the
        // message passed to Change below.
        return std::string("message = $2, last_error_code = NULL");
      },
      update.Message);
}

// Moves a reviewed draft to SEND_PENDING. The request carries no text; what gets confirmed is the
// message stored in the row.
base::Result<AnswerCandidate> AnswerCandidateStore::Confirm(
    const base::Context& ctx, const base::uuid::Uuid& inquiry_id,
    const AnswerCandidateDecision& decision) {
  if (!ValidDecisionInput(decision.SourceHash, decision.AnswerRevision)) {
    return base::Fail(ErrAnswerCandidateInvalid);
  }
  // The clock is read while the arguments are built, so the time stored is from before the lock
  // was obtained, however long that took.
  return Change(
      ctx, pool_, inquiry_id, decision.SourceHash, decision.AnswerRevision,
      [](const answerCandidateRow& row) -> base::Result<std::string> {
        if (!row.current) return base::Fail(ErrAnswerCandidateStale);
        // The stored message is checked again because it need not have come through UpdateMessage;
        // a draft nobody edited reaches its first check here. The test precedes the status tests,
        // so it also applies to a repeated confirm.
        if (!validInquiryAnswerMessage(row.message)) return base::Fail(ErrAnswerCandidateInvalid);
        // A second confirm writes nothing and leaves next_attempt_at at the time of the first.
        if (row.status == "SEND_PENDING") return std::string();
        if (row.status != "AWAITING_REVIEW") return base::Fail(ErrAnswerCandidateNotEditable);
        return std::string("status = 'SEND_PENDING', next_attempt_at = $2, last_error_code = NULL");
      },
      Param::Timestamptz(clock_().UnixMicros()));
}

// Takes a draft out of review for good: no change here leads out of DISCARDED. Unlike Confirm it
// does not look at the message, so a draft whose text is not valid can still be discarded.
base::Result<AnswerCandidate> AnswerCandidateStore::Discard(
    const base::Context& ctx, const base::uuid::Uuid& inquiry_id,
    const AnswerCandidateDecision& decision) {
  if (!ValidDecisionInput(decision.SourceHash, decision.AnswerRevision)) {
    return base::Fail(ErrAnswerCandidateInvalid);
  }
  return Change(
      ctx, pool_, inquiry_id, decision.SourceHash, decision.AnswerRevision,
      [](const answerCandidateRow& row) -> base::Result<std::string> {
        if (!row.current) return base::Fail(ErrAnswerCandidateStale);
        // A repeated discard succeeds without writing, while a draft already confirmed falls
        // through to the refusal below.
        if (row.status == "DISCARDED") return std::string();
        if (row.status != "AWAITING_REVIEW") return base::Fail(ErrAnswerCandidateNotEditable);
        return std::string("status = 'DISCARDED', next_attempt_at = $2, last_error_code = NULL");
      },
      Param::Timestamptz(clock_().UnixMicros()));
}

namespace {

// Maps the store's errors to answers. Both 409 cases keep their own code so that a client can tell
// an outdated draft from one past review. An error not listed here, such as a database failure,
// becomes a plain 500 and its text is not sent.
void writeAnswerCandidateError(base::http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrAnswerCandidateNotFound))
    return base::http::WriteJsonError(w, 404, "NOT_FOUND");
  if (base::Is(err, ErrAnswerCandidateStale))
    return base::http::WriteJsonError(w, 409, "STALE_SOURCE");
  if (base::Is(err, ErrAnswerCandidateNotEditable)) {
    return base::http::WriteJsonError(w, 409, "CANDIDATE_NOT_EDITABLE");
  }
  if (base::Is(err, ErrAnswerCandidateInvalid)) {
    return base::http::WriteJsonError(w, 422, "VALIDATION_ERROR");
  }
  base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
}

void writeAnswerCandidate(base::http::ResponseWriter& w, const AnswerCandidate& c) {
  base::http::WriteJsonData(w, 200,
                            [&c](base::json::Writer& out) { out.Raw(AnswerCandidateJson(c)); });
}

void writeAnswerCandidateData(base::http::ResponseWriter& w,
                              const base::Result<AnswerCandidate>& c) {
  if (!c) return writeAnswerCandidateError(w, c.error());
  writeAnswerCandidate(w, *c);
}

// The body of a change: JSON only, at most 2048 bytes, one object of exactly these members.
base::Error decodeAnswerCandidateBody(base::http::Request& req, AnswerCandidateUpdate& out,
                                      bool with_message) {
  // Parameters and letter case do not matter: "Application/JSON; charset=utf-8" passes,
  // "text/plain" does not.
  auto media = base::http::ParseMediaType(req.header.Get("Content-Type"));
  if (!media || base::unicode::ToLower(media->type) != "application/json") {
    return ErrInvalidRequest;
  }
  auto body = req.ReadBody(kMaxCandidateBody);
  if (!body) return ErrInvalidRequest;
  auto v = base::json::Parse(*body, {.max_bytes = kMaxCandidateBody});
  if (!v || !v->is_object()) return ErrInvalidRequest;
  // Optional members separate two kinds of bad input. A member of the wrong type fails Finish and
  // gives 400; an absent one becomes "" or 0 below and is refused by the store with 422.
  std::optional<std::string> hash, message;
  std::optional<std::int64_t> revision;
  base::json::ObjectDecoder d(*v, "");
  d.Optional("sourceHash", hash);
  d.Optional("answerRevision", revision);
  // Without this line a "message" member is unknown to the decoder, so a confirm or discard body
  // that carries one is refused.
  if (with_message) d.Optional("message", message);
  if (d.Finish()) return ErrInvalidRequest;
  out.SourceHash = hash.value_or("");
  out.AnswerRevision = revision.value_or(0);
  // Trimmed before validation, so a message of spaces alone counts as empty, and outer spaces are
  // never stored.
  out.Message = std::string(base::unicode::TrimSpace(message.value_or("")));
  return {};
}

// Having no draft is a normal state, answered with 200 and null data, not with 404.
void ShowCandidate(base::http::ResponseWriter& w, base::http::Request& req,
                   AnswerCandidateStore& store, const base::uuid::Uuid& inquiry) {
  auto c = store.Get(req.ctx, inquiry);
  if (!c) return writeAnswerCandidateError(w, c.error());
  if (!c->has_value()) return base::http::WriteJsonBody(w, 200, "{\"data\":null}");
  writeAnswerCandidate(w, **c);
}

// A body of the wrong form is answered here with 400; a well-formed one with unacceptable values
// gets its 422 from the store's error.
void EditCandidate(base::http::ResponseWriter& w, base::http::Request& req,
                   AnswerCandidateStore& store, const base::uuid::Uuid& inquiry) {
  AnswerCandidateUpdate in;
  if (decodeAnswerCandidateBody(req, in, true)) {
    return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
  }
  writeAnswerCandidateData(w, store.UpdateMessage(req.ctx, inquiry, in));
}

// The decision a confirm or discard body names; nullopt once 400 is answered.
std::optional<AnswerCandidateDecision> DecisionOf(base::http::ResponseWriter& w,
                                                  base::http::Request& req) {
  // Borrows the update type to share the decoder; its message stays empty and is left behind.
  AnswerCandidateUpdate in;
  if (decodeAnswerCandidateBody(req, in, false)) {
    base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    return std::nullopt;
  }
  return AnswerCandidateDecision{in.SourceHash, in.AnswerRevision};
}

// An empty decision means the 400 has already been written, so nothing more may be sent.
void ConfirmCandidate(base::http::ResponseWriter& w, base::http::Request& req,
                      AnswerCandidateStore& store, const base::uuid::Uuid& inquiry) {
  const std::optional<AnswerCandidateDecision> decision = DecisionOf(w, req);
  if (decision) writeAnswerCandidateData(w, store.Confirm(req.ctx, inquiry, *decision));
}

void DiscardCandidate(base::http::ResponseWriter& w, base::http::Request& req,
                      AnswerCandidateStore& store, const base::uuid::Uuid& inquiry) {
  const std::optional<AnswerCandidateDecision> decision = DecisionOf(w, req);
  if (decision) writeAnswerCandidateData(w, store.Discard(req.ctx, inquiry, *decision));
}

using CandidateServe = void (*)(base::http::ResponseWriter&, base::http::Request&,
                                AnswerCandidateStore&, const base::uuid::Uuid&);

// The table's answer for a request that fits none of its routes, which keeps such a 404 in the
// same JSON form as the others.
void WriteCandidateNotFound(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 404, "NOT_FOUND");
}

// HEAD is another method here: it is not GET.
constexpr auto kCandidateTable = base::http::MakeRouteTable<CandidateServe>(
    {
        {"GET /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate", &ShowCandidate},
        {"PATCH /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate", &EditCandidate},
        {"POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/confirm", &ConfirmCandidate},
        {"POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/discard", &DiscardCandidate},
    },
    base::http::UnroutedAnswer<&WriteCandidateNotFound>());

}  // namespace

// Taken from the table the handler dispatches on, so the published patterns and the served ones
// can't drift apart.
const std::span<const std::string_view> kAnswerCandidateRoutes = kCandidateTable.Patterns();

// Builds one handler for all four routes. Its checks run in a fixed order: signed in, allowed, no
// query, valid id, known route. A caller who is not signed in thus gets 401 whatever the rest of
// the request looks like. The closure shares ownership of the store and the user reader, so both
// live as long as the handler.
base::http::Handler NewAnswerCandidateHandler(
    std::shared_ptr<AnswerCandidateStore> store,
    std::shared_ptr<quoteaccess::CurrentUserReader> users) {
  return [store = std::move(store), users = std::move(users)](base::http::ResponseWriter& w,
                                                              base::http::Request& req) {
    // Set before the first check so that refusals carry it as well as drafts.
    w.header().Set("Cache-Control", "no-store");
    const std::optional<base::uuid::Uuid> actor = platform::auth::ActorID(req.ctx);
    if (!actor || actor->IsNil()) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
    auto user = users->CurrentUserOf(req.ctx, *actor);
    if (!user) {
      // Only this error means the caller is unknown; any other failure to load the user is a
      // server error.
      if (base::Is(user.error(), quoteaccess::ErrUnauthenticated)) {
        return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
      }
      return base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
    }
    // Every active member reviews every inquiry's draft; no administrator role is needed.
    if (user->is_system_administrator || user->company_access_stage != "ACTIVE") {
      // The administrator flag alone leads here, even when the company stage is ACTIVE.
      return base::http::WriteJsonError(w, 403, "FORBIDDEN");
    }
    // The second test catches a bare "?" at the end of the target, which leaves the query string
    // empty.
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
      return base::http::WriteJsonError(w, 404, "NOT_FOUND");
    }
    // Accepts the plain, braced, "urn:uuid:" and hyphenless spellings of an id; the nil id is
    // refused like one that does not parse.
    auto inquiry = base::uuid::ParseAnyForm(req.PathValue("inquiryId"));
    if (!inquiry || inquiry->IsNil()) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");

    // Find is given the response writer and answers an unmatched request itself, so a null result
    // needs no further reply.
    if (const CandidateServe* serve = kCandidateTable.Find(w, req)) {
      (*serve)(w, req, *store, *inquiry);
    }
  };
}

}  // namespace lineinquirysync
