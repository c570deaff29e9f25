/*
 * Groups flat price-analysis rows into blocks and renders blocks as a JSON array of analyses.
 * flatAnalysisRowsToBlocks works in passes: it gathers rows by item number, settles the unit of
 * each component, then finds the detail line that gives each block its pricing code.
 * buildUnitPriceAnalyses takes such blocks, first assigns ids and refuses duplicates, then writes
 * each block while recalculating its unit price from the components. Input that breaks a rule ends
 * either function with ErrInvalidAnalysisBlocks, so a caller gets a whole result or none.
 */
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/encoding/byte_view.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"
#include "internal/publicworks/workbook/document_builder.h"
#include "internal/publicworks/workbook/sheet_parsers.h"

namespace publicworks::workbook {
namespace {

using base::decimal::Decimal;

// Every derived id of an imported quote is named under this base; changing it changes every id
// of every document built from then on.
constexpr std::string_view kIdURLBase = "https://varnestra.tw/public-works/imports/";

std::string Trim(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

// Puts the sentinel's own text in front of the detail, so the refusals built here share one
// beginning.
base::Error Refused(std::string message) {
  return base::WithMessage(ErrInvalidAnalysisBlocks,
                           ErrInvalidAnalysisBlocks.Message() + ": " + message);
}

// With an empty what and tail the spaces remain: Row("", 12, "") gives " source row 12 ", which
// the flat messages place between "flat analysis" and their reason.
std::string Row(std::string_view what, std::int64_t row, std::string_view tail) {
  return std::string(what) + " source row " + std::to_string(row) + " " + std::string(tail);
}

// A decimal text whose scale (digits after the point minus the exponent) is at most max_scale.
base::Result<Decimal> ParseScaled(std::string_view text, int max_scale) {
  // Padding is refused, not trimmed away: " 5" fails here although other cells are compared after
  // trimming.
  if (text.empty() || base::unicode::TrimSpace(text).size() != text.size()) {
    return base::Fail(ErrInvalidAnalysisBlocks);
  }
  auto d = base::decimal::Parse(text);
  // "1.25" has exponent -2 and so scale 2. Widening to 64 bits before the negation keeps the
  // lowest int exponent from overflowing.
  if (!d || -static_cast<std::int64_t>(d->Exponent()) > max_scale) {
    return base::Fail(ErrInvalidAnalysisBlocks);
  }
  return *d;
}

std::string WithoutWhiteSpace(std::string_view s) { return normalizeHeader(s); }

}  // namespace

// The same import id and fragment give the same id again, so building a document twice yields
// equal ids. Fragments must therefore be unique within one import.
std::string deterministicUUID(std::string_view import_id, std::string_view fragment) {
  std::string name(kIdURLBase);
  name.append(import_id).append("/").append(fragment);
  return base::uuid::V5(base::uuid::kNamespaceUrl, base::encoding::ByteView(name)).ToString();
}

// Keeps what stands before the first comma, ASCII or full-width, whichever comes earlier: "A01,
// B02" gives "A01". Text that starts with a comma gives an empty code, which callers must check
// for.
std::string baseExternalCode(std::string_view text) {
  std::string_view t = base::unicode::TrimSpace(text);
  size_t cut = t.size();
  if (size_t comma = t.find(','); comma != std::string_view::npos) cut = comma;
  if (size_t wide = t.find("，"); wide != std::string_view::npos && wide < cut) cut = wide;
  return Trim(t.substr(0, cut));
}

// Zero and negative values are refused. At most six decimals get this far, so ToFixed only pads
// and does not round: "2.5" becomes "2.500000".
base::Result<std::string> normalizePositiveDecimal6(std::string_view text) {
  auto d = ParseScaled(text, 6);
  if (!d) return base::Fail(d.error());
  if (d->Sign() <= 0) return base::Fail(ErrInvalidAnalysisBlocks);
  return d->ToFixed(6);
}

// Zero and negative values pass, unlike in normalizePositiveDecimal6; "-3.5" becomes "-3.5000".
base::Result<std::string> normalizeSignedDecimal4(std::string_view text) {
  auto d = ParseScaled(text, 4);
  if (!d) return base::Fail(d.error());
  return d->ToFixed(4);
}

// Blocks come back in the order their item numbers first appear, each with its components in row
// order. The passes must stay in this order: units can be looked up only once every block exists,
// and a block without a detail line can be judged only once all links are known.
base::Result<std::vector<AnalysisBlockPreview>> flatAnalysisRowsToBlocks(
    const std::vector<DetailRowPreview>& details, const std::vector<ResourceRowPreview>& resources,
    const std::vector<AnalysisRowPreview>& rows) {
  std::vector<AnalysisBlockPreview> blocks;
  std::map<std::string, size_t> block_by_number;
  for (const AnalysisRowPreview& r : rows) {
    for (const SourceCell* c :
         {&r.item_number, &r.work_item, &r.unit, &r.per_unit_price, &r.pricing_code,
          &r.material_name, &r.quantity, &r.unit_price, &r.amount}) {
      if (Trim(c->value).empty()) {
        return base::Fail(
            Refused("flat analysis" + Row("", r.source_row, "") + "missing identity or component"));
      }
    }
    const std::string number = Trim(r.item_number.value);
    // The map stores an index, not a pointer, because blocks may move its elements as it grows.
    // blocks.size() is the place the new block is about to take: item numbers "1", "1", "2" give
    // indices 0, 0 and 1.
    auto [it, opened] = block_by_number.try_emplace(number, blocks.size());
    if (opened) {
      AnalysisBlockPreview b;
      b.source_row = r.source_row;
      b.item_number = r.item_number;
      b.work_item = r.work_item;
      b.per_unit_price = r.per_unit_price;
      b.output_unit = r.unit;
      // A flat row carries no output quantity, so one unit is assumed and the later division by it
      // leaves the component sum unchanged.
      b.output_quantity = SourceCell{"", "1"};
      // The optional must be engaged even before the first component, since the code below
      // dereferences it without a test.
      b.components.emplace();
      blocks.push_back(std::move(b));
    } else {
      const AnalysisBlockPreview& b = blocks[it->second];
      // Rows of one analysis need not be adjacent, but each must repeat the first row's header.
      // The comparison is on trimmed text, not on value, so a price of "12" conflicts with "12.0".
      if (Trim(b.work_item.value) != Trim(r.work_item.value) ||
          Trim(b.output_unit.value) != Trim(r.unit.value) ||
          Trim(b.per_unit_price.value) != Trim(r.per_unit_price.value)) {
        return base::Fail(Refused("flat analysis" + Row("", r.source_row, "") +
                                  "conflicts with repeated analysis header"));
      }
    }
    AnalysisComponentPreview c;
    c.source_row = r.source_row;
    c.name = r.material_name;
    // Only a provisional unit: this is the unit of the analysis, and the second pass replaces its
    // value with that of the linked analysis or the resource.
    c.unit = r.unit;
    c.quantity = r.quantity;
    c.unit_price = r.unit_price;
    c.amount = r.amount;
    c.code_remark = r.pricing_code;
    // Has to run after the cells above are filled and before the component is stored, because the
    // passes below branch on its price_source and linked_analysis_number.
    classifySegmentedAnalysisComponent(c);
    blocks[it->second].components->push_back(std::move(c));
  }
  // Numbers that some component links to. The owner pass consults this set to accept an analysis
  // that no detail line claims.
  std::set<std::string> referenced;
  for (const AnalysisBlockPreview& b : blocks) {
    for (const AnalysisComponentPreview& c : *b.components) {
      if (c.price_source == "LINKED_ANALYSIS") referenced.insert(Trim(c.linked_analysis_number));
    }
  }
  for (AnalysisBlockPreview& b : blocks) {
    for (AnalysisComponentPreview& c : *b.components) {
      if (c.price_source == "LINKED_ANALYSIS") {
        const std::string target = Trim(c.linked_analysis_number);
        // The map is complete by now, so a link may point to an analysis further down the rows as
        // well as to an earlier one.
        auto found = block_by_number.find(target);
        if (found == block_by_number.end()) {
          return base::Fail(Refused("flat linked analysis " + target + " is unresolved"));
        }
        std::string unit = Trim(blocks[found->second].output_unit.value);
        if (unit.empty()) {
          return base::Fail(Refused("flat linked analysis " + target + " has no output unit"));
        }
        // A linked component is measured in what its target produces. Only the value changes; the
        // cell still names where the flat row's unit stood.
        c.unit.value = std::move(unit);
        continue;
      }
      const std::string code = Trim(c.code_remark.value);
      const ResourceRowPreview* match = nullptr;
      int matches = 0;
      for (const ResourceRowPreview& res : resources) {
        if (Trim(res.item_code.value) == code) {
          match = &res;
          ++matches;
        }
      }
      // Exactly one resource must carry the code. Two rows with the same code are refused even if
      // their units agree, and no match is refused too.
      if (matches != 1) {
        return base::Fail(Refused("flat resource " + code + " unit is not uniquely defined"));
      }
      std::string unit = Trim(match->unit.value);
      if (unit.empty()) return base::Fail(Refused("flat resource " + code + " unit is blank"));
      c.unit.value = std::move(unit);
    }
  }
  for (AnalysisBlockPreview& b : blocks) {
    const std::string number = Trim(b.item_number.value);
    std::vector<const DetailRowPreview*> owners;
    for (const DetailRowPreview& d : details) {
      if (Trim(d.item_number.value) == number) owners.push_back(&d);
    }
    // An item number match takes precedence; several matches are an error and do not fall through
    // to the comparison below.
    if (owners.size() > 1) {
      return base::Fail(Refused("flat analysis " + number + " has ambiguous detail item number"));
    }
    // Without a number match, a detail line owns the analysis if description, unit and unit price
    // all agree. The description is compared in the form WithoutWhiteSpace gives, the other two
    // after trimming, and again only one line may match.
    if (owners.empty()) {
      const std::string label = WithoutWhiteSpace(b.work_item.value);
      for (const DetailRowPreview& d : details) {
        if (WithoutWhiteSpace(d.description.value) == label &&
            Trim(d.unit.value) == Trim(b.output_unit.value) &&
            Trim(d.unit_price.value) == Trim(b.per_unit_price.value)) {
          owners.push_back(&d);
        }
      }
      if (owners.size() > 1) {
        return base::Fail(Refused("flat analysis " + number + " has ambiguous detail identity"));
      }
    }
    std::string code;
    if (owners.empty()) {
      if (!referenced.contains(number)) {
        return base::Fail(Refused("flat analysis " + number + " has no owning detail line"));
      }
      // An analysis used only through links has no detail line to take a code from, so its own
      // number stands in.
      code = number;
    } else {
      code = baseExternalCode(owners.front()->code_remark.value);
      if (code.empty()) {
        return base::Fail(
            Refused("flat analysis " + number + " owning detail has no pricing code"));
      }
    }
    // The cell is that of the item number even when the code text was taken from the detail line.
    b.pricing_code = SourceCell{b.item_number.cell, code};
  }
  return blocks;
}

// Works in two passes so that a component can link to a block that comes later: all ids are known
// before the first object is written. In the result, ids and links run parallel to blocks, with an
// empty links entry for a block that links to nothing.
base::Result<UnitPriceAnalyses> buildUnitPriceAnalyses(
    std::string_view import_id, const std::vector<AnalysisBlockPreview>& blocks) {
  UnitPriceAnalyses out;
  // Returns before the writer is used, so json is left unset here and does not become "[]".
  if (blocks.empty()) return out;
  std::map<std::string, std::string> id_by_number;
  std::map<std::string, const AnalysisBlockPreview*> block_by_number;
  for (const AnalysisBlockPreview& b : blocks) {
    const std::string number = Trim(b.item_number.value);
    const std::string code = baseExternalCode(b.pricing_code.value);
    if (number.empty() || code.empty()) {
      return base::Fail(Refused("missing analysis number or pricing code"));
    }
    if (id_by_number.contains(number)) {
      return base::Fail(Refused("duplicate analysis number " + number));
    }
    // Codes are compared after the cut at the comma, so "A01,x" and "A01" count as duplicates.
    if (out.id_by_pricing_code.contains(code)) {
      return base::Fail(Refused("duplicate pricing code " + code));
    }
    // The id hangs on the source row, so two blocks of one import must not share a row.
    std::string id = deterministicUUID(import_id, "analysis/" + std::to_string(b.source_row));
    id_by_number[number] = id;
    out.id_by_pricing_code[code] = id;
    block_by_number[number] = &b;
  }
  // Gives a block without components something to refer to, so that the conditional below binds a
  // reference and copies neither vector.
  static const std::vector<AnalysisComponentPreview> kNone;
  base::json::Writer w;
  w.BeginArray();
  for (const AnalysisBlockPreview& b : blocks) {
    const auto output = normalizePositiveDecimal6(b.output_quantity.value);
    if (!output) return base::Fail(Refused(Row("analysis", b.source_row, "output quantity")));
    const auto adopted = normalizeSignedDecimal4(b.per_unit_price.value);
    if (!adopted) return base::Fail(Refused(Row("analysis", b.source_row, "adopted price")));
    const std::string id = id_by_number[Trim(b.item_number.value)];
    out.ids.push_back(id);
    std::vector<std::string>& links = out.links.emplace_back();
    w.BeginObject();
    w.Key("id").String(id);
    w.Key("analysisNo").String(Trim(b.item_number.value));
    w.Key("name").String(Trim(b.work_item.value));
    w.Key("outputUnit").String(Trim(b.output_unit.value));
    w.Key("outputQuantity").String(*output);
    w.Key("rows").BeginArray();
    Decimal sum;
    const auto& components = b.components ? *b.components : kNone;
    for (const AnalysisComponentPreview& c : components) {
      const std::int64_t row = c.source_row;
      const auto quantity = normalizePositiveDecimal6(c.quantity.value);
      if (!quantity) return base::Fail(Refused(Row("component", row, "quantity")));
      const auto unit_price = normalizeSignedDecimal4(c.unit_price.value);
      if (!unit_price) return base::Fail(Refused(Row("component", row, "unit price")));
      const auto amount = normalizeSignedDecimal4(c.amount.value);
      if (!amount) return base::Fail(Refused(Row("component", row, "amount")));
      const std::string name = Trim(c.name.value);
      const std::string code = Trim(c.code_remark.value);
      const std::string unit = Trim(c.unit.value);
      if (name.empty() || unit.empty()) {
        return base::Fail(Refused(Row("component", row, "name or unit")));
      }
      // The category is written for RESOURCE rows only, and there it may not be missing.
      if (c.row_kind == "RESOURCE" && c.category.empty()) {
        return base::Fail(Refused(Row("component", row, "category")));
      }
      std::string linked;
      std::string price_text = Trim(c.unit_price.value);
      if (c.price_source == "LINKED_ANALYSIS") {
        auto target = id_by_number.find(c.linked_analysis_number);
        if (target == id_by_number.end()) {
          return base::Fail(Refused(Row("component", row, "linked analysis")));
        }
        linked = target->second;
        links.push_back(linked);
        // The calculation uses the target's adopted price, while the unitPrice written below stays
        // the component's own. The index operator cannot insert a null here, as both maps were
        // filled with the same keys.
        price_text = Trim(block_by_number[c.linked_analysis_number]->per_unit_price.value);
      }
      const auto q = base::decimal::Parse(Trim(c.quantity.value));
      const auto p = base::decimal::Parse(price_text);
      // The quantity has parsed before, but a linked price may belong to a later block whose price
      // has not been checked yet.
      if (!q || !p) return base::Fail(Refused(Row("component", row, "source calculation")));
      // Each product is rounded before it is added, so the sum can differ from one rounded at the
      // end: three lines of 0.0001 times 0.4 add 0.0000, not 0.0001. The amount cell is checked
      // for form and written out, but takes no part.
      sum = sum + (*q * *p).Round(4);
      w.BeginObject();
      w.Key("id").String(deterministicUUID(import_id, "analysis/" + std::to_string(b.source_row) +
                                                          "/component/" + std::to_string(row)));
      w.Key("rowKind").String(c.row_kind);
      if (c.row_kind == "RESOURCE") w.Key("category").String(c.category);
      w.Key("name").String(name);
      if (!code.empty()) w.Key("code").String(code);
      w.Key("unit").String(unit);
      w.Key("quantity").String(*quantity);
      w.Key("priceSource").String(c.price_source);
      w.Key("unitPrice").String(*unit_price);
      if (!linked.empty()) w.Key("linkedAnalysisId").String(linked);
      w.Key("amount").String(*amount);
      w.EndObject();
    }
    w.EndArray();
    w.Key("categoryTotals").BeginObject();
    for (const char* key : {"labor", "material", "equipment", "miscellaneous"}) {
      w.Key(key).String("0.0000");
    }
    w.EndObject();
    // An analysis without components calculates to zero, whatever price was adopted.
    std::string calculated = "0.0000";
    if (!components.empty()) {
      const auto divisor = base::decimal::Parse(Trim(b.output_quantity.value));
      if (!divisor || divisor->Sign() <= 0) {
        return base::Fail(Refused(Row("analysis", b.source_row, "output quantity")));
      }
      auto quotient = base::decimal::Divide(sum, *divisor, 16);
      if (!quotient) return base::Fail(Refused(Row("analysis", b.source_row, "output quantity")));
      // Rounding to four places comes after the division: a sum of 10 over an output quantity of 3
      // gives "3.3333".
      calculated = quotient->Round(4).ToFixed(4);
    }
    w.Key("calculatedUnitPrice").String(calculated);
    w.Key("adoptedUnitPrice").String(*adopted);
    // Comparing text is enough because both sides have exactly four decimals. An adopted "3.33"
    // reads "3.3300" and so differs from a calculated "3.3333", which adds the reason.
    if (*adopted != calculated) w.Key("adjustmentReason").String(kAnalysisAdjustmentReason);
    w.EndObject();
  }
  w.EndArray();
  auto json = std::move(w).Finish();
  if (!json) return base::Fail(json.error());
  out.json = std::move(*json);
  return out;
}

}  // namespace publicworks::workbook
