// eTender budget files are uploaded by anyone who may import a budget. Whatever the bytes, the
// reader either refuses them with its one error or returns a budget of a known document type; the
// inspection agrees with it; and a budget it accepted, written as our submit document, reads back
// with the same header and pay items (the writer refuses only trees too deep to read back).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/publicworks/etender/etender.h"
#include "internal/publicworks/etender/inspect.h"

namespace {

using publicworks::etender::Budget;
using publicworks::etender::PayItem;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameItems(const std::vector<PayItem>& a, const std::vector<PayItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const PayItem& x = a[i];
    const PayItem& y = b[i];
    if (x.Key != y.Key || x.ItemNo != y.ItemNo || x.RefItemCode != y.RefItemCode ||
        x.Kind != y.Kind || x.Description != y.Description || x.Unit != y.Unit ||
        x.Quantity != y.Quantity || x.Price != y.Price || x.Amount != y.Amount ||
        x.Remark != y.Remark || !SameItems(x.Children, y.Children)) {
      return false;
    }
  }
  return true;
}

int Levels(const std::vector<PayItem>& items) {
  int deepest = 0;
  for (const PayItem& item : items) deepest = std::max(deepest, 1 + Levels(item.Children));
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto budget = publicworks::etender::ReadBudgetXML(input);
  auto preview = publicworks::etender::InspectBudgetXML("fuzz.xml", input);
  if (!budget) {
    Check(base::Is(budget.error(), publicworks::etender::ErrNotBudget));
    Check(!preview);
    const auto* err = publicworks::etender::ErrorOf(preview.error());
    Check(err != nullptr && err->Code == publicworks::etender::kContractUnrecognized);
    return 0;
  }
  Check(budget->DocumentType == "budget" || budget->DocumentType == "request" ||
        budget->DocumentType == "submit");
  if (preview) {
    Check(preview->SummaryFields.size() == 4);
  } else {
    const auto* err = publicworks::etender::ErrorOf(preview.error());
    Check(err != nullptr && err->Code == publicworks::etender::kRfqRequestForm);
  }

  Budget out = *budget;
  // A string rather than the bare literal, whose copy into the copied budget g++ 12 at -O2 flags
  // with a false -Wrestrict.
  out.TotalAmount = std::string("1");
  auto written = publicworks::etender::WriteSubmitXML(out);
  if (!written) {
    Check(Levels(out.Items) > publicworks::etender::kMaxNesting - 3);
    return 0;
  }
  auto again = publicworks::etender::ReadBudgetXML(*written);
  Check(again.has_value());
  Check(again->DocumentType == "submit" && again->ApplicationName == "Tarnvik");
  Check(again->ContractNo == budget->ContractNo && again->Title == budget->Title &&
        again->ProcuringEntity == budget->ProcuringEntity && again->Location == budget->Location);
  Check(SameItems(again->Items, budget->Items));
  return 0;
}
