#include "internal/publicworks/etender/inspect.h"

#include <utility>

#include "base/crypto/sha2.h"
#include "internal/publicworks/etender/etender.h"

namespace publicworks::etender {
namespace {

base::Error InspectionError(std::string_view code, base::Error cause = {}) {
  return base::WithDetail(std::string(code), Error{.Code = std::string(code)}, std::move(cause));
}

SummaryFieldPreview Field(std::string_view header, std::string_view path, std::string value) {
  return {.Header = std::string(header),
          .SourceLabelCell = {.Cell = std::string(path), .Value = std::string(header)},
          .ValueCell = {.Cell = std::string(path), .Value = std::move(value)}};
}

// The row of one pay item; its texts move into the row.
DetailRowPreview Row(PayItem& item, int source_row, int depth) {
  const std::string prefix = "DetailList/PayItem[@itemKey='" + item.Key + "']/";
  auto cell = [&prefix](std::string_view name, std::string& value) {
    return SourceCell{.Cell = prefix + std::string(name), .Value = std::move(value)};
  };
  const bool group = !item.Children.empty() || item.Kind == "mainItem";
  return {.SourceRow = source_row,
          .ItemNumber = cell("@itemNo", item.ItemNo),
          .Description = cell("Description", item.Description),
          .Unit = cell("Unit", item.Unit),
          .Quantity = cell("Quantity", item.Quantity),
          .UnitPrice = cell("Price", item.Price),
          .Amount = cell("Amount", item.Amount),
          .CodeRemark = cell("@refItemCode", item.RefItemCode),
          .NodeType = group ? "GROUP" : "LINE",
          .Depth = depth};
}

// Depth first in document order, a parent before its children; a subtotal is passed over with
// everything below it. An explicit stack, so no nesting of pay items can exhaust the call stack.
std::vector<DetailRowPreview> Rows(std::vector<PayItem>& items) {
  struct Pending {
    PayItem* item;
    int depth;
  };
  std::vector<Pending> stack;
  for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, 0});
  std::vector<DetailRowPreview> rows;
  while (!stack.empty()) {
    const Pending next = stack.back();
    stack.pop_back();
    if (next.item->Kind == "subtotal") continue;
    rows.push_back(Row(*next.item, static_cast<int>(rows.size()) + 1, next.depth));
    std::vector<PayItem>& children = next.item->Children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back({&*it, next.depth + 1});
    }
  }
  return rows;
}

}  // namespace

const Error* ErrorOf(const base::Error& err) { return base::As<Error>(err); }

base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view content) {
  auto budget = ReadBudgetXML(content);
  if (!budget) return base::Fail(InspectionError(kContractUnrecognized, budget.error()));
  if (budget->ApplicationName == kOwnApplicationName && budget->DocumentType == "request") {
    return base::Fail(InspectionError(kRfqRequestForm));
  }
  Preview preview{.Filename = std::string(filename),
                  .SHA256 = base::crypto::Sha256Hex(content),
                  .ContractID = std::string(kContractID)};
  preview.SummaryFields = {
      Field("工程名稱", "TenderInformation/ContractTitle", std::move(budget->Title)),
      Field("工程編號", "TenderInformation/@contractNo", std::move(budget->ContractNo)),
      Field("施工地點", "TenderInformation/ContractLocation", std::move(budget->Location)),
      Field("主辦機關", "TenderInformation/ProcuringEntity", std::move(budget->ProcuringEntity)),
  };
  preview.DetailRows = Rows(budget->Items);
  return preview;
}

}  // namespace publicworks::etender
