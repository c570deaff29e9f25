// The item catalogue in the database: items and their prices with price-change events, the
// all-or-nothing bulk save, the management list and the quotable item list (both handed over row
// by row, so that a catalogue of any size passes through without being held whole), the
// classification trees and nodes, and the two photos of an item.
//
// Store holds only the pool, its share for the two lists and the server's wall clock (which the
// handlers read once per request); every operation takes the caller's clock reading `now`, so
// writes within one request share it. Safe for concurrent use: every call works through the pool,
// and concurrent writers of one item serialise on its row in PostgreSQL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/items/photo_inspection.h"

namespace items {

inline const base::Error ErrNotFound = base::Sentinel("item not found");
inline const base::Error ErrConflict = base::Sentinel("item conflict");
inline const base::Error ErrPriceRequired =
    base::Sentinel("quotable item requires an active price");
inline const base::Error ErrPriceVersion = base::Sentinel("price version conflict");
inline const base::Error ErrClassificationConflict = base::Sentinel("classification conflict");
inline const base::Error ErrBOMMaterialInUse = base::Sentinel("BOM material is in use");
// ErrItemPhotoTooLarge and ErrInvalidItemPhoto: photo_inspection.h.

// The item kinds (column item_kind, JSON itemKind).
inline constexpr std::string_view kItemKinds[] = {"SHIPMENT", "LABOR", "MATERIAL_AND_LABOR",
                                                  "EQUIPMENT", "OTHER"};
inline constexpr std::string_view kTaxExclusive = "TAX_EXCLUSIVE";
inline constexpr std::string_view kTaxInclusive = "TAX_INCLUSIVE";

struct PriceInput {
  std::string unit = {};
  std::string original_tax_basis = {};
  std::string original_price = {};  // decimal text
};

struct CreateItemInput {
  std::string code = {};  // empty: a generated ITM-000001 …
  std::string name = {};
  std::string description = {};
  std::string item_kind = {};
  bool can_quote = false;
  bool can_use_as_bom_material = false;
  bool is_floating_price = false;
  std::optional<base::uuid::Uuid> classification_node_id = {};
  std::vector<PriceInput> initial_prices = {};
};

// Replaces every editable field; the code never changes.
struct UpdateItemInput {
  base::Time expected_item_updated_at = {};
  std::string name = {};
  std::string description = {};
  std::string item_kind = {};
  bool can_quote = false;
  bool can_use_as_bom_material = false;
  bool is_floating_price = false;
  bool is_active = false;
  std::optional<base::uuid::Uuid> classification_node_id = {};  // none removes the placement
};

// The unit never changes.
struct UpdatePriceInput {
  base::Time expected_price_updated_at = {};
  std::string original_tax_basis = {};
  std::string original_price = {};
  bool is_active = false;
  std::string change_reason = {};
};

struct BulkItemUpdateInput {
  base::uuid::Uuid item_id = {};
  UpdateItemInput input = {};
};
struct BulkPriceCreateInput {
  base::uuid::Uuid item_id = {};
  PriceInput input = {};
};
struct BulkPriceUpdateInput {
  base::uuid::Uuid price_entry_id = {};
  UpdatePriceInput input = {};
};
struct BulkItemDeleteInput {
  base::uuid::Uuid item_id = {};
  base::Time expected_item_updated_at = {};
};
struct BulkSaveInput {
  std::vector<CreateItemInput> creates = {};
  std::vector<BulkItemUpdateInput> item_updates = {};
  std::vector<BulkPriceCreateInput> price_creates = {};
  std::vector<BulkPriceUpdateInput> price_updates = {};
  std::vector<BulkItemDeleteInput> deletes = {};
};
struct BulkSaveResult {
  std::int64_t saved = 0;
  std::int64_t deleted = 0;
};

// One row of the management list: an item with one of its price entries, or with none.
struct ManagementRow {
  base::uuid::Uuid item_id = {};
  base::Time item_updated_at = {};
  std::string code = {};
  std::string name = {};
  std::string description = {};  // "" when none
  std::string item_kind = {};
  bool can_quote = false;
  bool can_use_as_bom_material = false;
  bool is_floating_price = false;
  bool item_is_active = false;
  std::optional<base::uuid::Uuid> price_entry_id = {};  // the four texts below are "" without it
  std::string unit = {};
  std::string original_tax_basis = {};
  std::string original_price = {};
  std::string normalized_net_price = {};
  std::optional<base::Time> price_updated_at = {};
  bool price_is_active = false;
  bool price_needs_review = false;
  std::optional<base::Time> item_deleted_at = {};
  std::optional<base::uuid::Uuid> classification_node_id = {};
  std::string classification_path = {};  // "" when unclassified
};

// One price-change event.
struct PriceChange {
  base::uuid::Uuid id = {};
  std::string previous_original_tax_basis = {};
  std::string previous_original_price = {};
  std::string previous_normalized_net_price = {};
  std::string new_original_tax_basis = {};
  std::string new_original_price = {};
  std::string new_normalized_net_price = {};
  std::string change_reason = {};  // "" when none
  base::Time changed_at = {};
  std::string changed_by = {};  // the changer's display name
};

// One row of the quotable item list: a usable price of a quotable item.
struct Item {
  base::uuid::Uuid id = {};
  std::string code = {};
  std::string name = {};
  std::string description = {};
  std::string item_kind = {};
  bool is_floating_price = false;
  base::uuid::Uuid price_entry_id = {};
  std::string unit = {};
  std::string original_tax_basis = {};
  std::string original_price = {};
  std::string normalized_net_price = {};
  base::Time price_updated_at = {};
  std::optional<base::uuid::Uuid> classification_node_id = {};
  std::string classification_path = {};
};

struct ClassificationNode {
  base::uuid::Uuid id = {};
  std::optional<base::uuid::Uuid> parent_id = {};
  std::string code = {};
  std::string name = {};
  std::string path = {};  // the names from the root, joined with " / "
  std::int32_t display_order = 0;
  bool is_active = false;
};

struct ClassificationTree {
  base::uuid::Uuid id = {};
  std::string code = {};
  std::string name = {};
  bool is_primary = false;
  bool is_active = false;
  std::vector<ClassificationNode> nodes = {};
};

struct ItemPhoto {
  std::int32_t slot = 0;
  std::string mime_type = {};
  std::int64_t size_bytes = 0;
  std::int32_t pixel_width = 0;
  std::int32_t pixel_height = 0;
  std::string data_url = {};  // data:<mime type>;base64,<content>
  base::Time updated_at = {};
};

// Receives the rows of a list one at a time; an error stops the list and is returned by it.
template <typename Row>
using RowSink = std::function<base::Error(const Row&)>;

class Store {
 public:
  // history_reads is a share of pool (base::pg::Pool::Share) for the two lists, whose work grows
  // with every item and price the company ever kept, so that a few of them never take every
  // connection; each list waits its turns in a lane of its own. decode_slots bounds the full photo
  // decodes, together with whatever else shares it (the server's other image uploads); null gives
  // the store a gate of its own with the default number of slots.
  Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock,
        std::shared_ptr<PhotoDecodeSlots> decode_slots = nullptr);

  // The server's wall clock, for the handlers built on this store.
  base::Time Now() const { return clock_(); }

  base::Result<base::uuid::Uuid> CreateItem(const base::Context& ctx, const base::uuid::Uuid& actor,
                                            const CreateItemInput& input, base::Time now);
  base::Error UpdateItem(const base::Context& ctx, const base::uuid::Uuid& item_id,
                         const base::uuid::Uuid& actor, const UpdateItemInput& input,
                         base::Time now);
  // deleted true soft-deletes a live item, false restores a deleted one; anything else is
  // ErrNotFound.
  base::Error SetItemDeleted(const base::Context& ctx, const base::uuid::Uuid& item_id,
                             const base::uuid::Uuid& actor, bool deleted, base::Time now);
  base::Result<base::uuid::Uuid> AddPrice(const base::Context& ctx, const base::uuid::Uuid& item_id,
                                          const base::uuid::Uuid& actor, const PriceInput& input,
                                          base::Time now);
  base::Error UpdatePrice(const base::Context& ctx, const base::uuid::Uuid& price_entry_id,
                          const base::uuid::Uuid& actor, const UpdatePriceInput& input,
                          base::Time now);
  // Newest first; an unknown entry has none.
  base::Result<std::vector<PriceChange>> PriceChanges(const base::Context& ctx,
                                                      const base::uuid::Uuid& price_entry_id);
  // One transaction: creates, item updates, price creates, price updates, deletes; the first
  // failure rolls all of it back and is returned.
  base::Result<BulkSaveResult> BulkSave(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        const BulkSaveInput& input, base::Time now);

  // The management list, by code and unit (an item without prices first), to sink.
  base::Error ListManagement(const base::Context& ctx, std::string_view search,
                             bool include_deleted, const RowSink<ManagementRow>& sink);
  // The quotable item list, by code and unit, to sink.
  base::Error List(const base::Context& ctx, std::string_view search, const RowSink<Item>& sink);

  base::Result<std::vector<ClassificationTree>> ListClassificationTrees(const base::Context& ctx);
  base::Result<base::uuid::Uuid> CreateClassificationTree(const base::Context& ctx,
                                                          const base::uuid::Uuid& actor,
                                                          std::string_view code,
                                                          std::string_view name, bool is_primary,
                                                          base::Time now);
  // An empty code asks for a generated CAT-000001 ….
  base::Result<base::uuid::Uuid> CreateClassificationNode(
      const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& tree_id,
      const std::optional<base::uuid::Uuid>& parent_id, std::string_view code,
      std::string_view name, std::int32_t display_order, base::Time now);
  base::Error UpdateClassificationNode(const base::Context& ctx, const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& node_id, std::string_view name,
                                       std::int32_t display_order, bool is_active, base::Time now);

  // By slot; ErrNotFound for a missing or soft-deleted item.
  base::Result<std::vector<ItemPhoto>> ListItemPhotos(const base::Context& ctx,
                                                      const base::uuid::Uuid& item_id);
  // Inspects content first (ErrItemPhotoTooLarge, ErrInvalidItemPhoto), then puts it into slot
  // (1 or 2) of a live item (ErrNotFound).
  base::Result<ItemPhoto> UpsertItemPhoto(const base::Context& ctx, const base::uuid::Uuid& item_id,
                                          const base::uuid::Uuid& actor, std::int32_t slot,
                                          base::encoding::ByteView content, base::Time now);
  // Removing an empty slot is not an error.
  base::Error DeleteItemPhoto(const base::Context& ctx, const base::uuid::Uuid& item_id,
                              std::int32_t slot);

 private:
  base::pg::Pool pool_;
  base::pg::Pool item_reads_;
  base::pg::Pool price_reads_;
  base::Clock clock_;
  std::shared_ptr<PhotoDecodeSlots> decode_slots_;
};

// The entered amount and its net (tax-exclusive) equivalent, each with exactly four decimals.
struct NormalizedPrice {
  std::string entered = {};
  std::string net = {};
};
inline const base::Error kInvalidPrice = base::Sentinel("invalid price");
inline const base::Error kInvalidTaxBasis = base::Sentinel("invalid tax basis");
// A non-negative decimal with at most four places as written (and below 10^15, the range of the
// price columns) in basis TAX_EXCLUSIVE or TAX_INCLUSIVE; net = inclusive / 1.05 rounded half
// away from zero to four places.
base::Result<NormalizedPrice> normalizePrice(std::string_view amount, std::string_view basis);

// SQLSTATE 23505 → ErrConflict; the BOM material guard's check violation → ErrBOMMaterialInUse;
// anything else unchanged.
base::Error mapConstraintError(const base::Error& err);

}  // namespace items
