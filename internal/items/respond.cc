/*
 * Turns the catalogue's results and errors into JSON answers and reads the values that requests
 * bring in. A single value is built whole in memory by writeManagementData and sent only once the
 * writer has finished without error, while a list goes through ListWriter one element at a time.
 * Failures on both paths come to writeStoreError, whose table picks status and code, unless a list
 * has already begun to go out. The Put functions each write one object into a Writer owned by the
 * caller, so they fit either path.
 */
#include "internal/items/respond.h"

#include <algorithm>
#include <utility>

#include "base/encoding/percent.h"
#include "base/http/json_response.h"
#include "base/http/url.h"
#include "base/timeutil/rfc3339.h"
#include "internal/items/items.h"

namespace items {
namespace {

using base::json::Writer;

// The fine-grained format matters because the store compares versions exactly: a time cut to whole
// seconds and sent back as the expected version would be refused as a conflict.
void PutTime(Writer& out, base::Time t) { out.String(base::timeutil::FormatRfc3339Nano(t)); }
// An unset time becomes null, since the caller has already written the key and a key needs a
// value. The dereferenced value picks the overload above, so this does not call itself.
void PutTime(Writer& out, const std::optional<base::Time>& t) {
  if (t) return PutTime(out, *t);
  out.Null();
}
void PutId(Writer& out, const base::uuid::Uuid& id) { out.String(id.ToString()); }
void PutId(Writer& out, const std::optional<base::uuid::Uuid>& id) {
  if (id) return PutId(out, *id);
  out.Null();
}

}  // namespace

void writeManagementError(base::http::ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code, kErrorShape);
}

void writeStoreError(base::http::ResponseWriter& w, const base::Error& err) {
  // Four entries share 409 and two share 422, so a client has to tell them apart by code, not by
  // status. A new store error needs a row here to get a code of its own.
  const base::http::ErrorMapping kMappings[] = {
      {ErrNotFound, 404, "NOT_FOUND"},
      {ErrConflict, 409, "ITEM_CONFLICT"},
      {ErrPriceVersion, 409, "PRICE_VERSION_CONFLICT"},
      {ErrPriceRequired, 422, "QUOTABLE_ITEM_REQUIRES_PRICE"},
      {ErrClassificationConflict, 409, "CLASSIFICATION_CONFLICT"},
      {ErrBOMMaterialInUse, 409, "BOM_MATERIAL_IN_USE"},
      {ErrItemPhotoTooLarge, 413, "ITEM_PHOTO_TOO_LARGE"},
      {ErrInvalidItemPhoto, 422, "UNSUPPORTED_ITEM_PHOTO"},
  };
  base::http::WriteMappedError(w, err, kMappings, "items", kErrorShape);
}

void writeManagementData(base::http::ResponseWriter& w, const WriteData& data,
                         const base::Error& err, int status) {
  // The error is tested before data is called, so data may refer to a result that holds no value
  // when err is set.
  if (err) return writeStoreError(w, err);
  Writer out(base::json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("data");
  data(out);
  out.EndObject();
  // Finishing the text before the status is sent leaves room to answer a writer failure as a
  // proper error.
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) return writeStoreError(w, body.error());
  base::http::WriteJsonBody(w, status, *body);
}

void writeIdData(base::http::ResponseWriter& w, std::string_view key,
                 const base::Result<base::uuid::Uuid>& id, int status) {
  if (!id) return writeStoreError(w, id.error());
  // The error argument is empty because id was tested above, which also makes the dereference
  // valid. The lambda may capture by reference, as it is called before writeManagementData
  // returns.
  writeManagementData(
      w, [&](Writer& out) { out.BeginObject().Key(key).String(id->ToString()).EndObject(); }, {},
      status);
}

bool decodeManagement(base::http::Request& req, std::size_t max_bytes,
                      const std::function<base::Error(const base::json::Value&)>& decode) {
  base::Result<std::string> body = req.ReadBody(max_bytes);
  if (!body) return false;
  // DecodeStrict returns an error that tests true on failure, hence the negation. The reason is
  // dropped, so the caller answers each kind of failure alike. Whatever decode wrote before it
  // failed stays written.
  return !base::json::DecodeStrict(*body, max_bytes, decode);
}

std::optional<std::optional<base::uuid::Uuid>> PathUuid(const base::http::Request& req,
                                                        std::string_view name) {
  const std::string_view text = req.PathValue(name);
  // Returning a typed empty optional gives an outer value with nothing inside, which means absent.
  // A bare nullopt here would empty the outer optional and so report a malformed id. The test
  // comes before Parse so that empty text is not taken as malformed.
  if (text.empty()) return std::optional<base::uuid::Uuid>();
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
  if (!id) return std::nullopt;
  if (id->IsNil()) return std::optional<base::uuid::Uuid>();
  return std::optional<base::uuid::Uuid>(*id);
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  // An absent key and one given with an empty value look the same to the caller.
  return base::http::QueryValue(raw_query, key).value_or("");
}

// Each element is written by its own Writer and joins the list only when complete, so an element
// that fails leaves no half-written object in the stream.
base::Error ListWriter::Add(const std::function<void(Writer&)>& fn) {
  Writer out;
  fn(out);
  base::Result<std::string> element = std::move(out).Finish();
  if (!element) return element.error();
  return list_.Add(*element);
}

void ListWriter::Finish() { list_.Finish(); }

void ListWriter::Fail(const base::Error& err) {
  // Before output starts, the status can still be chosen and the client gets a normal error
  // answer. Afterwards the status line is gone, and only the log can carry the reason.
  if (!list_.started()) return writeStoreError(w_, err);
  // The list cuts the answer as it goes; the log says why.
  base::http::LogServerError("items: list cut short", err);
}

// Prices are written as strings, not JSON numbers, so their decimal digits do not pass through a
// client's floating-point type.
void PutItem(Writer& out, const Item& item) {
  out.BeginObject();
  out.Key("id");
  PutId(out, item.id);
  out.Key("code").String(item.code);
  out.Key("name").String(item.name);
  out.Key("description").String(item.description);
  out.Key("itemKind").String(item.item_kind);
  out.Key("isFloatingPrice").Bool(item.is_floating_price);
  out.Key("priceEntryId");
  PutId(out, item.price_entry_id);
  out.Key("unit").String(item.unit);
  out.Key("originalTaxBasis").String(item.original_tax_basis);
  out.Key("originalPrice").String(item.original_price);
  out.Key("normalizedNetPrice").String(item.normalized_net_price);
  out.Key("priceUpdatedAt");
  PutTime(out, item.price_updated_at);
  out.Key("classificationNodeId");
  PutId(out, item.classification_node_id);
  out.Key("classificationPath").String(item.classification_path);
  out.EndObject();
}

void PutManagementRow(Writer& out, const ManagementRow& row) {
  out.BeginObject();
  out.Key("itemId");
  PutId(out, row.item_id);
  out.Key("itemUpdatedAt");
  PutTime(out, row.item_updated_at);
  out.Key("code").String(row.code);
  out.Key("name").String(row.name);
  out.Key("description").String(row.description);
  out.Key("itemKind").String(row.item_kind);
  out.Key("canQuote").Bool(row.can_quote);
  out.Key("canUseAsBomMaterial").Bool(row.can_use_as_bom_material);
  out.Key("isFloatingPrice").Bool(row.is_floating_price);
  out.Key("itemIsActive").Bool(row.item_is_active);
  out.Key("priceEntryId");
  PutId(out, row.price_entry_id);
  out.Key("unit").String(row.unit);
  out.Key("originalTaxBasis").String(row.original_tax_basis);
  out.Key("originalPrice").String(row.original_price);
  out.Key("normalizedNetPrice").String(row.normalized_net_price);
  out.Key("priceUpdatedAt");
  PutTime(out, row.price_updated_at);
  out.Key("priceIsActive").Bool(row.price_is_active);
  out.Key("priceNeedsReview").Bool(row.price_needs_review);
  out.Key("itemDeletedAt");
  PutTime(out, row.item_deleted_at);
  out.Key("classificationNodeId");
  PutId(out, row.classification_node_id);
  out.Key("classificationPath").String(row.classification_path);
  out.EndObject();
}

void PutPriceChange(Writer& out, const PriceChange& c) {
  out.BeginObject();
  out.Key("id");
  PutId(out, c.id);
  out.Key("previousOriginalTaxBasis").String(c.previous_original_tax_basis);
  out.Key("previousOriginalPrice").String(c.previous_original_price);
  out.Key("previousNormalizedNetPrice").String(c.previous_normalized_net_price);
  out.Key("newOriginalTaxBasis").String(c.new_original_tax_basis);
  out.Key("newOriginalPrice").String(c.new_original_price);
  out.Key("newNormalizedNetPrice").String(c.new_normalized_net_price);
  out.Key("changeReason").String(c.change_reason);
  out.Key("changedAt");
  PutTime(out, c.changed_at);
  out.Key("changedBy").String(c.changed_by);
  out.EndObject();
}

// The data URL holds the whole image, so this member makes up nearly all of the object's size.
void PutItemPhoto(Writer& out, const ItemPhoto& p) {
  out.BeginObject();
  out.Key("slot").Int(p.slot);
  out.Key("mimeType").String(p.mime_type);
  out.Key("sizeBytes").Int(p.size_bytes);
  out.Key("pixelWidth").Int(p.pixel_width);
  out.Key("pixelHeight").Int(p.pixel_height);
  out.Key("dataUrl").String(p.data_url);
  out.Key("updatedAt");
  PutTime(out, p.updated_at);
  out.EndObject();
}

void PutClassificationTree(Writer& out, const ClassificationTree& tree) {
  out.BeginObject();
  out.Key("id");
  PutId(out, tree.id);
  out.Key("code").String(tree.code);
  out.Key("name").String(tree.name);
  out.Key("isPrimary").Bool(tree.is_primary);
  out.Key("isActive").Bool(tree.is_active);
  out.Key("nodes").BeginArray();
  // The nodes go out as one flat array in the order the store gave them. The hierarchy is carried
  // by parentId, not by nesting, so the client has to rebuild it.
  for (const ClassificationNode& n : tree.nodes) {
    out.BeginObject();
    out.Key("id");
    PutId(out, n.id);
    out.Key("parentId");
    PutId(out, n.parent_id);
    out.Key("code").String(n.code);
    out.Key("name").String(n.name);
    out.Key("path").String(n.path);
    out.Key("displayOrder").Int(n.display_order);
    out.Key("isActive").Bool(n.is_active);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
}

}  // namespace items
