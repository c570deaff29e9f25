/*
 * Keeps versioned attachments and their links to quote versions in PostgreSQL, and answers which
 * ones a quote version shows or could take over from its siblings. Reads go straight to the pool.
 * Changes run through Mutate, which wraps a callback in one idempotent transaction; the callback
 * first locks the quote version, then writes its rows, the link and the audit event. Uploaded or
 * copied bytes are persisted before that transaction begins, because the request hash needs their
 * digest, and a guard on the stored file is told to keep it only after a commit that was not a
 * replay.
 */
#include "platform/members/store.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/fsutil/path.h"
#include "base/http/spill_buffer.h"
#include "base/json/value.h"
#include "base/pg/row_scanner.h"
#include "base/unicode/unicode.h"
#include "internal/attachments/attachments.h"
#include "internal/attachments/stored_file.h"
#include "internal/audit/audit.h"
#include "internal/idempotency/idempotency.h"

namespace attachments {
namespace {

using base::pg::Param;
using base::pg::Tx;
using base::uuid::Uuid;

// The audited and idempotent resource is the attachment version, not the attachment, and this
// holds for a plain link too.
constexpr std::string_view kResourceType = "ATTACHMENT_VERSION";
constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// Shared by all mutations here, so a conflict over an idempotency key surfaces as the same
// attachment errors whichever endpoint was called.
const idempotency::Policy kPolicy{
    .key_reused = ErrIdempotencyReused,
    .pending = ErrIncompleteMutation,
};

// A timestamptz column holds microseconds, so the time is handed over at exactly that resolution.
Param TimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

std::string Trimmed(std::string_view text) { return std::string(base::unicode::TrimSpace(text)); }

// A type that is blank after trimming becomes the generic binary type, so the stored column is
// never empty.
std::string NormalizedMime(std::string_view given) {
  std::string mime = Trimmed(given);
  return mime.empty() ? std::string(kDefaultMimeType) : mime;
}

// The stored type goes back out as a response header: a control character in it could split or
// smuggle header fields.
bool HasControlCharacter(std::string_view text) {
  // The loop variable must be unsigned: where char is signed, a UTF-8 byte such as 0xC3 would read
  // as -61, fall below 0x20 and make ordinary non-ASCII text count as a control character.
  for (unsigned char c : text) {
    // Covers 0x00 to 0x1F, tab and line breaks included, and DEL; bytes from 0x80 up pass.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Written into the idempotency record and read back by ResultFromDocument on a replay. The member
// names must stay the same in both, or answers already stored can no longer be replayed.
base::json::Value ResultDocument(const MutationResult& r) {
  return base::json::Value::Object().Set(
      "data", base::json::Value::Object()
                  .Set("attachmentId", base::json::Value::String(r.attachment_id.ToString()))
                  .Set("attachmentVersionId",
                       base::json::Value::String(r.attachment_version_id.ToString())));
}

// Reads one id out of a stored answer. An absent or non-string member fails with its name in the
// message, and a string that is no UUID fails with the parser's error.
base::Result<Uuid> DocumentId(const base::json::Value& data, std::string_view name) {
  const base::json::Value* v = data.Find(name);
  if (v == nullptr || !v->is_string())
    return base::Fail("stored answer lacks " + std::string(name));
  return base::uuid::Parse(std::string_view(v->string_value()));
}

// The inverse of ResultDocument. It checks the shape at each step, so a damaged stored answer
// becomes an error instead of a result with empty ids.
base::Result<MutationResult> ResultFromDocument(const base::json::Value& document) {
  const base::json::Value* data = document.Find("data");
  if (data == nullptr || !data->is_object()) return base::Fail("stored answer lacks data");
  base::Result<Uuid> attachment = DocumentId(*data, "attachmentId");
  if (!attachment) return base::Fail(attachment.error());
  base::Result<Uuid> version = DocumentId(*data, "attachmentVersionId");
  if (!version) return base::Fail(version.error());
  return MutationResult{*attachment, *version};
}

// The target check: the quote version's row locked for the rest of tx, which runs every
// attachment change of one quote version after the other and keeps display orders distinct. The
// version's case id, ErrNotFound or ErrInvalidState.
base::Result<Uuid> LockOpenQuoteVersion(const base::Context& ctx, Tx& tx, const Uuid& version) {
  // The states row is optional: with none, the LEFT JOIN yields nulls, each IS NOT NULL is false
  // and the version counts as open. The lock names qv alone because PostgreSQL refuses FOR UPDATE
  // on the nullable side of an outer join, and because the case row should not block changes to
  // sibling versions.
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      "SELECT qv.quote_case_id::text, c.deleted_at IS NOT NULL OR s.deleted_at IS NOT NULL "
      "OR s.voided_at IS NOT NULL FROM quote_versions qv "
      "JOIN quote_cases c ON c.id = qv.quote_case_id "
      "LEFT JOIN quote_version_states s ON s.quote_version_id = qv.id "
      "WHERE qv.id = $1 FOR UPDATE OF qv",
      version);
  if (!rows) return base::Fail(rows.error());
  // No row means that the quote version does not exist; a deleted or voided one does return a row
  // and is told apart below as ErrInvalidState.
  if (rows->empty()) return base::Fail(ErrNotFound);
  base::pg::RowScanner s((*rows)[0]);
  const Uuid case_id = s.Id();
  const bool closed = s.Get<bool>();
  // The scanner is read in the order of the selected columns, and its values count only once
  // Finish has reported no error.
  if (base::Error err = s.Finish("quote version")) return base::Fail(err);
  if (closed) return base::Fail(ErrInvalidState);
  return case_id;
}

// 1 + the highest display order of the quote version's live links, 0 for none.
base::Result<int> NextDisplayOrder(const base::Context& ctx, Tx& tx, const Uuid& version) {
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx,
                  "SELECT COALESCE(MAX(display_order) + 1, 0) FROM quote_version_attachments "
                  "WHERE quote_version_id = $1 AND detached_at IS NULL",
                  version);
  if (!row) return base::Fail(row.error());
  return row->Get<std::int32_t>(0);
}

// Adds a live link, since detached_at is left unset. Each link gets an id of its own, so an
// attachment that is detached and linked again leaves one row per period. An empty Error means
// success, as in the other insert helpers.
base::Error InsertLink(const base::Context& ctx, Tx& tx, const Uuid& actor, const Uuid& version,
                       const MutationResult& target, int display_order, base::Time now) {
  base::Result<std::int64_t> done =
      tx.Exec(ctx,
              "INSERT INTO quote_version_attachments (id, quote_version_id, attachment_id, "
              "attachment_version_id, display_order, linked_at, linked_by) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
              base::uuid::NewV4(), version, target.attachment_id, target.attachment_version_id,
              display_order, TimeParam(now), actor);
  return done ? base::Error() : done.error();
}

// Size, digest and storage key come from the file as it was stored, while name and type come from
// the request and are normalized here. The caller picks version_no and must hold a lock, or own a
// brand new attachment, so that the number is not taken twice.
base::Error InsertVersion(const base::Context& ctx, Tx& tx, const Uuid& actor,
                          const MutationResult& target, int version_no, const StoredFile& file,
                          std::string_view filename, std::string_view mime, base::Time now) {
  base::Result<std::int64_t> done =
      tx.Exec(ctx,
              "INSERT INTO attachment_versions (id, attachment_id, version_no, storage_key, "
              "original_filename, mime_type, size_bytes, sha256, created_at, created_by) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
              target.attachment_version_id, target.attachment_id, version_no, file.storage_key,
              LastPathElement(filename), NormalizedMime(mime), file.size_bytes, file.sha256,
              TimeParam(now), actor);
  return done ? base::Error() : done.error();
}

// Writes in the caller's transaction, so an audit failure makes the change fail with it, and no
// event is committed for a change that was not.
base::Error InsertAudit(const base::Context& ctx, Tx& tx, const Uuid& actor,
                        std::string_view action, const Uuid& version, base::Time now) {
  return audit::Write(ctx, tx,
                      {.actor = actor,
                       .action = std::string(action),
                       .resource_type = std::string(kResourceType),
                       .resource_id = version,
                       .occurred_at = now},
                      {.active_only = true, .missing = ErrActorUnavailable});
}

// The last writes of a new version: its link at display_order and its audit event.
base::Result<MutationResult> LinkNewVersion(const base::Context& ctx, Tx& tx, const Uuid& actor,
                                            const Uuid& quote_version_id,
                                            const MutationResult& created, int display_order,
                                            base::Time now) {
  if (base::Error err = InsertLink(ctx, tx, actor, quote_version_id, created, display_order, now)) {
    return base::Fail(err);
  }
  if (base::Error err = InsertAudit(ctx, tx, actor, "ATTACHMENT_VERSION_CREATED",
                                    created.attachment_version_id, now)) {
    return base::Fail(err);
  }
  return created;
}

// One mutation's change inside its claimed transaction, at the time it stamps its rows with.
using Change = std::function<base::Result<MutationResult>(Tx& tx, base::Time now)>;

// The idempotent frame of every mutation: the claim, the change, the completion and the commit
// in one transaction. A replay answers the stored result and writes nothing. file, when the
// request wrote one, is kept only once the commit has reported success.
base::Result<MutationResult> Mutate(const base::Context& ctx, base::pg::Pool& pool,
                                    const base::Clock& clock, const Uuid& actor,
                                    std::string_view endpoint, std::string_view key,
                                    std::string hash, const Change& change, StoredFileGuard* file) {
  // A blank key is refused before a connection is taken or a claim is made.
  if (Trimmed(key).empty()) return base::Fail(ErrInvalidInput);
  base::Result<Tx> tx = pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  const idempotency::Request request{.actor = actor,
                                     .method = "POST",
                                     .endpoint = std::string(endpoint),
                                     .key = std::string(key),
                                     .hash = std::move(hash)};
  MutationResult result;
  base::Result<idempotency::Outcome> outcome = idempotency::Run(
      ctx, *tx, kPolicy, request, clock(), [&](Tx& tx) -> base::Result<idempotency::Completion> {
        // Read once and passed on, so the changed rows, the audit event and the completion record
        // carry the same time.
        const base::Time now = clock();
        base::Result<MutationResult> changed = change(tx, now);
        // An error from the change leaves through Run and skips the commit below, so none of its
        // writes take effect.
        if (!changed) return base::Fail(changed.error());
        // Carried out by reference, since the completion returned to Run holds only the JSON form
        // and the version id.
        result = *changed;
        return idempotency::Completion{.status = 201,
                                       .document = ResultDocument(result),
                                       .resource_type = std::string(kResourceType),
                                       .resource_id = result.attachment_version_id,
                                       .completed_at = now};
      });
  if (!outcome) return base::Fail(outcome.error());
  // On a replay the change has not run and result is still empty, so the ids come from the stored
  // answer. The caller receives the ids of the first call, not fresh ones.
  if (outcome->replayed) {
    base::Result<MutationResult> stored = ResultFromDocument(outcome->answer.document);
    if (!stored) return base::Fail(stored.error());
    result = *stored;
  }
  // Reached by a replay as well, which ends its transaction the same way.
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  // A replay leaves its newly written file unkept: the rows of the first call refer to the file
  // stored then, and nothing refers to this one.
  if (file != nullptr && !outcome->replayed) file->Keep();
  return result;
}

// A reader that owns the descriptor it reads.
class OwnedFileReader : public base::http::BodyReader {
 public:
  OwnedFileReader(base::fsutil::UniqueFd fd, std::uint64_t size)
      : fd_(std::move(fd)), reader_(base::http::OpenFileReader(fd_.get(), size)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    return reader_->Read(buf, n);
  }

 private:
  // The order of these two fields matters. Members are initialized in declaration order, so fd_
  // holds the descriptor before reader_ is opened on it; they are destroyed in reverse, so the
  // reader is gone before the descriptor closes.
  base::fsutil::UniqueFd fd_;
  std::unique_ptr<base::http::BodyReader> reader_;
};

}  // namespace

// An empty clock falls back to the system clock, so clock_ can be called without a check.
Store::Store(base::pg::Pool pool, std::string directory, base::Clock clock,
             std::shared_ptr<quoteaccess::Store> access)
    : pool_(std::move(pool)),
      directory_(std::move(directory)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()),
      access_(std::move(access)) {}

std::shared_ptr<Store> NewStore(base::pg::Pool pool, std::string_view directory,
                                base::Clock clock) {
  // Settled before the clock is copied into the member and access stores, so that all three share
  // one usable clock.
  if (!clock) clock = base::timeutil::SystemClock();
  // Pool and clock are copied here and on the next line, and moved only into the last store built;
  // moving them earlier would leave the later ones with emptied values.
  auto members = std::make_shared<platform::members::Store>(pool, clock);
  auto access = std::make_shared<quoteaccess::Store>(pool, clock, std::move(members));
  return std::make_shared<Store>(std::move(pool), base::fsutil::CleanPath(directory),
                                 std::move(clock), std::move(access));
}

// Returns the live attachments in display order, each with all of its versions, newest first, not
// just the linked one; the link's version is reported as the current one. An unknown or deleted
// quote version gives an empty list, not an error, while a voided one is still listed.
base::Result<std::vector<Attachment>> Store::List(const base::Context& ctx,
                                                  const Uuid& quote_version_id) {
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT a.id::text, a.display_name, l.display_order, l.attachment_version_id::text, "
      "v.id::text, v.version_no, v.original_filename, v.mime_type, v.size_bytes, v.sha256, "
      "v.created_at FROM quote_version_attachments l "
      "JOIN quote_versions qv ON qv.id = l.quote_version_id "
      "JOIN quote_cases c ON c.id = qv.quote_case_id AND c.deleted_at IS NULL "
      "LEFT JOIN quote_version_states s ON s.quote_version_id = qv.id "
      "JOIN attachments a ON a.id = l.attachment_id AND a.deleted_at IS NULL "
      "JOIN attachment_versions v ON v.attachment_id = a.id "
      "WHERE l.quote_version_id = $1 AND l.detached_at IS NULL AND s.deleted_at IS NULL "
      "ORDER BY l.display_order, a.created_at, v.version_no DESC",
      quote_version_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Attachment> list;
  // Maps an attachment id to its index in list. An index stays valid when the vector grows, where
  // a pointer or reference would not.
  std::unordered_map<Uuid, std::size_t> position;
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    Attachment a;
    a.id = s.Id();
    a.display_name = s.Get<std::string>();
    a.display_order = s.Get<std::int32_t>();
    a.current_attachment_version = s.Id();
    Version v = ScanVersion(s);
    if (base::Error err = s.Finish("attachment")) return base::Fail(err);
    // The join repeats the attachment on each of its version rows. Rows A v2, A v1, B v1 become A
    // with versions 2 and 1, then B with version 1: A takes index 0 on the first row, the second
    // row finds it there, and B takes index 1.
    auto [at, fresh] = position.try_emplace(a.id, list.size());
    if (fresh) list.push_back(std::move(a));
    list[at->second].versions.push_back(std::move(v));
  }
  return list;
}

// Offers what sibling quote versions of the same case link. An attachment the target already links
// live is left out altogether, even where a sibling links another version of it, since the
// exclusion compares attachment ids only. DISTINCT ON keeps the first row of each group, so ORDER
// BY must begin with the same two columns: linked from quote versions 2 and 5, an attachment
// version shows source 5. The list is therefore ordered by id, not by display order.
base::Result<std::vector<Candidate>> Store::ListCandidates(const base::Context& ctx,
                                                           const Uuid& quote_version_id) {
  // One row per attachment version: of several sources the highest quote version number shows,
  // then the lowest display order.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT DISTINCT ON (l.attachment_id, l.attachment_version_id) l.attachment_id::text, "
      "l.attachment_version_id::text, a.display_name, v.version_no, v.original_filename, "
      "src.id::text, src.version_no FROM quote_versions t "
      "JOIN quote_cases c ON c.id = t.quote_case_id AND c.deleted_at IS NULL "
      "LEFT JOIN quote_version_states ts ON ts.quote_version_id = t.id "
      "JOIN quote_versions src ON src.quote_case_id = t.quote_case_id AND src.id <> t.id "
      "LEFT JOIN quote_version_states ss ON ss.quote_version_id = src.id "
      "JOIN quote_version_attachments l ON l.quote_version_id = src.id AND l.detached_at IS NULL "
      "JOIN attachments a ON a.id = l.attachment_id AND a.deleted_at IS NULL "
      "JOIN attachment_versions v ON v.id = l.attachment_version_id "
      "WHERE t.id = $1 AND ts.deleted_at IS NULL AND ss.deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM quote_version_attachments tl WHERE tl.quote_version_id = t.id "
      "AND tl.attachment_id = l.attachment_id AND tl.detached_at IS NULL) "
      "ORDER BY l.attachment_id, l.attachment_version_id, src.version_no DESC, l.display_order",
      quote_version_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Candidate> list;
  list.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    Candidate& c = list.emplace_back();
    c.attachment_id = s.Id();
    c.attachment_version_id = s.Id();
    c.display_name = s.Get<std::string>();
    c.version_no = s.Get<std::int32_t>();
    c.original_filename = s.Get<std::string>();
    c.source_quote_version = s.Id();
    c.source_version_no = s.Get<std::int32_t>();
    if (base::Error err = s.Finish("attachment candidate")) return base::Fail(err);
  }
  return list;
}

// Shares an existing attachment version with this quote version without copying content or
// creating a version, so there is no file to guard and Mutate gets a null one.
base::Result<MutationResult> Store::Link(const base::Context& ctx, const Uuid& actor,
                                         const Uuid& quote_version_id, const Uuid& attachment_id,
                                         const Uuid& attachment_version_id, std::string_view key) {
  const MutationResult target{attachment_id, attachment_version_id};
  // The leading word keeps the hashes of the different operations apart, and the ids tie the key
  // to this exact request.
  std::string hash =
      idempotency::HashParts({"LINK", quote_version_id.ToString(), attachment_id.ToString(),
                              attachment_version_id.ToString()});
  return Mutate(
      ctx, pool_, clock_, actor, kLinkEndpoint, key, std::move(hash),
      [&](Tx& tx, base::Time now) -> base::Result<MutationResult> {
        base::Result<Uuid> case_id = LockOpenQuoteVersion(ctx, tx, quote_version_id);
        if (!case_id) return base::Fail(case_id.error());
        // Only a version that another version of the same case links, as that same attachment.
        base::Result<base::pg::Rows> order = tx.Query(
            ctx,
            "SELECT COALESCE((SELECT MAX(display_order) + 1 FROM quote_version_attachments "
            "WHERE quote_version_id = $1 AND detached_at IS NULL), 0) "
            "WHERE EXISTS (SELECT 1 FROM quote_version_attachments l "
            "JOIN quote_versions src ON src.id = l.quote_version_id "
            "WHERE l.attachment_id = $2 AND l.attachment_version_id = $3 "
            "AND l.detached_at IS NULL AND src.quote_case_id = $4 AND src.id <> $1)",
            quote_version_id, attachment_id, attachment_version_id, *case_id);
        if (!order) return base::Fail(order.error());
        // The SELECT has no FROM, so it yields one row when EXISTS holds and none otherwise. No
        // row thus means that no sibling has a live link to this pair, whether the ids are
        // unknown, mismatched, detached or from another case. When there is a row, it holds the
        // next free display order, reckoned as in NextDisplayOrder.
        if (order->empty()) return base::Fail(ErrNotFound);
        base::Result<std::int32_t> display_order = (*order)[0].Get<std::int32_t>(0);
        if (!display_order) return base::Fail(display_order.error());
        // Above all the unique live link per attachment refuses this insert.
        if (InsertLink(ctx, tx, actor, quote_version_id, target, *display_order, now)) {
          return base::Fail(ErrInvalidState);
        }
        if (base::Error err =
                InsertAudit(ctx, tx, actor, "ATTACHMENT_LINKED", attachment_version_id, now)) {
          return base::Fail(err);
        }
        return target;
      },
      nullptr);
}

// Stores the content and leaves the name and type in upload for the later InsertVersion.
base::Result<StoredFile> Store::PersistUpload(Upload& upload) {
  // Checked before anything is written, and on the raw text: a type ending in a line break is
  // refused here, not trimmed into shape by NormalizedMime.
  if (HasControlCharacter(upload.mime_type)) return base::Fail(ErrInvalidInput);
  base::Result<StoredFile> file = Persist(upload.filename, upload.content.get());
  // The content is consumed whether or not storing it worked. Releasing the reader now also closes
  // the descriptor that a copy holds, before the transaction begins.
  upload.content.reset();
  return file;
}

base::Result<MutationResult> Store::Create(const base::Context& ctx, const Uuid& actor,
                                           const Uuid& quote_version_id, std::string_view key,
                                           Upload upload) {
  return CreateAttachment(ctx, actor, quote_version_id, kUploadEndpoint, key, std::move(upload));
}

// Common to Create and Copy, which differ only in the endpoint under which the key is claimed and
// in where the content comes from.
base::Result<MutationResult> Store::CreateAttachment(const base::Context& ctx, const Uuid& actor,
                                                     const Uuid& quote_version_id,
                                                     std::string_view endpoint,
                                                     std::string_view key, Upload upload) {
  std::string display_name = Trimmed(upload.display_name);
  // Resolved before hashing, so the hash covers the name that will be stored, not the blank that
  // was sent.
  if (display_name.empty()) display_name = LastPathElement(upload.filename);
  // Done outside the transaction, so the quote version's lock is not held while the content is
  // being read.
  base::Result<StoredFile> file = PersistUpload(upload);
  if (!file) return base::Fail(file.error());
  // Must exist before Mutate is called, so that each failing return from here on leaves with the
  // file guarded and not kept.
  StoredFileGuard guard(file->path);
  std::string hash =
      idempotency::HashParts({"CREATE", quote_version_id.ToString(), display_name, file->sha256});
  // The callback captures by reference; that works because file, upload and display_name live
  // until Mutate has returned.
  return Mutate(
      ctx, pool_, clock_, actor, endpoint, key, std::move(hash),
      [&](Tx& tx, base::Time now) -> base::Result<MutationResult> {
        // Only the outcome matters here, not the case id: the lock has to come before
        // NextDisplayOrder reads the maximum.
        if (base::Result<Uuid> open = LockOpenQuoteVersion(ctx, tx, quote_version_id); !open) {
          return base::Fail(open.error());
        }
        const MutationResult created{base::uuid::NewV4(), base::uuid::NewV4()};
        base::Result<int> display_order = NextDisplayOrder(ctx, tx, quote_version_id);
        if (!display_order) return base::Fail(display_order.error());
        // The attachment row goes first, then its version 1, then the link that names both.
        base::Result<std::int64_t> inserted =
            tx.Exec(ctx,
                    "INSERT INTO attachments (id, display_name, created_at, created_by) "
                    "VALUES ($1, $2, $3, $4)",
                    created.attachment_id, display_name, TimeParam(now), actor);
        if (!inserted) return base::Fail(inserted.error());
        if (base::Error err = InsertVersion(ctx, tx, actor, created, 1, *file, upload.filename,
                                            upload.mime_type, now)) {
          return base::Fail(err);
        }
        return LinkNewVersion(ctx, tx, actor, quote_version_id, created, *display_order, now);
      },
      &guard);
}

// Makes an independent attachment out of a sibling's version: new ids, version number 1 and
// content stored anew, so later versions of either one do not touch the other.
base::Result<MutationResult> Store::Copy(const base::Context& ctx, const Uuid& actor,
                                         const Uuid& quote_version_id,
                                         const Uuid& source_attachment_version_id,
                                         std::string_view display_name, std::string_view key) {
  // Requires a live link from another quote version of the same case, which keeps a caller from
  // copying a version by id out of an unrelated case. Several siblings may link it, and one match
  // is enough.
  base::Result<base::pg::Rows> source = pool_.Query(
      ctx,
      "SELECT 1 FROM quote_versions t "
      "JOIN quote_versions src ON src.quote_case_id = t.quote_case_id AND src.id <> t.id "
      "JOIN quote_version_attachments l ON l.quote_version_id = src.id AND l.detached_at IS NULL "
      "WHERE t.id = $1 AND l.attachment_version_id = $2 LIMIT 1",
      quote_version_id, source_attachment_version_id);
  if (!source) return base::Fail(source.error());
  if (source->empty()) return base::Fail(ErrNotFound);
  base::Result<OpenedVersion> opened = OpenVersion(ctx, source_attachment_version_id);
  if (!opened) return base::Fail(opened.error());
  // File name and type carry over from the source. The display name is the caller's; left blank,
  // it falls back to the source's file name in CreateAttachment.
  Upload upload{
      .filename = opened->version.original_filename,
      .mime_type = opened->version.mime_type,
      .display_name = std::string(display_name),
      .content = std::make_unique<OwnedFileReader>(
          std::move(opened->file), static_cast<std::uint64_t>(opened->version.size_bytes)),
  };
  return CreateAttachment(ctx, actor, quote_version_id, kCopyEndpoint, key, std::move(upload));
}

// Adds the next version to an attachment this quote version already links and moves its link to
// it. Other quote versions keep their links to the version they had.
base::Result<MutationResult> Store::CreateVersion(const base::Context& ctx, const Uuid& actor,
                                                  const Uuid& quote_version_id,
                                                  const Uuid& attachment_id, std::string_view key,
                                                  Upload upload) {
  base::Result<StoredFile> file = PersistUpload(upload);
  if (!file) return base::Fail(file.error());
  StoredFileGuard guard(file->path);
  std::string hash = idempotency::HashParts(
      {"VERSION", quote_version_id.ToString(), attachment_id.ToString(), file->sha256});
  return Mutate(
      ctx, pool_, clock_, actor, kVersionEndpoint, key, std::move(hash),
      [&](Tx& tx, base::Time now) -> base::Result<MutationResult> {
        if (base::Result<Uuid> open = LockOpenQuoteVersion(ctx, tx, quote_version_id); !open) {
          return base::Fail(open.error());
        }
        // The attachment row's lock makes new versions of one attachment on different quote
        // versions take their numbers one after the other; the number is read only once the
        // lock is held, so that it sees the version a finished competitor committed.
        base::Result<base::pg::Rows> link = tx.Query(
            ctx,
            "SELECT l.id::text, l.display_order FROM quote_version_attachments l "
            "JOIN attachments a ON a.id = l.attachment_id AND a.deleted_at IS NULL "
            "WHERE l.quote_version_id = $1 AND l.attachment_id = $2 AND l.detached_at IS NULL "
            "FOR UPDATE OF l, a",
            quote_version_id, attachment_id);
        if (!link) return base::Fail(link.error());
        // Covers an attachment that is unknown, deleted, or not linked live to this quote version.
        if (link->empty()) return base::Fail(ErrNotFound);
        base::pg::RowScanner s((*link)[0]);
        const Uuid link_id = s.Id();
        const std::int32_t display_order = s.Get<std::int32_t>();
        if (base::Error err = s.Finish("attachment link")) return base::Fail(err);
        // Kept apart from the locking query also because PostgreSQL does not allow FOR UPDATE
        // together with an aggregate. With versions 1 to 3 stored, this gives 4.
        base::Result<base::pg::Row> next =
            tx.QueryRow(ctx,
                        "SELECT COALESCE(MAX(version_no), 0) + 1 FROM attachment_versions "
                        "WHERE attachment_id = $1",
                        attachment_id);
        if (!next) return base::Fail(next.error());
        base::Result<std::int32_t> version_no = next->Get<std::int32_t>(0);
        if (!version_no) return base::Fail(version_no.error());

        // Only the version id is new; the attachment keeps its identity across versions.
        const MutationResult created{attachment_id, base::uuid::NewV4()};
        if (base::Error err = InsertVersion(ctx, tx, actor, created, *version_no, *file,
                                            upload.filename, upload.mime_type, now)) {
          return base::Fail(err);
        }
        // The old link is closed, not deleted, so the row still tells who replaced it and when.
        // This must come before the new link is inserted, because two live links of one attachment
        // on a quote version are refused.
        base::Result<std::int64_t> detached =
            tx.Exec(ctx,
                    "UPDATE quote_version_attachments SET detached_at = $2, detached_by = $3 "
                    "WHERE id = $1",
                    link_id, TimeParam(now), actor);
        if (!detached) return base::Fail(detached.error());
        // Reuses the old link's position, so a new version appears where its predecessor stood: a
        // link at 3 is replaced by one at 3, not appended at the end.
        return LinkNewVersion(ctx, tx, actor, quote_version_id, created, display_order, now);
      },
      &guard);
}

}  // namespace attachments
