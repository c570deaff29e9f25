// The eTender submit document of a PCCES quote: the item tree as nested pay items, then one item
// per quote-level adjustment and one for the business tax, so that the top-level amounts add up
// to the grand total the document states. Amounts are the budget amounts of the workbook's
// summary sheet (lines before the adjustments that their own items carry).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/publicworks/etender/etender.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/invalid_export.h"

namespace publicworks::exports {
namespace {

using etender::PayItem;

base::Error Refused(const base::Error& cause) { return InvalidExport(cause.Message()); }

PayItem AmountItem(std::int64_t& key, std::string description, std::int64_t amount,
                   std::string remark) {
  PayItem item;
  item.Key = std::to_string(++key);
  item.Kind = "general";
  item.Description = std::move(description);
  item.Quantity = "1";
  item.Price = std::to_string(amount);
  item.Amount = item.Price;
  item.Remark = std::move(remark);
  return item;
}

// The pay items of nodes, keys in depth-first pre-order (a group before its children). The walk
// keeps its own stack: a child list is filled only while its group's list is left alone, so the
// pointers into the lists stay valid.
base::Result<std::vector<PayItem>> SubmitItems(std::span<const ProjectionNode> nodes,
                                               std::int64_t& key) {
  struct Frame {
    std::span<const ProjectionNode> rest;
    std::vector<PayItem>* out;
  };
  std::vector<PayItem> items;
  items.reserve(nodes.size());
  std::vector<Frame> stack{{nodes, &items}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.rest.empty()) {
      stack.pop_back();
      continue;
    }
    const ProjectionNode& node = frame.rest.front();
    frame.rest = frame.rest.subspan(1);
    const std::optional<std::int64_t> amount = NodeAmount(node);
    if (!amount) return base::Fail(Refused(base::Error("item amount out of range")));
    PayItem& item = frame.out->emplace_back();
    item.Key = std::to_string(++key);
    item.ItemNo = node.ItemNumber;
    item.Description = node.Name;
    item.Amount = std::to_string(*amount);
    if (node.Line) {
      const workbookexport::ProjectionLine& line = *node.Line;
      item.RefItemCode = line.Code;
      item.Kind = "general";
      item.Unit = line.Unit;
      item.Quantity = line.Quantity.String();
      item.Price = line.AdoptedUnitPrice.Round(2).String();
      item.Remark = node.Note;
      continue;
    }
    item.Kind = "mainItem";
    item.Quantity = "1";
    item.Children.reserve(node.Children.size());
    stack.push_back({node.Children, &item.Children});
  }
  return items;
}

}  // namespace

base::Result<std::string> RenderSubmitXML(const ExportProjection& projection) {
  std::int64_t key = 0;
  auto items = SubmitItems(projection.Tree, key);
  if (!items) return base::Fail(items.error());
  etender::Budget budget;
  budget.ContractNo = projection.EngineeringNumber;
  budget.Title = projection.ProjectName;
  budget.ProcuringEntity = projection.AuthorityName;
  budget.Location = projection.Location;
  budget.TotalAmount = std::to_string(projection.Totals.GrossTotal);
  budget.Items = std::move(*items);
  for (const workbookexport::ProjectionQuoteLevelAdjustment& a : projection.QuoteAdjustments) {
    const std::string label(AdjustmentLabel(a.Kind));
    budget.Items.push_back(AmountItem(key, a.Name.empty() ? label : a.Name, a.Amount, label));
  }
  if (projection.Totals.TaxTotal != 0) {
    budget.Items.push_back(AmountItem(key, "營業稅", projection.Totals.TaxTotal, ""));
  }
  auto written = etender::WriteSubmitXML(budget);
  if (!written) return base::Fail(Refused(written.error()));
  return std::move(*written);
}

}  // namespace publicworks::exports
