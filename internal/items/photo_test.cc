/*
 * Tests item photos at two levels. The first test calls inspectItemPhoto directly with generated
 * images at and just past the limits, then fills the decode slots to see how waiting, cancelling
 * and early refusal interact. The second goes through the store and its database: it fills,
 * replaces, lists and removes slots, and deletes and restores the item between those steps. Its
 * steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/encoding/base64.h"
#include "base/image/encode.h"
#include "internal/items/items_testing.h"
#include "internal/items/photo_inspection.h"

namespace items {
namespace {

using base::uuid::Uuid;
using testing::ErrorOf;
using testing::ErrorText;
using testing::ItemsDatabase;
using testing::Quotable;

// A failed encoding is recorded by EXPECT_TRUE and yields an empty string, so the test goes on
// instead of reading a missing result.
std::string PhotoPng(std::uint32_t w, std::uint32_t h) {
  auto png = base::image::EncodePng({.width = w, .height = h});
  EXPECT_TRUE(png);
  return png.value_or("");
}
std::string Jpeg(std::uint32_t w, std::uint32_t h) {
  auto jpeg = base::image::EncodeJpeg({.width = w, .height = h});
  EXPECT_TRUE(jpeg);
  return jpeg.value_or("");
}
// A real PNG grown to exactly size bytes: decoders stop at IEND and ignore what follows.
std::string PngOfSize(std::size_t size) {
  // The 16 by 16 image is far below 1 MiB, so resize only appends zero bytes after the complete
  // PNG and never cuts it.
  std::string png = PhotoPng(16, 16);
  png.resize(size, '\0');
  return png;
}

TEST(ItemPhoto, Inspection) {
  struct Case {
    std::string name;
    std::string content;
    const base::Error* error;  // null: accepted
    std::string mime_type = {};
    std::int32_t width = 0, height = 0;
  };
  const std::string png = PhotoPng(3, 2);
  // The cases sit on both sides of each limit: 10000 x 4000 is exactly the 40,000,000 pixels
  // allowed, one more row makes 40,010,000, and a height of 10001 is one past the side limit
  // though the image has only 10,001 pixels.
  const Case kCases[] = {
      {"png of exactly 1 MiB", PngOfSize(1 << 20), nullptr, "image/png", 16, 16},
      {"png one byte more", PngOfSize((1 << 20) + 1), &ErrItemPhotoTooLarge},
      {"jpeg of 40 megapixels", Jpeg(10000, 4000), nullptr, "image/jpeg", 10000, 4000},
      {"jpeg one row more", Jpeg(10000, 4001), &ErrInvalidItemPhoto},
      {"png too tall", PhotoPng(1, 10001), &ErrInvalidItemPhoto},
      {"gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00;", &ErrInvalidItemPhoto},
      {"webp", std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16) + std::string(24, '\0'),
       &ErrInvalidItemPhoto},
      {"text", "just some text, named photo.png", &ErrInvalidItemPhoto},
      {"png cut short", png.substr(0, png.size() - 20), &ErrInvalidItemPhoto},
      {"seven bytes", png.substr(0, 7), &ErrInvalidItemPhoto},
  };
  PhotoDecodeSlots slots;
  const base::Context background = base::Context::Background();
  // This slot and the next use up the gate, so a further Acquire has to wait. They sit in
  // optionals so that one can be released early with reset.
  std::optional<base::Slots::Slot> first(*slots.Acquire(background));
  std::optional<base::Slots::Slot> second(*slots.Acquire(background));
  auto [cancelled, cancel] = base::WithCancel(background);
  cancel();
  // A third waiter gives up with its request; a decode in flight is never joined by it.
  EXPECT_TRUE(base::Is(slots.Acquire(cancelled).error(), base::kCanceled));
  EXPECT_TRUE(
      base::Is(ErrorOf(inspectItemPhoto(cancelled, PhotoPng(2, 2), slots)), base::kCanceled));
  // A header that fails is refused before any slot is needed.
  EXPECT_TRUE(base::Is(ErrorOf(inspectItemPhoto(cancelled, PhotoPng(1, 10001), slots)),
                       ErrInvalidItemPhoto));
  // A free slot is taken at once, whatever the waiter's context.
  second.reset();
  // The slot acquired here is a temporary, released at the end of the statement, so the inspection
  // on the next line can take it while first is still held.
  EXPECT_TRUE(slots.Acquire(cancelled));
  EXPECT_TRUE(inspectItemPhoto(background, PhotoPng(2, 2), slots));
}

TEST(ItemPhoto, StorePutsListsAndRemoves) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid item = db.Create(Quotable("P-1", "Post"));
  Store& s = db.store();
  const std::string first = PhotoPng(4, 3);
  const std::string second = Jpeg(8, 5);
  // Remembered before any photo is stored, to compare with the item's version after three puts.
  const base::Time version = db.Version(item);

  base::Result<ItemPhoto> put = s.UpsertItemPhoto(db.ctx(), item, db.actor(), 2, first, db.Now());
  ASSERT_TRUE(put) << put.error().Message();
  // Writes to slot 2 again with a different format and size, so the checks that follow show that
  // the second photo replaced every stored property of the first.
  put = s.UpsertItemPhoto(db.ctx(), item, db.actor(), 2, second, db.Now());
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->slot, 2);
  EXPECT_EQ(put->mime_type, "image/jpeg");
  EXPECT_EQ(put->size_bytes, static_cast<std::int64_t>(second.size()));
  EXPECT_EQ(put->pixel_width, 8);
  EXPECT_EQ(put->pixel_height, 5);
  EXPECT_EQ(put->data_url, "data:image/jpeg;base64," + base::encoding::Base64Encode(second));
  // Slot 1 is filled after slot 2, so finding it first in the list shows ordering by slot and not
  // by time of storing.
  ASSERT_TRUE(s.UpsertItemPhoto(db.ctx(), item, db.actor(), 1, first, db.Now()));

  base::Result<std::vector<ItemPhoto>> listed = s.ListItemPhotos(db.ctx(), item);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].slot, 1);
  EXPECT_TRUE((*listed)[0].data_url.starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ((*listed)[1].data_url, put->data_url);
  EXPECT_EQ((*listed)[1].updated_at, put->updated_at);
  // Three puts leave two rows, because the second one to slot 2 replaced its row.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM item_photos"), "2");
  EXPECT_EQ(db.Version(item), version);  // photos are not part of the item's version

  // A base::Error is true when it holds an error, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(s.SetItemDeleted(db.ctx(), item, db.actor(), true, db.Now()));
  EXPECT_TRUE(base::Is(ErrorOf(s.ListItemPhotos(db.ctx(), item)), ErrNotFound));
  EXPECT_TRUE(base::Is(s.DeleteItemPhoto(db.ctx(), item, 1), ErrNotFound));
  // Restoring the item brings back both photos: deletion hid them without removing them.
  ASSERT_FALSE(s.SetItemDeleted(db.ctx(), item, db.actor(), false, db.Now()));
  listed = s.ListItemPhotos(db.ctx(), item);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  ASSERT_FALSE(s.DeleteItemPhoto(db.ctx(), item, 1));
  // Repeated on purpose: removing an already empty slot succeeds, and slot 2 is left alone.
  ASSERT_FALSE(s.DeleteItemPhoto(db.ctx(), item, 1));
  EXPECT_EQ(db.Text("SELECT string_agg(slot::text, ',') FROM item_photos"), "2");
  const Uuid empty = db.Create(Quotable("P-2", "Plain"));
  EXPECT_FALSE(s.DeleteItemPhoto(db.ctx(), empty, 1));
  base::Result<std::vector<ItemPhoto>> none = s.ListItemPhotos(db.ctx(), empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The image is judged before the item is looked for.
  const Uuid missing = base::uuid::NewV4();
  EXPECT_TRUE(base::Is(
      ErrorOf(s.UpsertItemPhoto(db.ctx(), missing, db.actor(), 1, first, db.Now())), ErrNotFound));
  EXPECT_TRUE(base::Is(
      ErrorOf(s.UpsertItemPhoto(db.ctx(), missing, db.actor(), 1, "not an image", db.Now())),
      ErrInvalidItemPhoto));
  // A refused put leaves the slot's photo in place.
  EXPECT_TRUE(base::Is(
      ErrorOf(s.UpsertItemPhoto(db.ctx(), item, db.actor(), 2, first.substr(0, 20), db.Now())),
      ErrInvalidItemPhoto));
  // The 20 bytes sent above are enough to pass the 8-byte minimum but are a cut-off PNG; the slot
  // still holds the earlier JPEG.
  EXPECT_EQ(db.Text("SELECT mime_type FROM item_photos WHERE slot = 2"), "image/jpeg");
}

}  // namespace
}  // namespace items
