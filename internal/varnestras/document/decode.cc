// Typed reading of a quote document. The reader also checks the document format itself, so that a
// malformed document is always a list of field errors and never an internal failure.
//
// The reader is at least as strict as schema.json, member by member (closed objects, required
// members, the alternatives by their discriminators, formats as the schema's keywords read
// them): validation walks the schema only for a document that the reader refuses. A rule added
// to the schema needs its twin here.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/pointer.h"
#include "base/json/reader.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/rfc3339.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/document/format.h"
#include "internal/varnestras/document/id_index.h"

namespace varnestras::document {
namespace {

using base::json::PointerAppend;
using base::json::Type;
using base::json::Value;

// The two classes need each other: an Object reports its errors through a Decoder, and the Decoder
// opens an Object for each JSON object it visits. The usual sequence in a Decoder method is to
// open the Object, stop if it is not ok, take the members, then call Finish.
class Decoder;

// Paths are links on the walk's stack, written out only for a field error: a valid document of
// thousands of lines then builds none.
using Path = base::json::PointerLink;

// One object of the document: members are taken by name, and Finish reports the ones nobody
// took, since every object of the format is closed.
class Object {
 public:
  // Reports one error when v is not an object. The Decoder and the Value are held by reference and
  // pointer, so both must outlive this Object.
  Object(Decoder& d, const Value& v, const Path& path);
  bool ok() const noexcept { return ok_; }
  const Path& path() const noexcept { return path_; }
  // Finds a member and marks it as taken. A missing required member is reported at the object's
  // own path, since the member itself has no place in the document. Null means absent, and by then
  // any error is already recorded.
  const Value* Take(std::string_view key, bool required);
  // Looks without taking, so a member that is only tested this way is still reported by Finish.
  bool Has(std::string_view key) const { return ok_ && v_->Find(key) != nullptr; }
  // Valid while this object is.
  Path Sub(std::string_view key) const { return Path(path_, key); }

  // Returns true only when a value was stored, so an absent optional member gives false without an
  // error, and out keeps what it held.
  bool Str(std::string_view key, std::string& out, Format f, bool required = true);
  // Unlike Str, absence counts as success here: false means the member was present but malformed.
  bool OptStr(std::string_view key, std::optional<std::string>& out, Format f);
  // The member must be present but may be null, which clears out.
  bool NullableStr(std::string_view key, std::optional<std::string>& out, Format f);
  // Accepts exact spellings only and leaves out untouched on failure. Callers branch on the result
  // where the value decides which other members are allowed.
  bool Enum(std::string_view key, std::string& out, std::initializer_list<std::string_view> allowed,
            bool required = true);
  // With non_negative false a negative amount is accepted, as adjustments need; zero passes either
  // way.
  bool Int(std::string_view key, std::int64_t& out, bool non_negative);
  // Must come after the last Take, because a member not taken by then is reported as unknown.
  // Callers that return early on a bad discriminator skip it, so members that depend on the
  // missing choice raise no further errors.
  void Finish();

 private:
  // The split at 64 is needed because shifting a 64-bit value by 64 or more is undefined.
  bool Taken(std::size_t i) const {
    return i < 64 ? (taken_ >> i) & 1 : std::find(more_.begin(), more_.end(), i) != more_.end();
  }

  Decoder& d_;
  const Value* v_;
  Path path_;
  // Which members were taken, by index: a bit each for the first 64 (every object of the
  // format), a list beyond.
  std::uint64_t taken_ = 0;
  std::vector<std::size_t> more_;
  // Members are mostly taken in the order they are written: the search starts past the last one.
  std::size_t next_ = 0;
  // False when the value is not an object. Take then returns null silently, so one wrong type
  // gives one error and not one for each expected member.
  bool ok_ = false;
};

// Walks the parsed tree, copies values into the document structs and collects errors as it goes.
// It does not stop at the first error, so the structs may be partly filled when errors is not
// empty.
class Decoder {
 public:
  // text must be the very text the values were parsed from, since Source cuts pieces out of it by
  // offset. Both text and errors are borrowed and must outlive the Decoder.
  Decoder(std::string_view text, std::vector<FieldError>& errors) : text_(text), errors_(errors) {}

  // Every error carries the same code and message, so the path alone tells them apart. The root's
  // pointer is the empty string and is written as "/".
  void Fail(const Path& where) {
    std::string path = where.String();
    errors_.push_back(FieldError{path.empty() ? "/" : std::move(path),
                                 std::string(kCodeSchemaValidationFailed),
                                 std::string(kMessageSchemaValidationFailed)});
  }
  // The exact source characters of v, white space included, as a view into text_. It depends on
  // the spans that ParseDocumentText asks the reader to record.
  std::string_view Source(const Value& v) const {
    auto s = v.span();
    return text_.substr(s.begin, s.end - s.begin);
  }
  std::string Compact(const Value& v) const { return CompactJson(Source(v)); }

  // A string in format f, or a field error at path.
  bool Checked(const Value& v, const Path& path, Format f) {
    // The type is tested first, so string_value is read only from a string.
    if (v.is_string() && MatchesFormat(f, v.string_value())) return true;
    Fail(path);
    return false;
  }

  bool String(const Value& v, const Path& path, std::string& out, Format f) {
    if (!Checked(v, path, f)) return false;
    out = v.string_value();
    return true;
  }

  // Calls each(element, path) for every element of a list of at least minItems.
  template <typename Fn, typename Reserve = void (*)(std::size_t)>
  bool List(
      const Value* v, const Path& path, std::size_t minItems, Fn each,
      Reserve reserve = [](std::size_t) {}) {
    // Null comes straight from Take, which has already reported a missing required member. Staying
    // silent here avoids a second error and lets an absent optional list pass.
    if (v == nullptr) return false;
    if (!v->is_array() || v->elements().size() < minItems) {
      Fail(path);
      return false;
    }
    const auto& els = v->elements();
    // Called once, after the size check and before the first element, so the callback's target can
    // allocate in one step.
    reserve(els.size());
    for (std::size_t i = 0; i < els.size(); ++i) each(els[i], Path(path, i));
    // True says that the list itself has the right shape. Elements may still have failed, each
    // reporting its own error through the callback.
    return true;
  }

  // A non-empty list of distinct uuids. Malformed elements are reported one by one and left out of
  // the result, while a repeat gives a single error at the list's path.
  bool IDList(const Value* v, const Path& path, base::strings::StringList& out) {
    bool good = List(
        v, path, 1,
        [&](const Value& e, const Path& p) {
          if (Checked(e, p, Format::kUuid)) out.push_back(e.string_value());
        },
        // Room for as many uuids.
        [&](std::size_t n) { out.reserve(n, 36 * n); });
    if (!good) return false;
    // The second pass reads the source elements and not out, so a malformed string that occurs
    // twice is also seen as a repeat. Elements that are not strings were reported in the first
    // pass and are skipped.
    IdIndex<> seen(v->elements().size());
    for (const auto& e : v->elements()) {
      if (e.is_string() && !seen.Insert(e.string_value()).second) {
        Fail(path);
        return false;
      }
    }
    return true;
  }

  void Header(const Value& v, const Path& path, HeaderFields& h, std::string& raw);
  void Customer(const Value& v, const Path& path, HeaderFields& h);
  void Numbering(const Value& v, const Path& path);
  void Level(const Value& v, const Path& path);
  void NodeValue(const Value& v, const Path& path, Node& n, int depth);
  void PriceSnapshot(const Value& v, const Path& path, Node& n);
  void Price(Object& o, PriceInput& p);
  void AnalysisValue(const Value& v, const Path& path, Analysis& a);
  void Row(const Value& v, const Path& path, AnalysisRow& r);
  void DiscountValue(const Value& v, const Path& path, Discount& d);
  void Manual(const Value& v, const Path& path, ManualAdjustment& m);
  void TaxValue(const Value& v, const Path& path, Tax& t);
  void InstallmentValue(const Value& v, const Path& path, Installment& in);
  void TotalsValue(const Value& v, const Path& path, Totals& t);

 private:
  std::string_view text_;
  std::vector<FieldError>& errors_;
};

// path_ is a copy of the link, but the link still refers to its parent, so the parent Object has
// to stay alive while this one is used.
Object::Object(Decoder& d, const Value& v, const Path& path) : d_(d), v_(&v), path_(path) {
  ok_ = v.is_object();
  if (!ok_) d_.Fail(path_);
}

const Value* Object::Take(std::string_view key, bool required) {
  if (!ok_) return nullptr;
  const auto& members = v_->members();
  const std::size_t n = members.size();
  // Goes round all n members once, starting at next_ and wrapping to 0. With 5 members and next_
  // at 3 the order is 3, 4, 0, 1, 2. When next_ equals n, after the last member was taken, the
  // wrap happens at once. Reading in written order therefore finds each member at the first
  // comparison, while any other order still works.
  for (std::size_t k = 0, i = next_; k < n; ++k, ++i) {
    if (i == n) i = 0;
    if (!SameText(members[i].key, key)) continue;
    if (i < 64) {
      taken_ |= std::uint64_t{1} << i;
    } else {
      more_.push_back(i);
    }
    // May become n; the wrap at the top of the loop handles that on the next call.
    next_ = i + 1;
    return &members[i].value;
  }
  if (required) d_.Fail(path_);
  return nullptr;
}

bool Object::Str(std::string_view key, std::string& out, Format f, bool required) {
  const Value* m = Take(key, required);
  return m != nullptr && d_.String(*m, Sub(key), out, f);
}

bool Object::OptStr(std::string_view key, std::optional<std::string>& out, Format f) {
  const Value* m = Take(key, false);
  if (m == nullptr) return true;
  // Decoded into a local first, so a malformed value leaves out as it was.
  std::string s;
  if (!d_.String(*m, Sub(key), s, f)) return false;
  out = std::move(s);
  return true;
}

bool Object::NullableStr(std::string_view key, std::optional<std::string>& out, Format f) {
  const Value* m = Take(key, true);
  if (m == nullptr) return false;
  if (m->is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!d_.String(*m, Sub(key), s, f)) return false;
  out = std::move(s);
  return true;
}

bool Object::Enum(std::string_view key, std::string& out,
                  std::initializer_list<std::string_view> allowed, bool required) {
  const Value* m = Take(key, required);
  if (m == nullptr) return false;
  if (!m->is_string() ||
      std::find(allowed.begin(), allowed.end(), m->string_value()) == allowed.end()) {
    d_.Fail(Sub(key));
    return false;
  }
  out = m->string_value();
  return true;
}

bool Object::Int(std::string_view key, std::int64_t& out, bool non_negative) {
  const Value* m = Take(key, true);
  if (m == nullptr) return false;
  // 1.0 and integers beyond 64 bits are integers to a schema but not to the engine: both are
  // format errors here rather than a failure of the decoding machinery.
  auto n = m->is_number() ? m->Int64() : base::Result<std::int64_t>(base::Fail("not a number"));
  if (!n || (non_negative && *n < 0)) {
    d_.Fail(Sub(key));
    return false;
  }
  out = *n;
  return true;
}

void Object::Finish() {
  if (!ok_) return;
  const auto& members = v_->members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Here the path names the unexpected member itself, for example /header/foo, whereas a missing
    // member is reported at /header.
    if (!Taken(i)) d_.Fail(Sub(members[i].key));
  }
}

void Decoder::Header(const Value& v, const Path& path, HeaderFields& h, std::string& raw) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  // Taken before the members are checked, so raw is filled even when the header has errors; the
  // caller's error list decides whether it may be used.
  raw = Compact(v);
  o.Str("quoteDate", h.QuoteDate, Format::kDate);
  if (const Value* c = o.Take("customer", true)) {
    // Kept exactly as written, unlike raw and the snapshot members, which are compacted.
    h.CustomerRaw = std::string(Source(*c));
    Customer(*c, o.Sub("customer"), h);
  }
  // Only checked here. The value is not lost: it stays in raw and in SnapshotMembers.
  std::string basis;
  o.Enum("pricePresentationBasis", basis, {"TAX_EXCLUSIVE", "TAX_INCLUSIVE"});
  o.OptStr("projectName", h.ProjectName, Format::kNonEmpty);
  o.OptStr("enterpriseProjectId", h.EnterpriseProjectID, Format::kUuid);
  o.OptStr("validUntil", h.ValidUntil, Format::kDate);
  // A scratch target shared by the free-text members, which are checked for format but get no
  // field of their own.
  std::optional<std::string> text;
  for (std::string_view key : {"paymentTerms", "deliveryOrWorkTerms", "varnestraContext",
                               "externalNote", "internalNote"}) {
    o.OptStr(key, text, Format::kNonEmpty);
  }
  o.Finish();
  // Each member except customer is stored as a name with its compact text. Sorting by name makes
  // the list independent of the order in which the document wrote them.
  for (const auto& m : v.members()) {
    if (m.key != "customer") h.SnapshotMembers.emplace_back(m.key, Compact(m.value));
  }
  std::sort(h.SnapshotMembers.begin(), h.SnapshotMembers.end());
}

void Decoder::Customer(const Value& v, const Path& path, HeaderFields& h) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  // The type decides which members are legal below, so without a valid one nothing more can be
  // judged and the method returns.
  if (!o.Enum("customerType", h.CustomerType, {"ENTERPRISE", "PERSONAL"})) return;
  bool enterprise = h.CustomerType == "ENTERPRISE";
  o.Str("name", h.CustomerName, Format::kNonEmpty);
  std::optional<std::string> text;
  for (std::string_view key : {"contactName", "phone", "email"})
    o.OptStr(key, text, Format::kNonEmpty);
  o.OptStr("address", h.Address, Format::kNonEmpty);
  // For a PERSONAL customer these members are not taken, and so Finish reports a taxId or an
  // enterprise id as unknown. That is how the alternatives are kept apart.
  if (enterprise) {
    std::string id, tax_id;
    o.Str("enterpriseCustomerId", id, Format::kUuid);
    o.OptStr("enterpriseContactId", h.EnterpriseContactID, Format::kUuid);
    // Assigned only after a successful check, so TaxID stays unset when the member is missing or
    // malformed.
    if (o.Str("taxId", tax_id, Format::kTaxID)) h.TaxID = tax_id;
  }
  o.Finish();
}

// Checks one numbering level and stores nothing; the numbering is kept whole by DecodeDocument.
void Decoder::Level(const Value& v, const Path& path) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  std::string style, text;
  if (!o.Enum("style", style,
              {"ARABIC", "CHINESE_SIMPLE", "CHINESE_FINANCIAL", "HEAVENLY_STEM", "LATIN_UPPER",
               "LATIN_LOWER", "CUSTOM"})) {
    return;
  }
  o.Str("prefix", text, Format::kAffix, false);
  o.Str("suffix", text, Format::kAffix, false);
  o.Enum("separator", text, {".", "-", "_", " "});
  // Only a CUSTOM level may have tokens; with any other style they are left untaken and Finish
  // reports them.
  if (style == "CUSTOM") {
    std::vector<std::string> tokens;
    const Value* t = o.Take("tokens", true);
    bool good = List(t, o.Sub("tokens"), 1, [&](const Value& e, const Path& p) {
      std::string s;
      if (String(e, p, s, Format::kToken)) tokens.push_back(std::move(s));
    });
    // Sorting brings equal tokens together, so comparing neighbours finds every repeat: B, A, B
    // becomes A, B, B and gives one error at the list. Document order is not needed, as this is a
    // local copy.
    std::sort(tokens.begin(), tokens.end());
    if (good && std::adjacent_find(tokens.begin(), tokens.end()) != tokens.end())
      Fail(o.Sub("tokens"));
  }
  o.Finish();
}

// A check only, like Level. GENERATED needs at least one level, each with its own separator;
// SOURCE_PRESERVED has a single separator and no levels.
void Decoder::Numbering(const Value& v, const Path& path) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  std::string mode, sep;
  if (!o.Enum("mode", mode, {"GENERATED", "SOURCE_PRESERVED"})) return;
  if (mode == "GENERATED") {
    List(o.Take("levels", true), o.Sub("levels"), 1,
         [&](const Value& e, const Path& p) { Level(e, p); });
  } else {
    o.Enum("separator", sep, {".", "-", "_", " "});
  }
  o.Finish();
}

// Reads three members that sit directly in the caller's object, so it works on the caller's Object
// and leaves Finish to the caller. A snapshot and a manual override share it.
void Decoder::Price(Object& o, PriceInput& p) {
  o.Enum("originalTaxBasis", p.OriginalTaxBasis, {"TAX_EXCLUSIVE", "TAX_INCLUSIVE"});
  o.Str("originalUnitPrice", p.OriginalUnitPrice, Format::kDecimal4);
  o.Str("normalizedNetUnitPrice", p.NormalizedNetUnitPrice, Format::kDecimal4);
}

void Decoder::PriceSnapshot(const Value& v, const Path& path, Node& n) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  if (!o.Enum("priceSource", n.BasePriceSource,
              {"ITEM_PRICE", "CONFIRMED_PRICING_RULE", "ONE_TIME"})) {
    return;
  }
  // Scratch for the reference ids and the timestamp: their format is checked, but the values live
  // on only in the snapshot's compact text.
  std::string id;
  if (n.BasePriceSource == "ITEM_PRICE") {
    o.Str("itemPriceEntryId", id, Format::kUuid);
    if (const Value* rev = o.Take("sourceRevision", true)) {
      Object r(*this, *rev, o.Sub("sourceRevision"));
      // Exactly one of the two members is accepted. With both, the event id is taken and Finish
      // reports priceUpdatedAt. With neither, the required priceUpdatedAt is reported missing at
      // sourceRevision.
      if (r.Has("priceChangeEventId")) {
        r.Str("priceChangeEventId", id, Format::kUuid);
      } else {
        r.Str("priceUpdatedAt", id, Format::kDateTime);
      }
      r.Finish();
    }
  } else if (n.BasePriceSource == "CONFIRMED_PRICING_RULE") {
    // ONE_TIME has no branch, because it takes no reference; an id given with it is reported by
    // Finish.
    o.Str("pricingRuleId", id, Format::kUuid);
  }
  o.Str("unit", n.BasePriceUnit, Format::kNonEmpty);
  Price(o, n.BasePrice);
  o.Finish();
}

// Reads a group or a line and calls itself for a group's children. The node is added to its list
// before it is read, so a malformed node still occupies its place and the positions match the
// document.
void Decoder::NodeValue(const Value& v, const Path& path, Node& n, int depth) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  if (!o.Enum("nodeType", n.NodeType, {"GROUP", "LINE"})) return;
  o.Str("id", n.ID, Format::kUuid);
  o.Str("sourceFragment", n.SourceFragment, Format::kToken, false);
  o.Str("note", n.Note, Format::kNonEmpty, false);
  if (n.NodeType == "GROUP") {
    o.Str("name", n.Name, Format::kNonEmpty);
    List(
        o.Take("children", true), o.Sub("children"), 1,
        [&](const Value& e, const Path& p) {
          // The reference to the new child stays valid during the recursion, since the call adds
          // only to the child's own lists and never to n.Children.
          n.Children.emplace_back();
          NodeValue(e, p, n.Children.back(), depth + 1);
        },
        [&](std::size_t count) { n.Children.reserve(count); });
    // A group ends here, so a quantity, price or other line member on it is reported as unknown.
    o.Finish();
    return;
  }
  o.OptStr("unitPriceAnalysisId", n.UnitPriceAnalysisID, Format::kUuid);
  if (const Value* item = o.Take("item", true)) {
    // The item is kept whole as compact text. Of its members only itemId gets a field; code, name
    // and kind are just checked.
    n.Item = Compact(*item);
    Object io(*this, *item, o.Sub("item"));
    std::optional<std::string> code;
    std::string name, kind;
    io.NullableStr("itemId", n.ItemID, Format::kUuid);
    io.NullableStr("code", code, Format::kNonEmpty);
    io.Str("name", name, Format::kNonEmpty);
    io.Enum("itemKind", kind, {"SHIPMENT", "LABOR", "MATERIAL_AND_LABOR", "EQUIPMENT", "OTHER"},
            false);
    io.Finish();
  }
  o.Str("specification", n.Particulars, Format::kNonEmpty, false);
  o.Str("unit", n.Unit, Format::kNonEmpty);
  o.Str("quantity", n.Quantity, Format::kDecimal4);
  if (const Value* snap = o.Take("basePriceSnapshot", true)) {
    n.BasePriceSnapshot = Compact(*snap);
    PriceSnapshot(*snap, o.Sub("basePriceSnapshot"), n);
  }
  if (const Value* ov = o.Take("manualRowOverride", false)) {
    n.ManualRowOverride = Compact(*ov);
    Object oo(*this, *ov, o.Sub("manualRowOverride"));
    // The guard is not needed to avoid errors, as Take and Finish do nothing on a value that is
    // not an object.
    if (oo.ok()) Price(oo, n.Override);
    oo.Finish();
  }
  // The list must be present but may be empty. An allocation is added even when a member of it
  // failed.
  List(o.Take("discountAllocations", true), o.Sub("discountAllocations"), 0,
       [&](const Value& e, const Path& p) {
         Object a(*this, e, p);
         DiscountAllocation da;
         a.Str("discountId", da.DiscountID, Format::kUuid);
         a.Int("adjustment", da.Adjustment, false);
         a.Finish();
         n.DiscountAllocations.push_back(std::move(da));
       });
  // Adjustments may be negative; the two line totals that follow may not.
  o.Int("manualAllocationAdjustment", n.ManualAllocationAdjustment, false);
  o.Int("priceLineTotal", n.PriceLineTotal, true);
  o.Int("finalLineTotal", n.FinalLineTotal, true);
  o.Finish();
}

void Decoder::Row(const Value& v, const Path& path, AnalysisRow& r) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  o.Str("id", r.ID, Format::kUuid);
  // Both are looked up before being taken because the rule below depends on presence as well as on
  // value.
  bool kind = o.Has("rowKind");
  bool category = o.Has("category");
  if (kind) o.Enum("rowKind", r.RowKind, {"RESOURCE", "WORK_ITEM"});
  if (category) o.Enum("category", r.Category, {"LABOR", "MATERIAL", "EQUIPMENT", "MISCELLANEOUS"});
  // RESOURCE needs a category, WORK_ITEM forbids one, and a row without rowKind is treated like a
  // resource and needs one too. A WORK_ITEM with category LABOR thus fails at the row, as neither
  // member is wrong by itself.
  bool kind_ok = (r.RowKind == "RESOURCE" && category) || (!kind && category) ||
                 (r.RowKind == "WORK_ITEM" && !category);
  if (!kind_ok) Fail(path);
  o.Str("name", r.Name, Format::kNonEmpty);
  o.Str("code", r.Code, Format::kNonEmpty, false);
  o.Str("unit", r.Unit, Format::kNonEmpty);
  o.Str("quantity", r.Quantity, Format::kPositiveDecimal6);
  if (o.Enum("priceSource", r.PriceSource, {"DIRECT", "LINKED_ANALYSIS"})) {
    o.OptStr("linkedAnalysisId", r.LinkedAnalysisID, Format::kUuid);
    // True when both sides agree, which are the two bad cases: DIRECT with a linked analysis, or
    // LINKED_ANALYSIS without one.
    if ((r.PriceSource == "DIRECT") == r.LinkedAnalysisID.has_value()) Fail(path);
  } else {
    // Without a valid priceSource nobody can say whether the link belongs here, so it is taken
    // unread to keep Finish from reporting it as well.
    o.Take("linkedAnalysisId", false);
  }
  o.Str("unitPrice", r.UnitPrice, Format::kSignedDecimal4);
  o.Str("amount", r.Amount, Format::kSignedDecimal4);
  o.Str("note", r.Note, Format::kNonEmpty, false);
  o.Finish();
}

void Decoder::AnalysisValue(const Value& v, const Path& path, Analysis& a) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  o.Str("id", a.ID, Format::kUuid);
  o.Str("analysisNo", a.AnalysisNo, Format::kNonEmpty);
  o.Str("name", a.Name, Format::kNonEmpty);
  o.Str("outputUnit", a.OutputUnit, Format::kNonEmpty);
  o.Str("outputQuantity", a.OutputQuantity, Format::kPositiveDecimal6);
  List(o.Take("rows", true), o.Sub("rows"), 1, [&](const Value& e, const Path& p) {
    a.Rows.emplace_back();
    Row(e, p, a.Rows.back());
  });
  // All four categories are required, including those a given analysis does not use.
  if (const Value* ct = o.Take("categoryTotals", true)) {
    Object c(*this, *ct, o.Sub("categoryTotals"));
    c.Str("labor", a.CategoryTotals.Labor, Format::kSignedDecimal4);
    c.Str("material", a.CategoryTotals.Material, Format::kSignedDecimal4);
    c.Str("equipment", a.CategoryTotals.Equipment, Format::kSignedDecimal4);
    c.Str("miscellaneous", a.CategoryTotals.Miscellaneous, Format::kSignedDecimal4);
    c.Finish();
  }
  o.OptStr("workItemTotal", a.WorkItemTotal, Format::kSignedDecimal4);
  o.Str("calculatedUnitPrice", a.CalculatedUnitPrice, Format::kSignedDecimal4);
  o.Str("adoptedUnitPrice", a.AdoptedUnitPrice, Format::kSignedDecimal4);
  o.Str("adjustmentReason", a.AdjustmentReason, Format::kNonEmpty, false);
  o.Str("remarks", a.Remarks, Format::kNonEmpty, false);
  o.Finish();
}

void Decoder::DiscountValue(const Value& v, const Path& path, Discount& d) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  o.Str("id", d.ID, Format::kUuid);
  o.Str("name", d.Name, Format::kNonEmpty, false);
  o.Str("description", d.Description, Format::kNonEmpty, false);
  o.Str("percentage", d.Percentage, Format::kPercentage6);
  // At least one row id is required. Whether the ids name existing rows is not looked at here.
  IDList(o.Take("eligibleRowIds", true), o.Sub("eligibleRowIds"), d.EligibleRowIDs);
  o.Int("eligibleAmountBefore", d.EligibleAmountBefore, true);
  o.Int("eligibleAmountAfter", d.EligibleAmountAfter, true);
  o.Int("totalAdjustment", d.TotalAdjustment, false);
  o.NullableStr("remainderCarrierRowId", d.RemainderCarrierRowID, Format::kUuid);
  o.Finish();
}

void Decoder::Manual(const Value& v, const Path& path, ManualAdjustment& m) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  if (!o.Enum("mode", m.Mode,
              {"NONE", "ROW_PRICE_OVERRIDE", "LOCKED_TOTAL_HEADER", "LOCKED_TOTAL_PROPORTIONAL"})) {
    return;
  }
  // NONE and ROW_PRICE_OVERRIDE take nothing beyond the mode, so any further member is reported by
  // Finish.
  if (m.Mode == "LOCKED_TOTAL_HEADER") {
    o.Int("headerAdjustment", m.HeaderAdjustment, false);
  } else if (m.Mode == "LOCKED_TOTAL_PROPORTIONAL") {
    IDList(o.Take("eligibleRowIds", true), o.Sub("eligibleRowIds"), m.EligibleRowIDs);
    o.NullableStr("remainderCarrierRowId", m.RemainderCarrierRowID, Format::kUuid);
  }
  o.Finish();
}

void Decoder::TaxValue(const Value& v, const Path& path, Tax& t) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  o.Enum("lockedBasis", t.LockedBasis, {"NET", "GROSS"});
  o.Int("lockedAmount", t.LockedAmount, true);
  // The rate is a string and is compared as text: "0.050" or the number 0.05 is refused.
  o.Enum("rate", t.Rate, {"0.05"});
  o.Int("netTotal", t.NetTotal, true);
  o.Int("taxTotal", t.TaxTotal, true);
  o.Int("grossTotal", t.GrossTotal, true);
  o.Finish();
}

void Decoder::InstallmentValue(const Value& v, const Path& path, Installment& in) {
  Object o(*this, v, path);
  if (!o.ok()) return;
  if (!o.Enum("inputType", in.InputType, {"PERCENTAGE", "FIXED_GROSS_AMOUNT"})) return;
  o.Str("id", in.ID, Format::kUuid);
  o.Str("name", in.Name, Format::kNonEmpty, false);
  o.Str("description", in.Description, Format::kNonEmpty, false);
  // The two input types exclude each other's members: a percentage installment with
  // fixedGrossAmount, or a fixed one with remainderAdjustment, is reported by Finish.
  if (in.InputType == "PERCENTAGE") {
    o.Str("percentage", in.Percentage, Format::kPercentage6);
    o.Int("remainderAdjustment", in.RemainderAdjustment, false);
  } else {
    o.Int("fixedGrossAmount", in.FixedGrossAmount, true);
  }
  o.Int("grossAmount", in.GrossAmount, true);
  o.Finish();
}

void Decoder::TotalsValue(const Value& v, const Path& path, Totals& t) {
  Object o(*this, v, path);
  // No ok test is needed first: on a value that is not an object these calls return false without
  // adding errors.
  o.Int("netTotal", t.NetTotal, true);
  o.Int("taxTotal", t.TaxTotal, true);
  o.Int("grossTotal", t.GrossTotal, true);
  o.Finish();
}

}  // namespace

// Parses only; the format is checked by DecodeDocument. Spans have to be recorded, because the
// decoder later cuts the raw text of the header, items and snapshots out of the source.
base::Result<Value> ParseDocumentText(std::string_view text) {
  base::json::ReadOptions options;
  options.max_bytes = kMaxDocumentBytes;
  options.record_spans = true;
  return base::json::Parse(text, options);
}

// root must come from parsing this same text with spans recorded. An empty result means the format
// holds; otherwise out may be partly filled. Errors come in the order of the reads below, not in
// the order of the document.
std::vector<FieldError> DecodeDocument(std::string_view text, const Value& root, Document& out) {
  std::vector<FieldError> errors;
  Decoder d(text, errors);
  // The empty link is the root of every path in the walk and has to live until the last read.
  const Path document;
  Object o(d, root, document);
  if (!o.ok()) return errors;
  std::string schema;
  if (o.Enum("schemaVersion", schema, {kSchemaVersion})) out.SchemaVersion = schema;
  o.Enum("calculationVersion", out.CalculationVersion, {kCalculationV1, kCalculationV2});
  if (const Value* h = o.Take("header", true))
    d.Header(*h, o.Sub("header"), out.HeaderInfo, out.Header);
  if (const Value* n = o.Take("itemNumbering", true)) {
    // Compacted before Numbering checks it, so it is filled for a malformed numbering too.
    out.ItemNumbering = d.Compact(*n);
    out.ItemNumberingValue = *n;
    d.Numbering(*n, o.Sub("itemNumbering"));
  }
  d.List(
      o.Take("nodes", true), o.Sub("nodes"), 1,
      [&](const Value& e, const Path& p) {
        out.Nodes.emplace_back();
        d.NodeValue(e, p, out.Nodes.back(), 0);
      },
      [&](std::size_t n) { out.Nodes.reserve(n); });
  // The one optional list at this level: absent, it yields no error and no analyses.
  d.List(o.Take("unitPriceAnalyses", false), o.Sub("unitPriceAnalyses"), 0,
         [&](const Value& e, const Path& p) {
           out.UnitPriceAnalyses.emplace_back();
           d.AnalysisValue(e, p, out.UnitPriceAnalyses.back());
         });
  d.List(o.Take("discounts", true), o.Sub("discounts"), 0, [&](const Value& e, const Path& p) {
    out.Discounts.emplace_back();
    d.DiscountValue(e, p, out.Discounts.back());
  });
  if (const Value* m = o.Take("manualAdjustment", true))
    d.Manual(*m, o.Sub("manualAdjustment"), out.ManualAdjustment);
  if (const Value* t = o.Take("tax", true)) d.TaxValue(*t, o.Sub("tax"), out.Tax);
  d.List(o.Take("installments", true), o.Sub("installments"), 0,
         [&](const Value& e, const Path& p) {
           out.Installments.emplace_back();
           d.InstallmentValue(e, p, out.Installments.back());
         });
  o.NullableStr("installmentRemainderCarrierId", out.InstallmentRemainderCarrierID, Format::kUuid);
  if (const Value* t = o.Take("totals", true)) d.TotalsValue(*t, o.Sub("totals"), out.Totals);
  o.Finish();
  return errors;
}

namespace {

// What CompactJson looks at in a text: white space (dropped between tokens, kept in strings),
// what it escapes in strings, and the quotes and backslashes that tell strings from the rest.
// Most texts need no change and are copied whole; the others are copied in runs between these.
struct CompactScan {
  // Bytes that make the compact text differ from its source.
  static constexpr auto kChange = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\t', '\n', '\r', '<', '>', '&'}) t[c] = true;
    // Many other characters start with this byte too, so it only marks a candidate; CompactJson
    // looks at the two bytes after it.
    t[0xE2] = true;  // lead byte of U+2028 and U+2029
    return t;
  }();
  static constexpr auto kStop = [] {
    std::array<bool, 256> t = kChange;
    t['"'] = t['\\'] = true;
    return t;
  }();

#if defined(__SSE2__)
  // Bit i for each byte of v that kChange names (with quotes when strings too).
  static unsigned Mask(__m128i v, bool strings) {
    // Unsigned v <= ' ' takes in the white space (and controls, which valid JSON has not).
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v);
    for (char c : {'<', '>', '&', '\xE2'}) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    if (strings) {
      for (char c : {'"', '\\'}) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }
#endif

  // The first byte at or after p that kStop names (kChange when !strings), or end.
  static const char* Next(const char* p, const char* end, bool strings) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const unsigned m = Mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), strings);
      // The lowest set bit is the earliest byte: a mask of binary 101000 gives p + 3.
      if (m != 0) return p + __builtin_ctz(m);
      p += 16;
    }
#endif
    // Handles the last 15 bytes or fewer, or the whole range without SSE2, and so never loads past
    // end.
    const auto& table = strings ? kStop : kChange;
    while (p != end && !table[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }

  // How many bytes the escapes may add: five for each <, > and &, three for each byte that may
  // lead U+2028 or U+2029.
  static std::size_t EscapeGrowth(const char* p, const char* end) {
    std::size_t grow = 0;
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('<'));
      for (char c : {'>', '&'}) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
      const unsigned escaped = static_cast<unsigned>(_mm_movemask_epi8(m));
      const unsigned lead =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\xE2'))));
      // Most blocks have neither.
      if (escaped != 0) grow += 5 * std::popcount(escaped);
      if (lead != 0) grow += 3 * std::popcount(lead);
    }
#endif
    for (; p != end; ++p) grow += *p == '<' || *p == '>' || *p == '&' ? 5 : *p == '\xE2' ? 3 : 0;
    return grow;
  }

  // Past whole 64-byte blocks that the compact text keeps as they are: no white space between
  // strings, nothing to escape, no backslash (whose escapes the per-byte walk follows).
  // in_string says whether p is inside a string, before and after. A document our writer wrote
  // is copied whole this way; the per-byte walk takes over at the first block that needs it.
  static const char* SkipUnchanged(const char* p, const char* end, bool& in_string) {
#if defined(__SSE2__)
    while (end - p >= 64) {
      // One bit for each of the block's 64 bytes, filled from four loads of 16 bytes, with the
      // first byte in bit 0.
      std::uint64_t quote = 0, slash = 0, space = 0, special = 0;
      for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const auto bits = [i](__m128i m) {
          return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m)))
                 << (16 * i);
        };
        quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
        slash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        space |= bits(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v));
        __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('<'));
        for (char c : {'>', '&', '\xE2'}) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
        special |= bits(m);
      }
      // A backslash could hide a quote from the counting below, so such a block goes to the
      // per-byte walk. Returning p leaves in_string as it was at p.
      if (slash != 0 || special != 0) return p;
      // Bit i: an odd number of quotes at or before byte i, that is inside a string when p is not.
      std::uint64_t inside = quote;
      // Doubling shifts turn each bit into the parity of all bits up to it. Quotes at bits 2 and 5
      // give ones at 2, 3 and 4, so a space at 3 lies inside the string and one at 7 lies outside.
      for (int shift = 1; shift < 64; shift *= 2) inside ^= inside << shift;
      const bool odd = (inside >> 63) != 0;  // the block's quotes in all
      // When the block starts inside a string, the first quote closes it, so the meaning of every
      // bit is reversed.
      if (in_string) inside = ~inside;
      if ((space & ~inside) != 0) return p;
      // Updated only for a block that is passed over; an even number of quotes leaves the state as
      // it was.
      if (odd) in_string = !in_string;
      p += 64;
    }
#endif
    return p;
  }
};

}  // namespace

std::string CompactJson(std::string_view text) {
  const char* const end = text.data() + text.size();
  // A space inside a string also stops this test, so a text that is already compact may still take
  // the longer way, with the same result. An empty text returns here.
  if (CompactScan::Next(text.data(), end, false) == end) return std::string(text);
  // An escape writes six bytes for one, or for three (U+2028 and U+2029).
  const std::size_t most = text.size() + CompactScan::EscapeGrowth(text.data(), end);
  std::string out;
  // The buffer is sized once for the worst case, so the writes below need no bounds checks; this
  // relies on EscapeGrowth never counting too little. The lambda returns the length really used.
  out.resize_and_overwrite(most, [&](char* buf, std::size_t) {
    char* o = buf;
    auto put = [&](std::string_view s) {
      std::memcpy(o, s.data(), s.size());
      o += s.size();
    };
    bool in_string = false;
    const char* p = text.data();
    while (p != end) {
      const char* unchanged = CompactScan::SkipUnchanged(p, end, in_string);
      put({p, static_cast<std::size_t>(unchanged - p)});
      p = unchanged;
      // Byte by byte through the block that needs it, then blocks again.
      const char* const until = end - p > 64 ? p + 64 : end;
      while (p < until) {
        // Searches up to end and not until, so a long plain run is copied in one piece and p may
        // land past until. The next block test then starts wherever p is.
        const char* stop = CompactScan::Next(p, end, true);
        put({p, static_cast<std::size_t>(stop - p)});
        if (stop == end) {
          p = end;
          break;
        }
        p = stop + 1;
        const char c = *stop;
        if (!in_string) {
          // Dropped by not writing it; the run before it has already been copied.
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
          if (c == '"') in_string = true;
          *o++ = c;
          continue;
        }
        switch (c) {
          case '\\':
            *o++ = c;
            if (p != end) *o++ = *p++;
            break;
          case '"':
            in_string = false;
            *o++ = c;
            break;
          case '<':
            put("\\u003c");
            break;
          case '>':
            put("\\u003e");
            break;
          case '&':
            put("\\u0026");
            break;
          case '\xE2':
            // p is already past 0xE2, so the two bytes that decide are p[0] and p[1]. Another
            // character with that lead byte, such as E2 80 94, fails the test and is copied
            // unchanged.
            if (end - p >= 2 && p[0] == '\x80' && (p[1] == '\xA8' || p[1] == '\xA9')) {
              put(p[1] == '\xA8' ? "\\u2028" : "\\u2029");
              p += 2;
              break;
            }
            *o++ = c;
            break;
          // Reached inside strings for spaces and other bytes that stop the scan but need no
          // escape.
          default:
            *o++ = c;
        }
      }
    }
    return static_cast<std::size_t>(o - buf);
  });
  return out;
}

// Lists the lines depth first, in document order, each with its JSON pointer, such as
// /nodes/0/children/2. Groups add only to the path. The results point into nodes, so adding or
// removing nodes, or destroying the list, leaves them dangling.
std::vector<LineRef> FlattenLines(std::vector<Node>& nodes) {
  std::vector<LineRef> lines;
  struct Walker {
    std::vector<LineRef>& lines;
    void Walk(std::vector<Node>& list, const std::string& parent) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::string path = PointerAppend(parent, i);
        if (list[i].IsLine()) {
          lines.push_back(LineRef{&list[i], path});
        } else {
          // The index counts groups and lines together, so the path matches the node's position in
          // the document.
          Walk(list[i].Children, path + "/children");
        }
      }
    }
  };
  Walker{lines}.Walk(nodes, "/nodes");
  return lines;
}

}  // namespace varnestras::document
