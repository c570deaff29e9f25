// The steps run in a fixed order on one calculation view; any step that finds a problem returns
// its field errors and nothing of the partly recalculated view.
#include "internal/varnestras/calculation/document_calculation.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/decimal/decimal.h"
#include "internal/varnestras/calculation/money.h"
#include "internal/varnestras/document/format.h"
#include "internal/varnestras/document/validate.h"

namespace varnestras::calculation {
namespace {

using document::Document;
using document::FieldError;
using document::LineRef;
using document::Node;

using Errors = std::vector<FieldError>;

// Gives the general calculation code and message for a path. Line prices and missing adjustment
// reasons have messages of their own and are built by hand where they occur.
FieldError Invalid(std::string path) {
  return FieldError{std::move(path), std::string(document::kCodeCalculationInvalid),
                    std::string(document::kMessageCalculationInvalid)};
}

// Sorts the errors before they leave a step. An empty list passes through unchanged, so a step can
// end with this call whether or not it found problems.
Errors Stop(Errors errors) {
  document::SortFieldErrors(errors);
  return errors;
}

// Builds the path of a list element: "/discounts", 0 and "percentage" give
// "/discounts/0/percentage", and an empty member stops after the index.
std::string Indexed(std::string_view parent, std::size_t i, std::string_view member) {
  std::string s(parent);
  s += '/';
  s += std::to_string(i);
  if (!member.empty()) {
    s += '/';
    s += member;
  }
  return s;
}

// Returns false on overflow, and by then `sum` already holds the wrapped value, so a caller has to
// give up the sum.
bool CheckedAdd(std::int64_t& sum, std::int64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

// The reference points into the node, so it is valid only as long as the node stays where it is.
const std::string& LineNetUnitPrice(const Node& line) {
  return line.ManualRowOverride ? line.Override.NormalizedNetUnitPrice
                                : line.BasePrice.NormalizedNetUnitPrice;
}

// Works in place on the document: line amounts go from PriceLineTotal through the discounts to
// FinalLineTotal, and the totals and installments follow from those. lines_ fixes the order of
// rows for the whole run, and later steps match amounts to lines by position. The node tree must
// not be reshaped while the object lives, since it holds pointers and views into it.
class Calculator {
 public:
  explicit Calculator(Document& doc) : doc_(doc), lines_(document::FlattenLines(doc.Nodes)) {
    for (auto& l : lines_) by_id_[l.Line->ID] = l.Line;
  }

  // Steps 3 to 13; an empty list when the view is fully recalculated.
  Errors Run() {
    // Has to come first, because the rows built below take their amounts from the PriceLineTotal
    // it sets.
    if (auto e = BaseLines(); !e.empty()) return e;
    if (auto e = Analyses(); !e.empty()) return e;
    std::vector<RowAmount> rows;
    rows.reserve(lines_.size());
    // One row per line in the order of lines_; Manual relies on this when it pairs discounted[i]
    // with lines_[i].
    for (const auto& l : lines_) rows.push_back(RowAmount{l.Line->ID, l.Line->PriceLineTotal});
    auto discounted = Discounts(rows);
    if (!discounted) return {discounted.error()};
    auto totals = Manual(discounted->Rows);
    if (!totals) return totals.error();
    const std::string& mode = doc_.ManualAdjustment.Mode;
    // In these two modes the lines determine the totals; in the others a locked amount does.
    bool unlocked = mode == "NONE" || mode == "ROW_PRICE_OVERRIDE";
    // Replaces the totals that Manual derived from the net sum. Locked modes skip this, since
    // their total is given and must not be worked out again from the lines.
    if (unlocked && doc_.CalculationVersion == document::kCalculationV2) {
      auto t = TaxInclusiveLines();
      if (!t) return {Invalid("/nodes")};
      *totals = *t;
    }
    // For unlocked modes LockedAmount is an output that follows the computed total on the chosen
    // basis. For locked modes it is the input of LockedTotals and stays as entered.
    if (unlocked)
      doc_.Tax.LockedAmount =
          doc_.Tax.LockedBasis == "GROSS" ? totals->GrossTotal : totals->NetTotal;
    doc_.Tax.NetTotal = doc_.Totals.NetTotal = totals->NetTotal;
    doc_.Tax.TaxTotal = doc_.Totals.TaxTotal = totals->TaxTotal;
    doc_.Tax.GrossTotal = doc_.Totals.GrossTotal = totals->GrossTotal;
    // Runs last because it divides the final gross amount.
    return Installments(totals->GrossTotal);
  }

 private:
  // Computes each line from quantity and normalized net price, and clears allocations that came in
  // with the document so that no old value survives. Bad lines are collected, not returned one at
  // a time.
  Errors BaseLines() {
    Errors errors;
    for (auto& l : lines_) {
      Node& n = *l.Line;
      auto q = base::decimal::Parse(n.Quantity);
      auto p = base::decimal::Parse(n.BasePrice.NormalizedNetUnitPrice);
      // The zero only fills the result when a number did not parse; the check below then rejects
      // the line by looking at q and p.
      auto total = q && p ? CalculateLineTotal(*q, *p) : base::Result<std::int64_t>(0);
      if (!q || !p || !total) {
        errors.push_back(FieldError{l.Path, std::string(document::kCodeCalculationInvalid),
                                    std::string(document::kMessageLinePrice)});
        continue;
      }
      n.PriceLineTotal = n.FinalLineTotal = *total;
      n.DiscountAllocations.clear();
      n.ManualAllocationAdjustment = 0;
    }
    return Stop(std::move(errors));
  }

  // Settles the adopted price of every analysis before computing any of them, because a row may
  // link to an analysis that comes later in the list. Links read that settled price directly, so
  // neither the order of analyses nor a circle of links affects the result.
  Errors Analyses() {
    auto& analyses = doc_.UnitPriceAnalyses;
    if (analyses.empty()) return {};
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < analyses.size(); ++i) index[analyses[i].ID] = i;
    // Marks analyses whose adopted price comes from a line; the others keep their own price, which
    // then has to parse.
    std::vector<bool> bound(analyses.size(), false);
    for (const auto& l : lines_) {
      if (!l.Line->UnitPriceAnalysisID) continue;
      auto it = index.find(*l.Line->UnitPriceAnalysisID);
      if (it == index.end()) continue;
      auto price = base::decimal::Parse(LineNetUnitPrice(*l.Line));
      if (!price) return {Invalid("/nodes")};
      // The line's price overrides what the analysis held. If several lines name the same
      // analysis, the last one in line order decides.
      analyses[it->second].AdoptedUnitPrice = price->ToFixed(4);
      bound[it->second] = true;
    }
    Errors errors;
    for (std::size_t i = 0; i < analyses.size(); ++i) {
      if (bound[i]) continue;
      auto price = base::decimal::Parse(analyses[i].AdoptedUnitPrice);
      if (!price) {
        errors.push_back(Invalid(Indexed("/unitPriceAnalyses", i, "adoptedUnitPrice")));
        continue;
      }
      analyses[i].AdoptedUnitPrice = price->ToFixed(4);
    }
    if (!errors.empty()) return Stop(std::move(errors));

    for (std::size_t i = 0; i < analyses.size(); ++i) {
      document::Analysis& a = analyses[i];
      std::string path = Indexed("/unitPriceAnalyses", i, "");
      Decimal labor, material, equipment, misc, work;
      // Tells an analysis without work items, whose WorkItemTotal stays unset, from one whose work
      // items add up to zero.
      bool any_work = false;
      for (std::size_t j = 0; j < a.Rows.size(); ++j) {
        document::AnalysisRow& r = a.Rows[j];
        const std::string* price_text = &r.UnitPrice;
        if (r.PriceSource == "LINKED_ANALYSIS") {
          auto it = r.LinkedAnalysisID ? index.find(*r.LinkedAnalysisID) : index.end();
          // A row whose link finds no analysis adds nothing to the sums and keeps its stored price
          // and amount.
          if (it == index.end()) continue;
          price_text = &analyses[it->second].AdoptedUnitPrice;
        }
        auto q = base::decimal::Parse(r.Quantity);
        auto p = base::decimal::Parse(*price_text);
        if (!q || !p) {
          errors.push_back(Invalid(Indexed(path + "/rows", j, "")));
          continue;
        }
        // Rounded per row before adding, so that the category totals are the sums of the amounts
        // shown in the rows.
        Decimal amount = (*q * *p).Round(4);
        r.UnitPrice = p->ToFixed(4);
        r.Amount = amount.ToFixed(4);
        // The row kind is tested before the category: a work item counts towards the unit price
        // but stays out of the four category totals. Categories other than the three named ones
        // fall into misc.
        if (r.RowKind == "WORK_ITEM") {
          work = work + amount;
          any_work = true;
        } else if (r.Category == "LABOR") {
          labor = labor + amount;
        } else if (r.Category == "MATERIAL") {
          material = material + amount;
        } else if (r.Category == "EQUIPMENT") {
          equipment = equipment + amount;
        } else {
          misc = misc + amount;
        }
      }
      // The error list is shared by all analyses, so after a first error the remaining ones have
      // their rows checked but are not totalled.
      if (!errors.empty()) continue;
      a.CategoryTotals = {labor.ToFixed(4), material.ToFixed(4), equipment.ToFixed(4),
                          misc.ToFixed(4)};
      a.WorkItemTotal.reset();
      if (any_work) a.WorkItemTotal = work.ToFixed(4);
      auto output_quantity = base::decimal::Parse(a.OutputQuantity);
      // Rules out zero before the division below, and negative quantities with it.
      if (!output_quantity || output_quantity->Sign() <= 0) {
        errors.push_back(Invalid(path + "/outputQuantity"));
        continue;
      }
      // With labor 10, material 20 and an output quantity of 4, the unit price is 7.5. An adopted
      // price of 8 then differs from it and needs a reason.
      auto unit =
          base::decimal::Divide(labor + material + equipment + misc + work, *output_quantity);
      if (!unit) {
        errors.push_back(Invalid(path + "/outputQuantity"));
        continue;
      }
      Decimal calculated = unit->Round(4);
      a.CalculatedUnitPrice = calculated.ToFixed(4);
      auto adopted = base::decimal::Parse(a.AdoptedUnitPrice);
      bool blank = a.AdjustmentReason.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
      // Compares numbers, not texts, and both sides have been brought to four places, so digits
      // beyond that cannot demand a reason.
      if (adopted && *adopted != calculated && blank) {
        errors.push_back(FieldError{path + "/adjustmentReason",
                                    std::string(document::kCodeAdjustmentReasonRequired),
                                    std::string(document::kMessageAdjustmentReasonRequired)});
      }
    }
    return Stop(std::move(errors));
  }

  // Steps 6 to 8; the error is the single field error that stops the calculation.
  std::expected<DiscountResult, FieldError> Discounts(const std::vector<RowAmount>& rows) {
    std::vector<PercentageDiscountRule> rules;
    rules.reserve(doc_.Discounts.size());
    for (std::size_t i = 0; i < doc_.Discounts.size(); ++i) {
      const auto& d = doc_.Discounts[i];
      auto pct = base::decimal::Parse(d.Percentage);
      // Zero and negative percentages are refused, and exactly 100 is accepted.
      if (!pct || pct->Sign() <= 0 || *pct > Decimal(100, 0))
        return std::unexpected(Invalid(Indexed("/discounts", i, "percentage")));
      rules.push_back(PercentageDiscountRule{d.ID, *pct, {}});
    }
    // The id lists are lent to the rules and given back, since they are written out later.
    for (std::size_t i = 0; i < rules.size(); ++i)
      rules[i].EligibleRowIDs = std::move(doc_.Discounts[i].EligibleRowIDs);
    // The id lists go back into the document before the result is checked, so they are in place
    // after a failure too.
    auto result = ApplyPercentageDiscounts(rows, rules);
    for (std::size_t i = 0; i < rules.size(); ++i)
      doc_.Discounts[i].EligibleRowIDs = std::move(rules[i].EligibleRowIDs);
    if (!result) return std::unexpected(Invalid("/discounts"));
    for (auto& l : lines_) l.Line->DiscountAllocations.clear();
    // Each line's list is sized once: five regrowths a line are a fifth of a large document's
    // peak memory here.
    std::unordered_map<Node*, std::size_t> counts;
    counts.reserve(lines_.size());
    // Stage i belongs to discount i, so the rules must keep the order of the document's discounts.
    for (std::size_t i = 0; i < result->Stages.size() && i < doc_.Discounts.size(); ++i) {
      for (const auto& adj : result->Stages[i].RowAdjustments) {
        auto it = by_id_.find(adj.RowID);
        if (it != by_id_.end()) ++counts[it->second];
      }
    }
    for (const auto& [line, n] : counts) line->DiscountAllocations.reserve(n);
    for (std::size_t i = 0; i < result->Stages.size() && i < doc_.Discounts.size(); ++i) {
      const DiscountStage& s = result->Stages[i];
      document::Discount& d = doc_.Discounts[i];
      d.EligibleAmountBefore = s.EligibleBeforeTotal;
      d.EligibleAmountAfter = s.EligibleAfterTotal;
      d.TotalAdjustment = s.TotalAdjustment;
      // Cleared first, so the document names a carrier only when this run left a remainder that is
      // not zero.
      d.RemainderCarrierRowID.reset();
      if (s.RemainderAdjustment != 0) d.RemainderCarrierRowID = s.RemainderCarrierID;
      for (const auto& adj : s.RowAdjustments) {
        auto it = by_id_.find(adj.RowID);
        if (it != by_id_.end()) it->second->DiscountAllocations.push_back({d.ID, adj.Amount});
      }
    }
    return std::move(*result);
  }

  // Any basis other than GROSS is read as net.
  base::Result<Totals> LockedTotals() {
    if (doc_.Tax.LockedBasis == "GROSS") return CalculateTotalsFromGross(doc_.Tax.LockedAmount);
    return CalculateTotalsFromNet(doc_.Tax.LockedAmount);
  }

  // Step 9.
  std::expected<Totals, Errors> Manual(const std::vector<RowAmount>& discounted) {
    const std::string& mode = doc_.ManualAdjustment.Mode;
    auto write_final = [&] {
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        lines_[i].Line->ManualAllocationAdjustment = 0;
        lines_[i].Line->FinalLineTotal = discounted[i].Amount;
      }
    };
    if (mode == "NONE" || mode == "ROW_PRICE_OVERRIDE") {
      write_final();
      // An override replaces the discounted amount instead of being discounted itself: quantity 3
      // at 100 less 10 percent gives 270, and an override price of 80 makes it 240.
      if (mode == "ROW_PRICE_OVERRIDE") {
        Errors errors;
        for (auto& l : lines_) {
          if (!l.Line->ManualRowOverride) continue;
          auto q = base::decimal::Parse(l.Line->Quantity);
          auto p = base::decimal::Parse(l.Line->Override.NormalizedNetUnitPrice);
          auto total = q && p ? CalculateLineTotal(*q, *p) : base::Result<std::int64_t>(0);
          if (!q || !p || !total) {
            errors.push_back(Invalid("/nodes"));
            continue;
          }
          l.Line->FinalLineTotal = *total;
        }
        if (!errors.empty()) return std::unexpected(Stop(std::move(errors)));
      }
      std::int64_t sum = 0;
      // Summed after the overrides are in place, so that the net total matches the lines as
      // written.
      for (const auto& l : lines_) {
        if (!CheckedAdd(sum, l.Line->FinalLineTotal))
          return std::unexpected(Errors{Invalid("/nodes")});
      }
      auto totals = CalculateTotalsFromNet(sum);
      if (!totals) return std::unexpected(Errors{Invalid("/nodes")});
      return *totals;
    }
    if (mode == "LOCKED_TOTAL_HEADER" || mode == "LOCKED_TOTAL_PROPORTIONAL") {
      auto totals = LockedTotals();
      if (!totals) return std::unexpected(Errors{Invalid("/manualAdjustment")});
      if (mode == "LOCKED_TOTAL_HEADER") {
        auto header = CalculateHeaderAdjustment(discounted, totals->NetTotal);
        if (!header) return std::unexpected(Errors{Invalid("/manualAdjustment")});
        doc_.ManualAdjustment.HeaderAdjustment = *header;
        // The lines keep their discounted amounts here; the adjustment is stored only in the
        // document's header field.
        write_final();
        return *totals;
      }
      auto alloc =
          AllocateManualTotal(discounted, doc_.ManualAdjustment.EligibleRowIDs, totals->NetTotal);
      if (!alloc) return std::unexpected(Errors{Invalid("/manualAdjustment")});
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        Node& n = *lines_[i].Line;
        n.FinalLineTotal = alloc->Rows[i].Amount;
        // Holds the difference that the allocation made to the line: 480 allocated on a discounted
        // 500 gives -20.
        n.ManualAllocationAdjustment = alloc->Rows[i].Amount - discounted[i].Amount;
      }
      doc_.ManualAdjustment.RemainderCarrierRowID.reset();
      if (alloc->RemainderAdjustment != 0)
        doc_.ManualAdjustment.RemainderCarrierRowID = alloc->RemainderCarrierID;
      return *totals;
    }
    return std::unexpected(Errors{Invalid("/manualAdjustment/mode")});
  }

  // Step 10: lines entered with a tax-inclusive price share the net that their gross amounts
  // leave after tax, so that such a line's gross stays what the customer was quoted.
  base::Result<Totals> TaxInclusiveLines() {
    // The views point into the id lists in the document, which works because Discounts has put
    // them back by now.
    std::unordered_set<std::string_view> discounted_ids;
    for (const auto& d : doc_.Discounts)
      discounted_ids.insert(d.EligibleRowIDs.begin(), d.EligibleRowIDs.end());
    std::vector<RowAmount> rows;
    std::vector<std::string> inclusive;
    std::int64_t exclusive_net = 0, inclusive_gross = 0;
    for (const auto& l : lines_) {
      const Node& n = *l.Line;
      rows.push_back(RowAmount{n.ID, n.FinalLineTotal});
      const document::PriceInput* price = nullptr;
      // An override price is used whether or not the line is discounted. The base price is used
      // only for lines in no discount's list, since a discounted line no longer costs its original
      // price; it stays with the net lines.
      if (n.ManualRowOverride) {
        price = &n.Override;
      } else if (!discounted_ids.contains(n.ID)) {
        price = &n.BasePrice;
      }
      if (price == nullptr || price->OriginalTaxBasis != "TAX_INCLUSIVE") {
        if (!CheckedAdd(exclusive_net, n.FinalLineTotal)) return base::Fail(kAmountOverflow);
        continue;
      }
      auto q = base::decimal::Parse(n.Quantity);
      if (!q) return base::Fail(q.error());
      auto p = base::decimal::Parse(price->OriginalUnitPrice);
      if (!p) return base::Fail(p.error());
      // Uses the original price, tax included, not the normalized net one: 2 at 105 gives a gross
      // of 210.
      auto gross = CalculateLineTotal(*q, *p);
      if (!gross) return base::Fail(gross.error());
      rows.back().Amount = *gross;
      inclusive.push_back(n.ID);
      if (!CheckedAdd(inclusive_gross, *gross)) return base::Fail(kAmountOverflow);
    }
    auto exclusive = CalculateTotalsFromNet(exclusive_net);
    if (!exclusive) return base::Fail(exclusive.error());
    std::int64_t gross = exclusive->GrossTotal;
    // Tax is split once, on the combined gross. If the net lines come to a gross of 1050 and the
    // inclusive ones to 210, the totals are taken from 1260.
    if (!CheckedAdd(gross, inclusive_gross)) return base::Fail(kAmountOverflow);
    Totals totals = CalculateTotalsFromGross(gross);
    // Without a tax-inclusive amount there is nothing to share out, and the final line amounts
    // stay as Manual left them.
    if (inclusive_gross == 0) return totals;
    // The rows mix net amounts of exclusive lines with gross amounts of inclusive ones; only the
    // inclusive ids are eligible, and only their lines are written back. With 1000 net on
    // exclusive lines and a total net of 1200, the inclusive lines share 200.
    auto alloc = AllocateManualTotal(rows, inclusive, totals.NetTotal);
    if (!alloc) return base::Fail(alloc.error());
    std::unordered_set<std::string_view> inclusive_ids(inclusive.begin(), inclusive.end());
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (inclusive_ids.contains(lines_[i].Line->ID))
        lines_[i].Line->FinalLineTotal = alloc->Rows[i].Amount;
    }
    return totals;
  }

  // Step 13.
  Errors Installments(std::int64_t grossTotal) {
    // Reset ahead of the early return, so a document without installments does not keep an old
    // carrier.
    doc_.InstallmentRemainderCarrierID.reset();
    if (doc_.Installments.empty()) return {};
    std::vector<InstallmentInput> inputs;
    for (std::size_t i = 0; i < doc_.Installments.size(); ++i) {
      const auto& in = doc_.Installments[i];
      // The percentage stays zero for other input types, and only percentage installments have
      // their text parsed.
      InstallmentInput input{in.ID, in.InputType, Decimal(), in.FixedGrossAmount};
      if (in.InputType == kInstallmentKindPercentage) {
        auto pct = base::decimal::Parse(in.Percentage);
        if (!pct) return {Invalid(Indexed("/installments", i, "percentage"))};
        input.Percentage = *pct;
      }
      inputs.push_back(std::move(input));
    }
    auto schedule = AllocateInstallments(grossTotal, inputs);
    // The size check protects the loop below, which pairs results with installments by position.
    if (!schedule || schedule->Installments.size() != inputs.size())
      return {Invalid("/installments")};
    for (std::size_t i = 0; i < doc_.Installments.size(); ++i) {
      auto& in = doc_.Installments[i];
      in.GrossAmount = schedule->Installments[i].GrossAmount;
      in.RemainderAdjustment = 0;
      if (in.ID == schedule->RemainderCarrierID)
        in.RemainderAdjustment = schedule->RemainderAdjustment;
    }
    if (schedule->RemainderAdjustment != 0)
      doc_.InstallmentRemainderCarrierID = schedule->RemainderCarrierID;
    return {};
  }

  Document& doc_;
  // Line pointers into the document's nodes, in flattened order, together with the path used for
  // errors.
  std::vector<LineRef> lines_;
  // The keys are views of the line IDs, so an ID must not be changed during the run.
  std::unordered_map<std::string_view, Node*> by_id_;
};

}  // namespace

// Has three outcomes: a failed Result when validation cannot be carried out or the summary cannot
// be built, field errors with an empty summary when the document is at fault, or a summary with no
// errors.
base::Result<DocumentCalculation> Calculate(std::string_view text) {
  Document doc;
  auto errors = document::ValidateInto(text, doc);
  if (!errors) return base::Fail(errors.error());
  if (!errors->empty()) return DocumentCalculation{{}, std::move(*errors)};
  Errors stop = Calculator(doc).Run();
  if (!stop.empty()) return DocumentCalculation{{}, std::move(stop)};
  // Both texts are written from the recalculated document, so they have to come after a successful
  // Run.
  std::string formal = document::WriteFormalDocument(doc, text.size());
  std::string result = document::WriteCalculationResult(doc, text.size() / 2);
  auto summary = document::BuildResult(std::move(formal), std::move(result), doc);
  if (!summary) return base::Fail(summary.error());
  return DocumentCalculation{std::move(*summary), {}};
}

}  // namespace varnestras::calculation
