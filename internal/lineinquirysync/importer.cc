/*
 * Turns an RFQ offered by the gateway into a local inquiry and keeps track of its acknowledgement.
 * Importer::Import runs one Import object in one transaction: it locks the RFQ, finds or creates
 * the inquiry, adds unseen messages and attachments, and makes sure an ack attempt with a fixed
 * idempotency key exists for this content version. SyncOrchestrator::ImportAndAck then sends the
 * ack and stores its outcome through MarkAcked or RecordAckError; attempts left open are found
 * again by ListPendingAcks. An import becomes eligible for an answer only when the ack of its
 * current version is marked and that version brought new text.
 */
#include "internal/lineinquirysync/importer.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "base/log/logger.h"
#include "base/pg/param.h"
#include "base/pg/row_scanner.h"
#include "base/pg/tx.h"
#include "base/unicode/unicode.h"
#include "internal/inquiries/inquiries.h"

namespace lineinquirysync {
namespace {

using base::pg::Param;

// Stands in wherever an entry needs text and the messages offer none: as the original inquiry when
// no message has visible text, and as a supplement made of nothing but whitespace.
constexpr std::string_view kFileEvidenceText = "LINE file evidence received";
constexpr std::string_view kOriginalInquiry = "ORIGINAL_INQUIRY";
constexpr std::string_view kCustomerSupplement = "CUSTOMER_SUPPLEMENT";
// Upper bound for one ListPendingAcks call; the rest has to wait until earlier attempts are
// acknowledged.
constexpr size_t kMaxPendingAcks = 50;

// Gateway codes that may be stored as they came. Any other code is replaced by GATEWAY_ERROR, so
// text chosen by the remote side does not reach the database. SERVICE_UNAVAILABLE is also used
// locally when the gateway could not be reached.
constexpr std::array<std::string_view, 8> kSafeGatewayAckCodes = {
    "SYNC_CREDENTIAL_INVALID", "INSTALLATION_MISMATCH",
    "VALIDATION_ERROR",        "SERVICE_UNAVAILABLE",
    "RFQ_NOT_FOUND",           "IDEMPOTENCY_CONFLICT",
    "RFQ_SOURCE_STALE",        "RFQ_LOCAL_IDENTITY_CONFLICT",
};
// Codes that safeAckErrorCode makes itself. RecordAckError accepts only this list and the one
// above, so a new code returned there must be added here too, or recording it fails with
// ErrInvalidRequest.
constexpr std::array<std::string_view, 4> kLocalAckCodes = {"GATEWAY_ERROR", "INVALID_REQUEST",
                                                            "MALFORMED_RESPONSE", "ACK_FAILED"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

Param TimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }
// Text form for times sent inside an array parameter, where the SQL casts the whole column to
// timestamptz[].
std::optional<std::string> TimeText(base::Time t) {
  return base::pg::FormatTimestamptz(t.UnixMicros());
}

bool HasNonSpace(std::string_view text) { return !base::unicode::TrimSpace(text).empty(); }

// The evidence table refuses a text that btrim (spaces only) leaves empty; such a message carries
// nothing to record, and storing it would fail the import on every run for good.
bool BlankText(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

// Orders by receive time and, for equal times, by id, so the result does not depend on the order
// in the answer. It decides which text opens the inquiry and how supplements are numbered. The
// pointers refer into rfq.Messages and are valid only while that vector is unchanged.
std::vector<const Message*> InMessageOrder(const RFQ& rfq) {
  std::vector<const Message*> order;
  order.reserve(rfq.Messages.size());
  for (const Message& m : rfq.Messages) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const Message* a, const Message* b) {
    if (a->ReceivedAt != b->ReceivedAt) return a->ReceivedAt < b->ReceivedAt;
    return a->ID < b->ID;
  });
  return order;
}

// The state of the import as this run knows it: read from the locked row, or built by Create
// before the row exists. Run updates it alongside the database, because the result is computed
// from it.
struct ImportRow {
  base::uuid::Uuid id;
  base::uuid::Uuid inquiry;
  std::string source_hash;
  // The version whose text may be answered; empty when the latest change brought no new text.
  std::optional<std::string> candidate_hash;
  bool eligible = false;
  bool answer_supported = false;
};

// The fields in which a repeated message must agree with the stored one.
struct StoredMessage {
  std::string kind;
  std::optional<std::string> text;
  base::Time received_at;
};

struct StoredAttachment {
  std::string file_name, media_type, content_hash, download_url;
  std::int64_t content_length = 0;
};

// The work of a single import. It keeps references to the context, transaction and RFQ, which must
// outlive it, and Run may be called once only, since the counters and message_rows_ add up and are
// not reset.
class Import {
 public:
  Import(const base::Context& ctx, base::pg::Tx& tx, const RFQ& rfq, base::Time now)
      : ctx_(ctx), tx_(tx), rfq_(rfq), now_(now) {}

  base::Result<ImportResult> Run();

 private:
  base::Error RequireSystemActor();
  base::Result<std::optional<ImportRow>> ReadImport();
  base::Result<ImportRow> Create();
  base::Error InsertImport(const ImportRow& row);
  // Checks the RFQ's messages against the stored ones and appends the supplements; the new
  // message rows wait in message_rows_ for InsertMessages.
  base::Error ImportMessages(const ImportRow& row, bool created);
  base::Error InsertMessages(const ImportRow& row);
  base::Error ImportAttachments(const ImportRow& row, bool created);
  base::Error EnsureAttempt(const ImportRow& row, ImportResult& result);

  const base::Context& ctx_;
  base::pg::Tx& tx_;
  const RFQ& rfq_;
  const base::Time now_;
  // Dereferenced without a check, so kSystemActorID must remain a valid UUID.
  const base::uuid::Uuid actor_ = *base::uuid::Parse(kSystemActorID);
  // Set by Create alone. ImportMessages reads it only for a new import, where Create has run
  // before.
  base::uuid::Uuid original_entry_;
  int new_messages_ = 0;
  // Counts texts recorded in this run, the one linked to the original entry included. Above zero,
  // it makes the version a candidate for an answer.
  int new_texts_ = 0;
  using Column = std::vector<std::optional<std::string>>;
  // ids, gateway ids, kinds, texts, receive times, entry ids
  std::tuple<Column, Column, Column, Column, Column, Column> message_rows_;
};

// The entries are written in this user's name, so the row must exist exactly as expected: a SYSTEM
// role, inactive and without administrator rights. A row that differs in one of these is treated
// like a missing one.
base::Error Import::RequireSystemActor() {
  auto rows = tx_.Query(ctx_,
                        "SELECT 1 FROM local_users WHERE id = $1 AND external_subject = "
                        "'system:line-sync' AND local_role = 'SYSTEM' AND NOT is_active AND "
                        "NOT is_system_administrator",
                        actor_);
  if (!rows) return base::Wrap(rows.error(), "read line sync system actor");
  return rows->empty() ? ErrSystemActor : base::Error();
}

// Returns an empty optional when the RFQ is new. FOR UPDATE has no row to lock in that case, which
// is why Run takes the advisory lock first; for an existing row it also holds off MarkAcked until
// this transaction ends.
base::Result<std::optional<ImportRow>> Import::ReadImport() {
  auto rows = tx_.Query(ctx_,
                        "SELECT id::text, local_inquiry_todo_id::text, source_hash, "
                        "answer_candidate_source_hash, answer_eligible_at IS NOT NULL, "
                        "answer_supported FROM line_gateway_imports WHERE gateway_rfq_id = $1 "
                        "FOR UPDATE",
                        Param::Uuid(rfq_.ID));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read line import"));
  if (rows->empty()) return std::optional<ImportRow>();
  base::pg::RowScanner s((*rows)[0]);
  // The scanner hands out columns one after another and braced initializers are evaluated in
  // order, so these fields must stay in the order of the SELECT list.
  ImportRow row{.id = s.Id(),
                .inquiry = s.Id(),
                .source_hash = s.Get<std::string>(),
                .candidate_hash = s.Get<std::optional<std::string>>(),
                .eligible = s.Get<bool>(),
                .answer_supported = s.Get<bool>()};
  if (base::Error err = s.Finish("line import")) return base::Fail(err);
  return std::optional<ImportRow>(std::move(row));
}

base::Result<ImportRow> Import::Create() {
  std::string original(kFileEvidenceText);
  for (const Message* m : InMessageOrder(rfq_)) {
    if (m->Kind == "TEXT" && m->Text && HasNonSpace(*m->Text)) {
      original = *m->Text;
      break;
    }
  }
  inquiries::CreateInput input;
  input.personal_customer_snapshot = R"({"name":"LINE customer"})";
  input.title = "LINE inquiry";
  input.status = "NEEDS_FOLLOW_UP";
  input.original_inquiry = std::move(original);
  auto created = inquiries::Store::CreateInTransaction(ctx_, tx_, actor_, input, now_);
  if (!created) return base::Fail(created.error());
  // Kept so that ImportMessages can link a message to the entry that already exists.
  original_entry_ = created->original_entry_id;
  ImportRow row;
  row.id = base::uuid::NewV4();
  row.inquiry = created->inquiry_id;
  row.answer_supported = rfq_.AnswerSupported;
  return row;
}

// A new import row goes in once its messages are known, with the values an update after them
// would give it, so that a first import writes the row once.
base::Error Import::InsertImport(const ImportRow& row) {
  // The CASE gives the candidate hash the value of source_hash when the import has text and NULL
  // otherwise. Run sets row.candidate_hash by the same rule afterwards; the two must be changed
  // together.
  auto inserted = tx_.Exec(
      ctx_,
      "INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, source_hash, "
      "imported_at, updated_at, answer_customer_ref, answer_customer_ref_captured, "
      "answer_supported, answer_candidate_source_hash) "
      "VALUES ($1, $2, $3, $4, $5, $5, $6, true, $7, CASE WHEN $8 THEN $4 END)",
      row.id, Param::Uuid(rfq_.ID), row.inquiry, rfq_.SourceHash, TimeParam(now_), rfq_.CustomerRef,
      rfq_.AnswerSupported, new_texts_ > 0);
  return inserted ? base::Error() : base::Wrap(inserted.error(), "insert line import");
}

// Sorts the messages into already stored, skipped and new. It creates the supplement entries and
// fills message_rows_, but leaves the message rows themselves to InsertMessages, because for a new
// import the row they refer to is not there yet.
base::Error Import::ImportMessages(const ImportRow& row, bool created) {
  std::map<std::string, StoredMessage, std::less<>> stored;
  if (!created) {
    auto rows = tx_.Query(ctx_,
                          "SELECT gateway_message_id::text, message_kind, message_text, "
                          "received_at FROM line_gateway_import_messages "
                          "WHERE line_gateway_import_id = $1",
                          row.id);
    if (!rows) return base::Wrap(rows.error(), "read line messages");
    for (const base::pg::Row& r : *rows) {
      base::pg::RowScanner s(r);
      std::string id = s.Get<std::string>();
      StoredMessage m{.kind = s.Get<std::string>(),
                      .text = s.Get<std::optional<std::string>>(),
                      .received_at = s.Time()};
      if (base::Error err = s.Finish("line message")) return err;
      stored.emplace(std::move(id), std::move(m));
    }
  }

  // New messages in order; supplements are numbered in the same order.
  std::vector<const Message*> fresh;
  std::vector<std::string> supplements;
  std::vector<size_t> supplement_of;  // index into fresh, or npos
  bool linked_original = false;
  for (const Message* m : InMessageOrder(rfq_)) {
    // Stored messages are immutable: the same id with another kind, text or time stops the import.
    // Stored messages that the RFQ no longer lists are not looked at.
    if (auto it = stored.find(m->ID); it != stored.end()) {
      if (it->second.kind != m->Kind || it->second.text != m->Text ||
          it->second.received_at != m->ReceivedAt) {
        return ErrMessageConflict;
      }
      continue;
    }
    // Text may be dereferenced because a TEXT message has one, by the rule that ValidRFQ enforces
    // before a transaction starts. A skipped message is not stored, so it is met and logged again
    // on the next import, and it counts neither as new nor as text.
    if (m->Kind == "TEXT" && BlankText(*m->Text)) {
      base::log::Info("line sync: skipped blank text message {} of RFQ {}", m->ID, rfq_.ID);
      continue;
    }
    fresh.push_back(m);
    // Keeps this vector parallel to fresh. The value npos means no supplement and is right for
    // files and for the text tied to the original entry.
    supplement_of.push_back(std::string::npos);
    if (m->Kind != "TEXT") continue;
    ++new_texts_;
    // The first recorded text of a new import belongs to the original entry and adds no
    // supplement. Take a file, "a" and "b" in a new import: new_texts_ becomes 2, supplements
    // holds only "b", and supplement_of is npos, npos, 0. In a later import the same three would
    // give two supplements.
    if (created && !linked_original) {
      linked_original = true;
      continue;
    }
    supplement_of.back() = supplements.size();
    supplements.push_back(HasNonSpace(*m->Text) ? *m->Text : std::string(kFileEvidenceText));
  }
  // Leaves new_messages_ at zero, which makes InsertMessages do nothing.
  if (fresh.empty()) return {};

  std::vector<inquiries::Entry> entries;
  // New files alone append nothing to the inquiry.
  if (!supplements.empty()) {
    auto appended = inquiries::Store::AppendEntriesInTransaction(
        ctx_, tx_, kCustomerSupplement, supplements, row.inquiry, actor_, now_);
    // Here the missing thing is the inquiry that an existing import points to, so the error is
    // translated into the importer's own.
    if (!appended && base::Is(appended.error(), inquiries::ErrNotFound)) return ErrImportNotFound;
    if (!appended) return appended.error();
    entries = *std::move(appended);
  }

  // Six parallel columns, one value each per message, empty ones included. PostgreSQL's unnest
  // fills shorter arrays with NULL, so a column left out for one message would shift later values
  // onto the wrong rows.
  auto& [ids, gateway_ids, kinds, texts, times, entry_ids] = message_rows_;
  for (size_t i = 0; i < fresh.size(); ++i) {
    const Message& m = *fresh[i];
    ids.emplace_back(base::uuid::NewV4().ToString());
    gateway_ids.emplace_back(m.ID);
    kinds.emplace_back(m.Kind);
    texts.emplace_back(m.Text);
    times.emplace_back(TimeText(m.ReceivedAt));
    // Files have no entry, a text without a supplement number points to the original entry, and
    // the others to theirs. Entry k is taken to belong to supplement k, so the store has to return
    // them in the order given.
    if (m.Kind != "TEXT") {
      entry_ids.emplace_back(std::nullopt);
    } else if (supplement_of[i] == std::string::npos) {
      entry_ids.emplace_back(original_entry_.ToString());
    } else {
      entry_ids.emplace_back(entries[supplement_of[i]].id.ToString());
    }
  }
  new_messages_ = static_cast<int>(fresh.size());
  return {};
}

// Must run after InsertImport on a first import, since every message row carries the import's id.
// One statement writes all rows: the arrays supply what differs, while $2 and $8 repeat the import
// id and the time.
base::Error Import::InsertMessages(const ImportRow& row) {
  if (new_messages_ == 0) return {};
  auto& [ids, gateway_ids, kinds, texts, times, entry_ids] = message_rows_;
  auto inserted = tx_.Exec(
      ctx_,
      "INSERT INTO line_gateway_import_messages (id, line_gateway_import_id, gateway_message_id, "
      "message_kind, message_text, received_at, inquiry_entry_id, created_at) "
      "SELECT m.id, $2, m.gateway_id, m.kind, m.text, m.received_at, m.entry_id, $8 FROM "
      "unnest($1::uuid[], $3::uuid[], $4::text[], $5::text[], $6::timestamptz[], $7::uuid[]) "
      "AS m(id, gateway_id, kind, text, received_at, entry_id)",
      Param::Array(ids), row.id, Param::Array(gateway_ids), Param::Array(kinds),
      Param::Array(texts), Param::Array(times), Param::Array(entry_ids), TimeParam(now_));
  if (!inserted) return base::Wrap(inserted.error(), "insert line messages");
  return {};
}

// Follows the pattern of the messages: compare what is stored, insert what is new. An RFQ without
// attachments returns at once and leaves stored ones in place.
base::Error Import::ImportAttachments(const ImportRow& row, bool created) {
  if (rfq_.Attachments.empty()) return {};
  std::map<std::string, StoredAttachment, std::less<>> stored;
  if (!created) {
    auto rows = tx_.Query(ctx_,
                          "SELECT gateway_attachment_id::text, file_name, media_type, "
                          "content_length, content_hash, download_url "
                          "FROM line_gateway_import_attachments WHERE line_gateway_import_id = $1",
                          row.id);
    if (!rows) return base::Wrap(rows.error(), "read line attachments");
    for (const base::pg::Row& r : *rows) {
      base::pg::RowScanner s(r);
      std::string id = s.Get<std::string>();
      StoredAttachment a;
      a.file_name = s.Get<std::string>();
      a.media_type = s.Get<std::string>();
      a.content_length = s.Get<std::int64_t>();
      a.content_hash = s.Get<std::string>();
      a.download_url = s.Get<std::string>();
      if (base::Error err = s.Finish("line attachment")) return err;
      stored.emplace(std::move(id), std::move(a));
    }
  }
  std::vector<std::optional<std::string>> ids, gateway_ids, names, types, lengths, hashes, urls;
  for (const Attachment& a : rfq_.Attachments) {
    if (auto it = stored.find(a.ID); it != stored.end()) {
      const StoredAttachment& s = it->second;
      // The download URL is part of the comparison, so a gateway that gave the same attachment
      // another URL would have the import refused.
      if (s.file_name != a.FileName || s.media_type != a.MediaType ||
          s.content_length != a.ContentLength || s.content_hash != a.ContentHash ||
          s.download_url != a.DownloadURL) {
        return ErrAttachmentConflict;
      }
      continue;
    }
    ids.emplace_back(base::uuid::NewV4().ToString());
    gateway_ids.emplace_back(a.ID);
    names.emplace_back(a.FileName);
    types.emplace_back(a.MediaType);
    // Array elements travel as text; the SQL casts this column to bigint[].
    lengths.emplace_back(std::to_string(a.ContentLength));
    hashes.emplace_back(a.ContentHash);
    urls.emplace_back(a.DownloadURL);
  }
  if (ids.empty()) return {};
  auto inserted = tx_.Exec(
      ctx_,
      "INSERT INTO line_gateway_import_attachments (id, line_gateway_import_id, "
      "gateway_attachment_id, file_name, media_type, content_length, content_hash, download_url, "
      "created_at) SELECT a.id, $2, a.gateway_id, a.name, a.type, a.length, a.hash, a.url, $9 "
      "FROM unnest($1::uuid[], $3::uuid[], $4::text[], $5::text[], $6::bigint[], $7::text[], "
      "$8::text[]) AS a(id, gateway_id, name, type, length, hash, url)",
      Param::Array(ids), row.id, Param::Array(gateway_ids), Param::Array(names),
      Param::Array(types), Param::Array(lengths), Param::Array(hashes), Param::Array(urls),
      TimeParam(now_));
  if (!inserted) return base::Wrap(inserted.error(), "insert line attachments");
  return {};
}

// Makes sure there is one attempt per import and content version and returns its key. The stable
// key lets a repeated ack be recognized as the same request. A version that comes back after
// another one finds its earlier attempt, with the ack state it had then.
base::Error Import::EnsureAttempt(const ImportRow& row, ImportResult& result) {
  // A version seen for the first time gets its key here; one seen before keeps the key it got
  // then, read under a lock.
  auto inserted = tx_.Query(
      ctx_,
      "INSERT INTO line_gateway_ack_attempts (id, line_gateway_import_id, source_hash, "
      "idempotency_key, created_at) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (line_gateway_import_id, source_hash) DO NOTHING RETURNING idempotency_key",
      base::uuid::NewV4(), row.id, rfq_.SourceHash, base::uuid::NewV4().ToString(),
      TimeParam(now_));
  if (!inserted) return base::Wrap(inserted.error(), "insert line ack attempt");
  // With DO NOTHING, RETURNING gives a row only if this statement inserted it. The attempt is then
  // fresh, and the initial Acked = false and empty error code in the result are right.
  if (!inserted->empty()) {
    base::pg::RowScanner s((*inserted)[0]);
    result.AckIdempotencyKey = s.Get<std::string>();
    return s.Finish("line ack attempt");
  }
  // The conflict shows that the attempt exists, so here a missing row is an error. FOR UPDATE
  // keeps its ack state from changing until the import ends.
  auto attempt = tx_.QueryRow(ctx_,
                              "SELECT idempotency_key, acked_at IS NOT NULL, last_error_code "
                              "FROM line_gateway_ack_attempts WHERE line_gateway_import_id = $1 "
                              "AND source_hash = $2 FOR UPDATE",
                              row.id, rfq_.SourceHash);
  if (!attempt) return base::Wrap(attempt.error(), "read line ack attempt");
  base::pg::RowScanner s(*attempt);
  result.AckIdempotencyKey = s.Get<std::string>();
  result.Acked = s.Get<bool>();
  result.AckErrorCode = s.Get<std::optional<std::string>>().value_or("");
  return s.Finish("line ack attempt");
}

// Fixes the order of the steps: lock, actor check, inquiry, messages, then the import row, message
// rows, attachments and at last the attempt, each of which needs ids from the ones before. It does
// not commit; Importer::Import does so only if no step fails.
base::Result<ImportResult> Import::Run() {
  // Imports of one RFQ, in this process or another, wait here for each other.
  auto locked =
      tx_.Exec(ctx_, "SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))", rfq_.ID);
  if (!locked) return base::Fail(base::Wrap(locked.error(), "lock line import"));
  if (base::Error err = RequireSystemActor()) return base::Fail(err);
  auto existing = ReadImport();
  if (!existing) return base::Fail(existing.error());
  // Decided once under the lock and passed on, because it controls both what is read and how texts
  // are linked.
  const bool created = !existing->has_value();
  ImportRow row;
  if (created) {
    auto made = Create();
    if (!made) return base::Fail(made.error());
    row = *std::move(made);
  } else {
    row = **existing;
  }
  if (base::Error err = ImportMessages(row, created)) return base::Fail(err);
  if (created) {
    if (base::Error err = InsertImport(row)) return base::Fail(err);
    row.candidate_hash =
        new_texts_ > 0 ? std::optional<std::string>(rfq_.SourceHash) : std::nullopt;
  }
  if (base::Error err = InsertMessages(row)) return base::Fail(err);
  if (base::Error err = ImportAttachments(row, created)) return base::Fail(err);

  // An unchanged repeat must not reach the update, which would take away the eligibility already
  // earned. An attachment that is new under the same source hash does not count as a change by
  // itself.
  const bool changed = !created && (row.source_hash != rfq_.SourceHash || new_messages_ > 0 ||
                                    row.answer_supported != rfq_.AnswerSupported);
  if (changed) {
    // Each change clears answer_eligible_at, so the new version needs its own ack. The candidate
    // and the customer reference follow the new version only if it brought text. If version B
    // merely adds a file, the candidate becomes NULL, the former customer reference stays, and
    // marking B as acknowledged will not make it eligible.
    const bool texts = new_texts_ > 0;
    auto updated = tx_.Exec(
        ctx_,
        "UPDATE line_gateway_imports SET source_hash = $2, answer_candidate_source_hash = "
        "CASE WHEN $3 THEN $2 END, answer_customer_ref = CASE WHEN $3 THEN $4 ELSE "
        "answer_customer_ref END, answer_customer_ref_captured = answer_customer_ref_captured "
        "OR $3, answer_supported = $5, answer_eligible_at = NULL, updated_at = $6 WHERE id = $1",
        row.id, rfq_.SourceHash, texts, rfq_.CustomerRef, rfq_.AnswerSupported, TimeParam(now_));
    if (!updated) return base::Fail(base::Wrap(updated.error(), "update line import"));
    // Mirrors what the UPDATE wrote; AnswerEligible below is computed from these fields without
    // reading the row again.
    row.candidate_hash = texts ? std::optional<std::string>(rfq_.SourceHash) : std::nullopt;
    row.eligible = false;
  }

  // The id can be dereferenced since ValidRFQ has passed it. AnswerEligible is true only for a
  // version seen before whose ack was marked earlier; an empty candidate never equals a hash, and
  // a new import starts out not eligible.
  ImportResult result{.GatewayRFQID = *base::uuid::Parse(rfq_.ID),
                      .LocalInquiryID = row.inquiry,
                      .SourceHash = rfq_.SourceHash,
                      .Imported = created,
                      .NewMessageCount = new_messages_,
                      .NewTextMessageCount = new_texts_,
                      .AnswerSupported = rfq_.AnswerSupported,
                      .AnswerEligible = row.candidate_hash == rfq_.SourceHash && row.eligible,
                      .AckIdempotencyKey = {},
                      .Acked = false,
                      .AckErrorCode = {}};
  if (base::Error err = EnsureAttempt(row, result)) return base::Fail(err);
  return result;
}

// The attempt that MarkAcked and RecordAckError change: this key and version, of the import of
// this RFQ and inquiry.
constexpr std::string_view kAttemptMatch =
    "a.line_gateway_import_id = i.id AND i.gateway_rfq_id = $1 AND i.local_inquiry_todo_id = $2 "
    "AND a.source_hash = $3 AND a.idempotency_key = $4";

// Explains an update that changed nothing. An attempt that is already acknowledged counts as
// success, which makes repeated calls harmless; an unknown one, or one still open, gives
// ErrAckAttemptNotFound. It is a template so that it can query inside a transaction as well as
// directly on the pool.
template <typename Queries>
base::Error UnlessAcked(const base::Context& ctx, Queries& q, const base::uuid::Uuid& rfq_id,
                        const base::uuid::Uuid& inquiry_id, std::string_view source_hash,
                        std::string_view key) {
  auto rows = q.Query(ctx,
                      "SELECT a.acked_at IS NOT NULL FROM line_gateway_ack_attempts a, "
                      "line_gateway_imports i WHERE " +
                          std::string(kAttemptMatch),
                      rfq_id, inquiry_id, std::string(source_hash), std::string(key));
  if (!rows) return base::Wrap(rows.error(), "read line ack attempt");
  if (rows->empty()) return ErrAckAttemptNotFound;
  auto acked = (*rows)[0].template Get<bool>(0);
  if (!acked) return acked.error();
  return *acked ? base::Error() : ErrAckAttemptNotFound;
}

}  // namespace

Importer::Importer(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

// Validates before taking a connection, because the steps in Run dereference texts and ids on the
// strength of ValidRFQ.
base::Result<ImportResult> Importer::Import(const base::Context& ctx, const RFQ& rfq) {
  if (!ValidRFQ(rfq)) return base::Fail(ErrInvalidRFQ);
  auto tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin line import"));
  // The keyword class is needed: inside this method the name Import means the method itself. The
  // clock is read once, so all rows of one import carry the same time.
  class Import import(ctx, *tx, rfq, clock_());
  auto result = import.Run();
  // Returns before Commit, so a failed step never has its partial work committed.
  if (!result) return result;
  if (base::Error err = tx->Commit(ctx)) return base::Fail(base::Wrap(err, "commit line import"));
  return result;
}

// Lists open attempts, oldest first, with the id settling equal times. The join on source_hash
// leaves out attempts for versions the import has moved past: after A is replaced by B, only B is
// offered, even if A was never acknowledged.
base::Result<std::vector<PendingAck>> Importer::ListPendingAcks(const base::Context& ctx) {
  auto rows =
      pool_.Query(ctx,
                  "SELECT i.gateway_rfq_id::text, i.local_inquiry_todo_id::text, a.source_hash, "
                  "a.idempotency_key FROM line_gateway_ack_attempts a JOIN line_gateway_imports i "
                  "ON i.id = a.line_gateway_import_id AND i.source_hash = a.source_hash "
                  "WHERE a.acked_at IS NULL ORDER BY a.created_at, a.id LIMIT $1",
                  static_cast<std::int32_t>(kMaxPendingAcks));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list pending line acks"));
  std::vector<PendingAck> pending;
  pending.reserve(rows->size());
  for (const base::pg::Row& r : *rows) {
    base::pg::RowScanner s(r);
    PendingAck p{.GatewayRFQID = s.Id(),
                 .LocalInquiryID = s.Id(),
                 .SourceHash = s.Get<std::string>(),
                 .IdempotencyKey = s.Get<std::string>()};
    if (base::Error err = s.Finish("pending line ack")) return base::Fail(err);
    pending.push_back(std::move(p));
  }
  return pending;
}

// Marks the attempt and the eligibility in one transaction, so that an acknowledged version is not
// left without the eligibility it earned. Calling it again for the same attempt succeeds and keeps
// the first time.
base::Error Importer::MarkAcked(const base::Context& ctx, const base::uuid::Uuid& rfq_id,
                                const base::uuid::Uuid& inquiry_id, std::string_view source_hash,
                                std::string_view idempotency_key, base::Time acked_at) {
  auto tx = pool_.Begin(ctx);
  if (!tx) return base::Wrap(tx.error(), "begin line ack");
  // The condition on acked_at makes the first mark final, and clearing last_error_code removes the
  // trace of earlier failures.
  auto marked = tx->Exec(ctx,
                         "UPDATE line_gateway_ack_attempts a SET acked_at = $5, "
                         "last_error_code = NULL FROM line_gateway_imports i WHERE " +
                             std::string(kAttemptMatch) + " AND a.acked_at IS NULL",
                         rfq_id, inquiry_id, std::string(source_hash), std::string(idempotency_key),
                         TimeParam(acked_at));
  if (!marked) return base::Wrap(marked.error(), "mark line ack");
  if (*marked == 1) {
    // Only the current version with new text qualifies. If the ack for A arrives when the import
    // is already at B, A's attempt is marked, this update matches no row, and that is not an
    // error. Without answer support the CASE writes NULL.
    auto eligible = tx->Exec(
        ctx,
        "UPDATE line_gateway_imports SET answer_eligible_at = CASE WHEN answer_supported THEN "
        "$4::timestamptz END WHERE gateway_rfq_id = $1 AND local_inquiry_todo_id = $2 AND "
        "source_hash = $3 AND answer_candidate_source_hash = $3",
        rfq_id, inquiry_id, std::string(source_hash), TimeParam(acked_at));
    if (!eligible) return base::Wrap(eligible.error(), "mark line answer eligibility");
  } else {
    if (base::Error err = UnlessAcked(ctx, *tx, rfq_id, inquiry_id, source_hash, idempotency_key)) {
      return err;
    }
  }
  if (base::Error err = tx->Commit(ctx)) return base::Wrap(err, "commit line ack");
  return {};
}

// Stores why an ack failed and leaves the attempt open, so ListPendingAcks can offer it again.
base::Error Importer::RecordAckError(const base::Context& ctx, const base::uuid::Uuid& rfq_id,
                                     const base::uuid::Uuid& inquiry_id,
                                     std::string_view source_hash, std::string_view idempotency_key,
                                     std::string_view code) {
  // Checked before the database is touched: only codes from the two lists may be stored.
  if (!OneOf(kSafeGatewayAckCodes, code) && !OneOf(kLocalAckCodes, code)) return ErrInvalidRequest;
  auto recorded = pool_.Exec(ctx,
                             "UPDATE line_gateway_ack_attempts a SET last_error_code = $5 "
                             "FROM line_gateway_imports i WHERE " +
                                 std::string(kAttemptMatch) + " AND a.acked_at IS NULL",
                             rfq_id, inquiry_id, std::string(source_hash),
                             std::string(idempotency_key), std::string(code));
  if (!recorded) return base::Wrap(recorded.error(), "record line ack error");
  // No row changed means the attempt is unknown or was acknowledged in the meantime. The second
  // case is success, and the late error does not overwrite the ack.
  if (*recorded > 0) return {};
  return UnlessAcked(ctx, pool_, rfq_id, inquiry_id, source_hash, idempotency_key);
}

// Reduces an error to a code fit for storage. A refusal by the gateway is looked at first:
// RFQ_NOT_FOUND stays as it is, while an unlisted code such as X becomes GATEWAY_ERROR. ACK_FAILED
// covers what no other branch recognizes.
std::string safeAckErrorCode(const base::Error& err) {
  if (const GatewayError* g = AsGatewayError(err)) {
    return OneOf(kSafeGatewayAckCodes, g->Code) ? g->Code : "GATEWAY_ERROR";
  }
  if (base::Is(err, ErrUnavailable)) return "SERVICE_UNAVAILABLE";
  if (base::Is(err, ErrMalformedResponse)) return "MALFORMED_RESPONSE";
  if (base::Is(err, ErrInvalidRequest)) return "INVALID_REQUEST";
  return "ACK_FAILED";
}

SyncOrchestrator::SyncOrchestrator(std::shared_ptr<AckStore> store,
                                   std::shared_ptr<const AckClient> client, base::Clock clock)
    : store_(std::move(store)), client_(std::move(client)), clock_(std::move(clock)) {}

// Imports, sends the ack and records its outcome as separate steps. A failed ack is not an error
// of this method: the import stands, and the outcome carries the code. Only a failure of the store
// is returned as one.
base::Result<ImportAckOutcome> SyncOrchestrator::ImportAndAck(const base::Context& ctx,
                                                              const RFQ& rfq) {
  auto imported = store_->Import(ctx, rfq);
  if (!imported) return base::Fail(imported.error());
  ImportAckOutcome outcome{.Result = *std::move(imported), .AckAttempted = false};
  ImportResult& r = outcome.Result;
  // This version was acknowledged in an earlier run, or there is no key to send; either way no
  // exchange is made and AckAttempted stays false.
  if (r.Acked || r.AckIdempotencyKey.empty()) return outcome;
  outcome.AckAttempted = true;
  const AckRequest req{.LocalInquiryID = r.LocalInquiryID.ToString(), .SourceHash = r.SourceHash};
  auto acked = client_->Ack(ctx, r.GatewayRFQID.ToString(), req, r.AckIdempotencyKey);
  if (!acked) {
    const std::string code = safeAckErrorCode(acked.error());
    if (base::Error err = store_->RecordAckError(ctx, r.GatewayRFQID, r.LocalInquiryID,
                                                 r.SourceHash, r.AckIdempotencyKey, code)) {
      return base::Fail(err);
    }
    r.AckErrorCode = code;
    return outcome;
  }
  // If this fails after the gateway took the ack, the attempt remains open locally, and a later
  // run sends the ack again under the same idempotency key.
  if (base::Error err = store_->MarkAcked(ctx, r.GatewayRFQID, r.LocalInquiryID, r.SourceHash,
                                          r.AckIdempotencyKey, clock_())) {
    return base::Fail(err);
  }
  r.Acked = true;
  r.AckErrorCode.clear();
  if (r.NewTextMessageCount > 0) r.AnswerEligible = true;
  return outcome;
}

}  // namespace lineinquirysync
