// Handler: the BOM item list, BOM links and material reference costs.
#include <optional>
#include <string>
#include <utility>

#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/value.h"
#include "base/timeutil/rfc3339.h"
#include "internal/costs/costs.h"
#include "internal/costs/json.h"
#include "platform/auth/acting_user.h"

namespace costs {
namespace {

using base::json::Value;
using base::uuid::Uuid;

// numeric(19, 6) and numeric(19, 4): digits before the point that the columns hold.
constexpr int kQuantityIntegerDigits = 13;
constexpr int kCostIntegerDigits = 15;

// Costs go out as decimal text, not as JSON numbers, so a reader's floating point cannot change
// their digits. costUpdatedAt is present in every item and is null while no cost time is stored.
Value ItemJson(const Item& item) {
  return Value::Object()
      .Set("id", Value::String(item.id.ToString()))
      .Set("code", Value::String(item.code))
      .Set("name", Value::String(item.name))
      .Set("itemKind", Value::String(item.item_kind))
      .Set("canQuote", Value::Bool(item.can_quote))
      .Set("canUseAsBomMaterial", Value::Bool(item.can_use_as_bom_material))
      .Set("referenceCostUnit", Value::String(item.reference_cost_unit))
      .Set("referenceCost", Value::String(item.reference_cost))
      .Set("referenceCostNote", Value::String(item.reference_cost_note))
      .Set("costUpdatedAt",
           item.cost_updated_at
               ? Value::String(base::timeutil::FormatRfc3339Nano(*item.cost_updated_at))
               : Value::Null());
}

Value LinkJson(const Link& link) {
  return Value::Object()
      .Set("id", Value::String(link.id.ToString()))
      .Set("parentItemId", Value::String(link.parent_item_id.ToString()))
      .Set("materialItemId", Value::String(link.material_item_id.ToString()))
      .Set("materialCode", Value::String(link.material_code))
      .Set("materialName", Value::String(link.material_name))
      .Set("mode", Value::String(link.mode))
      .Set("quantity", Value::String(link.quantity))
      .Set("unit", Value::String(link.unit))
      .Set("costShare", Value::String(link.cost_share))
      .Set("note", Value::String(link.note))
      .Set("updatedAt", Value::String(base::timeutil::FormatRfc3339Nano(link.updated_at)));
}

template <typename T>
Value ListJson(const std::vector<T>& list, Value (*to_json)(const T&)) {
  Value out = Value::Array();
  for (const T& e : list) out.Push(to_json(e));
  return out;
}

// A path value: nullopt when absent or the nil UUID, which names nothing; an error when present
// but not a UUID.
base::Result<std::optional<Uuid>> PathId(const base::http::Request& req, std::string_view name) {
  // Serve asks for both ids on every route, so a name the matched pattern lacks arrives here as
  // empty text and is no error.
  const std::string_view text = req.PathValue(name);
  if (text.empty()) return std::nullopt;
  base::Result<Uuid> id = base::uuid::Parse(text);
  if (!id) return base::Fail(id.error());
  if (id->IsNil()) return std::nullopt;
  return std::optional<Uuid>(*id);
}

// The link body, validated; nullopt for anything the link rules refuse, an undecodable body too.
std::optional<LinkInput> DecodeLink(base::http::Request& req) {
  std::optional<std::string> parent, material, mode, quantity, unit, cost_share, note;
  const base::Error err = Decode(req, [&](base::json::ObjectDecoder& d) {
    d.Optional("parentItemId", parent);
    d.Optional("materialItemId", material);
    d.Optional("mode", mode);
    d.Optional("quantity", quantity);
    d.Optional("unit", unit);
    d.Optional("costShare", cost_share);
    d.Optional("note", note);
  });
  if (err) return std::nullopt;
  base::Result<Uuid> parent_id = base::uuid::Parse(parent.value_or(""));
  base::Result<Uuid> material_id = base::uuid::Parse(material.value_or(""));
  if (!parent_id || !material_id) return std::nullopt;
  // A unit, quantity or share sent with a mode that does not use it is not copied: each branch
  // below assigns just the members of its own mode.
  LinkInput input{.parent_item_id = *parent_id,
                  .material_item_id = *material_id,
                  .mode = mode.value_or(""),
                  .note = TrimText(note.value_or(""))};
  if (input.mode == "QUANTITY") {
    // A quantity the column would round to zero, or that it cannot hold, is refused here rather
    // than by the table, whose check failure reads like a share total.
    std::optional<base::decimal::Decimal> q = ParseDecimal(quantity.value_or(""));
    input.unit = TrimText(unit.value_or(""));
    // q is tested first because it may be empty. At 6 places 0.0000004 rounds to 0 and is refused
    // though it is positive, while 2.5 with unit kg passes. A unit of white space alone is empty
    // after trimming and is refused.
    if (!q || q->Sign() <= 0 || StoresAsZero(*q, 6) || !FitsColumn(*q, 6, kQuantityIntegerDigits) ||
        input.unit.empty()) {
      return std::nullopt;
    }
    // The rounded value is passed on, so the store receives the same digits the checks judged:
    // 1.23456789 goes on as 1.234568.
    input.quantity = q->Round(6);
  } else if (input.mode == "COST_SHARE") {
    std::optional<base::decimal::Decimal> share = ParseDecimal(cost_share.value_or(""));
    // A share is a fraction of one: 0.25 is a quarter and 1 is the largest allowed. The bound is
    // tested before rounding, so 1.000000001 is refused although 8 places would make it 1;
    // 0.000000001 is refused because it would be stored as zero.
    if (!share || share->Sign() <= 0 || *share > base::decimal::Decimal(1, 0) ||
        StoresAsZero(*share, 8)) {
      return std::nullopt;
    }
    input.cost_share = share->Round(8);
  } else if (input.mode != "RELATION_ONLY") {
    // RELATION_ONLY passes with neither quantity nor share; an unknown or missing mode ends here.
    return std::nullopt;
  }
  return input;
}

// Answers the BOM routes. Its one member is set at construction and every method is const, so a
// single object serves all requests without a lock of its own; ordering of concurrent writes is
// left to Store.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // link and material are those of the path, nil where it names none.
  struct Call {
    // w, req and actor refer to Serve's arguments and local, so a Call must not outlive the Serve
    // call that built it; the two ids are copies.
    base::http::ResponseWriter& w;
    base::http::Request& req;
    const Uuid& actor;
    Uuid link, material;
  };

  // The routes of kBomRoutes.
  void ListItems(const Call& c) const {
    base::Result<std::vector<Item>> items = store_->ListItems(c.req.ctx);
    Answer(c.w, 200, items, [&] { return ListJson(*items, &ItemJson); });
  }

  void ListLinks(const Call& c) const {
    const std::optional<std::string> parent =
        base::http::QueryValue(c.req.raw_query, "parentItemId");
    // A missing parentItemId is treated like a malformed one: both end in 400, whereas an unusable
    // link body gets 422.
    base::Result<Uuid> parent_id = base::uuid::Parse(parent.value_or(""));
    if (!parent_id) return WriteError(c.w, 400, "INVALID_REQUEST");
    base::Result<std::vector<Link>> links = store_->ListLinks(c.req.ctx, *parent_id);
    Answer(c.w, 200, links, [&] { return ListJson(*links, &LinkJson); });
  }

  void CreateLink(const Call& c) const {
    const std::optional<LinkInput> input = DecodeLink(c.req);
    if (!input) return WriteError(c.w, 422, "VALIDATION_ERROR");
    base::Result<Uuid> id = store_->CreateLink(c.req.ctx, c.actor, *input, store_->clock()());
    Answer(c.w, 201, id, [&] { return IdJson("linkId", *id); });
  }

  // Takes the whole link body, not just the changed members: DecodeLink demands both item ids and
  // a mode on a PATCH as on a POST.
  void UpdateLink(const Call& c) const {
    const std::optional<LinkInput> input = DecodeLink(c.req);
    if (!input) return WriteError(c.w, 422, "VALIDATION_ERROR");
    const base::Error err =
        store_->UpdateLink(c.req.ctx, c.actor, c.link, *input, store_->clock()());
    WriteData(c.w, 200, err, err ? Value() : IdJson("linkId", c.link));
  }

  void DeleteLink(const Call& c) const {
    const base::Error err = store_->DeleteLink(c.req.ctx, c.link);
    // Status 0 is never sent, since WriteData takes the status from the error's mapping here.
    // Success has no body, so 204 is written directly.
    if (err) return WriteData(c.w, 0, err);
    c.w.WriteHeader(204);
  }

  void SetReferenceCost(const Call& c) const {
    UpsertReferenceCost(c.w, c.req, c.actor, c.material);
  }

 private:
  void UpsertReferenceCost(base::http::ResponseWriter& w, base::http::Request& req,
                           const Uuid& actor, const Uuid& material) const {
    std::optional<std::string> unit, cost, note;
    const base::Error decoded = Decode(req, [&](base::json::ObjectDecoder& d) {
      d.Optional("unit", unit);
      d.Optional("referenceCost", cost);
      d.Optional("note", note);
    });
    if (decoded) return WriteError(w, 400, "INVALID_REQUEST");
    const std::optional<base::decimal::Decimal> value = ParseDecimal(cost.value_or(""));
    ReferenceCostInput input{.unit = TrimText(unit.value_or("")),
                             .note = TrimText(note.value_or(""))};
    // A cost beyond what numeric(19, 4) holds is a wrong input, not a failure of the server.
    if (!value || value->Sign() < 0 || !FitsColumn(*value, 4, kCostIntegerDigits) ||
        input.unit.empty()) {
      return WriteError(w, 422, "VALIDATION_ERROR");
    }
    // Zero gets this far, since a cost, unlike a quantity, need only be non-negative.
    // 999999999999999.99996 does not: at 4 places it rounds to 10^15, one digit more than
    // kCostIntegerDigits.
    input.reference_cost = *value;
    const base::Error err =
        store_->UpsertReferenceCost(req.ctx, actor, material, input, store_->clock()());
    WriteData(w, 200, err, err ? Value() : IdJson("materialItemId", material));
  }

  static Value IdJson(std::string_view name, const Uuid& id) {
    return Value::Object().Set(std::string(name), Value::String(id.ToString()));
  }

  // Runs to_json only after result is known to hold a value, which is why the callers' lambdas may
  // dereference it. On failure the status given is unused and the mapped one is sent.
  template <typename T, typename F>
  static void Answer(base::http::ResponseWriter& w, int status, const base::Result<T>& result,
                     const F& to_json) {
    if (!result) return WriteData(w, status, result.error());
    WriteData(w, status, {}, to_json());
  }

  std::shared_ptr<Store> store_;
};

using BomServe = void (Handler::*)(const Handler::Call&) const;

void WriteMethodNotAllowed(base::http::ResponseWriter& w) {
  WriteError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET patterns, fits no route here.
constexpr auto kBomRoutes = base::http::MakeRouteTable<BomServe>(
    {
        {"GET /api/v1/bom-items", &Handler::ListItems},
        {"GET /api/v1/bom-links", &Handler::ListLinks},
        {"POST /api/v1/bom-links", &Handler::CreateLink},
        {"PATCH /api/v1/bom-links/{linkId}", &Handler::UpdateLink},
        {"DELETE /api/v1/bom-links/{linkId}", &Handler::DeleteLink},
        {"PUT /api/v1/material-reference-costs/{materialItemId}", &Handler::SetReferenceCost},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>());

// Checks run in a fixed order: acting user (401), form of the ids (400), then the route (405). A
// malformed id thus gets 400 even when the method would fit no route.
void Handler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return WriteError(w, 401, "UNAUTHENTICATED");
  base::Result<std::optional<Uuid>> link_id = PathId(req, "linkId");
  base::Result<std::optional<Uuid>> material_id = PathId(req, "materialItemId");
  if (!link_id || !material_id) return WriteError(w, 400, "INVALID_REQUEST");
  // Find has already written the 405 when it returns null, so Serve must then return without
  // writing again.
  const BomServe* serve = kBomRoutes.Find(w, req);
  if (!serve) return;
  // A nil link or material id counts as absent, and then no route fits.
  if ((!req.PathValue("linkId").empty() && !*link_id) ||
      (!req.PathValue("materialItemId").empty() && !*material_id)) {
    return WriteMethodNotAllowed(w);
  }
  (this->**serve)(Call{w, req, *actor, link_id->value_or(Uuid()), material_id->value_or(Uuid())});
}

}  // namespace

// Taken from the dispatch table itself, so the published patterns and the ones Serve can find are
// one list.
const std::span<const std::string_view> kRoutes = kBomRoutes.Patterns();

// The returned function shares ownership of the Handler, and through it of the store, so both live
// as long as a copy of it does.
base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  return Serving(std::make_shared<const Handler>(std::move(store)));
}

}  // namespace costs
