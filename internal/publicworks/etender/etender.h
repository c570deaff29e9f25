// The eTender budget XML of Taiwan's public construction cost estimation standard (PCCES): the
// document in which a procuring agency's budget travels. ReadBudgetXML turns a budget, request or
// submit document into a plain Budget; WriteSubmitXML turns a Budget into a priced submit
// document whose grand total is also spelled out in Chinese financial numerals.
//
// Bytes in, bytes out: no state, no input or output of its own, nothing of quotes or imports.
// Every function here is pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace publicworks::etender {

// Every read failure is this error or wraps it (then reading "not a PCCES eTender budget file: "
// and the parser's message).
inline const base::Error ErrNotBudget = base::Sentinel("not a PCCES eTender budget file");

// The application name this system writes into its own eTender documents.
inline constexpr std::string_view kOwnApplicationName = "Tarnvik";

// The reader's guards against hostile files, beyond which a file is no budget: nesting of all
// elements (the root counting as 1), elements in the whole document, and pay and work items
// together. A 20 MiB budget of 100,000 pay items holds under a million elements; the item bound
// keeps a flood of empty items (ten bytes each) from growing into gigabytes of budget and
// preview rows.
inline constexpr int kMaxNesting = 256;
inline constexpr std::int64_t kMaxElements = 2'000'000;
inline constexpr std::int64_t kMaxItems = 300'000;

// Values are the texts as written, trimmed; an empty text means absent or empty. Quantities,
// prices and amounts are neither parsed nor checked here.
struct PayItem {
  std::string Key{};
  std::string ItemNo{};
  std::string RefItemCode{};
  std::string Kind{};
  std::string Description{};
  std::string Unit{};
  std::string Quantity{};
  std::string Price{};
  std::string Amount{};
  std::string Remark{};
  std::vector<PayItem> Children{};  // nested pay items, in document order
};

struct WorkItem {
  std::string Code{};
  std::string RefItemNo{};
  std::string Kind{};
  std::string Description{};
  std::string Unit{};
  std::string Quantity{};
  std::string OutputQuantity{};
  std::string Remark{};
  std::vector<WorkItem> Components{};  // nested work items, in document order
};

struct Budget {
  std::string ApplicationName{};
  std::string DocumentType{};  // "budget", "request" or "submit" after a read, untrimmed
  std::string ContractNo{};
  std::string Title{};            // the zh-TW contract title
  std::string ProcuringEntity{};  // the zh-TW procuring agency
  std::string Location{};
  // As written; for writing, whole New Taiwan dollars as plain digits (at most 16).
  std::string TotalAmount{};
  std::vector<PayItem> Items{};       // the detail list
  std::vector<WorkItem> Analyses{};   // the cost breakdown list (unit price analyses)
  std::vector<WorkItem> Resources{};  // the resource list
};

// The whole file in. Names are matched by local name, namespaces ignored, unknown elements and
// attributes skipped. Fails with ErrNotBudget wrapped with the parser's message for a file that
// is not well-formed strict XML (see base/xml/reader.h), not UTF-8, too deep or too large, or
// has another root than ETenderSheet; with ErrNotBudget itself when documentType is not exactly
// "budget", "request" or "submit" or the DetailList is missing.
base::Result<Budget> ReadBudgetXML(std::string_view content);

// A submit document of budget's contract header, pay items and total (its analyses, resources,
// application name and document type are not written). Fails, writing nothing, when TotalAmount
// is not 1 to 16 ASCII digits ("grand total must be a whole number of NT dollars"), or when the
// pay items nest deeper than ReadBudgetXML accepts.
base::Result<std::string> WriteSubmitXML(const Budget& budget);

}  // namespace publicworks::etender
