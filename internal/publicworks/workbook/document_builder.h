// The quote document of a confirmed import: the preview's pay items become the item tree of a new
// quote, its analysis blocks the quote's unit price analyses. Every id in the document is a
// name-based uuid of the import id and a source row, so the same input gives the same document,
// byte for byte. Only what the import knows is filled in; every amount and total is written as 0
// for the pricing engine to compute.
//
// Pure functions of their arguments: safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "internal/publicworks/workbook/preview.h"
#include "internal/varnestras/numbering/numbering.h"

namespace publicworks::workbook {

inline const base::Error ErrInvalidImportID = base::Sentinel("workbook import identity is invalid");
inline const base::Error ErrInvalidDocumentHeader =
    base::Sentinel("varnestra document header identity is invalid");
inline const base::Error ErrMappingIncomplete = base::Sentinel("detail row mapping is incomplete");
inline const base::Error ErrMappingDuplicateSourceRow =
    base::Sentinel("detail row mapping contains a duplicate source row");
inline const base::Error ErrInvalidTree =
    base::Sentinel("detail row mapping does not form a valid varnestra tree");
inline const base::Error ErrInvalidDecimal4 =
    base::Sentinel("detail row contains an invalid decimal4 value");
inline const base::Error ErrInvalidNumberingRule =
    base::Sentinel("item numbering rule is invalid for the varnestra tree");
inline const base::Error ErrInvalidAnalysisBlocks =
    base::Sentinel("analysis blocks do not form a valid unit price analysis set");
// Analysis or resource rows of a shape the importer cannot turn into analyses.
inline const base::Error ErrUnsupportedAnalysisRows =
    base::Sentinel("analysis rows are not supported for this import");
inline const base::Error ErrUnsupportedResourceRows =
    base::Sentinel("resource rows are not supported for this import");

// The adjustment reason of an analysis whose adopted price is not what its components give.
inline constexpr std::string_view kAnalysisAdjustmentReason =
    "來源 PCCES 採用單價與工料試算結果不同。";

// The user's mapping of one detail row; it travels in the confirmation request.
struct NodeSelection {
  std::int64_t source_row = 0;
  std::string node_type;   // "GROUP" or "LINE"
  std::int64_t depth = 0;  // 0 for a top-level node
  friend bool operator==(const NodeSelection&, const NodeSelection&) = default;
};

struct DocumentHeader {
  std::string quote_date;  // YYYY-MM-DD
  std::string enterprise_customer_id;
  std::string enterprise_contact_id;
  std::string enterprise_customer_name;
  std::string enterprise_tax_id;  // eight ASCII digits
  std::string enterprise_project_id;
  std::string project_name;
  std::string price_presentation_basis;  // "TAX_EXCLUSIVE" or "TAX_INCLUSIVE"
};

struct BuildDocumentInput {
  std::string import_id;
  std::vector<DetailRowPreview> detail_rows;
  std::vector<NodeSelection> selections;
  varnestras::numbering::Rule item_numbering;
  DocumentHeader header;
  // At most one of the first two may be non-empty.
  std::vector<AnalysisRowPreview> analysis_rows;
  std::vector<AnalysisBlockPreview> analysis_blocks;
  std::vector<ResourceRowPreview> resource_rows;
};

// Which source row became which node; one per detail row, in pre-order.
struct NodeMapping {
  std::int64_t source_row = 0;
  std::string node_id;
  std::string source_item_number;  // raw
  std::string external_item_code;  // raw, not cut at a comma
  friend bool operator==(const NodeMapping&, const NodeMapping&) = default;
};

struct BuildDocumentResult {
  std::string document;  // compact JSON
  std::vector<NodeMapping> node_mappings;
};

// Every refusal wraps one of the sentinels above; nothing is written anywhere.
base::Result<BuildDocumentResult> BuildVarnestraDocument(const BuildDocumentInput& input);

// The name-based (SHA-1) uuid of the import id and fragment under the product's URL base, as
// canonical lower-case text.
std::string deterministicUUID(std::string_view import_id, std::string_view fragment);
// The pricing code of a code text: trimmed, cut before the first "," or "，", trimmed again.
std::string baseExternalCode(std::string_view text);
// "7" → "7.0000"; only unsigned texts with at most four decimals; else ErrInvalidDecimal4.
base::Result<std::string> normalizeDecimal4(std::string_view text);
// Decimal texts with sign and exponent; a positive value of scale ≤ 6, written with six decimals,
// and any value of scale ≤ 4 written with four. Refusals are ErrInvalidAnalysisBlocks.
base::Result<std::string> normalizePositiveDecimal6(std::string_view text);
base::Result<std::string> normalizeSignedDecimal4(std::string_view text);

// The blocks that the flat analysis layout's rows describe, with component units from the
// resource rows and each block's pricing code from the detail rows.
base::Result<std::vector<AnalysisBlockPreview>> flatAnalysisRowsToBlocks(
    const std::vector<DetailRowPreview>& details, const std::vector<ResourceRowPreview>& resources,
    const std::vector<AnalysisRowPreview>& rows);

struct UnitPriceAnalyses {
  std::string json;  // the "unitPriceAnalyses" array; empty when there is no block
  std::vector<std::string> ids;
  // Per analysis, in order: the ids its rows link to.
  std::vector<std::vector<std::string>> links;
  std::map<std::string, std::string> id_by_pricing_code;
};
base::Result<UnitPriceAnalyses> buildUnitPriceAnalyses(
    std::string_view import_id, const std::vector<AnalysisBlockPreview>& blocks);

}  // namespace publicworks::workbook
