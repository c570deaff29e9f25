#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/varnestras/calculation/money.h"
#include "internal/workbookexport/workbookexport.h"

namespace workbookexport {
namespace {

using Analysis = ProjectionUnitPriceAnalysis;
using AnalysisIndex = std::unordered_map<std::string_view, const Analysis*>;

// Linked analyses are expanded again wherever they are used, without memoising, because the
// factors are rounded to 16 places along each path and sharing a partial result would round
// differently. A crafted quote (each analysis linking the next one twice) would then cost 2^n;
// this bounds the rows an expansion may reach over the whole build.
constexpr std::int64_t kMaxContributions = 1'000'000;

constexpr std::string_view kResource = "RESOURCE";
constexpr std::string_view kWorkItem = "WORK_ITEM";

base::Error Invalid(std::string_view detail) {
  return base::WithMessage(ErrInvalidProjectionValue,
                           ErrInvalidProjectionValue.Message() + ": " + std::string(detail));
}

// The category field a RESOURCE amount goes into, or nullptr for a category that is none of the
// four.
Decimal* CategoryField(ResourceStatistic& row) {
  if (row.Category == "LABOR") return &row.Labor;
  if (row.Category == "MATERIAL") return &row.Material;
  if (row.Category == "EQUIPMENT") return &row.Equipment;
  if (row.Category == "MISCELLANEOUS") return &row.Miscellaneous;
  return nullptr;
}

// Merges contributions of one resource into one row, in order of first appearance. The identity
// of a row with a code is its code, name, unit, row kind and category; rows without a code never
// merge, not even with each other, so they are never indexed.
class Aggregator {
 public:
  void Add(ResourceStatistic row) {
    total_amount_ = total_amount_ + row.Amount;
    if (row.Code.empty()) {
      rows_.push_back(std::move(row));
      return;
    }
    FormIdentity(row);
    auto it = by_identity_.find(identity_);
    if (it == by_identity_.end()) {
      by_identity_.emplace(identity_, rows_.size());
      rows_.push_back(std::move(row));
      return;
    }
    ResourceStatistic& merged = rows_[it->second];
    merged.Quantity = merged.Quantity + row.Quantity;
    merged.Amount = merged.Amount + row.Amount;
    merged.Labor = merged.Labor + row.Labor;
    merged.Equipment = merged.Equipment + row.Equipment;
    merged.Material = merged.Material + row.Material;
    merged.Miscellaneous = merged.Miscellaneous + row.Miscellaneous;
    if (merged.UnitPrice != row.UnitPrice) merged.UnitPrice = Decimal();
  }

  const Decimal& TotalAmount() const { return total_amount_; }
  std::vector<ResourceStatistic> TakeRows() { return std::move(rows_); }

 private:
  // The fields joined by zero bytes, which no text of a quote document holds.
  void FormIdentity(const ResourceStatistic& row) {
    identity_.clear();
    for (const std::string* part : {&row.Code, &row.Name, &row.Unit, &row.RowKind}) {
      identity_ += *part;
      identity_ += '\0';
    }
    identity_ += row.Category;
  }

  std::vector<ResourceStatistic> rows_;
  std::unordered_map<std::string, std::size_t> by_identity_;
  std::string identity_;  // reused, so that merging allocates nothing
  Decimal total_amount_;
};

ResourceStatistic WorkItem(std::string code, std::string name, std::string unit, Decimal quantity,
                           Decimal unit_price, Decimal amount) {
  ResourceStatistic row;
  row.Code = std::move(code);
  row.Name = std::move(name);
  row.Unit = std::move(unit);
  row.RowKind = std::string(kWorkItem);
  row.Quantity = std::move(quantity);
  row.UnitPrice = std::move(unit_price);
  row.Amount = std::move(amount);
  return row;
}

// The expansions of one build: they share the index, the aggregator and the contribution budget.
class Expander {
 public:
  Expander(const AnalysisIndex& index, Aggregator& aggregator)
      : index_(index), aggregator_(aggregator) {}

  // Adds the rows of root scaled by factor, following linked analyses depth first. An explicit
  // path instead of recursion: the depth is bounded only by the number of analyses.
  base::Error Expand(const Analysis& root, Decimal factor) {
    struct Frame {
      const Analysis* analysis;
      Decimal factor;
      std::size_t next_row = 0;
    };
    std::vector<Frame> path;
    std::unordered_set<std::string_view> visiting;
    path.push_back({&root, std::move(factor)});
    visiting.insert(root.ID);
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.next_row == top.analysis->Rows.size()) {
        if (base::Error err = AddAnalysisAdjustment(*top.analysis, top.factor)) return err;
        visiting.erase(top.analysis->ID);
        path.pop_back();
        continue;
      }
      const ProjectionUnitPriceAnalysisRow& row = top.analysis->Rows[top.next_row++];
      if (base::Error err = Spend()) return err;
      if (row.PriceSource == "DIRECT") {
        if (base::Error err = AddDirect(row, top.factor)) return err;
        continue;
      }
      if (row.PriceSource != "LINKED_ANALYSIS") return Invalid("analysis price source");
      auto linked = index_.find(row.LinkedAnalysisID);
      if (linked == index_.end() || linked->second->OutputQuantity.IsZero()) {
        return Invalid("linked analysis");
      }
      const Analysis& target = *linked->second;
      if (!visiting.insert(target.ID).second) return Invalid("analysis cycle");
      auto linked_factor = base::decimal::Divide(top.factor * row.Quantity, target.OutputQuantity);
      if (!linked_factor) return Invalid("linked analysis");
      path.push_back({&target, std::move(*linked_factor)});
    }
    return {};
  }

 private:
  base::Error Spend() {
    if (++contributions_ > kMaxContributions) return Invalid("analysis expansion limit");
    return {};
  }

  base::Error AddDirect(const ProjectionUnitPriceAnalysisRow& source, const Decimal& factor) {
    ResourceStatistic row;
    row.RowKind = source.RowKind.empty() ? std::string(kResource) : source.RowKind;
    if (row.RowKind != kResource && row.RowKind != kWorkItem) {
      return Invalid("analysis row kind");
    }
    row.Code = source.Code;
    row.Name = source.Name;
    row.Unit = source.Unit;
    row.Quantity = factor * source.Quantity;
    row.UnitPrice = source.UnitPrice;
    row.Amount = factor * source.Amount;
    if (row.RowKind == kResource) {
      row.Category = source.Category;
      Decimal* field = CategoryField(row);
      if (field == nullptr) return Invalid("resource category");
      *field = row.Amount;
    }
    aggregator_.Add(std::move(row));
    return {};
  }

  // What the analysis' adopted unit price adds over its calculated one, at every level of
  // linking.
  base::Error AddAnalysisAdjustment(const Analysis& analysis, const Decimal& factor) {
    Decimal difference = analysis.AdoptedUnitPrice - analysis.CalculatedUnitPrice;
    if (difference.IsZero()) return {};
    if (base::Error err = Spend()) return err;
    Decimal quantity = factor * analysis.OutputQuantity;
    Decimal amount = quantity * difference;
    aggregator_.Add(WorkItem("", "Unit price analysis adjustment", analysis.OutputUnit,
                             std::move(quantity), std::move(difference), std::move(amount)));
    return {};
  }

  const AnalysisIndex& index_;
  Aggregator& aggregator_;
  std::int64_t contributions_ = 0;
};

base::Result<AnalysisIndex> IndexAnalyses(std::span<const Analysis> analyses) {
  AnalysisIndex index;
  index.reserve(analyses.size());
  for (const Analysis& analysis : analyses) {
    if (analysis.ID.empty() || analysis.OutputQuantity.IsZero() ||
        !index.try_emplace(analysis.ID, &analysis).second) {
      return base::Fail(ErrInvalidProjectionValue);
    }
  }
  return index;
}

// The line's own whole-dollar amount; the statistics add up to the sum of these.
base::Result<Decimal> LineAmount(const ProjectionLine& line) {
  auto amount = varnestras::calculation::CalculateLineTotal(line.Quantity, line.AdoptedUnitPrice);
  if (!amount) return base::Fail(Invalid("line amount"));
  return Decimal::FromInt64(*amount);
}

}  // namespace

base::Result<ResourceStatistics> BuildResourceStatistics(
    std::span<const std::shared_ptr<const ProjectionLine>> lines,
    std::span<const ProjectionUnitPriceAnalysis> analyses) {
  auto index = IndexAnalyses(analyses);
  if (!index) return base::Fail(index.error());
  Aggregator aggregator;
  Expander expander(*index, aggregator);
  Decimal rounding;
  for (const std::shared_ptr<const ProjectionLine>& line : lines) {
    if (line == nullptr) return base::Fail(Invalid("line"));
    if (line->UnitPriceAnalysisID.empty()) {
      auto amount = LineAmount(*line);
      if (!amount) return base::Fail(amount.error());
      aggregator.Add(WorkItem(line->Code, line->Name, line->Unit, line->Quantity,
                              line->AdoptedUnitPrice, std::move(*amount)));
      continue;
    }
    auto found = index->find(line->UnitPriceAnalysisID);
    if (found == index->end()) return base::Fail(Invalid("line analysis"));
    const Analysis& analysis = *found->second;
    auto factor = base::decimal::Divide(line->Quantity, analysis.OutputQuantity);
    if (!factor) return base::Fail(Invalid("line analysis"));
    const Decimal before = aggregator.TotalAmount();
    if (base::Error err = expander.Expand(analysis, std::move(*factor))) return base::Fail(err);
    auto amount = LineAmount(*line);
    if (!amount) return base::Fail(amount.error());
    rounding = rounding + (*amount - (aggregator.TotalAmount() - before));
  }
  if (!rounding.IsZero()) {
    aggregator.Add(WorkItem("", "Line amount rounding adjustment", "", Decimal::FromInt64(1),
                            rounding, rounding));
  }
  ResourceStatistics result;
  result.Rows = aggregator.TakeRows();
  for (const ResourceStatistic& row : result.Rows) {
    result.TotalAmount = result.TotalAmount + row.Amount;
  }
  return result;
}

}  // namespace workbookexport
