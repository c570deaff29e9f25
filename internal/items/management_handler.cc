// The management handler: items, prices, bulk saves, the management list and item photos.
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/multipart.h"
#include "base/http/route_table.h"
#include "base/strings/strings.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/items/items.h"
#include "internal/items/respond.h"
#include "platform/auth/acting_user.h"

namespace items {
namespace {

using base::json::ObjectDecoder;
using base::json::Value;
using base::uuid::Uuid;

// The whole upload may carry 64 KiB of multipart framing and other parts beside the file.
constexpr std::uint64_t kMaxPhotoUploadBytes = kMaxItemPhotoBytes + (64 << 10);

// The result owns its text, so an input built from it does not depend on the decoded request
// staying alive.
std::string TrimmedInput(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

// ---- request bodies, as decoded (before the input rules) ----

// The members that creation and update share.
struct itemFields {
  // Kind and node id stay plain text here: a bad value still decodes, and is refused later by
  // parseItemFields as a broken rule (422) rather than as an unreadable body (400).
  std::string name, description, item_kind;
  bool can_quote = false, can_use_as_bom_material = false, is_floating_price = false;
  std::string classification_node_id;
};

struct createItemRequest {
  std::string code;
  itemFields fields;
  // PriceInput is both the decoding target and what the store takes, so prices pass through with
  // their text as sent; validPrices only checks them.
  std::vector<PriceInput> initial_prices;
};

// Members left out of the body keep these defaults, and nothing records that they were missing. An
// update is therefore a full replacement: leaving out isActive reads as false, and leaving out
// name gives an empty name, which parseItemFields refuses.
struct updateItemRequest {
  std::string expected_item_updated_at;
  itemFields fields;
  bool is_active = false;
};

// As with item updates, an omitted isActive reads as false. An omitted version stays empty text,
// which parseVersion does not accept.
struct updatePriceRequest {
  std::string expected_price_updated_at, original_tax_basis, original_price;
  bool is_active = false;
  std::string change_reason;
};

// The single routes take the id from the path; a bulk entry carries it beside the same input, so
// both ways share one declare function and one set of rules.
struct bulkItemUpdate {
  std::string item_id;
  updateItemRequest input;
};
struct bulkPriceCreate {
  std::string item_id;
  PriceInput input;
};
struct bulkPriceUpdate {
  std::string price_entry_id;
  updatePriceRequest input;
};
struct bulkDelete {
  std::string item_id, expected_item_updated_at;
};

// A list that is absent or null stays empty. A body of {} thus decodes and passes
// parseBulkSaveInput, and the store is called with five empty lists.
struct bulkSaveRequest {
  std::vector<createItemRequest> creates;
  std::vector<bulkItemUpdate> item_updates;
  std::vector<bulkPriceCreate> price_creates;
  std::vector<bulkPriceUpdate> price_updates;
  std::vector<bulkDelete> deletes;
};

// An object member or array element; null reads as the zero value, as Go reads it.
template <typename T>
base::Error DecodeObject(const Value& v, const std::string& path, T& out,
                         void (*declare)(ObjectDecoder&, T&)) {
  // Null leaves out untouched, so the zero value comes from out being freshly made by the caller.
  if (v.is_null()) return {};
  ObjectDecoder d(v, path);
  declare(d, out);
  // Finish gives the outcome for the whole object, so it comes after declare has registered the
  // members; its error is what every nested level hands upwards.
  return d.Finish();
}

template <typename T>
base::json::ElementFn<T> Elements(void (*declare)(ObjectDecoder&, T&)) {
  // The function pointer is captured by value, so the returned decoder stays usable after this
  // call ends.
  return [declare](const Value& v, const std::string& path, T& out) {
    return DecodeObject(v, path, out, declare);
  };
}

template <typename T>
base::json::MemberFn Nested(T& out, void (*declare)(ObjectDecoder&, T&)) {
  // The target is held by reference: the struct that contains out must stay in place until the
  // enclosing object has been decoded.
  return [&out, declare](const Value& v, const std::string& path) {
    return DecodeObject(v, path, out, declare);
  };
}

template <typename T>
base::json::MemberFn List(std::vector<T>& out, void (*declare)(ObjectDecoder&, T&)) {
  // Joins the two helpers: the member is read as an array, and each element goes through
  // DecodeObject with its own declare function. A null element therefore becomes a zero-valued
  // entry, which the input rules then judge.
  return [&out, declare](const Value& v, const std::string& path) {
    return base::json::DecodeArray<T>(v, path, out, Elements(declare));
  };
}

// The price input's keys exist only capitalised; the letter-case rule lets "unit" reach them.
void DeclarePrice(ObjectDecoder& d, PriceInput& p) {
  d.OptionalWith("Unit", Into(p.unit));
  d.OptionalWith("OriginalTaxBasis", Into(p.original_tax_basis));
  d.OptionalWith("OriginalPrice", Into(p.original_price));
}

// Registers on the caller's decoder instead of opening a nested one, so these keys sit flat in the
// JSON beside "code" or "isActive" although the C++ structs hold them in a fields member.
void DeclareItemFields(ObjectDecoder& d, itemFields& f) {
  d.OptionalWith("name", Into(f.name));
  d.OptionalWith("description", Into(f.description));
  d.OptionalWith("itemKind", Into(f.item_kind));
  d.OptionalWith("canQuote", Into(f.can_quote));
  d.OptionalWith("canUseAsBomMaterial", Into(f.can_use_as_bom_material));
  d.OptionalWith("isFloatingPrice", Into(f.is_floating_price));
  d.OptionalWith("classificationNodeId", Into(f.classification_node_id));
}

void DeclareCreate(ObjectDecoder& d, createItemRequest& r) {
  d.OptionalWith("code", Into(r.code));
  DeclareItemFields(d, r.fields);
  d.OptionalWith("initialPrices", List(r.initial_prices, &DeclarePrice));
}

void DeclareUpdate(ObjectDecoder& d, updateItemRequest& r) {
  d.OptionalWith("expectedItemUpdatedAt", Into(r.expected_item_updated_at));
  DeclareItemFields(d, r.fields);
  d.OptionalWith("isActive", Into(r.is_active));
}

void DeclarePriceUpdate(ObjectDecoder& d, updatePriceRequest& r) {
  d.OptionalWith("expectedPriceUpdatedAt", Into(r.expected_price_updated_at));
  d.OptionalWith("originalTaxBasis", Into(r.original_tax_basis));
  d.OptionalWith("originalPrice", Into(r.original_price));
  d.OptionalWith("isActive", Into(r.is_active));
  d.OptionalWith("changeReason", Into(r.change_reason));
}

void DeclareBulkItemUpdate(ObjectDecoder& d, bulkItemUpdate& u) {
  d.OptionalWith("itemId", Into(u.item_id));
  d.OptionalWith("input", Nested(u.input, &DeclareUpdate));
}
void DeclareBulkPriceCreate(ObjectDecoder& d, bulkPriceCreate& p) {
  d.OptionalWith("itemId", Into(p.item_id));
  d.OptionalWith("input", Nested(p.input, &DeclarePrice));
}
void DeclareBulkPriceUpdate(ObjectDecoder& d, bulkPriceUpdate& p) {
  d.OptionalWith("priceEntryId", Into(p.price_entry_id));
  d.OptionalWith("input", Nested(p.input, &DeclarePriceUpdate));
}
void DeclareBulkDelete(ObjectDecoder& d, bulkDelete& r) {
  d.OptionalWith("itemId", Into(r.item_id));
  d.OptionalWith("expectedItemUpdatedAt", Into(r.expected_item_updated_at));
}

// Nesting follows the declare functions: an entry of "creates" is read by DeclareCreate, whose
// "initialPrices" entries are read in turn by DeclarePrice. A key added to one of the single
// requests is thereby accepted in bulk as well.
void DeclareBulk(ObjectDecoder& d, bulkSaveRequest& r) {
  d.OptionalWith("creates", List(r.creates, &DeclareCreate));
  d.OptionalWith("itemUpdates", List(r.item_updates, &DeclareBulkItemUpdate));
  d.OptionalWith("priceCreates", List(r.price_creates, &DeclareBulkPriceCreate));
  d.OptionalWith("priceUpdates", List(r.price_updates, &DeclareBulkPriceUpdate));
  d.OptionalWith("deletes", List(r.deletes, &DeclareBulkDelete));
}

template <typename T>
bool DecodeBody(base::http::Request& req, std::size_t max_bytes, T& out,
                void (*declare)(ObjectDecoder&, T&)) {
  return decodeManagement(req, max_bytes, [&](const Value& v) -> base::Error {
    // DecodeObject takes null as a zero value, which suits members but not a whole body. This
    // check refuses a top-level null, as well as arrays and scalars, before it gets there.
    if (!v.is_object()) return base::Error("json: expected object");
    return DecodeObject(v, "", out, declare);
  });
}

// ---- input rules ----

bool validItemKind(std::string_view kind) {
  // The comparison is exact and case-sensitive, so callers trim the text first, as parseItemFields
  // does.
  for (std::string_view k : kItemKinds) {
    if (kind == k) return true;
  }
  return false;
}

// A blank text is no node; otherwise it must be a UUID. nullopt when invalid.
std::optional<std::optional<Uuid>> parseNullableUUID(std::string_view text) {
  const std::string_view trimmed = base::unicode::TrimSpace(text);
  // The inner type must be spelled out: returning std::nullopt here would empty the outer optional
  // and turn "no node" into "invalid".
  if (trimmed.empty()) return std::optional<Uuid>();
  base::Result<Uuid> id = base::uuid::Parse(trimmed);
  if (!id) return std::nullopt;
  return std::optional<Uuid>(*id);
}

// An empty list passes, so a caller that needs at least one price must check that itself, as
// parseCreateItemInput does.
bool validPrices(const std::vector<PriceInput>& prices) {
  for (const PriceInput& p : prices) {
    if (base::unicode::TrimSpace(p.unit).empty()) return false;
    // Only the success of normalizePrice matters here; its result is dropped and the price goes on
    // as it was sent.
    if (!normalizePrice(p.original_price, p.original_tax_basis)) return false;
  }
  return true;
}

// The text is parsed without trimming. Empty text is no RFC 3339 time, so a request that omits its
// expected version is refused rather than treated as unconditional.
std::optional<base::Time> parseVersion(std::string_view text) {
  base::Result<base::Time> t = base::timeutil::ParseRfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// The fields as both inputs take them: trimmed, with the rules creation and update share (a
// name, a known kind, a BOM material of kind SHIPMENT, a node id blank or a UUID). nullopt when
// they break one.
template <typename Input>
std::optional<Input> parseItemFields(const itemFields& f) {
  Input in;
  in.name = TrimmedInput(f.name);
  in.description = TrimmedInput(f.description);
  in.item_kind = TrimmedInput(f.item_kind);
  in.can_quote = f.can_quote;
  in.can_use_as_bom_material = f.can_use_as_bom_material;
  in.is_floating_price = f.is_floating_price;
  // The doubled optional is kept until the check below: !node means malformed text, while *node
  // may itself be empty, meaning the item has no node.
  const auto node = parseNullableUUID(f.classification_node_id);
  if (in.name.empty() || !validItemKind(in.item_kind) || !node) return std::nullopt;
  // Runs on the trimmed kind, so " SHIPMENT " with canUseAsBomMaterial set is accepted, while any
  // other known kind with that flag is refused.
  if (in.can_use_as_bom_material && in.item_kind != "SHIPMENT") return std::nullopt;
  in.classification_node_id = *node;
  return in;
}

// Creation alone needs a purpose, and a price for a quotable item.
std::optional<CreateItemInput> parseCreateItemInput(const createItemRequest& r) {
  std::optional<CreateItemInput> in = parseItemFields<CreateItemInput>(r.fields);
  // The missing value is tested first because the flags are read through it. An item with neither
  // canQuote nor canUseAsBomMaterial is refused; one with either flag goes on to the price rules.
  if (!in || (!in->can_quote && !in->can_use_as_bom_material)) return std::nullopt;
  if (in->can_quote && r.initial_prices.empty()) return std::nullopt;
  // Prices are checked even when the item is not quotable: a BOM-only item may come without
  // prices, but any it brings must be valid.
  if (!validPrices(r.initial_prices)) return std::nullopt;
  // The code is trimmed but has no rule of its own here, so a blank one reaches the store as an
  // empty string.
  in->code = TrimmedInput(r.code);
  in->initial_prices = r.initial_prices;
  return in;
}

// Unlike creation, an update may clear both canQuote and canUseAsBomMaterial, and it carries no
// prices; those have their own requests.
std::optional<UpdateItemInput> parseUpdateItemInput(const updateItemRequest& r) {
  const std::optional<base::Time> expected = parseVersion(r.expected_item_updated_at);
  std::optional<UpdateItemInput> in = parseItemFields<UpdateItemInput>(r.fields);
  if (!expected || !in) return std::nullopt;
  in->expected_item_updated_at = *expected;
  in->is_active = r.is_active;
  return in;
}

std::optional<UpdatePriceInput> parseUpdatePriceInput(const updatePriceRequest& r) {
  const std::optional<base::Time> expected = parseVersion(r.expected_price_updated_at);
  // Basis and price are judged together, by the same normalizePrice call that validPrices uses, so
  // an update accepts the same pairs as a new price. The change reason is only trimmed, and may be
  // empty.
  if (!expected || !normalizePrice(r.original_price, r.original_tax_basis)) return std::nullopt;
  return UpdatePriceInput{
      .expected_price_updated_at = *expected,
      .original_tax_basis = r.original_tax_basis,
      .original_price = r.original_price,
      .is_active = r.is_active,
      .change_reason = TrimmedInput(r.change_reason),
  };
}

// Strict, unlike parseNullableUUID: blank text is an error here, and surrounding spaces are not
// trimmed before parsing.
std::optional<Uuid> parseId(std::string_view text) {
  base::Result<Uuid> id = base::uuid::Parse(text);
  if (!id) return std::nullopt;
  return *id;
}

// Every entry, list by list, before anything is written; nullopt at the first invalid one.
std::optional<BulkSaveInput> parseBulkSaveInput(const bulkSaveRequest& r) {
  // Entries keep their order within each list. Since a single bad entry discards the whole result,
  // BulkSave never calls the store with part of a request.
  BulkSaveInput in;
  for (const createItemRequest& c : r.creates) {
    std::optional<CreateItemInput> create = parseCreateItemInput(c);
    if (!create) return std::nullopt;
    in.creates.push_back(*std::move(create));
  }
  for (const bulkItemUpdate& u : r.item_updates) {
    const std::optional<Uuid> id = parseId(u.item_id);
    std::optional<UpdateItemInput> update = parseUpdateItemInput(u.input);
    if (!id || !update) return std::nullopt;
    in.item_updates.push_back({*id, *std::move(update)});
  }
  for (const bulkPriceCreate& p : r.price_creates) {
    const std::optional<Uuid> id = parseId(p.item_id);
    // Wraps the one price in a temporary list so that bulk and single prices go through the same
    // rules.
    if (!id || !validPrices({p.input})) return std::nullopt;
    in.price_creates.push_back({*id, p.input});
  }
  for (const bulkPriceUpdate& p : r.price_updates) {
    const std::optional<Uuid> id = parseId(p.price_entry_id);
    std::optional<UpdatePriceInput> update = parseUpdatePriceInput(p.input);
    if (!id || !update) return std::nullopt;
    in.price_updates.push_back({*id, *std::move(update)});
  }
  for (const bulkDelete& d : r.deletes) {
    const std::optional<Uuid> id = parseId(d.item_id);
    const std::optional<base::Time> expected = parseVersion(d.expected_item_updated_at);
    if (!id || !expected) return std::nullopt;
    in.deletes.push_back({*id, *expected});
  }
  return in;
}

// 1 or 2 as a decimal integer; nullopt when present and anything else, 0 when absent.
std::optional<std::int32_t> parseOptionalPhotoSlot(std::string_view text) {
  // Paths without a slot arrive as empty text. Because a written "0" is refused below, a slot of 0
  // can only mean absent.
  if (text.empty()) return 0;
  // std::from_chars takes a minus sign but no plus sign, so a leading '+' is dropped by hand: "+2"
  // gives 2.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Comparing end with the end of the text refuses trailing characters: "1x" parses as 1 but stops
  // early. "01" is accepted as 1, while "3" and "-1" parse fully and fail the range test.
  if (ec != std::errc() || end != text.data() + text.size() || (n != 1 && n != 2)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(n);
}

void writeNoContent(base::http::ResponseWriter& w, const base::Error& err) {
  // A base::Error converts to true when it holds an error, so the 204 is sent only when the store
  // reported none.
  if (err) return writeStoreError(w, err);
  w.WriteHeader(204);
}

// Serve settles the acting user, path ids, slot, time and route, then calls one member function
// with them in a Request. Those functions rely on that and do not check the ids again. The only
// member is the store pointer, and the request functions are const, so one instance can answer
// many requests.
class ManagementHandler {
 public:
  explicit ManagementHandler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // item, price and slot are those of the path, nil and 0 where it names none.
  struct Request {
    // Both are references to Serve's arguments, so a Request is valid only during that call and
    // must not be stored.
    base::http::ResponseWriter& w;
    base::http::Request& req;
    Uuid actor;
    // Read once per request and passed to the writing store calls, so everything one request
    // writes, a bulk save included, is given the same time.
    base::Time now;
    Uuid item, price;
    std::int32_t slot = 0;
  };

  static void InvalidRequest(const Request& r) {
    writeManagementError(r.w, 400, "INVALID_REQUEST");
  }
  static void ValidationError(const Request& r) {
    writeManagementError(r.w, 422, "VALIDATION_ERROR");
  }

  void DeleteItem(const Request& r) const {
    // Deletion and restoring are one store call that differs only in the flag: true marks the item
    // as deleted, false brings it back.
    writeNoContent(r.w, store_->SetItemDeleted(r.req.ctx, r.item, r.actor, true, r.now));
  }

  void RestoreItem(const Request& r) const {
    writeNoContent(r.w, store_->SetItemDeleted(r.req.ctx, r.item, r.actor, false, r.now));
  }

  void DeletePhoto(const Request& r) const {
    writeNoContent(r.w, store_->DeleteItemPhoto(r.req.ctx, r.item, r.slot));
  }

  void CreateItem(const Request& r) const {
    createItemRequest body;
    // The two refusals are kept apart: a body that cannot be decoded is a 400, one that decodes
    // but breaks an input rule is a 422. The store is reached only after both steps.
    if (!DecodeBody(r.req, kMaxBodyBytes, body, &DeclareCreate)) return InvalidRequest(r);
    const std::optional<CreateItemInput> input = parseCreateItemInput(body);
    if (!input) return ValidationError(r);
    writeIdData(r.w, "itemId", store_->CreateItem(r.req.ctx, r.actor, *input, r.now), 201);
  }

  void BulkSave(const Request& r) const {
    bulkSaveRequest body;
    // Bulk bodies have a size limit of their own, kMaxBulkBodyBytes, in place of the one for
    // single requests.
    if (!DecodeBody(r.req, kMaxBulkBodyBytes, body, &DeclareBulk)) return InvalidRequest(r);
    const std::optional<BulkSaveInput> input = parseBulkSaveInput(body);
    if (!input) return ValidationError(r);
    base::Result<BulkSaveResult> saved = store_->BulkSave(r.req.ctx, r.actor, *input, r.now);
    // Must come before the body is written, since the writer below reads the counts through saved.
    if (!saved) return writeStoreError(r.w, saved.error());
    writeManagementData(
        r.w,
        [&](base::json::Writer& out) {
          out.BeginObject().Key("saved").Int(saved->saved).Key("deleted").Int(saved->deleted);
          out.EndObject();
        },
        {}, 200);
  }

  void UpdateItem(const Request& r) const {
    const Uuid& id = r.item;
    updateItemRequest body;
    if (!DecodeBody(r.req, kMaxBodyBytes, body, &DeclareUpdate)) return InvalidRequest(r);
    const std::optional<UpdateItemInput> input = parseUpdateItemInput(body);
    if (!input) return ValidationError(r);
    const base::Error err = store_->UpdateItem(r.req.ctx, id, r.actor, *input, r.now);
    // The store returns only an error here, while writeIdData takes a result, so the outcome is
    // rebuilt: the error if there is one, otherwise the id from the path. The explicit Result type
    // gives both branches of the conditional a common type.
    writeIdData(r.w, "itemId", err ? base::Result<Uuid>(base::Fail(err)) : id, 200);
  }

  // Here a body that does not decode is a validation error too.
  void AddPrice(const Request& r) const {
    const Uuid& item_id = r.item;
    PriceInput body;
    // The || stops at a failed decode, so validPrices never sees a half-filled body.
    if (!DecodeBody(r.req, kMaxBodyBytes, body, &DeclarePrice) || !validPrices({body})) {
      return ValidationError(r);
    }
    writeIdData(r.w, "priceEntryId", store_->AddPrice(r.req.ctx, item_id, r.actor, body, r.now),
                201);
  }

  void UpdatePrice(const Request& r) const {
    const Uuid& id = r.price;
    updatePriceRequest body;
    if (!DecodeBody(r.req, kMaxBodyBytes, body, &DeclarePriceUpdate)) return InvalidRequest(r);
    const std::optional<UpdatePriceInput> input = parseUpdatePriceInput(body);
    if (!input) return ValidationError(r);
    const base::Error err = store_->UpdatePrice(r.req.ctx, id, r.actor, *input, r.now);
    writeIdData(r.w, "priceEntryId", err ? base::Result<Uuid>(base::Fail(err)) : id, 200);
  }

  void PriceChanges(const Request& r) const {
    const Uuid& id = r.price;
    base::Result<std::vector<PriceChange>> changes = store_->PriceChanges(r.req.ctx, id);
    if (!changes) return writeStoreError(r.w, changes.error());
    writeManagementData(
        r.w,
        [&](base::json::Writer& out) {
          out.BeginArray();
          for (const PriceChange& c : *changes) PutPriceChange(out, c);
          out.EndArray();
        },
        {}, 200);
  }

  void ListManagement(const Request& r) const {
    const std::string search = QueryValue(r.req.raw_query, "search");
    // Only the exact text "true" includes deleted items; "1", "TRUE" or a missing parameter all
    // leave them out.
    const bool include_deleted = QueryValue(r.req.raw_query, "includeDeleted") == "true";
    ListWriter list(r.w);
    // Rows go to the ListWriter one at a time as the store yields them, so this function never
    // holds the whole list. What Add returns is passed back to the store through the callback.
    const base::Error err =
        store_->ListManagement(r.req.ctx, search, include_deleted, [&](const ManagementRow& row) {
          return list.Add([&](base::json::Writer& out) { PutManagementRow(out, row); });
        });
    // A list ends in exactly one of Fail or Finish; the return keeps Finish from running after an
    // error.
    if (err) return list.Fail(err);
    list.Finish();
  }

  void ListPhotos(const Request& r) const {
    const Uuid& id = r.item;
    base::Result<std::vector<ItemPhoto>> photos = store_->ListItemPhotos(r.req.ctx, id);
    if (!photos) return writeStoreError(r.w, photos.error());
    writeManagementData(
        r.w,
        [&](base::json::Writer& out) {
          out.BeginArray();
          for (const ItemPhoto& p : *photos) PutItemPhoto(out, p);
          out.EndArray();
        },
        {}, 200);
  }

  void PutPhoto(const Request& r) const {
    const Uuid& id = r.item;
    const std::int32_t slot = r.slot;
    // The upload is read in full before the store is called, so a broken or oversized body never
    // touches the stored photo.
    base::Result<std::string> content = readItemPhotoUpload(r.req);
    if (!content) {
      // A photo the server could not keep is its own failure, not the request's: a 500, logged.
      if (base::Is(content.error(), base::http::kFormNotKept)) {
        return writeStoreError(r.w, content.error());
      }
      const bool too_large = base::Is(content.error(), ErrItemPhotoTooLarge);
      return writeManagementError(r.w, too_large ? 413 : 400,
                                  too_large ? "ITEM_PHOTO_TOO_LARGE" : "INVALID_REQUEST");
    }
    // The store judges the image itself, so bytes that are no acceptable photo come back as a
    // store error and not through the upload errors above.
    base::Result<ItemPhoto> photo =
        store_->UpsertItemPhoto(r.req.ctx, id, r.actor, slot, *content, r.now);
    if (!photo) return writeStoreError(r.w, photo.error());
    writeManagementData(
        r.w, [&](base::json::Writer& out) { PutItemPhoto(out, *photo); }, {}, 200);
  }

  // The file part "file": ErrItemPhotoTooLarge past the limits, kFormNotKept when the server
  // could not keep the part, any other error for a body that is not a well-formed upload with
  // that part.
  static base::Result<std::string> readItemPhotoUpload(base::http::Request& req) {
    base::http::MultipartOptions options;
    // Two limits work together. The form may total 1,048,576 + 65,536 = 1,114,112 bytes, and the
    // file is held to 1,048,576 by ReadAll below. A file of 1,050,000 bytes can pass the form
    // limit and is then refused by ReadAll; both cases end as ErrItemPhotoTooLarge.
    options.max_total_bytes = kMaxPhotoUploadBytes;
    options.max_part_bytes = kMaxPhotoUploadBytes;
    options.memory_limit = kMaxItemPhotoBytes;
    base::Result<base::http::MultipartForm> form = base::http::ReadMultipartForm(req, options);
    if (!form) {
      const bool too_large = base::Is(form.error(), base::http::kFormTooLarge);
      // Errors other than the size one pass through unchanged, because PutPhoto still has to
      // recognise kFormNotKept to answer it as a server failure.
      return base::Fail(too_large ? ErrItemPhotoTooLarge : form.error());
    }
    const base::http::Part* file = form->File("file");
    if (file == nullptr) return base::Fail("missing file part");
    base::Result<std::string> content = file->ReadAll(kMaxItemPhotoBytes);
    if (!content && base::Is(content.error(), base::http::kBodyTooLarge)) {
      return base::Fail(ErrItemPhotoTooLarge);
    }
    return content;
  }

  std::shared_ptr<Store> store_;
};

using ManagementServe = void (ManagementHandler::*)(const ManagementHandler::Request&) const;

// Used both as the route table's answer for unmatched requests and directly by Serve for nil ids,
// so the two cases look the same to the client.
void writeManagementMethodNotAllowed(base::http::ResponseWriter& w) {
  writeManagementError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET patterns, fits no route here.
constexpr auto kManagementTable = base::http::MakeRouteTable<ManagementServe>(
    {
        {"POST /api/v1/items", &ManagementHandler::CreateItem},
        {"POST /api/v1/items/bulk", &ManagementHandler::BulkSave},
        {"PATCH /api/v1/items/{itemId}", &ManagementHandler::UpdateItem},
        {"DELETE /api/v1/items/{itemId}", &ManagementHandler::DeleteItem},
        {"POST /api/v1/items/{itemId}/restore", &ManagementHandler::RestoreItem},
        {"POST /api/v1/items/{itemId}/prices", &ManagementHandler::AddPrice},
        {"GET /api/v1/items/{itemId}/photos", &ManagementHandler::ListPhotos},
        {"PUT /api/v1/items/{itemId}/photos/{slot}", &ManagementHandler::PutPhoto},
        {"DELETE /api/v1/items/{itemId}/photos/{slot}", &ManagementHandler::DeletePhoto},
        {"GET /api/v1/item-prices", &ManagementHandler::ListManagement},
        {"PATCH /api/v1/item-prices/{priceId}", &ManagementHandler::UpdatePrice},
        {"GET /api/v1/item-prices/{priceId}/changes", &ManagementHandler::PriceChanges},
    },
    base::http::UnroutedAnswer<&writeManagementMethodNotAllowed>());

void ManagementHandler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  // The order of checks decides which error wins: no acting user gives 401 even when the path is
  // malformed, and a malformed id or slot gives 400 before the route is looked up.
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return writeManagementError(w, 401, "UNAUTHENTICATED");
  // PathUuid is read in two layers, like parseNullableUUID: an empty outer value is a malformed
  // id, an empty inner one means the path has no usable id.
  const auto item = PathUuid(req, "itemId");
  const auto price = PathUuid(req, "priceId");
  const std::optional<std::int32_t> slot = parseOptionalPhotoSlot(req.PathValue("slot"));
  if (!item || !price || !slot) return writeManagementError(w, 400, "INVALID_REQUEST");
  const base::Time now = store_->Now();
  // Find returns a pointer to the table's entry, which is itself a member function pointer; hence
  // the double dereference at the call. When it is null, nothing more is written here, as the
  // table was given its own unrouted answer.
  const ManagementServe* serve = kManagementTable.Find(w, req);
  if (!serve) return;
  // A nil item or price id counts as absent, and then no route fits.
  if ((!req.PathValue("itemId").empty() && !*item) ||
      (!req.PathValue("priceId").empty() && !*price)) {
    return writeManagementMethodNotAllowed(w);
  }
  // Absent ids become nil UUIDs and an absent slot 0, so a function may read only the fields that
  // its own route pattern names.
  const Request r{w, req, *actor, now, item->value_or(Uuid()), price->value_or(Uuid()), *slot};
  (this->**serve)(r);
}

}  // namespace

// Taken from the table itself, so a route added there appears in this list without a second edit.
// The table has static storage and outlives the users of the span.
const std::span<const std::string_view> kManagementRoutes = kManagementTable.Patterns();

// The returned handler owns the ManagementHandler through a shared pointer captured by value:
// copies of it share one instance, and the store lives at least as long as any of them.
base::http::Handler NewManagementHandler(std::shared_ptr<Store> store) {
  auto handler = std::make_shared<const ManagementHandler>(std::move(store));
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->Serve(w, req);
  };
}

}  // namespace items
