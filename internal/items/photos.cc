// The two photos of an item, kept in the database beside it.
#include <string>

#include "base/encoding/base64.h"
#include "internal/items/sql.h"
#include "internal/items/store.h"

namespace items {
namespace {

using base::uuid::Uuid;

// The photo travels inside the JSON itself. Base64 turns every three bytes into four characters,
// so 300,000 bytes of content give a string of about 400,000, held in memory beside the raw bytes.
std::string DataURL(std::string_view mime_type, base::encoding::ByteView content) {
  return "data:" + std::string(mime_type) + ";base64," + base::encoding::Base64Encode(content);
}

// A missing item and a soft-deleted one both give ErrNotFound, while a failed query keeps its own
// error. Callers can therefore pass the result on as it is.
base::Error ensureActiveItem(const base::Context& ctx, base::pg::Pool& pool, const Uuid& item_id) {
  base::Result<base::pg::Rows> rows =
      pool.Query(ctx, "SELECT 1 FROM items WHERE id = $1 AND deleted_at IS NULL", item_id);
  if (!rows) return rows.error();
  return rows->empty() ? ErrNotFound : base::Error();
}

}  // namespace

base::Result<std::vector<ItemPhoto>> Store::ListItemPhotos(const base::Context& ctx,
                                                           const Uuid& item_id) {
  // Without this check an unknown item would give an empty list, just like a live item that has no
  // photos.
  if (base::Error err = ensureActiveItem(ctx, pool_, item_id)) return base::Fail(err);
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT slot::integer, mime_type, content, pixel_width, pixel_height, updated_at"
                  " FROM item_photos WHERE item_id = $1 ORDER BY slot",
                  item_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<ItemPhoto> photos;
  // This is a hint, not a limit: a further row would still be appended. The reference p is used
  // only within its own pass, so a reallocation by a later emplace_back does not matter.
  photos.reserve(2);
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    ItemPhoto& p = photos.emplace_back();
    // The reads follow the column order of the SELECT, so moving or adding a column there means
    // changing these lines too. Failure is checked once, at Finish, before size and data URL are
    // derived.
    p.slot = s.Get<std::int32_t>();
    p.mime_type = s.Get<std::string>();
    const base::pg::Bytes content = s.Get<base::pg::Bytes>();
    p.pixel_width = s.Get<std::int32_t>();
    p.pixel_height = s.Get<std::int32_t>();
    p.updated_at = s.Time();
    if (base::Error err = s.Finish("item photo")) return base::Fail(err);
    p.size_bytes = static_cast<std::int64_t>(content.size());
    p.data_url = DataURL(p.mime_type, content);
  }
  return photos;
}

base::Result<ItemPhoto> Store::UpsertItemPhoto(const base::Context& ctx, const Uuid& item_id,
                                               const Uuid& actor, std::int32_t slot,
                                               base::encoding::ByteView content, base::Time now) {
  // Inspected before the database is asked anything: a bad image is refused as such even for an
  // item that does not exist.
  base::Result<PhotoInspection> image = inspectItemPhoto(ctx, content, *decode_slots_);
  if (!image) return base::Fail(image.error());
  // One statement both checks the item and writes. The SELECT yields no row for a missing or
  // deleted item, so nothing is inserted. A second photo for the same slot overwrites the first
  // instead of failing.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "INSERT INTO item_photos (item_id, slot, mime_type, content, pixel_width, pixel_height,"
      " updated_at, updated_by)"
      " SELECT i.id, $2::smallint, $3::text, $4::bytea, $5::integer, $6::integer,"
      " $7::timestamptz, $8::uuid FROM items i WHERE i.id = $1 AND i.deleted_at IS NULL"
      " ON CONFLICT (item_id, slot) DO UPDATE SET mime_type = EXCLUDED.mime_type,"
      " content = EXCLUDED.content, pixel_width = EXCLUDED.pixel_width,"
      " pixel_height = EXCLUDED.pixel_height, updated_at = EXCLUDED.updated_at,"
      " updated_by = EXCLUDED.updated_by"
      " RETURNING slot::integer, mime_type, octet_length(content)::bigint, pixel_width,"
      " pixel_height, updated_at",
      item_id, slot, image->mime_type, base::pg::Param::Bytea(content.span()), image->width,
      image->height, sql::At(now), actor);
  if (!rows) return base::Fail(rows.error());
  // RETURNING gives the row for an insert and a replacement alike, so no row means that the item
  // was not there or was deleted.
  if (rows->empty()) return base::Fail(ErrNotFound);
  base::pg::RowScanner s((*rows)[0]);
  ItemPhoto p;
  p.slot = s.Get<std::int32_t>();
  p.mime_type = s.Get<std::string>();
  p.size_bytes = s.Get<std::int64_t>();
  p.pixel_width = s.Get<std::int32_t>();
  p.pixel_height = s.Get<std::int32_t>();
  p.updated_at = s.Time();
  if (base::Error err = s.Finish("item photo")) return base::Fail(err);
  // The stored content is exactly the bytes given, so they serve for the data URL.
  p.data_url = DataURL(p.mime_type, content);
  return p;
}

base::Error Store::DeleteItemPhoto(const base::Context& ctx, const Uuid& item_id,
                                   std::int32_t slot) {
  if (base::Error err = ensureActiveItem(ctx, pool_, item_id)) return err;
  base::Result<std::int64_t> deleted =
      pool_.Exec(ctx, "DELETE FROM item_photos WHERE item_id = $1 AND slot = $2", item_id, slot);
  // The count of deleted rows is dropped on purpose: emptying a slot that holds no photo succeeds,
  // as the missing item was already ruled out above.
  return deleted ? base::Error() : deleted.error();
}

}  // namespace items
