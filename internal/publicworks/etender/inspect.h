// Inspection of an uploaded eTender budget file into the import preview: the project fields of
// the tender information and the pay items of the detail list, each value with the path in the
// document where it was found. The upload stores the result; the confirmation later builds a
// project and a quote from it.
//
// The preview types here are the part of the import preview that an eTender file fills (its
// sheets, issues, analyses, resources and source rows are always empty), so that the import
// package can hold these rows as they are. InspectBudgetXML is pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace publicworks::etender {

inline constexpr std::string_view kContractID = "PCCES_ETENDER_BUDGET_XML_V1";

// The codes of a refused inspection.
inline constexpr std::string_view kContractUnrecognized = "WORKBOOK_CONTRACT_UNRECOGNIZED";
inline constexpr std::string_view kRfqRequestForm = "PCCES_RFQ_REQUEST_FORM";

// The typed error of the import vocabulary, carried as the detail of a base::Error whose message
// is the code, or the code, ": " and the cause. An unreadable file wraps the reader's error, so
// base::Is(err, ErrNotBudget) holds for it.
struct Error {
  std::string Code{};
};
// The inspection error in err's chain, or nullptr.
const Error* ErrorOf(const base::Error& err);

// Where a value came from: a path into the XML document, and the value.
struct SourceCell {
  std::string Cell{};
  std::string Value{};
};

struct SummaryFieldPreview {
  std::string Header{};  // "工程名稱", "工程編號", "施工地點" or "主辦機關"
  SourceCell SourceLabelCell{};
  SourceCell ValueCell{};
};

struct DetailRowPreview {
  int SourceRow = 0;  // 1-based position among the rows
  SourceCell ItemNumber{};
  SourceCell Description{};
  SourceCell Unit{};
  SourceCell Quantity{};
  SourceCell UnitPrice{};
  SourceCell Amount{};
  SourceCell CodeRemark{};
  std::string NodeType{};      // "GROUP" or "LINE"
  std::optional<int> Depth{};  // 0 for the items directly under the detail list
};

struct Preview {
  std::string Filename{};
  std::string SHA256{};  // of the bytes as received, lower-case hex
  std::string ContractID{};
  std::vector<SummaryFieldPreview> SummaryFields{};
  std::vector<DetailRowPreview> DetailRows{};
};

// The preview of an eTender budget, request or submit document. Fails with Code
// WORKBOOK_CONTRACT_UNRECOGNIZED wrapping ReadBudgetXML's error, or PCCES_RFQ_REQUEST_FORM
// without a cause for a request form this system wrote. Subtotals and the items below them
// give no rows.
base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view content);

// Where the detail rows go when the caller keeps them in a list of its own: Begin with the
// number of rows to come, then each row in order. A budget of 100,000 pay items makes a hundred
// megabytes of rows, so they are never held twice.
class DetailRowSink {
 public:
  virtual ~DetailRowSink() = default;
  virtual void Begin(std::size_t rows) = 0;
  virtual void Add(DetailRowPreview&& row) = 0;
};

// InspectBudgetXML with the detail rows handed to sink instead of the result's DetailRows, which
// stays empty. The pay items of the budget are let go as their rows are made. On failure sink
// has received nothing.
base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view content,
                                       DetailRowSink& sink);

}  // namespace publicworks::etender
