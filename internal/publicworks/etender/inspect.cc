#include "internal/publicworks/etender/inspect.h"

#include <cstddef>
#include <utility>
#include <vector>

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

// The rows the walk below gives: every pay item that is no subtotal and stands below none.
std::size_t CountRows(const std::vector<PayItem>& items) {
  std::size_t rows = 0;
  std::vector<const std::vector<PayItem>*> lists = {&items};
  while (!lists.empty()) {
    const std::vector<PayItem>& list = *lists.back();
    lists.pop_back();
    for (const PayItem& item : list) {
      if (item.Kind == "subtotal") continue;
      ++rows;
      lists.push_back(&item.Children);
    }
  }
  return rows;
}

// Depth first in document order, a parent before its children; a subtotal is passed over with
// everything below it. An explicit stack, so no nesting of pay items can exhaust the call stack.
// A list of pay items is freed once the walk is through with it, so that the budget shrinks
// while the rows grow.
void Rows(std::vector<PayItem>& items, DetailRowSink& sink) {
  sink.Begin(CountRows(items));
  struct Pending {
    std::vector<PayItem>* list;
    std::size_t next;
    int depth;
  };
  std::vector<Pending> stack = {{&items, 0, 0}};
  int rows = 0;
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next == top.list->size()) {
      std::vector<PayItem>().swap(*top.list);
      stack.pop_back();
      continue;
    }
    PayItem& item = (*top.list)[top.next++];
    if (item.Kind == "subtotal") continue;
    const int depth = top.depth;
    sink.Add(Row(item, ++rows, depth));
    // top may dangle once the stack grows.
    if (!item.Children.empty()) stack.push_back({&item.Children, 0, depth + 1});
  }
}

// The rows into the result's own list.
class RowList : public DetailRowSink {
 public:
  explicit RowList(std::vector<DetailRowPreview>& rows) : rows_(rows) {}
  void Begin(std::size_t rows) override { rows_.reserve(rows); }
  void Add(DetailRowPreview&& row) override { rows_.push_back(std::move(row)); }

 private:
  std::vector<DetailRowPreview>& rows_;
};

}  // namespace

const Error* ErrorOf(const base::Error& err) { return base::As<Error>(err); }

base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view content,
                                       DetailRowSink& sink) {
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
  // The lists the preview does not use go before the rows are made.
  std::vector<WorkItem>().swap(budget->Analyses);
  std::vector<WorkItem>().swap(budget->Resources);
  Rows(budget->Items, sink);
  return preview;
}

base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view content) {
  std::vector<DetailRowPreview> rows;
  RowList sink(rows);
  base::Result<Preview> preview = InspectBudgetXML(filename, content, sink);
  if (preview) preview->DetailRows = std::move(rows);
  return preview;
}

}  // namespace publicworks::etender
