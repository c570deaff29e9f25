/*
 * Stores execution cases as JSON documents in PostgreSQL and applies commands to them. A new case
 * holds a name and an acceptance basis, and may copy in a won quote version's document, from which
 * its lines and stages are built. A command does its pool reads first, then opens a transaction,
 * locks the case row and goes through capability, replay, revision and evidence checks before the
 * ledger functions change the document in memory. The changed document and the recorded answer
 * commit together, so a repeated operation is answered from the record. The right to read a case
 * comes from the grants inside its document.
 */
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/row.h"
#include "base/unicode/unicode.h"
#include "internal/executionbilling/cases/case_row.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/pricing.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "platform/standin/standin.h"

namespace executionbilling {
namespace {

using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
using ledger::ErrNotFound;
using ledger::ErrOperation;

// JSON null counts as absent, and so does a lookup in something that is not an object, so callers
// test one pointer. The result points into `o` and must not outlive it.
const Value* Member(const Value& o, std::string_view key) {
  const Value* v = o.is_object() ? o.Find(key) : nullptr;
  return v != nullptr && !v->is_null() ? v : nullptr;
}
// Missing, null and non-string members give the same empty view, so a caller cannot tell them
// apart. The view borrows from `o`; copy it before `o` changes or goes away.
std::string_view Str(const Value& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string_view();
}

}  // namespace

// Lines and stages of the case's source quote document.
base::Error ImportSource(Value& c) {
  // `doc`, `nodes` and `installments` point into `c`, so `c` is not modified until both new arrays
  // are built.
  const Value* doc = Member(c, "sourceDocument");
  if (doc == nullptr || !doc->is_object()) return ErrInvalid;
  const Value* nodes = Member(*doc, "nodes");
  const Value* installments = Member(*doc, "installments");
  // Absent or null `nodes` and `installments` are accepted; a member that is present with another
  // type is refused.
  if ((nodes != nullptr && !nodes->is_array()) ||
      (installments != nullptr && !installments->is_array())) {
    return ErrInvalid;
  }
  Value lines = Value::Array();
  if (base::Error err = ledger::ImportLines(*doc, lines)) return err;
  Value stages = Value::Array();
  if (installments != nullptr) {
    for (const Value& in : installments->elements()) {
      const Value* gross = Member(in, "grossAmount");
      // Member gives nullptr for an installment that is not an object, which would look like a
      // missing amount, so the object test is needed here. A missing amount becomes 0, while one
      // that Int64() cannot yield fails the whole import.
      if (!in.is_object() || (gross != nullptr && (!gross->is_number() || !gross->Int64()))) {
        return ErrInvalid;
      }
      const std::string_view name = Str(in, "name");
      // An installment {"id":"a","grossAmount":105} becomes a stage with id "a", name "Payment
      // stage", grossAmount 105, revision 1 and no conditions.
      stages.Push(Value::Object()
                      .Set("id", Value::String(Str(in, "id")))
                      .Set("name", Value::String(name.empty() ? "Payment stage" : name))
                      .Set("grossAmount", Value::Number(gross ? *gross->Int64() : 0))
                      .Set("revision", Value::Number(1))
                      .Set("conditions", Value::Array()));
    }
  }
  // Both arrays are set together at the end, so a failed import leaves the case without half of
  // its lines and stages.
  c.Set("lines", std::move(lines));
  c.Set("stages", std::move(stages));
  return {};
}

// `devices_` is built from the members `pool_`, `clock_` and `access_`, since the parameters have
// been moved from by then. Members initialise in declaration order, so those three must stay
// declared before `devices_`.
Store::Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::Store> access,
             std::shared_ptr<attachments::Store> files, std::string attachment_dir)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      access_(std::move(access)),
      files_(std::move(files)),
      attachment_dir_(std::move(attachment_dir)),
      devices_(pool_, clock_, access_),
      reverifier_(sibling::NewReportReverifier(*this)) {}

void Store::SetSiblingDeliveries(std::shared_ptr<sibling::delivery::SiblingDeliveries> deliveries) {
  deliveries_ = std::move(deliveries);
}

// Replaces the reverifier built by the constructor. Commands that touch reports call it without a
// null test, so it must not be null.
void Store::SetReportReverifier(std::shared_ptr<ReportReverifier> reverifier) {
  reverifier_ = std::move(reverifier);
}

// Lists the winning versions a case can be started from, newest save first. An actor who may view
// all quotes gets them regardless of creator; another actor gets those whose quote case they
// created.
base::Result<std::vector<SourceVersion>> Store::Sources(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  // The LEFT JOIN keeps versions that have no state row: their voided_at and deleted_at read as
  // NULL and pass the tests. Create applies the same won, voided and deleted conditions to the
  // version it is given.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT v.id::text, c.id::text, COALESCE(c.quote_number, ''), v.version_no, "
                  "v.customer_name, COALESCE(v.project_name, ''), v.gross_total "
                  "FROM quote_cases c JOIN quote_versions v ON v.id = c.winning_version_id "
                  "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
                  "WHERE c.outcome = 'WON' AND c.deleted_at IS NULL AND s.voided_at IS NULL "
                  "AND s.deleted_at IS NULL AND ($1 OR c.created_by = $2) ORDER BY v.saved_at DESC",
                  access->CanViewAllQuotes(), actor);
  if (!rows) return base::Fail(rows.error());
  std::vector<SourceVersion> out;
  for (const base::pg::Row& r : *rows) {
    SourceVersion s;
    // Indexes follow the column order of the SELECT, so a column added in the middle shifts the
    // ones after it.
    s.version_id = r.Get<std::string>(0).value_or("");
    s.case_id = r.Get<std::string>(1).value_or("");
    s.quote_number = r.Get<std::string>(2).value_or("");
    s.version_no = r.Get<int64_t>(3).value_or(0);
    s.customer_name = r.Get<std::string>(4).value_or("");
    s.project_name = r.Get<std::string>(5).value_or("");
    s.gross_total = r.Get<int64_t>(6).value_or(0);
    out.push_back(std::move(s));
  }
  return out;
}

// Builds the whole document in memory and stores it with one INSERT, so a failure on the way
// leaves nothing behind and no transaction is needed. The actor becomes the owner.
base::Result<Value> Store::Create(const base::Context& ctx, const base::uuid::Uuid& actor,
                                  const CreateInput& input) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  if (!ledger::NonBlank(input.name) || !ledger::NonBlank(input.acceptance_basis)) {
    return base::Fail(ErrInvalid);
  }
  // The creator gets the manage capability without asking. Initial capabilities may add review and
  // finance, with repeats dropped: review, review, finance gives manage, review, finance. Other
  // names are refused.
  Value grants = Value::Array().Push(Value::String(ledger::kManage));
  for (const std::string& cap : input.initial_capabilities) {
    if (cap != ledger::kReview && cap != ledger::kFinance) return base::Fail(ErrInvalid);
    bool held = false;
    for (const Value& e : grants.elements()) held = held || e.string_value() == cap;
    if (!held) grants.Push(Value::String(cap));
  }
  const base::Time now = clock_();
  const base::uuid::Uuid id = base::uuid::NewV4();
  Value c = Value::Object()
                .Set("id", Value::String(id.ToString()))
                .Set("revision", Value::Number(1))
                .Set("name", Value::String(input.name))
                .Set("ownerId", Value::String(actor.ToString()))
                .Set("acceptanceBasis", Value::String(input.acceptance_basis))
                .Set("grants", Value::Object().Set(actor.ToString(), std::move(grants)));
  // The collections exist as empty arrays from the start, even when there is no source quote.
  // ImportSource later replaces `lines` and `stages`.
  for (std::string_view key : {"capabilities", "lines", "stages", "assignments", "reports",
                               "estimates", "payments", "invoices", "imports", "events"}) {
    c.Set(key, Value::Array());
  }
  // Has to follow the loop above, which would otherwise reset `events` and lose the CREATE entry.
  ledger::AppendEvent(c, "CREATE", actor, now);
  if (input.source_version_id) {
    base::Result<base::uuid::Uuid> version = base::uuid::ParseAnyForm(*input.source_version_id);
    if (!version) return base::Fail(ErrInvalid);
    // Asked before the version is read, so an actor without the right to see it gets the access
    // error and not the ErrInvalid that tells of a version that does not qualify.
    if (base::Error err = access_->RequireVersionView(ctx, actor, *version)) return base::Fail(err);
    base::Result<base::pg::Rows> rows =
        pool_.Query(ctx,
                    "SELECT v.quote_case_id::text, v.document::text FROM quote_versions v "
                    "JOIN quote_cases c ON c.id = v.quote_case_id AND c.winning_version_id = v.id "
                    "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
                    "WHERE v.id = $1 AND c.outcome = 'WON' AND c.deleted_at IS NULL "
                    "AND s.voided_at IS NULL AND s.deleted_at IS NULL",
                    *version);
    if (!rows) return base::Fail(rows.error());
    // No row means the version is not its quote's current winner, the quote is not won or is
    // deleted, or the version is voided or deleted.
    if (rows->empty()) return base::Fail(ErrInvalid);
    base::Result<Value> doc =
        base::json::Parse((*rows)[0].Get<std::string>(1).value_or(""),
                          {.max_bytes = ledger::kMaxCaseDocumentBytes, .max_depth = 512});
    if (!doc) return base::Fail(ErrInvalid);
    // Kept in the form the caller sent, not normalised, so readers have to parse it with
    // ParseAnyForm, as CheckCaseAttachment does.
    c.Set("sourceVersionId", Value::String(*input.source_version_id));
    c.Set("sourceCaseId", Value::String((*rows)[0].Get<std::string>(0).value_or("")));
    // ImportSource reads `sourceDocument` from the case itself, so this must be set before the
    // call.
    c.Set("sourceDocument", std::move(*doc));
    if (base::Error err = ImportSource(c)) return base::Fail(err);
    // When automatic pricing is unavailable the case is still created; other segment errors stop
    // it.
    if (base::Error err = ledger::EnsureSegments(c);
        err && !base::Is(err, ledger::ErrAutomaticPricingUnavailable)) {
      return base::Fail(err);
    }
  }
  const std::string encoded = ledger::EncodeCase(c);
  // Measured on the encoded case, which holds the source document plus the lines and stages
  // derived from it. A source that passed the parse limit can therefore still make the case too
  // large.
  if (encoded.size() > ledger::kMaxCaseDocumentBytes) return base::Fail(ErrInvalid);
  // The revision column starts at 1 like the document's own `revision`, and both timestamps take
  // the same instant.
  base::Result<int64_t> done = pool_.Exec(
      ctx,
      "INSERT INTO execution_billing_cases (id, owner_id, revision, document, created_at, "
      "updated_at) VALUES ($1, $2, 1, $3::jsonb, $4::timestamptz, $4::timestamptz)",
      id, actor, encoded, ledger::Timestamp(now));
  if (!done) return base::Fail(done.error());
  return c;
}

// A case that does not exist and one where the actor has no grants give the same ErrNotFound, so
// the answer does not reveal that the case exists. Quote access is resolved just for its failure;
// its rights are not consulted here.
base::Result<Value> Store::Get(const base::Context& ctx, const base::uuid::Uuid& actor,
                               const base::uuid::Uuid& case_id) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx, "SELECT document::text FROM execution_billing_cases WHERE id = $1", case_id);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNotFound);
  base::Result<Value> c = ledger::DecodeKeptCase((*rows)[0].TakeText(0).value_or(""));
  if (!c) return base::Fail(c.error());
  if (ledger::GrantsOf(*c, actor) == nullptr) return base::Fail(ErrNotFound);
  return c;
}

base::Result<std::vector<CaseListEntry>> Store::List(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  // The jsonb operator ? tests for a top-level key, which works because grants are keyed by the
  // actor's id in its ToString form, as Create writes it.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT document::text FROM execution_billing_cases "
                  "WHERE document->'grants' ? $1 ORDER BY updated_at DESC",
                  actor.ToString());
  if (!rows) return base::Fail(rows.error());
  std::vector<CaseListEntry> out;
  for (const base::pg::Row& r : *rows) {
    base::Result<Value> c = ledger::DecodeCase(r.Get<std::string>(0).value_or(""));
    // One document that fails to decode fails the whole list rather than being left out.
    if (!c) return base::Fail(c.error());
    const Value* grants = ledger::GrantsOf(*c, actor);
    if (grants == nullptr) continue;
    CaseListEntry e;
    e.id = Str(*c, "id");
    e.name = Str(*c, "name");
    const Value* revision = Member(*c, "revision");
    e.revision = revision != nullptr ? revision->Int64().value_or(0) : 0;
    // A grants entry that is not an array is shown as no capabilities.
    e.capabilities = grants->is_array() ? *grants : Value::Array();
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The checks of one attachment version named for a case, in their order. `view` is the actor's
// view of the version; `q` reads through the pool or in the caller's transaction.
template <class Querier>
base::Error CheckCaseAttachment(const base::Context& ctx, Querier& q, bool have_files,
                                const Value& c, std::string_view version_id,
                                const std::function<base::Error(const base::uuid::Uuid&)>& view) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(version_id);
  base::Result<base::uuid::Uuid> source = base::uuid::ParseAnyForm(Str(c, "sourceVersionId"));
  // A case made without a source quote has no `sourceVersionId` to parse, so naming an attachment
  // for it is invalid input.
  if (!id || !source || !have_files) return ErrInvalid;
  // The view comes before the link test, so a version that is both hidden from the actor and not
  // linked answers with the view's error, not ErrForbidden.
  if (base::Error err = view(*id)) return err;
  // The link is to the attachment, not to one version of it: a version passes when its attachment
  // is linked to the source quote version and that link is not detached.
  base::Result<base::pg::Rows> rows =
      q.Query(ctx,
              "SELECT 1 FROM attachment_versions av JOIN quote_version_attachments qa "
              "ON qa.attachment_id = av.attachment_id AND qa.detached_at IS NULL "
              "WHERE av.id = $1 AND qa.quote_version_id = $2",
              *id, *source);
  if (!rows) return rows.error();
  return rows->empty() ? ErrForbidden : base::Error();
}

}  // namespace

// Reads through the pool, both for the view and the link, so it must not be called by a thread
// that holds a transaction. ExecuteLocked uses CheckAssignedAttachments instead.
base::Error Store::ValidateAttachment(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const Value& c, std::string_view version_id) {
  return CheckCaseAttachment(ctx, pool_, files_ != nullptr, c, version_id,
                             [&](const base::uuid::Uuid& id) {
                               return access_->RequireAttachmentVersionView(ctx, actor, id);
                             });
}

// Runs one command in three steps: reads that need the pool, the locked work in ExecuteLocked,
// then the commit. A replayed answer passes through the same commit with nothing written.
base::Result<Value> Store::Execute(const base::Context& ctx, const base::uuid::Uuid& actor,
                                   const base::uuid::Uuid& case_id,
                                   const ledger::Command& command) {
  // Revisions start at 1, so a lower expected revision cannot match a case. A nil operation id is
  // refused because operations are told apart by it.
  if (command.operation_id.IsNil() || command.expected_revision < 1) {
    return base::Fail(ErrInvalid);
  }
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  // Quote access reads through the pool, which a thread holding a transaction may not use, so
  // a supplement's source is read before the case is locked; its error counts only in its turn.
  std::optional<base::Result<std::string>> segment_source;
  // DecodeValue returns an error, so the negation means the payload decoded. One that does not
  // decode is passed over here, and ExecuteLocked answers ErrInvalid once the capability, replay
  // and revision checks are done.
  if (command.type == "ADD_CONTRACT_SEGMENT" && command.has_payload &&
      !ledger::DecodeValue(command.payload, command.type)) {
    segment_source = SegmentSource(ctx, actor, Str(command.payload, "sourceVersionId"));
  }
  // Likewise the actor's view of each attachment an assignment names; the rest of their checks
  // run under the lock, and each view's error counts only in its turn.
  std::vector<base::Error> attachment_views;
  if (command.type == "ASSIGN" && command.has_payload &&
      !ledger::DecodeValue(command.payload, "ASSIGN")) {
    const Value* ids = Member(command.payload, "attachmentVersionIds");
    for (const Value& id : ids != nullptr ? ids->elements() : std::span<const Value>()) {
      base::Result<base::uuid::Uuid> parsed =
          base::uuid::ParseAnyForm(id.is_string() ? id.string_value() : "");
      // An id that does not parse still adds an empty entry, because views are matched to ids by
      // position. With ["photo", X], the view of X must sit at index 1; CheckCaseAttachment
      // refuses "photo" by itself.
      attachment_views.push_back(parsed ? access_->RequireAttachmentVersionView(ctx, actor, *parsed)
                                        : base::Error());
    }
  }
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  base::Result<Value> result =
      ExecuteLocked(ctx, *tx, actor, case_id, command, segment_source, attachment_views);
  // Returns before Commit, so what ExecuteLocked wrote before failing is not kept.
  if (!result) return result;
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return result;
}

namespace {

// The digest of the whole command, over its canonical JSON.
std::string CommandDigest(const ledger::Command& command) {
  // The expected revision is part of the digest, so resending an operation id with the same
  // payload but another expected revision counts as a different command and Replay refuses it.
  return ledger::Hash(Value::Object()
                          .Set("expectedRevision", Value::Number(command.expected_revision))
                          .Set("operationId", Value::String(command.operation_id.ToString()))
                          .Set("type", Value::String(command.type))
                          .Set("payload", command.payload));
}

// The recorded answer of the same operation made before, with the case's grants as they are now
// (ErrOperation when its digest or actor differ); nullopt when the operation is new.
base::Result<std::optional<Value>> Replay(const base::Context& ctx, base::pg::Tx& tx,
                                          const Value& c, const base::uuid::Uuid& case_id,
                                          const ledger::Command& command,
                                          const base::uuid::Uuid& actor,
                                          const std::string& digest) {
  // Runs while the case row is locked. When the same operation arrives twice at once, the second
  // waits for the first to finish and then finds its record here.
  base::Result<base::pg::Rows> previous = tx.Query(
      ctx,
      "SELECT request_hash, response::text, actor_id::text FROM execution_billing_operations "
      "WHERE case_id = $1 AND operation_id = $2",
      case_id, command.operation_id);
  if (!previous) return base::Fail(previous.error());
  if (previous->empty()) return std::optional<Value>();
  const base::pg::Row& row = (*previous)[0];
  if (row.Get<std::string>(0).value_or("") != digest ||
      row.Get<std::string>(2).value_or("") != actor.ToString()) {
    return base::Fail(ErrOperation);
  }
  base::Result<Value> recorded = ledger::DecodeCase(row.Get<std::string>(1).value_or(""));
  if (!recorded) return base::Fail(ErrInvalid);
  const Value* grants = c.Find("grants");
  // The rest of the answer stays as recorded, even if the case has moved on since. Grants alone
  // are refreshed, so an old answer does not show rights that have since changed.
  recorded->Set("grants", grants != nullptr ? *grants : Value());
  return std::optional<Value>(std::move(*recorded));
}

// GRANT: a target that is an active local user of the actor's organisation (two missing
// organisations count as the same).
base::Error CheckGrantTarget(const base::Context& ctx, base::pg::Tx& tx,
                             const ledger::Command& command, const base::uuid::Uuid& actor) {
  if (!command.has_payload || ledger::DecodeValue(command.payload, "GRANT")) return ErrInvalid;
  base::Result<base::uuid::Uuid> target = base::uuid::ParseAnyForm(Str(command.payload, "userId"));
  if (!target || target->IsNil()) return ErrInvalid;
  // The two aliases are joined without a condition between them, so a row comes back just when
  // both users exist and the tests hold. An actor without a local_users row is thus refused with
  // ErrForbidden.
  base::Result<base::pg::Rows> users =
      tx.Query(ctx,
               "SELECT 1 FROM local_users t, local_users a WHERE t.id = $1 AND a.id = $2 "
               "AND t.is_active AND t.tarnvik_organization_id IS NOT DISTINCT FROM "
               "a.tarnvik_organization_id",
               *target, actor);
  if (!users) return users.error();
  return users->empty() ? ErrForbidden : base::Error();
}

// ASSIGN: every attachment version it names, in order, passes the case's attachment checks; the
// actor's view of each was asked before the lock (views).
base::Error CheckAssignedAttachments(const base::Context& ctx, base::pg::Tx& tx, bool have_files,
                                     const Value& c, const ledger::Command& command,
                                     std::span<const base::Error> views) {
  if (!command.has_payload || ledger::DecodeValue(command.payload, "ASSIGN")) return ErrInvalid;
  const Value* ids = Member(command.payload, "attachmentVersionIds");
  const std::span<const Value> listed = ids != nullptr ? ids->elements() : std::span<const Value>();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Value& id = listed[i];
    // Execute built the views from the same payload, one per id, so the indexes line up. The
    // fallback keeps the access in bounds if the caller passes fewer.
    const base::Error view = i < views.size() ? views[i] : base::Error();
    // Hands over the view read earlier at the point where the check asks for it, which keeps the
    // errors in list order: an unlinked version followed by a hidden one gives ErrForbidden, and
    // the reverse order gives the view's error.
    if (base::Error err =
            CheckCaseAttachment(ctx, tx, have_files, c, id.is_string() ? id.string_value() : "",
                                [&](const base::uuid::Uuid&) { return view; })) {
      return err;
    }
  }
  return {};
}

// The sibling report behind CONFIRM_REPORT and ADD_FEEDBACK verified again; nothing for the
// other commands.
base::Error ReverifyReport(const base::Context& ctx, base::pg::Tx& tx,
                           const std::shared_ptr<ReportReverifier>& reverifier, Value& c,
                           const ledger::Command& command, const base::uuid::Uuid& actor) {
  if (command.type == "CONFIRM_REPORT") {
    return reverifier->ReportConfirmation(ctx, tx, c, command.payload, actor);
  }
  if (command.type == "ADD_FEEDBACK") {
    return reverifier->ReportFeedback(ctx, tx, c, command.payload, actor);
  }
  return {};
}

}  // namespace

// Does the work of one command inside the caller's transaction and leaves the commit to Execute.
// The order of the checks decides which error the caller sees, so moving one changes the answers.
base::Result<Value> Store::ExecuteLocked(const base::Context& ctx, base::pg::Tx& tx,
                                         const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& case_id,
                                         const ledger::Command& command,
                                         const std::optional<base::Result<std::string>>& source,
                                         std::span<const base::Error> attachment_views) {
  base::Result<cases::LockedCase> locked = cases::LockCase(ctx, tx, case_id);
  if (!locked) return base::Fail(locked.error());
  Value& c = locked->c;
  // Comes before the replay, so an actor who has lost the capability is refused even when
  // repeating an operation of their own that succeeded.
  if (!ledger::Has(c, ledger::CapabilityFor(command.type), actor)) return base::Fail(ErrForbidden);
  const std::string digest = CommandDigest(command);
  base::Result<std::optional<Value>> replay = Replay(ctx, tx, c, case_id, command, actor, digest);
  if (!replay) return base::Fail(replay.error());
  // Must come before the revision test. A command sent with expected revision 1 moves the case to
  // 2; its resend still says 1 and would get ErrConflict instead of the recorded answer.
  if (*replay) return std::move(**replay);

  if (locked->revision != command.expected_revision) return base::Fail(ErrConflict);
  // These checks need the database, which ledger::Apply is not given, so they run here before the
  // case is changed.
  if (command.type == "GRANT") {
    if (base::Error err = CheckGrantTarget(ctx, tx, command, actor)) return base::Fail(err);
  } else if (command.type == "ASSIGN") {
    if (base::Error err =
            CheckAssignedAttachments(ctx, tx, files_ != nullptr, c, command, attachment_views)) {
      return base::Fail(err);
    }
  }
  std::string segment_document;
  if (command.type == "ADD_CONTRACT_SEGMENT") {
    // Finance is required on top of the capability that CapabilityFor names for the command.
    if (!ledger::Has(c, ledger::kFinance, actor)) return base::Fail(ErrForbidden);
    if (!command.has_payload || ledger::DecodeValue(command.payload, command.type)) {
      return base::Fail(ErrInvalid);
    }
    // `source` has two layers: an empty optional means the source was not read, and a failed
    // Result means the read gave an error, which is reported here, after the checks that precede
    // it.
    if (!source) return base::Fail(ErrInvalid);
    if (!*source) return base::Fail(source->error());
    segment_document = **source;
  }
  // Checks the report against the case as it was locked, before the command changes it.
  if (base::Error err = ReverifyReport(ctx, tx, reverifier_, c, command, actor)) {
    return base::Fail(err);
  }
  const base::Time now = clock_();
  // Both branches change the locked case in memory. An error here leaves the stored row as it was,
  // since WriteCase has not run yet.
  if (base::Error err =
          command.type == "ADD_CONTRACT_SEGMENT"
              ? ledger::AddContractSegment(c, now, actor, command.payload, segment_document)
              : ledger::Apply(c, now, actor, command)) {
    return base::Fail(err);
  }
  // Repeats the check on the case as the command left it, while a failure can still stop the
  // write.
  if (base::Error err = ReverifyReport(ctx, tx, reverifier_, c, command, actor)) {
    return base::Fail(err);
  }

  // Has to run before the INSERT below, which copies `document` out of this row; in the other
  // order the recorded answer would be the case before the command.
  if (base::Error err = cases::WriteCase(ctx, tx, *locked, now)) return base::Fail(err);
  // The response is the document just written, taken from the row rather than sent again: the
  // server then neither reads the bytes into jsonb a second time nor compresses them again, which
  // on a large case costs as much as the whole update.
  base::Result<int64_t> recorded = tx.Exec(
      ctx,
      "INSERT INTO execution_billing_operations (case_id, operation_id, actor_id, request_hash, "
      "response) SELECT id, $2, $3, $4, document FROM execution_billing_cases WHERE id = $1",
      case_id, command.operation_id, actor, digest);
  if (!recorded) return base::Fail(recorded.error());
  // `c` is a reference into `locked`, so without the move the whole document would be copied into
  // the result.
  return std::move(c);
}

}  // namespace executionbilling
