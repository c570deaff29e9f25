#include <algorithm>
#include <limits>
#include <utility>

#include "base/encoding/hex.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/pg/row_scanner.h"
#include "internal/publicworks/workbook/imports.h"

namespace publicworks::workbook {
namespace {

using base::pg::Param;

// No jsonb array holds this many elements (its count field has 28 bits), so an offset clamped to
// it stays past the end of every stored list, page × size never overflows, and a slice up to it
// stays within the 32-bit subscripts of a jsonpath.
constexpr std::int64_t kBeyondAnyList = std::int64_t{1} << 28;
// A page's JSON as the database sends it: at most 100 issues or rows of one import.
constexpr std::size_t kMaxPageJsonBytes = 256u << 20;
// The upload and its preview's JSON go to the database in pieces of at most this many bytes,
// small enough to stay in their rows: no piece is compressed or moved out to be read back.
constexpr std::size_t kCopyPieceBytes = 1536;

// The length of text's first piece of at most max bytes that ends between two characters, so
// that the piece is text of its own.
std::size_t Utf8Cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Only text that is no UTF-8 has no such end; the database refuses it then.
  return cut > 0 ? cut : max;
}

std::int64_t TotalPages(std::int64_t total_items, std::int64_t page_size) {
  return total_items / page_size + (total_items % page_size != 0 ? 1 : 0);
}

// The first item of page, clamped past every list for pages beyond any that could exist.
std::int64_t PageOffset(std::int64_t page, std::int64_t page_size) {
  if (page - 1 >= kBeyondAnyList / page_size) return kBeyondAnyList;
  return (page - 1) * page_size;
}

template <typename T>
base::Result<std::vector<T>> DecodeItems(std::string_view json, base::json::ElementFn<T> decode) {
  std::vector<T> items;
  base::Error err = base::json::DecodeStrict(
      json, kMaxPageJsonBytes,
      [&](const base::json::Value& v) { return base::json::DecodeArray<T>(v, "", items, decode); });
  if (err) return base::Fail(err);
  return items;
}

}  // namespace

Store::Store(base::pg::Pool pool, std::shared_ptr<quoteaccess::AccessResolver> access,
             base::Clock clock)
    : pool_(std::move(pool)), access_(std::move(access)), clock_(std::move(clock)) {}

base::Result<bool> Store::Enabled(const base::Context& ctx) {
  auto row = pool_.QueryRow(ctx, "SELECT enabled FROM public_works_settings WHERE singleton");
  if (!row) return base::Fail(base::Wrap(row.error(), "read public-works switch"));
  return row->Get<bool>(0);
}

base::Result<base::uuid::Uuid> Store::Create(const base::Context& ctx,
                                             const base::uuid::Uuid& actor, std::string_view bytes,
                                             const Preview& preview) {
  return Create(ctx, actor, bytes,
                RenderedPreview{.filename = preview.filename,
                                .sha256 = preview.sha256,
                                .contract_id = preview.contract_id,
                                .source_rows = preview.source_rows,
                                .json = {PreviewJson(preview)}});
}

base::Result<base::uuid::Uuid> Store::Create(const base::Context& ctx,
                                             const base::uuid::Uuid& actor, std::string_view bytes,
                                             const RenderedPreview& preview) {
  const base::uuid::Uuid id = base::uuid::NewV4();
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin import"));
  // A 20 MiB upload and a preview three times its size as statement parameters would each be
  // copied whole into the connection's send buffer, which then stays that large. COPY sends
  // them piece by piece into a table of this transaction's own, and the insert joins them.
  if (base::Result<std::int64_t> made =
          tx->Exec(ctx,
                   "CREATE TEMPORARY TABLE public_works_upload_pieces "
                   "(ordinal integer NOT NULL, raw bytea, preview text) ON COMMIT DROP");
      !made) {
    return base::Fail(base::Wrap(made.error(), "make upload pieces"));
  }
  std::string_view raw = bytes;
  std::size_t json_at = 0;
  std::string_view json;
  std::int64_t ordinal = 0;
  base::Result<std::int64_t> sent = tx->CopyIn(
      ctx, "public_works_upload_pieces", {"ordinal", "raw", "preview"},
      [&](base::pg::CopyRow& row) {
        if (!raw.empty()) {
          const std::string_view piece = raw.substr(0, kCopyPieceBytes);
          raw.remove_prefix(piece.size());
          row = {std::to_string(++ordinal), "\\x" + base::encoding::HexEncode(piece), std::nullopt};
          return true;
        }
        while (json.empty() && json_at < preview.json.size()) json = preview.json[json_at++];
        if (json.empty()) return false;
        const std::string_view piece = json.substr(0, Utf8Cut(json, kCopyPieceBytes));
        json.remove_prefix(piece.size());
        row = {std::to_string(++ordinal), std::nullopt, std::string(piece)};
        return true;
      });
  if (!sent) return base::Fail(base::Wrap(sent.error(), "copy upload pieces"));
  // The switch is read in the insert itself, so an upload racing a switch-off either lands
  // before it or not at all.
  base::Result<std::int64_t> inserted = tx->Exec(
      ctx,
      "INSERT INTO public_works_workbook_imports (id, original_filename, sha256, contract_id, "
      "raw_workbook, preview, status, created_at, created_by) "
      "SELECT $1, $2, $3, $4, "
      " (SELECT coalesce(string_agg(raw, ''::bytea ORDER BY ordinal), ''::bytea) "
      "  FROM public_works_upload_pieces WHERE raw IS NOT NULL), "
      " (SELECT string_agg(preview, '' ORDER BY ordinal) "
      "  FROM public_works_upload_pieces WHERE preview IS NOT NULL)::jsonb, "
      " 'PREVIEW', $5, $6 "
      "FROM public_works_settings WHERE singleton AND enabled",
      id, preview.filename, preview.sha256, preview.contract_id,
      Param::Timestamptz(clock_().UnixMicros()), actor);
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "insert import"));
  if (*inserted == 0) return base::Fail(ErrNotEnabled);
  if (!preview.source_rows.empty()) {
    std::vector<base::pg::CopyRow> rows;
    rows.reserve(preview.source_rows.size());
    const std::string import_id = id.ToString();
    for (const SourceRow& r : preview.source_rows) {
      base::json::Writer cells;
      WriteSourceCells(cells, r.cells);
      rows.push_back(
          {import_id, std::to_string(r.ordinal), r.sheet, std::to_string(r.row), cells.str()});
    }
    base::Result<std::int64_t> copied =
        tx->CopyIn(ctx, "public_works_workbook_preview_rows",
                   {"import_id", "ordinal", "sheet_name", "row_number", "cells"}, rows);
    if (!copied) return base::Fail(base::Wrap(copied.error(), "copy import source rows"));
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(base::Wrap(err, "commit import"));
  return id;
}

base::Result<ImportSummary> Store::Get(const base::Context& ctx, const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& import_id) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT id::text, original_filename, sha256, contract_id, status, created_at, "
                  "created_by::text FROM public_works_workbook_imports WHERE id = $1",
                  import_id);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read import"));
  if (rows->empty()) return base::Fail(quoteaccess::ErrNotFound);
  base::pg::RowScanner s((*rows)[0]);
  ImportSummary out;
  out.import_id = s.Id();
  out.filename = s.Get<std::string>();
  out.sha256 = s.Get<std::string>();
  out.contract_id = s.Get<std::string>();
  out.status = s.Get<std::string>();
  out.created_at = s.Time();
  const base::uuid::Uuid created_by = s.Id();
  if (base::Error err = s.Finish("import")) return base::Fail(err);
  // Someone else's import reads exactly as a missing one.
  if (created_by != actor && !access->CanViewAllQuotes()) {
    return base::Fail(quoteaccess::ErrNotFound);
  }
  return out;
}

base::Result<IssuePage> Store::Issues(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& import_id, std::int64_t page,
                                      std::int64_t page_size) {
  if (base::Result<ImportSummary> visible = Get(ctx, actor, import_id); !visible) {
    return base::Fail(visible.error());
  }
  const std::int64_t offset = PageOffset(page, page_size);
  // The page as a jsonpath slice, made of two integers; lax mode gives what of it exists.
  const std::string slice =
      "$[" + std::to_string(offset) + " to " + std::to_string(offset + page_size - 1) + "]";
  // Only the page's elements leave the database. The issues are taken out of the stored preview
  // once (MATERIALIZED), not once per use; a list stored as null counts as empty.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "WITH p AS MATERIALIZED (SELECT preview -> 'issues' AS issues "
      " FROM public_works_workbook_imports WHERE id = $1) "
      "SELECT CASE WHEN jsonb_typeof(issues) = 'array' THEN jsonb_array_length(issues) ELSE 0 END, "
      " CASE WHEN jsonb_typeof(issues) = 'array' "
      "  THEN jsonb_path_query_array(issues, $2::jsonpath)::text ELSE '[]' END "
      "FROM p",
      import_id, slice);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read import issues"));
  if (rows->empty()) return base::Fail(quoteaccess::ErrNotFound);
  base::pg::RowScanner s((*rows)[0]);
  IssuePage out;
  out.page = page;
  out.page_size = page_size;
  out.total_items = s.Get<std::int64_t>();
  const std::string items = s.Get<std::string>();
  if (base::Error err = s.Finish("import issues")) return base::Fail(err);
  out.total_pages = TotalPages(out.total_items, page_size);
  if (page > out.total_pages) return out;
  base::Result<std::vector<Issue>> issues = DecodeItems<Issue>(items, &DecodeIssue);
  if (!issues) return base::Fail(base::Wrap(issues.error(), "decode import issues"));
  out.items = *std::move(issues);
  return out;
}

base::Result<SourceRowPage> Store::SourceRows(const base::Context& ctx,
                                              const base::uuid::Uuid& actor,
                                              const base::uuid::Uuid& import_id, std::int64_t page,
                                              std::int64_t page_size) {
  if (base::Result<ImportSummary> visible = Get(ctx, actor, import_id); !visible) {
    return base::Fail(visible.error());
  }
  auto count = pool_.QueryRow(
      ctx, "SELECT count(*) FROM public_works_workbook_preview_rows WHERE import_id = $1",
      import_id);
  if (!count) return base::Fail(base::Wrap(count.error(), "count import source rows"));
  SourceRowPage out;
  out.page = page;
  out.page_size = page_size;
  base::Result<std::int64_t> total = count->Get<std::int64_t>(0);
  if (!total) return base::Fail(total.error());
  out.total_items = *total;
  out.total_pages = TotalPages(out.total_items, page_size);
  if (page > out.total_pages) return out;
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT ordinal, sheet_name, row_number, cells::text FROM public_works_workbook_preview_rows "
      "WHERE import_id = $1 ORDER BY ordinal LIMIT $2 OFFSET $3",
      import_id, page_size, (page - 1) * page_size);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read import source rows"));
  out.items.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    SourceRow& r = out.items.emplace_back();
    r.ordinal = s.Get<std::int64_t>();
    r.sheet = s.Get<std::string>();
    r.row = s.Get<std::int64_t>();
    const std::string cells = s.Get<std::string>();
    if (base::Error err = s.Finish("import source row")) return base::Fail(err);
    base::Error err = base::json::DecodeStrict(
        cells, kMaxPageJsonBytes,
        [&](const base::json::Value& v) { return DecodeSourceCells(v, "", r.cells); });
    if (err) return base::Fail(base::Wrap(err, "decode import source row"));
  }
  return out;
}

}  // namespace publicworks::workbook
