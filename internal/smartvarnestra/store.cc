/*
 * Keeps item reference texts and knowledge articles in Postgres and gathers the published ones for
 * AI answers. Writes check the actor's rights first and then the input; those that stamp rows read
 * the clock once, so everything changed together carries one time. Publication is nothing but the
 * pair published_at and published_by: publishing sets it, and saving, unpublishing or deleting an
 * article clears it. Most results are decoded by column position, so a SELECT list and its scanner
 * must change together. Only article creation and update need several writes, and these run in a
 * transaction.
 */
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "base/pg/error.h"
#include "base/pg/pool.h"
#include "base/pg/row_scanner.h"
#include "base/pg/tx.h"
#include "base/unicode/unicode.h"
#include "internal/smartvarnestra/smartvarnestra.h"

namespace smartvarnestra {

namespace {

using base::pg::Param;
using base::pg::Row;
using base::uuid::Uuid;

// Larger than any real position: after every paragraph of an article moved up by it, the
// positions 1..n can be written row by row without two rows ever sharing one, since the unique
// pair (article_id, display_order) is not deferrable.
constexpr std::int32_t kReorderOffset = 100000;

// Anything in t finer than a microsecond, the resolution of timestamptz, is not stored.
Param TimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

// Reads the id from its text form, which is why the queries select ids with ::text.
base::Result<Uuid> GetUuid(const Row& row, std::size_t i) {
  base::Result<std::string> text = row.Get<std::string>(i);
  if (!text) return base::Fail(text.error());
  return base::uuid::Parse(*text);
}

// Keeps two outcomes apart: NULL is a successful Result holding an empty optional, while text that
// is no uuid is a failed Result.
base::Result<std::optional<Uuid>> GetOptionalUuid(const Row& row, std::size_t i) {
  base::Result<std::optional<std::string>> text = row.Get<std::optional<std::string>>(i);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<Uuid>();
  base::Result<Uuid> id = base::uuid::Parse(**text);
  if (!id) return base::Fail(id.error());
  return std::optional<Uuid>(*id);
}

base::Result<base::Time> GetTime(const Row& row, std::size_t i) {
  base::Result<base::pg::UnixMicros> t = row.Get<base::pg::UnixMicros>(i);
  if (!t) return base::Fail(t.error());
  return base::Time::FromUnixMicros(t->value);
}

// The Result is tested before the optional inside it: a failure is passed on, a NULL becomes an
// empty optional, as for an unpublished text.
base::Result<std::optional<base::Time>> GetOptionalTime(const Row& row, std::size_t i) {
  base::Result<std::optional<base::pg::UnixMicros>> t =
      row.Get<std::optional<base::pg::UnixMicros>>(i);
  if (!t) return base::Fail(t.error());
  if (!*t) return std::optional<base::Time>();
  return std::optional<base::Time>(base::Time::FromUnixMicros((*t)->value));
}

// Collects the first decoding failure of a row, so the scanners read as a list of columns.
class Scan {
 public:
  explicit Scan(const Row& row) : row_(row) {}
  template <typename T>
  void operator()(std::size_t i, T& out) {
    // After the first failure the later columns are skipped and keep their default values, so a
    // caller must look at error() before it uses anything it scanned.
    if (err_) return;
    // The type of the target field picks the decoder at compile time. Changing a field between
    // Uuid and optional Uuid therefore also changes how a NULL in that column is read.
    if constexpr (std::is_same_v<T, Uuid>) {
      Take(GetUuid(row_, i), out);
    } else if constexpr (std::is_same_v<T, std::optional<Uuid>>) {
      Take(GetOptionalUuid(row_, i), out);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      Take(GetTime(row_, i), out);
    } else if constexpr (std::is_same_v<T, std::optional<base::Time>>) {
      Take(GetOptionalTime(row_, i), out);
    } else {
      Take(row_.Get<T>(i), out);
    }
  }
  base::Error error() const { return err_; }

 private:
  template <typename R, typename T>
  void Take(R r, T& out) {
    if (!r) {
      err_ = r.error();
      return;
    }
    out = std::move(*r);
  }
  // Only a reference: the row, and the result set it belongs to, must outlive the Scan.
  const Row& row_;
  base::Error err_;
};

// Columns: item id, code, name, text, published_at, published_by, updated_at, updated_by.
constexpr std::string_view kReferenceColumns =
    "i.id::text, i.code, i.name, COALESCE(r.reference_text, ''), r.published_at, "
    "r.published_by::text, COALESCE(r.updated_at, i.updated_at), "
    "COALESCE(r.updated_by, i.updated_by)::text";

// Takes the query's Result as it is, so callers can wrap the query call directly. No row means
// ErrNotFound, also for an UPDATE whose conditions matched nothing and so returned nothing. The
// writing queries spell out their own column lists, which must keep the eight columns in the order
// of kReferenceColumns.
base::Result<ItemReference> scanItemReference(const base::Result<base::pg::Rows>& rows) {
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNotFound);
  const Row& row = (*rows)[0];
  ItemReference v;
  Scan scan(row);
  scan(0, v.item_id);
  scan(1, v.item_code);
  scan(2, v.item_name);
  scan(3, v.reference_text);
  scan(4, v.published_at);
  scan(5, v.published_by);
  scan(6, v.updated_at);
  scan(7, v.updated_by);
  if (base::Error err = scan.error()) return base::Fail(err);
  return v;
}

// ScanSummary reads these by index, 0 for the id up to 6 for deleted_at; a new column belongs at
// the end or needs the indices moved.
constexpr std::string_view kSummaryColumns =
    "id::text, title, published_at, published_by::text, updated_at, updated_by::text, deleted_at";

base::Result<ArticleSummary> ScanSummary(const Row& row) {
  ArticleSummary v;
  Scan scan(row);
  scan(0, v.id);
  scan(1, v.title);
  scan(2, v.published_at);
  scan(3, v.published_by);
  scan(4, v.updated_at);
  scan(5, v.updated_by);
  scan(6, v.deleted_at);
  if (base::Error err = scan.error()) return base::Fail(err);
  return v;
}

std::string Trim(std::string_view text) { return std::string(base::unicode::TrimSpace(text)); }

// Heading and body are trimmed and within their limits. The heading may be empty, the body may
// not.
struct normalizedParagraph {
  Uuid id = {};  // nil for a new paragraph
  std::string heading;
  std::string body;
};

struct normalizedArticleInput {
  std::string Title;
  std::vector<normalizedParagraph> Paragraphs;
};

// Turns client input into the form that is stored, or returns an empty optional for the first
// fault found; callers answer that with ErrInvalidInput. Lengths are counted after trimming: a
// title of 200 letters with blanks around it passes, one of 201 letters doesn't. An empty
// paragraph list is accepted here, and PublishArticle is what refuses an article without
// paragraphs. Whether a paragraph id belongs to the article can't be told here; UpdateArticle
// checks it against the database.
std::optional<normalizedArticleInput> normalizeArticleInput(const ArticleInput& input) {
  normalizedArticleInput out;
  out.Title = Trim(input.title);
  if (out.Title.empty() || base::unicode::RuneCount(out.Title) > maxArticleTitleRunes) return {};
  for (const ParagraphInput& p : input.paragraphs) {
    normalizedParagraph n{.heading = Trim(p.heading), .body = Trim(p.body)};
    if (base::unicode::RuneCount(n.heading) > maxParagraphHeadingRunes) return {};
    if (n.body.empty() || base::unicode::RuneCount(n.body) > maxParagraphBodyRunes) return {};
    // The id is parsed as sent: an id with blanks around it is a client fault, not a new
    // paragraph, so that a paragraph is never duplicated by a sloppy client.
    if (!base::unicode::TrimSpace(p.paragraph_id).empty()) {
      base::Result<Uuid> id = base::uuid::ParseAnyForm(p.paragraph_id);
      if (!id) return {};
      // An id that parses to the nil uuid ends up like a blank one, because the later steps
      // recognise a new paragraph by IsNil.
      n.id = *id;
    }
    out.Paragraphs.push_back(std::move(n));
  }
  return out;
}

// Writes one paragraph inside the caller's transaction; the caller picks the position and must
// make sure it is free in the article. A nil id gets a fresh uuid. Creation and last change share
// one time and one actor, hence $6 and $7 appearing twice.
base::Error insertParagraph(const base::Context& ctx, base::pg::Tx& tx, const Uuid& article_id,
                            const Uuid& actor_id, const normalizedParagraph& p,
                            std::int32_t display_order, base::Time now) {
  const Uuid id = p.id.IsNil() ? base::uuid::NewV4() : p.id;
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO company_knowledge_article_paragraphs (id, article_id, display_order, heading, "
      "body, created_at, created_by, updated_at, updated_by) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $6, $7)",
      id, article_id, display_order, p.heading, p.body, TimeParam(now), actor_id);
  return inserted ? base::Error() : inserted.error();
}

// UpdateArticle calls this after its first statement has locked the article row, so no other
// update of the same article can change the set before the transaction ends.
base::Result<std::set<Uuid>> existingParagraphIDs(const base::Context& ctx, base::pg::Tx& tx,
                                                  const Uuid& article_id) {
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx, "SELECT id::text FROM company_knowledge_article_paragraphs WHERE article_id = $1",
      article_id);
  if (!rows) return base::Fail(rows.error());
  std::set<Uuid> ids;
  for (const Row& row : *rows) {
    base::Result<Uuid> id = GetUuid(row, 0);
    if (!id) return base::Fail(id.error());
    ids.insert(*id);
  }
  return ids;
}

// Lets the WHERE clause of a write double as its existence check: zero rows become the error given
// as none, while a database error is passed on as it is. This saves a separate read, and nothing
// can change between check and write.
base::Error RowsAffected(const base::Result<std::int64_t>& r, const base::Error& none) {
  if (!r) return r.error();
  return *r == 0 ? none : base::Error();
}

}  // namespace

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), now_(std::move(clock)) {}

base::Time Store::Now() const { return now_(); }

// Exactly one of two groups can pass, depending on the stage. Without a binding row the LEFT JOIN
// leaves the stage NULL: COALESCE reads it as LOCAL, so a system administrator passes, while a
// member fails because NULL = 'ACTIVE' is not true. Once the stage is ACTIVE it is the other way
// round: system administrators are refused and an ADMIN of the bound organisation passes. Inactive
// users fail at any stage.
base::Error Store::requireManager(const base::Context& ctx, const Uuid& actor_id) {
  if (actor_id.IsNil()) return ErrForbidden;
  // A company manager must belong to the bound organisation: an ADMIN who signed in through
  // another organisation's broker account may read but never write this company's knowledge.
  base::Result<Row> row = pool_.QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM local_users u LEFT JOIN company_binding b ON b.singleton "
      "WHERE u.id = $1 AND u.is_active AND ("
      "(u.is_system_administrator AND COALESCE(b.stage, 'LOCAL') IN ('LOCAL', 'COMPANY_PENDING'))"
      " OR (NOT u.is_system_administrator AND u.local_role = 'ADMIN' AND b.stage = 'ACTIVE' "
      "AND u.tarnvik_organization_id = b.organization_id)))",
      actor_id);
  // A failed query is returned as the database error and not as ErrForbidden, so callers can tell
  // an outage from a refusal.
  if (!row) return row.error();
  base::Result<bool> manager = row->Get<bool>(0);
  if (!manager) return manager.error();
  return *manager ? base::Error() : ErrForbidden;
}

// Active here means not deleted; is_active isn't looked at. That way the reference of an inactive
// item can still be deleted or unpublished, and PublishItemReference adds the is_active test
// itself.
base::Error Store::ensureActiveItem(const base::Context& ctx, const Uuid& item_id) {
  if (item_id.IsNil()) return ErrInvalidInput;
  base::Result<Row> row =
      pool_.QueryRow(ctx, "SELECT 1 FROM items WHERE id = $1 AND deleted_at IS NULL", item_id);
  // Only the no-row error means that the item is missing; any other error is passed on unchanged.
  if (!row) return base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error();
  return {};
}

// Starts from items and joins the reference loosely, so an item without a reference still gives a
// row, filled by the COALESCE columns. ErrNotFound therefore means that the item itself is missing
// or deleted.
base::Result<ItemReference> Store::GetItemReference(const base::Context& ctx, const Uuid& item_id) {
  if (item_id.IsNil()) return base::Fail(ErrInvalidInput);
  return scanItemReference(
      pool_.Query(ctx,
                  "SELECT " + std::string(kReferenceColumns) +
                      " FROM items i LEFT JOIN item_ai_references r ON r.item_id = i.id "
                      "WHERE i.id = $1 AND i.deleted_at IS NULL",
                  item_id));
}

// Checks and writes the item's reference in one statement. The CTE i is empty for a missing or
// deleted item, so nothing is inserted, the final join has no row and the scan reports
// ErrNotFound. The result is read from r, the RETURNING rows, because the outer SELECT would not
// see the new row in the table itself.
base::Result<ItemReference> Store::UpsertItemReference(const base::Context& ctx,
                                                       const Uuid& actor_id, const Uuid& item_id,
                                                       const ItemReferenceInput& input) {
  if (base::Error err = requireManager(ctx, actor_id)) return base::Fail(err);
  const std::string text = Trim(input.reference_text);
  if (item_id.IsNil()) return base::Fail(ErrInvalidInput);
  // Only the upper limit is tested: a blank text may be saved as a draft, and PublishItemReference
  // refuses it later.
  if (base::unicode::RuneCount(text) > maxReferenceTextRunes) return base::Fail(ErrInvalidInput);
  const base::Time now = Now();
  // Every save unpublishes, also of an unchanged text: publication vouches for a text a manager
  // looked at, not for whatever the row holds later.
  return scanItemReference(pool_.Query(
      ctx,
      "WITH i AS (SELECT id, code, name FROM items WHERE id = $1 AND deleted_at IS NULL), "
      "r AS (INSERT INTO item_ai_references (item_id, reference_text, published_at, published_by, "
      "updated_at, updated_by) SELECT id, $2, NULL, NULL, $3, $4 FROM i "
      "ON CONFLICT (item_id) DO UPDATE SET reference_text = EXCLUDED.reference_text, "
      "published_at = NULL, published_by = NULL, updated_at = EXCLUDED.updated_at, "
      "updated_by = EXCLUDED.updated_by RETURNING *) "
      "SELECT i.id::text, i.code, i.name, r.reference_text, r.published_at, r.published_by::text, "
      "r.updated_at, r.updated_by::text FROM r JOIN i ON i.id = r.item_id",
      item_id, text, TimeParam(now), actor_id));
}

// Deleting a reference that doesn't exist succeeds, since the row count is not looked at; only a
// missing or deleted item gives ErrNotFound.
base::Error Store::DeleteItemReference(const base::Context& ctx, const Uuid& actor_id,
                                       const Uuid& item_id) {
  if (base::Error err = requireManager(ctx, actor_id)) return err;
  if (base::Error err = ensureActiveItem(ctx, item_id)) return err;
  base::Result<std::int64_t> deleted =
      pool_.Exec(ctx, "DELETE FROM item_ai_references WHERE item_id = $1", item_id);
  return deleted ? base::Error() : deleted.error();
}

// The item is checked first so that an unknown one gives ErrNotFound. The remaining conditions sit
// in the UPDATE itself, which means they are tested against the very row being published.
// Publishing again is allowed and renews both the time and the publisher.
base::Result<ItemReference> Store::PublishItemReference(const base::Context& ctx,
                                                        const Uuid& actor_id, const Uuid& item_id) {
  if (base::Error err = requireManager(ctx, actor_id)) return base::Fail(err);
  if (base::Error err = ensureActiveItem(ctx, item_id)) return base::Fail(err);
  const base::Time now = Now();
  base::Result<ItemReference> v = scanItemReference(pool_.Query(
      ctx,
      "UPDATE item_ai_references r SET published_at = $2, published_by = $3, updated_at = $2, "
      "updated_by = $3 FROM items i WHERE r.item_id = $1 AND i.id = r.item_id "
      "AND i.deleted_at IS NULL AND i.is_active AND btrim(r.reference_text) <> '' "
      "RETURNING i.id::text, i.code, i.name, r.reference_text, r.published_at, "
      "r.published_by::text, r.updated_at, r.updated_by::text",
      item_id, TimeParam(now), actor_id));
  // One answer for a missing row, an inactive item and a blank text: each is a precondition the
  // manager can fix, not a missing record.
  if (!v && base::Is(v.error(), ErrNotFound)) return base::Fail(ErrInvalidInput);
  return v;
}

// Asks neither for an active item nor for a text, so a reference can be withdrawn in any state. A
// reference that was not published is stamped anew and returned. Unlike publishing, an item
// without a reference row gives ErrNotFound here.
base::Result<ItemReference> Store::UnpublishItemReference(const base::Context& ctx,
                                                          const Uuid& actor_id,
                                                          const Uuid& item_id) {
  if (base::Error err = requireManager(ctx, actor_id)) return base::Fail(err);
  if (base::Error err = ensureActiveItem(ctx, item_id)) return base::Fail(err);
  const base::Time now = Now();
  return scanItemReference(pool_.Query(
      ctx,
      "UPDATE item_ai_references r SET published_at = NULL, published_by = NULL, "
      "updated_at = $2, updated_by = $3 FROM items i WHERE r.item_id = $1 AND i.id = r.item_id "
      "RETURNING i.id::text, i.code, i.name, r.reference_text, r.published_at, "
      "r.published_by::text, r.updated_at, r.updated_by::text",
      item_id, TimeParam(now), actor_id));
}

// The flag is bound as $1 so that one query serves both cases: true lets each row through, false
// leaves only those not deleted. The id in the ORDER BY keeps the order stable among articles
// changed at the same time. One unreadable row fails the whole list.
base::Result<std::vector<ArticleSummary>> Store::ListArticles(const base::Context& ctx,
                                                              bool include_deleted) {
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT " + std::string(kSummaryColumns) +
                      " FROM company_knowledge_articles WHERE $1 OR deleted_at IS NULL "
                      "ORDER BY updated_at DESC, id",
                  include_deleted);
  if (!rows) return base::Fail(rows.error());
  std::vector<ArticleSummary> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    base::Result<ArticleSummary> s = ScanSummary(row);
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A deleted article counts as not found, so deleted_at is always empty in a summary from here;
// only ListArticles can return it filled.
base::Result<ArticleSummary> Store::getArticleSummary(const base::Context& ctx,
                                                      const Uuid& article_id) {
  base::Result<Row> row = pool_.QueryRow(ctx,
                                         "SELECT " + std::string(kSummaryColumns) +
                                             " FROM company_knowledge_articles "
                                             "WHERE id = $1 AND deleted_at IS NULL",
                                         article_id);
  if (!row) {
    return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error());
  }
  return ScanSummary(*row);
}

// Does not look at the article: an unknown or deleted one gives whatever paragraphs carry its id,
// possibly none, and no error. Callers must settle first that the article exists.
base::Result<std::vector<Paragraph>> Store::listParagraphs(const base::Context& ctx,
                                                           const Uuid& article_id) {
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT id::text, display_order, heading, body, updated_at, updated_by::text "
      "FROM company_knowledge_article_paragraphs WHERE article_id = $1 ORDER BY display_order",
      article_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Paragraph> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Paragraph p;
    Scan scan(row);
    scan(0, p.id);
    scan(1, p.display_order);
    scan(2, p.heading);
    scan(3, p.body);
    scan(4, p.updated_at);
    scan(5, p.updated_by);
    if (base::Error err = scan.error()) return base::Fail(err);
    out.push_back(std::move(p));
  }
  return out;
}

// The summary comes first because it decides whether the article exists; the paragraph query alone
// couldn't tell a missing article from an empty one.
base::Result<Article> Store::GetArticle(const base::Context& ctx, const Uuid& article_id) {
  base::Result<ArticleSummary> summary = getArticleSummary(ctx, article_id);
  if (!summary) return base::Fail(summary.error());
  base::Result<std::vector<Paragraph>> paragraphs = listParagraphs(ctx, article_id);
  if (!paragraphs) return base::Fail(paragraphs.error());
  return Article{std::move(*summary), std::move(*paragraphs)};
}

// Relies on InTx rolling back when the callback returns an error: if the third paragraph fails,
// neither the article nor the first two remain. The article row goes in before the paragraphs that
// refer to it.
base::Result<Article> Store::CreateArticle(const base::Context& ctx, const Uuid& actor_id,
                                           const ArticleInput& input) {
  if (base::Error err = requireManager(ctx, actor_id)) return base::Fail(err);
  std::optional<normalizedArticleInput> in = normalizeArticleInput(input);
  if (!in) return base::Fail(ErrInvalidInput);
  const base::Time now = Now();
  const Uuid id = base::uuid::NewV4();
  base::Error err = base::pg::InTx(ctx, pool_, {}, [&](base::pg::Tx& tx) -> base::Error {
    base::Result<std::int64_t> inserted = tx.Exec(
        ctx,
        "INSERT INTO company_knowledge_articles (id, title, created_at, created_by, updated_at, "
        "updated_by) VALUES ($1, $2, $3, $4, $3, $4)",
        id, in->Title, TimeParam(now), actor_id);
    if (!inserted) return inserted.error();
    // Raised before use, so positions run 1, 2, 3 in input order. UpdateArticle numbers the same
    // way.
    std::int32_t order = 0;
    for (const normalizedParagraph& p : in->Paragraphs) {
      if (base::Error e = insertParagraph(ctx, tx, id, actor_id, p, ++order, now)) return e;
    }
    return {};
  });
  if (err) return base::Fail(err);
  // Runs after the commit and returns what is stored. If this read fails, the article exists all
  // the same.
  return GetArticle(ctx, id);
}

// The input is the article's whole new content: listed ids are kept and rewritten, paragraphs
// without an id are added, stored ones not listed are deleted, and the input order becomes the
// display order. The steps must stay in this order: lock, check ids, delete, shift, write. As with
// an upserted reference, each save ends publication.
base::Result<Article> Store::UpdateArticle(const base::Context& ctx, const Uuid& actor_id,
                                           const Uuid& article_id, const ArticleInput& input) {
  if (base::Error err = requireManager(ctx, actor_id)) return base::Fail(err);
  std::optional<normalizedArticleInput> in = normalizeArticleInput(input);
  if (article_id.IsNil() || !in) return base::Fail(ErrInvalidInput);
  const base::Time now = Now();
  base::Error err = base::pg::InTx(ctx, pool_, {}, [&](base::pg::Tx& tx) -> base::Error {
    // The first statement also locks the article row, so concurrent updates of one article
    // serialise here.
    base::Error updated = RowsAffected(
        tx.Exec(ctx,
                "UPDATE company_knowledge_articles SET title = $2, published_at = NULL, "
                "published_by = NULL, updated_at = $3, updated_by = $4 "
                "WHERE id = $1 AND deleted_at IS NULL",
                article_id, in->Title, TimeParam(now), actor_id),
        ErrNotFound);
    // Despite its name, updated holds an error, so true means the statement failed or found no
    // article.
    if (updated) return updated;
    base::Result<std::set<Uuid>> existing = existingParagraphIDs(ctx, tx, article_id);
    if (!existing) return existing.error();
    // Becomes the set of stored paragraphs to keep. An id is refused when it isn't among the
    // article's own or when it comes twice, which insert reports through second. By now the
    // article row is already changed, so returning the error must undo that too.
    std::set<Uuid> kept;
    for (const normalizedParagraph& p : in->Paragraphs) {
      if (p.id.IsNil()) continue;
      if (!existing->contains(p.id) || !kept.insert(p.id).second) return ErrInvalidInput;
    }
    // When no input paragraph has an id the array is empty, id = ANY is false for each row, and
    // all stored paragraphs are deleted.
    std::vector<std::optional<std::string>> kept_ids;
    for (const Uuid& id : kept) kept_ids.emplace_back(id.ToString());
    base::Result<std::int64_t> removed =
        tx.Exec(ctx,
                "DELETE FROM company_knowledge_article_paragraphs "
                "WHERE article_id = $1 AND NOT (id = ANY ($2::uuid[]))",
                article_id, Param::Array(kept_ids));
    if (!removed) return removed.error();
    // Say A, B and C stand at 1, 2 and 3 and the input is B, a new one, A. C is already deleted;
    // this moves A to 100001 and B to 100002, and the loop below then writes B at 1, the new one
    // at 2 and A at 3. Without the shift, writing B at 1 would hit A.
    base::Result<std::int64_t> shifted = tx.Exec(
        ctx,
        "UPDATE company_knowledge_article_paragraphs SET display_order = display_order + $2 "
        "WHERE article_id = $1",
        article_id, kReorderOffset);
    if (!shifted) return shifted.error();
    std::int32_t position = 0;
    for (const normalizedParagraph& p : in->Paragraphs) {
      // Counted for new and kept paragraphs alike, so the final positions have no gaps.
      ++position;
      if (p.id.IsNil()) {
        if (base::Error e = insertParagraph(ctx, tx, article_id, actor_id, p, position, now)) {
          return e;
        }
        continue;
      }
      // The row count needs no check, since the id was found in this article under the lock. Each
      // kept paragraph gets the new time and actor, even if its text and place are unchanged.
      base::Result<std::int64_t> moved = tx.Exec(
          ctx,
          "UPDATE company_knowledge_article_paragraphs SET display_order = $3, heading = $4, "
          "body = $5, updated_at = $6, updated_by = $7 WHERE id = $1 AND article_id = $2",
          p.id, article_id, position, p.heading, p.body, TimeParam(now), actor_id);
      if (!moved) return moved.error();
    }
    return {};
  });
  if (err) return base::Fail(err);
  // Reads through the pool once the transaction is over, so the caller sees the committed state.
  return GetArticle(ctx, article_id);
}

// Only marks the article as deleted; its paragraph rows stay. Publication is cleared in the same
// statement. A second call gives ErrNotFound, because the WHERE clause passes over articles
// already deleted.
base::Error Store::DeleteArticle(const base::Context& ctx, const Uuid& actor_id,
                                 const Uuid& article_id) {
  if (base::Error err = requireManager(ctx, actor_id)) return err;
  const base::Time now = Now();
  return RowsAffected(
      pool_.Exec(ctx,
                 "UPDATE company_knowledge_articles SET published_at = NULL, published_by = NULL, "
                 "deleted_at = $2, deleted_by = $3, updated_at = $2, updated_by = $3 "
                 "WHERE id = $1 AND deleted_at IS NULL",
                 article_id, TimeParam(now), actor_id),
      ErrNotFound);
}

// An article needs at least one paragraph to be published. Paragraph rows outlive a soft delete,
// so a deleted article that had some passes the count and is then stopped by the UPDATE with
// ErrNotFound. Publishing again renews time and publisher.
base::Result<Article> Store::PublishArticle(const base::Context& ctx, const Uuid& actor_id,
                                            const Uuid& article_id) {
  if (base::Error err = requireManager(ctx, actor_id)) return base::Fail(err);
  // Counted before the article is looked at, so an unknown id is a failed precondition too.
  base::Result<Row> count = pool_.QueryRow(
      ctx, "SELECT count(*) FROM company_knowledge_article_paragraphs WHERE article_id = $1",
      article_id);
  if (!count) return base::Fail(count.error());
  base::Result<std::int64_t> n = count->Get<std::int64_t>(0);
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail(ErrInvalidInput);
  const base::Time now = Now();
  if (base::Error err = RowsAffected(
          pool_.Exec(ctx,
                     "UPDATE company_knowledge_articles SET published_at = $2, published_by = $3, "
                     "updated_at = $2, updated_by = $3 WHERE id = $1 AND deleted_at IS NULL",
                     article_id, TimeParam(now), actor_id),
          ErrNotFound)) {
    return base::Fail(err);
  }
  return GetArticle(ctx, article_id);
}

// Has no paragraph count, so an unknown id gives ErrNotFound here, where PublishArticle answers
// ErrInvalidInput. An article that is already a draft is accepted and only gets new change stamps.
base::Result<Article> Store::UnpublishArticle(const base::Context& ctx, const Uuid& actor_id,
                                              const Uuid& article_id) {
  if (base::Error err = requireManager(ctx, actor_id)) return base::Fail(err);
  const base::Time now = Now();
  if (base::Error err =
          RowsAffected(pool_.Exec(ctx,
                                  "UPDATE company_knowledge_articles SET published_at = NULL, "
                                  "published_by = NULL, updated_at = $2, updated_by = $3 "
                                  "WHERE id = $1 AND deleted_at IS NULL",
                                  article_id, TimeParam(now), actor_id),
                       ErrNotFound)) {
    return base::Fail(err);
  }
  return GetArticle(ctx, article_id);
}

// Fills one local context in three steps and returns it only when all of them succeed; a failure
// at any point drops what was read so far.
base::Result<AIContext> Store::ReadAIContext(const base::Context& ctx) {
  AIContext out;
  // Thousands of rows: each is taken as it arrives, its ids and times read from the row's text in
  // place, rather than the whole result held first and copied out of. The three reads share one
  // connection, each its own statement as before.
  base::Result<base::pg::Conn> conn = pool_.Acquire(ctx);
  if (!conn) return base::Fail(conn.error());
  base::Result<base::pg::Rows> binding = conn->Query(
      ctx, "SELECT organization_id::text, organization_name FROM company_binding LIMIT 1");
  if (!binding) return base::Fail(binding.error());
  // Without a binding the organisation stays unset and the name empty, and the published texts are
  // still returned.
  if (!binding->empty()) {
    Uuid org;
    Scan scan((*binding)[0]);
    scan(0, org);
    scan(1, out.company_name);
    if (base::Error err = scan.error()) return base::Fail(err);
    // A nil id counts as no organisation.
    if (!org.IsNil()) out.company_organization_id = org;
  }

  // The item's state is tested on each read: making an item inactive hides its published reference
  // without unpublishing it, and making it active brings the text back. GREATEST lets a later
  // change of the item, such as a new name, show in updated_at; a reference stamped 1'800'000'001
  // on an item last changed at 1'700'000'000 reports the former.
  base::Result<std::int64_t> references = conn->QueryEach(
      ctx,
      "SELECT i.id::text, i.code, i.name, COALESCE(i.item_kind, ''), r.reference_text, "
      "r.published_at, GREATEST(r.updated_at, i.updated_at) FROM item_ai_references r "
      "JOIN items i ON i.id = r.item_id WHERE r.published_at IS NOT NULL "
      "AND i.deleted_at IS NULL AND i.is_active ORDER BY i.code",
      [&out](const Row& row) -> base::Error {
        // Unlike Scan, this reads the columns in sequence without indices, so the calls below must
        // follow the order of the SELECT list.
        base::pg::RowScanner scan(row);
        // Added before decoding, to fill the record in place. A failing row leaves a half-filled
        // entry behind, which goes away with out when the error is returned.
        AIItemReference& v = out.item_references.emplace_back();
        v.item_id = scan.Id();
        v.item_code = scan.Get<std::string>();
        v.item_name = scan.Get<std::string>();
        v.item_kind = scan.Get<std::string>();
        v.reference_text = scan.Get<std::string>();
        v.published_at = scan.Time();
        v.updated_at = scan.Time();
        // Must come before the citation is built, since the id can only be relied on once the row
        // has decoded without error.
        if (base::Error err = scan.Finish("item reference")) return err;
        v.citation_id = "item:" + v.item_id.ToString();
        return {};
      });
  if (!references) return base::Fail(references.error());

  // Gives one record per paragraph, each repeating its article's id, title and publication time,
  // so that it can be cited alone. The inner join leaves out articles without paragraphs. Sorting
  // by a.id after the time keeps the paragraphs of two articles changed at the same moment from
  // mixing.
  base::Result<std::int64_t> paragraphs =
      conn->QueryEach(ctx,
                      "SELECT a.id::text, a.title, p.id::text, p.heading, p.body, a.published_at, "
                      "GREATEST(a.updated_at, p.updated_at) FROM company_knowledge_articles a "
                      "JOIN company_knowledge_article_paragraphs p ON p.article_id = a.id "
                      "WHERE a.published_at IS NOT NULL AND a.deleted_at IS NULL "
                      "ORDER BY a.updated_at DESC, a.id, p.display_order",
                      [&out](const Row& row) -> base::Error {
                        base::pg::RowScanner scan(row);
                        AIArticleParagraph& v = out.article_paragraphs.emplace_back();
                        v.article_id = scan.Id();
                        v.article_title = scan.Get<std::string>();
                        v.paragraph_id = scan.Id();
                        v.heading = scan.Get<std::string>();
                        v.body = scan.Get<std::string>();
                        v.published_at = scan.Time();
                        v.updated_at = scan.Time();
                        if (base::Error err = scan.Finish("article paragraph")) return err;
                        // Both ids go in, so a citation leads to the article as well as to the
                        // paragraph. The paragraph id survives an update that lists it, so such
                        // citations stay valid across edits.
                        v.citation_id = "article:" + v.article_id.ToString() +
                                        "#paragraph:" + v.paragraph_id.ToString();
                        return {};
                      });
  if (!paragraphs) return base::Fail(paragraphs.error());
  return out;
}

}  // namespace smartvarnestra
